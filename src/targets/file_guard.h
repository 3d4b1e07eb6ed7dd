// Opening the log file so that another local user cannot take it over.
#pragma once

#include <sys/stat.h>

#include "shared_dir.h"

// Opens path for appending, creating it if missing: mode 0600 in a sticky,
// world-writable directory, so that no other user can open it (and hold
// its lock), 0666 less the umask elsewhere. A symbolic link anywhere in the
// path is followed only where no other user could have planted it. The
// descriptor is non-blocking, so that a FIFO cannot stall the open; see
// log_file_ready. Returns the descriptor (never 0, 1 or 2), or -1;
// *owner_checked tells log_file_allowed what the open itself proved.
int open_log_file(const char *path, bool *owner_checked);

// Whether an opened file may receive lines: in a sticky, world-writable
// directory it must be a single-link file owned by the effective user or by
// the directory's owner. Judged with the effective uid of the moment; cheap
// for a file of one's own.
bool log_file_allowed(const char *path, const struct stat &st, bool owner_checked);

// Whether the file belongs to the effective user: only then may a line
// wait for its lock, which another user could otherwise hold for ever.
bool log_file_ours(const struct stat &st);

// Makes an allowed descriptor's writes blocking again where that matters
// (anything but a regular file), so that no line is lost on a full pipe.
bool log_file_ready(int fd, const struct stat &st);
