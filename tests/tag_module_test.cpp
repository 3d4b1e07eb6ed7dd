// Per-tag thresholds through the module's own level test, "*" patterns among
// them: each setting is applied by a fresh initialisation and judged by the
// lines and dumps that reach the targets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support.h"

namespace {

struct Case {
  UINT32 level;
  const char *tag;
  bool written;
};

struct Setting {
  const char *level, *tags;
  std::vector<Case> cases;
};

// The thresholds' lowest and highest levels bound a quick test before any
// tag is read; the cases sit at those bounds and on both sides of them.
const Setting kSettings[] = {
    {nullptr,
     "*=10",
     {{0x20, "disk", true},
      {0x10, "disk", true},
      {0xF, "disk", false},
      {0x20, nullptr, true},
      {0x10, "", true},
      {0x800, "disk", true}}},
    {nullptr, "*=1000", {{0x800, "disk", false}, {0xFFF, nullptr, false}, {0x1000, "x", true}}},
    {nullptr,
     "*=10,usb=400",
     {{0x20, "disk", true},
      {0x3FF, "usb", false},
      {0x400, "usb", true},
      {0x20, "usbx", true},
      {0xF, "usbx", false}}},
    {nullptr,
     "*=1000,net*=10",
     {{0x10, "net0", true},
      {0xF, "net0", false},
      {0x10, "disk", false},
      {0xFFF, "disk", false},
      {0x1000, "disk", true}}},
    {"800",
     "*=10,usb=1000",
     {{0x1000, "usb", true},
      {0xFFF, "usb", false},
      {0x10, "usb", false},
      {0x10, "disk", true},
      {0xF, "disk", false}}},
    {"800",
     "usb=10",
     {{0x10, "usb", true}, {0xF, "usb", false}, {0x10, "us", false}, {0x800, "us", true}}},
    {"20",
     "usb=800,disk=800",
     {{0x20, "net", true}, {0x1F, "net", false}, {0x7FF, "usb", false}, {0x800, "disk", true}}},
};

void init_with(const char *level, const char *tags) {
  if (level)
    setenv("vornDebugLevel", level, 1);
  else
    unsetenv("vornDebugLevel");
  setenv("vornDebugTags", tags, 1);
  ASSERT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
}

} // namespace

TEST(TagThresholds, StarAndBoundsDecideLinesAndDumpsThroughTheModule) {
  unsetenv("vornDebugTargets");
  unsetenv("vornDebugFile");
  LineCapture capture;
  for (const Setting &setting : kSettings) {
    init_with(setting.level, setting.tags);
    for (const Case &c : setting.cases) {
      SCOPED_TRACE(std::string("vornDebugTags=") + setting.tags + ", level " + hex(c.level) +
                   ", tag " + (c.tag ? "\"" + std::string(c.tag) + "\"" : "null"));
      size_t before = capture.lines().size();
      WriteToLog(c.level, c.tag, L"x");
      size_t after_line = capture.lines().size();
      const UINT8 byte = 'b';
      WriteBufferToLog(c.level, c.tag, &byte, 1);
      size_t after_dump = capture.lines().size();
      EXPECT_EQ(after_line - before, c.written ? 1u : 0u) << "WriteToLog";
      EXPECT_EQ(after_dump - after_line, c.written ? 2u : 0u) << "WriteBufferToLog";
    }
  }
}
