// Runs one workload case a given number of times, for counting what a call
// costs from outside: instructions with callgrind (only measured_loop is
// counted: --toggle-collect=measured_loop), system calls with strace -c
// (the difference between a run of N calls and a run of 0). Prints the heap
// allocations per call.
//
//   vorn_instr CASE N       CASE as in cases.h, or "none" for the bare loop
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cases.h"

enum Case {
  kNone,
#define X(name, setup, lines) k_##name,
  VORN_BENCH_CASES(X)
#undef X
};

struct Entry {
  const char *name;
  Case id;
  void (*setup)();
  void (*call)();
};

static void no_setup() { setup_all(); }
static void no_call() {}

static const Entry kEntries[] = {{"none", kNone, no_setup, no_call},
#define X(name, setup, lines) {#name, k_##name, setup, name},
                                 VORN_BENCH_CASES(X)
#undef X
};

extern "C" [[gnu::noinline]] void measured_loop(Case id, long n) {
  switch (id) {
  case kNone:
    for (long i = 0; i < n; i++) asm volatile("");
    break;
#define X(name, setup, lines)                                                                      \
  case k_##name:                                                                                   \
    for (long i = 0; i < n; i++) name();                                                           \
    break;
    VORN_BENCH_CASES(X)
#undef X
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CASE N\n", argv[0]);
    return 2;
  }
  const Entry *entry = nullptr;
  for (const Entry &e : kEntries)
    if (strcmp(e.name, argv[1]) == 0) entry = &e;
  if (!entry) {
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
  }
  long n = atol(argv[2]);
  entry->setup();
  // Warm up: lazy binding, the time zone, the time text, the thread id.
  for (int i = 0; i < 20; i++) entry->call();
  long before = allocation_count();
  measured_loop(entry->id, n);
  long allocations = allocation_count() - before;
  printf("%s calls %ld allocations %ld\n", entry->name, n, allocations);
  return 0;
}
