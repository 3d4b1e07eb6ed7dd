// The configuration variables through the real module: each test sets them,
// initialises a fresh module (each test runs in its own process) and looks
// at the lines and the target table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "scratch.h"
#include "test_support.h"

namespace {

// A null argument unsets its variable, so a second call in one test inherits nothing from the
// first. The ASSERT at the end returns only from this helper, so the calling test goes on even
// when initialisation fails.
void init_with(const char *level, const char *tags, const char *targets = nullptr,
               const char *file = nullptr) {
  const char *names[] = {"vornDebugLevel", "vornDebugTags", "vornDebugTargets", "vornDebugFile"};
  const char *values[] = {level, tags, targets, file};
  for (int i = 0; i < 4; i++) {
    if (values[i])
      setenv(names[i], values[i], 1);
    else
      unsetenv(names[i]);
  }
  ASSERT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
}

// Whether one line of (level, tag) reaches the targets, for WriteToLog and
// for WriteBufferToLog (whose header and one row must both arrive or not).
struct Written {
  bool line, dump;
};
// Counts the captured lines before and after each call. The middle count ends the first
// measurement and starts the second, so a line from WriteToLog is never credited to the dump.
Written written(LineCapture &capture, UINT32 level, const char *tag) {
  size_t before = capture.lines().size();
  WriteToLog(level, tag, L"x");
  size_t after_line = capture.lines().size();
  const UINT8 byte = 'b';
  WriteBufferToLog(level, tag, &byte, 1);
  size_t after_dump = capture.lines().size();
  // A lone header or a lone row gives a difference of 1 and fails here, where the returned dump
  // flag would just read false.
  EXPECT_TRUE(after_dump - after_line == 0 || after_dump - after_line == 2);
  return {after_line - before == 1, after_dump - after_line == 2};
}

struct Row {
  UINT8 enabled;
  std::string setting;
};
Row target(const char *name) {
  UINT32 count;
  DebugTarget *targets;
  EXPECT_EQ(GetTargets(&count, &targets), EFI_SUCCESS);
  // Stays in place when no target has the name. 0xEE equals neither 0 nor 1, so a missing row
  // fails a check for disabled as well as one for enabled.
  Row row{0xEE, "?"};
  for (UINT32 i = 0; i < count; i++)
    if (strcmp(targets[i].Name, name) == 0) row = {targets[i].Enabled, targets[i].Setting};
  // The caller owns the array. It is freed only after Setting has been copied into the row's
  // string.
  free(targets);
  return row;
}

} // namespace

// Values are hexadecimal and a level passes when it is at or above the threshold. The exact
// net=A00 beats net*=900: 0x9FF is dropped for "net", while 0x900 passes for "net0". An entry
// without a star does not cover longer tags, so "usb0" falls back to 0x800, as does "bad", whose
// value is not a number.
TEST(EnvModule, TagThresholdsReplaceTheGlobalOneForTheirTags) {
  // usbcontroller is longer than one word: every "u" tag takes the byte-wise
  // lookup after the quick one.
  init_with("800", "usb=400,net*=900,net=A00, bad=zz,usbcontroller=300");
  EXPECT_EQ(GetLogLevel(), 0x800u);
  LineCapture capture;
  struct {
    UINT32 level;
    const char *tag;
    bool expected;
  } cases[] = {
      {0x400, "usb", true},
      {0x3FF, "usb", false},
      {0x7FF, "disk", false},
      {0x800, "disk", true},
      {0x8FF, "net0", false},
      {0x900, "net0", true},
      {0x9FF, "net", false},
      {0xA00, "net", true},
      {0x400, "usb0", false},
      {0x7FF, "bad", false},
      {0x800, "bad", true},
      {0x800, nullptr, true},
      {0x3FF, nullptr, false},
      {0, "usb", false},
      {0xFFFFFFFFu, "net", true},
      {0x300, "usbcontroller", true},
      {0x2FF, "usbcontroller", false},
      {0x7FF, "usbcontrol", false},
  };
  for (auto &c : cases) {
    Written w = written(capture, c.level, c.tag);
    EXPECT_EQ(w.line, c.expected) << "level " << c.level << " tag " << (c.tag ? c.tag : "null");
    EXPECT_EQ(w.dump, c.expected) << "dump at level " << c.level;
  }
}

TEST(EnvModule, SetLogLevelKeepsTheTagThresholds) {
  init_with(nullptr, "usb=400,quiet=F00");
  LineCapture capture;
  // Called after initialisation, when the tag table already exists, so just the threshold for
  // unlisted tags moves.
  EXPECT_EQ(SetLogLevel(0x100), EFI_SUCCESS);
  EXPECT_EQ(GetLogLevel(), 0x100u);
  EXPECT_TRUE(written(capture, 0x100, "disk").line);
  EXPECT_FALSE(written(capture, 0x3FF, "usb").line);
  EXPECT_TRUE(written(capture, 0x400, "usb").line);
  // A tag above the global threshold is quieter than the rest.
  EXPECT_FALSE(written(capture, 0xEFF, "quiet").line);
  EXPECT_TRUE(written(capture, 0xF00, "quiet").line);
}

TEST(EnvModule, SecondInitReplacesTheTagTable) {
  init_with(nullptr, "usb=400");
  LineCapture capture;
  EXPECT_FALSE(written(capture, 0x100, "usb").line);
  init_with(nullptr, "usb=100,disk=900");
  EXPECT_TRUE(written(capture, 0x100, "usb").line);
  EXPECT_FALSE(written(capture, 0x800, "disk").line);
  // With no tags set the old entries must vanish: usb loses its 0x100 and disk its 0x900, and both
  // fall back to the default level.
  init_with(nullptr, nullptr);
  EXPECT_FALSE(written(capture, 0x100, "usb").line);
  EXPECT_TRUE(written(capture, 0x800, "disk").line);
}

TEST(EnvModule, TargetsChangeTheDefaultTable) {
  // The space before -File is accepted, the unknown +Nope does not make initialisation fail, and
  // +syslog leaves Syslog off because names are case-sensitive.
  init_with(nullptr, nullptr, "+StdOut, -File,+Nope,+syslog");
  EXPECT_EQ(target("StdOut").enabled, 1);
  EXPECT_EQ(target("File").enabled, 0);
  EXPECT_EQ(target("File").setting, "/tmp/zov.log");
  EXPECT_EQ(target("Syslog").enabled, 0);
  init_with(nullptr, nullptr, "+Syslog");
  EXPECT_EQ(target("Syslog").enabled, 1);
}

TEST(EnvModule, FileSetsThePathAndLinesGoThere) {
  ScratchDir dir;
  std::string path = dir / "env.log";
  // Level 0 keeps the threshold from holding back the line written below.
  init_with("0", nullptr, nullptr, path.c_str());
  Row file = target("File");
  EXPECT_EQ(file.enabled, 1);
  EXPECT_EQ(file.setting, path);
  WriteToLog(0x800, "env", L"to the path from vornDebugFile");
  EXPECT_NE(read_file(path).find("env: to the path from vornDebugFile\n"), std::string::npos);
}

TEST(EnvModule, FileAndTargetsTogetherDisabledKeepsThePath) {
  ScratchDir dir;
  std::string path = dir / "off.log";
  // The path is stored even though the target is switched off.
  init_with(nullptr, nullptr, "-File", path.c_str());
  Row file = target("File");
  EXPECT_EQ(file.enabled, 0);
  EXPECT_EQ(file.setting, path);
}

TEST(EnvModule, UnusableFileValuesKeepTheDefaultPath) {
  for (const std::string &bad : {std::string(), std::string(255, 'p')}) {
    // The empty string is not a null pointer, so the variable is set but empty, which differs from
    // unset.
    init_with(nullptr, nullptr, nullptr, bad.c_str());
    EXPECT_EQ(target("File").setting, "/tmp/zov.log") << "length " << bad.size();
    EXPECT_EQ(target("File").enabled, 1);
  }
  // 254 characters with the slash, one fewer than the rejected 255, so the two cases pin the
  // length limit from both sides.
  std::string longest = "/" + std::string(253, 'p');
  init_with(nullptr, nullptr, nullptr, longest.c_str());
  EXPECT_EQ(target("File").setting, longest);
}
