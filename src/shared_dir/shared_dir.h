// Files in a directory that other local users may write to, such as /tmp or
// /dev/shm: who may have planted what, and how to reach a path through no
// link that another user could have planted. The log file and the
// recorder's ring both go through these rules.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether dir is sticky and world-writable: anyone may create names in it,
// and only an entry's owner (or the directory's) may remove them.
bool shared_sticky(const struct stat &dir);

// Mode for a file created in the directory whose status is dir: 0600 in a
// shared sticky directory, so that no other user can open it, 0666 less the
// umask elsewhere.
mode_t log_file_mode(const struct stat &dir);

// Status of the directory that holds path.
bool stat_parent(const char *path, struct stat *dir);

// The effective uid, asked of the kernel only when the cached answer could
// be stale; see trusted_owner.
uid_t effective_uid();

// The owner whose files pass without asking who we are: 0 for a process
// that was root when last asked, another uid for an identity the process can
// no longer leave, kAskEveryTime when every check must ask.
constexpr uid_t kAskEveryTime = (uid_t)-1;
uid_t trusted_owner();

// The kernel's rule for what a sticky, world-writable directory may hold
// for us: an entry of our own or of the directory's owner.
bool trusted_in(const struct stat &dir, const struct stat &entry, uid_t euid);

// Opens name in dir with flags and O_NOFOLLOW, following a symbolic link
// only when it is trusted there; creates a missing file when flags ask for
// it, with the mode the directory calls for. A FIFO without a reader fails
// with ENXIO: waiting for one is the caller's choice (trusted_fifo).
// With private_path, a link is followed only when it belongs to the
// effective user or to root.
int open_step(int dir, const char *name, int flags, bool private_path = false);

// Whether name in dir is a single-link FIFO trusted there (else errno set).
bool trusted_fifo(int dir, const char *name);

// Opens the directory that holds name one directory at a time, so that
// every link on the way is judged in the directory that holds it. Returns it
// (AT_FDCWD for a name without "/") with *leaf at the last part, or -1.
// name is cut at each "/" on the way. With private_path, every directory
// must belong to the effective user or to root and be writable by no one
// else unless sticky (else EPERM), so that no other user controls any part
// of the path.
int open_parent(char *name, char **leaf, bool private_path = false);

// Closes a directory from open_parent, keeping errno.
void close_dir(int dir);

// Creates path anew for reading and writing, mode 0600, reaching it through
// open_parent on a private path. The name must be free, or hold a regular file of the
// effective user's own with one name, which is replaced unless replaceable
// (given that file, opened for reading) says no; a link or anything else
// there is refused (EEXIST). Returns the descriptor, or -1.
int create_private_file(const char *path, bool (*replaceable)(int fd) = nullptr);
