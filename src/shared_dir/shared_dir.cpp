// Refuses files that another user planted in a directory like /tmp.
//
// In a sticky, world-writable directory anyone may create a name first: as
// a symbolic link to a file of ours, as a file or FIFO of their own that
// would then receive our data or stall us, or, above the file, as a link
// that moves the whole path elsewhere. The kernel can refuse some of these
// (protected_symlinks, protected_regular, protected_fifos), but those
// switches are off on many systems, so the same rules are applied here.
#include "shared_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Whose files pass without asking who we are: geteuid() costs a system call
// on every line. The answer is kept only where it cannot go stale unseen:
// - 0: the process was root when last asked. The log file's opens then add
//   O_NOATIME, which the kernel grants only to the file's owner or to a
//   process that may act for any owner, so a root-owned file opened so
//   passes exactly while the process still is root, whoever it was in
//   between.
// - another uid: an identity the process can no longer leave (real,
//   effective and saved uid the same, no CAP_SETUID).
// - kAskEveryTime otherwise, as for a root host running under seteuid as
//   another user: every check asks.
// Kept per thread: a thread may change its own credentials alone (the raw
// setresuid system call, as file servers do), so what one thread learned
// says nothing of another. Initial-exec, as a signal handler's line reads
// them.
static __thread uid_t known_owner [[gnu::tls_model("initial-exec")]] = kAskEveryTime;
static __thread uid_t last_seen_euid [[gnu::tls_model("initial-exec")]] = kAskEveryTime;

static bool identity_fixed(uid_t euid) {
  uid_t real, effective, saved;
  if (euid == 0 || getresuid(&real, &effective, &saved) != 0 || real != euid || saved != euid)
    return false;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  return syscall(SYS_capget, &header, caps) == 0 && !(caps[0].permitted & (1u << CAP_SETUID));
}

uid_t effective_uid() {
  uid_t uid = geteuid();
  if (uid != load_relaxed(last_seen_euid)) {
    store_relaxed(last_seen_euid, uid);
    store_relaxed(known_owner, uid == 0 || identity_fixed(uid) ? uid : kAskEveryTime);
  }
  return uid;
}

uid_t trusted_owner() { return load_relaxed(known_owner); }

bool stat_parent(const char *path, struct stat *dir) {
  char parent[sizeof(DebugTarget::Setting)];
  const char *slash = strrchr(path, '/');
  if (!slash) return stat(".", dir) == 0;
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  memcpy(parent, path, len);
  parent[len] = 0;
  return stat(parent, dir) == 0;
}

bool shared_sticky(const struct stat &dir) {
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
}

mode_t log_file_mode(const struct stat &dir) { return shared_sticky(dir) ? 0600 : 0666; }

bool trusted_in(const struct stat &dir, const struct stat &entry, uid_t euid) {
  return !shared_sticky(dir) || entry.st_uid == euid || entry.st_uid == dir.st_uid;
}

static bool stat_dir(int dir, struct stat *st) { return fstatat(dir, "", st, AT_EMPTY_PATH) == 0; }

// On a private path every directory belongs to the effective user or to
// root, and none is writable by others unless it is sticky: no other user
// can then have put a link, or a directory of theirs, anywhere on the way.
static bool private_dir(int dir) {
  struct stat st;
  if (!stat_dir(dir, &st)) return false;
  uid_t euid = effective_uid();
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
  if ((st.st_uid == euid || st.st_uid == 0) && !others_write) return true;
  errno = EPERM;
  return false;
}

int open_step(int dir, const char *name, int flags, bool private_path) {
  int fd = above_stdio(openat(dir, name, (flags & ~O_CREAT) | O_NOFOLLOW));
  if (fd >= 0) return fd;
  int err = errno;
  struct stat d, entry;
  if (err == ENOENT && (flags & O_CREAT)) {
    if (!stat_dir(dir, &d)) return -1;
    return above_stdio(openat(dir, name, flags | O_NOFOLLOW, log_file_mode(d)));
  }
  // A link: ELOOP, or ENOTDIR where a directory was asked for.
  if (err != ELOOP && err != ENOTDIR) return -1;
  if (fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !stat_dir(dir, &d)) return -1;
  if (!S_ISLNK(entry.st_mode)) {
    errno = err;
    return -1;
  }
  uid_t euid = effective_uid();
  if (private_path ? entry.st_uid != euid && entry.st_uid != 0 : !trusted_in(d, entry, euid)) {
    errno = EPERM;
    return -1;
  }
  return above_stdio(openat(dir, name, flags, 0666));
}

bool trusted_fifo(int dir, const char *name) {
  struct stat d, entry;
  if (fstatat(dir, name, &entry, 0) != 0 || !stat_dir(dir, &d)) return false;
  if (!S_ISFIFO(entry.st_mode) || entry.st_nlink != 1) {
    errno = ENXIO;
    return false;
  }
  if (!trusted_in(d, entry, effective_uid())) {
    errno = EPERM;
    return false;
  }
  return true;
}

int open_parent(char *name, char **leaf, bool private_path) {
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
    if (private_path && !private_dir(dir)) {
      close_dir(dir);
      return -1;
    }
    if (first_end) at = first_end + 1;
  }
  for (char *slash; (slash = strchr(at, '/'));) {
    *slash = 0;
    if (*at) {
      int next = open_step(dir, at, kDirFlags, private_path);
      if (dir != AT_FDCWD) close(dir);
      if (next < 0) return -1;
      dir = next;
      if (private_path && !private_dir(dir)) {
        close_dir(dir);
        return -1;
      }
    }
    at = slash + 1;
  }
  *leaf = at;
  return dir;
}

void close_dir(int dir) {
  if (dir == AT_FDCWD) return;
  int err = errno;
  close(dir);
  errno = err;
}

static bool judged_replaceable(int dir, const char *leaf, bool (*replaceable)(int fd)) {
  int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool yes = fd >= 0 && replaceable(fd);
  if (fd >= 0) close(fd);
  errno = EEXIST;
  return yes;
}

int create_private_file(const char *path, bool (*replaceable)(int fd)) {
  char name[256];
  size_t len = strlen(path);
  if (len >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(name, path, len + 1);
  char *leaf;
  int dir = open_parent(name, &leaf, true);
  if (dir == -1) return -1;
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, leaf, kFlags, 0600);
  struct stat st;
  // O_EXCL refuses whatever holds the name, a link included. Only a file of
  // one's own with no second name, left by an earlier process, is replaced.
  if (fd < 0 && errno == EEXIST && fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && st.st_uid == effective_uid() && st.st_nlink == 1 &&
      (!replaceable || judged_replaceable(dir, leaf, replaceable)) && unlinkat(dir, leaf, 0) == 0)
    fd = openat(dir, leaf, kFlags, 0600);
  close_dir(dir);
  return fd;
}
