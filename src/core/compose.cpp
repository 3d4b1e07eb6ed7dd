// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "internal.h"
#include "message.h"

static time_t cachedTime;
static char cachedTimeText[50];
static unsigned cachedTimeLength;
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
    cachedTimeLength = (unsigned)strlen(cachedTimeText);
    cachedTime = now;
  }
  unsigned len = cachedTimeLength;
  memcpy(out, cachedTimeText, len);
  pthread_mutex_unlock(&timeLock);
  return len;
}

static unsigned put_text(char *line, unsigned len, const char *text) {
  while (len < kLineMax && *text) line[len++] = *text++;
  return len;
}

[[gnu::noinline]] static void compose_and_send(const char *tag, const wchar_t *format,
                                               va_list args) {
  bool ascii_ok = ascii_is_identity();
  wchar_t message[kMessageChars];
  int length = format_message(message, format, args, ascii_ok);

  char line[kLineMax + 1];
  unsigned len = 0;
  line[len++] = '[';
  len += put_time_text(line + len);
  len = put_text(line, len, "] [");
  len += ultostr(current_tid(), line + len);
  len = put_text(line, len, "] ");
  len = put_text(line, len, tag ? tag : "");
  len = put_text(line, len, ": ");
  len = put_message(line, len, kLineMax, message, length, ascii_ok);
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
