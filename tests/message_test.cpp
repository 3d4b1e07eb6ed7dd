// The message formatter's fast path and the ASCII conversion against the
// reference (vswprintf with a limit of 511, then wcstombs): tricky cases in
// the C and C.UTF-8 locales, at line positions where the line is cut.
// tests/fuzz-message.sh checks random formats the same way.
// The reference is the C library's plain vswprintf, also in a build with
// _FORTIFY_SOURCE, whose checked one aborts on some positional formats.
#undef _FORTIFY_SOURCE
#include <float.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "alloc_hooks.h"
#include "message_reference.h"

// The formatter's calls of swprintf, counted: what it costs, told without a
// clock.
static int swprintf_calls;
extern "C" int swprintf(wchar_t *out, size_t size, const wchar_t *format, ...) noexcept {
  swprintf_calls++;
  va_list args;
  va_start(args, format);
  int n = vswprintf(out, size, format, args);
  va_end(args);
  return n;
}

namespace {

#if VORN_ALLOC_HOOKS
// Heap allocations while one message is made, the module's alone.
int allocations_of(const wchar_t *format, ...) {
  char line[kLineMax + 1];
  va_list args;
  va_start(args, format);
  alloc_hooks::start(false);
  append_message(line, 0, format, args);
  int calls = alloc_hooks::stop();
  va_end(args);
  return calls;
}
#endif

std::wstring times(const wchar_t *text, int count) {
  std::wstring out;
  for (int i = 0; i < count; i++) out += text;
  return out;
}

struct Case {
  const char *what;
  bool fast_in_c, fast_in_utf8; // whether the fast path must take it
  std::function<MessagePair(unsigned prefix)> run;
};

#define CASE(fast_c, fast_utf8, ...)                                                               \
  Case {                                                                                           \
#__VA_ARGS__, fast_c, fast_utf8, [](unsigned p) { return both_messages(p, __VA_ARGS__); }      \
  }

const std::wstring k510(510, L'm'), k511(511, L'm'), k800(800, L'm');
const std::wstring kWide800(800, L'w');
const std::string kNarrow600(600, 'n');
const std::wstring k505(505, L'a');
const std::string kBadPastLimit = "bcdefghijk\xff";
const std::wstring kEuros(510, L'\u20ac');
// About 1e-400 and 1e-4000 where a long double reaches them (0 where it is
// two doubles).
const long double kTiny = std::ldexp(1.0L, -1330), kTinier = std::ldexp(1.0L, -13290);

// A narrow string the locale may not decode: the module's line must be the
// reference's for the same string with "?" for each such byte.
#define UNREADABLE(fast_c, fast_utf8, format, bad, ...)                                            \
  Case {                                                                                           \
#format ", " #bad, fast_c, fast_utf8, [](unsigned p) {                                         \
      return MessagePair{module_of(p, format, k505.c_str(), bad __VA_OPT__(, ) __VA_ARGS__),                                  \
                         reference_of(p, format, k505.c_str(),                         \
                                      readable(bad).c_str() __VA_OPT__(, ) __VA_ARGS__)};            \
    }   \
  }

const Case kCases[] = {
    CASE(true, true, L""),
    CASE(true, true, L"port 3 reset\n"),
    CASE(true, true, k510.c_str()),
    CASE(true, true, k511.c_str()),
    CASE(true, true, k800.c_str()),
    CASE(true, true, L"%ls", kWide800.c_str()),
    CASE(true, true, L"%s", kNarrow600.c_str()),
    CASE(true, true, L"%ls%s|", k505.c_str(), "bcdefghijk"),
    // The %s crosses the limit with a byte past it that cannot be decoded.
    UNREADABLE(false, false, L"%ls%s|", kBadPastLimit.c_str()),
    UNREADABLE(false, false, L"%.0ls[%s] after %d", "caf\xc3\xa9 \xff", 42),
    UNREADABLE(false, false, L"%.0ls%-8s|", "\xff\xfe"),
    UNREADABLE(false, false, L"%.0ls%.2s|", "\xff\xfe\xfd"),
    UNREADABLE(false, false, L"%.0ls%6.4s|%c", "\xe2\x82\xac\xc3", 'z'),
    UNREADABLE(false, false, L"%.0ls%s!", "caf\xc3\xa9"),
    CASE(true, true, L"%d|%d|%d|%d", INT_MIN, -1, 0, INT_MAX),
    CASE(true, true, L"%u %x %X %u", UINT_MAX, 0xdeadbeefu, 0xdeadbeefu, 0u),
    CASE(true, true, L"100%% done %%"),
    CASE(true, true, L"%c%c%c", 'o', 'k', 0x17f), // an int's low byte
    CASE(false, false, L"%c", 0xe9),
    CASE(false, false, L"a%cb", 0),
    CASE(true, true, L"caf%lc", (wint_t)0xe9),
    CASE(true, true, L"a%lcb", (wint_t)0xd800),
    CASE(false, false, L"a%lcb", (wint_t)0),
    CASE(false, false, L"a%lcb", WEOF),
    CASE(false, false, L"%s", (const char *)nullptr),
    CASE(false, false, L"%ls", (const wchar_t *)nullptr),
    CASE(false, false, L"%5d|%-3x|%03u", 7, 10u, 5u),
    CASE(false, false, L"%.3s|%+d|%#x", "abcdef", 1, 255u),
    CASE(false, false, L"%ld %lu %lld", 1L, 2UL, 3LL),
    CASE(false, false, L"%S %C %i", L"wide", (wint_t)L'c', 4),
    CASE(false, false, L"trailing %"),
    CASE(false, false, L"only %l"),
    CASE(false, false, L"%l%"),
    CASE(true, true, L"caf\u00e9 \u20ac ok %d", 7),
    CASE(true, true, L"%ls", kEuros.c_str()),
};

class Message : public testing::TestWithParam<const char *> {
protected:
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr) << GetParam(); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_P(Message, TrickyCasesEqualTheReference) {
  bool utf8 = strcmp(GetParam(), "C.UTF-8") == 0;
  for (const Case &c : kCases) {
    for (unsigned prefix : {0u, 1u, 88u, 300u, 590u, 596u, 597u, 598u, 599u}) {
      MessagePair pair = c.run(prefix);
      ASSERT_EQ(pair.module.text, pair.reference.text) << c.what << " at " << prefix;
      EXPECT_EQ(pair.module.fast(), utf8 ? c.fast_in_utf8 : c.fast_in_c) << c.what;
    }
  }
}

// Every way the 510-character limit and the end of the line can meet.
TEST_P(Message, CutsAtTheLimitAndTheLineEnd) {
  for (unsigned length : {0u, 1u, 2u, 100u, 505u, 509u, 510u, 511u, 512u, 600u}) {
    std::wstring ascii(length, L'x'), mixed(length, L'x');
    if (length > 3) mixed[length - 3] = L'\u00e9';
    for (int delta = -2; delta <= 2; delta++) {
      int at = 599 - (int)std::min(length, 510u) + delta;
      for (unsigned prefix : {(unsigned)std::clamp(at, 0, 599), 0u, 599u}) {
        for (const std::wstring *text : {&ascii, &mixed}) {
          MessagePair pair = both_messages(prefix, L"%ls", text->c_str());
          ASSERT_EQ(pair.module.text, pair.reference.text) << length << " at " << prefix;
          ASSERT_TRUE(pair.module.fast());
        }
      }
    }
  }
}

// ASCII text goes straight into the line when the longest message fits
// behind the prefix; anything else through the wide buffer.
TEST_P(Message, PathTaken) {
  struct {
    unsigned prefix;
    MessagePair pair;
    MessagePath path;
  } cases[] = {
      {30, both_messages(30, L"controller reset complete"), MessagePath::kAscii},
      {30, both_messages(30, L"port %u reset by %ls, status %x", 3u, L"hub0", 0xbeefu),
       MessagePath::kAscii},
      {89, both_messages(89, L"%s %c %d %X %%", "a", 'b', -1, 10u), MessagePath::kAscii},
      {90, both_messages(90, L"just too far in"), MessagePath::kWide},
      {30, both_messages(30, L"caf\u00e9"), MessagePath::kWide},
      {30, both_messages(30, L"%ls", L"caf\u00e9"), MessagePath::kWide},
      {30, both_messages(30, L"%5d", 1), MessagePath::kVswprintf},
  };
  for (auto &c : cases) {
    EXPECT_TRUE(c.pair.equal()) << c.pair.module.text;
    EXPECT_EQ((int)c.pair.module.path, (int)c.path) << c.pair.module.text;
  }
}

TEST_P(Message, NullFormatGivesAnEmptyMessage) {
  MessagePair pair = both_messages(10, nullptr);
  EXPECT_TRUE(pair.equal());
  EXPECT_EQ(pair.module.text, "");
}

INSTANTIATE_TEST_SUITE_P(Locales, Message, testing::Values("C", "C.UTF-8"));

// A codeset that is not ASCII-compatible: "#" has no byte of its own, and
// byte 0x23 reads as the pound sign. The fast path must leave %s, %c and the
// conversion to vswprintf and wcstombs, and the result stays the reference's.
TEST(MessageOtherCodeset, NotAsciiCompatibleFallsBack) {
#ifndef VORN_ISO646_LOCPATH
  GTEST_SKIP() << "localedef or the BS_4730 charmap (Debian package locales) missing";
#else
  const char *saved = getenv("LOCPATH");
  std::string saved_path = saved ? saved : "";
  setenv("LOCPATH", VORN_ISO646_LOCPATH, 1);
  ASSERT_NE(setlocale(LC_ALL, "C.BS_4730"), nullptr);
  EXPECT_FALSE(ascii_is_identity());
  // A C library without the charmap's converter (the cross sysroots under
  // their emulators have none) converts as in ASCII; the results must still
  // be the reference's.
  wchar_t pound = 0;
  mbstate_t state{};
  bool converts = mbrtowc(&pound, "#", 1, &state) == 1 && pound == 0xa3;
  MessagePair pair = both_messages(0, L"%s %c #%d", "x#y", '#', 5);
  EXPECT_TRUE(pair.equal()) << pair.module.text;
  EXPECT_FALSE(pair.module.fast());
  // glibc's %c takes byte 0x23 as "#" whatever the codeset; %s reads it as "£".
  if (converts) {
    EXPECT_EQ(pair.reference.wide, L"x\u00a3y # #5");
    EXPECT_EQ(pair.module.text, "x#y ? ?5");
  }
  pair = both_messages(0, L"#%ls %d", L"\u00a3", 5);
  EXPECT_TRUE(pair.equal()) << pair.module.text;
  EXPECT_TRUE(pair.module.fast());
  if (converts) {
    EXPECT_EQ(pair.module.text, "?# 5");
  }
  setlocale(LC_ALL, "C");
  if (saved)
    setenv("LOCPATH", saved_path.c_str(), 1);
  else
    unsetenv("LOCPATH");
#endif
}

} // namespace

// %n shows nothing and writes nothing, with any flags, length or position,
// and the rest of the message follows.
TEST(MessageLimits, CountConversionWritesNothing) {
  int count = -7, numbered = -7;
  signed char small = -7;
  long wide = -7;
  for (unsigned prefix : {0u, 300u, 598u}) {
    MessageOutcome module =
        module_of(prefix, L"abc%n|%d|%hhn%5ln%*n%s", &count, 5, &small, &wide, 3, &count, "end");
    EXPECT_EQ(module.text, reference_of(prefix, L"abc|%d|%s", 5, "end").text) << prefix;
    EXPECT_EQ(module_of(prefix, L"abc%n|%d", &count, 5).text,
              reference_of(prefix, L"abc|%d", 5).text);
    MessageOutcome positional = module_of(prefix, L"%2$s%1$n<%3$d>", &numbered, "before", 9);
    EXPECT_EQ(positional.text, reference_of(prefix, L"before<9>").text) << prefix;
    // A %n's argument is never fetched, whatever its position; past the
    // 128th numbered argument a conversion that shows one ends the message,
    // and nothing past the named ones is read.
    EXPECT_EQ(module_of(prefix, L"ok %1$s %200$n|", "x").text,
              reference_of(prefix, L"ok x |").text);
    EXPECT_EQ(module_of(prefix, L"ok %1$s %129$d|", "x").text, reference_of(prefix, L"ok x ").text);
  }
  EXPECT_EQ(count, -7);
  EXPECT_EQ(numbered, -7);
  EXPECT_EQ(small, -7);
  EXPECT_EQ(wide, -7);
}

// Widths and precisions past what the C library takes whole in the module's
// own path: the same text as vswprintf where vswprintf is quick, and for
// huge ones, the text of a width or precision just long enough to fill the
// message (vswprintf itself would take seconds and gigabytes for those).
TEST(MessageLimits, WidthAndPrecisionGiveTheLibrarysText) {
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  const Case same[] = {
      CASE(false, false, L"%3000d|", -5),
      CASE(false, false, L"%-3000d|%d", 5, 6),
      CASE(false, false, L"%03000x|", 0xabu),
      CASE(false, false, L"%+.3000d|", 5),
      CASE(false, false, L"%5000.3000u|", 5u),
      CASE(false, false, L"%#2000.1500o|", 5u),
      CASE(false, false, L"%-1500b|%#.1200B|", 6u, 7u),
      CASE(false, false, L"%*d|%*d|", 3000, 1, -3000, 2),
      CASE(false, false, L"%.*d|%.*d|", 2000, 1, -2000, 2),
      CASE(false, false, L"%.3000f|", 0.1),
      CASE(false, false, L"%3000.2000f|", -2.5),
      CASE(false, false, L"%-3000.2000e|", 1e-300),
      CASE(false, false, L"%.2000g|%#.2000g|", 0.1, 0.1),
      CASE(false, false, L"%.2000a|", 1.5),
      CASE(false, false, L"%-3000f|", 1.0 / 0.0),
      CASE(false, false, L"%600.5000f|", 0.0 / 0.0),
      CASE(false, false, L"%.2000Lf|", kTiny),
      CASE(false, false, L"%.1200Le|", 1e-300L),
      CASE(false, false, L"%1200.5000Lg|%.3000Lg|", 0.25L, kTinier),
      CASE(false, false, L"%3000s|", "abc"),
      CASE(false, false, L"%-3000ls|", L"def"),
      CASE(false, false, L"%.5000s|%.5000ls|%505s|", "ghi", L"jkl", "mno"),
      CASE(false, false, L"%-3000c|", 'x'),
      CASE(false, false, L"%3000lc|", (wint_t)L'y'),
      CASE(false, false, L"%-3000p|", (void *)0x10),
      CASE(false, false, L"%600.2000p|", (void *)nullptr),
      CASE(false, false, L"%3000%|%-3000m|"),
      CASE(false, false, L"%.2000m|%3000y|%.*y|", 7),
  };
  for (const Case &c : same)
    for (unsigned prefix : {0u, 88u, 300u, 590u, 599u}) {
      MessagePair pair = c.run(prefix);
      ASSERT_EQ(pair.module.text, pair.reference.text) << c.what << " at " << prefix;
    }
  struct {
    MessageOutcome huge, reference;
  } bounded[] = {
      {module_of(0, L"%2147483647d|", 5), reference_of(0, L"%3000d|", 5)},
      {module_of(0, L"%-2147483647d|", 5), reference_of(0, L"%-3000d|", 5)},
      {module_of(0, L"%*d|", INT_MAX, 5), reference_of(0, L"%3000d|", 5)},
      {module_of(0, L"%*d|", INT_MIN, 5), reference_of(0, L"%-3000d|", 5)},
      {module_of(0, L"%.2147483647d|", 5), reference_of(0, L"%.3000d|", 5)},
      {module_of(0, L"%2147483647.2147483647x|", 5u), reference_of(0, L"%.3000x|", 5u)},
      {module_of(0, L"%.2147483647f|", 3.14), reference_of(0, L"%.3000f|", 3.14)},
      {module_of(0, L"%.2147483647e|", 3.14), reference_of(0, L"%.3000e|", 3.14)},
      {module_of(0, L"%.2147483647g|", 3.14), reference_of(0, L"%.3000g|", 3.14)},
      {module_of(0, L"%.2147483647Lf|", 3.14L), reference_of(0, L"%.3000Lf|", 3.14L)},
      {module_of(0, L"%.2147483647a|", 3.14), reference_of(0, L"%.3000a|", 3.14)},
      {module_of(0, L"%.2147483647s|", "abc"), reference_of(0, L"%s|", "abc")},
      {module_of(0, L"%2147483647s|", "abc"), reference_of(0, L"%3000s|", "abc")},
      {module_of(0, L"%-2147483647ls|", L"abc"), reference_of(0, L"%-3000ls|", L"abc")},
      {module_of(0, L"%.2147483647m|"), reference_of(0, L"%m|")},
      // Past INT_MAX the C library fails: the message ends there.
      {module_of(0, L"ok %99999999999d|", 5), reference_of(0, L"ok ")},
  };
  for (auto &b : bounded) EXPECT_EQ(b.huge.text, b.reference.text);
  setlocale(LC_ALL, "C");
}

// Formats the C library reads by its positional rules: with numbered
// arguments, or from a letter it does not know on. They fetch, pad and show
// otherwise than its sequential rules, and the module's text must still be
// its text, arguments fetched by its types (a wrong one read a double as an
// int and a pointer from the wrong place, and crashed).
TEST(MessagePositional, FormatsAsTheLibraryReadsThem) {
  const Case same[] = {
      CASE(false, false, L"%2$s|%3$d|%1$99999999999f|", 1.5, "text", 1),
      CASE(false, false, L"%2$s|%3$d|%1$.99999999999f|", 1.5, "text", 1),
      CASE(false, false, L"%2$s|%3$d|%4$99999999999$d|%1$f|", 1.5, "text", 1, 4),
      CASE(false, false, L"%3$*2$.*4$s|%1$Lf|%2$d", 2.5L, -9, "narrow", 3),
      CASE(false, false, L"%1$d trailing %5", 1),
      CASE(false, false, L"%y %d trailing %", 1),
      CASE(false, false, L"%1$d %99999999999d|", 1),
      CASE(false, false, L"%1$d %.99999999999d|", 1),
      CASE(false, false, L"%1$d %99999999999$d|", 1),
      CASE(false, false, L"%1$0*2$f|", 1.5, -12),
      CASE(false, false, L"%0*y|%d", -6, 1),
      CASE(false, false, L"%1$Lx|%2$*3$d|", 0x1122334455667788LL, 1, 2),
      CASE(false, false, L"%1$Ls|%2$*3$d|", "narrow", 1, 2),
      CASE(false, false, L"%1$Ls|", "narrow"),
      CASE(false, false, L"%hs|%Ls|%hf|%0*d|", "x", "y", 1.5, -4, 7),
      CASE(false, false, L"%*5d|%5-d|%.-5d|%1$d %*99999999999$d|", 3, 4),
      CASE(false, false, L"%1$d %hy|%#+ -0'I12.7Lq|%.y|%*y|%-05|", 1, 5),
      CASE(false, false, L"%1$s%2$.*3$ls|%3$d%1$.2s", "cafe", L"wide", 3),
      // The sequential rules end the message where a number passes INT_MAX.
      CASE(false, false, L"%hs|%4294967296d|%d", "x", 1, 2),
      CASE(false, false, L"%s|%4294967296d|%d", "x", 1, 2),
  };
  for (const char *locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr);
    for (const Case &c : same)
      for (unsigned prefix : {0u, 88u, 590u}) {
        MessagePair pair = c.run(prefix);
        ASSERT_EQ(pair.module.text, pair.reference.text) << c.what << " at " << prefix;
      }
  }
  setlocale(LC_ALL, "C");
  EXPECT_EQ(module_of(0, L"%2$s|%3$d|%1$99999999999f|", 1.5, "text", 1).text, "text|1|1.500000|");
}

// A narrow string is read no further than the C library reads it: to its
// end, or to the precision; "%Ls" is narrow by the positional rules.
TEST(MessagePositional, ReadsANarrowStringNoFurtherThanTheLibrary) {
  // Each string ends just before a page that is not mapped.
  long page = sysconf(_SC_PAGESIZE);
  char *p =
      (char *)mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(mprotect(p + page, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(p + 3 * page, page, PROT_NONE), 0);
  char *abc = p + page - 4, *bcd = p + 3 * page - 3;
  memcpy(abc, "abc", 4);
  memcpy(bcd, "bcd", 3); // no terminator
  EXPECT_EQ(module_of(0, L"%1$Ls|%2$*3$d|", abc, 1, 2).text, "abc| 1|");
  EXPECT_EQ(module_of(0, L"%1$.3s|%2$*3$d|", bcd, 1, 2).text, "bcd| 1|");
  EXPECT_EQ(module_of(0, L"%5.3s|%s", bcd, abc).text, "  bcd|abc");
  EXPECT_EQ(module_of(0, L"%-5.3s|%s", bcd, abc).text, "bcd  |abc");
  munmap(p, 4 * page);
}

// INT_MIN as a "*" width stays negative when turned round: the C library
// pads a narrow string with nothing, and "(null)" and every other
// conversion as far as the message reaches.
TEST(MessagePositional, IntMinWidth) {
  const char *no_string = nullptr;
  EXPECT_EQ(module_of(0, L"%*s|", INT_MIN, "ab").text, "ab|");
  EXPECT_EQ(module_of(0, L"%1$*2$s|", "ab", INT_MIN).text, "ab|");
  EXPECT_EQ(module_of(0, L"%*s|", INT_MIN, no_string).text,
            reference_of(0, L"%-600s|", no_string).text);
  EXPECT_EQ(module_of(0, L"%*d|", INT_MIN, 5).text, reference_of(0, L"%-600d|", 5).text);
  EXPECT_EQ(module_of(0, L"%*s|", INT_MIN + 1, "ab").text, reference_of(0, L"%-600s|", "ab").text);
  // The same for %m, and for a wide string where no character shows.
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  const Case same[] = {
      CASE(false, false, L"%*m|", INT_MIN),
      CASE(false, false, L"%1$*2$m|%1$d", 7, INT_MIN),
      CASE(false, false, L"%*.3m|%*.0m|", INT_MIN, INT_MIN),
      CASE(false, false, L"[%*.0ls]", INT_MIN, L"ab"),
      CASE(false, false, L"[%*ls]", INT_MIN, L""),
      CASE(false, false, L"[%1$*2$.0ls]", L"ab", INT_MIN),
      CASE(false, false, L"[%*.3ls]", INT_MIN, (const wchar_t *)nullptr),
  };
  for (const Case &c : same) {
    errno = EACCES;
    MessagePair pair = c.run(0);
    EXPECT_EQ(pair.module.text, pair.reference.text) << c.what;
  }
  // Where a character shows, the padding fills the message (the C library
  // takes seconds for it: checked against a shorter width).
  EXPECT_EQ(module_of(0, L"[%*ls]", INT_MIN, L"ab").text,
            reference_of(0, L"[%-600ls]", L"ab").text);
  EXPECT_EQ(module_of(0, L"[%*ls]", INT_MIN, (const wchar_t *)nullptr).text,
            reference_of(0, L"[%-600ls]", (const wchar_t *)nullptr).text);
  setlocale(LC_ALL, "C");
}

// A precision near INT_MAX with a "0x" or "0b" prefix: the C library's
// padding arithmetic wraps to a huge width of blanks. Without the prefix,
// or left-justified, it does not. (The C library takes a minute for these:
// each is checked against a text it gives quickly and the same.)
TEST(MessageLimits, PrefixedPrecisionNearIntMax) {
  void *p = (void *)0x1234;
  for (unsigned prefix : {0u, 300u}) {
    struct {
      MessageOutcome module, reference;
    } same[] = {
        {module_of(prefix, L"%.2147483647p|", p), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%#.2147483647x|", 0x1234), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%#.2147483647b|", 5), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%#.2147483647lX|", 5L), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%+.2147483646p|", p), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%.*p|", INT_MAX, p), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%1$.*2$p|", p, INT_MAX), reference_of(prefix, L"%600s|", "")},
        {module_of(prefix, L"%#.2147483647x|", 0), reference_of(prefix, L"%.600x|", 0)},
        {module_of(prefix, L"%.2147483647p|", nullptr), reference_of(prefix, L"%p|", nullptr)},
        {module_of(prefix, L"%-#.2147483647x|", 0x1234),
         reference_of(prefix, L"%-#.600x|", 0x1234)},
        {module_of(prefix, L"%#.2147483645x|", 0x1234), reference_of(prefix, L"%#.600x|", 0x1234)},
        {module_of(prefix, L"%.2147483646p|", p), reference_of(prefix, L"%.600p|", p)},
        {module_of(prefix, L"%#.2147483646lX|", 5L), reference_of(prefix, L"%#.600lX|", 5L)},
    };
    for (auto &c : same) EXPECT_EQ(c.module.text, c.reference.text) << prefix;
  }
}

// After a conversion it does not know, given INT_MIN as a "*" width, the
// C library of an LP64 target prints the literal text up to the next
// conversion and nothing more; elsewhere it goes on.
TEST(MessagePositional, UnknownConversionWithIntMinWidth) {
  const Case same[] = {
      CASE(false, false, L"%1$*1$w %2$d|", INT_MIN, 7),
      CASE(false, false, L"%*w|%s|", INT_MIN, "abc"),
      CASE(false, false, L"%1$*1$.17hhw %2$Lg|", INT_MIN, -LDBL_TRUE_MIN),
      CASE(false, false, L"%*w|%%|", INT_MIN),
      CASE(false, false, L"%*w tail", INT_MIN),
      CASE(false, false, L"%*w|%d|", INT_MIN + 1, 3),
  };
  for (const Case &c : same) {
    MessagePair pair = c.run(0);
    EXPECT_EQ(pair.module.text, pair.reference.text) << c.what;
  }
}

// Formatting stops with the 510 characters kept: conversions past them,
// however many and however dear, change nothing (the plain path once gave
// vswprintf all of them, a second for 1000 x %1$Lf of LDBL_MAX; bench/
// measures the cost). A conversion that shows nothing is still formatted.
TEST(MessagePositional, ConversionsPastTheKeptCharacters) {
  std::wstring dear, empty, counts;
  for (int i = 0; i < 1000; i++) dear += L"%1$Lf";
  for (int i = 0; i < 2000; i++) empty += L"%1$.0d";
  for (int i = 0; i < 20000; i++) counts += L"%1$n";
  // Two fill the message on every target (LDBL_MAX has 309 digits where a
  // long double is two doubles).
  EXPECT_EQ(module_of(0, dear.c_str(), LDBL_MAX).text,
            reference_of(0, L"%1$Lf%1$Lf", LDBL_MAX).text);
  EXPECT_EQ(module_of(0, (empty + L"|%2$d").c_str(), 0, 7).text, "|7");
  int count = -1;
  EXPECT_EQ(module_of(0, (counts + L"end").c_str(), &count).text, "end");
  EXPECT_EQ(count, -1);
  // Only a zero with precision 0, no sign, prefix or width, cut to its
  // length modifier's size, shows nothing.
  MessagePair zeros =
      both_messages(0, L"%1$.0d|%1$.0hhd|%2$.0hhd|%2$+.0d|%2$#.0o|%2$ .0i|%2$3.0x|", 7, 256);
  EXPECT_EQ(zeros.module.text, zeros.reference.text);
  std::wstring many;
  for (int i = 0; i < 300; i++) many += L"%1$d%2$s%3$.1f";
  MessagePair pair = both_messages(0, many.c_str(), 12, "ab", 0.5);
  EXPECT_EQ(pair.module.text, pair.reference.text);
}

// A conversion repeated with the same argument, flags, width, precision,
// length and letter is formatted once per message and its text reused;
// one that shows nothing is known without the C library. Each reuse must
// still be the text the C library gives that conversion there.
TEST(MessagePositional, RepeatedConversionsAreFormattedOnce) {
  const long double tiny = std::ldexp(0x9.1a2b3c4d5e6fp0L, -13003);
  std::wstring dear = times(L"%1$.0Lf", 510), empty = times(L"%1$ls%1$.0ls%2$#.0x%2$#.0X", 3000);
  swprintf_calls = 0;
  MessagePair pair = both_messages(0, dear.c_str(), tiny);
  EXPECT_EQ(pair.module.text, pair.reference.text);
  EXPECT_EQ(swprintf_calls, 1);
  swprintf_calls = 0;
  EXPECT_EQ(module_of(0, (empty + L"|%3$d").c_str(), L"", 0, 7).text, "|7");
  EXPECT_EQ(swprintf_calls, 1); // the %3$d
  MessagePair nothing =
      both_messages(0, L"%1$ls|%1$.0ls|%2$#.0x|%2$#.0o|%2$#.0b|%2$#.0hhX", L"", 256);
  EXPECT_EQ(nothing.module.text, nothing.reference.text);
  // What the reuse must tell apart: values a bit apart, the same value with
  // other flags, width, precision or length, more of them than are kept,
  // and a reused text cut at the message's end.
  const long double one = 1.5L, next = std::nextafter(1.5L, 2.0L);
  std::wstring cycle =
      times(L"%1$.20Lg|%2$.20Lg|%1$5.0Lf|%1$8.0Lf|%1$-5.0Lf|%3$.3x|%1$.0Le|%3$x|%3$hhx|%3$#x|"
            L"%4$s|%4$.1s|%3$c|%5$.30g|%6$.30g|%3$+d|%3$ d|",
            12);
  for (unsigned prefix : {0u, 88u, 590u}) {
    MessagePair cycled = both_messages(prefix, cycle.c_str(), one, next, 0x141, "ab", 0.1, 0.1f);
    EXPECT_EQ(cycled.module.text, cycled.reference.text) << prefix;
    MessagePair cut = both_messages(
        prefix, times(L"%7.3f,", 100).c_str(), 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
        1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
        1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
        1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
        1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
        1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5);
    EXPECT_EQ(cut.module.text, cut.reference.text) << prefix;
  }
}

// errno's text is the same for the whole message: it is asked for once,
// and not at all where no %m shows a character of it (strerror allocates
// for its translation in some locales).
TEST(MessageLimits, ErrnoTextTakenOncePerMessage) {
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  std::wstring many = times(L"%m|%.0m|%-20.3m|%1$.0m", 200);
#if VORN_ALLOC_HOOKS // not in sanitizer builds, which bring their own allocator
  errno = ENOENT;
  int one = allocations_of(L"%1$m|%2$d", 0, 1);
  errno = ENOENT;
  EXPECT_LE(allocations_of(many.c_str(), 0), one);
  errno = ENOENT;
  EXPECT_EQ(allocations_of(times(L"%1$.0m%1$d", 300).c_str(), 0), 0);
#endif
  errno = ENOENT;
  MessagePair pair = both_messages(0, many.c_str(), 0);
  EXPECT_EQ(pair.module.text, pair.reference.text);
  setlocale(LC_ALL, "C");
}
