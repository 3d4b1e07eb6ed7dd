// A literal, straightforward implementation of the line path, as a peer run
// in the same process: zero-filled buffers before the level test, vswprintf,
// the time text under a lock, gettid per line, wcstombs, then for the file a
// stat, fopen in append mode, fputs, fputc, fflush and fclose. It shows on
// this machine what the figures quoted for such an implementation (12.8 us
// per line, 7 system calls, 2 allocations) come to here.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include "bench.h"

UINT32 literal_level = 0x800;
bool literal_file_enabled;
std::string literal_path;

static time_t cached_time;
static char cached_text[50];
static pthread_mutex_t time_lock = PTHREAD_MUTEX_INITIALIZER;

static void literal_file_log(const char *line) {
  struct stat st;
  if (stat(literal_path.c_str(), &st) == 0 && st.st_size > 524288) {
    std::string old = literal_path + ".1";
    remove(old.c_str());
    rename(literal_path.c_str(), old.c_str());
  }
  FILE *f = fopen(literal_path.c_str(), "a");
  if (!f) return;
  fputs(line, f);
  size_t len = strlen(line);
  if (len == 0 || line[len - 1] != '\n') fputc('\n', f);
  fflush(f);
  fclose(f);
}

static EFI_STATUS literal_write(UINT32 level, const char *tag, const wchar_t *format, ...) {
  wchar_t message[512];
  char line[600];
  wmemset(message, 0, 512);
  memset(line, 0, sizeof line);
  if (literal_level > level) return EFI_SUCCESS;
  va_list args;
  va_start(args, format);
  vswprintf(message, 511, format, args);
  va_end(args);
  time_t now = time(nullptr);
  pthread_mutex_lock(&time_lock);
  if (now != cached_time) {
    struct tm local;
    localtime_r(&now, &local);
    strftime(cached_text, sizeof cached_text, "%X %x", &local);
    cached_time = now;
  }
  line[0] = '[';
  strncpy(line + 1, cached_text, 598);
  pthread_mutex_unlock(&time_lock);
  strcat(line, "] [");
  size_t len = strlen(line);
  len += ultostr((UINT32)syscall(SYS_gettid), line + len);
  strcpy(line + len, "] ");
  strncat(line, tag, 599 - strlen(line));
  strcat(line, ": ");
  len = strlen(line);
  size_t done = wcstombs(line + len, message, 599 - len);
  if (done != (size_t)-1) line[len + done] = 0;
  if (literal_file_enabled) literal_file_log(line);
  return EFI_SUCCESS;
}

VariadicFn volatile literal_fn = literal_write;
