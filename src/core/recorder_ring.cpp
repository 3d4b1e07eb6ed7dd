// The recorder's variables and the place of its ring files; see
// recorder_ring.h. Plain C-callable code: no heap, no C++ runtime.
#include "recorder_ring.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// For uid 1000 and pid 4242 in /tmp this gives /tmp/vorndebug-1000-4242.ring. The first piece that
// does not fit ends the chain with 0, leaving a partial path in out.
int ring_path(char out[RING_PATH_MAX], const char *dir, uid_t uid, pid_t pid) {
  size_t len = 0;
  return put_text(out, &len, dir) && put_text(out, &len, "/") && put_text(out, &len, kPrefix) &&
         put_number(out, &len, (unsigned long)uid) && put_text(out, &len, "-") &&
         put_number(out, &len, (unsigned long)pid) && put_text(out, &len, kSuffix);
}

// Digits up to stop, as a number; 0 when there are none or too many.
static unsigned long number_before(const char **p, char stop) {
  unsigned long value = 0;
  const char *begin = *p;
  while (**p >= '0' && **p <= '9' && *p - begin < 10)
    value = value * 10 + (unsigned)(*(*p)++ - '0');
  if (*p == begin || **p != stop) return 0;
  return value;
}

pid_t ring_name_pid(const char *name, uid_t uid) {
  if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char *p = name + sizeof kPrefix - 1;
  const char *uid_digits = p;
  unsigned long owner = number_before(&p, '-');
  // Uid 0 is valid, yet number_before also returns 0 on failure, so the position of p tells the
  // two apart.
  if (p == uid_digits || *p != '-' || owner != (unsigned long)uid) return 0;
  // ring_path writes no leading zeros, so a name with a padded uid is not one of its own.
  if (uid_digits[0] == '0' && p - uid_digits > 1) return 0;
  p++;
  unsigned long pid = number_before(&p, '.');
  // p still stands on the dot that begins the suffix. The pid must be a positive pid_t, because
  // kill gives zero and negative values a meaning for process groups.
  if (!pid || strcmp(p, kSuffix) != 0 || pid > 0x7FFFFFFFul) return 0;
  return (pid_t)pid;
}

// Signal 0 only probes. EPERM means the process exists, so only ESRCH counts as gone; a reused pid
// keeps the old file in place.
int ring_process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// What getdents64 fills in.
struct kernel_dirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Returns -1 only when seeking or reading fails; a callback ends the scan early, with 0, by
// returning nonzero.
int ring_scan(int dir, uid_t uid, int (*found)(void *context, const char *name, pid_t pid),
              void *context) {
  // Rewinding lets ring_remove_stale scan the same descriptor once per pass.
  if (lseek(dir, 0, SEEK_SET) != 0) return -1;
  alignas(8) char buf[2048];
  for (;;) {
    // The raw call fills a stack buffer, where opendir would allocate; this also runs in a forked
    // child.
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0) return 0;
    for (long at = 0; at < n;) {
      const kernel_dirent *e = (const kernel_dirent *)(buf + at);
      at += e->reclen;
      pid_t pid = ring_name_pid(e->name, uid);
      if (pid && found(context, e->name, pid)) return 0;
    }
  }
}

namespace {

struct StaleScan {
  int dir;
  uid_t uid;
  unsigned count;     // stale rings seen
  time_t oldest_time; // the oldest of them
  char oldest[RING_PATH_MAX];
};

// A ring that may be removed: a regular file of uid with one name, whose
// process is gone.
bool removable(int dir, uid_t uid, const char *name, pid_t pid, struct stat *st) {
  // Not following links makes a symbolic link fail the regular-file test. The caller may use st
  // only when the result is true.
  return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
         st->st_uid == uid && st->st_nlink == 1 && ring_process_gone(pid);
}

int count_stale(void *context, const char *name, pid_t pid) {
  StaleScan *scan = (StaleScan *)context;
  struct stat st;
  if (!removable(scan->dir, scan->uid, name, pid, &st)) return 0;
  // The first file of a pass is taken whatever oldest_time holds, as that may be left from the
  // pass before.
  if (scan->count++ == 0 || st.st_mtime < scan->oldest_time) {
    scan->oldest_time = st.st_mtime;
    size_t len = strnlen(name, sizeof scan->oldest - 1);
    memcpy(scan->oldest, name, len);
    scan->oldest[len] = 0;
  }
  return 0;
}

// Here count is the number of files actually removed, not of those seen.
int remove_each(void *context, const char *name, pid_t pid) {
  StaleScan *scan = (StaleScan *)context;
  struct stat st;
  if (removable(scan->dir, scan->uid, name, pid, &st) && unlinkat(scan->dir, name, 0) == 0)
    scan->count++;
  return 0;
}

} // namespace

unsigned ring_remove_stale(int dir, uid_t uid, unsigned keep) {
  StaleScan scan = {dir, uid, 0, 0, {0}};
  if (keep == 0) {
    ring_scan(dir, uid, remove_each, &scan);
    return scan.count;
  }
  // The oldest one at a time: a directory holds few rings, and a bound on
  // the passes keeps a crowded one from costing much at once.
  unsigned removed = 0;
  // With five stale files and keep at 3, two passes remove the two oldest and the third stops.
  for (int pass = 0; pass < 64; pass++) {
    scan.count = 0;
    if (ring_scan(dir, uid, count_stale, &scan) != 0 || scan.count <= keep) break;
    // A failed removal ends the loop, since the next pass would likely choose the same file.
    if (unlinkat(dir, scan.oldest, 0) != 0) break;
    removed++;
  }
  return removed;
}
