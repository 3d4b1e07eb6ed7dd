// Opens the log file so that another local user cannot take it over: the
// shared-directory rules (shared_dir.h), the single-call open of the common
// case, and the wait for a FIFO's reader.
#include "file_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_guard.h"
#include "internal.h"
#include "shared_dir.h"

// Non-blocking, so that opening a FIFO nobody reads fails at once (ENXIO)
// instead of waiting for a reader.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
// Set once openat2 turns out to be missing (kernels before 5.6, emulators).
static bool no_openat2;

// The log file in dir. A FIFO without a reader is opened blocking only when
// it is trusted there: the host waits for its reader as it always did.
static int open_leaf(int dir, const char *name) {
  constexpr int kFlags = kAppendFlags | O_CREAT;
  int fd = open_step(dir, name, kFlags);
  if (fd >= 0 || errno != ENXIO || !trusted_fifo(dir, name)) return fd;
  return above_stdio(openat(dir, name, kFlags & ~O_NONBLOCK, 0666));
}

static int open_walking(const char *path) {
  char name[sizeof(DebugTarget::Setting)];
  size_t len = strnlen(path, sizeof name - 1);
  memcpy(name, path, len);
  name[len] = 0;
  char *leaf;
  int dir = open_parent(name, &leaf);
  if (dir == -1) return -1;
  int fd = open_leaf(dir, leaf);
  close_dir(dir);
  return fd;
}

// A path that names a file in the current directory or in a directory
// directly under "/" holds no link but the last part that another user
// could have planted: "/" is writable by root alone.
static bool one_level(const char *path) {
  const char *slash = strchr(path + (*path == '/'), '/');
  return path[0] == '/' ? slash && !strchr(slash + 1, '/') : !slash;
}

// The common case in one call: an existing file reached through no link.
static int open_directly(const char *path, int flags) {
  if (!load_relaxed(no_openat2)) {
    struct open_how how = {};
    how.flags = (unsigned)flags | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return fd;
    store_relaxed(no_openat2, true);
  }
  if (!one_level(path)) return -1;
  return open(path, flags | O_NOFOLLOW);
}

int open_log_file(const char *path, bool *owner_checked) {
  *owner_checked = trusted_owner() == 0;
  int fd = open_directly(path, kAppendFlags | (*owner_checked ? O_NOATIME : 0));
  if (fd < 0 && *owner_checked && errno == EPERM) { // not the owner, and root no more
    *owner_checked = false;
    fd = open_directly(path, kAppendFlags);
  }
  if (fd < 0) {
    *owner_checked = false;
    fd = open_walking(path);
  }
  return above_stdio(fd);
}

bool log_file_allowed(const char *path, const struct stat &st, bool owner_checked) {
  uid_t known = trusted_owner();
  if (st.st_nlink == 1 && st.st_uid == known && known != kAskEveryTime &&
      (known != 0 || owner_checked))
    return true;
  // A single-link file of one's own passes anywhere.
  uid_t euid = effective_uid();
  if (st.st_nlink == 1 && st.st_uid == euid) return true;
  struct stat dir;
  if (!stat_parent(path, &dir)) return false;
  if (!shared_sticky(dir)) return true;
  // A second name would let a planted hard link redirect lines into a file
  // of ours elsewhere.
  if (st.st_nlink > 1) return false;
  return trusted_in(dir, st, euid);
}

bool log_file_ours(const struct stat &st) { return st.st_uid == effective_uid(); }

bool log_file_ready(int fd, const struct stat &st) {
  // O_NONBLOCK changes nothing for a regular file's writes.
  return S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_APPEND) == 0;
}
