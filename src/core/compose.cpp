// WriteToLog: filter by level, compose one narrow line, hand it to every
// enabled target in table order.
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "host_guard.h"
#include "internal.h"
#include "level_filter.h"
#include "message.h"

// The time text of the last second a line was composed in. No lock: a line
// from a signal handler, or in a child forked while another thread was
// updating it, must never wait for it. Readers copy it under a sequence word
// (odd while it is rewritten) and check the word again; a reader that finds
// it stale or in flux builds the text itself, and one such reader at a time
// publishes what it built.
constexpr unsigned kTimeWords = 13; // room for 50 bytes, as strftime is given
static unsigned time_seq;
static UINT32 time_second; // low 32 bits of the time_t whose text is held
static unsigned time_size; // length of the text plus one; 0 while none is held
static UINT32 time_words[kTimeWords];
static int time_publisher;

// localtime_r takes the C library's time zone lock. A handler interrupting
// it on this thread would wait on that lock for ever if it came here too, so
// signals stay blocked while it runs: two system calls, at most once a
// second. And a child forked while another thread holds that lock would never
// get it, so fork() waits at the gate for it to be free.
static unsigned build_time_text(time_t now, char *out) {
  SignalBlock quiet;
  GateHold gate;
  struct tm local;
  if (!localtime_r(&now, &local) || strftime(out, 50, "%X %x", &local) == 0) out[0] = 0;
  return (unsigned)strlen(out);
}

static void publish_time_text(time_t now, const UINT32 *words, unsigned len) {
  if (__atomic_exchange_n(&time_publisher, 1, __ATOMIC_ACQUIRE)) return;
  unsigned seq = __atomic_load_n(&time_seq, __ATOMIC_RELAXED);
  // Release stores: a reader that sees any new word also sees the odd sequence.
  __atomic_store_n(&time_seq, seq + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&time_second, (UINT32)now, __ATOMIC_RELEASE);
  __atomic_store_n(&time_size, len + 1, __ATOMIC_RELEASE);
  for (unsigned i = 0; i < kTimeWords; i++)
    __atomic_store_n(&time_words[i], words[i], __ATOMIC_RELEASE);
  __atomic_store_n(&time_seq, seq + 2, __ATOMIC_RELEASE);
  __atomic_store_n(&time_publisher, 0, __ATOMIC_RELEASE);
}

// A child may start with a publisher that was mid-way in another thread.
void time_after_fork() {
  time_publisher = 0;
  time_size = 0;
  time_seq &= ~1u;
}

// Copies the time text of this second; out has room for kTimeWords words.
static unsigned put_time_text(char *out) {
  time_t now = time(nullptr);
  UINT32 words[kTimeWords];
  // Acquire loads keep the copy before the second look at the sequence word.
  unsigned seq = __atomic_load_n(&time_seq, __ATOMIC_ACQUIRE);
  UINT32 second = __atomic_load_n(&time_second, __ATOMIC_ACQUIRE);
  unsigned size = __atomic_load_n(&time_size, __ATOMIC_ACQUIRE);
  for (unsigned i = 0; i < kTimeWords; i++)
    words[i] = __atomic_load_n(&time_words[i], __ATOMIC_ACQUIRE);
  bool steady = !(seq & 1) && __atomic_load_n(&time_seq, __ATOMIC_RELAXED) == seq;
  if (!steady || size == 0 || second != (UINT32)now) {
    size = build_time_text(now, (char *)words) + 1;
    publish_time_text(now, words, size - 1);
  }
  memcpy(out, words, size - 1);
  return size - 1;
}

// Hands the line to each enabled row, except a row this thread is already
// inside: then a signal handler is writing this line, and the line it
// interrupted owns that row until the handler returns.
static void dispatch(const char *line) {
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
