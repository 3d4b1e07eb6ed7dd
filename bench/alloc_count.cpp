// Counts every heap allocation of the benchmark process by interposing the
// allocator's entry points (operator new ends in malloc too).
#include "bench.h"

#include <stddef.h>

#include <atomic>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

// Static storage starts at zero with no constructor to wait for, so allocations made before main
// count too. Nothing lowers it, as free is not interposed; callers take the difference of two
// readings.
static std::atomic<long> allocations;

long allocation_count() { return allocations.load(std::memory_order_relaxed); }

static void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

extern "C" void *malloc(size_t n) {
  count();
  // Calling malloc here would re-enter this function without end.
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
extern "C" void *aligned_alloc(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}
extern "C" void *memalign(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void **out, size_t align, size_t n) {
  count();
  void *p = __libc_memalign(align, n);
  // Failure is told by the return value alone; *out keeps its old value.
  if (!p) return 12; // ENOMEM
  *out = p;
  return 0;
}
