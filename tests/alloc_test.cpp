// Heap use: none per accepted line; failures handled where the heap is used.
#include <gtest/gtest.h>
#include <limits.h>

#include "alloc_hooks.h"
#include "scratch.h"
#include "test_support.h"

// Counts heap allocations made by the logging calls between alloc_hooks::start() and stop(), or
// makes them fail there with start(true). Set-up and file checks use strings that allocate, so
// they stay outside that window. Results are kept in locals where allocation fails, so the
// assertions run after stop().
TEST(Alloc, AcceptedLineToTheFileAllocatesNothing) {
  ScratchDir dir;
  log_to(dir / "zov.log");
  SetLogLevel(0x800);
  // Logged before counting starts, so one-time set-up is not charged to the loop.
  WriteToLog(0x800, "warm", L"first line sets up the time zone and locale");
  alloc_hooks::start();
  for (int i = 0; i < 100; i++) WriteToLog(0x800, "alloc", L"line %d of %ls", i, L"many");
  WriteToLog(0x100, "alloc", L"filtered");
  int allocations = alloc_hooks::stop();
  EXPECT_EQ(allocations, 0);
  // The loop's last line must be in the file, or a count of zero could mean nothing was logged.
  EXPECT_NE(read_file(dir / "zov.log").find("alloc: line 99 of many\n"), std::string::npos);
}

// A huge width or precision costs neither time nor memory: the C library
// would allocate for them (gigabytes for %.2147483647f).
TEST(Alloc, HugeWidthsAndPrecisionsAllocateNothing) {
  ScratchDir dir;
  log_to(dir / "zov.log");
  SetLogLevel(0x800);
  WriteToLog(0x800, "warm", L"first line sets up the time zone and locale");
  alloc_hooks::start();
  WriteToLog(0x800, "huge", L"%.2147483647f|", 3.5);
  WriteToLog(0x800, "huge", L"%.2147483647Le|", 3.5L);
  WriteToLog(0x800, "huge", L"%2147483647d|", 7);
  WriteToLog(0x800, "huge", L"%*x|", INT_MAX, 7u);
  // %m takes no argument, so "narrow" is the only one.
  WriteToLog(0x800, "huge", L"%.2147483647s|%.2147483647m|", "narrow");
  WriteToLog(0x800, "huge", L"%-2147483647ls|", L"wide");
  EXPECT_EQ(alloc_hooks::stop(), 0);
  std::string lines = read_file(dir / "zov.log");
  // Only the start is matched: the zeros run past where the line is cut, so the "|" never appears.
  EXPECT_NE(lines.find("huge: 3.50000000000000000000"), std::string::npos);
  EXPECT_NE(lines.find("huge: narrow|"), std::string::npos);
  EXPECT_NE(lines.find("huge: wide    "), std::string::npos);
}

TEST(Alloc, PushlogTouchesNoFileWhenAllocationFails) {
  ScratchDir dir;
  std::string p = dir / "g";
  write_file(p, "live");
  write_file(p + ".1", "one");
  alloc_hooks::start(true);
  int result = pushlog(p.c_str(), 3);
  alloc_hooks::stop();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(read_file(p), "live");
  EXPECT_EQ(read_file(p + ".1"), "one");
  EXPECT_FALSE(exists(p + ".2"));
}

TEST(Alloc, GetTargetsReportsOutOfResourcesWithTheCount) {
  UINT32 count = 0;
  // Starts non-null, so the nullptr check below proves that GetTargets cleared it.
  DebugTarget *targets = (DebugTarget *)&count;
  alloc_hooks::start(true);
  EFI_STATUS status = GetTargets(&count, &targets);
  alloc_hooks::stop();
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(targets, nullptr);
}

TEST(Alloc, RotationNeedsNoMemory) {
  // The File target rotates without pushlog's name list: no allocation.
  ScratchDir dir;
  std::string log = dir / "zov.log";
  // 524289 is 512 KiB plus one byte, enough for the next line to rotate the file.
  std::string old(524289, 'o');
  write_file(log, old);
  write_file(log + ".1", "older");
  log_to(log);
  alloc_hooks::start();
  EFI_STATUS status = file_log("rotated");
  EXPECT_EQ(alloc_hooks::stop(), 0);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(read_file(log), "rotated\n");
  EXPECT_EQ(read_file(log + ".1"), old);
}
