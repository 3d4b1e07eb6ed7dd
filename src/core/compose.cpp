// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <stdarg.h>
#include <string.h>

#include "host_guard.h"
#include "internal.h"
#include "level_filter.h"
#include "message.h"
#include "recorder.h"

// Hands the line to each enabled row. A row this thread is already inside
// belongs to the line a signal handler interrupted until the handler
// returns: this line is held for it there, and written after it. So is a
// line for a row that still has an earlier held line of this thread to take,
// while there is room to keep it.
[[gnu::always_inline]] static inline void dispatch_rows(const char *line) {
  unsigned outer = line_begins();
  unsigned bit = 1;
  for (const TargetPlugin *row = plugins; row->Log; row++, bit <<= 1) {
    if (!__atomic_load_n(&row->Target.Enabled, __ATOMIC_ACQUIRE)) continue;
    if (busy_rows & bit) {
      hold_for_interrupted_line(*row, line);
      continue;
    }
    // Behind an earlier held line when there is room to keep it; else at
    // once, out of order rather than lost.
    if (__builtin_expect(lines_held != 0, 0) && held_for_row(bit) &&
        hold_for_interrupted_line(*row, line) == EFI_SUCCESS)
      continue;
    busy_rows |= bit;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    row->Log(line);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    busy_rows &= ~bit;
  }
  line_ends(outer);
}

void dispatch(const char *line) { dispatch_rows(line); }

// Inline into each caller: a call here would cost the common line more than
// its body's few dozen instructions of bookkeeping.
[[gnu::always_inline]] static inline unsigned compose_into(char line[kLineMax + 1], const char *tag,
                                                           const wchar_t *format, va_list args) {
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

unsigned compose_line(char line[kLineMax + 1], const char *tag, const wchar_t *format,
                      va_list args) {
  return compose_into(line, tag, format, args);
}

// With FlushFirst, the line is at the trigger level: the lines the recorder
// kept go before it.
template <bool FlushFirst>
[[gnu::noinline]] static void compose_and_send(const char *tag, const wchar_t *format,
                                               va_list args) {
  CancelDeferral no_cancel;
  install_fork_handlers();
  char line[kLineMax + 1];
  compose_into(line, tag, format, args);
  if (FlushFirst) recorder_flush();
  dispatch_rows(line);
}

// A line below its threshold that the recorder keeps: composed in full, as
// it would have been written, into the ring.
[[gnu::noinline]] static void compose_and_record(const char *tag, const wchar_t *format,
                                                 va_list args) {
  CancelDeferral no_cancel;
  install_fork_handlers();
  char line[kLineMax + 1];
  recorder_store(line, compose_into(line, tag, format, args));
}

// A line whose level leaves the decision to its tag, or any line the drop
// test lets through while the recorder is on: written when it passes (after
// the ring's lines at the trigger level), else kept when the recorder takes
// it. Only here is the trigger looked at: without the recorder, no line
// comes this way for it. Apart, so that the dropped line's path
// saves no registers for the lookup.
[[gnu::noinline]] static void compose_if_tag_passes(UINT32 level, const char *tag,
                                                    const wchar_t *format, va_list args) {
  if (!tag_level_passes(level, tag)) {
    if (recorder_takes(level)) compose_and_record(tag, format, args);
  } else if (level >= load_relaxed(gTriggerFrom) && load_relaxed(gRecording)) {
    compose_and_send<true>(tag, format, args);
  } else {
    compose_and_send<false>(tag, format, args);
  }
}

EFI_STATUS WriteToLog(UINT32 Level, const char *Tag, const wchar_t *Format, ...) {
  LevelTest test = level_test(Level, Tag);
  if (test == LevelTest::kDrop) return EFI_SUCCESS;
  va_list args;
  va_start(args, Format);
  if (test == LevelTest::kPass && !load_relaxed(gRecording))
    compose_and_send<false>(Tag, Format, args);
  else
    compose_if_tag_passes(Level, Tag, Format, args);
  va_end(args);
  // Still a cancellation point, as the system calls of a line made it: a
  // pending request is acted on here, where the line holds nothing.
  pthread_testcancel();
  return EFI_SUCCESS;
}
