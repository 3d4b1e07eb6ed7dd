// The general message formatter. A format is first read without its
// arguments: one with nothing this file must limit (no %n, star, huge width
// or precision, narrow %s, nothing unreadable) goes to vswprintf whole, as
// it always did. Any other is formatted one conversion at a time, each by
// swprintf with its own argument, so the module decides what a %n, a width,
// a precision and a narrow string may cost, and the text of every other
// conversion is still the C library's.
#include "format_checked.h"

#include <errno.h>
#include <float.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "conversion.h"
#include "message.h"

namespace {

using namespace wide_conversion;

// Formats that need at most this much width or precision, and nothing
// else this file limits, go to vswprintf as they are.
constexpr long long kPlainLimit = 1000;

bool needs_limits(const Conversion &s) {
  return s.kind == Kind::kCount || s.kind == Kind::kNarrow || s.width_arg || s.precision_arg ||
         s.width > kPlainLimit || s.precision > kPlainLimit;
}

struct Scan {
  bool plain;    // vswprintf may format it whole
  bool numbered; // it names arguments by position
};

Scan scan(const wchar_t *f) {
  int next = 1;
  Scan result{true, false};
  Conversion s;
  while ((f = wcschr(f, L'%'))) {
    if (!parse_conversion(f + 1, s, next, result.numbered)) {
      result.plain = false;
      break;
    }
    result.plain &= !needs_limits(s);
    f = s.end;
  }
  return result;
}

union Value {
  int i;
  long l;
  long long ll;
  double d;
  long double ld;
  const void *p;
};

// The arguments: fetched one after the other, or, in a format with numbered
// arguments, all at first by position (a position no conversion names is
// taken as an int, as the C library does).
constexpr int kMaxNumbered = 64;

struct Arguments {
  va_list *list;
  bool numbered;
  int count = 0;
  Value value[kMaxNumbered + 1];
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

void note(Arg *types, int position, Arg arg, int *count) {
  if (position > kMaxNumbered) return;
  if (types[position] == Arg::kNone) types[position] = arg;
  if (position > *count) *count = position;
}

void fetch_numbered(Arguments &a, const wchar_t *f) {
  Arg types[kMaxNumbered + 1] = {};
  int next = 1;
  bool numbered = true;
  Conversion s;
  a.count = 0;
  while ((f = wcschr(f, L'%')) && parse_conversion(f + 1, s, next, numbered)) {
    if (s.width_arg) note(types, s.width_arg, Arg::kInt, &a.count);
    if (s.precision_arg) note(types, s.precision_arg, Arg::kInt, &a.count);
    if (s.value_arg) note(types, s.value_arg, s.arg, &a.count);
    f = s.end;
  }
  for (int i = 1; i <= a.count; i++) a.value[i] = fetch(a.list, types[i]);
}

// The argument at position, or false past what a numbered format may name.
bool take(Arguments &a, int position, Arg arg, Value *v) {
  if (!a.numbered) {
    *v = fetch(a.list, arg);
    return true;
  }
  if (position > a.count) return false;
  *v = a.value[position];
  return true;
}

// Digits a long double's exact decimal form can need. The 80-bit format's
// are counted from its bits (a tiny value has thousands); every other long
// double is one or two doubles, whose forms need fewer than 1500.
long long exact_digits(const Conversion &s, const Value &v) {
#if LDBL_MANT_DIG == 64
  if (s.arg == Arg::kLongDouble) {
    // 64 bits of mantissa, then sign and 15 bits of exponent (x87).
    uint64_t mantissa;
    uint16_t top;
    memcpy(&mantissa, &v.ld, sizeof mantissa);
    memcpy(&top, (const char *)&v.ld + sizeof mantissa, sizeof top);
    if (!mantissa) return 0;
    int exponent = top & 0x7fff;
    // The value is mantissa * 2^(lowest - ctz), where lowest is the
    // place of the mantissa's last bit.
    long long lowest = (exponent ? exponent : 1) - 16383 - 63;
    // In two halves: a 64-bit count would need libgcc on 32-bit x86.
    uint32_t low = (uint32_t)mantissa;
    int zeros = low ? __builtin_ctz(low) : 32 + __builtin_ctz((uint32_t)(mantissa >> 32));
    long long fraction_bits = -(lowest + zeros);
    if (fraction_bits < 0) fraction_bits = 0;
    // Each binary fraction digit adds one decimal one; the integer part
    // has about log10(2) digits per bit.
    int integer_bits = (int)lowest + 64; // at most 16385: the product fits an int
    return fraction_bits + (integer_bits > 0 ? integer_bits * 30103 / 100000 + 2 : 1);
  }
#else
  (void)s;
  (void)v;
#endif
  return 1500;
}

bool not_finite(const Conversion &s, const Value &v) {
  if (s.arg == Arg::kLongDouble) return __builtin_isinf(v.ld) || __builtin_isnan(v.ld);
  return __builtin_isinf(v.d) || __builtin_isnan(v.d);
}

// Width and precision reduced as far as the kept characters allow. room is
// what is left of the message. A precision that only adds zeros the message
// cannot show is cut to what still shows them all, and the width loses the
// same count, so the padding stays as it was; then a width is cut to the
// room past the longest text the conversion can have.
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
  case Kind::kFloat: {
    long long digits = exact_digits(s, v);
    keep = digits > 600 ? digits + 8 : 600;
    zeros_shown = !not_finite(s, v) && (s.flags & kAlt || (s.letter != L'g' && s.letter != L'G'));
    break;
  }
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

// Puts the conversion's text at out, at most room characters. Returns the
// count written, or -1 when the message ends here.
int put(wchar_t *out, unsigned room, const Conversion &s, long long width, long long precision,
        const Value &v) {
  wchar_t format[16], *p = format;
  *p++ = L'%';
  for (unsigned i = 0; kFlagChars[i]; i++)
    if (s.flags & 1u << i) *p++ = kFlagChars[i];
  *p++ = L'*';
  *p++ = L'.';
  *p++ = L'*';
  for (wchar_t c : s.length)
    if (c) *p++ = c;
  *p++ = s.letter;
  *p = 0;
  int w = width < 0 ? 0 : (int)width, pr = (int)precision;
  size_t size = room + 1;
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
size_t next_char(const char *s, mbstate_t *state, wchar_t *c) {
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
// blanks to the width. Returns the count written.
unsigned put_narrow(wchar_t *out, unsigned room, const Conversion &s, long long width,
                    long long precision, const char *text) {
  if (!text) text = precision < 0 || precision >= 6 ? "(null)" : "";
  long long count = 0;
  mbstate_t state{};
  wchar_t c;
  for (const char *p = text; precision < 0 || count < precision; count++) {
    size_t n = next_char(p, &state, &c);
    if (!n) break;
    p += n;
  }
  long long pad = width > count ? width - count : 0;
  if (pad > room) pad = room;
  unsigned o = 0;
  if (!(s.flags & kLeft))
    while (o < pad) out[o++] = L' ';
  state = mbstate_t{};
  for (long long i = 0; i < count && o < room; i++) {
    text += next_char(text, &state, &c);
    out[o++] = c;
  }
  if (s.flags & kLeft)
    for (long long i = 0; i < pad && o < room; i++) out[o++] = L' ';
  return o;
}

void format_limited(wchar_t *message, const wchar_t *f, bool numbered_format, va_list *list,
                    int saved_errno) {
  Arguments a;
  a.list = list;
  a.numbered = numbered_format;
  if (a.numbered) fetch_numbered(a, f);
  unsigned o = 0;
  int next = 1;
  bool numbered = false;
  Conversion s;
  while (o < kMessageMax) {
    while (*f && *f != L'%' && o < kMessageMax) message[o++] = *f++;
    if (*f != L'%' || o == kMessageMax) return;
    if (!parse_conversion(f + 1, s, next, numbered)) return;
    f = s.end;
    Value width{}, precision{}, value{};
    if (s.width_arg && !take(a, s.width_arg, Arg::kInt, &width)) return;
    if (s.precision_arg && !take(a, s.precision_arg, Arg::kInt, &precision)) return;
    if (s.value_arg && !take(a, s.value_arg, s.arg, &value)) return;
    long long w = s.width, p = s.precision;
    if (s.width_arg) {
      // A negative width is a "-" flag and its size.
      w = width.i;
      if (w < 0) {
        s.flags |= kLeft;
        w = -w;
      }
    }
    if (s.precision_arg) p = precision.i < 0 ? -1 : precision.i;
    unsigned room = kMessageMax - o;
    switch (s.kind) {
    case Kind::kCount:
      continue; // never written through
    case Kind::kPercent:
      message[o++] = L'%';
      continue;
    case Kind::kNarrow:
      o += put_narrow(message + o, room, s, w, p, (const char *)value.p);
      continue;
    case Kind::kWide: {
      const wchar_t *text = (const wchar_t *)value.p;
      size_t length = !text   ? (p < 0 || p >= 6 ? 6 : 0)
                      : p < 0 ? wcslen(text)
                              : wcsnlen(text, (size_t)p);
      if (w > (long long)(room + length)) w = room + length;
      break;
    }
    case Kind::kChar:
      if (w > room + 8) w = room + 8;
      break;
    case Kind::kUnknown:
      break; // its own text, whatever the numbers
    default:
      limit(s, value, room, &w, &p);
      break;
    }
    errno = saved_errno; // for %m
    int n = put(message + o, room, s, w, p, value);
    if (n < 0) return; // cut at the limit, or the C library's error
    o += (unsigned)n;
  }
}

} // namespace

void format_checked(wchar_t *message, const wchar_t *format, va_list args) {
  Scan found = scan(format);
  if (found.plain) {
    vswprintf(message, kMessageChars - 1, format, args);
    return;
  }
  int saved_errno = errno;
  va_list list;
  va_copy(list, args);
  format_limited(message, format, found.numbered, &list, saved_errno);
  va_end(list);
  errno = saved_errno;
}
