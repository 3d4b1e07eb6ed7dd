// The "File" target: appends each line to the path in the File row and
// rotates the file once it has grown past 512 KiB.
//
// Every process that logs shares the same path, so appends and rotations
// are serialised through flock on the live file: writers hold it shared,
// a rotation holds it exclusive. A writer that sees the file at or under the
// limit while holding its shared lock knows the file is still the live one:
// only files past the limit are ever rotated, and not while it holds the
// lock. Nothing stays open between lines. A line waits for the lock only on
// a file of the effective user's own; on a file system without locks the
// same steps run unlocked (see the README for what races can then cost).
//
// A rotation puts a new file in place before the old one leaves the name,
// so that no other user can take the name in between; a path that is a
// symbolic link is never renamed. A full disk costs the older generation:
// the line that did not fit is written again once path.1 is gone. No line
// is written where it would cross the file-size limit, and the row's result
// says whether the whole line reached the file (errno says why not).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file_guard.h"
#include "host_guard.h"
#include "internal.h"
#include "write_signals.h"

constexpr off_t kRotateAbove = 524288;
constexpr int kAttempts = 8;
// Tries that met a rotation (this line's or another's, which many threads
// under a small file-size limit make frequent) are not counted in
// kAttempts, up to this many of them.
constexpr int kRotationTries = 64;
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
// A signal handler's line inside another line only tries.
static int lock(int fd, int how) {
  if (!line_may_wait()) how |= LOCK_NB;
  int result;
  while ((result = flock(fd, how)) != 0 && errno == EINTR) {
  }
  return result;
}

// The process's file-size limit (RLIMIT_FSIZE), read by each line to a
// regular file and after each rotation: a write that starts at the limit
// raises SIGXFSZ, whose default action ends the host. A 32-bit word serves
// every target: 0 means not read yet, UINT_MAX no limit; a code with the top
// bit clear is 1 + the limit in bytes (limits under 2 GiB, exact), with it
// set 1 + the limit in KiB, rounded down (a limit that large loses at most
// 1023 bytes of room; one past 2 TiB counts as none).
static unsigned size_limit_code;
constexpr unsigned kInKiB = 0x80000000u;

static unsigned read_size_limit() {
  struct rlimit limit;
  unsigned code = UINT_MAX;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    if (limit.rlim_cur < kInKiB - 1)
      code = 1 + (unsigned)limit.rlim_cur;
    else if (limit.rlim_cur / 1024 < kInKiB - 2)
      code = kInKiB | (1 + (unsigned)(limit.rlim_cur / 1024));
  }
  store_relaxed(size_limit_code, code);
  return code;
}

static off_t size_limit() {
  unsigned code = load_relaxed(size_limit_code);
  if (code == 0) code = read_size_limit();
  if (code == UINT_MAX) return (off_t)INT64_MAX;
  if (code & kInKiB) return (off_t)((code & ~kInKiB) - 1) * 1024;
  return (off_t)(code - 1);
}

// The file (by device and inode number) whose rotation met an obstacle,
// the size in KiB it had then and the size in KiB it must reach before the
// next try. A rotation that succeeds clears it: a new file may get the old
// one's inode number. So may another process's new file, which is seen
// smaller than the file was when the back-off began: that ends it too.
static unsigned blocked_dev, blocked_ino, blocked_from_kib, blocked_until_kib;

static unsigned dev_code(dev_t dev);

static bool backing_off(const struct stat &st) {
  return load_relaxed(blocked_ino) == (unsigned)st.st_ino &&
         load_relaxed(blocked_dev) == dev_code(st.st_dev) &&
         (unsigned)(st.st_size / 1024) < load_relaxed(blocked_until_kib);
}

static void back_off_cleared();

// Each line to a regular file shows its size here: the backed-off file
// seen smaller than it was then is another one of the same inode number.
static void back_off_seen(const struct stat &st) {
  if (load_relaxed(blocked_ino) == (unsigned)st.st_ino &&
      (unsigned)(st.st_size / 1024) < load_relaxed(blocked_from_kib))
    back_off_cleared();
}

// The next try comes kRetryEvery after size, or where the line would no
// longer fit under the file-size limit (cap), whichever is first.
static void back_off(const struct stat &st, off_t size, off_t cap) {
  off_t until = size + kRetryEvery < cap ? size + kRetryEvery : cap;
  store_relaxed(blocked_from_kib, (unsigned)(size / 1024));
  store_relaxed(blocked_until_kib, (unsigned)(until / 1024));
  store_relaxed(blocked_dev, dev_code(st.st_dev));
  store_relaxed(blocked_ino, (unsigned)st.st_ino);
}

static void back_off_cleared() { store_relaxed(blocked_ino, 0u); }

// Failures that come back on every try: another user's .1 that we may not
// remove, a .1 name longer than the file system allows, no space or inode
// left for the new file. Anything else (a .1 directory not yet empty) is
// tried again on the next line.
static bool lasting(int err) {
  return err == EPERM || err == EACCES || err == ENAMETOOLONG || err == ENOSPC || err == EDQUOT;
}

static bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// How flock fails on a file system that has no locks (NFS without a lock
// manager, some FUSE file systems).
static bool lacks_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

// The file system (by device number, never 0) met without locks: its files
// are written unlocked from then on, without asking flock again.
static unsigned unlocked_dev;

static unsigned dev_code(dev_t dev) {
  unsigned code = (unsigned)dev ^ (unsigned)((unsigned long long)dev >> 32);
  return code ? code : 1;
}

static int failed_with(int err, const char *undo) {
  if (undo) unlink(undo);
  return err;
}

// path with suffix appended, into out (room for the longest path, ".1.new"
// and the tag of a spare of its own, see create_spare).
constexpr size_t kNameRoom = sizeof(DebugTarget::Setting) + 16;
static void name_with(const char *path, const char *suffix, char out[kNameRoom]) {
  size_t len = strlen(path);
  memcpy(out, path, len);
  memcpy(out + len, suffix, strlen(suffix) + 1);
}

// Creates name empty, replacing an earlier file of that name: a fresh file
// for the live name, with the mode the directory calls for.
static int create_fresh(const char *name) {
  struct stat dir;
  if (!stat_parent(name, &dir)) return -1;
  if (remove(name) != 0 && errno != ENOENT) return -1;
  return above_stdio(
      open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, log_file_mode(dir)));
}

// Puts a new, empty file at path and the live file at path.1, replacing an
// older path.1, without leaving path free. Returns 0 or the error.
static int swap_in_new_file(const char *path) {
  char older[kNameRoom], spare[kNameRoom];
  name_with(path, ".1", older);
  int fd = create_fresh(older);
  if (fd < 0) return errno;
  close(fd);
  if (renameat2(AT_FDCWD, older, AT_FDCWD, path, RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed_with(errno, older);
  // No exchange on this file system: the new file waits under a spare name
  // while the live file gets its second name, then takes the live name. A
  // crash in between leaves the live file with two names (see
  // mend_second_name) and the spare, which the next rotation replaces.
  name_with(path, ".1.new", spare);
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

// A rotation without RENAME_EXCHANGE that died between giving the live file
// its second name and moving the new file in leaves path and path.1 as one
// file of two names, which a shared directory refuses. Dropping the second
// name makes the live file whole again; it is rotated at its next line.
// Returns whether the line should start again.
static bool mend_second_name(int fd, const char *path, const struct stat &st, bool locked) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 2 || !log_file_ours(st)) return false;
  // Waits for a rotation that is still under way: its lock is ours alone.
  if (locked && lock(fd, LOCK_EX) != 0) return true;
  char older[kNameRoom];
  name_with(path, ".1", older);
  struct stat now, live, second;
  if (fstat(fd, &now) == 0 && now.st_nlink == 2 && lstat(path, &live) == 0 &&
      same_file(now, live) && lstat(older, &second) == 0 && same_file(now, second))
    unlink(older);
  return true;
}

// The offset of the first whole line at or after from, or -1.
static off_t first_whole_line(int in, off_t from) {
  char buf[4096];
  for (;;) {
    ssize_t n = pread(in, buf, sizeof buf, from - 1);
    if (n <= 0) return -1;
    const char *newline = (const char *)memchr(buf, '\n', (size_t)n);
    if (newline) return from + (newline - buf);
    from += n;
  }
}

// Copies in's bytes from `from` to its end to out at `to`; returns the
// offset reached in out, or -1.
static off_t copy_tail(int in, off_t from, int out, off_t to) {
  char buf[4096];
  for (ssize_t n; (n = pread(in, buf, sizeof buf, from)) != 0; from += n, to += n)
    if (n < 0 || pwrite(out, buf, (size_t)n, to) != n) return -1;
  return to;
}

constexpr size_t kTagSuffix = sizeof ".1.new.00000000" - 1;

// The length of the log's own name that a tagged spare keeps: shortened
// where the whole would be too long for a directory entry.
static size_t tagged_leaf(const char *leaf) {
  size_t len = strlen(leaf);
  return len + kTagSuffix > NAME_MAX ? NAME_MAX - kTagSuffix : len;
}

static bool is_tagged_spare(const char *name, const char *leaf, size_t keep) {
  if (strlen(name) != keep + kTagSuffix || memcmp(name, leaf, keep) != 0 ||
      memcmp(name + keep, ".1.new.", 7) != 0)
    return false;
  for (const char *c = name + keep + 7; *c; c++)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  return true;
}

// A cut that died while copying leaves its tagged spare behind. The next
// cut that needs one first removes those of the effective user's own,
// reading at most kSpareScan bytes of the directory's entries, so that each
// crash costs disk space only until then and a large directory bounded work.
constexpr size_t kSpareScan = 65536;

struct DirEntry { // what getdents64 returns
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

static void remove_own_spares(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *leaf = slash ? slash + 1 : path;
  char dir[kNameRoom] = ".";
  if (slash) {
    size_t len = slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, path, len);
    dir[len] = 0;
  }
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  size_t keep = tagged_leaf(leaf);
  uid_t euid = effective_uid();
  alignas(8) char buf[4096];
  for (size_t read = 0; read < kSpareScan;) {
    long n = syscall(SYS_getdents64, d, buf, sizeof buf);
    if (n <= 0) break;
    read += (size_t)n;
    for (long at = 0; at < n;) {
      const DirEntry *e = (const DirEntry *)(buf + at);
      at += e->reclen;
      struct stat st;
      if (is_tagged_spare(e->name, leaf, keep) &&
          fstatat(d, e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == euid && st.st_nlink == 1)
        unlinkat(d, e->name, 0);
    }
  }
  close(d);
}

// Creates the spare file of a cut: path.1.new, or where that name cannot be
// had (another user's file, which a shared directory lets no one else
// remove, a directory, a name too long) one nobody could have made in
// advance: path.1.new.<8 random hex digits>, the log's own name shortened
// where the whole would be too long for a directory entry (see
// remove_own_spares for those a crash leaves). Returns the descriptor, or
// -1 with errno.
static int create_spare(const char *path, char spare[kNameRoom]) {
  name_with(path, ".1.new", spare);
  int out = create_fresh(spare);
  if (out >= 0 || disk_full(errno)) return out;
  remove_own_spares(path);
  unsigned tag;
  if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != (ssize_t)sizeof tag) return -1;
  const char *slash = strrchr(path, '/');
  const char *leaf = slash ? slash + 1 : path;
  size_t keep = (size_t)(leaf - path) + tagged_leaf(leaf);
  memcpy(spare, path, keep);
  snprintf(spare + keep, kNameRoom - keep, ".1.new.%08x", tag);
  return create_fresh(spare);
}

// Copies the newest lines of in (size bytes) into the empty out: from the
// first whole line of the last keep bytes, or where the disk has no room
// for that many, of the last half of what it took, or else none. Returns
// the bytes kept, or -1.
static off_t copy_newest(int in, off_t size, off_t from, int out) {
  off_t kept = copy_tail(in, from, out, 0);
  if (kept >= 0) return kept;
  struct stat st;
  if (fstat(out, &st) != 0 || ftruncate(out, 0) != 0) return -1;
  off_t half = st.st_size / 2;
  from = half > 0 ? first_whole_line(in, size - half) : -1;
  if (from >= 0 && (kept = copy_tail(in, from, out, 0)) >= 0) return kept;
  return ftruncate(out, 0) == 0 ? 0 : -1;
}

// Past the hard cap, with rotation still impossible, the file keeps its
// newest `keep` bytes from the first whole line on: disk use stays bounded
// and the oldest lines are what is lost. They are copied into a spare file
// that then takes the live name, so a crash at any moment leaves the old
// file or the cut one, each of whole lines; where the disk has no room for
// the copy it keeps fewer (see copy_newest). Only where no file can be made
// there at all (no inode left, a directory we may not write) does the live
// file start again empty instead: moving lines within it could leave them
// twice after a crash. Holds the exclusive lock, so no line lands
// meanwhile. Returns -1 when the live name holds a new file, else the live
// file's size.
static off_t keep_newest(int fd, const char *path, const struct stat &mine, off_t keep, off_t cap) {
  int in = above_stdio(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in < 0) return mine.st_size;
  struct stat st;
  off_t from = -1, size = mine.st_size;
  if (fstat(in, &st) == 0 && same_file(st, mine)) from = first_whole_line(in, mine.st_size - keep);
  char spare[kNameRoom];
  int out = from < 0 ? -1 : create_spare(path, spare);
  bool no_file = out < 0;
  if (out >= 0) {
    off_t kept = copy_newest(in, mine.st_size, from, out);
    if (kept >= 0 && fstat(out, &st) == 0 && rename(spare, path) == 0) {
      back_off(st, kept, cap); // the next try comes kRetryEvery after the kept part
      size = -1;
    } else {
      unlink(spare);
    }
    close(out);
  }
  if (from >= 0 && size >= 0 && no_file && ftruncate(fd, 0) == 0) size = 0;
  close(in);
  return size;
}

// kDone: the line starts again; kFailed: the file stays live and the line
// belongs in it; kRefused: the file stays live, past its bound, and the
// line is dropped.
enum class Rotation { kDone, kFailed, kRefused };

// Rotates the file open on fd if it is still the live file and still past
// `above`, holding its lock exclusive (waiting for it only on a file of our
// own); past `cap` a file that cannot rotate keeps its newest `keep` bytes.
// A path that is a symbolic link is never renamed or replaced: the file it
// leads to is not the module's to move (a link such as /dev/stdout), so it
// is neither rotated nor cut, and past `cap` takes no more lines.
static Rotation rotate(int fd, const char *path, off_t above, off_t keep, off_t cap,
                       const struct stat &seen, bool locked) {
  if (locked && lock(fd, LOCK_EX | (log_file_ours(seen) ? 0 : LOCK_NB)) != 0)
    return Rotation::kDone; // no lock held now
  struct stat mine, live;
  if (fstat(fd, &mine) != 0 || lstat(path, &live) != 0) return Rotation::kDone;
  bool linked = S_ISLNK(live.st_mode);
  if (linked && stat(path, &live) != 0) return Rotation::kDone;
  if (!same_file(mine, live)) return Rotation::kDone; // another writer rotated it first
  if (mine.st_size <= above) return Rotation::kFailed;
  if (linked) {
    if (!backing_off(mine)) back_off(mine, mine.st_size, cap);
    return mine.st_size > cap ? Rotation::kRefused : Rotation::kFailed;
  }
  if (!backing_off(mine)) {
    int err = swap_in_new_file(path);
    if (err == 0) {
      back_off_cleared();
      read_size_limit();
      return Rotation::kDone;
    }
    if (lasting(err)) back_off(mine, mine.st_size, cap);
  }
  if (mine.st_size <= cap) return Rotation::kFailed;
  off_t kept = keep_newest(fd, path, mine, keep, cap);
  if (kept < 0) return Rotation::kDone;
  if (kept > cap) return Rotation::kRefused; // no cut could be made
  back_off(mine, kept, cap);
  return Rotation::kFailed;
}

// A full disk takes part of a line: the kernel writes what fits. The piece
// is [end - written, end). Under the exclusive lock no other line can land
// behind it: it is cut off while it is the file's end. If lines were appended
// behind it before that (space came back in between), or the lock cannot be
// had (no locks, or another user's file whose lock is taken), it is
// overwritten with blanks ending in a newline instead, so that they stay
// lines of their own.
static void drop_torn_piece(int fd, off_t end, size_t written, bool locked) {
  struct stat st;
  if (end < (off_t)written || fstat(fd, &st) != 0) return;
  bool exclusive =
      locked && lock(fd, LOCK_EX | (log_file_ours(st) ? 0 : LOCK_NB)) == 0 && fstat(fd, &st) == 0;
  off_t start = end - (off_t)written;
  if (exclusive && st.st_size == end) {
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

// One write (or gathering write) of the line, made again when a signal
// handler cut it short before it wrote anything. Returns the bytes written,
// or -errno.
static int write_line(int fd, const char *line, size_t want, const struct iovec *parts,
                      bool whole) {
  ssize_t written;
  while ((written = whole ? write(fd, line, want) : writev(fd, parts, 2)) < 0 && errno == EINTR) {
  }
  return written < 0 ? -errno : (int)written;
}

// The line and, when it lacks one, its newline in a single write, so that
// concurrent appends never interleave. A composed line is copied to add the
// newline: a plain write costs less than a gathering one. With guarded (a
// FIFO, a device, a /dev/stderr into a pipe: anything but a regular file)
// the write runs under a WriteSignalGuard, so that a reader that has gone
// fails the line with EPIPE instead of ending the host. Returns 0, or the
// error: for a line the file took only part of, EFBIG when it stopped at the
// file-size limit, else ENOSPC.
static int append(int fd, const char *line, size_t len, bool locked, bool guarded) {
  size_t want = len;
  char text[kLineMax + 1];
  struct iovec parts[2] = {{(void *)line, len}, {(void *)"\n", 1}};
  bool whole = len > 0 && line[len - 1] == '\n';
  if (!whole && len <= kLineMax) {
    memcpy(text, line, len);
    text[want++] = '\n';
    line = text;
    whole = true;
  }
  if (!whole) want++;
  ssize_t written;
  if (guarded) {
    WriteSignalGuard signals;
    written = write_line(fd, line, want, parts, whole);
    if (written < 0) signals.note((int)-written);
  } else {
    written = write_line(fd, line, want, parts, whole);
  }
  if (written < 0) return (int)-written;
  if ((size_t)written == want) return 0;
  off_t end = lseek(fd, 0, SEEK_CUR);
  drop_torn_piece(fd, end, (size_t)written, locked);
  read_size_limit(); // a limit lowered since it was read shows here first
  return end >= size_limit() ? EFBIG : ENOSPC;
}

// Takes the shared lock, without waiting first: a lock held by a file's
// planter, or by any other user, must never stall the line. Returns 1 with
// the lock, 0 on a file system without locks, -1 to drop the line, -2 to
// hold it for the line a signal handler interrupted.
static int lock_shared(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) return 1;
  if (lacks_locks(errno)) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !log_file_ours(st)) return -1;
  if (!line_may_wait()) return -2;
  if (lock(fd, LOCK_SH) == 0) return 1;
  return lacks_locks(errno) ? 0 : -1;
}

// Removes path.1, a regular file, to make room; not beside a path that is
// a link, which is never rotated. Returns whether it did.
static bool drop_older(const char *path) {
  char older[kNameRoom];
  name_with(path, ".1", older);
  struct stat st;
  int err = errno;
  bool dropped = lstat(path, &st) == 0 && S_ISREG(st.st_mode) && lstat(older, &st) == 0 &&
                 S_ISREG(st.st_mode) && unlink(older) == 0;
  errno = err;
  return dropped;
}

// The bytes of this process's lines that hold the file's lock, have been
// measured against the file-size limit and are not yet written. Each line
// counts itself in once it has the lock (or knows it goes unlocked), before
// it takes the file's size, and out once written: threads that check at once cannot together cross
// the limit unseen. A line that fits only without the others counted waits
// for the exclusive lock instead of being refused, and is then measured
// alone. A line to anything but a regular file leaves the count at once.
static unsigned long bytes_in_flight;

struct InFlight {
  unsigned long bytes = 0, total = 0;
  ~InFlight() { leave(); }
  void join(unsigned long n) {
    bytes = n;
    total = __atomic_add_fetch(&bytes_in_flight, n, __ATOMIC_SEQ_CST);
  }
  void leave() {
    if (bytes) __atomic_sub_fetch(&bytes_in_flight, bytes, __ATOMIC_SEQ_CST);
    bytes = 0;
  }
};

// Whether the last line went to a file system without locks: only then is
// the file's status taken before flock, to learn whether to skip it.
static bool last_unlocked;

// Closes fd (if any) and fails with err in errno.
static EFI_STATUS dropped(OpenLogFile &file, int fd, int err) {
  if (fd >= 0) file.close(fd);
  errno = err;
  return EFI_DEVICE_ERROR;
}

static off_t smaller(off_t a, off_t b) { return a < b ? a : b; }

// Before a line is dropped for the file-size limit, the limit is read again
// (a host may have raised it since): whether it changed.
static bool limit_read_again(off_t used) {
  read_size_limit();
  return size_limit() != used;
}

// append_line's answer for a signal handler's line that would have had to
// wait for a lock, or rotate: the line it interrupted writes it later.
constexpr EFI_STATUS kHoldLine = 1;

static EFI_STATUS held_back(OpenLogFile &file, int fd) {
  file.close(fd);
  return kHoldLine;
}

static EFI_STATUS append_line(const char *path, const char *line, OpenLogFile &file) {
  size_t len = strlen(line);
  size_t want = len + (len == 0 || line[len - 1] != '\n');
  bool rotated_for_space = false;
  int rotation_tries = 0;
  for (int attempt = 1;; attempt++) {
    bool owner_checked;
    file.opening();
    int fd = file.opened(open_log_file(path, &owner_checked));
    if (fd < 0) return dropped(file, -1, errno);
    InFlight flight;
    struct stat st;
    bool have_stat = false, locked = false;
    unsigned no_locks = load_relaxed(unlocked_dev);
    if (no_locks != 0 && load_relaxed(last_unlocked)) { // is this file on it again?
      flight.join(want);
      if (fstat(fd, &st) != 0) return dropped(file, fd, errno);
      have_stat = dev_code(st.st_dev) == no_locks;
    }
    if (!have_stat) {
      int held = lock_shared(fd);
      if (held == -2) return held_back(file, fd);
      if (held < 0) return dropped(file, fd, errno);
      if (!flight.bytes) flight.join(want);
      if (fstat(fd, &st) != 0) return dropped(file, fd, errno);
      locked = held > 0;
      if (!locked) store_relaxed(unlocked_dev, dev_code(st.st_dev));
    }
    if (load_relaxed(last_unlocked) == locked) store_relaxed(last_unlocked, !locked);
    bool last = attempt == kAttempts, regular = S_ISREG(st.st_mode);
    if (!log_file_allowed(path, st, owner_checked)) {
      if (!last && mend_second_name(fd, path, st, locked)) {
        file.close(fd);
        continue;
      }
      return dropped(file, fd, EPERM);
    }
    if (!log_file_ready(fd, st)) return dropped(file, fd, errno);
    // A FIFO or device is never measured against the file-size limit, and
    // its write may wait for a reader: it leaves the count at once.
    if (!regular) flight.leave();
    if (!last && regular && st.st_nlink == 0) { // removed under us
      file.close(fd);
      continue;
    }
    if (regular) {
      // Under the file-size limit a write that starts at the limit raises
      // SIGXFSZ: the file is rotated or cut before this line, with those in
      // flight, would cross it. A line that fits in no file costs nothing.
      // The limit is read on every line, since the host may lower it below
      // the file's size at any time and no cheaper sign of that exists.
      back_off_seen(st);
      read_size_limit();
      off_t limit = size_limit(), room = limit - (off_t)want;
      off_t fits = limit - (off_t)flight.total;
      if (room < 0) {
        if (last || !limit_read_again(limit)) return dropped(file, fd, EFBIG);
        file.close(fd);
        continue;
      }
      // Crowded by others in flight, the file rotates here only where this
      // line alone would not fit (see below).
      off_t above = smaller(kRotateAbove, st.st_size > fits ? room : fits);
      off_t cap = smaller(kHardCap, room);
      off_t keep = smaller(kRotateAbove, room / 2);
      if (!last && st.st_size > above && (!backing_off(st) || st.st_size > cap)) {
        // A rotation waits for every other writer's lock.
        if (!line_may_wait()) return held_back(file, fd);
        Rotation done = rotate(fd, path, above, keep, cap, st, locked);
        if (done == Rotation::kRefused) return dropped(file, fd, EFBIG);
        if (done == Rotation::kDone || fstat(fd, &st) != 0) {
          if (rotation_tries++ < kRotationTries) attempt--;
          file.close(fd);
          continue;
        }
      }
      if (st.st_size > room) {
        if (last || !limit_read_again(limit)) return dropped(file, fd, EFBIG);
        file.close(fd);
        continue;
      }
      if (st.st_size > fits) {
        // Crowded: fits only without the others in flight. Alone under the
        // exclusive lock, once they are written, it fits if the file has
        // room for it, and the file rotates (next try) where it has not.
        if (!locked) return dropped(file, fd, EFBIG);
        if (!line_may_wait()) return held_back(file, fd);
        flight.leave();
        struct stat live;
        if (lock(fd, LOCK_EX | (log_file_ours(st) ? 0 : LOCK_NB)) != 0 || fstat(fd, &st) != 0 ||
            lstat(path, &live) != 0 || !same_file(st, live) ||
            (st.st_size > room &&
             rotate(fd, path, room, keep, cap, st, locked) != Rotation::kFailed) ||
            fstat(fd, &st) != 0 || st.st_size > room) {
          if (rotation_tries++ < kRotationTries)
            attempt--;
          else if (last)
            return dropped(file, fd, EFBIG);
          file.close(fd);
          continue;
        }
      }
    }
    off_t limit_used = size_limit();
    int err = append(fd, line, len, locked, !regular);
    if (err == 0) {
      file.close(fd);
      return EFI_SUCCESS;
    }
    // Stopped at a limit lowered since it was read: measured again with it.
    if (err == EFBIG && regular && !last && size_limit() != limit_used) {
      file.close(fd);
      continue;
    }
    // A full disk costs the older generation rather than this line: .1 is
    // dropped, or the live file rotated (once) and then dropped.
    if (disk_full(err) && !last && regular) {
      bool again = drop_older(path);
      if (!again && !line_may_wait()) return held_back(file, fd);
      if (!again && !rotated_for_space && st.st_size > 0 && !backing_off(st)) {
        rotated_for_space = true;
        off_t room = size_limit() - (off_t)want;
        again = rotate(fd, path, 0, smaller(kRotateAbove, room / 2), smaller(kHardCap, room), st,
                       locked) == Rotation::kDone;
      }
      if (again) {
        file.close(fd);
        continue;
      }
    }
    return dropped(file, fd, err);
  }
}

// Returns EFI_SUCCESS only when the whole line reached the file; otherwise
// EFI_DEVICE_ERROR with the cause in errno.
EFI_STATUS file_log(const char *Line) {
  char path[sizeof(DebugTarget::Setting)];
  setting_read(file_row, path);
  EFI_STATUS status;
  int err;
  {
    OpenLogFile file;
    status = append_line(path, Line, file);
    err = errno;
  }
  if (status == kHoldLine) return hold_for_interrupted_line(file_row, Line);
  if (status != EFI_SUCCESS) errno = err;
  return status;
}

EFI_STATUS file_set(const DebugTarget *Target) {
  if (!memchr(Target->Setting, 0, sizeof Target->Setting)) return EFI_INVALID_PARAMETER;
  setting_write(file_row, Target->Setting, sizeof(DebugTarget::Setting) - 1);
  return EFI_SUCCESS;
}
