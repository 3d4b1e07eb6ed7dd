// Opening the log file so that another local user cannot take it over.
#pragma once

#include <sys/stat.h>

// Opens path for appending, creating it if missing. A symbolic link at the
// path is followed only where no other user could have planted it. Returns
// the descriptor, or -1.
int open_log_file(const char *path);

// Whether an opened file may receive lines: in a sticky, world-writable
// directory it must be a single-link file owned by the effective user or by
// the directory's owner. Cheap for a file of one's own.
bool log_file_allowed(const char *path, const struct stat &st);
