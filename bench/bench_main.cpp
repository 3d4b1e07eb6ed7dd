// The benchmark suite: every workload next to its floor and its peers, in
// one run, then a table of the ratios. Instruction and system-call counts
// measured by run.sh (callgrind, strace) are passed in with --measures=FILE
// and join the table.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"

namespace {

// Runs one case; counts lines, and heap allocations per line on thread 0.
template <void (*Call)(), int Lines> void run(benchmark::State &state) {
  // The count covers the whole process, so with several threads the difference would mix in the
  // allocations of the others. That is why the counter is only reported for single-threaded runs.
  long before = allocation_count();
  for (auto _ : state) Call();
  long lines = (long)state.iterations() * Lines * state.threads();
  if (state.threads() == 1)
    state.counters["allocs/line"] = (double)(allocation_count() - before) / (double)lines;
  // The library turns this into the items_per_second counter, which Collector reads back. Lines is
  // what makes a dump comparable with a single line: one iteration of dump_module counts as 512
  // items.
  state.SetItemsProcessed((int64_t)state.iterations() * Lines);
}

// Set-ups run once before a benchmark's threads start.
template <void (*Setup)()> void setup(const benchmark::State &) { Setup(); }

// Median (or single) results by name: nanoseconds per line and counters.
struct Result {
  // The defaults mean "not measured". No line takes 0 ns, but 0 allocations is a real result, so
  // allocs needs a negative mark.
  double ns_per_line = 0, allocs = -1;
};
// Filled by Collector while the benchmarks run and read by ns() and allocs() afterwards. The keys
// are full run names such as "file_module/real_time/threads:4".
std::map<std::string, Result> results;

// Prints to the console as usual and keeps one result per benchmark for the tables.
class Collector : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // With repetitions, every single repetition is skipped and only the median is kept; without
      // them there is no median and the one run is taken. Both carry the same run_name, so the
      // lookups need not know which it was.
      bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !median) continue;
      Result &out = results[r.run_name.str()];
      // The rate is inverted into time per line: 2,000,000 items per second become 1e9 / 2e6 = 500
      // ns.
      auto items = r.counters.find("items_per_second");
      if (items != r.counters.end() && items->second.value > 0)
        out.ns_per_line = 1e9 / items->second.value;
      auto allocs = r.counters.find("allocs/line");
      if (allocs != r.counters.end()) out.allocs = allocs->second.value;
    }
  }
};

// Measures from run.sh: "key value" lines.
std::map<std::string, double> measures;
// Reading stops at the first pair that does not parse, and a file that cannot be opened adds
// nothing. A key given twice keeps its last value.
void read_measures(const char *path) {
  std::ifstream in(path);
  std::string key;
  double value;
  while (in >> key >> value) measures[key] = value;
}

// A benchmark that did not run, for instance because of a filter on the command line, yields 0.
// ratio() and the verdicts on times treat that as unknown.
double ns(const std::string &name) {
  auto it = results.find(name);
  return it == results.end() ? 0 : it->second.ns_per_line;
}

// format must take exactly one double; text beyond 63 characters is cut off.
std::string num(double v, const char *format = "%.0f") {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Zero stands for a missing time here, so this check covers both absent results and division by
// zero.
std::string ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "n/a";
  return num(a / b, "%.2fx");
}

std::string measure(const std::string &key, const char *format = "%.1f") {
  auto it = measures.find(key);
  return it == measures.end() ? "n/a" : num(it->second, format);
}

// Instructions per call from callgrind, the bare loop taken off.
double instructions(const std::string &name) {
  // The loop's own cost is the entry "ir.none"; without it no case can be corrected, so each one
  // becomes unknown (-1). With 45 for a case and 5 for the loop, the result is 40.
  auto it = measures.find("ir." + name), loop = measures.find("ir.none");
  if (it == measures.end() || loop == measures.end()) return -1;
  return it->second - loop->second;
}

std::string instr(const std::string &name) {
  double v = instructions(name);
  return v < 0 ? "n/a" : num(v);
}

// The numerator may be 0 and then gives 0.00x, but a divisor of 0 gives n/a.
std::string instr_ratio(const std::string &a, const std::string &b) {
  double x = instructions(a), y = instructions(b);
  return x < 0 || y <= 0 ? "n/a" : num(x / y, "%.2fx");
}

// Four decimals keep rare allocations visible: one in 5,000 lines shows as 0.0002, which two
// decimals would round to zero.
std::string allocs(const std::string &name) {
  auto it = results.find(name);
  return it == results.end() || it->second.allocs < 0 ? "n/a" : num(it->second.allocs, "%.4f");
}

// The cells are text so that a column that does not apply can be left empty, apart from one that
// is "n/a". The widths are minimums: a longer text is printed whole and shifts the rest of its
// row.
void row(const std::string &what, const std::string &module, const std::string &floor,
         const std::string &spdlog, const std::string &literal, const std::string &ratio,
         const std::string &goal) {
  printf("| %-40s | %9s | %9s | %9s | %9s | %12s | %-26s |\n", what.c_str(), module.c_str(),
         floor.c_str(), spdlog.c_str(), literal.c_str(), ratio.c_str(), goal.c_str());
}

// met is ignored unless known is true, so callers may compute it from the marks for missing
// values. The goal "<= 30" becomes "<= 30: met", "<= 30: MISSED" or "<= 30: n/a".
std::string verdict(bool known, bool met, const std::string &goal) {
  return goal + (known ? (met ? ": met" : ": MISSED") : ": n/a");
}

void print_table() {
  // The library appends "/real_time" for UseRealTime and "/threads:4" for Threads(4). These
  // suffixes must follow the registrations in main, or the lookups find nothing.
  const std::string t4 = "/real_time/threads:4";
  auto n = [&](const std::string &name, const std::string &suffix = "/real_time") {
    return ns(name + suffix);
  };
  auto sys = [&](const std::string &name) { return measure("sys." + name, "%.2f"); };
  auto has = [&](const std::string &key) { return measures.count(key) != 0; };
  printf("\n## Ratios: the module against its floor and its peers\n\n"
         "Times are ns per line (per call, per row) of the median run; instructions\n"
         "are per call from callgrind, without the measuring loop.\n\n");
  row("workload", "module", "floor", "spdlog", "literal", "module/floor", "goal");
  row(std::string(40, '-'), std::string(9, '-'), std::string(9, '-'), std::string(9, '-'),
      std::string(9, '-'), std::string(12, '-'), std::string(26, '-'));

  // Both conditions must hold: 28 instructions against 35 for spdlog meet the goal, 28 against 20
  // miss it although 28 is below 30.
  double fm = instructions("filtered_module"), fs = instructions("filtered_spdlog");
  row("1 filtered-out: instructions", instr("filtered_module"), instr("filtered_floor"),
      instr("filtered_spdlog"), instr("filtered_literal"),
      instr_ratio("filtered_module", "filtered_floor"),
      verdict(fm >= 0 && fs >= 0, fm <= 30 && fm < fs, "<= 30, < spdlog"));
  row("1 filtered-out: ns", num(n("filtered_module"), "%.2f"), num(n("filtered_floor"), "%.2f"),
      num(n("filtered_spdlog"), "%.2f"), num(n("filtered_literal"), "%.2f"),
      ratio(n("filtered_module"), n("filtered_floor")), "");
  double ft = instructions("filtered_tags_module"), fc = instructions("filtered_crowded_module");
  row("1b filtered-out, 8 tag entries: instr.", instr("filtered_tags_module"), "", "", "", "",
      verdict(ft >= 0, ft <= 60, "<= 60"));
  row("1b same, 3 patterns on its first byte", instr("filtered_crowded_module"), "", "", "", "",
      verdict(fc >= 0, fc <= 60, "<= 60"));
  double fx = instructions("filtered_missed_module");
  row("1b same, none matching, 2 on its byte", instr("filtered_missed_module"), "", "", "", "",
      verdict(fx >= 0, fx <= 60, "<= 60"));
  // The dump is held to the same limits as a single dropped line, 30 and 60, although it passes a
  // buffer of 4096 bytes.
  double fd = instructions("filtered_dump_module"), fdt = instructions("filtered_dump_tags_module");
  row("1c filtered-out dump: instructions", instr("filtered_dump_module"), "", "", "", "",
      verdict(fd >= 0, fd <= 30, "<= 30"));
  row("1c same, 8 tag entries", instr("filtered_dump_tags_module"), "", "", "", "",
      verdict(fdt >= 0, fdt <= 60, "<= 60"));
  row("1b filtered-out, 8 tag entries: ns", num(n("filtered_tags_module"), "%.2f"), "", "", "", "",
      "");
  // The ratio column compares with the floor, while the goal compares with spdlog, so a high ratio
  // can still go with a met goal.
  for (const char *kind : {"plain", "conv"}) {
    std::string k = kind, m = "compose_" + k + "_module", f = "compose_" + k + "_floor",
                s = "compose_" + k + "_spdlog", l = "compose_" + k + "_literal";
    double im = instructions(m), is = instructions(s);
    row("2 compose (" + k + "): instructions", instr(m), instr(f), instr(s), instr(l),
        instr_ratio(m, f), verdict(im >= 0 && is >= 0, im < is, "< spdlog"));
    row("2 compose (" + k + "): ns", num(n(m)), num(n(f)), num(n(s)), num(n(l)), ratio(n(m), n(f)),
        "");
  }
  // The recorder: a kept line costs composing and 20% more at most, one
  // below its level what a filtered-out call costs.
  double rk = instructions("recorded_module"), rc = instructions("compose_conv_module");
  double rb = instructions("recorder_below_module");
  // The ratio divides by the module's own compose_conv case, not by a floor. If composing takes
  // 2000 instructions, a recorded line may take up to 2400.
  row("2r recorded line (conv): instructions", instr("recorded_module"), "", "", "",
      instr_ratio("recorded_module", "compose_conv_module"),
      verdict(rk >= 0 && rc > 0, rk <= 1.2 * rc, "<= 1.2x compose (conv)"));
  row("2r recorded line: system calls", sys("recorded_module"), "", "", "", "",
      verdict(has("sys.recorded_module"), measures["sys.recorded_module"] < 0.01, "0"));
  row("2r recorded line: allocations", measure("alloc.recorded_module", "%.2f"), "", "", "", "",
      verdict(has("alloc.recorded_module"), measures["alloc.recorded_module"] == 0, "0"));
  row("2r below the recorder's level: instr.", instr("recorder_below_module"), "", "", "", "",
      verdict(rb >= 0 && fm >= 0, rb <= fm, "<= filtered-out"));
  // The limit of 0.01 lets fewer than one call in a hundred lines pass as none.
  row("2 compose: system calls per line", sys("compose_conv_module"), "", "",
      sys("compose_conv_literal"), "",
      verdict(has("sys.compose_conv_module"), measures["sys.compose_conv_module"] < 0.01, "0"));
  double file = n("file_module"), floor = n("file_floor");
  row("3 file, 1 thread: ns", num(file), num(floor), num(n("file_spdlog_basic")),
      num(n("file_literal")), ratio(file, floor),
      verdict(file > 0 && floor > 0, file <= 1.25 * floor, "<= 1.25x floor"));
  row("3 file: spdlog's rotating sink, ns", "", "", num(n("file_spdlog_rotating")), "", "", "");
  row("3 file: system calls per line", sys("file_module"), sys("file_floor"),
      sys("file_spdlog_basic"), sys("file_literal"), "",
      verdict(has("sys.file_module"), measures["sys.file_module"] < 5.01, "<= 5"));
  row("3 file: allocations per line", measure("alloc.file_module", "%.2f"),
      measure("alloc.file_floor", "%.2f"), measure("alloc.file_spdlog_basic", "%.2f"),
      measure("alloc.file_literal", "%.2f"), "",
      verdict(has("alloc.file_module"), measures["alloc.file_module"] == 0, "0 (no rotation)"));
  // Unlike the row above, these figures come from this process's timed loops, which write enough
  // lines to make the file rotate. They carry no goal.
  row("3 file: same, timed run (with rotations)", allocs("file_module/real_time"),
      allocs("file_floor/real_time"), allocs("file_spdlog_basic/real_time"),
      allocs("file_literal/real_time"), "", "");
  // 12800 is 12.8 us in nanoseconds, so a speed-up of 1.6 means at most 8000 ns per line. When
  // file is 0 the floating-point quotient is infinite, and verdict() discards it because known is
  // false.
  row("3 file: speed-up on 12.8 us", ratio(12800, file), "", "", "", "",
      verdict(file > 0, 12800 / file >= 1.6, ">= 1.6x"));
  row("3 file: speed-up on the literal here", ratio(n("file_literal"), file), "", "", "", "", "");
  // The literal column stays empty because main registers no 4-thread run of it.
  double file4 = n("file_module", t4), floor4 = n("file_floor", t4);
  row("4 file, 4 threads: ns", num(file4), num(floor4), num(n("file_spdlog_basic", t4)), "",
      ratio(file4, floor4),
      verdict(file4 > 0 && floor4 > 0, file4 <= 1.3 * floor4, "<= 1.3x floor"));
  // Both cases are registered with 512 lines, so both times are per row. The dump's header is not
  // counted as a line; its cost is spread over the 512 rows.
  double dump = n("dump_module"), single = n("lines512_module");
  row("5 dump 4 KiB: ns per row", num(dump), "", "", "", ratio(dump, single),
      verdict(dump > 0 && single > 0, dump <= 1.1 * single, "<= 1.1x a line"));
  row("5 single line of a row's length: ns", num(single), "", "", "", "", "");
  row("a system call that does nothing: ns", num(n("syscall_getppid")), "", "", "", "", "");
  printf("\nRow 5's ratio is a dump's cost per row over a single line's cost.\n");
}

// The checked C++ front end next to the direct call through the record.
void print_front_end() {
  // This table rests on the callgrind measures alone; without --measures all its cells of figures
  // read n/a.
  printf("\n## The C++ front end (VornDebug.hpp) against the direct call\n\n");
  printf("| %-28s | %12s | %12s | %10s | %-16s |\n", "workload", "front end", "direct",
         "difference", "goal");
  printf("| %s | %s | %s | %s | %s |\n", std::string(28, '-').c_str(), std::string(12, '-').c_str(),
         std::string(12, '-').c_str(), std::string(10, '-').c_str(), std::string(16, '-').c_str());
  for (const char *kind : {"filtered", "compose_plain", "compose_conv"}) {
    std::string k = kind;
    double fe = instructions(k + "_frontend"), direct = instructions(k + "_module");
    // Two missing values would subtract to -1 - -1 = 0 and pass for a perfect match, so both must
    // be known first.
    bool known = fe >= 0 && direct >= 0;
    // The goal is two-sided: a front end cheaper by more than 2 instructions reads MISSED as well,
    // as the two calls should cost the same.
    printf("| %-28s | %12s | %12s | %10s | %-16s |\n", (k + ": instructions").c_str(),
           instr(k + "_frontend").c_str(), instr(k + "_module").c_str(),
           known ? num(fe - direct, "%+.1f").c_str() : "n/a",
           verdict(known, fe - direct <= 2 && direct - fe <= 2, "+-2").c_str());
  }
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> args;
  for (int i = 0; i < argc; i++) {
    // 11 is the length of "--measures=". The option is kept out of args because the library does
    // not know it and would report it as unrecognized.
    if (strncmp(argv[i], "--measures=", 11) == 0)
      read_measures(argv[i] + 11);
    else
      args.push_back(argv[i]);
  }
  // Initialize removes the flags it handles and lowers count, so whatever is left besides the
  // program name is an error, and the program ends before any benchmark runs.
  int count = (int)args.size();
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

// The function is a template argument, so the loop in run() calls it directly and not through a
// pointer. The library may call a set-up several times for one benchmark, so set-ups must bear
// being repeated.
#define X(name, setup_fn, lines)                                                                   \
  benchmark::RegisterBenchmark(#name, run<name, lines>)->Setup(setup<setup_fn>)->UseRealTime();
  VORN_BENCH_CASES(X)
#undef X
  // Lines per second from 4 threads at once into the same file.
  for (auto *b : {benchmark::RegisterBenchmark("file_floor", run<file_floor, 1>),
                  benchmark::RegisterBenchmark("file_module", run<file_module, 1>),
                  benchmark::RegisterBenchmark("file_spdlog_basic", run<file_spdlog_basic, 1>)})
    b->Setup(setup<setup_file>)->UseRealTime()->Threads(4);

  Collector reporter;
  // Must come before the tables: results is empty until the reporter has seen the runs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table();
  print_front_end();
  benchmark::Shutdown();
  // A missed goal shows only in the tables; the exit status is 0 all the same.
  return 0;
}
