// What a host may do around fork() and signal handlers that once stopped it
// for ever: a handler's line while other threads hold stdout's lock or the
// log file's, a thread cancelled inside fork(), a fork nested in a fork
// handler, a child of a parent whose thread was in the time zone code, and a
// child made without fork handlers. Each plants its condition on purpose; a
// hang ends the process under an alarm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "plant.h"
#include "scratch.h"
#include "stdout_capture.h"
#include "test_support.h"
#include "wipe_on_fork.h"

namespace {

pid_t thread_id() { return (pid_t)syscall(SYS_gettid); }

char thread_state(pid_t tid) {
  std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

void wait_asleep(const std::atomic<pid_t> &tid) {
  while (!tid || thread_state(tid) != 'S') sched_yield();
}

// Waits for the child; kills it if it is still alive after seconds.
bool child_ends(pid_t child, int seconds, int *status) {
  for (int i = 0; i < seconds * 1000; i++) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    usleep(1000);
  }
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  return false;
}

std::atomic<bool> handler_done;
void handler_line(int) {
  WriteToLog(0x800, "sig", L"handler line");
  handler_done = true;
}

size_t find_after(const std::string &text, const char *what, size_t from) {
  return from == std::string::npos ? from : text.find(what, from);
}

} // namespace

// A writer's line waits in one row for a lock this thread holds, and its
// handler's line comes to the other row, whose lock this thread holds too:
// standing in for another thread whose own handler's line waits for the
// writer. The handler's line must take neither lock's wait: it is held for
// the writer's line and written after it, on both rows.
TEST(ForkRepair, HandlerLineNeverWaitsForAnotherThreadsLock) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the race checker holds signals back inside blocking calls";
#endif
  struct Case {
    const char *name;
    bool writer_in_stdout; // else in the File row
  } cases[] = {{"writer waits for stdout, handler's File line", true},
               {"writer waits for the file, handler's StdOut line", false}};
  for (const Case &c : cases) {
    ScratchDir dir;
    std::string path = dir / "rows.log";
    SetLogLevel(0);
    log_to(path);
    DebugTarget out = make_target("StdOut", 1);
    SetTarget(&out);
    WriteToLog(0x800, "main", L"started");
    StdoutCapture capture;
    struct sigaction action = {}, saved;
    action.sa_handler = handler_line;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    handler_done = false;
    int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    if (c.writer_in_stdout) flockfile(stdout);
    alarm(60);
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
      tid = thread_id();
      WriteToLog(0x800, "wrt", L"interrupted line");
    });
    wait_asleep(tid);
    if (!c.writer_in_stdout) flockfile(stdout);
    syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
    while (!handler_done) sched_yield(); // both locks still held
    funlockfile(stdout);
    flock(holder, LOCK_UN);
    close(holder);
    writer.join();
    alarm(0);
    sigaction(SIGUSR1, &saved, nullptr);
    std::string file = read_file(path), printed = capture.finish();
    for (const std::string *text : {&file, &printed}) {
      size_t at = find_after(*text, "] wrt: interrupted line\n", 0);
      EXPECT_NE(find_after(*text, "] sig: handler line\n", at), std::string::npos)
          << c.name << ":\n"
          << *text;
      EXPECT_EQ(text->find("sig: handler line"), text->rfind("sig: handler line")) << *text;
    }
    default_targets();
  }
}

// A thread cancelled inside fork(), at a cancellation point of a host
// prepare handler that runs after the module's: no later line may wait for
// that fork.
static thread_local bool cancel_in_prepare;
static void prepare_with_cancellation_point() {
  if (cancel_in_prepare) pthread_testcancel();
}

TEST(ForkRepair, ThreadCancelledInsideForkLeavesLinesFree) {
  // Registered before the module's handlers, so it runs after them.
  ASSERT_EQ(pthread_atfork(prepare_with_cancellation_point, nullptr, nullptr), 0);
  ScratchDir dir;
  std::string path = dir / "cancel.log";
  SetLogLevel(0);
  log_to(path);
  WriteToLog(0x800, "main", L"before");
  std::thread victim([] {
    cancel_in_prepare = true;
    pthread_cancel(pthread_self());
    fork(); // unwinds in the prepare handler
    _exit(3);
  });
  victim.join();
  alarm(60);
  WriteToLog(0x800, "main", L"after");
  pid_t child = fork();
  if (child == 0) {
    WriteToLog(0x800, "kid", L"in the child");
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(child_ends(child, 30, &status));
  alarm(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string log = read_file(path);
  EXPECT_NE(log.find("main: after\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kid: in the child\n"), std::string::npos) << log;
}

// A host prepare handler that forks a helper and then logs: the inner fork's
// handlers run while the outer fork is under way.
static bool helper_forked;
static void prepare_that_forks() {
  if (helper_forked) return;
  helper_forked = true;
  pid_t helper = fork();
  if (helper == 0) _exit(0);
  waitpid(helper, nullptr, 0);
  WriteToLog(0x800, "prep", L"after the helper");
}

TEST(ForkRepair, ForkNestedInAPrepareHandlerThenALine) {
  ASSERT_EQ(pthread_atfork(prepare_that_forks, nullptr, nullptr), 0);
  ScratchDir dir;
  std::string path = dir / "nested.log";
  SetLogLevel(0);
  log_to(path);
  WriteToLog(0x800, "main", L"before");
  alarm(60);
  pid_t child = fork();
  if (child == 0) {
    WriteToLog(0x800, "kid", L"in the child");
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(child_ends(child, 30, &status));
  WriteToLog(0x800, "main", L"after");
  alarm(0);
  std::string log = read_file(path);
  for (const char *line : {"prep: after the helper\n", "kid: in the child\n", "main: after\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing in:\n" << log;
}

// A child never calls the C library's time zone code, whose lock a thread of
// the parent may have held at the fork: its time text in a new second comes
// from the offset the parent last saw.
TEST(ForkRepair, ChildBuildsItsTimeTextWithoutTheTimeZoneCode) {
  ScratchDir dir;
  std::string path = dir / "zone.log";
  SetLogLevel(0);
  log_to(path);
  plant::clock_now = 2209032000; // 12:00:00 on 1 January 2040, UTC
  WriteToLog(0x800, "main", L"parent");
  ASSERT_GT(plant::localtime_calls.load(), 0);
  struct {
    long long now;
    const char *text;
  } seconds[] = {{2209032000 + 86400 + 3661, "[13:01:01 01/02/40] "},
                 {951825600, "[12:00:00 02/29/00] "}, // a leap day
                 {0, "[00:00:00 01/01/70] "},
                 {86399, "[23:59:59 01/01/70] "}};
  for (const auto &second : seconds) {
    pid_t child = fork();
    if (child == 0) {
      plant::localtime_calls = 0;
      plant::clock_now = second.now;
      WriteToLog(0x800, "kid", L"new second");
      _exit(plant::localtime_calls.load() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(child_ends(child, 30, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child called localtime_r at " << second.now;
    std::string log = read_file(path);
    EXPECT_NE(log.find(std::string(second.text) + "["), std::string::npos)
        << second.text << " missing in:\n"
        << log;
  }
  plant::clock_now = -1;
}

// A worker forked after initialisation and before its parent's first line
// writes its parent's local time, from the offset learned at initialisation.
TEST(ForkRepair, WorkerForkedBeforeTheFirstLineWritesLocalTime) {
  ScratchDir dir;
  std::string path = dir / "prefork.log";
  plant::zone_offset = 5 * 3600 + 1800;
  plant::clock_now = 2209032000; // 12:00:00 on 1 January 2040, UTC
  ASSERT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
  SetLogLevel(0);
  log_to(path);
  pid_t child = fork();
  if (child == 0) {
    WriteToLog(0x800, "kid", L"worker");
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(child_ends(child, 30, &status));
  WriteToLog(0x800, "main", L"parent");
  plant::clock_now = -1;
  plant::zone_offset = 0;
  std::string log = read_file(path);
  for (const char *line : {"[17:30:00 01/01/40] [", "] kid: worker\n", "] main: parent\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing in:\n" << log;
  EXPECT_EQ(log.find("[12:00:00"), std::string::npos) << log;
}

// Descriptors of this process open on path.
static int descriptors_on(const std::string &path) {
  int found = 0;
  for (int fd = 0; fd < 1024; fd++) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, (size_t)n) == path) found++;
  }
  return found;
}

// A child made while another thread of the parent was inside a line, by
// fork() and by _Fork(), which runs no fork handler: the child closes its
// copy of that line's log file, its lines carry its own thread id, and its
// own fork returns.
TEST(ForkRepair, ChildRepairsWhatAnotherThreadsLineLeftIt) {
  ScratchDir dir;
  std::string path = dir / "repair.log";
  SetLogLevel(0);
  log_to(path);
  WriteToLog(0x800, "main", L"before"); // the main thread's id is cached
  struct {
    const char *name;
    pid_t (*make)();
  } kinds[] = {{"fork", fork}, {"_Fork", _Fork}};
  for (const auto &kind : kinds) {
    if (kind.make == _Fork && !wiped_in_a_child_without_handlers())
      GTEST_SKIP() << "fork() children passed; _Fork() children not tested: " VORN_NOT_WIPED_NOTE;
    int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
      tid = thread_id();
      WriteToLog(0x800, "wrt", L"waits for the lock");
    });
    wait_asleep(tid);
    pid_t child = kind.make();
    if (child == 0) {
      close(holder);
      alarm(30);
      WriteToLog(0x800, "kid", L"%s own id %x", kind.name, (unsigned)thread_id());
      if (descriptors_on(path) != 0) _exit(2);
      pid_t grandchild = fork();
      if (grandchild == 0) _exit(0);
      _exit(grandchild > 0 && waitpid(grandchild, nullptr, 0) == grandchild ? 0 : 1);
    }
    // The lock goes, so that the child's line can have the file as well.
    flock(holder, LOCK_UN);
    close(holder);
    int status = 0;
    bool ended = child_ends(child, 30, &status);
    writer.join();
    ASSERT_TRUE(ended) << kind.name << ": the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << kind.name << ": status " << status << " (2: a descriptor left open)";
    std::string log = read_file(path), kid = "[" + hex((unsigned long)child) +
                                             "] kid: " + kind.name + " own id " +
                                             hex((unsigned long)child) + "\n";
    EXPECT_NE(log.find(kid), std::string::npos) << log;
  }
}

// A child made by clone() with its own memory but its parent's descriptor
// table: the descriptors another thread's line has open are the parent's
// own, live ones, and the child's repair closes none of them. With a table
// of its own (the same clone without CLONE_FILES) it closes its copy.
namespace {
const char *clone_path;
// The child's first call repairs it; it reports the descriptors it then
// has on the log file by its exit status.
int clone_child(void *) {
  UINT32 count = 0;
  DebugTarget *targets = nullptr;
  GetTargets(&count, &targets);
  free(targets);
  _exit(descriptors_on(clone_path));
}
} // namespace

TEST(ForkRepair, CloneSharingTheDescriptorTableClosesNothingOfTheParents) {
  ScratchDir dir;
  std::string path = dir / "clone.log";
  clone_path = path.c_str();
  SetLogLevel(0);
  log_to(path);
  WriteToLog(0x800, "main", L"before");
  struct {
    const char *name;
    int flags;
    int left; // descriptors on the file the child still sees, the holder's included
  } kinds[] = {{"clone(CLONE_FILES)", CLONE_FILES, 2}, {"clone()", 0, 1}};
  if (!wiped_in_a_child_without_handlers()) GTEST_SKIP() << VORN_NOT_WIPED_NOTE;
  for (const auto &kind : kinds) {
    int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
      tid = thread_id();
      WriteToLog(0x800, "wrt", L"waits through %s", kind.name);
    });
    wait_asleep(tid);
    EXPECT_EQ(descriptors_on(path), 2) << "the holder and the writer's line have the file open";
    static char stack[256 * 1024];
    pid_t child = clone(clone_child, stack + sizeof stack, kind.flags | SIGCHLD, nullptr);
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = child_ends(child, 30, &status);
    // Only now may the writer's line go on: the child came and went while
    // its descriptor was open.
    flock(holder, LOCK_UN);
    close(holder);
    writer.join();
    ASSERT_TRUE(ended) << kind.name << ": the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kind.left)
        << kind.name << ": status " << status;
    std::string log = read_file(path);
    EXPECT_NE(log.find(std::string("] wrt: waits through ") + kind.name + "\n"), std::string::npos)
        << kind.name << ": the parent's line is lost:\n"
        << log;
  }
}

// A handler's line interrupted in turn by a second handler: each line held
// for a busy row stays its own, so each reaches every row once.
namespace {
std::string row_texts[3];
void inner_handler(int) { WriteToLog(0x800, "sig", L"inner"); }
void outer_handler(int) { WriteToLog(0x800, "sig", L"nested"); }
template <int Row> EFI_STATUS record_row(const char *line) {
  std::string message = message_of(line);
  row_texts[Row] += message + " ";
  // The outer line, inside the last row, is interrupted by the first
  // handler; its line, inside the first row, by the second.
  if (Row == 2 && message == "outer") raise(SIGUSR1);
  if (Row == 0 && message == "nested") raise(SIGUSR2);
  return EFI_SUCCESS;
}
} // namespace

TEST(ForkRepair, HandlerInsideAHandlersLineKeepsBothLinesApart) {
  SetLogLevel(0);
  for (const char *name : {"StdOut", "File", "Syslog"}) {
    DebugTarget on = make_target(name, 1, strcmp(name, "File") == 0 ? "/nonexistent/x" : "");
    SetTarget(&on);
  }
  DebugTargetLogFn saved[3] = {plugins[0].Log, plugins[1].Log, plugins[2].Log};
  plugins[0].Log = record_row<0>;
  plugins[1].Log = record_row<1>;
  plugins[2].Log = record_row<2>;
  struct sigaction first = {}, second = {}, saved_first, saved_second;
  first.sa_handler = outer_handler;
  second.sa_handler = inner_handler;
  sigemptyset(&first.sa_mask);
  sigemptyset(&second.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &first, &saved_first), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &second, &saved_second), 0);
  WriteToLog(0x800, "out", L"outer");
  sigaction(SIGUSR1, &saved_first, nullptr);
  sigaction(SIGUSR2, &saved_second, nullptr);
  for (int i = 0; i < 3; i++) plugins[i].Log = saved[i];
  default_targets();
  // Row 0: the outer line, the nested one (inside it the inner one is held),
  // then the held inner line. Row 1: inner, nested, outer as they came. Row
  // 2: the outer line, then what was held for it in the order it was held.
  EXPECT_EQ(row_texts[0], "outer nested inner ");
  EXPECT_EQ(row_texts[1], "outer inner nested ");
  EXPECT_EQ(row_texts[2], "outer inner nested ");
}
