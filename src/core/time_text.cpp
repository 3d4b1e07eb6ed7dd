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

// The offset from UTC, its daylight flag and zone name, as the last
// localtime_r gave them. A child made while another thread of its parent was
// inside the C library's time zone code would wait for ever on that code's
// lock, which no thread of the child holds to release: so a child never
// calls it, and builds its texts from the offset it inherited: the one
// learned at initialisation or by a later line. (In a host that never
// initialised the module and wrote no line before the fork, the C library's
// own idea of the standard offset, which it keeps without a lock.)
static long zone_offset;
static int zone_dst;
static const char *zone_name;
static bool zone_known, zone_frozen;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
static void civil_from_days(long days, struct tm &out) {
  long shifted = days + 719468;
  long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  unsigned day_of_era = (unsigned)(shifted - era * 146097);
  unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  unsigned mp = (5 * day_of_year + 2) / 153;
  unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  long year = (long)year_of_era + era * 400 + (month <= 2);
  static const unsigned short before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  out.tm_year = (int)(year - 1900);
  out.tm_mon = (int)month - 1;
  out.tm_mday = (int)day;
  out.tm_yday = (int)(before[month - 1] + day - 1 + (leap && month > 2));
  out.tm_wday = (int)((days % 7 + 11) % 7); // 1970-01-01 was a Thursday
}

// Local time from the inherited offset, without the C library's zone code.
// 86400 is 128 * 675: a shift and a 32-bit division, since a 64-bit one
// would need the compiler's runtime on 32-bit targets. Good for some
// thousands of years either side of 1970.
static void local_from_offset(time_t now, struct tm &out) {
  bool known = load_relaxed(zone_known);
  long offset = known ? load_relaxed(zone_offset) : -timezone;
  long long local = (long long)now + offset;
  long eighths = (long)(local >> 7); // floor(local / 128)
  long days = eighths >= 0 ? eighths / 675 : -((674 - eighths) / 675);
  long seconds = (long)(local - (long long)days * 86400);
  civil_from_days(days, out);
  out.tm_hour = (int)(seconds / 3600);
  out.tm_min = (int)(seconds / 60 % 60);
  out.tm_sec = (int)(seconds % 60);
  out.tm_isdst = known ? load_relaxed(zone_dst) : 0;
  out.tm_gmtoff = offset;
  out.tm_zone = known ? load_relaxed(zone_name) : tzname[0];
}

// localtime_r takes the C library's time zone lock. A handler interrupting
// it on this thread would wait on that lock for ever if it came here too, so
// signals stay blocked while it runs: two system calls, at most once a
// second.
static unsigned build_time_texts(time_t now, TimeTexts &out) {
  struct tm local;
  memset(&local, 0, sizeof local);
  bool known;
  if (load_relaxed(zone_frozen)) {
    local_from_offset(now, local);
    known = true;
  } else {
    SignalBlock quiet;
    known = localtime_r(&now, &local) != nullptr;
    if (known) {
      store_relaxed(zone_offset, local.tm_gmtoff);
      store_relaxed(zone_dst, local.tm_isdst);
      store_relaxed(zone_name, local.tm_zone);
      store_relaxed(zone_known, true);
    }
  }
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

// The zone's offset, learned once on the host's thread before any fork can
// need it: a worker forked before its parent's first line then writes local
// time too, not the C library's standard offset (0 until the zone is read).
void time_learn_zone() {
  if (load_relaxed(zone_frozen) || load_relaxed(zone_known)) return;
  TimeTexts texts;
  build_time_texts(time(nullptr), texts);
}

// A child keeps its parent's texts, good for the rest of their second, and
// never calls the zone code again (see zone_offset). A publisher that was
// mid-way in another thread, which the child does not have, leaves texts
// that may be torn: they are thrown away. A publish of its own thread,
// interrupted by a signal handler that forked, goes on when the handler
// returns: it is left to finish, so that nothing else publishes over it.
void time_after_fork() {
  zone_frozen = true;
  if (time_publisher == thread_mark()) return;
  if (time_publisher != 0 || (time_seq & 1)) time_size = 0;
  time_publisher = 0;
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
