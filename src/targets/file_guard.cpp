// Refuses log files that another user planted in a directory like /tmp.
//
// In a sticky, world-writable directory anyone may create the log's name
// first: as a symbolic link to a file of ours, as a file or FIFO of their
// own that would then receive our lines or stall us, or, above the file, as
// a link that moves the whole log elsewhere. The kernel can refuse some of
// these (protected_symlinks, protected_regular, protected_fifos), but those
// switches are off on many systems, so the same rules are applied here.
#include "file_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

// Non-blocking, so that opening a FIFO nobody reads fails at once (ENXIO)
// instead of waiting for a reader.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// geteuid() costs a system call; the cache is refreshed whenever a file's
// owner does not match it, so a changed identity is seen on the next check.
static uid_t cached_euid = (uid_t)-1;
// Set once openat2 turns out to be missing (kernels before 5.6, emulators).
static bool no_openat2;

static uid_t effective_uid() {
  uid_t uid = geteuid();
  store_relaxed(cached_euid, uid);
  return uid;
}

bool stat_parent(const char *path, struct stat *dir) {
  char parent[sizeof(DebugTarget::Setting)];
  const char *slash = strrchr(path, '/');
  if (!slash) return stat(".", dir) == 0;
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  memcpy(parent, path, len);
  parent[len] = 0;
  return stat(parent, dir) == 0;
}

static bool shared_sticky(const struct stat &dir) {
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
}

mode_t log_file_mode(const struct stat &dir) { return shared_sticky(dir) ? 0600 : 0666; }

// The kernel's rule for what a sticky, world-writable directory may hold
// for us: an entry of our own or of the directory's owner.
static bool trusted_in(const struct stat &dir, const struct stat &entry) {
  return !shared_sticky(dir) || entry.st_uid == effective_uid() || entry.st_uid == dir.st_uid;
}

static bool stat_dir(int dir, struct stat *st) { return fstatat(dir, "", st, AT_EMPTY_PATH) == 0; }

// Opens name in dir, following a symbolic link only when it is trusted
// there. A FIFO without a reader is opened blocking only when it is trusted
// too: the host waits for its reader as it always did. Creates a missing
// file when flags ask for it, with the mode the directory calls for.
static int open_step(int dir, const char *name, int flags) {
  int fd = openat(dir, name, (flags & ~O_CREAT) | O_NOFOLLOW);
  if (fd >= 0) return fd;
  int err = errno;
  struct stat d, entry;
  if (err == ENOENT && (flags & O_CREAT)) {
    if (!stat_dir(dir, &d)) return -1;
    return openat(dir, name, flags | O_NOFOLLOW, log_file_mode(d));
  }
  // A link: ELOOP, or ENOTDIR where a directory was asked for.
  bool link = err == ELOOP || err == ENOTDIR;
  if (!link && err != ENXIO) return -1;
  if (fstatat(dir, name, &entry, link ? AT_SYMLINK_NOFOLLOW : 0) != 0 || !stat_dir(dir, &d))
    return -1;
  if (link ? !S_ISLNK(entry.st_mode) : !S_ISFIFO(entry.st_mode) || entry.st_nlink != 1) {
    errno = err;
    return -1;
  }
  if (!trusted_in(d, entry)) {
    errno = EPERM;
    return -1;
  }
  return openat(dir, name, link ? flags : flags & ~O_NONBLOCK, 0666);
}

// Opens the directory that holds name one directory at a time, so that
// every link on the way is judged in the directory that holds it. Returns it
// (AT_FDCWD for a name without "/") with *leaf at the last part, or -1.
static int open_parent(char *name, char **leaf) {
  int dir = AT_FDCWD;
  char *at = name;
  if (*at == '/') {
    // The first directory is opened by its absolute name: a link directly
    // under "/" could be planted by root alone, and a user-mode emulator that
    // maps "/" to a target's system root maps absolute names only.
    char *first_end = strchr(at + 1, '/');
    if (first_end) *first_end = 0;
    dir = open(first_end ? name : "/", kDirFlags);
    if (dir < 0) return -1;
    if (first_end) at = first_end + 1;
  }
  for (char *slash; (slash = strchr(at, '/'));) {
    *slash = 0;
    if (*at) {
      int next = open_step(dir, at, kDirFlags);
      if (dir != AT_FDCWD) close(dir);
      if (next < 0) return -1;
      dir = next;
    }
    at = slash + 1;
  }
  *leaf = at;
  return dir;
}

static void close_dir(int dir) {
  if (dir == AT_FDCWD) return;
  int err = errno;
  close(dir);
  errno = err;
}

static int open_walking(const char *path) {
  char name[sizeof(DebugTarget::Setting)];
  size_t len = strnlen(path, sizeof name - 1);
  memcpy(name, path, len);
  name[len] = 0;
  char *leaf;
  int dir = open_parent(name, &leaf);
  if (dir == -1) return -1;
  int fd = open_step(dir, leaf, kAppendFlags | O_CREAT);
  close_dir(dir);
  return fd;
}

int create_private_file(const char *path) {
  char name[256];
  size_t len = strlen(path);
  if (len >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(name, path, len + 1);
  char *leaf;
  int dir = open_parent(name, &leaf);
  if (dir == -1) return -1;
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, leaf, kFlags, 0600);
  struct stat st;
  // O_EXCL refuses whatever holds the name, a link included. Only a file of
  // one's own with no second name, left by an earlier process, is replaced.
  if (fd < 0 && errno == EEXIST && fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && st.st_uid == effective_uid() && st.st_nlink == 1 &&
      unlinkat(dir, leaf, 0) == 0)
    fd = openat(dir, leaf, kFlags, 0600);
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

int open_log_file(const char *path) {
  // The common case in one call: an existing file reached through no link.
  if (!load_relaxed(no_openat2)) {
    struct open_how how = {};
    how.flags = kAppendFlags | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) return fd;
    if (errno == ENOSYS) store_relaxed(no_openat2, true);
  } else if (one_level(path)) {
    int fd = open(path, kAppendFlags | O_NOFOLLOW);
    if (fd >= 0) return fd;
  }
  return open_walking(path);
}

bool log_file_allowed(const char *path, const struct stat &st) {
  if (st.st_uid == load_relaxed(cached_euid) && st.st_nlink == 1) return true;
  // A single-link file of one's own passes anywhere; asking here also fills
  // the cache for a directory that is not shared.
  if (st.st_nlink == 1 && st.st_uid == effective_uid()) return true;
  struct stat dir;
  if (!stat_parent(path, &dir)) return false;
  if (!shared_sticky(dir)) return true;
  // A second name would let a planted hard link redirect lines into a file
  // of ours elsewhere.
  if (st.st_nlink > 1) return false;
  return trusted_in(dir, st);
}

bool log_file_ready(int fd, const struct stat &st) {
  // O_NONBLOCK changes nothing for a regular file's writes.
  return S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_APPEND) == 0;
}
