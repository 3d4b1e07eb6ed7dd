// Faults from outside the module: a full disk, a log file or directory taken
// away between lines, a rotation that cannot happen while several writers
// log. Each test shows that only what the fault itself takes is lost and that
// lines flow again once the fault is over.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "child_output.h"
#include "scratch.h"
#include "stdout_capture.h"
#include "test_support.h"

namespace {

constexpr long long kLimit = 524288;

// Lines of these tests, all of one length: "... fault: w<W> n<NNNN> <padding>|".
const wchar_t *kFormat = L"w%d n%04d ..................................%ls";

struct Parsed {
  int writer, n;
};

// Splits content into lines; a line that is not one of ours, or a last line
// without its newline, counts as torn.
struct Lines {
  std::vector<Parsed> whole;
  std::vector<std::string> torn;
};

Lines parse_lines(const std::string &content) {
  Lines out;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    std::string line = content.substr(start, end == std::string::npos ? end : end - start);
    size_t at = line.find("] fault: w");
    Parsed p;
    if (end == std::string::npos || at == std::string::npos || line.back() != '|' ||
        sscanf(line.c_str() + at, "] fault: w%d n%d", &p.writer, &p.n) != 2)
      out.torn.push_back(line);
    else
      out.whole.push_back(p);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<int> numbers_of(const Lines &lines) {
  std::vector<int> out;
  for (auto &p : lines.whole) out.push_back(p.n);
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; i++) out.push_back(i);
  return out;
}

// Lines offered to the Syslog row, recorded instead of sent.
std::vector<std::string> *recorded;
std::mutex recorded_lock;
EFI_STATUS record_line(const char *line) {
  std::lock_guard<std::mutex> hold(recorded_lock);
  recorded->push_back(line);
  return EFI_SUCCESS;
}

// Runs body in a forked child whose mount namespace is its own, with a tmpfs
// of the given size mounted at dir; nobody else sees that mount, and it goes
// away with the child. The child sends back why it skipped and which checks
// failed, one per line.
struct ChildReport {
  std::string skipped;
  std::vector<std::string> failures;
};

class Checks {
public:
  explicit Checks(int fd) : fd_(fd) {}
  void skip(const std::string &why) { send('S', why); }
  bool expect(bool ok, const std::string &what) {
    if (!ok) send('F', what);
    return ok;
  }

private:
  void send(char kind, std::string text) {
    for (char &c : text)
      if (c == '\n') c = ' ';
    text = kind + text + "\n";
    (void)!write(fd_, text.data(), text.size());
  }
  int fd_;
};

ChildReport run_on_private_tmpfs(const std::string &dir, const char *options,
                                 const std::function<void(Checks &)> &body) {
  ChildReport report;
  int fds[2];
  if (pipe(fds) != 0) {
    report.failures.push_back(strerror(errno));
    return report;
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    alarm(60); // a stuck child fails the test instead of hanging it
    Checks checks(fds[1]);
    auto refused = [&](const char *what) {
      std::string why = std::string(what) + ": " + strerror(errno);
      if (errno == EPERM)
        checks.skip(why);
      else
        checks.expect(false, why);
    };
    if (geteuid() != 0)
      checks.skip("needs root to make a private mount namespace");
    else if (unshare(CLONE_NEWNS) != 0)
      refused("unshare(CLONE_NEWNS)");
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      refused("making mounts private");
    else if (mount("vorn-fault", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
      refused("mounting a tmpfs");
    else
      body(checks);
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  std::string all = collect_child(fds[0], child, &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report.failures.push_back("child ended with status " + std::to_string(status));
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    std::string text = all.substr(at + 1, end - at - 1);
    if (all[at] == 'S')
      report.skipped = text;
    else
      report.failures.push_back(text);
    at = end + 1;
  }
  return report;
}

} // namespace

namespace {

// A log on a tiny disk: 100 lines, then a filler takes every free block, so
// the log's last block has room for `fitted` more lines and part of one more.
class AlmostFullDisk {
public:
  explicit AlmostFullDisk(const std::string &disk)
      : disk_(disk), log(disk + "/zov.log"), filler(disk + "/filler") {}

  bool fill(Checks &checks) {
    SetLogLevel(0x800);
    log_to(log);
    write_lines(100);
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    static char block[4096];
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    struct statvfs fs;
    statvfs(disk_.c_str(), &fs);
    block_size = (long long)fs.f_bsize;
    long long size = file_size(log);
    line = (long long)read_file(log).find('\n') + 1;
    long long room = block_size - size % block_size;
    fitted = (int)(room / line);
    torn = room % line;
    return checks.expect(fs.f_bavail == 0, "the disk is full") &&
           checks.expect(torn != 0, "the line that hits the end of the block is cut");
  }

  void write_lines(int count, int writer = 0) {
    for (int end = n + count; n < end; n++)
      all_success &= WriteToLog(0x800, "fault", kFormat, writer, n, L"|") == EFI_SUCCESS;
  }

private:
  std::string disk_;

public:
  std::string log, filler;
  long long block_size = 0, line = 0, torn = 0;
  int fitted = 0, n = 0;
  bool all_success = true;
};

void report_to_gtest(const ChildReport &report) {
  for (auto &f : report.failures) ADD_FAILURE() << f;
}

} // namespace

TEST(FullDisk, OnlyTheFilesCopyIsLostAndNoLineIsTorn) {
  ScratchDir scratch;
  std::string disk = scratch / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ChildReport report = run_on_private_tmpfs(disk, "size=64k", [&](Checks &checks) {
    DebugTarget out = make_target("StdOut", 1);
    SetTarget(&out);
    StdoutCapture stdout_lines;
    AlmostFullDisk d(disk);
    if (!d.fill(checks)) return;

    // The file holds no room for more lines: the older lines give way, a
    // small file's too, so the newest line is written, whole, with the run
    // of lines before it that fit.
    d.write_lines(100);
    Lines full = parse_lines(read_file(d.log));
    checks.expect(full.torn.empty(),
                  "torn line on the full disk: " + (full.torn.empty() ? "" : full.torn.front()));
    std::vector<int> kept = numbers_of(full);
    checks.expect(!kept.empty() && kept == range(kept.front(), 200),
                  "the file ends in an unbroken run up to the newest line, got " +
                      std::to_string(kept.size()) + " lines ending in " +
                      (kept.empty() ? "none" : std::to_string(kept.back())));

    // Space comes back: every later line is written behind them.
    unlink(d.filler.c_str());
    d.write_lines(100);
    Lines after = parse_lines(read_file(d.log));
    std::vector<int> later = numbers_of(after);
    checks.expect(after.torn.empty(), "torn line after space came back");
    checks.expect(!kept.empty() && !later.empty() && later.front() >= kept.front() &&
                      later == range(later.front(), 300),
                  "lines after space came back");

    checks.expect(d.all_success, "WriteToLog returned EFI_SUCCESS for every line");
    Lines shown = parse_lines(stdout_lines.finish());
    checks.expect(shown.torn.empty() && numbers_of(shown) == range(0, 300),
                  "standard output got every line, the full disk's too");
  });
  if (!report.skipped.empty()) GTEST_SKIP() << report.skipped;
  report_to_gtest(report);
}

TEST(FullDisk, LineAppendedBehindATornPieceStaysWhole) {
  // Space comes back while a writer still has to clean up its torn piece,
  // and another line lands behind it first: the piece cannot be cut off any
  // more and becomes a blank line, the later line stays whole.
  ScratchDir scratch;
  std::string disk = scratch / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ChildReport report = run_on_private_tmpfs(disk, "size=64k", [&](Checks &checks) {
    AlmostFullDisk d(disk);
    if (!d.fill(checks)) return;
    // A shared hold of our own keeps the writer from its exclusive lock.
    int hold = open(d.log.c_str(), O_RDONLY);
    flock(hold, LOCK_SH);
    std::thread torn_writer([&] { d.write_lines(d.fitted + 1); });
    while (file_size(d.log) % d.block_size != 0) usleep(1000); // the piece is written
    unlink(d.filler.c_str());
    WriteToLog(0x800, "fault", kFormat, 1, 0, L"|");
    close(hold);
    torn_writer.join();

    // The torn line itself is then written whole into a new file, the
    // repaired one rotated away for space.
    Lines got = parse_lines(read_file(d.log + ".1"));
    std::vector<int> expected = range(0, 100 + d.fitted);
    expected.push_back(0);
    checks.expect(numbers_of(got) == expected && got.whole.back().writer == 1,
                  "every whole line kept, the later one last");
    checks.expect(numbers_of(parse_lines(read_file(d.log))) == std::vector<int>{100 + d.fitted},
                  "the torn line written again whole");
    checks.expect(got.torn == std::vector<std::string>{std::string(d.torn - 1, ' ')},
                  "the torn piece is a blank line, got \"" + (got.torn.empty() ? "" : got.torn[0]) +
                      "\" for " + std::to_string(d.torn));
  });
  if (!report.skipped.empty()) GTEST_SKIP() << report.skipped;
  report_to_gtest(report);
}

class FileFaults : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    log_to(log);
    SetLogLevel(0x800);
    recorded = &lines;
    saved_log = plugins[2].Log;
    plugins[2].Log = record_line;
    DebugTarget other = make_target("Syslog", 1);
    SetTarget(&other);
  }
  void TearDown() override { plugins[2].Log = saved_log; }

  int n = 0;
  void write_line() { EXPECT_EQ(WriteToLog(0x800, "fault", kFormat, 0, n++, L"|"), EFI_SUCCESS); }

  ScratchDir dir;
  std::string log = dir / "zov.log";
  std::vector<std::string> lines; // what the other target got
  DebugTargetLogFn saved_log;
};

TEST_F(FileFaults, FileRemovedOrMovedAwayIsRecreatedByTheNextLine) {
  std::string moved = dir / "zov.log.moved", older = log + ".1";
  struct {
    const char *fault;
    std::function<void()> apply;
    std::string aside; // where the old file went, if anywhere
  } faults[] = {
      {"removed", [&] { unlink(log.c_str()); }, ""},
      {"moved away", [&] { rename(log.c_str(), moved.c_str()); }, moved},
      {"moved to .1 over an older one",
       [&] {
         write_file(older, "older");
         rename(log.c_str(), older.c_str());
       },
       older},
  };
  for (auto &f : faults) {
    SCOPED_TRACE(f.fault);
    write_line();
    write_line();
    std::string before = read_file(log);
    f.apply();
    write_line();
    write_line();
    EXPECT_EQ(numbers_of(parse_lines(read_file(log))), range(n - 2, n)) << "a fresh file";
    if (!f.aside.empty()) {
      EXPECT_EQ(read_file(f.aside), before) << "nothing written after the move";
    }
  }
  EXPECT_EQ(lines.size(), (size_t)n) << "the other target got every line";
}

TEST_F(FileFaults, DirectoryRemovedLosesLinesUntilItIsBack) {
  std::string sub = dir / "logs", nested = sub + "/zov.log";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  log_to(nested);
  write_line();
  ASSERT_EQ(system(("rm -rf '" + sub + "'").c_str()), 0);
  write_line();
  EXPECT_EQ(file_log("no directory"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(exists(sub)) << "the module creates no directory";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  write_line();
  EXPECT_EQ(numbers_of(parse_lines(read_file(nested))), range(2, 3));
  EXPECT_EQ(lines.size(), 3u) << "the other target got every line";
}

namespace {

// Generation index of each file a line can land in: moved-away files by the
// order of their moves, then the live file.
struct Landing {
  int generation;
  Parsed line;
};

void collect_generation(const std::string &path, int generation, std::vector<Landing> *out,
                        std::vector<std::string> *torn) {
  Lines lines = parse_lines(read_file(path));
  for (auto &p : lines.whole) out->push_back({generation, p});
  torn->insert(torn->end(), lines.torn.begin(), lines.torn.end());
}

// Each writer's lines exactly once, in order, and never in an older file than
// its line before.
void expect_every_line_once_in_order(const std::vector<Landing> &landed, int writers,
                                     int per_writer) {
  std::map<int, std::vector<Landing>> by_writer;
  for (auto &l : landed) by_writer[l.line.writer].push_back(l);
  ASSERT_EQ((int)by_writer.size(), writers);
  for (auto &[w, mine] : by_writer) {
    std::stable_sort(mine.begin(), mine.end(),
                     [](const Landing &a, const Landing &b) { return a.line.n < b.line.n; });
    ASSERT_EQ((int)mine.size(), per_writer) << "writer " << w << " lost or doubled a line";
    for (int i = 0; i < per_writer; i++) {
      ASSERT_EQ(mine[i].line.n, i) << "writer " << w;
      if (i > 0) {
        ASSERT_LE(mine[i - 1].generation, mine[i].generation)
            << "writer " << w << " line " << i << " landed in a file moved away before it";
      }
    }
  }
}

} // namespace

// The tests with several writers; they also run under ThreadSanitizer.
class FileFaultsConcurrent : public FileFaults {
protected:
  void rotation_fails_under_four_writers(bool processes);
};

TEST_F(FileFaultsConcurrent, FileMovedAwayWhileFourThreadsWrite) {
  // An external rotation tool renames the live file over and over; every
  // line lands whole in exactly one file, none in a file already moved away.
  // The writers also meet after each round of lines, and the file is moved
  // there, so that every round ends up in files of its own.
  constexpr int kWriters = 4, kRounds = 5, kPerRound = 300;
  std::mutex move_lock;
  int moves = 0;
  auto move = [&]() noexcept {
    std::lock_guard<std::mutex> hold(move_lock);
    if (rename(log.c_str(), (log + ".moved." + std::to_string(moves + 1)).c_str()) == 0) moves++;
  };
  std::barrier round_end(kWriters, move);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds * kPerRound; i++) {
        WriteToLog(0x800, "fault", kFormat, w, i, L"|");
        if (i % kPerRound == kPerRound - 1) round_end.arrive_and_wait();
      }
      running--;
    });
  while (running > 0) {
    move();
    usleep(300);
  }
  for (auto &t : writers) t.join();

  std::vector<Landing> landed;
  std::vector<std::string> torn;
  for (int g = 1; g <= moves; g++)
    collect_generation(log + ".moved." + std::to_string(g), g, &landed, &torn);
  collect_generation(log, moves + 1, &landed, &torn);
  EXPECT_TRUE(torn.empty()) << torn.front();
  expect_every_line_once_in_order(landed, kWriters, kRounds * kPerRound);
  // Each round's files come after the files of the round before.
  std::vector<int> first(kRounds, INT_MAX), last(kRounds, 0);
  for (auto &l : landed) {
    int r = l.line.n / kPerRound;
    first[r] = std::min(first[r], l.generation);
    last[r] = std::max(last[r], l.generation);
  }
  for (int r = 1; r < kRounds; r++) EXPECT_LT(last[r - 1], first[r]) << "round " << r;
  EXPECT_EQ(lines.size(), (size_t)(kWriters * kRounds * kPerRound))
      << "the other target got every line";
}

// Rotation that cannot happen: path.1 is a directory that is not empty, so
// neither removing it nor renaming over it works.
void FileFaultsConcurrent::rotation_fails_under_four_writers(bool processes) {
  constexpr int kWriters = 4, kLines = 400;
  std::string old = "old content\n" + std::string(kLimit, 'o') + "\n";
  write_file(log, old);
  ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
  write_file(log + ".1/occupant", "stays");
  EXPECT_EQ(pushlog(log.c_str(), 2), 1);

  auto write_as = [](int w) {
    for (int i = 0; i < kLines; i++) WriteToLog(0x800, "fault", kFormat, w, i, L"|");
  };
  if (processes) {
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; w++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        write_as(w);
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer crashed: " << status;
    }
  } else {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) writers.emplace_back(write_as, w);
    for (auto &t : writers) t.join();
    EXPECT_EQ(lines.size(), (size_t)(kWriters * kLines)) << "the other target got every line";
  }

  std::string content = read_file(log);
  ASSERT_EQ(content.compare(0, old.size(), old), 0) << "the live file keeps its content";
  std::vector<Landing> landed;
  Lines added = parse_lines(content.substr(old.size()));
  EXPECT_TRUE(added.torn.empty()) << added.torn.front();
  for (auto &p : added.whole) landed.push_back({0, p});
  expect_every_line_once_in_order(landed, kWriters, kLines);
  EXPECT_EQ(dir.names(), (std::set<std::string>{"zov.log", "zov.log.1"}));
  EXPECT_EQ(read_file(log + ".1/occupant"), "stays");
  EXPECT_EQ(pushlog(log.c_str(), 2), 1);

  // Once the directory is empty it is removed and the next line rotates.
  unlink((log + ".1/occupant").c_str());
  write_line();
  EXPECT_EQ(read_file(log + ".1"), content);
  EXPECT_EQ(parse_lines(read_file(log)).whole.size(), 1u);
}

TEST_F(FileFaultsConcurrent, FailedRotationFourThreadsAppendToTheLiveFile) {
  rotation_fails_under_four_writers(false);
}

TEST_F(FileFaultsConcurrent, FailedRotationFourProcessesAppendToTheLiveFile) {
  rotation_fails_under_four_writers(true);
}

TEST(FileSizeLimit, LogRotatesBeforeTheLimitInsteadOfKillingTheHost) {
  // A write that starts at RLIMIT_FSIZE raises SIGXFSZ, whose default action
  // ends the process; this limit is below the rotation size.
  ScratchDir dir;
  std::string log = dir / "zov.log";
  constexpr long long kFileLimit = 200000;
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    struct rlimit limit = {kFileLimit, kFileLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    log_to(log);
    bool all = true;
    std::string last;
    for (int i = 0; i < 3000; i++) { // about 330 KB
      last = "line " + std::to_string(i) + std::string(100, '.');
      all &= file_log(last.c_str()) == EFI_SUCCESS;
    }
    std::string content = read_file(log);
    bool ends_with_last =
        content.size() > last.size() &&
        content.compare(content.size() - last.size() - 1, last.size() + 1, last + "\n") == 0;
    _exit(all && ends_with_last && file_size(log) <= kFileLimit &&
                  file_size(log + ".1") <= kFileLimit
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(file_size(log + ".1"), kFileLimit / 2) << "rotated near the limit";
}
