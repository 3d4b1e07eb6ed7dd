// A trigger's flush while other threads and signal handlers keep lines:
// what it announces is what it writes, and a line it meets half-stored is
// kept for a later flush, never lost.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recorder_support.h"

namespace {

// The message of a captured line: what follows its tag's ": ".
std::string message_of(const std::string &line, std::string *tag) {
  size_t at = line.find("] ", line.find("] [") + 3) + 2;
  size_t colon = line.find(": ", at);
  *tag = line.substr(at, colon - at);
  return line.substr(colon + 2);
}

// Checks that the captured lines are blocks of "N earlier lines below the
// threshold", N kept lines, "end", each followed by a trigger line; returns
// the kept lines' messages, in the order written.
std::vector<std::string> flushed_lines(const std::vector<std::string> &file) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < file.size(); i++) {
    std::string tag, text = message_of(file[i], &tag);
    if (tag != "recorder") continue;
    unsigned announced = 0;
    EXPECT_EQ(sscanf(text.c_str(), "%u earlier lines below the threshold", &announced), 1) << text;
    size_t j = i + 1;
    for (; j < file.size(); j++) {
      std::string t, m = message_of(file[j], &t);
      if (t == "recorder") break;
      kept.push_back(m);
    }
    EXPECT_EQ(j - i - 1, announced) << "block at line " << i << " announced " << announced;
    EXPECT_TRUE(j < file.size() && message_of(file[j], &tag) == "end") << "block at line " << i;
    i = j;
  }
  return kept;
}

} // namespace

// A small ring that keeping threads overwrite while the flush writes: each
// block holds exactly the lines it announced.
TEST(RecorderFlush, AnnouncedLinesAreTheLinesWritten) {
  ScratchDir dir;
  init_recorder(dir, "8", "900");
  LineCapture capture;
  std::atomic<bool> done{false};
  std::vector<std::thread> keepers;
  for (int t = 0; t < 4; t++)
    keepers.emplace_back([&, t] {
      for (unsigned i = 0; !done.load(std::memory_order_relaxed); i++)
        WriteToLog(0x400, "keep", L"thread %d line %u", t, i);
    });
  for (int i = 0; i < 300; i++) WriteToLog(0x900, "trigger", L"trigger %d", i);
  done = true;
  for (auto &k : keepers) k.join();
  std::vector<std::string> file = capture.texts(1);
  flushed_lines(file);
  VornDebugCleanupLinux();
}

namespace {
std::atomic<unsigned> handler_triggers;
void trigger_from_handler(int) {
  WriteToLog(0x900, "trigger", L"from a handler");
  handler_triggers.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// Triggers from a signal handler interrupt the thread while it stores its
// kept lines: every kept line is written exactly once, by one flush or
// another.
TEST(RecorderFlush, LineHalfStoredAtATriggerIsWrittenLater) {
  ScratchDir dir;
  init_recorder(dir, "4096", "900");
  LineCapture capture;
  struct sigaction sa = {};
  sa.sa_handler = trigger_from_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  constexpr unsigned kLines = 30000;
  // Signals come only while the keeper is in its loop, which allocates
  // nothing: the handler's captured lines allocate.
  std::atomic<bool> started{false}, done{false};
  pthread_t keeper_id;
  std::thread keeper([&] {
    started = true;
    for (unsigned i = 0; i < kLines; i++) {
      WriteToLog(0x400, "keep", L"line %u", i);
      // Never more lines between two flushes than the ring holds.
      if (i % 1024 == 1023) {
        unsigned seen = handler_triggers.load();
        while (handler_triggers.load() == seen) sched_yield();
      }
    }
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    done = true;
  });
  keeper_id = keeper.native_handle();
  while (!started) sched_yield();
  while (!done) {
    pthread_kill(keeper_id, SIGUSR1);
    usleep(50);
  }
  keeper.join();
  signal(SIGUSR1, SIG_DFL);
  WriteToLog(0x900, "trigger", L"the last");

  std::map<std::string, unsigned> seen;
  for (auto &m : flushed_lines(capture.texts(1))) seen[m]++;
  unsigned missing = 0, twice = 0;
  for (unsigned i = 0; i < kLines; i++) {
    unsigned n = seen["line " + std::to_string(i)];
    missing += n == 0;
    twice += n > 1;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
  VornDebugCleanupLinux();
}
