// Many threads writing, changing the level and reconfiguring targets at once.
// Run under ThreadSanitizer in CI: it must stay free of reports.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "scratch.h"
#include "test_support.h"

TEST(Threads, WritersLevelAndTargetChangesTogether) {
  VornDebugInitLinux();
  SetLogLevel(0x100);
  LineCapture capture;
  const char *paths[] = {"/tmp/vorn-a.log", "/tmp/vorn-much-longer-second-path.log"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn_paths{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 6; w++)
    threads.emplace_back([w] {
      for (int i = 0; i < 2000; i++) WriteToLog(0x800, "thr", L"writer %d line %d", w, i);
    });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) SetLogLevel(i % 2 ? 0x100 : 0x1000);
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      DebugTarget t = make_target(i % 3 ? "File" : "StdOut", (UINT8)(i & 1 ? 1 : 2), paths[i & 1]);
      SetTarget(&t);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      UINT32 count;
      DebugTarget *targets;
      if (GetTargets(&count, &targets) != EFI_SUCCESS) continue;
      std::string path = targets[1].Setting;
      if (path != "/tmp/zov.log" && path != paths[0] && path != paths[1]) torn_paths++;
      free(targets);
    }
  });
  for (int w = 0; w < 6; w++) threads[w].join();
  stop = true;
  for (size_t i = 6; i < threads.size(); i++) threads[i].join();

  EXPECT_EQ(torn_paths.load(), 0);
  for (auto &l : capture.lines()) {
    ASSERT_EQ(l.text.rfind("[", 0), 0u) << l.text;
    ASSERT_NE(l.text.find("] thr: writer "), std::string::npos) << l.text;
  }
}

// A row turned on with a new Setting: a line that runs meanwhile goes to the
// new Setting or nowhere, never to the one the row had while it was off.
TEST(Threads, RowTurnedOnNeverWritesToItsFormerSetting) {
  ScratchDir dir;
  SetLogLevel(0);
  std::string off = dir / "off.log", on = dir / "on.log";
  log_to(off, 0);
  WriteToLog(0x800, "wrt", L"line"); // the time zone is loaded
  std::atomic<bool> stop{false};
  std::atomic<unsigned> lines{0};
  std::thread writer([&] {
    for (; !stop; lines++) WriteToLog(0x800, "wrt", L"line");
  });
  auto wait_lines = [&](unsigned more, int yields) {
    unsigned until = lines.load() + more;
    for (int k = 0; k < yields && lines.load() < until; k++) sched_yield();
  };
  for (int i = 0; i < 1000; i++) {
    log_to(on, 1);
    wait_lines(1, 100);
    // Off with the same Setting; once every line that found the row on is
    // done, the Setting of the off row changes back.
    log_to(on, 0);
    wait_lines(2, 1000000);
    log_to(off, 0);
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(exists(off)) << read_file(off).size() << " bytes went to the former Setting";
  EXPECT_GT(file_size(on), 0);
}
