/* Watching the log file for the lines written to it, and finding out why a
 * line was lost. */
#include "vornlog_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

static void remember(struct log_watch *w, const struct stat *st) {
  w->existed = 1;
  w->dev = st->st_dev;
  w->ino = st->st_ino;
  w->size = st->st_size;
}

/* The directory that holds path, in dir. */
static int parent_of(const char *path, char dir[PATH_MAX]) {
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
    return 0;
  }
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  if (len >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(dir, path, len);
  dir[len] = 0;
  return 0;
}

/* The kernel's own file systems look like files but take no log lines. */
static const char *kernel_fs(const char *path) {
  static const struct {
    uint32_t magic;
    const char *name;
  } kinds[] = {
      {0x9fa0u, "proc"},           {0x62656572u, "sysfs"},   {0x63677270u, "cgroup2"},
      {0x0027e0ebu, "cgroup"},     {0x64626720u, "debugfs"}, {0x74726163u, "tracefs"},
      {0x73636673u, "securityfs"},
  };
  struct statfs fs;
  if (statfs(path, &fs) != 0) return NULL;
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
    if ((uint32_t)fs.f_type == kinds[i].magic) return kinds[i].name;
  return NULL;
}

static int fail(struct log_watch *w, const char *what, const char *why) {
  snprintf(w->error, sizeof w->error, "%s log file '%s': %s", what, w->path, why);
  return -1;
}

static int kernel_fs_refused(struct log_watch *w, const char *where) {
  const char *fs = kernel_fs(where);
  if (!fs) return 0;
  char why[96];
  snprintf(why, sizeof why, "it is on the kernel's %s file system, which takes no log lines", fs);
  return fail(w, "cannot write", why), 1;
}

/* Another user's log at the same path, as when a second user runs vornlog
 * with the default /tmp/zov.log: the owner is named, and the way out. */
static int owner_refused(struct log_watch *w, const struct stat *st) {
  char why[256];
  struct passwd *owner = getpwuid(st->st_uid);
  snprintf(why, sizeof why,
           "%s: it belongs to %s (uid %lu); give each user a log of their own with -o PATH "
           "or vornDebugFile",
           strerror(EACCES), owner ? owner->pw_name : "another user", (unsigned long)st->st_uid);
  return fail(w, "cannot open", why);
}

int log_watch_start(struct log_watch *w, const char *path) {
  memset(w, 0, sizeof *w);
  w->path = path;
  w->before = -1;
  char dir[PATH_MAX];
  struct stat st;
  if (stat(path, &st) == 0) {
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && kernel_fs_refused(w, path)) return -1;
    /* No O_CREAT and no truncation: opening changes nothing. Without a
     * reader, a FIFO refuses this open with ENXIO instead of blocking. */
    int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO && S_ISFIFO(st.st_mode))
      return fail(w, "cannot write", "it is a FIFO that nobody reads");
    if (fd < 0 && errno == EACCES && st.st_uid != geteuid()) return owner_refused(w, &st);
    if (fd < 0) return fail(w, "cannot open", strerror(errno));
    if (S_ISFIFO(st.st_mode)) {
      if (fifo_watch_start(&w->fifo, path, fd) != 0) {
        int err = errno;
        close(fd);
        return fail(w, "cannot watch", strerror(err));
      }
      w->kind = LOG_FIFO;
      return 0;
    }
    /* A write of no bytes reaches the device's driver, which tells a device
     * that refuses every write (such as /dev/full) without writing to it. */
    int refused = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && write(fd, "", 0) < 0;
    int err = errno;
    close(fd);
    if (refused) return fail(w, "cannot write", strerror(err));
    if (S_ISREG(st.st_mode)) {
      w->kind = LOG_REGULAR;
      remember(w, &st);
    }
    return 0;
  }
  if (errno != ENOENT || parent_of(path, dir) != 0) return fail(w, "cannot open", strerror(errno));
  if (kernel_fs_refused(w, dir)) return -1;
  if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
    return fail(w, "cannot create", strerror(errno));
  w->kind = LOG_REGULAR;
  return 0;
}

static int same_inode(const struct log_watch *w, const struct stat *st) {
  return w->existed && st->st_dev == w->dev && st->st_ino == w->ino;
}

/* Opens path for reading when it is a regular file, never anything else: a
 * FIFO opened here would take lines meant for its reader. */
static int open_regular(const char *path, struct stat *st) {
  struct stat named;
  if (stat(path, &named) != 0 || !S_ISREG(named.st_mode)) return -1;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_ino != named.st_ino ||
      st->st_dev != named.st_dev) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The file as it is before a line: open, so that it can be read after the
 * line wherever a rotation moved it, with its size and its last bytes. */
static void note_before(struct log_watch *w) {
  if (w->before >= 0) close(w->before);
  w->before = -1;
  w->existed = 0;
  w->unreadable = 0;
  w->tail_len = 0;
  clock_gettime(CLOCK_REALTIME_COARSE, &w->noted);
  struct stat st;
  w->before = open_regular(w->path, &st);
  if (w->before < 0) {
    if (stat(w->path, &st) != 0) return; /* to be created by the line */
    if (!S_ISREG(st.st_mode)) {
      w->kind = LOG_UNWATCHED; /* a rotation put a device or the like there */
      return;
    }
    w->unreadable = 1; /* no read permission: only its growth can be seen */
    remember(w, &st);
    return;
  }
  remember(w, &st);
  size_t n = st.st_size < (off_t)sizeof w->tail ? (size_t)st.st_size : sizeof w->tail;
  ssize_t got = pread(w->before, w->tail, n, st.st_size - (off_t)n);
  w->tail_len = got > 0 ? (size_t)got : 0;
}

int log_watch_ready(struct log_watch *w) {
  if (w->kind == LOG_FIFO && fifo_watch_gone(&w->fifo))
    return fail(w, "stopped: the reader left the FIFO of the",
                "a line now would wait for a new reader for ever");
  if (w->kind == LOG_REGULAR) note_before(w);
  return 0;
}

static int shared_sticky(const struct stat *dir) {
  return (dir->st_mode & S_ISVTX) && (dir->st_mode & S_IWOTH);
}

/* The first directory on the way to path that is a symbolic link the
 * module refuses (another user's, in a shared sticky directory, not the
 * directory owner's), in link with its owner in *owner. */
static int refused_link_on_the_way(const char *path, char link[PATH_MAX], uid_t *owner) {
  size_t len = strlen(path);
  if (len >= PATH_MAX) return 0;
  for (size_t i = 1; i < len; i++) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    memcpy(link, path, i);
    link[i] = 0;
    char dir[PATH_MAX];
    struct stat l, d;
    if (lstat(link, &l) != 0) return 0;
    if (!S_ISLNK(l.st_mode)) continue;
    if (parent_of(link, dir) != 0 || stat(dir, &d) != 0) return 0;
    if (shared_sticky(&d) && l.st_uid != geteuid() && l.st_uid != d.st_uid) {
      *owner = l.st_uid;
      return 1;
    }
  }
  return 0;
}

/* Why the line did not reach the file: the module's rules for a shared
 * directory first, then what the system refuses. */
static const char *lost_cause(const char *path, char *buf, size_t size) {
  char dir[PATH_MAX];
  struct stat d, l, st;
  uid_t me = geteuid(), owner;
  if (refused_link_on_the_way(path, dir, &owner)) {
    snprintf(buf, size,
             "in a shared sticky directory such as /tmp the module refuses a symbolic link of "
             "another user (uid %lu) on the way: '%s'",
             (unsigned long)owner, dir);
    return buf;
  }
  if (parent_of(path, dir) != 0 || stat(dir, &d) != 0) return strerror(errno);
  int have = lstat(path, &l) == 0;
  if (have && shared_sticky(&d)) {
    if (S_ISLNK(l.st_mode) && l.st_uid != me && l.st_uid != d.st_uid)
      return "in a shared sticky directory such as /tmp the module refuses a symbolic link of "
             "another user";
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1)
        return "in a shared sticky directory such as /tmp the module refuses a file with more "
               "than one name";
      if (st.st_uid != me && st.st_uid != d.st_uid) {
        snprintf(buf, size,
                 "in a shared sticky directory such as /tmp the module refuses a file of another "
                 "user (uid %lu)",
                 (unsigned long)st.st_uid);
        return buf;
      }
    }
  }
  const char *fs = kernel_fs(have ? path : dir);
  if (fs) {
    snprintf(buf, size, "it is on the kernel's %s file system, which takes no log lines", fs);
    return buf;
  }
  if (faccessat(AT_FDCWD, have ? path : dir, W_OK, AT_EACCESS) != 0) return strerror(errno);
  struct statvfs vfs;
  if (statvfs(dir, &vfs) == 0) {
    /* root may use the blocks kept back for it */
    unsigned long long blocks = me == 0 ? vfs.f_bfree : vfs.f_bavail;
    if (blocks == 0 || (!have && vfs.f_favail == 0)) {
      snprintf(buf, size, "%s (%llu bytes and %llu inodes free)", strerror(ENOSPC),
               blocks * (unsigned long long)vfs.f_frsize, (unsigned long long)vfs.f_favail);
      return buf;
    }
  }
  struct rlimit fsize;
  if (have && S_ISREG(l.st_mode) && getrlimit(RLIMIT_FSIZE, &fsize) == 0 &&
      fsize.rlim_cur != RLIM_INFINITY && (unsigned long long)l.st_size >= fsize.rlim_cur)
    return strerror(EFBIG);
  return have ? "the cause is unknown" : "the file was not created; the cause is unknown";
}

/* Whether the file before the line still ends, where it ended, with the
 * bytes it ended with: if not, it was cut (and may have grown back). */
static int kept_its_end(const struct log_watch *w, off_t size) {
  if (size < w->size) return 0;
  char now[LOG_TAIL_BYTES];
  return w->tail_len == 0 || (pread(w->before, now, w->tail_len, w->size - (off_t)w->tail_len) ==
                                  (ssize_t)w->tail_len &&
                              memcmp(now, w->tail, w->tail_len) == 0);
}

static void scan_file(int fd, const struct stat *st, struct wanted *want) {
  scan_lines(fd, 0, st->st_size, want);
  close(fd);
}

/* Whether the file changed (a rotation renamed it) no earlier than the note
 * before the lines, by the coarse clock the kernel stamps changes with. */
static int changed_since(const struct stat *st, const struct timespec *noted) {
  return st->st_ctim.tv_sec > noted->tv_sec ||
         (st->st_ctim.tv_sec == noted->tv_sec && st->st_ctim.tv_nsec >= noted->tv_nsec);
}

/* Reads the files that rotations put at the path after the one the lines
 * began in: path.1, when a rotation moved a later one there (an older path.1
 * holds none of them), and the live file. Returns 1 when generations
 * between the first and path.1 may have gone unread. */
static int scan_later_files(struct log_watch *w, struct wanted *want) {
  char older[PATH_MAX];
  struct stat st;
  int lost = 0, fd;
  want->later = 1;
  if (snprintf(older, sizeof older, "%s.1", w->path) < (int)sizeof older &&
      (fd = open_regular(older, &st)) >= 0) {
    lost = !same_inode(w, &st) && changed_since(&st, &w->noted);
    if (lost)
      scan_file(fd, &st, want);
    else
      close(fd);
  }
  if (wanted_left(want) && (fd = open_regular(w->path, &st)) >= 0) {
    if (!same_inode(w, &st))
      scan_file(fd, &st, want);
    else
      close(fd);
  }
  return lost;
}

/* Where its file cannot be read, a line counts when the file grew, or when a
 * rotation put a new file in place that starts with it. */
static int grew(const struct log_watch *w) {
  struct stat st;
  return stat(w->path, &st) == 0 && (same_inode(w, &st) ? st.st_size > w->size : st.st_size > 0);
}

int log_watch_check(struct log_watch *w, struct wanted *want) {
  if (w->kind == LOG_FIFO) return log_watch_ready(w);
  if (w->kind != LOG_REGULAR) return 0;
  size_t missing;
  if (w->unreadable) {
    missing = grew(w) ? 0 : wanted_left(want);
  } else {
    struct stat st;
    int cut = 0;
    want->later = 0;
    if (w->before >= 0 && fstat(w->before, &st) == 0) {
      /* A file cut in place (copytruncate) lost what it held to a copy that
       * vornlog cannot know: what lands after the cut is checked, like a
       * file a rotation put in place. */
      cut = !kept_its_end(w, st.st_size);
      want->later = cut;
      scan_lines(w->before, cut ? 0 : w->size, st.st_size, want);
    }
    int lost = wanted_left(want) ? scan_later_files(w, want) : 0;
    missing = wanted_missing(want, lost || cut);
  }
  if (missing == 0) return 0;
  char buf[PATH_MAX + 160];
  const char *cause = lost_cause(w->path, buf, sizeof buf);
  if (want->data)
    snprintf(w->error, sizeof w->error,
             "log file '%s' did not take %zu of the %zu lines of the dump: %s", w->path, missing,
             want->lines, cause);
  else
    snprintf(w->error, sizeof w->error, "log file '%s' did not take the line: %s", w->path, cause);
  return -1;
}

void log_watch_end(struct log_watch *w) {
  if (w->kind == LOG_FIFO) fifo_watch_end(&w->fifo);
  if (w->before >= 0) close(w->before);
  w->before = -1;
  w->kind = LOG_UNWATCHED;
}
