// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "internal.h"
#include "level_filter.h"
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

[[gnu::noinline]] static void compose_and_send(const char *tag, const wchar_t *format,
                                               va_list args) {
  char line[kLineMax + 1];
  // Pieces 1 to 5 take at most 63 bytes: no limit to watch before the tag.
  unsigned len = 0;
  line[len++] = '[';
  len += put_time_text(line + len);
  memcpy(line + len, "] [", 3);
  len += 3;
  len += ultostr(current_tid(), line + len);
  memcpy(line + len, "] ", 2);
  len += 2;
  if (tag) {
    unsigned room = kLineMax - len, i = 0;
    for (; i < room && tag[i]; i++) line[len + i] = tag[i];
    len += i;
  }
  if (len < kLineMax) line[len++] = ':';
  if (len < kLineMax) line[len++] = ' ';
  len = append_message(line, len, format, args);
  line[len] = 0;

  for (const TargetPlugin *row = plugins; row->Log; row++)
    if (load_relaxed(row->Target.Enabled)) row->Log(line);
}

// A line whose level leaves the decision to its tag. Apart, so that the
// dropped line's path saves no registers for the lookup.
[[gnu::noinline]] static void compose_if_tag_passes(UINT32 level, const char *tag,
                                                    const wchar_t *format, va_list args) {
  if (tag_level_passes(level, tag)) compose_and_send(tag, format, args);
}

EFI_STATUS WriteToLog(UINT32 Level, const char *Tag, const wchar_t *Format, ...) {
  LevelTest test = level_test(Level, Tag);
  if (test == LevelTest::kDrop) return EFI_SUCCESS;
  va_list args;
  va_start(args, Format);
  if (test == LevelTest::kPass)
    compose_and_send(Tag, Format, args);
  else
    compose_if_tag_passes(Level, Tag, Format, args);
  va_end(args);
  return EFI_SUCCESS;
}
