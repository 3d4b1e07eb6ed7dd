// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <stdarg.h>
#include <string.h>

#include "host_guard.h"
#include "internal.h"
#include "level_filter.h"
#include "message.h"
#include "recorder.h"

// Hands the line to each enabled row, except a row this thread is already
// inside: then a signal handler is writing this line, and the line it
// interrupted owns that row until the handler returns.
void dispatch(const char *line) {
  unsigned bit = 1;
  for (const TargetPlugin *row = plugins; row->Log; row++, bit <<= 1) {
    if (!load_relaxed(row->Target.Enabled) || (busy_rows & bit)) continue;
    busy_rows |= bit;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    row->Log(line);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    busy_rows &= ~bit;
  }
}

unsigned compose_line(char line[kLineMax + 1], const char *tag, const wchar_t *format,
                      va_list args) {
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
  return len;
}

[[gnu::noinline]] static void compose_and_send(UINT32 level, const char *tag, const wchar_t *format,
                                               va_list args) {
  CancelDeferral no_cancel;
  install_fork_handlers();
  char line[kLineMax + 1];
  compose_line(line, tag, format, args);
  // A line at the trigger level is preceded by the lines the recorder kept.
  if (__builtin_expect(level >= load_relaxed(gTriggerFrom), 0)) recorder_flush();
  dispatch(line);
}

// A line below its threshold that the recorder keeps: composed in full, as
// it would have been written, into the ring.
[[gnu::noinline]] static void compose_and_record(const char *tag, const wchar_t *format,
                                                 va_list args) {
  CancelDeferral no_cancel;
  install_fork_handlers();
  char line[kLineMax + 1];
  recorder_store(line, compose_line(line, tag, format, args));
}

// A line whose level leaves the decision to its tag, or any line the drop
// test lets through while the recorder is on: written when it passes, else
// kept when the recorder takes it. Apart, so that the dropped line's path
// saves no registers for the lookup.
[[gnu::noinline]] static void compose_if_tag_passes(UINT32 level, const char *tag,
                                                    const wchar_t *format, va_list args) {
  if (tag_level_passes(level, tag))
    compose_and_send(level, tag, format, args);
  else if (recorder_takes(level))
    compose_and_record(tag, format, args);
}

EFI_STATUS WriteToLog(UINT32 Level, const char *Tag, const wchar_t *Format, ...) {
  LevelTest test = level_test(Level, Tag);
  if (test == LevelTest::kDrop) return EFI_SUCCESS;
  va_list args;
  va_start(args, Format);
  if (test == LevelTest::kPass && !load_relaxed(gRecording))
    compose_and_send(Level, Tag, Format, args);
  else
    compose_if_tag_passes(Level, Tag, Format, args);
  va_end(args);
  // Still a cancellation point, as the system calls of a line made it: a
  // pending request is acted on here, where the line holds nothing.
  pthread_testcancel();
  return EFI_SUCCESS;
}
