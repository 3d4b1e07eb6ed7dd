/*
 * malloc, calloc and realloc first ask refuse(), which counts the call while counting is on and
 * may make it return null; otherwise glibc's own allocator serves it, so the ordinary free() still
 * fits.
 */
#include "alloc_hooks.h"

#include <stddef.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

static __thread bool counting, failing;
static __thread int calls;

static bool refuse() {
  if (!counting) return false;
  // Refused calls count too.
  calls++;
  return failing;
}

extern "C" void *malloc(size_t n) { return refuse() ? nullptr : __libc_malloc(n); }
extern "C" void *calloc(size_t n, size_t size) {
  return refuse() ? nullptr : __libc_calloc(n, size);
}
// A refused realloc leaves p untouched, so the caller still owns it.
extern "C" void *realloc(void *p, size_t n) { return refuse() ? nullptr : __libc_realloc(p, n); }

namespace alloc_hooks {
void start(bool fail) {
  calls = 0;
  failing = fail;
  counting = true;
}
int stop() {
  counting = false;
  failing = false;
  return calls;
}
} // namespace alloc_hooks
