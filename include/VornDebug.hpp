// VornDebug for C++20 callers: the protocol record with formats checked at
// compile time.
//
//   const EFI_GUID *guid = &vorn::protocol_guid;   // VORN_DEBUG_PROTOCOL_GUID
//   vorn::Debug log{debug};   // the DebugProtocol * found by that GUID
//   log.write(0x800, "usb", L"port %u reset by %s", port, hub_name);
//   log.write(0x800, "usb", vorn::runtime(built_format), port);   // unchecked
//   log.dump(0x800, "net", std::as_bytes(std::span(reply)));
//
// A format that does not fit its arguments does not compile. The error names
// the mistake, and its notes the argument's position, the conversion and the
// type it wanted, as in
// "vorn::format_error::argument_does_not_match<2, const wchar_t*>(2, "%s",
// "const char * (a narrow string)", ...)". A format that is no wide literal
// stops with a static assertion that says so; one built at run time goes
// unchecked, as a C driver's does, only when wrapped in vorn::runtime(). The
// calls go through the record exactly as a C driver's do, so they cost the
// same and the module is unchanged.
#ifndef VORNDEBUG_HPP
#define VORNDEBUG_HPP

#include "VornDebug.h"

// Everything below needs C++20 (consteval, std::span, std::type_identity);
// under an older standard this line is the first error, and the compiler
// goes on with one for each of the caller's own uses of vorn::.
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "VornDebug.hpp needs C++20: compile with -std=c++20 (CMake: link VornDebug::headers)"
#else

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "VornFormat.hpp"

namespace vorn {

// The protocol's GUID, for zembraFindProtocol(&vorn::protocol_guid).
inline constexpr EFI_GUID protocol_guid = VORN_DEBUG_PROTOCOL_GUID;

// A wide format made at run time, passed on purpose without a check: the
// module formats it as it formats a C driver's. Made by vorn::runtime().
struct runtime_format_string {
  const wchar_t *text;
};
constexpr runtime_format_string runtime(const wchar_t *format) { return {format}; }

// The compiler's message for a format that does not fit: each function is
// reached only while a format is checked, and its name and arguments in the
// error's notes say what is wrong (the position is also an argument, for
// compilers that show a call's arguments but not its template's). Each stops
// compilation by reading a variable that has no constant value, whose name
// says the mistake in words: GCC's first error line names it ("the value of
// 'vorn::format_error::argument_does_not_fit_its_conversion<2, const
// wchar_t*>' is not usable in a constant expression"), clang's first note.
namespace format_error {
// Never defined, by design; clang would warn where Given has internal linkage.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wundefined-internal"
#endif
template <int Position, typename Given> extern const bool argument_does_not_fit_its_conversion;
template <int Position> extern const bool format_wants_an_argument_that_is_missing;
template <int Position, typename Given> extern const bool argument_is_not_used_by_the_format;
template <char Letter> extern const bool format_has_a_bad_conversion_at_letter;
extern const bool format_has_a_bad_conversion;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

template <int Position, typename Given>
constexpr void argument_does_not_match(int, const char *conversion, const char *) {
  if (conversion && argument_does_not_fit_its_conversion<Position, Given>) return;
}
template <int Position, typename Given>
constexpr void argument_does_not_match(int, const char *conversion, const char *, const char *) {
  if (conversion && argument_does_not_fit_its_conversion<Position, Given>) return;
}
template <int Position> constexpr void argument_missing(int, const char *conversion, const char *) {
  if (conversion && format_wants_an_argument_that_is_missing<Position>) return;
}
template <int Position, typename Given> constexpr void argument_not_used(int, const char *why) {
  if (why && argument_is_not_used_by_the_format<Position, Given>) return;
}
template <char Letter> constexpr void bad_conversion(const char *why) {
  if (why && format_has_a_bad_conversion_at_letter<Letter>) return;
}
constexpr void bad_conversion(const char *why) {
  if (why && format_has_a_bad_conversion) return;
}
} // namespace format_error

namespace detail {

inline constexpr format::Sizes kSizes = {sizeof(int),      sizeof(long),   sizeof(long long),
                                         sizeof(intmax_t), sizeof(size_t), sizeof(ptrdiff_t),
                                         sizeof(wint_t)};

// An argument's type as vswprintf sees it once passed through "...".
template <typename T> consteval format::GivenType given_of() {
  using format::Given;
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {Given::null_pointer, 0};
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
                  std::is_same_v<P, unsigned char>)
      return {Given::char_pointer, 0};
    else if constexpr (std::is_same_v<P, wchar_t>)
      return {Given::wchar_pointer, 0};
    else
      return {Given::other_pointer, 0};
  } else if constexpr (std::is_integral_v<U> ||
                       (std::is_enum_v<U> && std::is_convertible_v<U, long long>)) {
    return {Given::integer, sizeof(U) < sizeof(int) ? unsigned(sizeof(int)) : unsigned(sizeof(U))};
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return {Given::floating, 0};
  } else if constexpr (std::is_same_v<U, long double>) {
    return {Given::long_double, 0};
  } else {
    return {Given::other, 0};
  }
}

// The case of one table row: the error for a wrong argument, with the row's
// texts written out so that they show in the compiler's message.
#define VORN_MISMATCH_CASE(len, letter, wants, text, when, hint_text)                              \
  case format::key(format::Length::len, #letter[0]):                                               \
    if (hint)                                                                                      \
      return format_error::argument_does_not_match<Position, Given>(                               \
          Position, text, VORN_FORMAT_WANTS_##wants, hint_text);                                   \
    return format_error::argument_does_not_match<Position, Given>(Position, text,                  \
                                                                  VORN_FORMAT_WANTS_##wants);

template <int Position, typename Given> constexpr void mismatch(int row, bool hint) {
  if (row < 0) return format_error::argument_does_not_match<Position, Given>(Position, "*", "int");
  switch (format::key(format::kConversions[row].length, format::kConversions[row].letter)) {
    VORN_FORMAT_CONVERSIONS(VORN_MISMATCH_CASE)
  }
}
#undef VORN_MISMATCH_CASE

#define VORN_MISSING_CASE(len, letter, wants, text, when, hint_text)                               \
  case format::key(format::Length::len, #letter[0]):                                               \
    return format_error::argument_missing<Position>(Position, text, VORN_FORMAT_WANTS_##wants);

template <int Position> constexpr void missing(int row) {
  if (row < 0) return format_error::argument_missing<Position>(Position, "*", "int");
  switch (format::key(format::kConversions[row].length, format::kConversions[row].letter)) {
    VORN_FORMAT_CONVERSIONS(VORN_MISSING_CASE)
  }
}
#undef VORN_MISSING_CASE

template <std::size_t Index, typename T> constexpr void check_one(int row) {
  constexpr format::GivenType given = given_of<T>();
  format::Wants wants = row < 0 ? format::Wants::int_ : format::kConversions[row].wants;
  if (format::accepts(wants, given, kSizes)) return;
  mismatch<int(Index) + 1, T>(row,
                              row >= 0 && format::hint_applies(format::kConversions[row], given));
}

// Checks argument `index` (known only while the format is read) against a
// row, or against a * when row < 0.
template <typename... Args, std::size_t... I>
constexpr void check_at(unsigned index, int row, std::index_sequence<I...>) {
  (void)index, (void)row; // unused when there are no arguments
  ((index == I ? check_one<I, Args>(row) : void()), ...);
}

template <int Position, typename Given> constexpr void not_used_at() {
  format_error::argument_not_used<Position, Given>(Position, "the format has no conversion for it");
}

template <typename... Args, std::size_t... I>
constexpr void not_used(unsigned index, std::index_sequence<I...>) {
  (void)index;
  ((index == I ? not_used_at<int(I) + 1, Args>() : void()), ...);
}

// The problems that no argument can fix, with the letter when it is
// printable ASCII.
#define VORN_PROBLEM_CASE(name, text)                                                              \
  case format::Problem::name:                                                                      \
    return format_error::bad_conversion VORN_LETTER(text);

// The same cases twice: with the letter as a template argument, and without
// one for a letter that is not printable.
#define VORN_LETTER <Letter>
template <char Letter> constexpr void problem_with(format::Problem problem) {
  switch (problem) {
  case format::Problem::none:
    return;
    VORN_FORMAT_PROBLEMS(VORN_PROBLEM_CASE)
  }
}
#undef VORN_LETTER
#define VORN_LETTER
constexpr void problem_without_letter(format::Problem problem) {
  switch (problem) {
  case format::Problem::none:
    return;
    VORN_FORMAT_PROBLEMS(VORN_PROBLEM_CASE)
  }
}
#undef VORN_LETTER
#undef VORN_PROBLEM_CASE

template <std::size_t... I>
constexpr void problem_at(char letter, format::Problem problem, std::index_sequence<I...>) {
  bool shown = false;
  ((letter == char(I + 33) ? (shown = true, problem_with<char(I + 33)>(problem)) : void()), ...);
  if (!shown) problem_without_letter(problem);
}

template <typename... Args> constexpr void check(const wchar_t *f, unsigned n) {
  using Sequence = std::index_sequence_for<Args...>;
  unsigned next = 0;
  auto take = [&](int row) {
    if (next >= sizeof...(Args))
      missing<int(sizeof...(Args)) + 1>(row);
    else
      check_at<Args...>(next, row, Sequence{});
    next++;
  };
  for (unsigned i = 0; i < n; i++) {
    if (f[i] != L'%') continue;
    format::Spec spec = format::parse(f, n, i);
    i = spec.end - 1;
    if (spec.status == format::Status::percent) continue;
    if (spec.status != format::Status::ok) {
      problem_at(spec.letter, format::problem_of(spec), std::make_index_sequence<94>{});
      return;
    }
    if (spec.star_width) take(-1);
    if (spec.star_precision) take(-1);
    if (format::kConversions[spec.row].wants != format::Wants::nothing) take(spec.row);
  }
  if (next < sizeof...(Args)) not_used<Args...>(next, Sequence{});
}

} // namespace detail

// A wide format checked against the types of the arguments that follow it.
template <typename... Args> class basic_format_string {
public:
  // A wide literal, read up to its first NUL as vswprintf reads it.
  template <std::size_t N> consteval basic_format_string(const wchar_t (&text)[N]) : text_(text) {
    unsigned n = 0;
    while (n + 1 < N && text[n] != L'\0') n++;
    detail::check<Args...>(text, n);
  }
  constexpr basic_format_string(runtime_format_string format) : text_(format.text) {}
  // Anything else cannot be checked; these say why, in place of the
  // compiler's "cannot convert".
  template <std::size_t N> basic_format_string(const char (&)[N]) {
    static_assert(N == 0, VORN_FORMAT_NARROW_LITERAL);
  }
  template <typename T> basic_format_string(const T &) {
    static_assert(sizeof(T) == 0, "the format is not a wide string literal, so it cannot be "
                                  "checked; for a format built at run time write "
                                  "vorn::runtime(format)");
  }
  constexpr const wchar_t *get() const { return text_; }

private:
  const wchar_t *text_;
};

template <typename... Args>
using format_string = basic_format_string<std::type_identity_t<Args>...>;

// A driver's view of the protocol record. It holds only the pointer, so it
// is as cheap to copy and call as the record itself.
class Debug {
public:
  explicit constexpr Debug(const DebugProtocol *record) : record_(record) {}

  // WriteToLog with a checked format; always inlined, so that even an
  // unoptimised build makes only the record's call.
  template <typename... Args>
  [[gnu::always_inline]] EFI_STATUS write(UINT32 level, const char *tag,
                                          format_string<Args...> format, Args... args) const {
    return record_->WriteToLog(level, tag, format.get(), args...);
  }

  // WriteBufferToLog of a byte range; the module takes at most 0xFFFFFFFF
  // bytes at a time, so a larger range is cut there.
  EFI_STATUS dump(UINT32 level, const char *tag, std::span<const std::byte> bytes) const {
    return dump(level, tag, bytes.data(), bytes.size());
  }
  EFI_STATUS dump(UINT32 level, const char *tag, const void *data, std::size_t size) const {
    UINT32 count = static_cast<UINT32>(size);
    if constexpr (sizeof(std::size_t) > sizeof(UINT32))
      if (size > 0xFFFFFFFFu) count = 0xFFFFFFFFu;
    return record_->WriteBufferToLog(level, tag, static_cast<const UINT8 *>(data), count);
  }

  const DebugProtocol *record() const { return record_; }

private:
  const DebugProtocol *record_;
};

} // namespace vorn

#endif // C++20
#endif
