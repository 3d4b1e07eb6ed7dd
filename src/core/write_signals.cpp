// Blocking and consuming the signals of a failed write.
#include "write_signals.h"

#include <pthread.h>
#include <time.h>

static const int kSignals[] = {SIGPIPE, SIGXFSZ}; // bit i of the masks below

WriteSignalGuard::WriteSignalGuard() {
  sigset_t both;
  sigemptyset(&both);
  for (int sig : kSignals) sigaddset(&both, sig);
  pthread_sigmask(SIG_BLOCK, &both, &saved_);
  // Only a signal the thread blocks can be pending here.
  unsigned blocked = 0;
  for (unsigned i = 0; i < 2; i++)
    if (sigismember(&saved_, kSignals[i]) == 1) blocked |= 1u << i;
  mask_changed_ = blocked != 3;
  sigset_t pending;
  if (!blocked || sigpending(&pending) != 0) return;
  for (unsigned i = 0; i < 2; i++)
    if (sigismember(&saved_, kSignals[i]) == 1 && sigismember(&pending, kSignals[i]) == 1)
      was_pending_ |= 1u << i;
}

WriteSignalGuard::~WriteSignalGuard() {
  // The kernel aims the signal of a failed write at the writing thread, and
  // sigtimedwait takes a signal aimed at the thread before one aimed at the
  // whole process: what is taken here is the write's own.
  for (unsigned i = 0; i < 2; i++) {
    unsigned bit = 1u << i;
    if (!(raised_ & bit) || (was_pending_ & bit)) continue;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, kSignals[i]);
    timespec no_wait = {0, 0};
    while (sigtimedwait(&only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  if (mask_changed_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
