// Many writers sharing one log through many rotations: no line is lost but
// with the generation rotation drops, none is torn, none lands elsewhere.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "scratch.h"
#include "test_support.h"
#include "wipe_on_fork.h"

namespace {

constexpr int kLinesPerWriter = 6000;
constexpr int kWriters = 8;
// Pads lines to about 120 bytes, so the writers rotate the file many times.
const wchar_t *kFormat = L"w%d n%d ........................................................%ls";

// Writers keep within kLag lines of the slowest one, so that every writer's
// last lines fall in the two retained generations (kWriters * kLag lines are
// less than one generation). Lives in shared memory to pace processes too.
constexpr int kLag = 400;
struct Pace {
  std::atomic<int> done[kWriters];
};

Pace *shared_pace() {
  void *p = mmap(nullptr, sizeof(Pace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (p) Pace{};
}

void write_lines(Pace *pace, int writer, void (*before_line)(int n) = nullptr) {
  for (int n = 0; n < kLinesPerWriter; n++) {
    for (int w = 0; w < kWriters; w++)
      while (pace->done[w].load() < n - kLag) sched_yield();
    if (before_line) before_line(n);
    WriteToLog(0x800, "conc", kFormat, writer, n, L"|");
    pace->done[writer].store(n + 1);
  }
}

// Parses "... conc: w<W> n<N> ...|"; false for anything else.
bool parse(const std::string &line, int *writer, int *n) {
  size_t at = line.find("] conc: w");
  if (at == std::string::npos || line.empty() || line.back() != '|') return false;
  return sscanf(line.c_str() + at, "] conc: w%d n%d", writer, n) == 2;
}

struct Retained {
  std::map<int, std::vector<int>> numbers; // per writer, in file order
  int torn = 0;
  size_t lines = 0;
};

void collect(const std::string &content, Retained *r) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      r->torn++; // a final line without its newline
      break;
    }
    int w, n;
    if (parse(content.substr(start, end - start), &w, &n))
      r->numbers[w].push_back(n);
    else
      r->torn++;
    r->lines++;
    start = end + 1;
  }
}

// Checks the files left in dir after every writer finished.
void check_retained(const ScratchDir &dir, int writers) {
  EXPECT_EQ(dir.names(), (std::set<std::string>{"zov.log", "zov.log.1"}))
      << "exactly two generations";
  Retained r;
  collect(read_file(dir / "zov.log.1"), &r);
  collect(read_file(dir / "zov.log"), &r);
  EXPECT_EQ(r.torn, 0);
  ASSERT_EQ((int)r.numbers.size(), writers) << "every writer has its last lines";
  for (auto &[w, nums] : r.numbers) {
    // One contiguous run that ends at the writer's last line, in order.
    ASSERT_FALSE(nums.empty());
    int first = nums.front();
    for (size_t i = 0; i < nums.size(); i++)
      ASSERT_EQ(nums[i], first + (int)i) << "writer " << w << " lost or reordered a line";
    EXPECT_EQ(nums.back(), kLinesPerWriter - 1) << "writer " << w;
  }
  // The two generations hold at least one full file's worth.
  EXPECT_GT(file_size(dir / "zov.log.1"), 524288);
}

} // namespace

TEST(FileConcurrency, EightThreadsThroughManyRotations) {
  ScratchDir dir;
  log_to(dir / "zov.log");
  SetLogLevel(0x800);
  Pace *pace = shared_pace();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) threads.emplace_back([=] { write_lines(pace, w); });
  for (auto &t : threads) t.join();
  check_retained(dir, kWriters);
}

namespace {
std::atomic<int> interruptions{0};
thread_local volatile int own_interruptions;
void count_interruption(int) {
  interruptions++;
  own_interruptions = own_interruptions + 1;
}
// Every kStormStep lines a writer waits until it has been interrupted since
// the last such point, so the storm reaches every writer however the threads
// share a loaded machine's cores (signals sent to a thread that is not
// running merge into one).
constexpr int kStormStep = 40;
void await_interruption(int n) {
  static thread_local int seen;
  if (n % kStormStep) return;
  // A blocking call, where ThreadSanitizer delivers the signals it holds.
  while (own_interruptions == seen) usleep(20);
  seen = own_interruptions;
}
} // namespace

TEST(FileConcurrency, EightThreadsUnderASignalStorm) {
  // A handler without SA_RESTART cuts blocking calls short with EINTR; the
  // locks of lines and rotations must be taken all the same.
  struct sigaction action = {}, saved;
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  ScratchDir dir;
  log_to(dir / "zov.log");
  SetLogLevel(0x800);
  Pace *pace = shared_pace();
  std::atomic<pid_t> tids[kWriters] = {};
  std::atomic<int> running{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      tids[w] = (pid_t)syscall(SYS_gettid);
      write_lines(pace, w, await_interruption);
      tids[w] = 0;
      running--;
    });
  // Signals to each writer in turn, from start to end.
  long sent = 0;
  for (int w = 0; running > 0; w = (w + 1) % kWriters)
    if (pid_t tid = tids[w]) sent += syscall(SYS_tgkill, getpid(), tid, SIGUSR1) == 0;
  for (auto &t : threads) t.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GE(interruptions, kWriters * kLinesPerWriter / kStormStep) << sent << " sent";
  check_retained(dir, kWriters);
}

TEST(FileConcurrency, FourProcessesOfTwoThreads) {
  ScratchDir dir;
  SetLogLevel(0x800);
  // The parent has logged before it forks, as a host would have.
  log_to(dir.path() + "-parent.log");
  WriteToLog(0x800, "parent", L"before fork");
  log_to(dir / "zov.log");
  Pace *pace = shared_pace();
  std::vector<pid_t> children;
  for (int p = 0; p < 4; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::thread a([=] { write_lines(pace, 2 * p); }), b([=] { write_lines(pace, 2 * p + 1); });
      a.join();
      b.join();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  check_retained(dir, kWriters);
}

TEST(FileConcurrency, PathChangedWhileEightThreadsWrite) {
  ScratchDir dir;
  const std::string paths[2] = {dir / "a.log", dir / "b-with-a-longer-name.log"};
  log_to(paths[0]);
  SetLogLevel(0x800);
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int i = 1; !stop; i++) {
      log_to(paths[i & 1]);
      changes++;
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; w++)
    threads.emplace_back([w, &changes] {
      // 4000 lines of about 120 bytes stay below the rotation limit.
      for (int n = 0; n < 500; n++) {
        // Every 50 lines wait for the path to change again, so that changes
        // fall between the lines however the threads are scheduled.
        if (n % 50 == 0)
          for (int seen = changes; changes == seen;) sched_yield();
        WriteToLog(0x800, "conc", kFormat, w, n, L"|");
      }
    });
  for (auto &t : threads) t.join();
  stop = true;
  changer.join();

  EXPECT_EQ(dir.names(), (std::set<std::string>{"a.log", "b-with-a-longer-name.log"}));
  Retained r;
  collect(read_file(paths[0]), &r);
  collect(read_file(paths[1]), &r);
  EXPECT_EQ(r.torn, 0);
  EXPECT_EQ(r.lines, 4000u) << "every line lands whole in one of the two files";
}

TEST(FileConcurrency, ForkWhileWritingLeavesNoLockBehind) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not follow a child of a threaded process: it reports the "
                  "child's repair of what the other threads wrote, and a _Fork child can stall "
                  "on its runtime's locks";
#endif
  // A child forked while other threads log must not keep a locked
  // descriptor: it would stall every later rotation while the child lives.
  // A child of fork() is repaired by the module's child handler, one of
  // _Fork() (no fork handlers) at its first line.
  struct {
    const char *name;
    pid_t (*make)();
    bool child_logs;
  } kinds[] = {{"fork, silent child", fork, false}, {"_Fork, child logs once", _Fork, true}};
  for (const auto &kind : kinds) {
    if (kind.make == _Fork && !wiped_in_a_child_without_handlers())
      GTEST_SKIP() << "fork() children passed; _Fork() children not tested: " VORN_NOT_WIPED_NOTE;
    ScratchDir dir;
    std::string log = dir / "zov.log";
    log_to(log);
    SetLogLevel(0x800);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
      writers.emplace_back([&] {
        while (!stop) WriteToLog(0x800, "f", L"x");
      });
    int logged[2];
    ASSERT_EQ(pipe(logged), 0);
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 20; i++) {
      pid_t pid = kind.make();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a failed test
        if (kind.child_logs) WriteToLog(0x800, "kid", L"once");
        (void)!write(logged[1], "", 1);
        pause(); // lives on with whatever it inherited
        _exit(0);
      }
      sleepers.push_back(pid);
    }
    stop = true;
    for (auto &t : writers) t.join();
    alarm(60);
    char byte;
    for (size_t i = 0; i < sleepers.size(); i++) ASSERT_EQ(read(logged[0], &byte, 1), 1);
    close(logged[0]);
    close(logged[1]);
    ASSERT_LT(file_size(log), 524288) << "no rotation yet: the sleepers saw this file";
    // Grow the same file past the limit; the next line must rotate it.
    std::ofstream(log, std::ios::app) << std::string(524289, 'x');
    alarm(60); // a stalled rotation fails the test instead of hanging it
    EXPECT_EQ(file_log("rotated"), EFI_SUCCESS) << kind.name;
    alarm(0);
    EXPECT_EQ(read_file(log), "rotated\n") << kind.name;
    for (pid_t pid : sleepers) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}
