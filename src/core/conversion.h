// One conversion of a wide printf format, read as the C library reads it.
#pragma once

#include <stdint.h>
#include <wchar.h>

namespace wide_conversion {

// The argument a conversion takes, as va_arg must fetch it.
enum class Arg : uint8_t {
  kNone,
  kInt,
  kLong,
  kLongLong,
  kDouble,
  kLongDouble,
  kPointer, // any pointer: %s, %ls, %p, %n
};

enum class Kind : uint8_t {
  kInteger, // d i o u x X b B
  kFloat,   // f F e E g G a A
  kChar,    // c C
  kNarrow,  // s
  kWide,    // ls S
  kAddress, // p
  kCount,   // n
  kErrno,   // m
  kPercent, // %
  kUnknown, // printed as its own text by the C library
};

// The flag characters; Conversion::flags has bit i for kFlagChars[i].
inline constexpr wchar_t kFlagChars[] = L"-+ #0'I";
enum : unsigned { kLeft = 1u << 0, kAlt = 1u << 3 };

struct Conversion {
  const wchar_t *end; // past the conversion character
  unsigned flags;
  long long width, precision;              // -1: none
  int width_arg, precision_arg, value_arg; // argument positions, 0: none
  wchar_t length[2];                       // the length modifier as written
  wchar_t letter;
  Kind kind;
  Arg arg;
};

// Parses the conversion after a "%" at p; next is the position the next
// unnumbered argument takes, and numbered is set when the conversion names
// one. Returns false where vswprintf stops with an error: the format ends
// inside the conversion, or a number passes INT_MAX.
bool parse_conversion(const wchar_t *p, Conversion &s, int &next, bool &numbered);

} // namespace wide_conversion
