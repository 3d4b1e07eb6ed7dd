// The recorder: the lines below the threshold kept in a ring file that
// outlives the process, read back with vornlog --recorder, flushed by a
// trigger line, owned by each process alone.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "recorder_support.h"

// SIGKILL gives the module no chance to act: the lines must be in the file
// already, and vornlog reads them from it.
TEST(Recorder, KilledHostLeavesExactlyItsLastLines) {
  ScratchDir dir;
  Child child;
  child.start([&] {
    init_recorder(dir, "256");
    for (unsigned i = 0; i < 1000; i++) WriteToLog(0x400, "drv", L"line %u of the driver", i);
    WriteToLog(0x900, "drv", L"written, not kept");
  });
  ASSERT_TRUE(WIFSIGNALED(child.kill_it()));
  struct stat st;
  ASSERT_EQ(lstat(ring_of(dir, child.pid).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Outcome r = vornlog(dir, {"--recorder", std::to_string(child.pid)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 256u);
  for (unsigned i = 0; i < 256; i++)
    EXPECT_TRUE(whole_line(lines[i], "drv", "line " + std::to_string(744 + i) + " of the driver"))
        << lines[i];

  // Listed as gone, and removed by --clean; a running process's ring stays.
  init_recorder(dir, "4");
  Outcome list = vornlog(dir, {"--recorder"});
  EXPECT_NE(list.out.find(std::to_string(child.pid) + " "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" gone "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" running "), std::string::npos) << list.out;
  Outcome clean = vornlog(dir, {"--recorder", "--clean"});
  EXPECT_EQ(clean.out, "removed 1 ring of processes that no longer run\n");
  EXPECT_NE(lstat(ring_of(dir, child.pid).c_str(), &st), 0);
  EXPECT_EQ(lstat(ring_of(dir, getpid()).c_str(), &st), 0);
  EXPECT_EQ(vornlog(dir, {"--recorder", std::to_string(child.pid)}).status, 1);
  // A clean shutdown of the host removes its own.
  VornDebugCleanupLinux();
  EXPECT_NE(lstat(ring_of(dir, getpid()).c_str(), &st), 0);
}

TEST(Recorder, TriggerWritesTheRingBeforeItsOwnLine) {
  ScratchDir dir;
  init_recorder(dir, "4,200", "900");
  LineCapture capture;
  time_t before = time(nullptr);
  for (unsigned i = 0; i < 6; i++) WriteToLog(0x400, "drv", L"kept %u", i);
  WriteToLog(0x100, "drv", L"below the recorder's level");
  WriteToLog(0x800, "drv", L"written, no trigger");
  WriteToLog(0x900, "drv", L"trigger");
  WriteToLog(0xA00, "drv", L"trigger again, nothing kept since");
  WriteToLog(0x200, "drv", L"kept after the flush");
  const UINT8 byte = 'b';
  WriteBufferToLog(0x300, "dump", &byte, 1);
  WriteToLog(0x900, "drv", L"second trigger");
  time_t after = time(nullptr);

  std::vector<std::string> file = capture.texts(1),
                           expected = {
                               "drv: written, no trigger",
                               "recorder: 4 earlier lines below the threshold",
                               "drv: kept 2",
                               "drv: kept 3",
                               "drv: kept 4",
                               "drv: kept 5",
                               "recorder: end",
                               "drv: trigger",
                               "drv: trigger again, nothing kept since",
                               "recorder: 3 earlier lines below the threshold",
                               "drv: kept after the flush",
                               "dump: Logging buffer of size 1",
                               "dump: 0000: 62 b",
                               "recorder: end",
                               "drv: second trigger",
                           };
  ASSERT_EQ(file.size(), expected.size());
  for (size_t i = 0; i < file.size(); i++) {
    std::string tag = expected[i].substr(0, expected[i].find(':'));
    EXPECT_TRUE(has_prefix(file[i], before, after, tag)) << file[i];
    EXPECT_EQ(file[i].substr(file[i].find("] ", file[i].find("] [") + 3) + 2), expected[i]);
  }
  // What was flushed is gone from the file too.
  WriteToLog(0x400, "drv", L"kept last");
  Outcome r = vornlog(dir, {"--recorder", std::to_string(getpid())});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> ring = lines_of(r.out);
  ASSERT_EQ(ring.size(), 1u) << r.out;
  EXPECT_TRUE(whole_line(ring[0], "drv", "kept last")) << ring[0];
}

// A name taken before the host starts is never used: not a link of anyone's
// (which would send the ring into another file), not another user's file.
TEST(Recorder, PlantedRingFileIsRefused) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  std::string ring = ring_of(dir, getpid()), target = dir / "target";
  ASSERT_TRUE(std::ofstream(target).good());
  struct {
    const char *what;
    bool needs_root;
  } cases[] = {{"symlink", false}, {"other user's file", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    unlink(ring.c_str());
    if (c.needs_root) {
      ASSERT_TRUE(std::ofstream(ring).good());
      ASSERT_EQ(chown(ring.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod(ring.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), ring.c_str()), 0);
    }
    init_recorder(dir, "16");
    WriteToLog(0x400, "drv", L"must not reach a planted file");
    struct stat st, t;
    ASSERT_EQ(lstat(ring.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.needs_root);
    if (c.needs_root) {
      EXPECT_EQ(st.st_uid, 65534u);
    }
    EXPECT_EQ(st.st_size, c.needs_root ? 0 : (off_t)target.size());
    ASSERT_EQ(stat(target.c_str(), &t), 0);
    EXPECT_EQ(t.st_size, 0);
    VornDebugCleanupLinux();
    // Still there: the clean exit removes only a ring the module made.
    EXPECT_EQ(lstat(ring.c_str(), &st), 0);
  }
}

TEST(Recorder, ForkedChildKeepsARingOfItsOwn) {
  ScratchDir dir;
  init_recorder(dir, "16");
  WriteToLog(0x400, "drv", L"parent before fork");
  Child child;
  child.start([] {
    WriteToLog(0x400, "drv", L"child 0");
    WriteToLog(0x400, "drv", L"child 1");
  });
  WriteToLog(0x400, "drv", L"parent after fork");

  std::vector<std::string> own =
      lines_of(vornlog(dir, {"--recorder", std::to_string(child.pid)}).out);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_TRUE(whole_line(own[0], "drv", "child 0")) << own[0];
  EXPECT_TRUE(whole_line(own[1], "drv", "child 1")) << own[1];
  std::vector<std::string> parent =
      lines_of(vornlog(dir, {"--recorder", std::to_string(getpid())}).out);
  ASSERT_EQ(parent.size(), 2u);
  EXPECT_TRUE(whole_line(parent[0], "drv", "parent before fork")) << parent[0];
  EXPECT_TRUE(whole_line(parent[1], "drv", "parent after fork")) << parent[1];
  struct stat st;
  ASSERT_EQ(lstat(ring_of(dir, child.pid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The child's clean exit removes its ring, not the parent's.
  int ws = child.exit_it();
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_NE(lstat(ring_of(dir, child.pid).c_str(), &st), 0);
  EXPECT_EQ(lstat(ring_of(dir, getpid()).c_str(), &st), 0);
}

TEST(Recorder, UnsetCreatesNoFileAndKeepsNothing) {
  ScratchDir dir;
  init_recorder(dir, nullptr, "900");
  LineCapture capture;
  for (unsigned i = 0; i < 10; i++) WriteToLog(0x400, "drv", L"dropped %u", i);
  WriteToLog(0x900, "drv", L"no trigger without a ring");
  EXPECT_EQ(capture.texts(1).size(), 1u);
  EXPECT_EQ(dir.names(), std::set<std::string>{});
}

namespace {
std::atomic<unsigned> handler_lines;
void record_from_handler(int) {
  WriteToLog(0x400, "sig", L"handler %u", handler_lines.load());
  handler_lines++;
}
} // namespace

// Lines kept by a signal handler that interrupts a kept line take slots of
// their own: every line of both arrives whole, none is lost, the
// interrupted ones in their order.
TEST(Recorder, SignalHandlerLinesInterruptingKeptLines) {
  ScratchDir dir;
  init_recorder(dir, "4096", "900");
  struct sigaction sa = {}, old;
  sa.sa_handler = record_from_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  constexpr unsigned kLines = 2000;
  std::atomic<bool> done{false};
  pthread_t writer = pthread_self();
  std::thread storm([&] {
    for (unsigned i = 0; i < kLines && !done; i++) {
      pthread_kill(writer, SIGUSR1);
      sched_yield();
    }
  });
  // The storm has begun before the lines do (bounded: a minute at most).
  for (time_t end = time(nullptr) + 60; handler_lines == 0 && time(nullptr) < end;) sched_yield();
  for (unsigned i = 0; i < kLines; i++) WriteToLog(0x400, "drv", L"main %u", i);
  done = true;
  storm.join();
  sigaction(SIGUSR1, &old, nullptr);

  LineCapture capture;
  WriteToLog(0x900, "drv", L"trigger");
  std::vector<std::string> file = capture.texts(1);
  ASSERT_GT(handler_lines.load(), 0u);
  unsigned kept = kLines + handler_lines;
  ASSERT_EQ(file.size(), kept + 3);
  EXPECT_EQ(message_of(file[0]), std::to_string(kept) + " earlier lines below the threshold");
  unsigned main_seen = 0, handler_seen = 0;
  for (size_t i = 1; i <= kept; i++) {
    if (whole_line(file[i], "drv", "main " + std::to_string(main_seen)))
      main_seen++;
    else if (whole_line(file[i], "sig", "handler " + std::to_string(handler_seen)))
      handler_seen++;
    else
      ADD_FAILURE() << file[i];
  }
  EXPECT_EQ(main_seen, kLines);
  EXPECT_EQ(handler_seen, handler_lines.load());
  EXPECT_TRUE(whole_line(file[kept + 1], "recorder", "end"));
}
