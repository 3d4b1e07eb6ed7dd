// The checked C++ front end: well-formed calls compile and write the very
// line the direct call through the record writes; dumps go to
// WriteBufferToLog; every call goes through the record it was given.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdarg.h>
#include <stdint.h>

#include <array>
#include <span>

#include "VornDebug.hpp"
#include "test_support.h"
#include "zembra.h"

namespace {

// Each row pairs two captureless lambdas, which convert to plain function pointers, so cases with
// different argument lists fit one array. The arguments sit inside the lambda bodies and are
// evaluated at each call. A row can therefore name only globals and constants, not locals of a
// test.
struct Case {
  // The source spelling of the literal, with its L prefix, quotes and escapes, used only in
  // failure messages. The row with an embedded NUL still prints in full, as its backslash is
  // escaped too.
  const char *format;
  void (*checked)(const vorn::Debug &);
  void (*direct)(const DebugProtocol *);
};

// Unscoped, so it promotes to int when passed for %d and prints 7.
enum Colour { kRed = 7 };
const wchar_t kWide[] = L"wide";
const char kNarrow[] = "narrow";
int object;

// The same format and arguments through the front end and through the record.
#define CASE(fmt, ...)                                                                             \
  Case {                                                                                           \
#fmt, [](const vorn::Debug &log) { log.write(0x800, "fe", fmt __VA_OPT__(, ) __VA_ARGS__); },  \
        [](const DebugProtocol *p) { p->WriteToLog(0x800, "fe", fmt __VA_OPT__(, ) __VA_ARGS__); }   \
  }

// The star row takes widths and precisions from the arguments: 5,1 then 4,2 then 3,"abcdef" then
// 8,2,3.14159 give "[    1|2   |abc|    3.14]". The hh and h row passes oversized ints that are
// narrowed while printing: 0x1ff becomes ff and 0x1ffff becomes ffff.
const Case kCases[] = {
    CASE(L"plain text, no conversion"),
    CASE(L"port %u reset by %s", 3u, "hub0"),
    CASE(L"%d %i %o %x %X %b %B %u", -5, 6, 8u, 255u, 255u, 5u, 6u, 7u),
    CASE(L"[%-6d|%+d|% d|%#x|%#o|%06.3d|%'d]", 42, 42, 42, 0xabu, 8u, 7, 1234567),
    CASE(L"[%*d|%-*d|%.*s|%*.*f]", 5, 1, 4, 2, 3, "abcdef", 8, 2, 3.14159),
    CASE(L"%hhd %hhu %hd %hu", (signed char)-3, (unsigned char)250, (short)-300, (unsigned short)6),
    CASE(L"%hhx %hx", 0x1ff, 0x1ffff),
    CASE(L"%ld %lu %lx", -7L, 7UL, 0xfeedUL),
    CASE(L"%lld %llu %llx %qd", -8LL, 8ULL, 0x1122334455667788ULL, 9LL),
    CASE(L"%llx %llu", (uint64_t)0xfedcba9876543210ULL, (uint64_t)1),
    CASE(L"%jd %ju %zu %zd %Zu %td", (intmax_t)-1, (uintmax_t)2, sizeof(int), (ssize_t)-4,
         (size_t)5, (ptrdiff_t)-6),
    CASE(L"%f %F %e %E %g %G %a %A", 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 1.0, 2.0),
    CASE(L"%lf %.2f float promoted", 1.25, 2.5f),
    CASE(L"%Lf %Le %Lg", 1.5L, 2.5L, 3.5L),
    CASE(L"%s|%ls|%S|%5.2s|%-8ls|", kNarrow, kWide, L"also", "xyz", L"ab"),
    CASE(L"%c%c%lc%C", 'a', 98, L'c', (wint_t)L'd'),
    CASE(L"%p %p", (void *)&object, (const char *)kNarrow),
    CASE(L"100%% sure, %%d is no conversion"),
    CASE(L"bool %d, char %d, colour %d", true, 'x', kRed),
    CASE(L"%s", (const unsigned char *)"bytes as text"),
    // The format ends at its first NUL, for vswprintf and the check alike.
    CASE(L"%d before the NUL\0%s", 7),
#if __SIZEOF_LONG__ == 8
    // l is 64 bits here, so a 64-bit value fits %lx; on 32-bit targets it
    // does not compile (format_errors.txt).
    CASE(L"%lx", (uint64_t)0xabcdef0123ULL),
#endif
};

class FrontEnd : public testing::Test {
protected:
  void SetUp() override {
    // Fixes what %'d and the decimal point print: the C locale has no grouping, so 1234567 stays
    // 1234567.
    setlocale(LC_ALL, "C");
    SetLogLevel(0x800);
    default_targets();
  }
  LineCapture capture;
};

TEST_F(FrontEnd, WritesTheLineOfTheDirectCall) {
  vorn::Debug log{&proto};
  for (const Case &c : kCases) {
    size_t before = capture.texts(1).size();
    c.checked(log);
    c.direct(&proto);
    auto lines = capture.texts(1);
    // Must stop the test on failure, because the next line indexes both new entries.
    ASSERT_EQ(lines.size(), before + 2) << c.format;
    std::string checked = message_of(lines[before]), direct = message_of(lines[before + 1]);
    EXPECT_EQ(checked, direct) << c.format;
    // Two lines that failed alike would compare equal, so an empty message is ruled out
    // separately.
    EXPECT_FALSE(checked.empty()) << c.format;
  }
}

// A format made at run time reaches the module unchecked, as a C driver's.
TEST_F(FrontEnd, RuntimeFormatWritesTheLineOfTheDirectCall) {
  vorn::Debug log{&proto};
  wchar_t format[32];
  // The doubled percent signs survive this first pass, leaving "port %u of %s" as the format for
  // the calls below.
  swprintf(format, 32, L"%ls %%u of %%s", L"port");
  size_t before = capture.texts(1).size();
  EXPECT_EQ(log.write(0x800, "fe", vorn::runtime(format), 3u, "hub0"), EFI_SUCCESS);
  proto.WriteToLog(0x800, "fe", format, 3u, "hub0");
  auto lines = capture.texts(1);
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(message_of(lines[before]), "port 3 of hub0");
  EXPECT_EQ(message_of(lines[before + 1]), message_of(lines[before]));
}

TEST(FrontEndGuid, FindsTheModuleRecord) {
  ASSERT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
  EXPECT_EQ(zembraFindProtocol(&vorn::protocol_guid), &proto);
}

TEST_F(FrontEnd, FilteredCallWritesNothing) {
  vorn::Debug log{&proto};
  size_t before = capture.lines().size();
  // 0x7ff is one below the level set in SetUp. A filtered call still reports success, so the
  // status does not tell a caller whether a line was written.
  EXPECT_EQ(log.write(0x7ff, "fe", L"below %u", 1u), EFI_SUCCESS);
  EXPECT_EQ(capture.lines().size(), before);
}

TEST_F(FrontEnd, DumpIsTheDirectDump) {
  vorn::Debug log{&proto};
  // Thirteen characters, then 0, 1 and a percent sign: 16 bytes once the literal's own terminator
  // is left off, hence two rows of eight. Static storage lets the captureless lambda below name
  // the array.
  static const UINT8 bytes[] = "Hello, world!\0\1%";
  // Returns just the messages that the given call added, by skipping those captured before it ran.
  auto lines_of = [&](auto &&write) {
    size_t before = capture.texts(1).size();
    write();
    auto all = capture.texts(1);
    std::vector<std::string> out;
    for (size_t i = before; i < all.size(); i++) out.push_back(message_of(all[i]));
    return out;
  };
  auto direct = lines_of([] { proto.WriteBufferToLog(0x800, "fe", bytes, sizeof bytes - 1); });
  ASSERT_EQ(direct.size(), 3u); // the header and two rows
  EXPECT_EQ(direct[2], "0008: 6f 72 6c 64 21 00 01 25 orld!..%");
  EXPECT_EQ(
      lines_of([&] { log.dump(0x800, "fe", std::as_bytes(std::span(bytes, sizeof bytes - 1))); }),
      direct);
  EXPECT_EQ(lines_of([&] { log.dump(0x800, "fe", bytes, sizeof bytes - 1); }), direct);
}

// A record of its own: the front end must call what the record holds.
struct Seen {
  UINT32 level;
  std::string tag;
  std::wstring text;
  // Holds the address alone, so the test can tell that the caller's bytes were passed on without a
  // copy.
  const UINT8 *buffer;
  UINT32 size;
  const wchar_t *format;
} seen;

// Expands the arguments itself to show that they arrive intact through the variadic call. The text
// must fit 128 wide characters including the NUL. Fields for dumps keep their earlier values.
EFI_STATUS fake_write(UINT32 level, const char *tag, const wchar_t *format, ...) {
  wchar_t text[128];
  va_list args;
  va_start(args, format);
  vswprintf(text, 128, format, args);
  va_end(args);
  seen.level = level;
  seen.tag = tag;
  seen.text = text;
  seen.format = format;
  // Differs from the status of the other fake, so a result can be traced to the function that
  // returned it.
  return EFI_DEVICE_ERROR;
}
EFI_STATUS fake_dump(UINT32 level, const char *tag, const UINT8 *buffer, UINT32 size) {
  // Replaces the whole record, clearing the text and format left by an earlier write.
  seen = {level, tag, L"", buffer, size, nullptr};
  return EFI_NOT_FOUND;
}

TEST(FrontEndRecord, CallsThroughTheRecordAndReturnsItsStatus) {
  DebugProtocol record{};
  record.WriteToLog = fake_write;
  record.WriteBufferToLog = fake_dump;
  vorn::Debug log{&record};
  EXPECT_EQ(log.record(), &record);
  EXPECT_EQ(log.write(0x123, "rec", L"%ls=%d", L"x", 5), EFI_DEVICE_ERROR);
  EXPECT_EQ(seen.level, 0x123u);
  EXPECT_EQ(seen.tag, "rec");
  EXPECT_EQ(seen.text, L"x=5");
  wchar_t made[8]; // a format known only at run time
  // Produces "%d!" at run time, which the next call expands with 6 to "6!".
  swprintf(made, 8, L"%ls", L"%d!");
  EXPECT_EQ(log.write(0x124, "rec", vorn::runtime(made), 6), EFI_DEVICE_ERROR);
  // Compares addresses, not text: the wrapped format must reach the record as the same buffer.
  EXPECT_EQ(seen.format, made);
  EXPECT_EQ(seen.text, L"6!");
  std::array<std::byte, 3> bytes{};
  // The size is not passed here; it comes from the array's extent, three bytes.
  EXPECT_EQ(log.dump(0x456, "bin", bytes), EFI_NOT_FOUND);
  EXPECT_EQ(seen.level, 0x456u);
  EXPECT_EQ(seen.buffer, reinterpret_cast<const UINT8 *>(bytes.data()));
  EXPECT_EQ(seen.size, 3u);
}

} // namespace
