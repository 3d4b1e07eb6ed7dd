// Walks a format with the shared parser and compares each conversion with
// the argument it takes, as the C++ front end does at compile time.
#include "check.h"

using namespace vorn::format;

// The conversion as written, flags and width included, for the report.
static std::string written(const std::u32string &format, const Spec &spec) {
  std::string out;
  for (unsigned i = spec.begin; i < spec.end; i++)
    out.push_back(format[i] >= 0x20 && format[i] < 0x7F ? static_cast<char>(format[i]) : '?');
  return out;
}

static std::string mismatch(unsigned position, const char *conversion, const Conversion *row,
                            const Argument &given, const Sizes &sizes) {
  Wants wants = row ? row->wants : Wants::int_;
  std::string message = "argument " + std::to_string(position) + ": " + conversion + " wants " +
                        (row ? row->wants_text : "int");
  unsigned size = wanted_size(wants, sizes);
  if (size && given.given.kind == Given::integer)
    message += " (" + std::to_string(size) + " bytes here), not '" + given.type + "' (" +
               std::to_string(given.bytes) + " bytes)";
  else
    message += ", not '" + given.type + "'";
  if (row && hint_applies(*row, given.given)) message += std::string("; ") + row->hint;
  return message;
}

std::vector<Report> check_format(const std::u32string &format,
                                 const std::vector<Argument> &arguments, const Sizes &sizes) {
  std::vector<Report> reports;
  unsigned next = 0;
  // Checks the next argument against a row, or against a * when row is null.
  auto take = [&](const Conversion *row, const std::string &text) {
    Wants wants = row ? row->wants : Wants::int_;
    if (next >= arguments.size()) {
      reports.push_back({-1, text + " has no argument; it wants " +
                                 (row ? row->wants_text : std::string("int"))});
    } else if (!accepts(wants, arguments[next].given, sizes)) {
      reports.push_back(
          {static_cast<int>(next), mismatch(next + 1, text.c_str(), row, arguments[next], sizes)});
    }
    next++;
  };
  unsigned n = static_cast<unsigned>(format.size());
  for (unsigned i = 0; i < n; i++) {
    if (format[i] != U'%') continue;
    Spec spec = parse(format.data(), n, i);
    i = spec.end - 1;
    if (spec.status == Status::percent) continue;
    Problem problem = problem_of(spec);
    if (problem != Problem::none) {
      // The arguments after a broken conversion cannot be matched up.
      reports.push_back(
          {-1, "\"" + written(format, spec) + "\": " + kProblemTexts[static_cast<int>(problem)]});
      return reports;
    }
    const Conversion &row = kConversions[spec.row];
    if (spec.star_width) take(nullptr, "the * of " + written(format, spec));
    if (spec.star_precision) take(nullptr, "the .* of " + written(format, spec));
    if (row.wants != Wants::nothing) take(&row, written(format, spec));
  }
  if (next < arguments.size())
    reports.push_back({static_cast<int>(next),
                       "argument " + std::to_string(next + 1) + " is not used by the format"});
  return reports;
}
