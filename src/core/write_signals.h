// The signals a write to a descriptor the host chose can raise: SIGPIPE when
// the reader of a pipe or socket has gone, SIGXFSZ when a regular file is at
// the process's file-size limit (RLIMIT_FSIZE). The default action of each
// ends the host. While a WriteSignalGuard lives, both are blocked in the
// writing thread; the one a failed write raised is consumed before the mask
// is restored, so neither the default action nor a handler of the host runs.
// One of the two that the host had pending already stays pending, as it was,
// and is delivered once. Two system calls (the mask), and one more for each
// signal consumed.
#pragma once

#include <errno.h>
#include <signal.h>

class WriteSignalGuard {
public:
  WriteSignalGuard();
  ~WriteSignalGuard();
  WriteSignalGuard(const WriteSignalGuard &) = delete;
  WriteSignalGuard &operator=(const WriteSignalGuard &) = delete;

  // Takes the errno of a failed write: EPIPE came with SIGPIPE, EFBIG with
  // SIGXFSZ, and that signal is consumed when the guard ends.
  void note(int error) {
    if (error == EPIPE) raised_ |= kPipe;
    if (error == EFBIG) raised_ |= kFileSize;
  }

private:
  static constexpr unsigned kPipe = 1, kFileSize = 2;
  sigset_t saved_;
  unsigned raised_ = 0;
  bool mask_changed_;
};
