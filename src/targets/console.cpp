// The "StdOut" target.
//
// Each line goes to standard output's descriptor in one write, under the
// stream's lock, without passing through the FILE. So the stream keeps the
// orientation the host chose (wide, byte or none yet), and the module, not
// stdio, deals with a descriptor that is non-blocking, full or gone: after
// such a failure stdio throws away a byte stream's whole buffer, and a
// separate newline could land without its line. What the host has buffered
// goes out first, so its output and the lines stay in order.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "host_guard.h"
#include "internal.h"
#include "write_signals.h"

// How long one line may wait for a non-blocking descriptor to take it.
constexpr long kStallNs = 1000L * 1000 * 1000;

// Set when part of a line or of the host's output stayed behind on an output
// it could not be taken back from: the next line to that output starts on a
// line of its own. The output is known by its device and inode, so a new
// standard output (fd 1 pointed elsewhere with dup2 or freopen) starts
// clean. Changed only under the stream's lock; accessed as atomics because
// race checkers do not see that lock, in 32-bit words because a 64-bit
// atomic would need libatomic on 32-bit PowerPC.
static bool piece_left;
static unsigned piece_output[4];

static void output_id(int fd, unsigned id[4]) {
  struct stat st;
  unsigned long long dev = 0, ino = 0;
  if (fstat(fd, &st) == 0) dev = st.st_dev, ino = st.st_ino;
  id[0] = (unsigned)dev, id[1] = (unsigned)(dev >> 32);
  id[2] = (unsigned)ino, id[3] = (unsigned)(ino >> 32);
}

static void leave_piece(int fd) {
  unsigned id[4];
  output_id(fd, id);
  for (int i = 0; i < 4; i++) store_relaxed(piece_output[i], id[i]);
  store_relaxed(piece_left, true);
}

// Whether a piece was left on the output fd now refers to. A piece left on
// another output is forgotten: that output is no longer written here.
static bool piece_on(int fd) {
  if (!load_relaxed(piece_left)) return false;
  unsigned id[4];
  output_id(fd, id);
  bool same = true;
  for (int i = 0; i < 4; i++) same &= load_relaxed(piece_output[i]) == id[i];
  if (!same) store_relaxed(piece_left, false);
  return same;
}

// The end of the wait for a non-blocking descriptor, set at the first EAGAIN.
struct Deadline {
  timespec at;
  bool set;
};

static bool wait_writable(int fd, Deadline &deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!deadline.set) {
    deadline.set = true;
    deadline.at = now;
    deadline.at.tv_nsec += kStallNs % 1000000000;
    deadline.at.tv_sec += kStallNs / 1000000000 + deadline.at.tv_nsec / 1000000000;
    deadline.at.tv_nsec %= 1000000000;
  }
  // Seconds and nanoseconds apart: no 64-bit division, which on 32-bit
  // targets would come from libgcc_s.
  long long left_ms = (long long)(deadline.at.tv_sec - now.tv_sec) * 1000 +
                      (deadline.at.tv_nsec - now.tv_nsec) / 1000000;
  if (left_ms <= 0) return false;
  pollfd writable = {fd, POLLOUT, 0};
  return poll(&writable, 1, (int)left_ms) != 0; // EINTR: try the write again
}

// Writes the parts in full across short writes, signals and a full
// non-blocking descriptor. Returns the bytes written; *error is 0 when all
// went out.
static size_t write_all(int fd, iovec *part, int count, Deadline &deadline, int *error) {
  size_t done = 0;
  *error = 0;
  while (count > 0) {
    ssize_t n = count == 1 ? write(fd, part->iov_base, part->iov_len) : writev(fd, part, count);
    int failure = n < 0 ? errno : n == 0 ? EIO : 0;
    if (failure == EINTR || (failure == EAGAIN && wait_writable(fd, deadline))) continue;
    if (failure) {
      *error = failure;
      break;
    }
    done += (size_t)n;
    for (; count > 0 && (size_t)n >= part->iov_len; part++, count--) n -= (ssize_t)part->iov_len;
    if (count > 0) {
      part->iov_base = (char *)part->iov_base + n;
      part->iov_len -= (size_t)n;
    }
  }
  return done;
}

// A full disk takes part of a line. On a regular file that still ends with
// the piece, the piece is cut off; otherwise the next line starts afresh.
static void take_back(int fd, size_t written) {
  off_t end = lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (end >= (off_t)written && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end &&
      ftruncate(fd, end - (off_t)written) == 0) {
    lseek(fd, end - (off_t)written, SEEK_SET);
    return;
  }
  leave_piece(fd);
}

// The host's buffered output goes out before the line. A byte stream's
// buffer is written here and then emptied, because stdio's own flush would
// discard all of it on a full non-blocking descriptor. When the wait for
// such a descriptor runs out, what it did not take stays in the buffer, as
// if the host had just written it, for the next line or the host's own
// flush; the line is dropped, so that it never goes out before it. A wide stream holds
// wide characters that only stdio can convert; it keeps them when its
// flush fails, and the line then goes out anyway unless the reader is gone.
static bool flush_stream(int *error) {
  if (fflush_unlocked(stdout) == 0) return true;
  *error = errno; // EPIPE: its SIGPIPE is consumed like the line's
  return false;
}

static bool hand_over_pending(int fd, bool wide, Deadline &deadline, int *error) {
  size_t pending = __fpending(stdout);
  *error = 0;
  if (pending == 0) return true;
  if (wide) return flush_stream(error) || *error != EPIPE;
  if ((size_t)(stdout->_IO_write_ptr - stdout->_IO_write_base) != pending)
    return flush_stream(error);
  char *base = stdout->_IO_write_base;
  iovec buffered = {base, pending};
  size_t done = write_all(fd, &buffered, 1, deadline, error);
  if (*error == EAGAIN) {
    memmove(base, base + done, pending - done);
    stdout->_IO_write_ptr = base + (pending - done);
    return false;
  }
  __fpurge(stdout);
  if (done > 0 && done < pending) leave_piece(fd);
  return done == pending;
}

static void write_line(int fd, const char *line, size_t len, bool add_newline, Deadline &deadline,
                       int *error) {
  char text[1 + kLineMax + 1];
  iovec parts[3];
  int count = 0;
  bool starts_afresh = piece_on(fd);
  size_t want = len + starts_afresh + add_newline;
  if (len <= kLineMax) {
    text[0] = '\n';
    memcpy(text + 1, line, len);
    text[1 + len] = '\n';
    parts[count++] = {text + !starts_afresh, want};
  } else {
    if (starts_afresh) parts[count++] = {(void *)"\n", 1};
    parts[count++] = {(void *)line, len};
    if (add_newline) parts[count++] = {(void *)"\n", 1};
  }
  size_t done = write_all(fd, parts, count, deadline, error);
  if (done == want) {
    if (starts_afresh) store_relaxed(piece_left, false);
  } else if (done > 0) {
    take_back(fd, done);
  }
}

// A stream with no descriptor (fmemopen, fopencookie) takes the line through
// stdio, in its own orientation. Returns whether the stream took all of it.
static bool write_through_stream(const char *line, bool add_newline) {
  errno = 0;
  bool taken;
  if (fwide(stdout, 0) > 0) {
    taken = fwprintf(stdout, add_newline ? L"%s\n" : L"%s", line) >= 0;
  } else {
    taken =
        fputs_unlocked(line, stdout) >= 0 && (!add_newline || fputs_unlocked("\n", stdout) >= 0);
  }
  return fflush_unlocked(stdout) == 0 && taken;
}

// glibc's lock of a stream, which flockfile and every stdio call take, and
// take again at once on the thread that holds it.
struct StreamLock {
  int futex, count;
  void *owner;
};

// True when this thread holds the stream's lock already: the host called
// flockfile, or a signal handler interrupted the host's own stdio call on
// the stream. The buffer may then be in the middle of a change, or of being
// written out by the interrupted call.
static bool held_here(FILE *stream) {
  auto *lock = (StreamLock *)stream->_lock;
  return lock && __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == (void *)pthread_self();
}

// Rounds a line waits for the owner of a stream lock that is taken but names
// none. Another thread stores its name right after it takes the lock (or
// frees the lock right after clearing it), a few instructions apart; a
// signal handler that interrupted this thread's own stdio call between the
// two would wait for ever. Past these rounds the stream is taken as held by
// this thread.
constexpr unsigned kOwnerRounds = 256;

// Takes stdout's lock, or returns false when the lock stays taken without an
// owner: this thread's own interrupted stdio call most likely has it.
static bool lock_stdout() {
  auto *lock = (StreamLock *)stdout->_lock;
  for (unsigned round = 0;; round++) {
    if (ftrylockfile(stdout) == 0) return true;
    if (!lock || __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr) break;
    if (round == kOwnerRounds) return false;
    spin_pause(round);
  }
  flockfile(stdout);
  return true;
}

// EFI_SUCCESS only when the whole line went out; otherwise EFI_DEVICE_ERROR
// with errno saying why (EAGAIN for a reader that took nothing within the
// stall, EPIPE for one that left, ENOSPC, EFBIG, EBADF).
EFI_STATUS console_log(const char *Line) {
  size_t len = strlen(Line);
  bool add_newline = len == 0 || Line[len - 1] != '\n';
  bool host_holds_stream = held_here(stdout);
  int failure = 0;
  // Another thread may hold the stream while its own signal handler waits
  // for something the line this handler interrupted holds.
  bool locked = true;
  if (!line_may_wait()) {
    if (ftrylockfile(stdout) != 0) return hold_for_interrupted_line(plugins[0], Line);
  } else if (!host_holds_stream) {
    locked = lock_stdout();
    host_holds_stream = !locked;
  } else {
    flockfile(stdout);
  }
  int fd = fileno(stdout);
  if (fd < 0) {
    if (host_holds_stream)
      failure = EDEADLK; // the host's own call holds the stream: the line is dropped
    else if (!write_through_stream(Line, add_newline))
      failure = errno ? errno : EIO;
  } else {
    // With the stream in the host's hands, the line goes to the descriptor
    // and the stream is left alone: what it holds follows the line.
    WriteSignalGuard signals;
    Deadline deadline = {};
    int error = 0;
    bool handed_over =
        host_holds_stream || hand_over_pending(fd, fwide(stdout, 0) > 0, deadline, &error);
    signals.note(error);
    if (handed_over) {
      write_line(fd, Line, len, add_newline, deadline, &error);
      signals.note(error);
    }
    failure = error ? error : handed_over ? 0 : EAGAIN;
  }
  if (locked) funlockfile(stdout);
  if (failure == 0) return EFI_SUCCESS;
  errno = failure; // after the guard and the unlock, which may change it
  return EFI_DEVICE_ERROR;
}

// Nothing to configure: SetTarget has already applied Enabled.
EFI_STATUS console_set(const DebugTarget *) { return EFI_SUCCESS; }
