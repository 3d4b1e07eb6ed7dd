// Reading a conversion: position, flags, width, precision, length and
// letter, by the C library's sequential or positional rules, with the sizes
// it gives the length modifiers.
#include "conversion.h"

#include <limits.h>
#include <stddef.h>

namespace wide_conversion {
namespace {

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A decimal number at p, which holds a digit: its value, or -1 past
// INT_MAX. Every digit is read either way.
int read_int(const wchar_t *&p) {
  int v = *p - L'0';
  while (is_digit(*++p)) {
    if (v < 0) continue;
    int digit = *p - L'0';
    v = v > (INT_MAX - digit) / 10 ? -1 : v * 10 + digit;
  }
  return v;
}

// The bit of a flag character in Conversion::flags, 0 for any other.
unsigned flag_bit(wchar_t c) {
  switch (c) {
  case L'-':
    return 1u << 0;
  case L'+':
    return 1u << 1;
  case L' ':
    return 1u << 2;
  case L'#':
    return 1u << 3;
  case L'0':
    return 1u << 4;
  case L'\'':
    return 1u << 5;
  case L'I':
    return 1u << 6;
  }
  return 0;
}

// The conversion letters; any other is one the C library does not know.
Kind kind_of(wchar_t letter) {
  switch (letter) {
  case L'd':
  case L'i':
  case L'o':
  case L'u':
  case L'x':
  case L'X':
  case L'b':
  case L'B':
    return Kind::kInteger;
  case L'f':
  case L'F':
  case L'e':
  case L'E':
  case L'g':
  case L'G':
  case L'a':
  case L'A':
    return Kind::kFloat;
  case L'c':
  case L'C':
    return Kind::kChar;
  case L's':
    return Kind::kNarrow;
  case L'S':
    return Kind::kWide;
  case L'p':
    return Kind::kAddress;
  case L'n':
    return Kind::kCount;
  case L'm':
    return Kind::kErrno;
  case L'%':
    return Kind::kPercent;
  }
  return Kind::kUnknown;
}

bool in(const wchar_t *set, wchar_t c) {
  for (; *set; set++)
    if (*set == c) return true;
  return false;
}

// What the length modifier at p says; p is moved past it.
struct Length {
  bool is_short, is_char, is_long, is_long_double;
};

// The sizes of z, t and j, as both sets of rules take them.
void sized(Length &l, size_t size, bool sequential) {
  l.is_long = size > sizeof(int);
  // The positional rules give a long long only where long is narrower.
  l.is_long_double = size > sizeof(long) && (sequential || LONG_MAX != LLONG_MAX);
}

Length read_length(const wchar_t *&p, Conversion &s, bool sequential) {
  Length l{};
  const wchar_t *start = p;
  switch (*p) {
  case L'h':
    if (*++p == L'h') {
      p++;
      l.is_char = true;
    } else {
      l.is_short = true;
    }
    break;
  case L'l':
    l.is_long = true;
    if (*++p == L'l') {
      p++;
      l.is_long_double = true;
    }
    break;
  case L'L':
  case L'q':
    p++;
    // The sequential rules take these as "ll"; the positional ones as a
    // long double for floats only, and as nothing wider for integers where
    // long already has 64 bits.
    l.is_long_double = true;
    l.is_long = sequential;
    break;
  case L'z':
  case L'Z':
    p++;
    sized(l, sizeof(size_t), sequential);
    break;
  case L't':
    p++;
    sized(l, sizeof(ptrdiff_t), sequential);
    break;
  case L'j':
    p++;
    sized(l, sizeof(intmax_t), sequential);
    break;
  }
  for (int i = 0; i < 2 && start + i < p; i++) s.length[i] = start[i];
  return l;
}

// Kind and argument of the letter at p, and the position of the argument.
void finish(const wchar_t *p, Conversion &s, const Length &l, int &next) {
  s.letter = *p;
  s.end = *p ? p + 1 : p;
  s.kind = kind_of(*p);
  if (s.kind == Kind::kNarrow && l.is_long) s.kind = Kind::kWide;
  switch (s.kind) {
  case Kind::kInteger:
    s.arg = l.is_long_double && LONG_MAX != LLONG_MAX ? Arg::kLongLong
            : l.is_long                               ? Arg::kLong
                                                      : Arg::kInt;
    break;
  case Kind::kFloat:
    s.arg = l.is_long_double ? Arg::kLongDouble : Arg::kDouble;
    break;
  case Kind::kChar:
    s.arg = Arg::kInt; // an int, or a wint_t of the same size
    break;
  case Kind::kNarrow:
  case Kind::kWide:
  case Kind::kAddress:
  case Kind::kCount:
    s.arg = Arg::kPointer;
    break;
  default:
    s.arg = Arg::kNone;
    s.value_arg = 0;
    return;
  }
  if (!s.value_arg) s.value_arg = ++next;
}

} // namespace

Read read_sequential(const wchar_t *p, Conversion &s, int &next) {
  s = Conversion{};
  s.width = s.precision = -1;
  const int first = next;
  while (unsigned bit = flag_bit(*p)) s.flags |= bit, p++;
  if (*p == L'*') {
    const wchar_t *q = ++p;
    if (is_digit(*q)) {
      int position = read_int(q);
      if (position < 0) return Read::kError;
      if (position && *q == L'$') return next = first, Read::kPositional;
    }
    s.width_arg = ++next;
  } else if (is_digit(*p)) {
    int width = read_int(p);
    if (width < 0) return Read::kError;
    if (*p == L'$') return next = first, Read::kPositional;
    s.width = width;
  }
  if (*p == L'.') {
    if (*++p == L'*') {
      const wchar_t *q = ++p;
      if (is_digit(*q)) {
        int position = read_int(q);
        if (position < 0) return Read::kError;
        if (position && *q == L'$') return next = first, Read::kPositional;
      }
      s.precision_arg = ++next;
    } else if (is_digit(*p)) {
      int precision = read_int(p);
      if (precision < 0) return Read::kError;
      s.precision = precision;
    } else {
      s.precision = 0;
    }
  }
  Length l = read_length(p, s, true);
  wchar_t c = *p;
  if (!c) return Read::kError; // the format ends inside the conversion
  // A letter it does not know, or one its sequential rules do not take
  // after this length modifier, sends the C library to its positional rules.
  bool one_h = s.length[0] == L'h' && !s.length[1];
  if (kind_of(c) == Kind::kUnknown || (one_h && in(L"fFeEgGaAcCsSpm", c)))
    return next = first, Read::kPositional;
  if (s.flags & kLeft) s.flags &= ~kZero;
  finish(p, s, l, next);
  return Read::kDone;
}

void read_positional(const wchar_t *p, Conversion &s, int &next) {
  s = Conversion{};
  s.width = s.precision = -1;
  if (is_digit(*p)) {
    const wchar_t *q = p;
    int position = read_int(q);
    if (position && *q == L'$') {
      p = q + 1;
      if (position > 0) s.value_arg = position;
    }
  }
  while (unsigned bit = flag_bit(*p)) s.flags |= bit, p++;
  if (s.flags & kLeft) s.flags &= ~kZero;
  // "*N$", or a "*" that takes the next argument (a bad "N$" after it is
  // then read again as the rest of the conversion).
  auto star = [&](int *arg) {
    const wchar_t *q = p;
    if (is_digit(*q)) {
      int position = read_int(q);
      if (position && *q == L'$' && position > 0) {
        *arg = position;
        p = q + 1;
        return;
      }
    }
    *arg = ++next;
  };
  if (*p == L'*') {
    p++;
    star(&s.width_arg);
  } else if (is_digit(*p)) {
    int width = read_int(p);
    if (width >= 0) s.width = width;
  }
  if (*p == L'.') {
    if (*++p == L'*') {
      p++;
      star(&s.precision_arg);
    } else if (is_digit(*p)) {
      int precision = read_int(p);
      if (precision >= 0) s.precision = precision;
    } else {
      s.precision = 0;
    }
  }
  Length l = read_length(p, s, false);
  finish(p, s, l, next);
}

} // namespace wide_conversion
