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
#include <linux/capability.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_guard.h"
#include "internal.h"

// Non-blocking, so that opening a FIFO nobody reads fails at once (ENXIO)
// instead of waiting for a reader.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Whose files pass without asking who we are: geteuid() costs a system call
// on every line. The answer is kept only where it cannot go stale unseen:
// - 0: the process was root when last asked. Its opens then add O_NOATIME,
//   which the kernel grants only to the file's owner or to a process that
//   may act for any owner, so a root-owned file opened so passes exactly
//   while the process still is root, whoever it was in between.
// - another uid: an identity the process can no longer leave (real,
//   effective and saved uid the same, no CAP_SETUID).
// - kAskEveryTime otherwise, as for a root host running under seteuid as
//   another user: every check asks.
constexpr uid_t kAskEveryTime = (uid_t)-1;
static uid_t trusted_owner = kAskEveryTime;
static uid_t last_seen_euid = kAskEveryTime;
// Set once openat2 turns out to be missing (kernels before 5.6, emulators).
static bool no_openat2;

static bool identity_fixed(uid_t euid) {
  uid_t real, effective, saved;
  if (euid == 0 || getresuid(&real, &effective, &saved) != 0 || real != euid || saved != euid)
    return false;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  return syscall(SYS_capget, &header, caps) == 0 && !(caps[0].permitted & (1u << CAP_SETUID));
}

static uid_t effective_uid() {
  uid_t uid = geteuid();
  if (uid != load_relaxed(last_seen_euid)) {
    store_relaxed(last_seen_euid, uid);
    store_relaxed(trusted_owner, uid == 0 || identity_fixed(uid) ? uid : kAskEveryTime);
  }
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
static bool trusted_in(const struct stat &dir, const struct stat &entry, uid_t euid) {
  return !shared_sticky(dir) || entry.st_uid == euid || entry.st_uid == dir.st_uid;
}

static bool stat_dir(int dir, struct stat *st) { return fstatat(dir, "", st, AT_EMPTY_PATH) == 0; }

// Opens name in dir, following a symbolic link only when it is trusted
// there. A FIFO without a reader is opened blocking only when it is trusted
// too: the host waits for its reader as it always did. Creates a missing
// file when flags ask for it, with the mode the directory calls for.
static int open_step(int dir, const char *name, int flags) {
  int fd = above_stdio(openat(dir, name, (flags & ~O_CREAT) | O_NOFOLLOW));
  if (fd >= 0) return fd;
  int err = errno;
  struct stat d, entry;
  if (err == ENOENT && (flags & O_CREAT)) {
    if (!stat_dir(dir, &d)) return -1;
    return above_stdio(openat(dir, name, flags | O_NOFOLLOW, log_file_mode(d)));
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
  if (!trusted_in(d, entry, effective_uid())) {
    errno = EPERM;
    return -1;
  }
  return above_stdio(openat(dir, name, link ? flags : flags & ~O_NONBLOCK, 0666));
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
    dir = above_stdio(open(first_end ? name : "/", kDirFlags));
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
  *owner_checked = load_relaxed(trusted_owner) == 0;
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
  uid_t known = load_relaxed(trusted_owner);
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
