// Rotation of a log file through numbered generations.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "internal.h"

// Names path, path.1 ... path.(count-1); all are built before any file is
// touched, so an allocation failure leaves every file as it was.
static char **generation_names(const char *path, UINT32 count) {
  char **names = (char **)calloc(count, sizeof *names);
  if (!names) return nullptr;
  size_t size = strlen(path) + 12; // "." and up to ten digits and the NUL
  bool ok = (names[0] = strdup(path)) != nullptr;
  for (UINT32 i = 1; ok && i < count; i++) {
    ok = (names[i] = (char *)malloc(size)) != nullptr;
    if (ok) snprintf(names[i], size, "%s.%u", path, i);
  }
  if (ok) return names;
  for (UINT32 i = 0; i < count; i++) free(names[i]);
  free(names);
  return nullptr;
}

int pushlog(const char *Path, UINT32 Count) {
  if (Count <= 1) return 0;
  if (!Path || !Path[0]) return 1;
  char **names = generation_names(Path, Count);
  if (!names) return 1;
  int result = 0;
  // Oldest generation first, so each move lands on a freed name.
  for (UINT32 k = Count - 1; k-- > 0;) {
    struct stat st;
    if (stat(names[k], &st) != 0) continue;
    remove(names[k + 1]);
    if (rename(names[k], names[k + 1]) != 0) result = 1;
  }
  for (UINT32 i = 0; i < Count; i++) free(names[i]);
  free(names);
  return result;
}
