// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <stdarg.h>
#include <string.h>

#include "host_guard.h"
#include "internal.h"
#include "level_filter.h"
#include "message.h"

// Hands the line to each enabled row, except a row this thread is already
// inside: then a signal handler is writing this line, and the line it
// interrupted owns that row until the handler returns.
static void dispatch(const char *line) {
  unsigned bit = 1;
  for (const TargetPlugin *row = plugins; row->Log; row++, bit <<= 1) {
    if (!__atomic_load_n(&row->Target.Enabled, __ATOMIC_ACQUIRE) || (busy_rows & bit)) continue;
    busy_rows |= bit;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    row->Log(line);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    busy_rows &= ~bit;
  }
}

[[gnu::noinline]] static void compose_and_send(const char *tag, const wchar_t *format,
                                               va_list args) {
  CancelDeferral no_cancel;
  install_fork_handlers();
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
  dispatch(line);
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
  // Still a cancellation point, as the system calls of a line made it: a
  // pending request is acted on here, where the line holds nothing.
  pthread_testcancel();
  return EFI_SUCCESS;
}
