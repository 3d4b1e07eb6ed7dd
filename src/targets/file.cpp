// The "File" target: appends each line to the path in the File row and
// rotates the file once it has grown past 512 KiB.
//
// Every process that logs shares the same path, so appends and rotations
// are serialised through flock on the live file: writers hold it shared,
// a rotation holds it exclusive. A writer that sees the file at or under the
// limit while holding its shared lock knows the file is still the live one:
// only files past the limit are ever rotated, and not while it holds the
// lock. Nothing stays open between lines.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file_guard.h"
#include "host_guard.h"
#include "internal.h"

constexpr off_t kRotateAbove = 524288;
constexpr int kAttempts = 8;

// The File target is row 1 of the table.
static TargetPlugin &file_row = plugins[1];

static bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Rotation { kDone, kFailed };

// Rotates the file open on fd if it is still the live file and still past
// the limit, holding its lock exclusive. kFailed means the file stays live
// and the line belongs in it.
static Rotation rotate(int fd, const char *path) {
  flock(fd, LOCK_EX);
  struct stat mine, live;
  if (fstat(fd, &mine) != 0 || stat(path, &live) != 0 || !same_file(mine, live))
    return Rotation::kDone; // another writer rotated it first
  if (mine.st_size <= kRotateAbove) return Rotation::kFailed;
  return pushlog(path, 2) == 0 ? Rotation::kDone : Rotation::kFailed;
}

// A full disk takes part of a line: the kernel writes what fits. The piece
// is [end - written, end). Under the exclusive lock no other line can land
// behind it: it is cut off while it is the file's end. If lines were appended
// behind it before that (space came back in between), it is overwritten with
// blanks ending in a newline instead, so that they stay lines of their own.
static void drop_torn_piece(int fd, size_t written) {
  off_t end = lseek(fd, 0, SEEK_CUR);
  flock(fd, LOCK_EX);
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
static void append(int fd, const char *line) {
  size_t len = strlen(line);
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

static EFI_STATUS append_line(const char *path, const char *line) {
  for (int attempt = 1;; attempt++) {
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
      flock(fd, LOCK_SH);
    }
    if (fstat(fd, &st) != 0 || !log_file_allowed(path, st)) {
      close(fd);
      return EFI_DEVICE_ERROR;
    }
    bool last = attempt == kAttempts;
    if (!last && S_ISREG(st.st_mode) && st.st_nlink == 0) { // removed under us
      close(fd);
      continue;
    }
    if (!last && S_ISREG(st.st_mode) && st.st_size > kRotateAbove &&
        rotate(fd, path) == Rotation::kDone) {
      close(fd);
      continue;
    }
    append(fd, line);
    close(fd);
    return EFI_SUCCESS;
  }
}

EFI_STATUS file_log(const char *Line) {
  char path[sizeof(DebugTarget::Setting)];
  setting_read(file_row, path);
  gate_enter();
  EFI_STATUS status = append_line(path, Line);
  gate_leave();
  return status;
}

EFI_STATUS file_set(const DebugTarget *Target) {
  setting_write(file_row, Target->Setting, sizeof(DebugTarget::Setting) - 1);
  return EFI_SUCCESS;
}
