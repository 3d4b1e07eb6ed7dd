// The time text against a wall clock the test sets: past 2038 on every
// target, and fresh at the start of each second.
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "scratch.h"
#include "test_support.h"

// The wall clock the module reads. Built with 64-bit time, this definition
// takes the name the C library's header gives time() (__time64 on 32-bit
// targets), so it interposes whichever the module calls. Negative: the real
// clock. Set while one thread runs; fake_step moves it on while others do.
static long long fake_now = -1;
static int fake_step;
extern "C" time_t time(time_t *out) {
  time_t now = (time_t)(fake_now + __atomic_load_n(&fake_step, __ATOMIC_RELAXED));
  if (fake_now < 0) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out) *out = now;
  return now;
}

// The time text of the line the File row received.
static std::string time_of_line(LineCapture &capture) {
  WriteToLog(0x800, "clk", L"tick");
  auto lines = capture.texts(1);
  if (lines.empty()) return "no line";
  std::string line = lines.back();
  return line.substr(1, line.find(']') - 1);
}

TEST(Clock, TimeTextPast2038AndAtEachNewSecond) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  setlocale(LC_ALL, "C");
  SetLogLevel(0);
  default_targets();
  LineCapture capture;
  const long long noon_2040 = 2209032000; // 2040-01-01 12:00:00 UTC
  static const struct {
    long long now;
    const char *text;
  } steps[] = {
      {noon_2040, "12:00:00 01/01/40"},
      {noon_2040, "12:00:00 01/01/40"},
      {noon_2040 + 1, "12:00:01 01/01/40"}, // the first line of a new second
      {noon_2040 + 1, "12:00:01 01/01/40"},
      {noon_2040 + 3599, "12:59:59 01/01/40"},
      {noon_2040 + 3600, "13:00:00 01/01/40"},
      {noon_2040 - 1, "11:59:59 01/01/40"}, // a clock set back
      {2147483647, "03:14:07 01/19/38"},    // the last second of 32-bit time
      {2147483648, "03:14:08 01/19/38"},
  };
  for (const auto &step : steps) {
    fake_now = step.now;
    EXPECT_EQ(time_of_line(capture), step.text) << "at " << step.now;
  }
}

static std::atomic<bool> handler_done;
static void line_from_handler(int) {
  WriteToLog(0x800, "sig", L"nested");
  handler_done = true;
}

static char thread_state(pid_t tid) {
  char path[64], text[512] = {};
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
  FILE *f = fopen(path, "r");
  if (!f) return '?';
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  const char *end = n ? strrchr(text, ')') : nullptr;
  return end && end[1] == ' ' ? end[2] : '?';
}

// A handler whose line falls in a new second interrupts a line that waits
// for the file's lock, while another thread forks. The handler's line builds
// the time text and waits for nothing: neither for the fork nor for the file,
// for which it is held and written after the line it interrupted.
TEST(Clock, NewSecondInAHandlerWhileAnotherThreadForks) {
  ScratchDir dir;
  std::string path = dir / "held.log";
  SetLogLevel(0);
  default_targets();
  log_to(path);
  fake_now = 2209032000;
  WriteToLog(0x800, "clk", L"first");
  struct sigaction action = {}, saved;
  action.sa_handler = line_from_handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  alarm(60);

  // Standing in for another process's rotation: the line waits for this lock.
  int held = open(path.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = (pid_t)syscall(SYS_gettid);
    WriteToLog(0x800, "clk", L"held line");
  });
  while (!writer_tid || thread_state(writer_tid) != 'S') sched_yield();
  std::atomic<int> fork_status{-1};
  std::thread forker([&] {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    fork_status = status;
  });
  // Give the fork time to start waiting; the test passes either way, it can
  // only miss the fault if the fork is slower than this.
  usleep(200000);
  __atomic_store_n(&fake_step, 5, __ATOMIC_RELAXED);
  syscall(SYS_tgkill, getpid(), writer_tid.load(), SIGUSR1);
  // ThreadSanitizer holds a signal back until the blocked call returns: wait
  // a while, then let the line go on in any case.
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    sched_yield();
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (!handler_done && now.tv_sec - start.tv_sec < 3);
  flock(held, LOCK_UN);
  close(held);
  writer.join();
  forker.join();
  while (!handler_done) sched_yield();
  alarm(0);
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(fork_status.load(), 0);
  auto lines = read_file(path);
  EXPECT_NE(lines.find("] clk: held line\n"), std::string::npos) << lines;
  // The handler's line, with its own second's time, after the line it
  // interrupted.
  size_t held_line = lines.find("] clk: held line\n");
  EXPECT_NE(lines.find("[12:00:05 01/01/40] [", held_line), std::string::npos) << lines;
  EXPECT_NE(lines.find("] sig: nested\n", held_line), std::string::npos) << lines;
}
