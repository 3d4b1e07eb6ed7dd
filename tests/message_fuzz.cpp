// Differential fuzzing of the message path: random formats and arguments,
// the C and C.UTF-8 locales and any prefix length. The module's message and
// line text must equal the reference's byte for byte, and one call must stay
// within a cost limit. Three kinds of format:
//  - the fast formatter's subset, with a few conversions just outside it;
//  - any conversion, its arguments taken one after the other, with widths
//    and precisions near INT_MAX and INT_MIN, letters the C library does
//    not know (which send it to its positional rules half way), and
//    arguments at the ends of their types' ranges;
//  - the same with every argument named by position, named again and out
//    of order, often far more conversions than the 510 characters show.
//
// Built and run by tests/fuzz-message.sh (clang, libFuzzer).
// The reference is the C library's plain vswprintf, also in a build with
// _FORTIFY_SOURCE, whose checked one aborts on some positional formats.
#undef _FORTIFY_SOURCE
#include <errno.h>
#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message_reference.h"

namespace {

constexpr int kMaxArgs = 16;

// Arguments come from fixed pools so that pointers stay valid.
std::string long_ascii(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (char)('a' + i % 26);
  return s;
}
const std::string kNarrowLong = long_ascii(600);
const std::string kNarrowLongBadEnd = long_ascii(530) + "\xff" + "tail";
const std::string kNarrowMidBad = long_ascii(40) + "\x80" + long_ascii(100);
const char *const kNarrow[] = {
    "",
    "x",
    "port",
    "hub0 reset",
    "caf\xc3\xa9",
    "\xe2\x82\xac",
    "\xff",
    "ab\xfe",
    "\xc3",
    "\x7f\x01\x1f",
    "%d%s",
    kNarrowLong.c_str(),
    nullptr,
    "tab\tnl\n",
    kNarrowLongBadEnd.c_str(),
    kNarrowMidBad.c_str(),
};
const std::wstring kWideLong(600, L'w');
const std::wstring kWideLongEuro = std::wstring(505, L'a') + std::wstring(10, L'\u20ac');
const std::wstring kWideMixed = std::wstring(20, L'z') + L'\u00e9' + std::wstring(20, L'y');
const wchar_t *const kWide[] = {
    L"",
    L"w",
    L"wide text",
    L"caf\u00e9",
    L"\u20ac\u20ac",
    L"\xd800",
    L"\x110000",
    L"%ls%%",
    kWideLong.c_str(),
    nullptr,
    L"\x7f\x80",
    kWideLongEuro.c_str(),
    kWideMixed.c_str(),
    L"\xffffffff",
};
const uint32_t kNumbers[] = {0,          1,          9,          10,      15,         16,
                             0x7f,       0x80,       0xff,       0x100,   0x7fffffff, 0x80000000,
                             0xffffffff, 0xfffffffe, 0xdeadbeef, 4294967, 123456789,  0xd800};
const wchar_t kLiterals[] = {
    L'a',    L'Z',      L' ',      L'\n',     L'\t',       L'0',        L'\x7f',
    L'\x80', L'\u00e9', L'\u20ac', L'\xd800', L'\x10ffff', L'\x110000', (wchar_t)0xffffffff,
    L'\x1',  L':'};

// Conversions outside the subset; each takes the listed argument kinds.
struct Outside {
  const wchar_t *conversion;
  const char *kinds; // i: int, n: narrow string, w: wide string
};
const Outside kOutside[] = {
    {L"%5d", "i"},
    {L"%-x", "i"},
    {L"%ld", "i"},
    {L"%hhd", "i"},
    {L"%.3s", "n"},
    {L"%S", "w"},
    {L"%C", "i"},
    {L"%i", "i"},
    {L"%05u", "i"},
    {L"%*d", "ki"},
    {L"%#x", "i"},
    {L"%+d", "i"},
    {L"%l%", ""},
    {L"%.0ls", "w"},
    {L"%lx", "i"},
    {L"%o", "i"},
    // Past the width and precision the C library is given whole.
    {L"%1200d", "i"},
    {L"%-1100.1050x", "i"},
    {L"%.1500s", "n"},
    {L"%1300ls", "w"},
    {L"%*.*s", "kkn"},
};

struct Input {
  const uint8_t *p, *end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | byte();
    return v;
  }
};

struct Case {
  std::wstring format;
  intptr_t args[kMaxArgs] = {};
  char kinds[kMaxArgs] = {};
  int count = 0;
  bool add(Input &in, char kind) {
    if (count == kMaxArgs) return false;
    uint8_t b = in.byte();
    kinds[count] = kind;
    switch (kind) {
    case 'i':
      args[count++] = (intptr_t)(int32_t)(b < 200 ? kNumbers[b % 18] : in.word());
      break;
    case 'k':
      args[count++] = (intptr_t)(b % 40 - 10);
      break;
    case 'n':
      args[count++] = (intptr_t)kNarrow[b % (sizeof kNarrow / sizeof *kNarrow)];
      break;
    case 'w':
      args[count++] = (intptr_t)kWide[b % (sizeof kWide / sizeof *kWide)];
      break;
    }
    return true;
  }
};

void build(Input &in, Case &c) {
  while (in.p < in.end && c.format.size() < 2000) {
    uint8_t op = in.byte();
    switch (op % 16) {
    case 0:
    case 1:
    case 2:
    case 3: // printable ASCII
    {
      wchar_t ch = (wchar_t)(0x20 + in.byte() % 0x5f);
      c.format += ch == L'%' ? L'q' : ch;
      break;
    }
    case 4:
      c.format += kLiterals[in.byte() % 16];
      break;
    case 5:
      c.format.append(in.byte() * 4u, (wchar_t)(L'A' + op / 16));
      break; // long runs
    case 6:
      if (c.add(in, 'n')) c.format += L"%s";
      break;
    case 7:
      if (c.add(in, 'w')) c.format += L"%ls";
      break;
    case 8:
      if (c.add(in, 'i')) c.format += L"%c";
      break;
    case 9:
      if (c.add(in, 'i')) c.format += L"%lc";
      break;
    case 10:
      if (c.add(in, 'i')) c.format += L"%d";
      break;
    case 11:
      if (c.add(in, 'i')) c.format += L"%u";
      break;
    case 12:
      if (c.add(in, 'i')) c.format += (op & 16) ? L"%x" : L"%X";
      break;
    case 13:
      c.format += L"%%";
      break;
    case 14: {
      const Outside &o = kOutside[in.byte() % (sizeof kOutside / sizeof *kOutside)];
      if (c.count + strlen(o.kinds) > kMaxArgs) break;
      for (const char *k = o.kinds; *k; k++) c.add(in, *k);
      c.format += o.conversion;
      break;
    }
    case 15:
      if (in.byte() < 16) return;
      break; // early end, or a trailing "%"
    }
  }
  if (in.byte() == 1) c.format += L'%';
}

// The general formats take their arguments from one fixed list of typed
// slots, so that every call passes what its conversions fetch.
enum class Slot : uint8_t { kWord, kDouble, kLongDouble };
constexpr Slot kLayout[kMaxArgs] = {
    Slot::kWord,   Slot::kDouble,     Slot::kWord, Slot::kLongDouble, Slot::kWord, Slot::kWord,
    Slot::kDouble, Slot::kLongDouble, Slot::kWord, Slot::kWord,       Slot::kWord, Slot::kDouble,
    Slot::kWord,   Slot::kLongDouble, Slot::kWord, Slot::kWord};

const intptr_t kWords[] = {0,
                           1,
                           -1,
                           42,
                           255,
                           -129,
                           65535,
                           65536,
                           INT_MAX,
                           INT_MIN,
                           (intptr_t)UINT_MAX,
                           INTPTR_MAX,
                           INTPTR_MIN,
                           (intptr_t)(sizeof(intptr_t) == 8 ? 0x1122334455667788ull : 0x11223344u),
                           0x20ac,
                           0x10ffff};
const double kDoubles[] = {0.0,     -0.0,         1.5,     0.1,       9.5,      1e300,
                           DBL_MAX, -DBL_MAX,     DBL_MIN, 4.9e-324,  INFINITY, -INFINITY,
                           NAN,     123456.78125, 1e-300,  0.0500001, 2.5e15,   -7.0};
const long double kLongDoubles[] = {0.0L,
                                    -0.0L,
                                    1.5L,
                                    0.1L,
                                    LDBL_MAX,
                                    -LDBL_MAX,
                                    LDBL_MIN,
                                    LDBL_TRUE_MIN,
                                    1e4000L,
                                    1e-4000L,
                                    INFINITY,
                                    -INFINITY,
                                    NAN,
                                    9.999999999999999999L,
                                    18446744073709551616.0L,
                                    -1e-10L};
// Widths and precisions given by "*": small ones, and those at INT_MIN and
// INT_MAX that the C library formats quickly (it pads INT_MAX blanks for
// hours): INT_MIN and its neighbours as precisions (no precision), INT_MIN
// as the width of a narrow string (no width), INT_MAX as the precision of
// a string.
enum Star : uint8_t { kSmall, kNoPrecision, kStringPrecision, kStringWidth };
int star_value(Star kind, uint8_t b) {
  switch (kind) {
  case kSmall:
    return b < 240 ? b % 80 - 30 : (b % 2 ? 1 : -1) * (500 + b % 16 * 5);
  case kNoPrecision:
    return b % 3 == 0 ? INT_MIN : b % 3 == 1 ? INT_MIN + 1 : -1 - b % 7;
  case kStringPrecision:
    return INT_MAX - b % 2;
  case kStringWidth:
    return INT_MIN;
  }
  return 0;
}

// What a word slot holds.
enum class Word : uint8_t { kNone, kNumber, kNarrow, kWide, kStar, kCount };

int count_target; // where the reference's %n writes

struct General {
  std::wstring format;
  bool numbered = false;
  int used = 0; // slots taken (one after the other) or named
  Word word[kMaxArgs] = {};
  Star star[kMaxArgs] = {};
  // For a number: 1 where it is fetched as an int, 2 as a long (naming one
  // argument with both is undefined).
  uint8_t size[kMaxArgs] = {};
  bool named[kMaxArgs] = {};
  intptr_t w[kMaxArgs] = {};
  double d[kMaxArgs] = {};
  long double ld[kMaxArgs] = {};
  std::wstring last; // the last conversion that names its argument
};

// A literal width or precision: small, large for floats, or past INT_MAX
// (an error by the sequential rules, nothing by the positional ones).
std::wstring number(Input &in, bool string) {
  uint8_t b = in.byte();
  switch (b % 8) {
  case 0:
    return std::to_wstring(b / 8 % 8);
  case 1:
    return L"2147483648";
  case 2:
    return b & 8 ? L"99999999999" : L"4294967296";
  case 3:
    return string ? L"2147483647" : L"12";
  case 4:
    return std::to_wstring(500 + b / 8 * 3);
  case 5:
    return b & 8 ? L"0" : L"";
  default:
    return std::to_wstring(b % 40);
  }
}

// A slot for the conversion, or -1: in order, or by position (a new one,
// or one named before with the same use).
int slot_for(Input &in, General &g, Slot type, Word use, Star star = kSmall, uint8_t size = 0) {
  if (!g.numbered) {
    if (g.used == kMaxArgs || kLayout[g.used] != type) return -1;
    return g.used++;
  }
  int pick = in.byte() % kMaxArgs;
  for (int i = 0; i < kMaxArgs; i++) {
    int k = (pick + i) % kMaxArgs;
    if (kLayout[k] != type) continue;
    if (type != Slot::kWord) return k;
    if (g.word[k] == Word::kNone ||
        (g.word[k] == use && (use != Word::kStar || g.star[k] == star) && g.size[k] == size)) {
      g.size[k] = size;
      return k;
    }
  }
  return -1;
}

// Fills a slot the first time it is used.
void fill(Input &in, General &g, int k, Word use, Star star) {
  if (g.named[k]) return;
  g.named[k] = true;
  uint8_t b = in.byte();
  switch (kLayout[k]) {
  case Slot::kDouble:
    g.d[k] = kDoubles[b % (sizeof kDoubles / sizeof *kDoubles)];
    return;
  case Slot::kLongDouble:
    g.ld[k] = kLongDoubles[b % (sizeof kLongDoubles / sizeof *kLongDoubles)];
    return;
  case Slot::kWord:
    break;
  }
  g.word[k] = use;
  g.star[k] = star;
  switch (use) {
  case Word::kNumber:
    g.w[k] = b < 224 ? kWords[b % (sizeof kWords / sizeof *kWords)] : (intptr_t)in.word();
    break;
  case Word::kNarrow:
    g.w[k] = (intptr_t)kNarrow[b % (sizeof kNarrow / sizeof *kNarrow)];
    break;
  case Word::kWide:
    g.w[k] = (intptr_t)kWide[b % (sizeof kWide / sizeof *kWide)];
    break;
  case Word::kStar:
    g.w[k] = star_value(star, b);
    break;
  case Word::kCount:
    g.w[k] = (intptr_t)&count_target;
    break;
  case Word::kNone:
    break;
  }
}

// "N$" for a slot in a numbered format.
std::wstring position(const General &g, int k) {
  return g.numbered ? std::to_wstring(k + 1) + L"$" : L"";
}

// A "*" taking a slot, or "" when none is left.
std::wstring star(Input &in, General &g, Star kind) {
  int k = slot_for(in, g, Slot::kWord, Word::kStar, kind);
  if (k < 0) return L"";
  fill(in, g, k, Word::kStar, kind);
  return L"*" + position(g, k);
}

// Appends one conversion (or a letter the library does not know).
void conversion(Input &in, General &g) {
  const General before = g; // for a conversion no slot is left for
  uint8_t what = in.byte();
  std::wstring flags;
  for (uint8_t f = in.byte(), i = 0; i < 7; i++)
    if (f & 1 << i && in.byte() % 3 == 0) flags += L"-+ #0'I"[i];
  if (what % 32 == 31) flags += L"--00"; // repeated flags
  enum {
    kInt,
    kFloat,
    kLong,
    kNarrowS,
    kWideS,
    kChar,
    kPointer,
    kCountN,
    kPercent,
    kErrno,
    kUnknown
  };
  static const uint8_t kinds[] = {kInt,     kInt,     kFloat, kFloat,   kLong,   kNarrowS,
                                  kNarrowS, kWideS,   kChar,  kPointer, kCountN, kPercent,
                                  kErrno,   kUnknown, kInt,   kNarrowS};
  int kind = kinds[what % 16];
  uint8_t wp = in.byte();
  bool width_star = wp % 4 == 2, precision_star = wp / 4 % 4 == 2;
  bool takes = kind != kPercent && kind != kErrno && kind != kUnknown;
  if (!g.numbered) {
    // Taken in order: the stars' slots first, then the value's, whose
    // type decides the kind.
    int stars = width_star + precision_star;
    if (g.used + stars + takes > kMaxArgs) return;
    for (int i = 0; i < stars; i++)
      if (kLayout[g.used + i] != Slot::kWord) width_star = precision_star = false;
    stars = width_star + precision_star;
    if (takes) {
      Slot t = kLayout[g.used + stars];
      if (t == Slot::kDouble)
        kind = kFloat;
      else if (t == Slot::kLongDouble)
        kind = kLong;
      else if (kind == kFloat || kind == kLong)
        kind = kInt;
    }
  }
  bool string = kind == kNarrowS || kind == kWideS;
  std::wstring width, precision;
  if (wp % 4 == 1) width = number(in, false);
  if (width_star) width = star(in, g, kind == kNarrowS && wp & 64 ? kStringWidth : kSmall);
  if (wp / 4 % 4 == 1) precision = L"." + number(in, string);
  if (precision_star)
    precision = L"." + star(in, g,
                            string && wp & 128 ? kStringPrecision
                            : wp & 32          ? kNoPrecision
                                               : kSmall);
  if (wp / 4 % 4 == 3) precision = L".";
  std::wstring length, letter;
  Slot type = Slot::kWord;
  Word use = Word::kNumber;
  uint8_t b = in.byte();
  switch (kind) {
  case kInt: {
    static const wchar_t *const lengths[] = {L"",  L"h",  L"hh", L"l", L"z",
                                             L"t", L"ll", L"j",  L"L", L"q"};
    length = lengths[b % (sizeof(intptr_t) == 8 ? 10 : 6)];
    letter = L"diouxXbB"[b / 16 % 8];
    break;
  }
  case kFloat:
    type = Slot::kDouble;
    length = b & 64 ? L"l" : b & 32 ? L"h" : L""; // "h" sends it to the positional rules
    letter = L"fFeEgGaA"[b % 8];
    break;
  case kLong:
    type = Slot::kLongDouble;
    length = b & 64 ? L"L" : b & 32 ? L"q" : L"ll";
    letter = L"fFeEgGaA"[b % 8];
    break;
  case kNarrowS:
    use = Word::kNarrow;
    // "h" sends it to the positional rules; "L" is a wide string by the
    // sequential ones, a narrow one by the positional ones.
    length = b & 64 ? L"h" : g.numbered && b & 32 ? L"L" : L"";
    letter = L"s";
    break;
  case kWideS:
    use = Word::kWide;
    letter = b % 4 == 0 ? L"S" : L"s";
    length = letter == L"s" ? (b & 4 ? L"ll" : L"l") : (b & 8 ? L"l" : L"");
    break;
  case kChar:
    letter = b & 1 ? L"c" : L"C";
    length = b & 2 && letter == L"c" ? L"l" : L"";
    break;
  case kPointer:
    letter = L"p";
    break;
  case kCountN:
    use = Word::kCount;
    letter = L"n";
    length = b & 1 ? L"hh" : b & 2 ? L"l" : L"";
    break;
  case kPercent:
    g.format += L"%" + flags + width + precision + L"%";
    return;
  case kErrno:
    g.format += L"%" + flags + width + precision + L"m";
    return;
  case kUnknown:
    g.format += L"%" + flags + width + precision + (b & 1 ? L"h" : L"") + L"ykw!"[b / 2 % 4];
    return;
  }
  bool long_size =
      kind == kPointer || (kind == kInt && (length == L"l" || length == L"z" || length == L"t" ||
                                            length == L"ll" || length == L"j"));
  uint8_t size = use != Word::kNumber ? 0 : long_size ? 2 : 1;
  int k = slot_for(in, g, type, use, kSmall, size);
  if (k < 0) {
    g = before;
    return;
  }
  fill(in, g, k, use, kSmall);
  // INT_MIN pads a narrow string with nothing, "(null)" with 2^31 blanks.
  if (kind == kNarrowS && width_star && wp & 64 && !g.w[k]) g.w[k] = (intptr_t) "(not null)";
  g.last = L"%" + position(g, k) + flags + width + precision + length + letter;
  g.format += g.last;
}

void build_general(Input &in, General &g) {
  g.numbered = in.byte() & 1;
  unsigned conversions = 0, most = 8 + in.byte() % 120;
  while (in.p < in.end && g.format.size() < 4000 && conversions < most) {
    uint8_t op = in.byte();
    if (op < 96) {
      conversion(in, g);
      conversions++;
    } else if (op < 160) {
      g.format += (wchar_t)(0x20 + op % 0x5f == L'%' ? L'_' : 0x20 + op % 0x5f);
    } else if (op < 176) {
      g.format.append(op % 16 * 8u, L'a' + op % 26);
    } else if (op < 184) {
      g.format += kLiterals[in.byte() % 16];
    } else if (op >= 240 && g.numbered) {
      // The same conversion many times over, most of it past what is kept.
      for (int i = 0; i < (op - 239) * 12; i++) g.format += g.last;
    } else if (op < 186) {
      break;
    }
  }
  // Every position up to the last one named is named at least once, as
  // the C library needs; by the positional rules, past what is kept.
  if (g.numbered) {
    int last = -1;
    for (int k = 0; k < kMaxArgs; k++)
      if (g.named[k]) last = k;
    for (int k = 0; k < last; k++) {
      if (g.named[k]) continue;
      Word use = kLayout[k] == Slot::kWord ? Word::kNumber : Word::kNone;
      fill(in, g, k, use, kSmall);
      g.format += L"%" + position(g, k) +
                  (kLayout[k] == Slot::kWord     ? L"d"
                   : kLayout[k] == Slot::kDouble ? L"g"
                                                 : L"Lg");
    }
  }
  uint8_t end = in.byte();
  if (end == 1) g.format += L'%';
  if (end == 2) g.format += L"%5";
  // Unfinished, taking the next argument in order (of a numbered format,
  // one named already: undefined).
  if (end == 3 && !g.numbered && g.used < kMaxArgs && kLayout[g.used] == Slot::kWord)
    g.format += L"%.*";
}

// One call with the general layout's arguments.
template <typename Call>
auto call_general(Call call, const intptr_t *w, const double *d, const long double *ld) {
  return call(w[0], d[1], w[2], ld[3], w[4], w[5], d[6], ld[7], w[8], w[9], w[10], d[11], w[12],
              ld[13], w[14], w[15]);
}

// The fastest of a few runs of the module's call, in milliseconds.
double cost_limit_ms() {
  const char *text = getenv("VORN_MESSAGE_FUZZ_COST_MS");
  return text && *text ? atof(text) : 10.0;
}
double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long runs, fast_runs, ascii_runs, general_runs;
void report() {
  fprintf(
      stderr,
      "message fuzz: %ld cases (%ld of any conversion), %ld on the fast path (%ld straight into "
      "the line), all equal, each within %.1f ms\n",
      runs, general_runs, fast_runs, ascii_runs, cost_limit_ms());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  atexit(report);
  return 0;
}

// The format and the arguments of a general case.
static void show(const General &g, const wchar_t *format) {
  fprintf(stderr, "format:");
  for (const wchar_t *f = format; *f; f++)
    fprintf(stderr, *f >= 0x20 && *f < 0x7f ? "%c" : "\\x%x;", (unsigned)*f);
  fprintf(stderr, "\n");
  for (int k = 0; k < kMaxArgs; k++)
    fprintf(stderr, "slot %d: word %lld (use %d) double %a long double %La\n", k + 1,
            (long long)g.w[k], (int)g.word[k], g.d[k], g.ld[k]);
}

// The general formats: the module's text against the reference's, and the
// module's cost against the limit.
static void run_general(Input &in, unsigned prefix, uint8_t head) {
  General g;
  build_general(in, g);
  intptr_t readable_w[kMaxArgs];
  std::string readable_text[kMaxArgs];
  for (int k = 0; k < kMaxArgs; k++) {
    readable_w[k] = g.w[k];
    if (g.word[k] == Word::kNarrow && g.w[k]) {
      readable_text[k] = readable((const char *)g.w[k]);
      readable_w[k] = (intptr_t)readable_text[k].c_str();
    }
  }
  const wchar_t *format = g.format.c_str();
  // %m shows errno as the call finds it.
  auto module = [&] {
    errno = ENOENT;
    return call_general([&](auto... a) { return module_of(prefix, format, a...); }, g.w, g.d, g.ld);
  };
  if (getenv("VORN_MESSAGE_FUZZ_SHOW")) show(g, format);
  double start = now_ms();
  MessageOutcome mine = module();
  double cost = now_ms() - start;
  // Over the limit: the fastest of three runs decides, so that a moment's
  // load on the machine does not.
  for (int again = 0; again < 2 && cost > cost_limit_ms(); again++) {
    start = now_ms();
    module();
    cost = std::min(cost, now_ms() - start);
  }
  errno = ENOENT;
  MessageOutcome reference = call_general(
      [&](auto... a) { return reference_of(prefix, format, a...); }, readable_w, g.d, g.ld);
  runs++;
  general_runs++;
  fast_runs += mine.fast();
  if (mine.text == reference.text && cost <= cost_limit_ms()) return;
  // To look past differences for crashes alone (of an older formatter).
  static const bool crashes_only = getenv("VORN_MESSAGE_FUZZ_CRASHES_ONLY");
  if (crashes_only && cost <= cost_limit_ms()) return;
  fprintf(stderr, "%s locale=%s prefix=%u path=%d cost=%.3f ms (limit %.1f)\n",
          mine.text == reference.text ? "COST" : "MISMATCH", head & 1 ? "C.UTF-8" : "C", prefix,
          (int)mine.path, cost, cost_limit_ms());
  show(g, format);
  fprintf(stderr, "module text   (%zu): %s\nreference text(%zu): %s\n", mine.text.size(),
          mine.text.c_str(), reference.text.size(), reference.text.c_str());
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  static locale_t utf8_locale = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
  if (!c_locale || !utf8_locale) abort();
  Input in{data, data + size};
  uint8_t head = in.byte();
  unsigned prefix = (unsigned)(in.byte() << 8 | in.byte()) % 600;
  if (head & 2) prefix = 599 - prefix % 80; // often near the end of the line
  if (head & 8) prefix %= 90;               // often room for the whole message
  if (head & 16) prefix = 86 + (head >> 5); // around the least prefix without that room
  uselocale(head & 1 ? utf8_locale : c_locale);
  if (in.byte() % 3) {
    run_general(in, prefix, head);
    uselocale(LC_GLOBAL_LOCALE);
    return 0;
  }
  Case c;
  build(in, c);
  // The module shows "?" for each byte of a narrow string that the locale
  // cannot decode: the reference gets the strings so written.
  std::string readable_text[kMaxArgs];
  intptr_t r[kMaxArgs];
  for (int i = 0; i < kMaxArgs; i++) {
    r[i] = c.args[i];
    if (c.kinds[i] == 'n' && c.args[i]) {
      readable_text[i] = readable((const char *)c.args[i]);
      r[i] = (intptr_t)readable_text[i].c_str();
    }
  }
  const intptr_t *a = c.args;
  auto run = [&] {
    return MessagePair{module_of(prefix, c.format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                 a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]),
                       reference_of(prefix, c.format.c_str(), r[0], r[1], r[2], r[3], r[4], r[5],
                                    r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14],
                                    r[15])};
  };
  MessagePair pair = run();
  if (head & 4) {
    // Again with the line ending within a few bytes of the text's end.
    int fit = 599 - (int)prefix - (int)pair.reference.text.size() + (head >> 5) - 3;
    prefix = (unsigned)std::clamp((int)prefix + fit, 0, 599);
    pair = run();
  }
  uselocale(LC_GLOBAL_LOCALE);
  runs++;
  fast_runs += pair.module.fast();
  ascii_runs += pair.module.path == MessagePath::kAscii;
  if (!pair.equal()) {
    fprintf(stderr, "MISMATCH locale=%s prefix=%u path=%d\nformat:", head & 1 ? "C.UTF-8" : "C",
            prefix, (int)pair.module.path);
    for (wchar_t ch : c.format) fprintf(stderr, " %x", (unsigned)ch);
    fprintf(stderr, "\nreference wide len %zu\n", pair.reference.wide.size());
    fprintf(stderr, "module text   (%zu): %s\nreference text(%zu): %s\n", pair.module.text.size(),
            pair.module.text.c_str(), pair.reference.text.size(), pair.reference.text.c_str());
    abort();
  }
  return 0;
}
