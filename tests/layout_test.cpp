// Record layouts, the GUID in memory and the protocol record's contents.
#include <gtest/gtest.h>
#include <stddef.h>

#include "VornDebug.h"

// Pins down the binary interface between the module and its drivers: record offsets and sizes, the
// GUID's bytes, the order of the operations, and the hex helpers digits16 and ultostr. Separately
// built code reaches these records by offset, so a moved member would break it without a compile
// error.
TEST(Layout, TargetRecordIsPacked) {
  EXPECT_EQ(sizeof(DebugTarget), 276u);
  EXPECT_EQ(offsetof(DebugTarget, Flags), 0u);
  EXPECT_EQ(offsetof(DebugTarget, Name), 4u);
  EXPECT_EQ(offsetof(DebugTarget, Enabled), 20u);
  EXPECT_EQ(offsetof(DebugTarget, Setting), 21u);
}

TEST(Layout, TablesFollowThePointerSize) {
  const size_t ptr = sizeof(void *);
  ASSERT_TRUE(ptr == 4 || ptr == 8);
  // The operations follow the record, aligned for a pointer.
  EXPECT_EQ(offsetof(TargetPlugin, Log), ptr == 4 ? 276u : 280u);
  // 276 is not a multiple of 8, so with 8-byte pointers 4 bytes of padding put Log at 280 and Set
  // at 288.
  EXPECT_EQ(offsetof(TargetPlugin, Set), ptr == 4 ? 280u : 288u);
  EXPECT_EQ(sizeof(TargetPlugin), ptr == 4 ? 284u : 296u);
  EXPECT_EQ(sizeof(plugins), 4 * sizeof(TargetPlugin));
  // The protocol record: a 32-bit revision, then six pointers in fixed order.
  EXPECT_EQ(offsetof(DebugProtocol, GetLogLevel), ptr);
  EXPECT_EQ(offsetof(DebugProtocol, SetLogLevel), 2 * ptr);
  EXPECT_EQ(offsetof(DebugProtocol, GetTargets), 3 * ptr);
  EXPECT_EQ(offsetof(DebugProtocol, SetTarget), 4 * ptr);
  EXPECT_EQ(offsetof(DebugProtocol, WriteToLog), 5 * ptr);
  EXPECT_EQ(offsetof(DebugProtocol, WriteBufferToLog), 6 * ptr);
  EXPECT_EQ(sizeof(DebugProtocol), 7 * ptr);
}

TEST(Layout, GuidBytesAreInHostOrder) {
  EXPECT_EQ(gVornDebugGUID.Data1, 0xF50F3C1Au);
  EXPECT_EQ(gVornDebugGUID.Data2, 0xE995u);
  EXPECT_EQ(gVornDebugGUID.Data3, 0x4D59u);
  const unsigned char tail[8] = {0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const unsigned char head[8] = {0xF5, 0x0F, 0x3C, 0x1A, 0xE9, 0x95, 0x4D, 0x59};
#else
  // The three integer fields are reversed, each within itself: 0xF50F3C1A is stored as 1A 3C 0F
  // F5. The last eight are single bytes and keep their order.
  const unsigned char head[8] = {0x1A, 0x3C, 0x0F, 0xF5, 0x95, 0xE9, 0x59, 0x4D};
#endif
  const unsigned char *bytes = (const unsigned char *)&gVornDebugGUID;
  EXPECT_EQ(memcmp(bytes, head, 8), 0);
  EXPECT_EQ(memcmp(bytes + 8, tail, 8), 0);
  // Drivers take the value from the header's initializer.
  const EFI_GUID from_header = VORN_DEBUG_PROTOCOL_GUID;
  EXPECT_EQ(memcmp(&from_header, &gVornDebugGUID, sizeof from_header), 0);
}

// The offsets do not show what the members hold: an initializer in the wrong order would send a
// driver's call to another operation.
TEST(Layout, ProtocolRecordHoldsTheOperationsInOrder) {
  EXPECT_EQ(proto.Revision, 1u);
  EXPECT_EQ(proto.GetLogLevel, &GetLogLevel);
  EXPECT_EQ(proto.SetLogLevel, &SetLogLevel);
  EXPECT_EQ(proto.GetTargets, &GetTargets);
  EXPECT_EQ(proto.SetTarget, &SetTarget);
  EXPECT_EQ(proto.WriteToLog, &WriteToLog);
  EXPECT_EQ(proto.WriteBufferToLog, &WriteBufferToLog);
}

// Most values sit beside a power of 16, where the count changes: 0xFFF has 3 digits, 0x1000 has 4.
// Zero still gives one digit.
TEST(Hex, DigitCountsAndText) {
  struct {
    UINT32 value;
    UINT32 digits;
    const char *text;
  } cases[] = {{0, 1, "0"},
               {0xF, 1, "f"},
               {0x10, 2, "10"},
               {0x4D, 2, "4d"},
               {0xFFF, 3, "fff"},
               {0x1000, 4, "1000"},
               {0xFFFFF, 5, "fffff"},
               {0x100000, 6, "100000"},
               {0xFFFFFFF, 7, "fffffff"},
               {0x10000000, 8, "10000000"},
               {0xFFFFFFFFu, 8, "ffffffff"}};
  for (auto &c : cases) {
    EXPECT_EQ(digits16(c.value), c.digits) << c.value;
    char buf[12];
    // The filler reveals a write just past the last digit; the longest values take 8 digits, so
    // buf[8] must still exist.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ultostr(c.value, buf), c.digits);
    EXPECT_EQ(std::string(buf, c.digits), c.text);
    EXPECT_EQ(buf[c.digits], '#') << "ultostr writes no terminator";
  }
}

TEST(Hex, DigitsComeThroughTheExportedPointer) {
  const char *saved = hex_values;
  hex_values = "0123456789ABCDEF";
  char buf[8];
  UINT32 n = ultostr(0xBEEF, buf);
  // Restored before the check, as other tests in the process expect lower-case digits.
  hex_values = saved;
  EXPECT_EQ(std::string(buf, n), "BEEF");
}
