// Many threads writing, changing the level and reconfiguring targets at once.
// Run under ThreadSanitizer in CI: it must stay free of reports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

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
