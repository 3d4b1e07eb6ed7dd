// The conversions a WriteToLog format may hold, and what each wants as its
// argument: the one table that the checked C++ front end (VornDebug.hpp) and
// the checker for C sources (vornlint) both read, so that they agree.
//
// A format is wide and printf-style, formatted by glibc's vswprintf: %s takes
// a narrow string, %ls a wide one, and "l" means long. Everything here is
// constexpr and needs no library.
#ifndef VORNFORMAT_HPP
#define VORNFORMAT_HPP

namespace vorn::format {

// Length modifiers; q is glibc's ll, Z its z.
enum class Length : unsigned char { none, hh, h, l, ll, q, j, z, Z, t, L };

// What a conversion consumes.
enum class Wants : unsigned char {
  nothing, // %% and %m
  int_,    // int, or a narrower integer, which is promoted to int
  long_,
  long_long,
  intmax,
  size,
  ptrdiff,
  wint,
  double_, // double, or float, which is promoted to double
  long_double,
  narrow_string,
  wide_string,
  pointer,
};

// The text a report gives for each Wants, by name: VORN_FORMAT_WANTS_##name.
#define VORN_FORMAT_WANTS_nothing "no argument"
#define VORN_FORMAT_WANTS_int_ "int"
#define VORN_FORMAT_WANTS_long_ "long"
#define VORN_FORMAT_WANTS_long_long "long long"
#define VORN_FORMAT_WANTS_intmax "intmax_t"
#define VORN_FORMAT_WANTS_size "size_t"
#define VORN_FORMAT_WANTS_ptrdiff "ptrdiff_t"
#define VORN_FORMAT_WANTS_wint "wint_t"
#define VORN_FORMAT_WANTS_double_ "double"
#define VORN_FORMAT_WANTS_long_double "long double"
#define VORN_FORMAT_WANTS_narrow_string "const char * (a narrow string)"
#define VORN_FORMAT_WANTS_wide_string "const wchar_t * (a wide string)"
#define VORN_FORMAT_WANTS_pointer "a pointer"

// When a row's hint applies: what the argument given was. The hints name what
// code written for UEFI firmware, where these conversions mean something
// else, probably meant.
enum class HintWhen : unsigned char { never, given_64_bit_integer, given_string, given_pointer };

// Every conversion, one row each: ROW_(length, letter, wants, text,
// hint_when, hint). The letter is a bare token (d, x, s); text is the
// conversion as written, without flags, width or precision. The texts are
// literals so that the C++ front end's compile errors can show them.
#define VORN_FORMAT_NO_HINT(letter) ""
#define VORN_FORMAT_LONG_HINT(letter)                                                              \
  "l means long, 32 bits on i686 and PowerPC; for a 64-bit value use %ll" letter
#define VORN_FORMAT_INTEGER(ROW_, len, wants, m, when, HINT_)                                      \
  ROW_(len, d, wants, "%" m "d", when, HINT_("d"))                                                 \
  ROW_(len, i, wants, "%" m "i", when, HINT_("i"))                                                 \
  ROW_(len, o, wants, "%" m "o", when, HINT_("o"))                                                 \
  ROW_(len, u, wants, "%" m "u", when, HINT_("u"))                                                 \
  ROW_(len, x, wants, "%" m "x", when, HINT_("x"))                                                 \
  ROW_(len, X, wants, "%" m "X", when, HINT_("X"))                                                 \
  ROW_(len, b, wants, "%" m "b", when, HINT_("b"))                                                 \
  ROW_(len, B, wants, "%" m "B", when, HINT_("B"))
#define VORN_FORMAT_FLOATING(ROW_, len, wants, m)                                                  \
  ROW_(len, f, wants, "%" m "f", never, "")                                                        \
  ROW_(len, F, wants, "%" m "F", never, "")                                                        \
  ROW_(len, e, wants, "%" m "e", never, "")                                                        \
  ROW_(len, E, wants, "%" m "E", never, "")                                                        \
  ROW_(len, g, wants, "%" m "g", given_pointer,                                                    \
       "%" m "g formats a double here; for a GUID print its fields with "                          \
       "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x")                                         \
  ROW_(len, G, wants, "%" m "G", given_pointer,                                                    \
       "%" m "G formats a double here; for a GUID print its fields with "                          \
       "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X")                                         \
  ROW_(len, a, wants, "%" m "a", given_string,                                                     \
       "%" m "a formats a hex float here; for an ASCII string use %s")                             \
  ROW_(len, A, wants, "%" m "A", given_string,                                                     \
       "%" m "A formats a hex float here; for an ASCII string use %s")
#define VORN_FORMAT_CONVERSIONS(ROW_)                                                              \
  VORN_FORMAT_INTEGER(ROW_, none, int_, "", never, VORN_FORMAT_NO_HINT)                            \
  VORN_FORMAT_INTEGER(ROW_, hh, int_, "hh", never, VORN_FORMAT_NO_HINT)                            \
  VORN_FORMAT_INTEGER(ROW_, h, int_, "h", never, VORN_FORMAT_NO_HINT)                              \
  VORN_FORMAT_INTEGER(ROW_, l, long_, "l", given_64_bit_integer, VORN_FORMAT_LONG_HINT)            \
  VORN_FORMAT_INTEGER(ROW_, ll, long_long, "ll", never, VORN_FORMAT_NO_HINT)                       \
  VORN_FORMAT_INTEGER(ROW_, q, long_long, "q", never, VORN_FORMAT_NO_HINT)                         \
  VORN_FORMAT_INTEGER(ROW_, j, intmax, "j", never, VORN_FORMAT_NO_HINT)                            \
  VORN_FORMAT_INTEGER(ROW_, z, size, "z", never, VORN_FORMAT_NO_HINT)                              \
  VORN_FORMAT_INTEGER(ROW_, Z, size, "Z", never, VORN_FORMAT_NO_HINT)                              \
  VORN_FORMAT_INTEGER(ROW_, t, ptrdiff, "t", never, VORN_FORMAT_NO_HINT)                           \
  VORN_FORMAT_FLOATING(ROW_, none, double_, "")                                                    \
  VORN_FORMAT_FLOATING(ROW_, l, double_, "l")                                                      \
  VORN_FORMAT_FLOATING(ROW_, L, long_double, "L")                                                  \
  ROW_(none, c, int_, "%c", never, "")                                                             \
  ROW_(l, c, wint, "%lc", never, "")                                                               \
  ROW_(none, C, wint, "%C", never, "")                                                             \
  ROW_(none, s, narrow_string, "%s", given_string,                                                 \
       "%s takes a narrow string here; for a wide string use %ls")                                 \
  ROW_(l, s, wide_string, "%ls", never, "")                                                        \
  ROW_(none, S, wide_string, "%S", never, "")                                                      \
  ROW_(none, p, pointer, "%p", never, "")                                                          \
  ROW_(none, m, nothing, "%m", never, "")

// What is wrong with a conversion that no argument can fix, with the text
// both checkers report: X(name, text). The firmware ones are conversions in
// UEFI firmware code that mean nothing, or something else, here.
#define VORN_FORMAT_PROBLEMS(X)                                                                    \
  X(ends_inside, "the format ends inside a conversion")                                            \
  X(unknown, "no conversion has this letter")                                                      \
  X(bad_length, "this length modifier does not apply to the conversion")                           \
  X(rejected_n, "%n writes through a pointer, and no logging call needs that")                     \
  X(positional, "numbered arguments (%1$d) are not supported")                                     \
  X(firmware_r, "%r is no conversion here (in UEFI firmware it prints an EFI_STATUS); "            \
                "for a status use %#x")                                                            \
  X(firmware_t, "t is the ptrdiff_t length modifier here (in UEFI firmware %t prints an "          \
                "EFI_TIME); print the fields of the time with %u")

// A narrow literal as the format: WriteToLog reads it as wide characters,
// four bytes to a character, so its line is garbage.
#define VORN_FORMAT_NARROW_LITERAL                                                                 \
  "the format is a narrow string literal, which WriteToLog reads as wide characters; "             \
  "write it as L\"...\""

struct Conversion {
  Length length;
  char letter;
  Wants wants;
  const char *text;
  const char *wants_text;
  HintWhen hint_when;
  const char *hint;
};

#define VORN_FORMAT_ROW(len, letter, wants, text, when, hint)                                      \
  {Length::len, #letter[0], Wants::wants, text, VORN_FORMAT_WANTS_##wants, HintWhen::when, hint},
inline constexpr Conversion kConversions[] = {VORN_FORMAT_CONVERSIONS(VORN_FORMAT_ROW)};
#undef VORN_FORMAT_ROW

// A key that names one row: its length modifier and letter.
constexpr int key(Length length, char letter) {
  return static_cast<int>(length) * 256 + static_cast<unsigned char>(letter);
}

// What a parsed conversion is.
enum class Status : unsigned char {
  ok,          // a row of the table
  percent,     // %%
  ends_inside, // the format ends before the letter
  unknown,     // a letter that is no conversion
  bad_length,  // a known letter with a length modifier it does not take
  rejected_n,  // %n
  positional,  // %1$d: numbered arguments are not supported
};

struct Spec {
  Status status = Status::ok;
  bool star_width = false;     // the width is a * and consumes an int first
  bool star_precision = false; // the same for the precision
  Length length = Length::none;
  char letter = 0;    // the letter as an ASCII char, or 0 past ASCII
  int row = -1;       // index into kConversions when status is ok
  unsigned begin = 0; // offset of the % in the format
  unsigned end = 0;   // offset just past the conversion
};

constexpr bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }

// Parses the conversion whose % is at f[at], in a format of n characters.
template <typename Char> constexpr Spec parse(const Char *f, unsigned n, unsigned at) {
  Spec s;
  s.begin = at;
  unsigned i = at + 1;
  auto c = [&](unsigned k) -> unsigned { return k < n ? static_cast<unsigned>(f[k]) : 0u; };
  auto finish = [&](Status status) {
    s.status = status;
    s.end = i < n ? i + 1 : n;
    return s;
  };
  if (c(i) == '%') return finish(Status::percent);
  // A number followed by $ numbers the argument.
  unsigned k = i;
  while (is_digit(c(k))) k++;
  if (k > i && c(k) == '$') return (i = k, finish(Status::positional));
  while (c(i) == '-' || c(i) == '+' || c(i) == ' ' || c(i) == '#' || c(i) == '0' || c(i) == '\'' ||
         c(i) == 'I')
    i++;
  // A width or precision: digits, or a * (which takes an int) that a number
  // and $ would make a numbered argument. False for that numbered form.
  auto field = [&](bool &star) {
    star = c(i) == '*';
    if (star) i++;
    while (is_digit(c(i))) i++;
    return !(star && c(i) == '$' && is_digit(c(i - 1)));
  };
  if (!field(s.star_width)) return finish(Status::positional);
  if (c(i) == '.') {
    i++;
    if (!field(s.star_precision)) return finish(Status::positional);
  }
  // Length modifiers: a doubled h or l is one modifier of its own.
  struct Modifier {
    char letter;
    Length single, doubled;
  };
  constexpr Modifier kModifiers[] = {
      {'h', Length::h, Length::hh},   {'l', Length::l, Length::ll},
      {'q', Length::q, Length::none}, {'j', Length::j, Length::none},
      {'z', Length::z, Length::none}, {'Z', Length::Z, Length::none},
      {'t', Length::t, Length::none}, {'L', Length::L, Length::none}};
  for (const Modifier &m : kModifiers) {
    if (c(i) != static_cast<unsigned>(m.letter)) continue;
    bool doubled = m.doubled != Length::none && c(i + 1) == c(i);
    s.length = doubled ? m.doubled : m.single;
    i += doubled ? 2 : 1;
    break;
  }
  if (i >= n) return finish(Status::ends_inside);
  unsigned letter = c(i);
  s.letter = letter < 128 ? static_cast<char>(letter) : 0;
  if (letter == 'n') return finish(Status::rejected_n);
  bool known = false;
  for (unsigned r = 0; r < sizeof kConversions / sizeof kConversions[0]; r++) {
    if (kConversions[r].letter != static_cast<char>(letter) || letter >= 128) continue;
    known = true;
    if (kConversions[r].length == s.length) {
      s.row = static_cast<int>(r);
      return finish(Status::ok);
    }
  }
  return finish(known ? Status::bad_length : Status::unknown);
}

enum class Problem : unsigned char {
  none,
#define VORN_FORMAT_PROBLEM_NAME(name, text) name,
  VORN_FORMAT_PROBLEMS(VORN_FORMAT_PROBLEM_NAME)
#undef VORN_FORMAT_PROBLEM_NAME
};

inline constexpr const char *kProblemTexts[] = {"",
#define VORN_FORMAT_PROBLEM_TEXT(name, text) text,
                                                VORN_FORMAT_PROBLEMS(VORN_FORMAT_PROBLEM_TEXT)
#undef VORN_FORMAT_PROBLEM_TEXT
};

// The problem of a conversion that is no row of the table (none for a row or
// for %%). A t that no integer letter follows, and %r, are what UEFI
// firmware code means by them.
constexpr Problem problem_of(const Spec &s) {
  switch (s.status) {
  case Status::ok:
  case Status::percent:
    return Problem::none;
  case Status::rejected_n:
    return Problem::rejected_n;
  case Status::positional:
    return Problem::positional;
  default:
    break;
  }
  if (s.length == Length::t) return Problem::firmware_t;
  if (s.status == Status::unknown && s.length == Length::none && s.letter == 'r')
    return Problem::firmware_r;
  return s.status == Status::ends_inside ? Problem::ends_inside
         : s.status == Status::unknown   ? Problem::unknown
                                         : Problem::bad_length;
}

// The length modifier as written.
constexpr const char *length_text(Length length) {
  constexpr const char *names[] = {"", "hh", "h", "l", "ll", "q", "j", "z", "Z", "t", "L"};
  return names[static_cast<int>(length)];
}

// An argument as the compiler sees it once passed through "...": the C++
// front end derives it from the argument's type, vornlint from libclang's.
enum class Given : unsigned char {
  integer,  // any integer, bool, character or unscoped enum
  floating, // float or double
  long_double,
  char_pointer,  // to char, signed char or unsigned char
  wchar_pointer, // to wchar_t
  other_pointer, // to anything else, or a function
  null_pointer,  // nullptr
  other,         // a class, a scoped enum, ...
};

struct GivenType {
  Given kind;
  unsigned size; // integers: bytes after promotion to int
};

// The sizes in bytes of the integer types a conversion may want, on the
// target the code is built for.
struct Sizes {
  unsigned int_, long_, long_long, intmax, size, ptrdiff, wint;
};

constexpr unsigned wanted_size(Wants wants, const Sizes &s) {
  switch (wants) {
  case Wants::int_:
    return s.int_;
  case Wants::long_:
    return s.long_;
  case Wants::long_long:
    return s.long_long;
  case Wants::intmax:
    return s.intmax;
  case Wants::size:
    return s.size;
  case Wants::ptrdiff:
    return s.ptrdiff;
  case Wants::wint:
    return s.wint;
  default:
    return 0;
  }
}

// Whether a conversion's argument may be `given`. An integer conversion takes
// any integer of its size, signed or not: that is what reaches vswprintf.
constexpr bool accepts(Wants wants, GivenType given, const Sizes &s) {
  switch (wants) {
  case Wants::nothing:
    return false;
  case Wants::double_:
    return given.kind == Given::floating;
  case Wants::long_double:
    return given.kind == Given::long_double;
  case Wants::narrow_string:
    return given.kind == Given::char_pointer;
  case Wants::wide_string:
    return given.kind == Given::wchar_pointer;
  case Wants::pointer:
    return given.kind == Given::char_pointer || given.kind == Given::wchar_pointer ||
           given.kind == Given::other_pointer || given.kind == Given::null_pointer;
  default:
    return given.kind == Given::integer && given.size == wanted_size(wants, s);
  }
}

// Whether a row's hint fits the argument that was given instead.
constexpr bool hint_applies(const Conversion &row, GivenType given) {
  switch (row.hint_when) {
  case HintWhen::never:
    return false;
  case HintWhen::given_64_bit_integer:
    return given.kind == Given::integer && given.size == 8;
  case HintWhen::given_string:
    return row.wants == Wants::narrow_string
               ? given.kind == Given::wchar_pointer
               : given.kind == Given::char_pointer || given.kind == Given::wchar_pointer;
  case HintWhen::given_pointer:
    return given.kind == Given::other_pointer;
  }
  return false;
}

} // namespace vorn::format

#endif
