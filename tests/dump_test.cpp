// WriteBufferToLog: header, rows of hex and text, and the level filter.
#include <gtest/gtest.h>

#include "test_support.h"

// Runs WriteBufferToLog against a live line capture and compares what comes out, row by row, with
// literal text. The dump helper counts the captured lines before its call, makes the call, checks
// the prefix of each new line and returns only the message parts. Cases that pass a null pointer
// call WriteBufferToLog directly, since the helper takes its pointer from a string. SetUp must run
// first, because it sets the level that the helper's default of 0x800 just meets.
class Dump : public testing::Test {
protected:
  void SetUp() override {
    SetLogLevel(0x800);
    default_targets();
  }
  // Dumps the bytes and returns the message part of every line; each line
  // must carry the usual prefix with the tag.
  std::vector<std::string> dump(const std::string &bytes, UINT32 level = 0x800) {
    // The capture keeps lines from earlier calls in the same test, so this count marks where the
    // new ones start.
    size_t before = capture.texts(1).size();
    // Taken on both sides of the call, so a clock second that ticks over during the dump still
    // falls within t0 to t1.
    time_t t0 = time(nullptr);
    EXPECT_EQ(WriteBufferToLog(level, "dump", (const UINT8 *)bytes.data(), (UINT32)bytes.size()),
              EFI_SUCCESS);
    time_t t1 = time(nullptr);
    auto lines = capture.texts(1);
    std::vector<std::string> messages;
    for (size_t i = before; i < lines.size(); i++) {
      EXPECT_TRUE(has_prefix(lines[i], t0, t1, "dump")) << lines[i];
      messages.push_back(message_of(lines[i]));
    }
    return messages;
  }
  LineCapture capture;
};

TEST_F(Dump, EmptyBufferGivesTheHeaderOnly) {
  EXPECT_EQ(dump(""), std::vector<std::string>{"Logging buffer of size 0"});
  // A zero-sized buffer is never read.
  EXPECT_EQ(WriteBufferToLog(0x800, "dump", nullptr, 0), EFI_SUCCESS);
  // One header from each of the two calls above.
  EXPECT_EQ(capture.texts(1).size(), 2u);
}

// A null buffer with a size: the header, one line saying so, no row.
TEST_F(Dump, NullBufferGivesTheHeaderAndANote) {
  for (UINT32 size : {1u, 16u, 0xFFFFFFFFu}) {
    size_t before = capture.texts(1).size();
    EXPECT_EQ(WriteBufferToLog(0x800, "dump", nullptr, size), EFI_SUCCESS);
    auto lines = capture.texts(1);
    // Must stop the test here on a mismatch, as both new lines are indexed below.
    ASSERT_EQ(lines.size(), before + 2);
    char header[40];
    snprintf(header, sizeof header, "Logging buffer of size %x", size);
    EXPECT_EQ(message_of(lines[before]), header);
    EXPECT_EQ(message_of(lines[before + 1]), "The buffer is null: no bytes to show");
  }
}

TEST_F(Dump, RowsOfHexThenText) {
  // The first case gives its length, 15, because the text holds a zero byte that would otherwise
  // end it. The percent signs must come out as plain data, and exactly 8 bytes must give one row
  // with no empty row after it.
  struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string("Hello, world!\0\x01", 15),
       {"Logging buffer of size f", "0000: 48 65 6c 6c 6f 2c 20 77 Hello, w",
        "0008: 6f 72 6c 64 21 00 01 orld!.."}},
      {"%s%n%d%", {"Logging buffer of size 7", "0000: 25 73 25 6e 25 64 25 %s%n%d%"}},
      {"0123456789abcdefg",
       {"Logging buffer of size 11", "0000: 30 31 32 33 34 35 36 37 01234567",
        "0008: 38 39 61 62 63 64 65 66 89abcdef", "0010: 67 g"}},
      {"12345678", {"Logging buffer of size 8", "0000: 31 32 33 34 35 36 37 38 12345678"}},
  };
  for (auto &c : cases) EXPECT_EQ(dump(c.bytes), c.lines);
}

TEST_F(Dump, OnlyPrintableAsciiShowsAsText) {
  std::string all;
  for (int b = 0; b < 256; b++) all += (char)b;
  auto lines = dump(all);
  // 256 bytes at 8 a row make 32 rows, plus the header.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "Logging buffer of size 100");
  struct {
    int row;
    const char *text;
  } rows[] = {
      {0, "0000: 00 01 02 03 04 05 06 07 ........"},
      {3, "0018: 18 19 1a 1b 1c 1d 1e 1f ........"},
      {4, "0020: 20 21 22 23 24 25 26 27  !\"#$%&'"},
      {15, "0078: 78 79 7a 7b 7c 7d 7e 7f xyz{|}~."},
      {16, "0080: 80 81 82 83 84 85 86 87 ........"},
      {31, "00f8: f8 f9 fa fb fc fd fe ff ........"},
  };
  for (auto &r : rows) EXPECT_EQ(lines[1 + r.row], r.text);
}

TEST_F(Dump, OffsetsWidenPastFourDigits) {
  // 0x10009 bytes fill 0x2001 rows and leave one byte for a last row at offset 0x10008, hence
  // 0x2002 rows.
  std::string bytes(0x10009, 'z');
  bytes[0xfff8] = 'A';
  bytes[0x10000] = 'B';
  bytes[0x10008] = 'C';
  auto lines = dump(bytes);
  ASSERT_EQ(lines.size(), 1u + 0x2002);
  EXPECT_EQ(lines[0], "Logging buffer of size 10009");
  EXPECT_EQ(lines[1 + 0x1fff], "fff8: 41 7a 7a 7a 7a 7a 7a 7a Azzzzzzz");
  EXPECT_EQ(lines[1 + 0x2000], "10000: 42 7a 7a 7a 7a 7a 7a 7a Bzzzzzzz");
  EXPECT_EQ(lines[1 + 0x2001], "10008: 43 C");
}

TEST_F(Dump, BelowTheThresholdNothingAtAll) {
  SetLogLevel(0x900);
  // A filtered call still has to return EFI_SUCCESS, which the helper checks.
  EXPECT_TRUE(dump("abc", 0x8FF).empty());
  EXPECT_EQ(dump("abc", 0x900).size(), 2u);
  SetLogLevel(0xFFFFFFFFu);
  EXPECT_TRUE(dump("abc", 0xFFFFFFFEu).empty());
  EXPECT_EQ(dump("abc", 0xFFFFFFFFu).size(), 2u);
}
