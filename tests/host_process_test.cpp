// The module inside a host process that cancels its threads, forks while
// other threads log, logs from its fork handlers and from signal handlers.
// Each test runs under an alarm: a hang ends the process and fails the test.
#include <ctype.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "scratch.h"
#include "stdout_capture.h"
#include "test_support.h"

static int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// What each open descriptor refers to, for a failure message.
static std::string describe_descriptors() {
  std::string all;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      char target[512] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0)
        all += std::string(e->d_name) + " " + target + "\n";
    }
    closedir(d);
  }
  return all;
}

static std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts the lines whose message is exactly message.
static int count_message(const std::string &text, const std::string &message) {
  int n = 0;
  for (auto &line : lines_of(text)) n += message_of(line) == message;
  return n;
}

// Forks a child that only exits, and waits for it: blocks for ever if a
// fork handler of the module does.
static bool fork_returns() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
}

struct CancelledWriter {
  int type;
  std::atomic<int> lines{0};
};

static void *write_until_cancelled(void *arg) {
  auto *w = (CancelledWriter *)arg;
  pthread_setcanceltype(w->type, nullptr);
  for (;;) {
    WriteToLog(0x800, "cnl", L"line %d", w->lines.load());
    w->lines++;
  }
  return nullptr;
}

TEST(HostProcess, CancelledLinesLeaveNothingBehind) {
  ScratchDir dir;
  SetLogLevel(0);
  log_to(dir / "cancel.log");
  WriteToLog(0x800, "cnl", L"first");
  alarm(120);
  int before = open_descriptors();
  for (int type : {PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS}) {
#if defined(__SANITIZE_THREAD__) || defined(__powerpc__)
    // An asynchronous cancel may land where the unwinder cannot go on: in the
    // race checker's own code, or (PowerPC, run under qemu-user) at times in
    // the emulator's signal frame. The deferred type still runs.
    if (type == PTHREAD_CANCEL_ASYNCHRONOUS) continue;
#endif
    for (int round = 0; round < 40; round++) {
      CancelledWriter writer{type};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, write_until_cancelled, &writer), 0);
      // Cancel somewhere inside a line: after a varying number of them.
      while (writer.lines.load() < 1 + round % 4) sched_yield();
      pthread_cancel(thread);
      void *result = nullptr;
      pthread_join(thread, &result);
      EXPECT_EQ(result, PTHREAD_CANCELED);
    }
    EXPECT_EQ(open_descriptors(), before) << "cancellation type " << type << "\n"
                                          << describe_descriptors();
  }
  WriteToLog(0x800, "cnl", L"after the cancels");
  EXPECT_TRUE(fork_returns());
  alarm(0);
  EXPECT_EQ(count_message(read_file(dir / "cancel.log"), "after the cancels"), 1);
}

static void host_prepare() { WriteToLog(0x800, "host", L"about to fork"); }
static void host_parent() { WriteToLog(0x800, "host", L"forked a child"); }
static void host_child() { WriteToLog(0x800, "host", L"in the child"); }

TEST(HostProcess, LinesFromTheHostsForkHandlers) {
  // Registered before the module's first line, as a host does at start-up:
  // the module's handlers come later and run inside the host's.
  ASSERT_EQ(pthread_atfork(host_prepare, host_parent, host_child), 0);
  ScratchDir dir;
  SetLogLevel(0);
  log_to(dir / "fork.log");
  WriteToLog(0x800, "host", L"started");
  alarm(60);
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  alarm(0);
  EXPECT_TRUE(WIFEXITED(status));
  auto lines = lines_of(read_file(dir / "fork.log"));
  std::string parent_id = "] [" + hex((unsigned long)syscall(SYS_gettid)) + "] host: ";
  std::string child_id = "] [" + hex((unsigned long)child) + "] host: ";
  std::vector<std::string> seen;
  for (auto &line : lines) {
    bool from_child = line.find(child_id) != std::string::npos;
    bool from_parent = line.find(parent_id) != std::string::npos;
    if (from_child || from_parent)
      seen.push_back((from_child ? "child " : "parent ") + message_of(line));
  }
  std::vector<std::string> expected = {"parent started", "parent about to fork",
                                       "parent forked a child", "child in the child"};
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(HostProcess, ChildrenLogWhateverTheParentsThreadsDo) {
  ScratchDir dir;
  SetLogLevel(0);
  log_to(dir / "a.log");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      while (!stop) WriteToLog(0x800, "par", L"writer %d", w);
    });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) log_to(dir / (i % 2 ? "a.log" : "b.log"));
  });
  constexpr int kChildren = 200;
  int good = 0;
  // A child that hangs with signals blocked outlives its own alarm.
  alarm(240);
  for (int i = 0; i < kChildren; i++) {
    std::string path = dir / ("child-" + std::to_string(i) + ".log");
    pid_t child = fork();
    if (child == 0) {
      alarm(10);
      log_to(path);
      WriteToLog(0x800, "kid", L"child %d", i);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              count_message(read_file(path), "child " + std::to_string(i)) == 1;
    if (!ok) {
      ADD_FAILURE() << "child " << i << " status " << status;
      break;
    }
    good++;
  }
  stop = true;
  for (auto &t : threads) t.join();
  alarm(0);
  EXPECT_EQ(good, kChildren);
}

static std::atomic<unsigned> signals_handled;

static void log_from_handler(int) {
  int saved = errno;
  WriteToLog(0x800, "sig", L"nested %u", signals_handled.load());
  signals_handled++;
  errno = saved;
}

// The number ending a line "[hh:mm:ss mm/dd/yy] [tid] <head><digits>", or -1
// for a line of any other shape.
static long number_after(const std::string &line, const std::string &tid_part,
                         const std::string &head) {
  static const char kTime[] = "dd:dd:dd dd/dd/dd";
  if (line.size() < 19 || line[0] != '[' || line[18] != ']') return -1;
  for (int i = 0; kTime[i]; i++)
    if (kTime[i] == 'd' ? !isdigit((unsigned char)line[1 + i]) : line[1 + i] != kTime[i]) return -1;
  std::string rest = line.substr(19);
  std::string start = tid_part + head;
  if (rest.compare(0, start.size(), start) != 0) return -1;
  std::string digits = rest.substr(start.size());
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stol(digits);
}

// Checks every line of text: whole, from this thread, each outer line once
// and in order, each nested line at most once. Returns how many nested lines
// it holds.
static unsigned check_lines(const std::string &text, unsigned outer_lines, UINT32 tid,
                            const char *where) {
  std::string tid_part = " [" + hex(tid) + "] ";
  std::vector<int> nested_seen(signals_handled.load() + 1, 0);
  unsigned next_outer = 0, nested = 0;
  for (auto &line : lines_of(text)) {
    long outer = number_after(line, tid_part, "outer: line ");
    long inner = outer < 0 ? number_after(line, tid_part, "sig: nested ") : -1;
    if (outer < 0 && inner < 0) {
      ADD_FAILURE() << where << ": torn line \"" << line << "\"";
      return nested;
    }
    if (outer >= 0) {
      EXPECT_EQ((unsigned)outer, next_outer) << where << ": outer line lost or repeated";
      next_outer = (unsigned)outer + 1;
    } else if ((size_t)inner >= nested_seen.size() || nested_seen[inner]++) {
      ADD_FAILURE() << where << ": nested line " << inner << " repeated or unknown";
    } else {
      nested++;
    }
  }
  EXPECT_EQ(next_outer, outer_lines) << where;
  return nested;
}

TEST(HostProcess, SignalHandlerLinesNeverTearOrRepeatTheLinesTheyInterrupt) {
  ScratchDir dir;
  SetLogLevel(0);
  // As a host does at start-up, before any handler writes: the first line
  // loads the time zone, which allocates.
  log_to(dir / "start.log");
  WriteToLog(0x800, "outer", L"started");
  log_to(dir / "signals.log");
  DebugTarget out = make_target("StdOut", 1);
  SetTarget(&out);
  struct sigaction action = {}, saved;
  action.sa_handler = log_from_handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  alarm(120);

  StdoutCapture capture;
  std::atomic<UINT32> writer_tid{0};
  std::atomic<bool> stop{false};
  unsigned outer_lines = 0;
  // The writer keeps at most kAhead lines ahead of the handled signals, so
  // however fast it runs against the signal loop the file stays below the
  // rotation size and holds every line; on a machine of any speed it is
  // inside a line when most signals arrive.
  constexpr unsigned kAhead = 16;
  std::thread writer([&] {
    writer_tid = (UINT32)syscall(SYS_gettid);
    while (!stop) {
      if (outer_lines >= kAhead * (signals_handled.load() + 1)) {
        sched_yield();
        continue;
      }
      WriteToLog(0x800, "outer", L"line %u", outer_lines++);
    }
  });
  while (!writer_tid) sched_yield();
  // One signal at a time, each sent to the writing thread and handled before
  // the next, so none merges with a pending one.
  constexpr unsigned kSignals = 400;
  for (unsigned k = 0; k < kSignals; k++) {
    syscall(SYS_tgkill, getpid(), (pid_t)writer_tid, SIGUSR1);
    while (signals_handled.load() <= k) sched_yield();
  }
  stop = true;
  writer.join();
  std::string printed = capture.finish();
  alarm(0);
  sigaction(SIGUSR1, &saved, nullptr);
  out.Enabled = 0;
  SetTarget(&out);

  unsigned nested = check_lines(read_file(dir / "signals.log"), outer_lines, writer_tid, "file") +
                    check_lines(printed, outer_lines, writer_tid, "standard output");
  // A handler is always outside at least one of the two rows it writes to.
  EXPECT_GE(nested, kSignals);
}
