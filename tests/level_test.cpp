// The start-up threshold, the level operations and filtering at the threshold.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support.h"

// Checks one process-wide threshold: it starts at 0xFFFFFFFF, VornDebugInitLinux sets it from
// vornDebugLevel, and SetLogLevel changes it directly. WriteToLog writes a line when its level is
// at least the threshold, compared as unsigned numbers. This first test needs a process in which
// neither setter has run yet.
TEST(Level, BeforeInitOnlyTheTopLevelPasses) {
  LineCapture capture;
  EXPECT_EQ(GetLogLevel(), 0xFFFFFFFFu);
  WriteToLog(0xFFFFFFFEu, "t", L"dropped");
  WriteToLog(0xFFFFFFFFu, "t", L"kept");
  auto lines = capture.texts(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "kept");
}

TEST(Level, UnsetVariableGives800) {
  unsetenv("vornDebugLevel");
  EXPECT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
  // Unset differs from set but unreadable: a text without digits, such as "zz", gives 0.
  EXPECT_EQ(GetLogLevel(), 0x800u);
}

struct LevelCase {
  const char *text;
  UINT32 level;
};

// CTest names each case after the printed parameter: print the text, so that
// the names are the same on every run and every target (the raw bytes hold a
// pointer and padding).
void PrintTo(const LevelCase &c, std::ostream *os) { *os << testing::PrintToString(c.text); }

class LevelFromEnvironment : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelFromEnvironment, ParsesAsThirtyTwoBitHex) {
  const LevelCase &c = GetParam();
  setenv("vornDebugLevel", c.text, 1);
  VornDebugInitLinux();
  EXPECT_EQ(GetLogLevel(), c.level) << "text '" << c.text << "'";
  // Where unsigned long is 32 bits the table is checked against the C library.
  if (sizeof(unsigned long) == 4) {
    // With a 64-bit unsigned long, strtoul would turn "100000000" into 0x100000000, which the cast
    // cuts to 0 instead of 0xFFFFFFFF.
    EXPECT_EQ((UINT32)strtoul(c.text, nullptr, 16), c.level);
  }
}

// Reading stops at the first character that does not fit, so "1fz" gives 0x1F. A minus negates
// modulo 2^32: "-10" gives 0xFFFFFFF0. A number past 32 bits gives 0xFFFFFFFF, even with a minus.
// Cases are named by index because test names cannot hold characters such as "-".
INSTANTIATE_TEST_SUITE_P(
    Table, LevelFromEnvironment,
    testing::Values(LevelCase{"ff", 0xFF}, LevelCase{"0x1000", 0x1000}, LevelCase{"1fz", 0x1F},
                    LevelCase{"-1", 0xFFFFFFFFu}, LevelCase{"0", 0}, LevelCase{"", 0},
                    LevelCase{"zz", 0}, LevelCase{" \t+0X1f", 0x1F}, LevelCase{"-10", 0xFFFFFFF0u},
                    LevelCase{"-0x10", 0xFFFFFFF0u}, LevelCase{"FFFFFFFF", 0xFFFFFFFFu},
                    LevelCase{"-FFFFFFFF", 1}, LevelCase{"100000000", 0xFFFFFFFFu},
                    LevelCase{"-100000000", 0xFFFFFFFFu}, LevelCase{"00000000001", 1},
                    LevelCase{"0x", 0}, LevelCase{"0xg", 0}, LevelCase{"+-1", 0},
                    LevelCase{"12 34", 0x12}),
    [](const testing::TestParamInfo<LevelCase> &info) { return std::to_string(info.index); });

TEST(Level, SecondInitReadsTheEnvironmentAgain) {
  setenv("vornDebugLevel", "20", 1);
  VornDebugInitLinux();
  // A level set by call must not survive the next init either.
  SetLogLevel(0x10);
  EXPECT_EQ(GetLogLevel(), 0x10u);
  setenv("vornDebugLevel", "30", 1);
  VornDebugInitLinux();
  EXPECT_EQ(GetLogLevel(), 0x30u);
}

TEST(Level, FilteringAtAndAroundTheThreshold) {
  LineCapture capture;
  struct {
    UINT32 threshold, level;
    bool written;
  } cases[] = {
      {0x400, 0x3FF, false},      {0x400, 0x400, true},
      {0x400, 0x401, true},       {0x400, 0, false},
      {0x400, 0xFFFFFFFFu, true}, {0, 0, true},
      {0, 0xFFFFFFFFu, true},     {0xFFFFFFFFu, 0xFFFFFFFEu, false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(SetLogLevel(c.threshold), EFI_SUCCESS);
    EXPECT_EQ(GetLogLevel(), c.threshold);
    // The capture keeps earlier lines, so only the growth counts for this case. Dropped lines
    // still return EFI_SUCCESS.
    size_t before = capture.lines().size();
    EXPECT_EQ(WriteToLog(c.level, "lvl", L"x"), EFI_SUCCESS);
    EXPECT_EQ(capture.lines().size() - before, c.written ? 1u : 0u)
        << "threshold " << c.threshold << " level " << c.level;
  }
}
