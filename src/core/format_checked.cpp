// The general message formatter. A format is formatted one conversion at a
// time, each by swprintf with its own argument and the same flags, length
// and letter, read by the same rules the C library reads it by, so the text
// of every conversion is the C library's while this file decides what a %n,
// a width, a precision and a narrow string may cost. Once the message holds
// its 510 characters nothing more is read: neither the format nor an
// argument the kept text does not need.
//
// The C library's plain swprintf, also in a build with _FORTIFY_SOURCE: the
// fortified one aborts the host on positional formats the plain one formats,
// and the message must be the plain one's text.
#undef _FORTIFY_SOURCE
#include "format_checked.h"

#include <errno.h>
#include <float.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "conversion.h"
#include "message.h"

namespace {

using namespace wide_conversion;

union Value {
  int i;
  long l;
  long long ll;
  double d;
  long double ld;
  const void *p;
};

Value fetch(va_list *list, Arg arg) {
  Value v{};
  switch (arg) {
  case Arg::kNone:
  case Arg::kInt:
    v.i = va_arg(*list, int);
    break;
  case Arg::kLong:
    v.l = va_arg(*list, long);
    break;
  case Arg::kLongLong:
    v.ll = va_arg(*list, long long);
    break;
  case Arg::kDouble:
    v.d = va_arg(*list, double);
    break;
  case Arg::kLongDouble:
    v.ld = va_arg(*list, long double);
    break;
  case Arg::kPointer:
    v.p = va_arg(*list, const void *);
    break;
  }
  return v;
}

// The arguments once the positional rules apply: fetched from the first by
// the types the conversions give their positions, a position no conversion
// names as an int, as the C library does. The format is read for types
// only as far as the positions asked for need.
constexpr int kMaxPositions = 128;

struct Positions {
  va_list list;
  const wchar_t *scan = nullptr; // the next conversion to read for types, or null
  int scan_next = 0;             // arguments its rules have taken so far
  int fetched = 0;
  Arg type[kMaxPositions + 1] = {};
  Value value[kMaxPositions + 1];

  void note(int position, Arg arg) {
    if (position <= kMaxPositions && type[position] == Arg::kNone) type[position] = arg;
  }
  void read_one() {
    const wchar_t *f = wcschr(scan, L'%');
    if (!f) {
      scan = nullptr;
      return;
    }
    Conversion s;
    read_positional(f + 1, s, scan_next);
    if (s.width_arg) note(s.width_arg, Arg::kInt);
    if (s.precision_arg) note(s.precision_arg, Arg::kInt);
    if (s.value_arg) note(s.value_arg, s.arg);
    scan = *s.end ? s.end : nullptr;
  }
  // The argument at position, or false past what can be held.
  bool take(int position, Value *v) {
    if (position > kMaxPositions) return false;
    while (fetched < position) {
      if (type[fetched + 1] == Arg::kNone && scan) {
        read_one();
        continue;
      }
      fetched++;
      value[fetched] = fetch(&list, type[fetched]);
    }
    *v = value[position];
    return true;
  }
};

// Digits an 80-bit long double's exact decimal form has after the point,
// and a count its zeros before the first significant digit are at least.
struct Digits {
  long long fraction, leading_zeros, integer;
};

Digits exact_digits(const Conversion &s, const Value &v) {
#if LDBL_MANT_DIG == 64
  if (s.arg == Arg::kLongDouble) {
    // 64 bits of mantissa, then sign and 15 bits of exponent (x87).
    uint64_t mantissa;
    uint16_t top;
    memcpy(&mantissa, &v.ld, sizeof mantissa);
    memcpy(&top, (const char *)&v.ld + sizeof mantissa, sizeof top);
    if (!mantissa) return {0, 0, 1};
    int exponent = top & 0x7fff;
    // The value is mantissa * 2^(lowest - ctz), where lowest is the
    // place of the mantissa's last bit.
    int lowest = (exponent ? exponent : 1) - 16383 - 63;
    // In halves: a 64-bit count would need libgcc on 32-bit x86.
    uint32_t low = (uint32_t)mantissa, high = (uint32_t)(mantissa >> 32);
    int zeros = low ? __builtin_ctz(low) : 32 + __builtin_ctz(high);
    int top_bit = high ? 63 - __builtin_clz(high) : 31 - __builtin_clz(low);
    int fraction_bits = -(lowest + zeros);
    int magnitude = lowest + top_bit; // 2^magnitude <= value < 2^(magnitude + 1)
    Digits d{};
    // Each binary fraction digit adds one decimal one.
    d.fraction = fraction_bits > 0 ? fraction_bits : 0;
    // A value below 2^(m + 1) has at least -(m + 1) * log10(2) zeros. The
    // magnitude stays within +-16500, so the products fit an int (a 64-bit
    // division would need libgcc on 32-bit x86).
    d.leading_zeros = magnitude < -1 ? -(magnitude + 1) * 30102 / 100000 - 1 : 0;
    d.integer = magnitude >= 0 ? magnitude * 30103 / 100000 + 2 : 1;
    return d;
  }
#else
  (void)s;
  (void)v;
#endif
  // Every other floating value is one or two doubles, whose forms need
  // fewer than 1500 digits.
  return {1500, 0, 400};
}

bool not_finite(const Conversion &s, const Value &v) {
  if (s.arg == Arg::kLongDouble) return __builtin_isinf(v.ld) || __builtin_isnan(v.ld);
  return __builtin_isinf(v.d) || __builtin_isnan(v.d);
}

// The precision past which a float shows only zeros the message cannot
// keep, or no more digits at all.
long long float_keep(const Conversion &s, const Value &v) {
  if (s.letter == L'a' || s.letter == L'A') return 600;
  Digits d = exact_digits(s, v);
  long long keep;
  if (s.letter == L'f' || s.letter == L'F') {
    // Zeros right after the point that reach past the kept characters
    // leave every digit that could round into them out of sight.
    keep = d.leading_zeros >= 600 ? 600 : d.fraction + 8;
  } else {
    keep = d.integer + d.fraction - d.leading_zeros + 8;
  }
  return keep > 600 ? keep : 600;
}

// Width and precision reduced as far as the kept characters allow. room is
// what is left of the message. A precision that only adds characters the
// message cannot show is cut to what still shows them all, and the width
// loses the same count, so the padding stays as it was; then a width is cut
// to the room past the longest text the conversion can have.
void limit(const Conversion &s, const Value &v, unsigned room, long long *width,
           long long *precision) {
  long long keep = -1; // the precision that shows all there is to show
  bool zeros_shown = true;
  // The longest text of the conversion besides its precision's digits: a
  // grouped 80-bit long double's integer part stays under 7000 characters;
  // an integer has at most 64 digits, and grouping at most doubles them.
  long long text = 7000, per_digit = 1;
  switch (s.kind) {
  case Kind::kInteger:
    keep = 600;
    text = 2 * 64 + 8;
    per_digit = 2;
    break;
  case Kind::kAddress:
    keep = 600;
    text = 2 * 64 + 8;
    zeros_shown = v.p != nullptr; // "(nil)" takes no precision
    break;
  case Kind::kFloat:
    keep = float_keep(s, v);
    zeros_shown = !not_finite(s, v) && (s.flags & kAlt || (s.letter != L'g' && s.letter != L'G'));
    break;
  case Kind::kErrno:
    keep = 600; // longer than any error text
    zeros_shown = false;
    break;
  default:
    break;
  }
  if (keep >= 0 && *precision > keep) {
    long long cut = *precision - keep;
    *precision = keep;
    if (zeros_shown && *width >= 0) *width = *width > cut ? *width - cut : 0;
  }
  long long most = room + text + per_digit * (*precision > 0 ? *precision : 0);
  if (*width > most) *width = most;
}

// Puts the conversion's text at out, at most room characters: swprintf of
// the same conversion, by the same rules, with the width and precision
// given as arguments. A negative width is a "-" flag, which by the
// positional rules leaves zero padding as it was. Returns the count
// written, or -1 when the message ends here.
int put(wchar_t *out, unsigned room, const Conversion &s, bool positional, int width, int precision,
        const Value &v) {
  wchar_t format[24], *p = format;
  *p++ = L'%';
  if (positional) *p++ = L'1', *p++ = L'$';
  for (unsigned i = 0; kFlagChars[i]; i++)
    if (s.flags & 1u << i) *p++ = kFlagChars[i];
  *p++ = L'*';
  if (positional) *p++ = L'2', *p++ = L'$';
  *p++ = L'.';
  *p++ = L'*';
  if (positional) *p++ = L'3', *p++ = L'$';
  for (wchar_t c : s.length)
    if (c) *p++ = c;
  *p++ = s.letter;
  *p = 0;
  size_t size = room + 1;
  int w = width, pr = precision;
  if (positional) {
    // The positions in order: the value first.
    switch (s.arg) {
    case Arg::kNone:
      return swprintf(out, size, format, 0, w, pr);
    case Arg::kInt:
      return swprintf(out, size, format, v.i, w, pr);
    case Arg::kLong:
      return swprintf(out, size, format, v.l, w, pr);
    case Arg::kLongLong:
      return swprintf(out, size, format, v.ll, w, pr);
    case Arg::kDouble:
      return swprintf(out, size, format, v.d, w, pr);
    case Arg::kLongDouble:
      return swprintf(out, size, format, v.ld, w, pr);
    case Arg::kPointer:
      return swprintf(out, size, format, v.p, w, pr);
    }
    return -1;
  }
  switch (s.arg) {
  case Arg::kNone:
    return swprintf(out, size, format, w, pr);
  case Arg::kInt:
    return swprintf(out, size, format, w, pr, v.i);
  case Arg::kLong:
    return swprintf(out, size, format, w, pr, v.l);
  case Arg::kLongLong:
    return swprintf(out, size, format, w, pr, v.ll);
  case Arg::kDouble:
    return swprintf(out, size, format, w, pr, v.d);
  case Arg::kLongDouble:
    return swprintf(out, size, format, w, pr, v.ld);
  case Arg::kPointer:
    return swprintf(out, size, format, w, pr, v.p);
  }
  return -1;
}

// One character of a narrow string, "?" for a byte the locale cannot
// decode. Returns the bytes read, 0 at the end.
size_t next_char(const char *s, mbstate_t *state, wchar_t *c, bool ascii) {
  if (ascii && (unsigned char)*s < 0x80) {
    *c = (unsigned char)*s;
    return *s != 0;
  }
  size_t n = mbrtowc(c, s, MB_LEN_MAX, state);
  if (n == 0) return 0;
  if (n == (size_t)-1 || n == (size_t)-2) {
    *state = mbstate_t{};
    *c = L'?';
    return 1;
  }
  return n;
}

// A narrow %s: the string decoded as vswprintf decodes it (at most precision
// characters, "(null)" for a null pointer given room for it), padded with
// blanks to the width. Characters are counted only as far as the padding
// or the room needs. Returns the count written.
unsigned put_narrow(wchar_t *out, unsigned room, bool left, long long width, long long precision,
                    const char *text) {
  if (!text) text = precision < 0 || precision >= 6 ? "(null)" : "";
  bool ascii = ascii_is_identity();
  // Left-justified, the padding shows only after a string shorter than the
  // room; otherwise it comes first and needs the count up to the width.
  long long need = left ? room : width;
  if (precision >= 0 && precision < need) need = precision;
  long long count = 0;
  mbstate_t state{};
  wchar_t c;
  for (const char *p = text; count < need; count++) {
    size_t n = next_char(p, &state, &c, ascii);
    if (!n) break;
    p += n;
  }
  long long pad = width > count ? width - count : 0;
  if (pad > room) pad = room;
  unsigned o = 0;
  if (!left)
    while (o < pad) out[o++] = L' ';
  state = mbstate_t{};
  for (long long i = 0; (precision < 0 || i < precision) && o < room; i++) {
    size_t n = next_char(text, &state, &c, ascii);
    if (!n) break;
    text += n;
    out[o++] = c;
  }
  if (left)
    for (long long i = 0; i < pad && o < room; i++) out[o++] = L' ';
  return o;
}

// Whether the conversion shows nothing: a zero with precision 0 and no
// sign, octal "0" or width ("#" puts no "0x" before a zero). Such
// conversions can be repeated any number of times, so they are known here
// rather than asked of swprintf.
bool shows_nothing(const Conversion &s, long long width, long long precision, const Value &v) {
  if (s.kind != Kind::kInteger || precision != 0 || width > 0) return false;
  if (s.flags & (1u << 1 | 1u << 2)) return false; // "+", " "
  if (s.flags & kAlt && s.letter == L'o') return false;
  switch (s.arg) {
  case Arg::kLong:
    return v.l == 0;
  case Arg::kLongLong:
    return v.ll == 0;
  default:
    break;
  }
  // The length modifier cuts the value to its size.
  unsigned mask = s.length[0] == L'h' ? (s.length[1] == L'h' ? 0xffu : 0xffffu) : ~0u;
  return ((unsigned)v.i & mask) == 0;
}

// Whether the C library's padding arithmetic for a "0x" or "0b" prefix
// wraps: it takes the precision's digits, the prefix and a sign from the
// width in an int, and past INT_MIN that width turns huge and positive, so
// blanks fill the message before anything else.
bool prefix_wraps(const Conversion &s, bool left, long long width, long long precision,
                  const Value &v) {
  if (left || precision < INT_MAX - 3) return false;
  long long sign = 0;
  if (s.kind == Kind::kAddress) {
    if (!v.p) return false; // "(nil)"
    sign = s.flags & (1u << 1 | 1u << 2) ? 1 : 0;
  } else {
    bool prefixed = s.letter == L'x' || s.letter == L'X' || s.letter == L'b' || s.letter == L'B';
    if (s.kind != Kind::kInteger || !(s.flags & kAlt) || !prefixed) return false;
    if (s.arg == Arg::kLong ? v.l == 0 : s.arg == Arg::kLongLong ? v.ll == 0 : false) return false;
    unsigned mask = s.length[0] == L'h' ? (s.length[1] == L'h' ? 0xffu : 0xffffu) : ~0u;
    if (s.arg != Arg::kLong && s.arg != Arg::kLongLong && ((unsigned)v.i & mask) == 0) return false;
  }
  return width - precision - 2 - sign < INT_MIN;
}

// The bytes of an argument that make its value.
bool same_value(Arg arg, const Value &a, const Value &b) {
  switch (arg) {
  case Arg::kNone:
    return true;
  case Arg::kInt:
    return a.i == b.i;
  case Arg::kLong:
    return a.l == b.l;
  case Arg::kLongLong:
    return a.ll == b.ll;
  case Arg::kDouble:
    return !memcmp(&a.d, &b.d, sizeof a.d);
  case Arg::kLongDouble:
#if LDBL_MANT_DIG == 64
    return !memcmp(&a.ld, &b.ld, 10); // the rest is padding
#else
    return !memcmp(&a.ld, &b.ld, sizeof a.ld);
#endif
  case Arg::kPointer:
    return a.p == b.p;
  }
  return false;
}

// A conversion as formatted: what its text depends on. The text itself
// stays in the message, where it was put.
struct Recent {
  unsigned flags;
  wchar_t length[2], letter;
  Arg arg;
  bool positional, left, min_width;
  long long width, precision;
  Value value;
  unsigned start, count;

  bool same(const Recent &r) const {
    return flags == r.flags && length[0] == r.length[0] && length[1] == r.length[1] &&
           letter == r.letter && arg == r.arg && positional == r.positional && left == r.left &&
           min_width == r.min_width && width == r.width && precision == r.precision &&
           same_value(arg, value, r.value);
  }
};

// How many of the last conversions are remembered: a format that repeats
// one dear conversion, or cycles through a few, formats each once.
constexpr unsigned kRecent = 8;

struct Formatter {
  wchar_t *message;
  unsigned o = 0;
  va_list *list; // the arguments, one after the other
  Positions *at; // the arguments once the positional rules apply
  int next = 0;  // the arguments the conversions so far have taken
  int saved_errno;
  bool positional = false;
  bool stop_at_next = false; // the C library prints no further conversion
  const char *errno_text = nullptr;
  char errno_buffer[64];
  Recent recent[kRecent];
  unsigned recent_count = 0;

  // The text of %m, asked of the C library once per message: it may
  // allocate for a translation each time.
  const char *error_text() {
    if (!errno_text) errno_text = strerror_r(saved_errno, errno_buffer, sizeof errno_buffer);
    return errno_text;
  }

  const Recent *find(const Recent &key) const {
    unsigned n = recent_count < kRecent ? recent_count : kRecent;
    for (unsigned i = 0; i < n; i++)
      if (recent[i].same(key)) return &recent[i];
    return nullptr;
  }

  bool take(int position, Arg arg, Value *v) {
    if (!positional) {
      *v = fetch(list, arg);
      return true;
    }
    return at->take(position, v);
  }

  // Formats the conversion s; false where the message ends.
  bool convert(Conversion &s) {
    Value width{}, precision{}, value{};
    if (s.width_arg && !take(s.width_arg, Arg::kInt, &width)) return false;
    if (s.precision_arg && !take(s.precision_arg, Arg::kInt, &precision)) return false;
    if (s.kind == Kind::kCount) {
      // Never written through; taken only where the next argument follows it.
      if (!positional) fetch(list, Arg::kPointer);
      return true;
    }
    if (s.value_arg && !take(s.value_arg, s.arg, &value)) return false;
    long long w = s.width < 0 ? 0 : s.width, p = s.precision;
    bool left = s.flags & kLeft, min_width = false;
    if (s.width_arg) {
      // A negative width is a "-" flag and its size.
      w = width.i;
      if (w < 0) {
        left = true;
        w = -w;
        min_width = width.i == INT_MIN;
      }
    }
    if (s.precision_arg) p = precision.i < 0 ? -1 : precision.i;
    unsigned room = kMessageMax - o;
    wchar_t *out = message + o;
    if (s.kind == Kind::kPercent) {
      message[o++] = L'%';
      return true;
    }
    if (s.kind == Kind::kUnknown) {
      // Its own text, which the numbers only spell: passed as they came.
      int raw = s.width_arg ? width.i : (int)w;
      if (!s.width_arg && left) raw = -raw;
      // On LP64 the C library spells INT_MIN as an unsigned long, and then
      // prints only the literal text up to the next conversion.
      if (sizeof(long) == 8 && s.width_arg && width.i == INT_MIN) stop_at_next = true;
      int n = put(out, room, s, true, raw, s.precision_arg ? precision.i : (int)p, value);
      return advance(n);
    }
    Recent key{s.flags,    {s.length[0], s.length[1]},
               s.letter,   s.arg,
               positional, left,
               min_width,  w,
               p,          value,
               o,          0};
    if (const Recent *r = find(key)) {
      unsigned n = r->count < room ? r->count : room;
      wmemcpy(out, message + r->start, n);
      o += n;
      return true;
    }
    if (!format_one(s, out, room, left, min_width, w, p, value, &key.count)) return false;
    recent[recent_count++ % kRecent] = key;
    return true;
  }

  // Formats a conversion not remembered, its count of characters in count;
  // false where the message ends.
  bool format_one(const Conversion &s, wchar_t *out, unsigned room, bool left, bool min_width,
                  long long w, long long p, const Value &value, unsigned *count) {
    unsigned start = o;
    switch (s.kind) {
    case Kind::kErrno:
      if (s.flags & kAlt) break; // the error's name
      // The C library's %m is a narrow string, with the same widths. A
      // precision of 0 needs no text.
      o += put_narrow(out, room, left, min_width ? 0 : w, p, p == 0 ? "" : error_text());
      *count = o - start;
      return true;
    case Kind::kNarrow:
      // The C library takes INT_MIN, which stays negative when turned
      // round, as no width for a narrow string (not for "(null)").
      o += put_narrow(out, room, left, min_width && value.p ? 0 : w, p, (const char *)value.p);
      *count = o - start;
      return true;
    case Kind::kWide: {
      const wchar_t *text = (const wchar_t *)value.p;
      size_t length = !text   ? (p < 0 || p >= 6 ? 6 : 0)
                      : p < 0 ? wcslen(text)
                              : wcsnlen(text, (size_t)p);
      // INT_MIN, turned round, stays negative when no character is taken
      // from it: no padding.
      if (min_width && length == 0) w = 0;
      if (length == 0 && w == 0) {
        *count = 0;
        return true;
      }
      if (w > (long long)(room + length)) w = room + length;
      // What passes the room changes nothing, when it moves no padding.
      if (text && length > room && w <= room) p = room;
      break;
    }
    case Kind::kChar:
      if (w > room + 8) w = room + 8;
      break;
    default:
      if (prefix_wraps(s, left, w, p, value)) {
        wmemset(out, L' ', room); // and the rest does not fit
        o += room;
        return false;
      }
      limit(s, value, room, &w, &p);
      if (shows_nothing(s, w, p, value)) {
        *count = 0;
        return true;
      }
      break;
    }
    errno = saved_errno; // for %#m
    int n = put(out, room, s, positional, left ? -(int)w : (int)w, (int)p, value);
    if (!advance(n)) return false;
    *count = (unsigned)n;
    return true;
  }

  // Counts what put wrote; a NUL it wrote (%c of 0) ends the message.
  bool advance(int n) {
    if (n < 0) return false; // cut at the limit, or the C library's error
    for (int i = 0; i < n; i++)
      if (!message[o + i]) return false;
    o += (unsigned)n;
    return true;
  }
};

void format_limited(wchar_t *message, const wchar_t *format, va_list *list, Positions *at,
                    int saved_errno) {
  Formatter fm{message, 0, list, at, 0, saved_errno, false, false, nullptr, {}, {}, 0};
  const wchar_t *f = format;
  Conversion s;
  while (fm.o < kMessageMax) {
    while (*f && *f != L'%' && fm.o < kMessageMax) message[fm.o++] = *f++;
    if (*f != L'%' || fm.o == kMessageMax || fm.stop_at_next) return;
    if (!fm.positional) {
      Read r = read_sequential(f + 1, s, fm.next);
      if (r == Read::kError) return;
      if (r == Read::kPositional) {
        // The C library reads the format again from its first conversion
        // and fetches every argument again from the first.
        fm.positional = true;
        at->scan = wcschr(format, L'%');
      }
    }
    if (fm.positional) read_positional(f + 1, s, fm.next);
    if (!fm.convert(s)) return;
    if (!s.letter) return; // the format ended inside the conversion
    f = s.end;
  }
}

} // namespace

void format_checked(wchar_t *message, const wchar_t *format, va_list args) {
  int saved_errno = errno;
  va_list list;
  va_copy(list, args);
  Positions at;
  va_copy(at.list, args);
  format_limited(message, format, &list, &at, saved_errno);
  va_end(at.list);
  va_end(list);
  errno = saved_errno;
}
