// One conversion of a wide printf format, read as the C library reads it.
//
// The C library reads a format by one of two sets of rules. It starts with
// its sequential rules; at the first conversion that names an argument by
// position ("%2$d", "*3$"), or one it does not know ("%y", "%hf"), it reads
// the whole format again by its positional rules, fetches every argument by
// the types that reading gives, and prints the rest of the format from that
// conversion on by those rules. The two differ in what they fetch ("%Ls" is
// a wide string in the first, a narrow one in the second), in what a number
// past INT_MAX does (an error, or nothing), in padding, and in how a
// conversion they cannot print shows.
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
  kUnknown, // shown as "%", its flags, width and precision, and its letter
};

// The flag characters; Conversion::flags has bit i for kFlagChars[i].
inline constexpr wchar_t kFlagChars[] = L"-+ #0'I";
enum : unsigned { kLeft = 1u << 0, kAlt = 1u << 3, kZero = 1u << 4 };

struct Conversion {
  const wchar_t *end;                      // past the conversion (at the NUL for an unfinished one)
  unsigned flags;                          // kZero only where the padding is zeros
  long long width, precision;              // -1: none
  int width_arg, precision_arg, value_arg; // argument positions from 1, 0: none
  wchar_t length[2];                       // the length modifier as written
  wchar_t letter;                          // 0 where the format ends inside it
  Kind kind;
  Arg arg;
};

enum class Read : uint8_t {
  kDone,       // s holds the conversion
  kError,      // the C library stops the message here
  kPositional, // from here on the positional rules apply
};

// Reads the conversion after a "%" at p by the sequential rules; next is the
// count of arguments taken so far and is advanced by those s takes.
Read read_sequential(const wchar_t *p, Conversion &s, int &next);

// Reads the conversion after a "%" at p by the positional rules, which have
// no errors; next is as above, for the conversions that name no position.
void read_positional(const wchar_t *p, Conversion &s, int &next);

} // namespace wide_conversion
