// The "StdOut" target, observed on the real standard output.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "child_output.h"
#include "scratch.h"
#include "stdout_capture.h"
#include "test_support.h"

TEST(Console, EachLineEndsInExactlyOneNewline) {
  struct {
    const char *line;
    const char *out;
  } cases[] = {
      {"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", "\n"},
      {"\n", "\n"},     {"a\nb", "a\nb\n"}, {"100% %s %n", "100% %s %n\n"},
  };
  for (auto &c : cases) {
    StdoutCapture out;
    EXPECT_EQ(console_log(c.line), EFI_SUCCESS);
    EXPECT_EQ(out.finish(), c.out) << "line: " << c.line;
  }
}

TEST(Console, NothingIsLeftInTheStreamBuffer) {
  // Fully buffered, as stdout is when it is a pipe or a file: without its own
  // flush the line would wait in the buffer.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  StdoutCapture out;
  console_log("flushed");
  EXPECT_EQ(__fpending(stdout), 0u);
  EXPECT_EQ(out.finish(), "flushed\n");
}

TEST(Console, SetReadsNothing) {
  EXPECT_EQ(console_set(nullptr), EFI_SUCCESS);
  EXPECT_EQ(syslog_set(nullptr), EFI_SUCCESS);
}

TEST(Console, WriteToLogAndDumpsReachStdout) {
  SetLogLevel(0x800);
  DebugTarget file = make_target("File", 0);
  DebugTarget console = make_target("StdOut", 1);
  ASSERT_EQ(SetTarget(&file), EFI_SUCCESS);
  ASSERT_EQ(SetTarget(&console), EFI_SUCCESS);

  StdoutCapture out;
  time_t t0 = time(nullptr);
  WriteToLog(0x800, "usb", L"port %u reset", 3u);
  WriteToLog(0x800, "usb", L"ends in newline\n");
  WriteToLog(0x7FF, "usb", L"below the threshold");
  const UINT8 bytes[] = "Hi%";
  WriteBufferToLog(0x800, "dump", bytes, 3);
  time_t t1 = time(nullptr);
  std::string text = out.finish();

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(text.back(), '\n');
  const char *tags[] = {"usb", "usb", "dump", "dump"};
  const char *messages[] = {"port 3 reset", "ends in newline", "Logging buffer of size 3",
                            "0000: 48 69 25 Hi%"};
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(has_prefix(lines[i], t0, t1, tags[i])) << lines[i];
    EXPECT_EQ(message_of(lines[i]), messages[i]);
  }
}

// Run under ThreadSanitizer in CI as well.
TEST(ConsoleThreads, LinesOfEightThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  // Long lines, one letter per thread: a newline or another thread's bytes
  // falling inside a line shows as a short, long or mixed line.
  constexpr size_t kLength = 590;
  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      std::string line(kLength, (char)('A' + t));
      for (int i = 0; i < kLines; i++) console_log(line.c_str());
    });
  for (auto &t : threads) t.join();
  std::string text = out.finish();

  int per_thread[kThreads] = {};
  int bad = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    int t = line.empty() ? -1 : line[0] - 'A';
    if (line.size() != kLength || t < 0 || t >= kThreads ||
        line.find_first_not_of(line[0]) != std::string::npos)
      bad++;
    else
      per_thread[t]++;
  }
  EXPECT_EQ(start, text.size()) << "output ends inside a line";
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(per_thread[t], kLines) << "thread " << t;
}

namespace {

// A forked child's checks: each failure goes to the parent as one line.
class Checks {
public:
  explicit Checks(int fd) : fd_(fd) {}
  bool expect(bool ok, std::string what) {
    for (char &c : what)
      if (c == '\n') c = ' ';
    what += '\n';
    if (!ok) (void)!write(fd_, what.data(), what.size());
    return ok;
  }

private:
  int fd_;
};

// What a forked child wrote to its standard output, a pipe read by the
// parent, and the failures it reported on a second pipe, one per line.
struct ChildRun {
  std::string out;
  std::vector<std::string> failures;
};

struct Reader {
  bool leaves = false;     // closes its end before the child writes
  useconds_t pause_us = 0; // between reads of at most 1 KiB
};

ChildRun run_with_stdout(const std::function<void(Checks &)> &body, Reader reader = {}) {
  ChildRun run;
  int out[2], report[2];
  if (pipe(out) != 0 || pipe(report) != 0) {
    run.failures.push_back(strerror(errno));
    return run;
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    alarm(60); // a stuck child fails the test instead of hanging it
    close(out[0]);
    close(report[0]);
    dup2(out[1], 1);
    close(out[1]);
    // A stream without orientation, as in a host that has not written yet.
    fflush(stdout);
    if (!freopen(nullptr, "w", stdout)) _exit(3);
    Checks checks(report[1]);
    body(checks);
    fflush(stdout);
    _exit(0);
  }
  close(out[1]);
  close(report[1]);
  if (reader.leaves) {
    close(out[0]);
  } else {
    if (reader.pause_us) usleep(50 * 1000); // the pipe fills up first
    char buf[1024];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
      if (n > 0)
        run.out.append(buf, (size_t)n);
      else if (errno != EINTR)
        break;
      if (reader.pause_us) usleep(reader.pause_us);
    }
    close(out[0]);
  }
  int status = 0;
  std::string reported = collect_child(report[0], child, &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    run.failures.push_back("child ended with status " + std::to_string(status));
  for (size_t at = 0, end; (end = reported.find('\n', at)) != std::string::npos; at = end + 1)
    run.failures.push_back(reported.substr(at, end - at));
  return run;
}

} // namespace

TEST(Console, LinesReachAStreamOfAnyOrientationAndLeaveIt) {
  struct {
    const char *name;
    std::function<void(Checks &)> body;
    const char *out;
  } cases[] = {
      {"wide, the host first",
       [](Checks &checks) {
         wprintf(L"host %d\n", 1);
         console_log("module");
         checks.expect(wprintf(L"host %d\n", 2) > 0, "the host's wprintf still works");
         checks.expect(fwide(stdout, 0) > 0, "the stream stays wide");
       },
       "host 1\nmodule\nhost 2\n"},
      {"no orientation yet, the module first",
       [](Checks &checks) {
         console_log("module");
         checks.expect(fwide(stdout, 0) == 0, "the stream has no orientation");
         checks.expect(wprintf(L"host %d\n", 1) > 0, "the host's wprintf works");
       },
       "module\nhost 1\n"},
      {"no orientation yet, then bytes",
       [](Checks &checks) {
         console_log("module");
         checks.expect(printf("host %d\n", 1) > 0, "the host's printf works");
       },
       "module\nhost 1\n"},
      {"bytes buffered by the host go first",
       [](Checks &checks) {
         printf("host 1\nhost 2 ");
         console_log("module");
         printf("host 3\n");
         checks.expect(fwide(stdout, 0) < 0, "the stream stays byte-oriented");
       },
       "host 1\nhost 2 module\nhost 3\n"},
  };
  for (auto &c : cases) {
    ChildRun run = run_with_stdout(c.body);
    for (auto &f : run.failures) ADD_FAILURE() << c.name << ": " << f;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
}

TEST(Console, StdoutWithoutADescriptorGetsTheLineThroughTheStream) {
  ChildRun run = run_with_stdout([](Checks &checks) {
    static char bytes[256];
    stdout = fmemopen(bytes, sizeof bytes, "w");
    console_log("module");
    checks.expect(std::string(bytes) == "module\n", std::string("bytes: got ") + bytes);
    // Static: the stream updates them at every flush, the child's last
    // one included, after this function has returned.
    static wchar_t *wide = nullptr;
    static size_t size = 0;
    stdout = open_wmemstream(&wide, &size);
    console_log("module");
    checks.expect(fwide(stdout, 0) > 0 && wide && std::wstring(wide) == L"module\n",
                  "a wide stream gets the line as wide characters");
  });
  for (auto &f : run.failures) ADD_FAILURE() << f;
}

TEST(Console, NonBlockingOutputIntoASlowReaderLosesNothing) {
  // The child fills the pipe before the reader starts, and the reader takes
  // 1 KiB at a time with pauses: lines keep meeting EAGAIN. Fully buffered,
  // the host also leaves a line of its own in the buffer before each module
  // line, the first of them while the pipe is full.
  constexpr int kLines = 2000;
  for (int mode : {_IOFBF, _IONBF}) {
    const char *name = mode == _IOFBF ? "buffered" : "unbuffered";
    ChildRun run = run_with_stdout(
        [mode](Checks &) {
          setvbuf(stdout, nullptr, mode, 4096);
          fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
          std::string fill;
          for (int i = 0; i < 2048; i++) fill += "f\n";
          while (write(1, fill.data(), fill.size()) > 0) {
          }
          while (write(1, "f\n", 2) > 0) {
          }
          std::string line(90, 'm');
          for (int i = 0; i < kLines; i++) {
            if (mode == _IOFBF) printf("host %d\n", i);
            console_log((line + " " + std::to_string(i)).c_str());
          }
          // The host's own last flush must not meet EAGAIN.
          fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);
        },
        Reader{false, 200});
    for (auto &f : run.failures) ADD_FAILURE() << name << ": " << f;
    size_t filled = 0;
    while (run.out.compare(filled, 2, "f\n") == 0) filled += 2;
    EXPECT_GT(filled, 0u) << name;
    std::string expected;
    for (int i = 0; i < kLines; i++) {
      if (mode == _IOFBF) expected += "host " + std::to_string(i) + "\n";
      expected += std::string(90, 'm') + " " + std::to_string(i) + "\n";
    }
    std::string rest = run.out.substr(filled);
    EXPECT_EQ(rest.size(), expected.size()) << name;
    EXPECT_TRUE(rest == expected) << name << ": the output starts with " << rest.substr(0, 200);
  }
}

namespace {

int sigpipe_calls;
void count_sigpipe(int) { sigpipe_calls++; }

bool sigpipe_pending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
}

// Lines of 101 bytes with their newline, numbered.
std::string numbered_line(int n) {
  char head[16];
  snprintf(head, sizeof head, "line %04d ", n);
  return head + std::string(90, 'x');
}

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int n = from; n < to; n++) text += numbered_line(n) + "\n";
  return text;
}

} // namespace

TEST(Console, ReaderGoneDropsTheLineAndChangesNothingElse) {
  // stdout is a pipe whose reader has left; the File target keeps writing.
  // A SIGPIPE the host has pending was aimed at the thread (raise) or at the
  // process (kill); either is delivered once when the host unblocks it.
  enum Host { kDefault, kWideBuffered, kHandler, kBlocked, kPendingRaised, kPendingKilled };
  const char *names[] = {"default action", "wide output buffered",     "handler",
                         "blocked",        "blocked, pending (raise)", "blocked, pending (kill)"};
  for (Host host : {kDefault, kWideBuffered, kHandler, kBlocked, kPendingRaised, kPendingKilled}) {
    ScratchDir scratch;
    std::string log = scratch / "zov.log";
    ChildRun run = run_with_stdout(
        [&](Checks &checks) {
          pollfd gone = {1, 0, 0};
          for (int i = 0; i < 10000 && !(gone.revents & POLLERR); i++) poll(&gone, 1, 1);
          if (host == kHandler) signal(SIGPIPE, count_sigpipe);
          if (host == kWideBuffered) wprintf(L"buffered by the host");
          sigset_t pipe_only;
          sigemptyset(&pipe_only);
          sigaddset(&pipe_only, SIGPIPE);
          if (host >= kBlocked) sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
          if (host == kPendingRaised) raise(SIGPIPE);
          if (host == kPendingKilled) kill(getpid(), SIGPIPE);
          SetLogLevel(0x800);
          log_to(log);
          DebugTarget out = make_target("StdOut", 1);
          SetTarget(&out);
          for (int i = 0; i < 100; i++) WriteToLog(0x800, "pipe", L"line %d", i);
          checks.expect(sigpipe_calls == 0, "the host's handler ran");
          bool pending = host >= kPendingRaised;
          checks.expect(sigpipe_pending() == pending, "the host's pending SIGPIPE is as it was");
          sigset_t mask;
          sigprocmask(SIG_BLOCK, nullptr, &mask);
          checks.expect(sigismember(&mask, SIGPIPE) == (host >= kBlocked),
                        "the host's signal mask is as it was");
          checks.expect(!sigismember(&mask, SIGXFSZ), "SIGXFSZ is left blocked");
          if (host >= kBlocked) {
            signal(SIGPIPE, count_sigpipe);
            sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
            checks.expect(sigpipe_calls == (pending ? 1 : 0),
                          "the host's handler ran " + std::to_string(sigpipe_calls) + " times");
          }
          // The host's own flush of what it still holds would meet the dead pipe.
          if (host == kWideBuffered) signal(SIGPIPE, SIG_IGN);
        },
        Reader{true, 0});
    for (auto &f : run.failures) ADD_FAILURE() << names[host] << ": " << f;
    std::string text = read_file(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100) << names[host];
  }
}

TEST(Console, FullDiskUnderARedirectedStdoutGluesNoLines) {
  // stdout is a file on a 64 KiB tmpfs. A filler takes every free block, so
  // the line that reaches the end of the file's last block is cut; once the
  // filler is gone, the next lines must still be lines of their own.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a private tmpfs";
  ScratchDir scratch;
  std::string disk = scratch / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  for (int append : {0, O_APPEND}) {
    ChildRun run = run_with_stdout([&](Checks &checks) {
      if (!checks.expect(unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             mount("vorn-full", disk.c_str(), "tmpfs", 0, "size=64k") == 0,
                         std::string("private tmpfs: ") + strerror(errno)))
        return;
      std::string out = disk + "/out", filler = disk + "/filler";
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | append, 0644);
      dup2(fd, 1);
      close(fd);
      for (int n = 0; n < 20; n++) console_log(numbered_line(n).c_str());
      fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
      static char block[4096];
      while (write(fd, block, sizeof block) > 0) {
      }
      close(fd);
      struct statvfs fs;
      statvfs(disk.c_str(), &fs);
      long long block_size = (long long)fs.f_bsize;
      checks.expect(fs.f_bavail == 0 && (block_size - file_size(out) % block_size) % 101 != 0,
                    "the disk is full and a line is cut at the end of the block");
      for (int n = 20; n < 120; n++) console_log(numbered_line(n).c_str());
      unlink(filler.c_str());
      for (int n = 120; n < 220; n++) console_log(numbered_line(n).c_str());
      std::string text = read_file(out);
      int last = -1, whole = 0;
      for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        int n = atoi(line.c_str() + 5);
        if (!checks.expect(line == numbered_line(n) && n > last, "not a whole line: " + line))
          break;
        last = n;
        whole++;
      }
      checks.expect(!text.empty() && text.back() == '\n', "the file ends with a whole line");
      checks.expect(last == 219 && whole > 100 + 20, "the lines after the full disk are there");
    });
    for (auto &f : run.failures) ADD_FAILURE() << (append ? "O_APPEND: " : "") << f;
  }
}

namespace {

int sigxfsz_calls;
void count_sigxfsz(int) { sigxfsz_calls++; }

} // namespace

TEST(Console, FileSizeLimitUnderARedirectedStdoutNeitherEndsTheHostNorGluesLines) {
  // stdout is a regular file and the process may write only 1000 bytes to
  // it: 9 lines of 101 bytes fit, the 10th is cut at the limit, and the write
  // after a cut one raises SIGXFSZ, whose default action ends the process.
  constexpr rlim_t kLimit = 1000;
  enum Host { kDefault, kAppend, kHandler, kBlockedPending };
  const char *names[] = {"default action", "O_APPEND", "handler", "blocked and pending"};
  for (Host host : {kDefault, kAppend, kHandler, kBlockedPending}) {
    ScratchDir scratch;
    std::string out = scratch / "out";
    ChildRun run = run_with_stdout([&](Checks &checks) {
      int fd =
          open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (host == kAppend ? O_APPEND : 0), 0644);
      dup2(fd, 1);
      close(fd);
      if (host == kHandler) signal(SIGXFSZ, count_sigxfsz);
      sigset_t xfsz_only;
      sigemptyset(&xfsz_only);
      sigaddset(&xfsz_only, SIGXFSZ);
      if (host == kBlockedPending) {
        sigprocmask(SIG_BLOCK, &xfsz_only, nullptr);
        raise(SIGXFSZ);
      }
      rlimit saved;
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = {kLimit, saved.rlim_max};
      if (!checks.expect(setrlimit(RLIMIT_FSIZE, &small) == 0, "setrlimit")) return;
      for (int n = 0; n < 30; n++) console_log(numbered_line(n).c_str());
      checks.expect(read_file(out) == numbered_lines(0, 9),
                    "at the limit the file holds the 9 whole lines that fit: " + read_file(out));
      setrlimit(RLIMIT_FSIZE, &saved);
      for (int n = 30; n < 40; n++) console_log(numbered_line(n).c_str());
      checks.expect(read_file(out) == numbered_lines(0, 9) + numbered_lines(30, 40),
                    "the lines after the limit follow as lines of their own");
      checks.expect(sigxfsz_calls == 0, "the host's handler ran");
      sigset_t pending, mask;
      sigpending(&pending);
      checks.expect(sigismember(&pending, SIGXFSZ) == (host == kBlockedPending),
                    "the host's pending SIGXFSZ is as it was");
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      checks.expect(sigismember(&mask, SIGXFSZ) == (host == kBlockedPending),
                    "the host's signal mask is as it was");
    });
    for (auto &f : run.failures) ADD_FAILURE() << names[host] << ": " << f;
  }
}

TEST(Console, APieceLeftOnOneOutputIsNoConcernOfTheNextOne) {
  // The host's buffered output is cut short on one standard output and
  // cannot be taken back: the next line to that same output starts on a
  // line of its own. fd 1 pointed at another output starts clean.
  enum Cut { kReaderLeaves, kFileSizeLimit };
  enum Then { kSameOutput, kNewFile, kSameFileReopened };
  struct {
    const char *name;
    Cut cut;
    Then then;
  } cases[] = {
      {"reader left, then a new file", kReaderLeaves, kNewFile},
      {"file-size limit, then the same file", kFileSizeLimit, kSameOutput},
      {"file-size limit, then a new file", kFileSizeLimit, kNewFile},
      {"file-size limit, then the same file opened again", kFileSizeLimit, kSameFileReopened},
  };
  constexpr rlim_t kLimit = 1000;
  std::string host_text;
  for (int n = 0; n < 40; n++)
    host_text += "host " + std::to_string(n) + std::string(60, 'h') + "\n";
  for (auto &c : cases) {
    ScratchDir scratch;
    std::string first = scratch / "first", next = scratch / "next";
    ChildRun run = run_with_stdout([&](Checks &checks) {
      static char buffer[1 << 18]; // glibc ignores a size given without a buffer
      setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
      if (c.cut == kReaderLeaves) {
        // A blocking pipe takes what fits, then its reader leaves: the
        // write returns short, and the next one fails with EPIPE.
        int fds[2];
        if (!checks.expect(pipe(fds) == 0, "pipe")) return;
        dup2(fds[1], 1);
        close(fds[1]);
        int capacity = fcntl(fds[0], F_GETPIPE_SZ);
        std::string big((size_t)capacity * 3 / 2, 'p');
        fputs(big.c_str(), stdout);
        std::thread reader([&] {
          int queued = 0;
          for (int i = 0; i < 20000 && queued < capacity; i++) {
            usleep(1000);
            ioctl(fds[0], FIONREAD, &queued);
          }
          close(fds[0]);
        });
        console_log("dropped with the reader");
        reader.join();
      } else {
        int fd = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        fputs(host_text.c_str(), stdout);
        rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = {kLimit, saved.rlim_max};
        if (!checks.expect(setrlimit(RLIMIT_FSIZE, &small) == 0, "setrlimit")) return;
        console_log("dropped at the limit");
        setrlimit(RLIMIT_FSIZE, &saved);
        checks.expect(read_file(first) == host_text.substr(0, kLimit),
                      "the host's output is cut at the limit");
      }
      checks.expect(__fpending(stdout) == 0, "the host's output is no longer buffered");
      if (c.then != kSameOutput) {
        int fd = open(c.then == kNewFile ? next.c_str() : first.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        close(fd);
      }
      console_log("next");
      console_log("after");
    });
    for (auto &f : run.failures) ADD_FAILURE() << c.name << ": " << f;
    if (c.then == kNewFile)
      EXPECT_EQ(read_file(next), "next\nafter\n") << c.name;
    else
      EXPECT_EQ(read_file(first), host_text.substr(0, kLimit) + "\nnext\nafter\n") << c.name;
  }
}

TEST(Console, AWaitThatRunsOutKeepsWhatTheHostBuffered) {
  // A non-blocking pipe takes part of the host's buffered output, then stays
  // full for longer than a line may wait. The rest stays in the stream's
  // buffer, and the line that waited is dropped rather than sent ahead of
  // it; once the pipe drains, everything goes out in order.
  ChildRun run = run_with_stdout([](Checks &checks) {
    static char buffer[1 << 18]; // glibc ignores a size given without a buffer
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    int fds[2];
    if (!checks.expect(pipe(fds) == 0, "pipe")) return;
    dup2(fds[1], 1);
    close(fds[1]);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    std::string host;
    for (int n = 0; host.size() < (size_t)fcntl(fds[0], F_GETPIPE_SZ) * 3 / 2; n++)
      host += "host " + std::to_string(n) + "\n";
    fputs(host.c_str(), stdout);
    console_log("waited and dropped");
    checks.expect(__fpending(stdout) > 0, "the rest of the host's output is still buffered");
    printf("host after\n");
    std::string text;
    std::thread reader([&] {
      char chunk[4096];
      for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;)
        if (n > 0)
          text.append(chunk, (size_t)n);
        else if (errno != EINTR)
          break;
    });
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);
    console_log("module after");
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1); // the reader sees the end
    close(null);
    reader.join();
    std::string expected = host + "host after\nmodule after\n";
    checks.expect(text == expected,
                  "got " + std::to_string(text.size()) + " bytes, not " +
                      std::to_string(expected.size()) + "; they end with " +
                      text.substr(text.size() - std::min<size_t>(text.size(), 40)));
  });
  for (auto &f : run.failures) ADD_FAILURE() << f;
}

namespace {

std::atomic<bool> handler_armed, handler_done; // lock-free: safe in a handler
void log_from_handler(int) {
  if (handler_done.exchange(true)) return;
  console_log("from the handler");
}

} // namespace

TEST(Console, AHandlerInsideTheHostsOwnStdioCallLeavesTheStreamAlone) {
  // The host's fputs is flushing a full buffer into a full pipe when a
  // signal handler on the same thread logs a line. The stream's lock is the
  // host's then: the line goes straight to the descriptor, and the bytes
  // the host's call is writing go out once, after it.
  ChildRun run = run_with_stdout([](Checks &checks) {
    int fds[2];
    if (!checks.expect(pipe(fds) == 0, "pipe")) return;
    dup2(fds[1], 1);
    close(fds[1]);
    std::string fill;
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    while (write(1, "f\n", 2) == 2) fill += "f\n";
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);
    struct sigaction action = {};
    action.sa_handler = log_from_handler;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    pthread_t host_thread = pthread_self();
    std::thread signaller([host_thread] {
      for (int i = 0; i < 20000 && !handler_done; i++) {
        usleep(1000);
        if (handler_armed) pthread_kill(host_thread, SIGUSR1);
      }
    });
    std::string text;
    std::thread reader([&] {
      for (int i = 0; i < 20000 && !handler_done; i++) usleep(1000);
      char chunk[4096];
      for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;)
        if (n > 0)
          text.append(chunk, (size_t)n);
        else if (errno != EINTR)
          break;
    });
    // The first call leaves its text in the buffer, so the second one fills
    // the buffer up and is inside the write of it when the signal comes.
    std::string host;
    for (int n = 0; host.size() < 3 * 4096; n++) host += "host " + std::to_string(n) + "\n";
    fputs("host first\n", stdout);
    handler_armed = true;
    fputs(host.c_str(), stdout); // cannot return before the handler has run
    fflush(stdout);
    signaller.join();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1); // the reader sees the end
    close(null);
    reader.join();
    // Inside the host's call, the line goes ahead of what that call is
    // writing. A signal that came just before the call took the lock finds
    // the stream free: then the buffered text goes first, as for any line.
    std::string expected = fill + "from the handler\nhost first\n" + host;
    std::string before_the_call = fill + "host first\nfrom the handler\n" + host;
    checks.expect(handler_done, "the handler ran");
    checks.expect(text == expected || text == before_the_call,
                  "got " + std::to_string(text.size()) + " bytes, not " +
                      std::to_string(expected.size()) + " in either order");
  });
  for (auto &f : run.failures) ADD_FAILURE() << f;
}

// A handler that interrupts the host's stdio call on stdout just after it
// took the stream lock's word and before it stored itself as the owner: the
// lock is taken, and names no thread. The handler's line must not wait for
// it for ever; it goes past the stream, ahead of what the host's call
// writes.
namespace {
struct GlibcStreamLock {
  int word, count;
  void *owner;
};
void line_from_handler(int) { WriteToLog(0x800, "sig", L"inside the lock's window"); }
} // namespace

TEST(Console, AHandlerBetweenTheHostsLockAndItsOwnerDoesNotWaitForEver) {
  ChildRun run = run_with_stdout([](Checks &checks) {
    SetLogLevel(0);
    for (const char *name : {"StdOut", "File", "Syslog"}) {
      DebugTarget t = make_target(name, strcmp(name, "StdOut") == 0);
      SetTarget(&t);
    }
    struct sigaction action = {};
    action.sa_handler = line_from_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    auto *lock = (GlibcStreamLock *)stdout->_lock;
    if (!checks.expect(lock && lock->word == 0 && lock->owner == nullptr, "stdout's lock free"))
      return;
    fputs("host before\n", stdout);
    __atomic_store_n(&lock->word, 1, __ATOMIC_SEQ_CST); // taken, owner not yet stored
    raise(SIGUSR1);
    __atomic_store_n(&lock->word, 0, __ATOMIC_SEQ_CST);
    fputs("host after\n", stdout);
    fflush(stdout);
  });
  for (auto &f : run.failures) ADD_FAILURE() << f;
  size_t line = run.out.find("] sig: inside the lock's window\n");
  EXPECT_NE(line, std::string::npos) << run.out;
  EXPECT_LT(line, run.out.find("host after\n")) << run.out;
}

// The row's result: EFI_SUCCESS only for a line that went out whole, else
// EFI_DEVICE_ERROR with errno saying why.
TEST(Console, TheRowSaysWhetherTheLineWentOutWhole) {
  struct Case {
    const char *what;
    std::function<bool()> point_stdout; // false: the set-up failed
    int error;                          // 0: the line goes out
  } cases[] = {
      {"/dev/null", [] { return dup2(open("/dev/null", O_WRONLY), 1) == 1; }, 0},
      {"/dev/full", [] { return dup2(open("/dev/full", O_WRONLY), 1) == 1; }, ENOSPC},
      {"a closed descriptor", [] { return close(1) == 0; }, EBADF},
      {"a pipe whose reader left",
       [] {
         int p[2];
         return pipe(p) == 0 && close(p[0]) == 0 && dup2(p[1], 1) == 1;
       },
       EPIPE},
      {"a full non-blocking pipe nobody reads",
       [] {
         int p[2];
         if (pipe2(p, O_NONBLOCK) != 0) return false;
         static char block[4096];
         while (write(p[1], block, sizeof block) > 0) {
         }
         return dup2(p[1], 1) == 1;
       },
       EAGAIN},
      {"a file at the size limit",
       [] {
         int fd = memfd_create("at-the-limit", 0);
         rlimit limit;
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 100;
         return fd >= 0 && pwrite(fd, "x", 1, 99) == 1 && lseek(fd, 100, SEEK_SET) == 100 &&
                dup2(fd, 1) == 1 && setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       EFBIG},
  };
  for (const Case &c : cases) {
    ChildRun run = run_with_stdout([&](Checks &checks) {
      if (!checks.expect(c.point_stdout(), std::string("set-up: ") + strerror(errno))) return;
      errno = 0;
      EFI_STATUS status = console_log("a line");
      int error = errno;
      checks.expect(status == (c.error ? EFI_DEVICE_ERROR : EFI_SUCCESS),
                    "status 0x" + hex(status));
      if (c.error)
        checks.expect(error == c.error,
                      std::string("errno: ") + strerror(error) + ", expected " + strerror(c.error));
    });
    for (auto &f : run.failures) ADD_FAILURE() << c.what << ": " << f;
  }
}
