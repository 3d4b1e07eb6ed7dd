// The "File" target: appends each line to the path in the File row and
// rotates the file once it has grown past 512 KiB.
//
// Every process that logs shares the same path, so appends and rotations
// are serialised through flock on the live file: writers hold it shared,
// a rotation holds it exclusive. A writer that sees the file at or under the
// limit while holding its shared lock knows the file is still the live one:
// only files past the limit are ever rotated, and not while it holds the
// lock. Nothing stays open between lines.
//
// A rotation puts a new file in place before the old one leaves the name,
// so that no other user can take the name in between.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file_guard.h"
#include "host_guard.h"
#include "internal.h"

constexpr off_t kRotateAbove = 524288;
constexpr int kAttempts = 8;
// A rotation kept from happening by an obstacle that retrying does not
// clear is tried again once the file has grown by this much, and past the
// hard cap the oldest lines give way (see keep_newest).
constexpr off_t kRetryEvery = 65536;
constexpr off_t kHardCap = 4 * kRotateAbove;

// The File target is row 1 of the table.
static TargetPlugin &file_row = plugins[1];

static bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A blocking flock cut short by a signal handler installed without
// SA_RESTART is taken again. Turning a shared lock into an exclusive one
// drops the shared lock first, so giving up there would leave us unlocked.
static int lock(int fd, int how) {
  int result;
  while ((result = flock(fd, how)) != 0 && errno == EINTR) {
  }
  return result;
}

// The process's file-size limit (RLIMIT_FSIZE), read on the first line and
// after each rotation: a write that starts at the limit raises SIGXFSZ,
// whose default action ends the host. Held as 1 + the limit in KiB, so that
// 0 means not read yet and a 32-bit word serves every target.
static unsigned size_limit_code;

static unsigned read_size_limit() {
  struct rlimit limit;
  unsigned code = UINT_MAX;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur / 1024 < UINT_MAX - 1)
    code = 1 + (unsigned)(limit.rlim_cur / 1024);
  store_relaxed(size_limit_code, code);
  return code;
}

static off_t size_limit() {
  unsigned code = load_relaxed(size_limit_code);
  if (code == 0) code = read_size_limit();
  return code == UINT_MAX ? (off_t)INT64_MAX : (off_t)(code - 1) * 1024;
}

// The file (by inode number) whose rotation met an obstacle, and the size
// in KiB it must reach before the next try.
static unsigned blocked_ino, blocked_until_kib;

static bool backing_off(const struct stat &st) {
  return load_relaxed(blocked_ino) == (unsigned)st.st_ino &&
         (unsigned)(st.st_size / 1024) < load_relaxed(blocked_until_kib);
}

static void back_off(const struct stat &st, off_t size) {
  store_relaxed(blocked_until_kib, (unsigned)((size + kRetryEvery) / 1024));
  store_relaxed(blocked_ino, (unsigned)st.st_ino);
}

// Failures that come back on every try: another user's .1 that we may not
// remove, a .1 name longer than the file system allows. Anything else
// (a full disk, a .1 directory not yet empty) is tried again on the next line.
static bool lasting(int err) { return err == EPERM || err == EACCES || err == ENAMETOOLONG; }

static int failed_with(int err, const char *undo) {
  if (undo) unlink(undo);
  return err;
}

// Puts a new, empty file at path and the live file at path.1, replacing an
// older path.1, without leaving path free. Returns 0 or the error.
static int swap_in_new_file(const char *path) {
  char older[sizeof(DebugTarget::Setting) + 2], spare[sizeof(DebugTarget::Setting) + 6];
  size_t len = strlen(path);
  memcpy(older, path, len);
  memcpy(older + len, ".1", 3);
  struct stat dir;
  if (!stat_parent(path, &dir)) return errno;
  if (remove(older) != 0 && errno != ENOENT) return errno;
  int fd = open(older, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, log_file_mode(dir));
  if (fd < 0) return errno;
  close(fd);
  if (renameat2(AT_FDCWD, older, AT_FDCWD, path, RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed_with(errno, older);
  // No exchange on this file system: the new file waits under a spare name
  // while the live file gets its second name, then takes the live name.
  memcpy(spare, older, len + 2);
  memcpy(spare + len + 2, ".new", 5);
  if (rename(older, spare) != 0) return failed_with(errno, older);
  if (link(path, older) != 0) {
    // No hard links either: the name is free between these two renames.
    if (rename(path, older) != 0) return failed_with(errno, spare);
    (void)!rename(spare, path);
    return 0;
  }
  if (rename(spare, path) != 0) {
    int err = errno;
    unlink(older); // a second name would get the live file refused
    return failed_with(err, spare);
  }
  return 0;
}

// Past the hard cap, with rotation still impossible, the file keeps its
// newest `keep` bytes from the first whole line on, moved to its start:
// disk use stays bounded and the oldest lines are what is lost. Holds the
// exclusive lock, so no line lands meanwhile.
// Returns the size the file has after it.
static off_t keep_newest(int fd, const char *path, const struct stat &mine, off_t keep) {
  int in = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return mine.st_size;
  struct stat st;
  char buf[4096];
  off_t from = mine.st_size - keep, to = 0;
  bool ok = fstat(in, &st) == 0 && same_file(st, mine);
  for (bool found = false; ok && !found;) {
    ssize_t n = pread(in, buf, sizeof buf, from - 1);
    const char *newline = n > 0 ? (const char *)memchr(buf, '\n', (size_t)n) : nullptr;
    ok = n > 0;
    found = newline != nullptr;
    from += found ? newline - buf : n;
  }
  int flags = fcntl(fd, F_GETFL);
  if (ok && fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0) {
    for (ssize_t n; (n = pread(in, buf, sizeof buf, from)) > 0; from += n, to += n)
      if (pwrite(fd, buf, (size_t)n, to) != n) break;
    if (ftruncate(fd, to) != 0) to = mine.st_size;
    fcntl(fd, F_SETFL, flags);
  } else {
    to = mine.st_size;
  }
  close(in);
  return to;
}

enum class Rotation { kDone, kFailed };

// Rotates the file open on fd if it is still the live file and still past
// `above`, holding its lock exclusive. kFailed means the file stays live
// and the line belongs in it; kDone that the line starts again.
static Rotation rotate(int fd, const char *path, off_t above) {
  if (lock(fd, LOCK_EX) != 0) return Rotation::kDone; // no lock held now
  struct stat mine, live;
  if (fstat(fd, &mine) != 0 || stat(path, &live) != 0 || !same_file(mine, live))
    return Rotation::kDone; // another writer rotated it first
  if (mine.st_size <= above) return Rotation::kFailed;
  if (!backing_off(mine)) {
    int err = swap_in_new_file(path);
    if (err == 0) {
      read_size_limit();
      return Rotation::kDone;
    }
    if (lasting(err)) back_off(mine, mine.st_size);
  }
  // The next try comes kRetryEvery after the kept part too.
  if (mine.st_size > kHardCap) back_off(mine, keep_newest(fd, path, mine, above));
  return Rotation::kFailed;
}

// A full disk takes part of a line: the kernel writes what fits. The piece
// is [end - written, end). Under the exclusive lock no other line can land
// behind it: it is cut off while it is the file's end. If lines were appended
// behind it before that (space came back in between), it is overwritten with
// blanks ending in a newline instead, so that they stay lines of their own.
static void drop_torn_piece(int fd, size_t written) {
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (lock(fd, LOCK_EX) != 0) return;
  struct stat st;
  if (end < (off_t)written || fstat(fd, &st) != 0) return;
  off_t start = end - (off_t)written;
  if (st.st_size == end) {
    (void)!ftruncate(fd, start);
    return;
  }
  // pwrite ignores its offset on an append-only descriptor.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_APPEND);
  char blank[64];
  memset(blank, ' ', sizeof blank);
  for (off_t at = start; at < end - 1;) {
    size_t n = end - 1 - at < (off_t)sizeof blank ? (size_t)(end - 1 - at) : sizeof blank;
    if (pwrite(fd, blank, n, at) != (ssize_t)n) return;
    at += (off_t)n;
  }
  (void)!pwrite(fd, "\n", 1, end - 1);
}

// The line and, when it lacks one, its newline in a single write, so that
// concurrent appends never interleave. A composed line is copied to add the
// newline: a plain write costs less than a gathering one.
static void append(int fd, const char *line, size_t len) {
  size_t want = len;
  ssize_t written;
  if (len > 0 && line[len - 1] == '\n') {
    written = write(fd, line, len);
  } else if (len <= kLineMax) {
    char text[kLineMax + 1];
    memcpy(text, line, len);
    text[len] = '\n';
    written = write(fd, text, ++want);
  } else {
    struct iovec parts[2] = {{(void *)line, len}, {(void *)"\n", 1}};
    written = writev(fd, parts, 2);
    want++;
  }
  if (written > 0 && (size_t)written < want) drop_torn_piece(fd, (size_t)written);
}

static EFI_STATUS append_line(const char *path, const char *line, GateHold &gate) {
  size_t len = strlen(line);
  // The file is rotated before this line would reach the file-size limit.
  off_t room = size_limit() - (off_t)len - 1;
  off_t above = room < kRotateAbove ? room : kRotateAbove;
  for (int attempt = 1;; attempt++) {
    if (!gate.held()) return EFI_DEVICE_ERROR; // a handler's line, the gate full
    int fd = open_log_file(path);
    if (fd < 0) return EFI_DEVICE_ERROR;
    // Without blocking first: a lock held by a file's planter must not stall
    // us before its ownership is checked.
    struct stat st;
    bool locked = flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (!locked) {
      if (fstat(fd, &st) != 0 || !log_file_allowed(path, st)) {
        close(fd);
        return EFI_DEVICE_ERROR;
      }
      if (!S_ISREG(st.st_mode)) gate.leave(); // see below
      lock(fd, LOCK_SH);
    }
    if (fstat(fd, &st) != 0 || !log_file_allowed(path, st) || !log_file_ready(fd, st)) {
      close(fd);
      return EFI_DEVICE_ERROR;
    }
    bool last = attempt == kAttempts, regular = S_ISREG(st.st_mode);
    // A FIFO or device takes no exclusive lock and is never rotated, so a
    // child may inherit it; its write may wait for a reader that is a child
    // about to be forked, so fork() must not wait for it. A regular file
    // opened out of the gate (a FIFO's name taken over while its open waited
    // for the reader) is given up.
    if (!regular) gate.leave();
    if (regular && !gate.held()) {
      close(fd);
      return EFI_DEVICE_ERROR;
    }
    if (!last && regular && st.st_nlink == 0) { // removed under us
      close(fd);
      continue;
    }
    if (!last && regular && st.st_size > above && (!backing_off(st) || st.st_size > kHardCap)) {
      if (rotate(fd, path, above) == Rotation::kDone || fstat(fd, &st) != 0) {
        close(fd);
        continue;
      }
    }
    if (regular && st.st_size > room) { // would raise SIGXFSZ or be cut short
      close(fd);
      return EFI_DEVICE_ERROR;
    }
    append(fd, line, len);
    close(fd);
    return EFI_SUCCESS;
  }
}

EFI_STATUS file_log(const char *Line) {
  char path[sizeof(DebugTarget::Setting)];
  setting_read(file_row, path);
  GateHold gate;
  return append_line(path, Line, gate);
}

EFI_STATUS file_set(const DebugTarget *Target) {
  setting_write(file_row, Target->Setting, sizeof(DebugTarget::Setting) - 1);
  return EFI_SUCCESS;
}
