// Reading a conversion: position, flags, width, precision, length and
// letter, with the sizes the C library gives the length modifiers.
#include "conversion.h"

#include <limits.h>
#include <stddef.h>

namespace wide_conversion {
namespace {

// The conversion letters; any other prints as its own text.
const struct Letters {
  const wchar_t *letters;
  Kind kind;
} kLetters[] = {
    {L"diouxXbB", Kind::kInteger}, {L"fFeEgGaA", Kind::kFloat}, {L"cC", Kind::kChar},
    {L"s", Kind::kNarrow},         {L"S", Kind::kWide},         {L"p", Kind::kAddress},
    {L"n", Kind::kCount},          {L"m", Kind::kErrno},        {L"%", Kind::kPercent},
};

// Reads a decimal number at *p. Returns false when it passes INT_MAX, where
// vswprintf fails.
bool read_number(const wchar_t *&p, long long *value) {
  long long v = 0;
  for (; *p >= L'0' && *p <= L'9'; p++) {
    v = v * 10 + (*p - L'0');
    if (v > INT_MAX) return false;
  }
  *value = v;
  return true;
}

// "N$" at p: the position N, or 0 (p unchanged) when p holds none.
bool read_position(const wchar_t *&p, int *position) {
  *position = 0;
  if (*p < L'1' || *p > L'9') return true;
  const wchar_t *q = p;
  long long n;
  if (!read_number(q, &n)) return false;
  if (*q != L'$') return true;
  *position = (int)n;
  p = q + 1;
  return true;
}

} // namespace

bool parse_conversion(const wchar_t *p, Conversion &s, int &next, bool &numbered) {
  s = Conversion{};
  s.width = s.precision = -1;
  if (!read_position(p, &s.value_arg)) return false;
  numbered |= s.value_arg != 0;
  for (const wchar_t *flag; *p && (flag = wcschr(kFlagChars, *p)); p++)
    s.flags |= 1u << (flag - kFlagChars);
  if (*p == L'*') {
    p++;
    if (!read_position(p, &s.width_arg)) return false;
    numbered |= s.width_arg != 0;
    if (!s.width_arg) s.width_arg = next++;
  } else if (*p >= L'1' && *p <= L'9' && !read_number(p, &s.width)) {
    return false;
  }
  if (*p == L'.') {
    p++;
    if (*p == L'*') {
      p++;
      if (!read_position(p, &s.precision_arg)) return false;
      numbered |= s.precision_arg != 0;
      if (!s.precision_arg) s.precision_arg = next++;
    } else if (!read_number(p, &s.precision)) {
      return false;
    }
  }
  // The C library's sizes: "ll", "L" and "q" mean long long and long double.
  bool is_long = false, is_long_double = false;
  const wchar_t *length = p;
  switch (*p) {
  case L'h':
    p += p[1] == L'h' ? 2 : 1;
    break;
  case L'l':
    if (p[1] == L'l') {
      p += 2;
      is_long = is_long_double = true;
    } else {
      p++;
      is_long = true;
    }
    break;
  case L'L':
  case L'q':
    p++;
    is_long = is_long_double = true;
    break;
  case L'j':
  case L'z':
  case L'Z':
  case L't': {
    size_t size = *p == L'j' ? sizeof(intmax_t) : *p == L't' ? sizeof(ptrdiff_t) : sizeof(size_t);
    p++;
    is_long_double = size > sizeof(long);
    is_long = size > sizeof(int);
    break;
  }
  }
  for (int i = 0; i < 2 && length + i < p; i++) s.length[i] = length[i];
  s.letter = *p;
  if (!*p) return false; // the format ends inside the conversion
  s.end = p + 1;
  s.kind = Kind::kUnknown;
  for (const Letters &l : kLetters)
    if (wcschr(l.letters, *p)) s.kind = l.kind;
  if (s.kind == Kind::kNarrow && is_long) s.kind = Kind::kWide;
  switch (s.kind) {
  case Kind::kInteger:
    s.arg = is_long_double ? Arg::kLongLong : is_long ? Arg::kLong : Arg::kInt;
    break;
  case Kind::kFloat:
    s.arg = is_long_double ? Arg::kLongDouble : Arg::kDouble;
    break;
  case Kind::kChar:
    s.arg = Arg::kInt;
    break; // an int, or a wint_t of the same size
  case Kind::kNarrow:
  case Kind::kWide:
  case Kind::kAddress:
  case Kind::kCount:
    s.arg = Arg::kPointer;
    break;
  default:
    break;
  }
  if (s.arg != Arg::kNone && !s.value_arg) s.value_arg = next++;
  return true;
}

} // namespace wide_conversion
