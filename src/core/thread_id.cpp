// The caller's kernel thread id, asked of the kernel once per thread.
#include <sys/syscall.h>
#include <unistd.h>

#include "host_guard.h"
#include "internal.h"

// Initial-exec: a line from a signal handler reads it without
// __tls_get_addr, which may allocate.
static __thread UINT32 cached_tid [[gnu::tls_model("initial-exec")]];

// A child starts with the parent's cache; its repairs clear it before its
// first line.
void tid_after_fork() { cached_tid = 0; }

UINT32 current_tid() {
  UINT32 tid = cached_tid;
  if (__builtin_expect(tid == 0, 0)) tid = cached_tid = (UINT32)syscall(SYS_gettid);
  return tid;
}
