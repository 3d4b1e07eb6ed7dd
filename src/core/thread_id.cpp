// The caller's kernel thread id, asked of the kernel once per thread.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

static __thread UINT32 cached_tid;

void tid_after_fork() { cached_tid = 0; }

UINT32 current_tid() {
  UINT32 tid = cached_tid;
  if (__builtin_expect(tid == 0, 0)) {
    // A forked child starts with the parent's cache; the fork handler clears it.
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, tid_after_fork); });
    tid = cached_tid = (UINT32)syscall(SYS_gettid);
  }
  return tid;
}
