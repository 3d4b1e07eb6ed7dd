// Blocking and consuming the signals of a failed write.
#include "write_signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

static const int kSignals[] = {SIGPIPE, SIGXFSZ}; // bit i of raised_

// The kernel's signal set: 64 signals.
constexpr long kKernelSetBytes = 64 / 8;

WriteSignalGuard::WriteSignalGuard() {
  sigset_t both;
  sigemptyset(&both);
  for (int sig : kSignals) sigaddset(&both, sig);
  pthread_sigmask(SIG_BLOCK, &both, &saved_);
  mask_changed_ = !sigismember(&saved_, SIGPIPE) || !sigismember(&saved_, SIGXFSZ);
}

// The kernel aims the signal of a failed write at the writing thread, as if
// the process had sent it with kill, and sigtimedwait takes a signal aimed
// at the thread before one aimed at the whole process. So a signal another
// sender aimed at the process stays pending. One aimed at this thread
// before the write (raise, pthread_kill) has taken the write's in, since a
// signal is pending at most once: it is the one taken here, and it is put
// back as it was. Only a signal an earlier failed write of the host's left
// pending on this thread looks like the write's own, and goes with it. The
// system call itself, because the C library's sigtimedwait reports a signal
// of raise or pthread_kill as one of kill.
static void consume(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  siginfo_t info;
  long no_wait[2] = {0, 0}; // the kernel's own timespec of longs
  long got;
  while ((got = syscall(SYS_rt_sigtimedwait, &only, &info, no_wait, kKernelSetBytes)) < 0 &&
         errno == EINTR) {
  }
  if (got == sig && (info.si_code != SI_USER || info.si_pid != getpid()))
    syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), sig, &info);
}

WriteSignalGuard::~WriteSignalGuard() {
  for (unsigned i = 0; i < 2; i++)
    if (raised_ & (1u << i)) consume(kSignals[i]);
  if (mask_changed_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
