// Refuses log files that another user planted in a directory like /tmp.
//
// In a sticky, world-writable directory anyone may create the log's name
// first: as a symbolic link to a file of ours, or as a file of their own that
// would then receive our lines. The kernel can refuse both (protected_symlinks,
// protected_regular), but those switches are off on many systems, so the same
// rules are applied here.
#include "file_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// geteuid() costs a system call; the cache is refreshed whenever a file's
// owner does not match it, so a changed identity is seen on the next check.
static uid_t cached_euid = (uid_t)-1;

static uid_t effective_uid() {
  uid_t uid = geteuid();
  store_relaxed(cached_euid, uid);
  return uid;
}

// Status of the directory that holds path.
static bool stat_parent(const char *path, struct stat *dir) {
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

int open_log_file(const char *path) {
  int fd = open(path, kAppendFlags | O_NOFOLLOW, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  // The path is a symbolic link. Follow it unless the directory is shared and
  // the link belongs to neither us nor the directory's owner.
  struct stat dir, link;
  if (!stat_parent(path, &dir) || lstat(path, &link) != 0) return -1;
  if (shared_sticky(dir) && link.st_uid != effective_uid() && link.st_uid != dir.st_uid) return -1;
  return open(path, kAppendFlags, 0666);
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
  return st.st_uid == effective_uid() || st.st_uid == dir.st_uid;
}
