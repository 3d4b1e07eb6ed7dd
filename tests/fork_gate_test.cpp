// fork() against the module's lines where it once could wait for ever: a
// fork from a signal handler while another fork is pending, or while its
// thread's line has the log file open, a real-time fork beside a line of
// lower priority, a host child fork handler's line in a child forked while
// another thread rewrote a Setting, and a line that waits for a FIFO's
// reader that only the forked child would be. Each plants its condition on
// purpose; a hang ends the process under an alarm, or the child is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "scratch.h"
#include "test_support.h"

static pid_t thread_id() { return (pid_t)syscall(SYS_gettid); }

static void pause_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Waits up to seconds for done() to hold.
template <typename F> static bool wait_for(F done, int seconds) {
  for (int i = 0; i < seconds * 1000; i++) {
    if (done()) return true;
    pause_ms(1);
  }
  return done();
}

// The scheduler state of a thread of this process ('S': asleep).
static char thread_state(pid_t tid) {
  std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Waits up to seconds for the child to end; kills it if it does not.
static bool child_ends(pid_t child, int seconds, int *status) {
  bool ended = wait_for([&] { return waitpid(child, status, WNOHANG) == child; }, seconds);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, status, 0);
  }
  return ended;
}

// A fork of the main thread is held pending by the host's prepare handler
// (registered before the module's, so it runs after the module has counted
// the fork). Meanwhile the writer's lines go on, since no line waits for a
// fork, and a signal makes the writer's handler fork as well. That fork must
// return while the held one is still pending.
static std::atomic<pid_t> writer_tid;
static std::atomic<unsigned> writer_lines;
static std::atomic<bool> handler_started, handler_forked, writer_went_on;
static thread_local bool holds_its_fork;

static void fork_from_handler(int) {
  int saved = errno;
  handler_started = true;
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  handler_forked = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
  errno = saved;
}

static void hold_fork_pending() {
  if (!holds_its_fork) return;
  unsigned before = writer_lines;
  writer_went_on = wait_for([&] { return writer_lines >= before + 3; }, 20);
  syscall(SYS_tgkill, getpid(), writer_tid.load(), SIGUSR1);
  wait_for([] { return handler_forked.load(); }, 20);
}

TEST(ForkGate, HandlerForkWhileAnotherForkIsPending) {
  ASSERT_EQ(pthread_atfork(hold_fork_pending, nullptr, nullptr), 0);
  ScratchDir dir;
  SetLogLevel(0);
  log_to(dir / "gate.log");
  WriteToLog(0x800, "main", L"started");
  struct sigaction action = {};
  action.sa_handler = fork_from_handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  alarm(60);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> &lines = writer_lines;
  std::thread writer([&] {
    writer_tid = thread_id();
    while (!stop) {
      WriteToLog(0x800, "wrt", L"line %u", lines.load());
      lines++;
    }
  });
  ASSERT_TRUE(wait_for([&] { return lines.load() >= 10; }, 20));
  holds_its_fork = true;
  pid_t child = fork();
  if (child == 0) _exit(0);
  holds_its_fork = false;
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  // The handler's fork: on the alarm's clock, as it would never return.
  while (!handler_forked) pause_ms(1);
  unsigned after = lines;
  EXPECT_TRUE(wait_for([&] { return lines.load() > after; }, 20)) << "the writer's line is stuck";
  stop = true;
  writer.join();
  alarm(0);
  EXPECT_TRUE(writer_went_on) << "the writer's lines stopped while a fork was pending";
}

// The writer's line has the log file open, waiting for the lock that
// another descriptor holds, when its signal handler forks: the fork must not
// wait for the line it interrupted.
TEST(ForkGate, HandlerForkOfAThreadInsideTheGate) {
#ifdef __SANITIZE_THREAD__
  // The race checker holds a signal back until the thread's blocking flock
  // returns, which here comes only after the handler has run.
  GTEST_SKIP() << "signals are not delivered inside flock under ThreadSanitizer";
#endif
  ScratchDir dir;
  SetLogLevel(0);
  std::string path = dir / "inside.log";
  log_to(path);
  WriteToLog(0x800, "main", L"started");
  struct sigaction action = {};
  action.sa_handler = fork_from_handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  alarm(60);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    writer_tid = thread_id();
    WriteToLog(0x800, "wrt", L"waited for the lock");
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] { return writer_tid && thread_state(writer_tid) == 'S'; }, 20));
  pause_ms(20);
  syscall(SYS_tgkill, getpid(), writer_tid.load(), SIGUSR1);
  while (!handler_forked) pause_ms(1);
  EXPECT_FALSE(returned);
  flock(holder, LOCK_UN);
  close(holder);
  writer.join();
  alarm(0);
  EXPECT_NE(read_file(path).find("wrt: waited for the lock\n"), std::string::npos);
}

// On one CPU under real-time scheduling, a thread of higher priority forks
// while a line of lower priority has the log file open: the fork must
// return, and the line finish once its lock is free.
static bool set_fifo_priority(int priority) {
  sched_param param = {};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

TEST(ForkGate, RealTimeForkLetsALowerPriorityLineFinish) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = -1;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &allowed)) cpu = c;
  // The highest CPU of the process: the low ones are often busy elsewhere.
  if (cpu < 1) GTEST_SKIP() << "needs a CPU of its own";
  ScratchDir dir;
  SetLogLevel(0);
  std::string path = dir / "rt.log";
  log_to(path);
  WriteToLog(0x800, "main", L"started");
  int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // this thread, and those it starts
  if (!set_fifo_priority(30)) {
    sched_setaffinity(0, sizeof allowed, &allowed);
    GTEST_SKIP() << "no real-time scheduling here";
  }
  alarm(60);
  std::atomic<pid_t> tid{0};
  std::thread writer([&] {
    set_fifo_priority(10);
    tid = thread_id();
    WriteToLog(0x800, "wrt", L"low priority");
  });
  ASSERT_TRUE(wait_for([&] { return tid && thread_state(tid) == 'S'; }, 20));
  std::atomic<bool> forked{false};
  std::thread forker([&] {
    set_fifo_priority(20);
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    forked = child > 0 && waitpid(child, &status, 0) == child;
  });
  pause_ms(20); // the fork may be done already: it waits for no line
  flock(holder, LOCK_UN);
  close(holder);
  // Sleeps between looks, so that the other two share the CPU.
  while (!forked) pause_ms(1);
  forker.join();
  writer.join();
  alarm(0);
  sched_param normal = {};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  sched_setaffinity(0, sizeof allowed, &allowed);
  EXPECT_NE(read_file(path).find("wrt: low priority\n"), std::string::npos);
}

// Children forked while a setter thread rewrites the File row's Setting
// without pause; a host child handler, registered before the module's, writes
// a line in each child before the module's own handler has run.
static void line_in_child() { WriteToLog(0x800, "kid", L"in the child"); }

TEST(ForkGate, ChildHandlerLineWhileASetterRewritesTheSetting) {
  ASSERT_EQ(pthread_atfork(nullptr, nullptr, line_in_child), 0);
  ScratchDir dir;
  SetLogLevel(0);
  // Long paths: the rewrite of a Setting takes longer.
  std::string a = dir.long_name('a', 'x', ".log", 180);
  std::string b = dir.long_name('b', 'y', ".log", 180);
  log_to(a);
  WriteToLog(0x800, "main", L"started");
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rewrites{0};
  std::thread setter([&] {
    while (!stop) {
      log_to(rewrites++ % 2 ? a : b);
    }
  });
  ASSERT_TRUE(wait_for([&] { return rewrites.load() >= 10; }, 20));
  constexpr int kForks = 100;
  int good = 0;
  for (int i = 0; i < kForks; i++) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    if (!child_ends(child, 20, &status)) {
      ADD_FAILURE() << "child " << i << " hung in its fork handler's line";
      break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child " << i << " status " << status;
      break;
    }
    good++;
  }
  stop = true;
  setter.join();
  EXPECT_EQ(good, kForks);
  std::string all = read_file(a) + read_file(b);
  int child_lines = 0;
  for (size_t at = 0; (at = all.find("kid: in the child\n", at)) != std::string::npos; at++)
    child_lines++;
  EXPECT_EQ(child_lines, good);
}

// A line waits for the host's own FIFO: no reader has opened it yet, or its
// reader has stopped reading and the pipe is full. The host then forks the
// child that reads it; fork() must not wait for that line.
enum class FifoWait { kNoReaderYet, kPipeFull };

// In the child: reads the FIFO until the line arrives.
[[noreturn]] static void read_until_line(const std::string &fifo, int reader) {
  alarm(20);
  if (reader < 0) reader = open(fifo.c_str(), O_RDONLY);
  fcntl(reader, F_SETFL, 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) {
    got.append(buf, (size_t)n);
    if (got.find("fifo: through the fifo\n") != std::string::npos) _exit(0);
  }
  _exit(1);
}

TEST(ForkGate, ForkWhileALineWaitsForTheFifosReader) {
  for (FifoWait wait : {FifoWait::kNoReaderYet, FifoWait::kPipeFull}) {
    SCOPED_TRACE(wait == FifoWait::kNoReaderYet ? "no reader yet" : "pipe full");
    ScratchDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SetLogLevel(0);
    WriteToLog(0x800, "main", L"started"); // the time zone is loaded
    log_to(fifo);
    int reader = -1, filler = -1;
    if (wait == FifoWait::kPipeFull) {
      reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(filler, 0);
      char block[4096] = {};
      while (write(filler, block, sizeof block) > 0) {
      }
    }
    alarm(60);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread writer([&] {
      tid = thread_id();
      WriteToLog(0x800, "fifo", L"through the fifo");
      returned = true;
    });
    // Asleep inside the call: waiting for the reader.
    ASSERT_TRUE(wait_for([&] { return tid && thread_state(tid) == 'S'; }, 20));
    pause_ms(20);
    ASSERT_FALSE(returned);
    pid_t child = fork();
    if (child == 0) read_until_line(fifo, reader);
    ASSERT_GT(child, 0);
    int status = 0;
    EXPECT_TRUE(child_ends(child, 30, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    writer.join();
    alarm(0);
    EXPECT_TRUE(returned);
    if (reader >= 0) close(reader);
    if (filler >= 0) close(filler);
    log_to("/tmp/zov.log", 0);
  }
}
