// The log file where the host or its file system is unlike a plain one: an
// identity that changes, descriptors 0, 1 and 2 closed, a full disk, no file
// locks, and a writer killed in the middle of a rotation or a cut. The
// conditions are planted through the calls below, which the module's calls
// reach first, and through small file systems in a private mount namespace.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "private_mounts.h"
#include "scratch.h"
#include "test_support.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDirOwner = 4242;
constexpr long long kLimit = 524288, kHardCap = 4 * kLimit;

// Switches of the interposed calls; set in the process (usually a forked
// child) that plants the condition.
int flock_error = 0;         // flock fails with this
int flock_calls = 0;         // flock calls seen
int fstat_calls = 0;         // fstat calls seen
bool watch_low_fds = false;  // count uses of descriptors 0, 1 and 2
int low_fd_uses = 0;         //   flock, write, sendmsg and openat (a directory) on them
bool no_exchange = false;    // renameat2 lacks RENAME_EXCHANGE
bool die_after_link = false; // the writer is killed right after link()
int die_at_pwrite = 0;       // ... at the n-th pwrite (1 = the first)
int die_at_rename = 0;       // ... 1: before, 2: after the next rename
int close_before_write = -1; // closed just before the next write to a descriptor past 2
std::string older_name;      // removes of this name are counted
int removes_of_older = 0;

template <typename F> F real(const char *name) { return (F)dlsym(RTLD_NEXT, name); }

void note_fd(int fd) {
  if (watch_low_fds && fd >= 0 && fd <= 2) low_fd_uses++;
}

void die_now() { raise(SIGKILL); }

ssize_t counted_pwrite(const char *name, int fd, const void *buf, size_t n, off_t at) {
  if (die_at_pwrite > 0 && --die_at_pwrite == 0) die_now();
  using Pwrite = ssize_t (*)(int, const void *, size_t, off_t);
  return real<Pwrite>(name)(fd, buf, n, at);
}

} // namespace

extern "C" {
int flock(int fd, int how) {
  note_fd(fd);
  flock_calls++;
  if (flock_error) {
    errno = flock_error;
    return -1;
  }
  return real<int (*)(int, int)>("flock")(fd, how);
}
// With 64-bit file offsets these are the module's fstat64 and openat64.
int fstat(int fd, struct stat *st) {
  fstat_calls++;
  return fstatat(fd, "", st, AT_EMPTY_PATH);
}
int openat(int dir, const char *name, int flags, ...) {
  note_fd(dir);
  va_list args;
  va_start(args, flags);
  mode_t mode = (mode_t)va_arg(args, int);
  va_end(args);
  return (int)syscall(SYS_openat, dir, name, flags | O_LARGEFILE, mode);
}
ssize_t write(int fd, const void *buf, size_t n) {
  note_fd(fd);
  if (close_before_write >= 0 && fd > 2) {
    close(close_before_write);
    close_before_write = -1;
  }
  return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
}
ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
  note_fd(fd);
  return real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg")(fd, message, flags);
}
// Builds use 64-bit file offsets: this is the module's pwrite64.
ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  return counted_pwrite("pwrite64", fd, buf, n, at);
}
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  if (no_exchange && (flags & RENAME_EXCHANGE)) {
    errno = EINVAL;
    return -1;
  }
  return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}
int rename(const char *from, const char *to) {
  if (die_at_rename == 1) die_now();
  int result = real<int (*)(const char *, const char *)>("rename")(from, to);
  if (die_at_rename == 2) die_now();
  return result;
}
int link(const char *from, const char *to) {
  int result = linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
  if (die_after_link) die_now();
  return result;
}
int remove(const char *path) {
  if (!older_name.empty() && older_name == path) removes_of_older++;
  int result = unlink(path);
  return result != 0 && errno == EISDIR ? rmdir(path) : result;
}
}

namespace {

// Lines "n000123 ......" of kLineBytes with their newline.
constexpr size_t kLineBytes = 408;
std::string numbered(int n) {
  char text[kLineBytes];
  snprintf(text, sizeof text, "n%06d %s", n, std::string(kLineBytes - 9, '.').c_str());
  return text;
}

// The numbers of the lines in content, in order; a torn or foreign line
// is reported in *fault.
std::vector<int> numbers_in(const std::string &content, std::string *fault) {
  std::vector<int> out;
  for (size_t at = 0; at < content.size();) {
    size_t end = content.find('\n', at);
    int n;
    if (end == std::string::npos || end - at != kLineBytes - 1 ||
        sscanf(content.c_str() + at, "n%d", &n) != 1) {
      *fault = "torn line at byte " + std::to_string(at);
      break;
    }
    out.push_back(n);
    at = end + 1;
  }
  return out;
}

// Whether the numbers run without a gap or a repeat, and end at last.
std::string contiguous(const std::vector<int> &numbers, int last) {
  for (size_t i = 1; i < numbers.size(); i++)
    if (numbers[i] != numbers[i - 1] + 1)
      return "line " + std::to_string(numbers[i]) + " follows " + std::to_string(numbers[i - 1]);
  if (numbers.empty() || numbers.back() != last) return "the last line is not the file's last";
  return "";
}

// The generations' lines, older first, checked as one run ending at last.
std::string check_kept(const std::string &log, int last, size_t *kept = nullptr) {
  std::string fault;
  std::vector<int> all = numbers_in(read_file(log + ".1"), &fault);
  std::vector<int> live = numbers_in(read_file(log), &fault);
  all.insert(all.end(), live.begin(), live.end());
  if (kept) *kept = all.size();
  return fault.empty() ? contiguous(all, last) : fault;
}

// Runs body in a forked child; returns its wait status.
int in_child(const std::function<void()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    body();
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A sticky, world-writable directory inside a scratch directory others reach.
class SharedDir : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    log = shared + "/zov.log";
    log_to(log);
  }
  ScratchDir dir;
  std::string shared, log;
};

} // namespace

TEST_F(SharedDir, TrustFollowsTheEffectiveUidOfEachLine) {
  // Each step: who logs, and whether the line is taken.
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    ASSERT_EQ(seteuid(kNobody), 0);
    EXPECT_EQ(file_log("as nobody"), EFI_SUCCESS) << "a file of one's own";
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(file_log("as root"), EFI_DEVICE_ERROR) << "nobody's file, root now";
    ASSERT_EQ(seteuid(kNobody), 0);
    EXPECT_EQ(file_log("nobody again"), EFI_SUCCESS);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(read_file(log), "as nobody\nnobody again\n");

    // The other way: root's file, writable by anyone, in a directory of
    // another owner is not nobody's to use once root has used it.
    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_EQ(file_log("root's"), EFI_SUCCESS);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    ASSERT_EQ(chown(shared.c_str(), kDirOwner, kDirOwner), 0);
    ASSERT_EQ(seteuid(kNobody), 0);
    EXPECT_EQ(file_log("as nobody into root's"), EFI_DEVICE_ERROR);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(file_log("root again"), EFI_SUCCESS);
    EXPECT_EQ(read_file(log), "root's\nroot again\n");
  })));
}

TEST_F(SharedDir, AnotherUsersLockIsNeverWaitedFor) {
  std::string plain = dir / "plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  for (const std::string &path : {log, plain + "/zov.log"}) {
    SCOPED_TRACE(path);
    write_file(path, "");
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(98);
      (void)!write(ready[1], "+", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder has its lock";
    close(ready[0]);
    log_to(path);
    alarm(60); // the line used to wait for as long as the lock was held
    EXPECT_EQ(file_log("not waiting"), EFI_DEVICE_ERROR);
    EXPECT_EQ(errno, EWOULDBLOCK);
    alarm(0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(read_file(path), "");
  }
}

TEST(Descriptors, ModuleNeverUsesZeroOneOrTwo) {
  ScratchDir dir;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_GT(report[1], 2);
  int status = in_child([&] {
    std::string log = dir / "new/zov.log";
    mkdir((dir / "new").c_str(), 0755);
    log_to(log);
    DebugTarget syslog_on = make_target("Syslog", 1);
    SetTarget(&syslog_on);
    SetLogLevel(0x800);
    close(0);
    close(1);
    close(2);
    watch_low_fds = true;
    WriteToLog(0x800, "t", L"creates the file"); // the walk and the creation
    WriteToLog(0x800, "t", L"appends");          // the single open
    (void)!truncate(log.c_str(), kLimit + 1);    // the next line rotates
    WriteToLog(0x800, "t", L"after the rotation");
    watch_low_fds = false;
    std::string text = std::to_string(low_fd_uses) + " " + read_file(log);
    (void)!::write(report[1], text.data(), text.size());
  });
  close(report[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  close(report[0]);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.substr(0, 2), "0 ") << "uses of descriptors 0-2: " << got;
  EXPECT_NE(got.find("t: after the rotation\n"), std::string::npos) << got;
}

// Other data may hold part of the disk: with half of it taken, a rotation
// leaves .1 holding the room the live file needs, and on a file system
// smaller than two generations .1 alone fills it. The newest lines win.
TEST(FileOnFullDisk, NewestLinesAreKeptOnAFullFileSystem) {
  struct {
    const char *size;
    size_t other_kib, least_kept;
  } cases[] = {{"size=1m", 0, (size_t)kLimit}, {"size=1m", 500, 64 * 1024}, {"size=400k", 0, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.size) + ", " + std::to_string(c.other_kib) + " KiB taken");
    ScratchDir dir;
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    PrivateMounts run = run_with_private_mounts([&] {
      ASSERT_TRUE(mount_tmpfs(mnt, c.size)) << strerror(errno);
      write_file(mnt + "/other", std::string(c.other_kib * 1024, 'o'));
      std::string log = mnt + "/zov.log";
      log_to(log);
      constexpr int kLines = 6000; // 2.4 MB into 1 MiB
      int failed = 0;
      for (int i = 0; i < kLines; i++) failed += file_log(numbered(i).c_str()) != EFI_SUCCESS;
      EXPECT_EQ(failed, 0);
      size_t kept = 0;
      EXPECT_EQ(check_kept(log, kLines - 1, &kept), "");
      EXPECT_GE(kept * kLineBytes, c.least_kept);
    });
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.status, 0);
  }
}

TEST(FileOnFullDisk, NoInodeForTheRotationCostsOneTryPer64KiB) {
  ScratchDir dir;
  std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  PrivateMounts run = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs(mnt, "size=16m,nr_inodes=16")) << strerror(errno);
    std::string log = mnt + "/zov.log";
    log_to(log);
    ASSERT_EQ(file_log(numbered(0).c_str()), EFI_SUCCESS);
    for (int i = 0; i < 64; i++) { // every inode taken
      int fd = open((mnt + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) break;
      close(fd);
    }
    ASSERT_LT(open((mnt + "/one-more").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    older_name = log + ".1";
    constexpr int kLines = 8000; // 3.2 MB, past the hard cap
    long long largest = 0;
    for (int i = 1; i < kLines; i++) {
      ASSERT_EQ(file_log(numbered(i).c_str()), EFI_SUCCESS);
      largest = std::max(largest, file_size(log));
    }
    EXPECT_LE(largest, kHardCap + (long long)kLineBytes) << "the cut still bounds the file";
    EXPECT_LE(removes_of_older, (long long)kLines * kLineBytes / 65536 + 8) << "rotation tries";
    std::string fault;
    EXPECT_EQ(contiguous(numbers_in(read_file(log), &fault), kLines - 1), "");
    EXPECT_EQ(fault, "");
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.status, 0);
}

TEST(NoLocks, RotatesUnlockedAndAsksFlockOnce) {
  for (int err : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(strerror(err));
    ScratchDir dir;
    std::string log = dir / "zov.log";
    EXPECT_TRUE(exited_cleanly(in_child([&] {
      log_to(log);
      flock_error = err;
      flock_calls = 0;             // not those of lines the parent wrote in earlier tests
      constexpr int kLines = 3000; // 1.2 MB: two rotations
      for (int i = 0; i < kLines; i++) ASSERT_EQ(file_log(numbered(i).c_str()), EFI_SUCCESS);
      EXPECT_EQ(flock_calls, 1) << "the missing lock is found once";
      EXPECT_LE(file_size(log), kLimit + (long long)kLineBytes);
      EXPECT_GT(file_size(log + ".1"), kLimit);
      EXPECT_EQ(check_kept(log, kLines - 1), "");
    })));
  }
}

TEST(NoLocks, FourProcessesKeepTheFilesBoundedAndWhole) {
  ScratchDir dir;
  std::string log = dir / "zov.log";
  log_to(log);
  std::vector<pid_t> writers;
  long long largest = 0;
  for (int p = 0; p < 4; p++) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      flock_error = ENOLCK;
      for (int i = 0; i < 1500; i++) file_log(numbered(p * 10000 + i).c_str());
      _exit(0);
    }
    writers.push_back(pid);
  }
  // Sampled while they write, and once they are done.
  for (int i = 0; i < 2000 && waitpid(writers.back(), nullptr, WNOHANG) == 0; i++) {
    largest = std::max({largest, file_size(log), file_size(log + ".1")});
    usleep(100);
  }
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);
  largest = std::max({largest, file_size(log), file_size(log + ".1")});
  EXPECT_LE(largest, 2 * kLimit) << "both generations stay bounded";
  // Rotations of processes that share no lock can race: one may drop the
  // generation another has just moved to .1 (as where the kernel or an
  // emulator lacks RENAME_EXCHANGE), but no other name is ever left behind.
  std::set<std::string> names = dir.names();
  EXPECT_TRUE(names.count("zov.log")) << "the live file is there";
  names.erase("zov.log.1");
  EXPECT_EQ(names, (std::set<std::string>{"zov.log"})) << "no name but the two generations";
  std::string fault;
  numbers_in(read_file(log + ".1") + read_file(log), &fault);
  EXPECT_EQ(fault, "") << "no line torn";
}

TEST_F(SharedDir, RotationKilledAfterItsLinkIsMended) {
  EXPECT_EQ(file_log("first"), EFI_SUCCESS);
  ASSERT_EQ(truncate(log.c_str(), kLimit + 1), 0);
  int status = in_child([&] {
    no_exchange = true;
    die_after_link = true;
    file_log("killed");
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 2u) << "the crash left the live file with a second name";
  ASSERT_TRUE(exists(log + ".1.new"));

  no_exchange = true;
  std::string expected;
  int failed = 0;
  for (int i = 0; i < 200; i++) {
    failed += file_log(numbered(i).c_str()) != EFI_SUCCESS;
    expected += numbered(i) + "\n";
  }
  no_exchange = false;
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(read_file(log) == expected) << "the lines are in the live file";
  EXPECT_EQ(file_size(log + ".1"), kLimit + 1) << "the interrupted rotation done";
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(exists(log + ".1.new"));
}

TEST(CrashedCut, LeavesWholeLinesInOrder) {
  // The writer is killed at each of these moments of the cut that keeps the
  // newest 512 KiB of a file past 2 MiB whose rotation cannot happen.
  struct {
    const char *moment;
    int pwrite, rename;
  } kills[] = {{"at the first copied block", 1, 0},
               {"half way", 64, 0},
               {"at the last block", 128, 0},
               {"before the rename", 0, 1},
               {"after the rename", 0, 2}};
  constexpr int kBefore = (int)(kHardCap / kLineBytes) + 1;
  std::string before;
  for (int i = 0; i < kBefore; i++) before += numbered(i) + "\n";
  // The spare's own name may be taken too (here by a directory, elsewhere
  // by another user's file): the cut is still made in a new file.
  for (bool spare_taken : {false, true})
    for (auto &k : kills) {
      SCOPED_TRACE(std::string(k.moment) + (spare_taken ? ", path.1.new taken" : ""));
      ScratchDir dir;
      std::string log = dir / "zov.log";
      ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0); // rotation keeps failing
      write_file(log + ".1/occupant", "x");
      if (spare_taken) {
        ASSERT_EQ(mkdir((log + ".1.new").c_str(), 0755), 0);
        write_file(log + ".1.new/occupant", "x");
      }
      write_file(log, before);
      log_to(log);
      int status = in_child([&] {
        die_at_pwrite = k.pwrite;
        die_at_rename = k.rename;
        file_log(numbered(kBefore).c_str());
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      std::string fault;
      std::vector<int> kept = numbers_in(read_file(log), &fault);
      EXPECT_EQ(fault, "");
      EXPECT_EQ(contiguous(kept, kBefore - 1), "") << "no line repeated or brought back";
      // The next writer finds whole lines and cuts again where needed.
      for (int i = kBefore; i < kBefore + 20; i++)
        ASSERT_EQ(file_log(numbered(i).c_str()), EFI_SUCCESS);
      kept = numbers_in(read_file(log), &fault);
      EXPECT_EQ(fault, "");
      EXPECT_EQ(contiguous(kept, kBefore + 19), "");
      EXPECT_LE(file_size(log), kHardCap);
      // The next cut removed the spare a killed one left.
      for (auto &name : dir.names())
        EXPECT_EQ(name.find("zov.log.1.new."), std::string::npos) << name;
    }
}

// A worker thread that takes another user's identity for itself alone (the
// raw system call: per-thread credentials) proves nothing about the other
// threads: the root main thread still refuses that user's planted file.
TEST_F(SharedDir, IdentityIsJudgedForTheThreadThatWrites) {
  write_file(log, "");
  ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    std::thread worker([] {
      ASSERT_EQ(syscall(SYS_setresgid, kNobody, kNobody, kNobody), 0);
      ASSERT_EQ(syscall(SYS_setresuid, kNobody, kNobody, kNobody), 0);
      EXPECT_EQ(file_log("worker's line"), EFI_SUCCESS) << "nobody's own file";
    });
    worker.join();
    EXPECT_EQ(file_log("root's line"), EFI_DEVICE_ERROR);
    EXPECT_EQ(errno, EPERM);
  })));
  EXPECT_EQ(read_file(log), "worker's line\n");
}

// A refused line on a live file with a second name elsewhere (a planted hard
// link, not an interrupted rotation) leaves the older generation alone.
TEST_F(SharedDir, RefusedLineKeepsTheOlderGeneration) {
  std::string elsewhere = dir / "elsewhere";
  write_file(elsewhere, "another name\n");
  ASSERT_EQ(link(elsewhere.c_str(), log.c_str()), 0);
  write_file(log + ".1", "older\n");
  EXPECT_EQ(file_log("refused"), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(log + ".1"), "older\n");
  EXPECT_EQ(read_file(log), "another name\n");
}

// Under a file-size limit below the hard cap, with the rotation blocked by
// another user's .1, the cut keeps the file under the limit; once the
// obstacle is gone, rotation resumes within 64 KiB.
TEST_F(SharedDir, FileSizeLimitBoundsTheBackOffAndTheCut) {
  write_file(log + ".1", "");
  ASSERT_EQ(chown((log + ".1").c_str(), kDirOwner, kDirOwner), 0);
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    constexpr long long kFileLimit = 1 << 20;
    struct rlimit limit = {kFileLimit, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(seteuid(kNobody), 0);
    int failed = 0, n = 0;
    for (; n < 3000; n++) failed += file_log(numbered(n).c_str()) != EFI_SUCCESS;
    EXPECT_EQ(failed, 0) << "with the obstacle";
    EXPECT_LE(file_size(log), kFileLimit);
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(unlink((log + ".1").c_str()), 0);
    ASSERT_EQ(seteuid(kNobody), 0);
    long long grown = 0, at_removal = file_size(log);
    for (; n < 3400 && !exists(log + ".1"); n++) {
      ASSERT_EQ(file_log(numbered(n).c_str()), EFI_SUCCESS);
      grown += kLineBytes;
    }
    EXPECT_TRUE(exists(log + ".1")) << "rotation resumed";
    EXPECT_LE(grown, 65536 + (long long)kLineBytes) << "from " << at_removal << " bytes";
  })));
}

// A path that is a symbolic link is never renamed or replaced: the file it
// leads to is written, neither rotated nor cut, and past the hard cap it
// takes no more lines.
TEST(LinkedLog, NeverRenamedAndBoundedAtTheCap) {
  ScratchDir dir;
  std::string real = dir / "real.log", path = dir / "zov.log";
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  log_to(path);
  struct {
    long long size;
    EFI_STATUS status;
  } cases[] = {{kLimit + 1, EFI_SUCCESS}, {kHardCap + 1, EFI_DEVICE_ERROR}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    write_file(real, std::string((size_t)c.size - 1, 'x') + "\n");
    EXPECT_EQ(file_log("a line"), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(errno, EFBIG);
    }
    char target[256] = {};
    EXPECT_EQ(readlink(path.c_str(), target, sizeof target - 1), (ssize_t)real.size());
    EXPECT_EQ(target, real) << "the link is still the path";
    EXPECT_EQ(file_size(real), c.size + (c.status == EFI_SUCCESS ? 7 : 0));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"real.log", "zov.log"}));
  }
}

// After a line on a file system without locks, lines to a file elsewhere
// take one status each, as before it.
TEST(NoLocks, LaterLinesElsewhereCostNoExtraStatus) {
  ScratchDir dir;
  std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  PrivateMounts run = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs(mnt, "size=1m")) << strerror(errno);
    log_to(dir / "nolocks.log");
    flock_error = ENOLCK;
    ASSERT_EQ(file_log("on a file system without locks"), EFI_SUCCESS);
    flock_error = 0;
    log_to(mnt + "/locks.log");
    ASSERT_EQ(file_log("warm"), EFI_SUCCESS);
    fstat_calls = 0;
    for (int i = 0; i < 100; i++) ASSERT_EQ(file_log("line"), EFI_SUCCESS);
    EXPECT_EQ(fstat_calls, 100) << "one status a line";
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.status, 0);
}

// A rotation that succeeds ends the back-off of the obstacle before it: the
// file it applied to may come back (here renamed back; on ext4 a new file
// often gets the old inode number) and is then rotated like any other.
TEST_F(SharedDir, BackOffEndsWithTheRotation) {
  write_file(log, std::string((size_t)kLimit, 'x') + "\n");
  ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
  write_file(log + ".1", "");
  ASSERT_EQ(chown((log + ".1").c_str(), kDirOwner, kDirOwner), 0);
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    ASSERT_EQ(seteuid(kNobody), 0);
    ASSERT_EQ(file_log(numbered(0).c_str()), EFI_SUCCESS); // blocked: backs off 64 KiB
    ASSERT_FALSE(exists(log + ".1.new"));
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(unlink((log + ".1").c_str()), 0);
    ASSERT_EQ(seteuid(kNobody), 0);
    int n = 1;
    for (; n < 400 && !exists(log + ".1"); n++)
      ASSERT_EQ(file_log(numbered(n).c_str()), EFI_SUCCESS);
    ASSERT_TRUE(exists(log + ".1")) << "rotated once the obstacle was gone";
    // The old file, back at the path below the size its back-off named.
    ASSERT_EQ(rename((log + ".1").c_str(), log.c_str()), 0);
    ASSERT_EQ(truncate(log.c_str(), kLimit + 1), 0);
    ASSERT_EQ(file_log(numbered(n).c_str()), EFI_SUCCESS);
    EXPECT_EQ(file_size(log + ".1"), kLimit + 1) << "rotated at its next line";
    EXPECT_EQ(file_size(log), (long long)kLineBytes);
  })));
}

// glibc's seteuid changes every thread's identity: a thread that has logged
// before is judged for who it is now, when another thread made the change.
TEST_F(SharedDir, SeteuidOfAnotherThreadIsSeenByEach) {
  std::string nobodys = shared + "/nobodys.log";
  write_file(nobodys, "");
  ASSERT_EQ(chown(nobodys.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(nobodys.c_str(), 0666), 0);
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    std::string order; // steps the logging thread takes, as the main thread changes the euid
    int step[2], done[2];
    ASSERT_EQ(pipe(step), 0);
    ASSERT_EQ(pipe(done), 0);
    std::thread logger([&] {
      char c;
      for (int round = 0; round < 3 && read(step[0], &c, 1) == 1; round++) {
        log_to(log);
        order += file_log("root's") == EFI_SUCCESS ? 'R' : 'r';
        log_to(nobodys);
        order += file_log("nobody's") == EFI_SUCCESS ? 'N' : 'n';
        (void)!write(done[1], "+", 1);
      }
    });
    char c;
    for (uid_t euid : {(uid_t)0, kNobody, (uid_t)0}) {
      ASSERT_EQ(seteuid(euid), 0);
      (void)!write(step[1], "+", 1);
      ASSERT_EQ(read(done[0], &c, 1), 1);
    }
    logger.join();
    EXPECT_EQ(order, "RnrNRn");
  })));
  EXPECT_EQ(read_file(log), "root's\nroot's\n");
  EXPECT_EQ(read_file(nobodys), "nobody's\n");
}

// A FIFO (or any pipe reached through a path, /dev/stderr into one) whose
// reader leaves between the line's open and its write: the row says EPIPE,
// and the host, which keeps SIGPIPE's default action, lives on with no
// SIGPIPE left pending.
TEST(PipeLog, ReaderGoneFailsTheLineInsteadOfEndingTheHost) {
  ScratchDir dir;
  std::string fifo = dir / "zov.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    signal(SIGPIPE, SIG_DFL);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log_to(fifo);
    ASSERT_EQ(file_log("read"), EFI_SUCCESS);
    close_before_write = reader;
    EXPECT_EQ(file_log("the reader has gone"), EFI_DEVICE_ERROR);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  })));
}

// The file-size limit is kept to the byte: under 1 KiB too, and where it
// is no multiple of 1 KiB every byte of it is room for lines.
TEST(FileSizeLimit, KeptToTheByte) {
  struct {
    rlim_t limit;
    int lines; // of 100 bytes, all into one file
  } cases[] = {{1000, 10}, {2047, 20}, {150, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.limit);
    ScratchDir dir;
    std::string log = dir / "zov.log";
    EXPECT_TRUE(exited_cleanly(in_child([&] {
      struct rlimit limit = {c.limit, RLIM_INFINITY};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      log_to(log);
      for (int i = 0; i < c.lines; i++)
        EXPECT_EQ(file_log((std::string(98, 'a' + i % 26) + "|").c_str()), EFI_SUCCESS) << i;
    })));
    EXPECT_EQ(file_size(log), 100LL * c.lines);
    EXPECT_FALSE(exists(log + ".1"));
  }
}

// Another process's rotation can give its new file the backed-off file's
// inode number (ext4 does): here the same file, emptied. Seen smaller than
// when the back-off began, it is rotated at the limit again.
TEST_F(SharedDir, BackOffEndsWhenTheFileIsSeenSmaller) {
  write_file(log, std::string((size_t)kLimit, 'x') + "\n");
  ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
  write_file(log + ".1", "");
  ASSERT_EQ(chown((log + ".1").c_str(), kDirOwner, kDirOwner), 0);
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    ASSERT_EQ(seteuid(kNobody), 0);
    ASSERT_EQ(file_log(numbered(0).c_str()), EFI_SUCCESS); // blocked: backs off 64 KiB
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(unlink((log + ".1").c_str()), 0);
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    ASSERT_EQ(seteuid(kNobody), 0);
    for (int n = 1; n < 1600 && !exists(log + ".1"); n++)
      ASSERT_EQ(file_log(numbered(n).c_str()), EFI_SUCCESS);
    ASSERT_TRUE(exists(log + ".1"));
    EXPECT_LE(file_size(log + ".1"), kLimit + (long long)kLineBytes);
  })));
}

// Many threads under a small file-size limit: the lines in flight together
// exceed it, each alone fits an empty file many times. None is refused and
// no file crosses the limit.
TEST(FileSizeLimit, ThreadsInFlightRefuseNoLineThatFits) {
  ScratchDir dir;
  std::string log = dir / "zov.log";
  constexpr rlim_t kFileLimit = 16384;
  constexpr int kThreads = 40, kEach = 100;
  EXPECT_TRUE(exited_cleanly(in_child([&] {
    struct rlimit limit = {kFileLimit, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    log_to(log);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; i++)
          if (file_log(numbered(i).c_str()) != EFI_SUCCESS) refused++;
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_LE(file_size(log), (long long)kFileLimit);
    EXPECT_LE(file_size(log + ".1"), (long long)kFileLimit);
  })));
}

// Past the hard cap with .1 not to be removed and less room on the disk
// than the cut's copy needs: the cut keeps what fits, the newest line is
// written and no line is refused.
TEST(FileOnFullDisk, CutWithoutRoomForTheCopyKeepsWhatFits) {
  ScratchDir dir;
  std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  PrivateMounts run = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs(mnt, "size=2500k")) << strerror(errno);
    std::string log = mnt + "/zov.log";
    ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
    write_file(log + ".1/occupant", "x");
    constexpr int kBefore = (int)(kHardCap / kLineBytes) + 1;
    std::string before;
    for (int i = 0; i < kBefore; i++) before += numbered(i) + "\n";
    write_file(log, before);
    log_to(log);
    for (int i = kBefore; i < kBefore + 200; i++)
      ASSERT_EQ(file_log(numbered(i).c_str()), EFI_SUCCESS) << i;
    std::string fault;
    EXPECT_EQ(contiguous(numbers_in(read_file(log), &fault), kBefore + 199), "");
    EXPECT_EQ(fault, "");
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.status, 0);
}

// With no inode left and .1 not to be removed, no spare can be made: the
// live file starts again empty. A writer killed anywhere in that leaves
// whole lines in order, never a head of the file overwritten by its tail.
TEST(CrashedCut, WithoutAnInodeLeavesWholeLinesInOrder) {
  constexpr int kBefore = (int)(kHardCap / kLineBytes) + 1;
  std::string before;
  for (int i = 0; i < kBefore; i++) before += numbered(i) + "\n";
  for (int kill_at : {1, 4, 64}) {
    SCOPED_TRACE("killed at write " + std::to_string(kill_at));
    ScratchDir dir;
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    PrivateMounts run = run_with_private_mounts([&] {
      ASSERT_TRUE(mount_tmpfs(mnt, "size=8m,nr_inodes=4")) << strerror(errno);
      std::string log = mnt + "/zov.log";
      ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
      write_file(log + ".1/occupant", "x");
      write_file(log, before);
      log_to(log);
      int status = in_child([&] {
        die_at_pwrite = kill_at;
        file_log(numbered(kBefore).c_str());
      });
      EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGKILL) << status;
      std::string fault;
      std::vector<int> kept = numbers_in(read_file(log), &fault);
      EXPECT_EQ(fault, "");
      if (!kept.empty()) {
        EXPECT_EQ(contiguous(kept, kept.back()), "");
      }
      for (int i = kBefore + 1; i < kBefore + 20; i++)
        ASSERT_EQ(file_log(numbered(i).c_str()), EFI_SUCCESS);
      kept = numbers_in(read_file(log), &fault);
      EXPECT_EQ(fault, "");
      for (size_t i = 1; i < kept.size(); i++)
        EXPECT_LT(kept[i - 1], kept[i]) << "in order, none twice";
      EXPECT_TRUE(!kept.empty() && kept.back() == kBefore + 19);
    });
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.status, 0);
  }
}
