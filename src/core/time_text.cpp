// The time texts of the current second: the line's ("%X %x" in the locale)
// and the system log's stamp ("Mmm dd hh:mm:ss", English months, as syslog(3)
// writes it). Both come from one localtime_r per second.
#include <string.h>
#include <time.h>

#include "host_guard.h"
#include "internal.h"

// The texts of the last second a line was composed in. No lock: a line from
// a signal handler, or in a child forked while another thread was updating
// them, must never wait for them. Readers copy them under a sequence word
// (odd while they are rewritten) and check the word again; a reader that
// finds them stale or in flux builds them itself, and one such reader at a
// time publishes what it built.
//
// Layout of the words: the stamp's kSyslogStampLength bytes, padded to
// kStampBytes, then the line's text (up to 50 bytes, as strftime is given).
constexpr unsigned kStampBytes = 16;
constexpr unsigned kTextMax = 50;
constexpr unsigned kTimeWords = (kStampBytes + kTextMax) / 4 + 1;
static_assert(kSyslogStampLength <= kStampBytes, "the stamp fits its place");

struct TimeTexts {
  UINT32 words[kTimeWords];
  char *stamp() { return (char *)words; }
  char *text() { return (char *)words + kStampBytes; }
};

static unsigned time_seq;
static UINT32 time_second; // low 32 bits of the time_t whose texts are held
static unsigned time_size; // length of the line's text plus one; 0 while none is held
static UINT32 time_words[kTimeWords];
static unsigned long time_publisher; // thread_mark() of the publishing thread, or 0

static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static void two_digits(char *out, int value) {
  out[0] = (char)('0' + value / 10 % 10);
  out[1] = (char)('0' + value % 10);
}

// "Mmm dd hh:mm:ss" with the day padded by a space.
static void build_stamp(const struct tm &local, char *out) {
  memcpy(out, kMonths[(unsigned)local.tm_mon % 12], 3);
  out[3] = ' ';
  two_digits(out + 4, local.tm_mday);
  if (out[4] == '0') out[4] = ' ';
  out[6] = ' ';
  two_digits(out + 7, local.tm_hour);
  out[9] = ':';
  two_digits(out + 10, local.tm_min);
  out[12] = ':';
  two_digits(out + 13, local.tm_sec);
}

// localtime_r takes the C library's time zone lock. A handler interrupting
// it on this thread would wait on that lock for ever if it came here too, so
// signals stay blocked while it runs: two system calls, at most once a
// second. And a child forked while another thread holds that lock would never
// get it, so fork() waits at the gate for it to be free. (A signal handler's
// line that finds the gate full goes without a time text.)
static unsigned build_time_texts(time_t now, TimeTexts &out) {
  SignalBlock quiet;
  GateHold gate;
  struct tm local;
  memset(&local, 0, sizeof local);
  bool known = gate.held() && localtime_r(&now, &local) != nullptr;
  build_stamp(local, out.stamp());
  if (!known || strftime(out.text(), kTextMax, "%X %x", &local) == 0) out.text()[0] = 0;
  return (unsigned)strlen(out.text());
}

static void publish_time_texts(time_t now, const TimeTexts &texts, unsigned len) {
  unsigned long none = 0;
  if (!__atomic_compare_exchange_n(&time_publisher, &none, thread_mark(), false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return;
  unsigned seq = __atomic_load_n(&time_seq, __ATOMIC_RELAXED);
  // Release stores: a reader that sees any new word also sees the odd sequence.
  __atomic_store_n(&time_seq, seq + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&time_second, (UINT32)now, __ATOMIC_RELEASE);
  __atomic_store_n(&time_size, len + 1, __ATOMIC_RELEASE);
  for (unsigned i = 0; i < kTimeWords; i++)
    __atomic_store_n(&time_words[i], texts.words[i], __ATOMIC_RELEASE);
  __atomic_store_n(&time_seq, seq + 2, __ATOMIC_RELEASE);
  __atomic_store_n(&time_publisher, 0ul, __ATOMIC_RELEASE);
}

// A child may start with a publisher that was mid-way in another thread,
// which it does not have. A publish of its own thread, interrupted by a
// signal handler that forked, goes on when the handler returns: it is left
// to finish, so that nothing else publishes over it meanwhile.
void time_after_fork() {
  if (time_publisher == thread_mark()) return;
  time_publisher = 0;
  time_size = 0;
  time_seq &= ~1u;
}

// The texts of this second, from the cache or built anew; returns the
// length of the line's text.
static unsigned current_time_texts(TimeTexts &out) {
  time_t now = time(nullptr);
  // Acquire loads keep the copy before the second look at the sequence word.
  unsigned seq = __atomic_load_n(&time_seq, __ATOMIC_ACQUIRE);
  UINT32 second = __atomic_load_n(&time_second, __ATOMIC_ACQUIRE);
  unsigned size = __atomic_load_n(&time_size, __ATOMIC_ACQUIRE);
  for (unsigned i = 0; i < kTimeWords; i++)
    out.words[i] = __atomic_load_n(&time_words[i], __ATOMIC_ACQUIRE);
  bool steady = !(seq & 1) && __atomic_load_n(&time_seq, __ATOMIC_RELAXED) == seq;
  if (steady && size != 0 && second == (UINT32)now) return size - 1;
  unsigned len = build_time_texts(now, out);
  publish_time_texts(now, out, len);
  return len;
}

unsigned put_time_text(char *out) {
  TimeTexts texts;
  unsigned len = current_time_texts(texts);
  memcpy(out, texts.text(), len);
  return len;
}

void put_syslog_stamp(char out[kSyslogStampLength]) {
  TimeTexts texts;
  current_time_texts(texts);
  memcpy(out, texts.stamp(), kSyslogStampLength);
}
