// The recorder's variables and the place of its ring files; see
// recorder_ring.h. Plain C-callable code: no heap, no C++ runtime.
#include "recorder_ring.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared_dir.h"

// Turns the recorder's two variables into a configuration, chooses the directory for ring files,
// and finds and removes files left by processes that are gone. ring_path writes the uid and pid
// into a file's name and ring_name_pid reads them back, so the two must agree on the format.
// ring_scan hands each name that matches the uid to a callback, and ring_remove_stale uses it to
// thin out stale files. No state is kept between calls: results go into buffers and structures the
// callers own.
static const char kPrefix[] = "vorndebug-";
static const char kSuffix[] = ".ring";

static void complain_whole(env_complaint complain, void *context, const char *variable,
                           const char *text, const char *reason) {
  // recorder_start passes no callback, so bad values are then passed over silently.
  if (complain) complain(context, variable, text, strlen(text), reason);
}

// A whole hexadecimal level, blanks around it allowed.
static int whole_level(const char *begin, const char *end, UINT32 *level) {
  while (begin < end && isspace((unsigned char)*begin)) begin++;
  while (end > begin && isspace((unsigned char)end[-1])) end--;
  const char *stop;
  *level = parse_level(begin, &stop);
  // Text left after the number refuses the whole value. The level has been stored by then, so
  // callers read into a local and copy it only on success.
  return stop != begin && stop == end;
}

// "256, 1f" gives 256 slots and level 0x1f; without a comma the level stays 0. A refused ring
// value leaves slots at 0, which keeps the recorder off. The trigger is parsed independently of
// it.
void parse_recorder(const char *ring, const char *trigger, recorder_config *config,
                    env_complaint complain, void *context) {
  config->slots = 0;
  config->from = 0;
  config->trigger = RING_NO_TRIGGER;
  if (ring) {
    const char *p = ring;
    while (isspace((unsigned char)*p)) p++;
    unsigned long slots = 0;
    const char *digits = p;
    // Stopping once the value passes the maximum keeps it from overflowing; 5000 ends up in the
    // range complaint below.
    while (*p >= '0' && *p <= '9' && slots <= RING_SLOTS_MAX)
      slots = slots * 10 + (unsigned)(*p++ - '0');
    const char *after = p;
    while (isspace((unsigned char)*p)) p++;
    UINT32 from = 0;
    // The digit limit also refuses padded numbers: "000064" has the value 64 but six digits.
    if (after == digits || (*p && *p != ',') || (after - digits) > 5)
      complain_whole(complain, context, "vornDebugRecorder", ring,
                     "the number of lines is not a decimal number");
    else if (slots < 1 || slots > RING_SLOTS_MAX)
      complain_whole(complain, context, "vornDebugRecorder", ring,
                     "the number of lines is not between 1 and 4096");
    else if (*p == ',' && !whole_level(p + 1, p + strlen(p), &from))
      complain_whole(complain, context, "vornDebugRecorder", ring,
                     "the level is not a hexadecimal number");
    else {
      config->slots = (unsigned)slots;
      config->from = from;
    }
  }
  if (trigger) {
    UINT32 level;
    if (whole_level(trigger, trigger + strlen(trigger), &level))
      config->trigger = level;
    else
      complain_whole(complain, context, "vornDebugRecorderTrigger", trigger,
                     "the level is not a hexadecimal number");
  }
}

int ring_directory(char out[RING_PATH_MAX]) {
  const char *xdg = getenv("XDG_RUNTIME_DIR");
  const char *dir = "/tmp";
  struct stat st;
  // A relative or empty path is passed over, since the ring's place must not depend on the working
  // directory.
  if (xdg && xdg[0] == '/')
    dir = xdg;
  else if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
    dir = "/dev/shm";
  size_t len = strlen(dir);
  if (len >= RING_PATH_MAX) return 0;
  memcpy(out, dir, len + 1);
  return 1;
}

int ring_fsize_refused(size_t bytes) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
         (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (rlim_t)bytes);
}

const char *ring_place_refused(const char *dir, size_t bytes) {
  if (ring_fsize_refused(bytes)) return "the file-size limit is below the ring's size";
  char path[RING_PATH_MAX + 2];
  size_t len = strlen(dir);
  if (len >= RING_PATH_MAX) return "the directory's name is too long";
  memcpy(path, dir, len);
  memcpy(path + len, "/x", 3);
  char *leaf;
  int d = open_parent(path, &leaf, true);
  if (d == -1)
    return errno == EPERM ? "a directory on its path belongs to another user or is open to others"
           : errno == ENOENT ? "the directory does not exist"
                             : "the directory cannot be reached";
  int usable = faccessat(d, ".", W_OK | X_OK, AT_EACCESS) == 0;
  close_dir(d);
  return usable ? NULL : "the directory is not writable";
}

// Appends text at out + *len when it fits; the formatting of the C library
// is not safe in the fork handler that names a child's ring.
static int put_text(char *out, size_t *len, const char *text) {
  size_t n = strlen(text);
  // Using >= keeps a byte for the terminator, which is copied along but not counted in *len, so
  // the next piece overwrites it.
  if (*len + n >= RING_PATH_MAX) return 0;
  memcpy(out + *len, text, n + 1);
  *len += n;
  return 1;
}

static int put_number(char *out, size_t *len, unsigned long value) {
  char digits[24];
  unsigned d = sizeof digits;
  digits[--d] = 0;
  // Digits are filled in from the end; testing after the first one makes 0 come out as "0".
  do digits[--d] = (char)('0' + value % 10);
  while (value /= 10);
  return put_text(out, len, digits + d);
}

// The inode number of the PID namespace that fd (of nsfs) is, or 0.
static unsigned long ns_inode(int fd) {
  struct stat st;
  unsigned long ino = fd >= 0 && fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
  if (fd >= 0) close(fd);
  return ino;
}

unsigned long ring_pid_ns(void) {
  // The initial namespace's fixed inode number (PROC_PID_INIT_INO).
  const unsigned long kInitial = 0xEFFFFFFCul;
  unsigned long ino = ns_inode(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  // Without /proc, a pidfd of this process names its namespace (Linux 6.11
  // and later).
#if defined(SYS_pidfd_open)
  if (ino <= 1) {
    const unsigned long kGetPidNamespace = 0xFF0Aul; // _IO(0xFF, 10)
    long pidfd = syscall(SYS_pidfd_open, getpid(), 0);
    if (pidfd >= 0) {
      ino = ns_inode(ioctl((int)pidfd, kGetPidNamespace, 0));
      close((int)pidfd);
    }
  }
#endif
  if (ino <= 1) return RING_NS_UNKNOWN;
  return ino == kInitial ? 0 : ino;
}

int ring_path(char out[RING_PATH_MAX], const char *dir, uid_t uid, const ring_id *id) {
  size_t len = 0;
  if (!put_text(out, &len, dir) || !put_text(out, &len, "/") || !put_text(out, &len, kPrefix) ||
      !put_number(out, &len, (unsigned long)uid) || !put_text(out, &len, "-") ||
      !put_number(out, &len, (unsigned long)id->pid))
    return 0;
  if (id->ns && (!put_text(out, &len, "-") || !put_number(out, &len, id->ns))) return 0;
  if (id->copy > 1 && (!put_text(out, &len, "+") || !put_number(out, &len, id->copy))) return 0;
  return put_text(out, &len, kSuffix);
}

// Decimal digits without a leading zero, at most max_digits; 0 when none.
static int number_at(const char **p, unsigned max_digits, unsigned long *value) {
  const char *begin = *p;
  *value = 0;
  while (**p >= '0' && **p <= '9' && (unsigned)(*p - begin) < max_digits)
    *value = *value * 10 + (unsigned)(*(*p)++ - '0');
  if (*p == begin || (**p >= '0' && **p <= '9')) return 0;
  return !(begin[0] == '0' && *p - begin > 1);
}

int ring_name_parse(const char *name, uid_t uid, ring_id *id) {
  if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char *p = name + sizeof kPrefix - 1;
  unsigned long owner, pid, ns = 0, copy = 1;
  if (!number_at(&p, 10, &owner) || owner != (unsigned long)uid || *p++ != '-') return 0;
  if (!number_at(&p, 10, &pid) || !pid || pid > 0x7FFFFFFFul) return 0;
  if (*p == '-' && (++p, !number_at(&p, 20, &ns) || ns == 0)) return 0;
  if (*p == '+' && (++p, !number_at(&p, 1, &copy) || copy < 2)) return 0;
  if (strcmp(p, kSuffix) != 0) return 0;
  id->pid = (pid_t)pid;
  id->ns = ns;
  id->copy = (unsigned)copy;
  return 1;
}

int ring_process_gone(const ring_id *id, unsigned long ns) {
  if (ns == RING_NS_UNKNOWN || id->ns != ns) return 0;
  return kill(id->pid, 0) != 0 && errno == ESRCH;
}

// What getdents64 fills in.
struct kernel_dirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

int ring_scan(int dir, uid_t uid, unsigned limit,
              int (*found)(void *context, const char *name, const ring_id *id), void *context) {
  if (lseek(dir, 0, SEEK_SET) != 0) return -1;
  alignas(8) char buf[2048];
  unsigned seen = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0) return 0;
    for (long at = 0; at < n;) {
      const kernel_dirent *e = (const kernel_dirent *)(buf + at);
      at += e->reclen;
      ring_id id;
      if (ring_name_parse(e->name, uid, &id) && found(context, e->name, &id)) return 0;
      if (limit && ++seen >= limit) return 0;
    }
  }
}

namespace {

struct KeptRing {
  struct timespec time;
  char name[RING_PATH_MAX];
};

struct StaleScan {
  int dir;
  uid_t uid;
  unsigned long ns;
  unsigned keep;    // newest stale rings left in place
  unsigned kept;    // how many are in newest
  unsigned looked;  // this user's dead rings looked at
  unsigned foreign; // look-alike names of dead processes that are not
  unsigned removed;
  KeptRing newest[RING_STALE_KEPT];
};

// Whether name is a ring of uid's: a regular file of uid with one name. A
// look-alike of another user, or a link, is not.
bool own_ring(const StaleScan *scan, const char *name, struct stat *st) {
  return fstatat(scan->dir, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
         st->st_uid == scan->uid && st->st_nlink == 1;
}

bool older(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

void copy_name(char out[RING_PATH_MAX], const char *name) {
  size_t len = strnlen(name, RING_PATH_MAX - 1);
  memcpy(out, name, len);
  out[len] = 0;
}

// One pass: the keep newest stale rings seen so far stay in newest; a stale
// ring older than all of them, or pushed out by a newer one, is removed at
// once.
int sweep_one(void *context, const char *name, const ring_id *id) {
  StaleScan *scan = (StaleScan *)context;
  // The name of a running process costs no more than the question; only
  // the others need the file's status. This user's rings and other users'
  // look-alikes are counted apart, so that planted names do not use up
  // what this user's own rings are owed.
  if (!ring_process_gone(id, scan->ns)) return 0;
  struct stat st;
  bool own = own_ring(scan, name, &st);
  if (scan->keep && (own ? ++scan->looked > RING_SCAN_RINGS : ++scan->foreign > RING_SCAN_FOREIGN))
    return 1;
  if (!own) return 0;
  const char *victim = name;
  if (scan->keep) {
    if (scan->kept < scan->keep) {
      scan->newest[scan->kept].time = st.st_mtim;
      copy_name(scan->newest[scan->kept++].name, name);
      return 0;
    }
    unsigned oldest = 0;
    for (unsigned i = 1; i < scan->kept; i++)
      if (older(scan->newest[i].time, scan->newest[oldest].time)) oldest = i;
    KeptRing *slot = &scan->newest[oldest];
    if (older(slot->time, st.st_mtim)) {
      // The new one stays; the oldest kept one goes.
      KeptRing out = *slot;
      slot->time = st.st_mtim;
      copy_name(slot->name, name);
      if (unlinkat(scan->dir, out.name, 0) == 0) scan->removed++;
      return 0;
    }
  }
  if (unlinkat(scan->dir, victim, 0) == 0) scan->removed++;
  return 0;
}

} // namespace

unsigned ring_remove_stale(int dir, uid_t uid, unsigned long ns, unsigned keep) {
  StaleScan scan;
  scan.dir = dir;
  scan.uid = uid;
  scan.ns = ns;
  scan.keep = keep < RING_STALE_KEPT ? keep : RING_STALE_KEPT;
  scan.kept = scan.looked = scan.foreign = scan.removed = 0;
  ring_scan(dir, uid, keep ? RING_SCAN_ENTRIES : 0, sweep_one, &scan);
  return scan.removed;
}
