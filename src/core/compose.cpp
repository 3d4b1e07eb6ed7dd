// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "internal.h"

// Message buffer: at most 510 characters, the last two elements stay zero.
constexpr unsigned kMessageChars = 512;

static time_t cachedTime;
static char cachedTimeText[50];
static pthread_mutex_t timeLock = PTHREAD_MUTEX_INITIALIZER;

// Copies the time text of this second, rebuilt at most once a second.
static unsigned put_time_text(char *out) {
  time_t now = time(nullptr);
  pthread_mutex_lock(&timeLock);
  if (now != cachedTime) {
    struct tm local;
    if (!localtime_r(&now, &local) ||
        strftime(cachedTimeText, sizeof cachedTimeText, "%X %x", &local) == 0)
      cachedTimeText[0] = 0;
    cachedTime = now;
  }
  unsigned len = (unsigned)strlen(cachedTimeText);
  memcpy(out, cachedTimeText, len);
  pthread_mutex_unlock(&timeLock);
  return len;
}

// Appends the multibyte form of text at line + len, never past kLineMax,
// cutting before the first character that does not fit whole. A character the
// locale cannot represent becomes "?", so the rest of the message survives.
static unsigned put_message(char *line, unsigned len, const wchar_t *text) {
  size_t room = kLineMax - len;
  size_t done = wcstombs(line + len, text, room);
  if (done != (size_t)-1) return len + (unsigned)done;
  mbstate_t state{};
  for (; *text; text++) {
    char mb[MB_LEN_MAX];
    size_t n = wcrtomb(mb, *text, &state);
    if (n == (size_t)-1) {
      mb[0] = '?';
      n = 1;
      state = mbstate_t{};
    }
    if (n > kLineMax - len) break;
    memcpy(line + len, mb, n);
    len += (unsigned)n;
  }
  return len;
}

static unsigned put_text(char *line, unsigned len, const char *text) {
  while (len < kLineMax && *text) line[len++] = *text++;
  return len;
}

[[gnu::noinline]] static void compose_and_send(const char *tag, const wchar_t *format,
                                               va_list args) {
  wchar_t message[kMessageChars];
  wmemset(message, 0, kMessageChars);
  if (format) vswprintf(message, kMessageChars - 1, format, args);

  char line[kLineMax + 1];
  unsigned len = 0;
  line[len++] = '[';
  len += put_time_text(line + len);
  len = put_text(line, len, "] [");
  len += ultostr(current_tid(), line + len);
  len = put_text(line, len, "] ");
  len = put_text(line, len, tag ? tag : "");
  len = put_text(line, len, ": ");
  len = put_message(line, len, message);
  line[len] = 0;

  for (const TargetPlugin *row = plugins; row->Log; row++)
    if (load_relaxed(row->Target.Enabled)) row->Log(line);
}

EFI_STATUS WriteToLog(UINT32 Level, const char *Tag, const wchar_t *Format, ...) {
  if (Level < load_relaxed(gLevel)) return EFI_SUCCESS;
  va_list args;
  va_start(args, Format);
  compose_and_send(Tag, Format, args);
  va_end(args);
  return EFI_SUCCESS;
}
