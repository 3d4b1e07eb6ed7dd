// Another local user cannot take over the log in a sticky, world-writable
// directory such as /tmp; elsewhere paths work as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "child_output.h"

#include "scratch.h"
#include "test_support.h"

namespace {
constexpr uid_t kStranger = 31337;
constexpr uid_t kDirOwner = 4242;
} // namespace

class Planted : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files owned by another user";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // other users reach the shared directory
    shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    victim = dir / "victim";
    write_file(victim, "precious\n");
    log = shared + "/zov.log";
    log_to(log);
    SetLogLevel(0x800);
  }
  // Logs one line; returns file_log's status. WriteToLog always succeeds.
  EFI_STATUS log_one() {
    EXPECT_EQ(WriteToLog(0x800, "t", L"secret line"), EFI_SUCCESS);
    return file_log("secret line");
  }
  ScratchDir dir;
  std::string shared, victim, log;
};

TEST_F(Planted, StrangersLinkIsRefused) {
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  ASSERT_EQ(lchown(log.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(victim), "precious\n");
  std::set<std::string> only_link{"zov.log"};
  EXPECT_EQ(read_file(log), "precious\n"); // still the link, pointing at the unchanged victim
  DIR *d = opendir(shared.c_str());
  std::set<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, only_link) << "lines went nowhere else";
}

TEST_F(Planted, DanglingStrangersLinkCreatesNothing) {
  std::string target = dir / "would-be-created";
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  ASSERT_EQ(lchown(log.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(exists(target));
}

TEST_F(Planted, StrangersFileIsRefused) {
  write_file(log, "planted\n");
  ASSERT_EQ(chown(log.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(log), "planted\n");
}

TEST_F(Planted, HardLinkToOurOwnFileIsRefused) {
  ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(victim), "precious\n");
}

TEST_F(Planted, OurOwnLinkAndFileAreUsed) {
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  EXPECT_EQ(log_one(), EFI_SUCCESS);
  EXPECT_NE(read_file(victim).find("t: secret line\n"), std::string::npos);
  unlink(log.c_str());
  EXPECT_EQ(log_one(), EFI_SUCCESS) << "a file we create is ours";
  EXPECT_NE(read_file(log).find("secret line"), std::string::npos);
}

TEST_F(Planted, DirectoryOwnersFileIsUsed) {
  ASSERT_EQ(chown(shared.c_str(), kDirOwner, kDirOwner), 0);
  write_file(log, "");
  ASSERT_EQ(chown(log.c_str(), kDirOwner, kDirOwner), 0);
  EXPECT_EQ(log_one(), EFI_SUCCESS);
  EXPECT_NE(read_file(log).find("t: secret line\n"), std::string::npos);
}

TEST_F(Planted, OrdinaryDirectoryFollowsAnyLink) {
  std::string plain = dir / "plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0777), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0777), 0); // world-writable but not sticky
  std::string path = plain + "/zov.log";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(lchown(path.c_str(), kStranger, kStranger), 0);
  log_to(path);
  EXPECT_EQ(file_log("chosen by the caller"), EFI_SUCCESS);
  EXPECT_EQ(read_file(victim), "precious\nchosen by the caller\n");
}

TEST(FileGuard, DeviceAndLinkPathsStillWork) {
  log_to("/dev/null");
  EXPECT_EQ(file_log("into the void"), EFI_SUCCESS);
  // /dev/stdout is a link into /proc; point fd 1 at a file to see the line.
  ScratchDir dir;
  std::string out = dir / "stdout";
  fflush(stdout);
  int saved = dup(1);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  log_to("/dev/stdout");
  EFI_STATUS status = file_log("through a link");
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(read_file(out), "through a link\n");
}

// The attacks another local user can make on a log in a shared directory,
// played by root as uid 65534 in forked children.
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kHostUser = 4243; // an ordinary host, for what root could undo
constexpr long long kLimit = 524288;

// Switches of the interposed calls below.
std::atomic<bool> no_exchange{false}, no_hard_links{false};
std::atomic<int> removes_of_older{0};
std::string older_name;

} // namespace

// The module's calls of these reach the test program's definitions first:
// file systems without RENAME_EXCHANGE or hard links, and a count of the
// tries to clear the older generation's name.
extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned flags) {
  if (no_exchange && (flags & RENAME_EXCHANGE)) {
    errno = EINVAL;
    return -1;
  }
  return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}
extern "C" int link(const char *from, const char *to) {
  if (no_hard_links) {
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
extern "C" int remove(const char *path) {
  if (!older_name.empty() && older_name == path) removes_of_older++;
  int result = unlink(path);
  return result != 0 && errno == EISDIR ? rmdir(path) : result;
}

namespace {

// Runs body in a child as uid (and gid) `uid`; the child dies with the test.
pid_t start_as(uid_t uid, const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(120);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
    _exit(body());
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_as(uid_t uid, const std::function<int()> &body) { return wait_for(start_as(uid, body)); }

// Grows the live file past the limit without writing it: the next line rotates.
void make_due(const std::string &log) { ASSERT_EQ(truncate(log.c_str(), kLimit + 1), 0); }

} // namespace

TEST_F(Planted, StrangersFifoIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
  ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
  alarm(30); // the old open waited for a reader for ever
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR) << "no reader";
  int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(log_one(), EFI_DEVICE_ERROR) << "with a reader";
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0) << "nothing reached the pipe";
  close(reader);
  alarm(0);
}

TEST_F(Planted, OwnFifoGetsEveryLineThroughAFullPipe) {
  std::string plain = dir / "plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  for (const std::string &fifo : {plain + "/zov.log", log}) {
    SCOPED_TRACE(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    log_to(fifo);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int keep_open = open(fifo.c_str(), O_WRONLY); // no end of file between lines
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETFL, 0);
    constexpr int kLines = 400; // about 200 KiB, three times a pipe's buffer
    std::string pad(500, '.');
    std::atomic<int> failed{0};
    std::thread writer([&] {
      for (int i = 0; i < kLines; i++)
        if (file_log(("n" + std::to_string(i) + pad).c_str()) != EFI_SUCCESS) failed++;
      close(keep_open);
    });
    alarm(60);
    // Read only once the pipe is half full: the lines after it must wait for room.
    int capacity = fcntl(reader, F_GETPIPE_SZ), queued = 0;
    while (ioctl(reader, FIONREAD, &queued) == 0 && queued < capacity / 2) sched_yield();
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    alarm(0);
    writer.join();
    close(reader);
    std::string expected;
    for (int i = 0; i < kLines; i++) expected += "n" + std::to_string(i) + pad + "\n";
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  }
}

TEST_F(Planted, FileInASharedDirectoryIsTheOwnersAlone) {
  std::string plain = dir / "plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0777), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0777), 0);
  mode_t mask = umask(022);
  struct {
    std::string path;
    mode_t mode;
  } cases[] = {{log, 0600}, {plain + "/zov.log", 0644}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    log_to(c.path);
    for (const char *when : {"created by a line", "created by a rotation"}) {
      SCOPED_TRACE(when);
      if (exists(c.path)) make_due(c.path);
      ASSERT_EQ(file_log("line"), EFI_SUCCESS);
      ASSERT_EQ(read_file(c.path), "line\n");
      struct stat st;
      ASSERT_EQ(stat(c.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
  }
  umask(mask);
  // Another user can open the shared directory's file neither to read it
  // nor to hold its lock, which would stall every line and fork.
  std::string path = log;
  EXPECT_EQ(run_as(kNobody,
                   [&] {
                     int fd = open(path.c_str(), O_RDONLY);
                     return fd < 0 && errno == EACCES ? 0 : 1;
                   }),
            0);
}

TEST_F(Planted, NameStaysOursThroughHundredsOfRotations) {
  // Another user keeps trying to create the log's name for the whole test.
  struct {
    const char *file_system;
    bool exchange;
  } modes[] = {{"with RENAME_EXCHANGE", true}, {"without, by link and rename", false}};
  std::string path = log;
  for (auto &m : modes) {
    SCOPED_TRACE(m.file_system);
    no_exchange = !m.exchange;
    ASSERT_EQ(file_log("first"), EFI_SUCCESS);
    pid_t attacker = start_as(kNobody, [&] {
      for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) return 0; // won the name
      }
    });
    int rotations = 0, lost = 0;
    for (; rotations < 300; rotations++) {
      make_due(log);
      std::string line = "line " + std::to_string(rotations);
      if (file_log(line.c_str()) != EFI_SUCCESS || read_file(log) != line + "\n") lost++;
    }
    kill(attacker, SIGKILL);
    EXPECT_EQ(wait_for(attacker), 128 + SIGKILL) << "the attacker never got the name";
    EXPECT_EQ(lost, 0) << "lines not in the live file, of " << rotations;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    unlink(log.c_str());
  }
  no_exchange = false;
}

TEST_F(Planted, RotationWithoutExchangeOrHardLinks) {
  struct {
    bool exchange, hard_links;
  } modes[] = {{true, true}, {false, true}, {false, false}};
  for (auto &m : modes) {
    SCOPED_TRACE(std::to_string(m.exchange) + std::to_string(m.hard_links));
    no_exchange = !m.exchange;
    no_hard_links = !m.hard_links;
    write_file(log + ".1", "older");
    write_file(log, std::string(kLimit + 1, 'o'));
    EXPECT_EQ(file_log("new"), EFI_SUCCESS);
    EXPECT_EQ(read_file(log), "new\n");
    EXPECT_EQ(read_file(log + ".1"), std::string(kLimit + 1, 'o'));
    std::set<std::string> names;
    for (auto &n : {"zov.log", "zov.log.1"}) names.insert(n);
    DIR *d = opendir(shared.c_str());
    std::set<std::string> got;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') got.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(got, names) << "no spare name left behind";
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  no_exchange = no_hard_links = false;
}

namespace {

// A log whose rotation cannot happen, written with lines of about 410
// bytes; failed checks are returned as text.
std::vector<std::string> write_past_the_cap(const std::string &log, int lines) {
  std::vector<std::string> failures;
  older_name = log + ".1";
  removes_of_older = 0;
  long long largest = 0, written = 0;
  std::string pad(400, '.');
  for (int i = 0; i < lines; i++) {
    char line[480];
    snprintf(line, sizeof line, "n%05d %s", i, pad.c_str());
    if (file_log(line) != EFI_SUCCESS) failures.push_back("line " + std::to_string(i) + " failed");
    written += (long long)strlen(line) + 1;
    largest = std::max(largest, file_size(log));
  }
  if (largest > 4 * kLimit + 480)
    failures.push_back("the file grew to " + std::to_string(largest) + " bytes");
  // One try per 64 KiB of growth, and a few around each cut.
  if (removes_of_older > written / 65536 + 8)
    failures.push_back(std::to_string(removes_of_older) + " tries to rotate for " +
                       std::to_string(written) + " bytes");
  // What is kept: the newest lines, whole and in order, ending at the last.
  std::string content = read_file(log);
  int expect = -1, count = 0;
  for (size_t at = 0; at < content.size();) {
    size_t end = content.find('\n', at);
    int n;
    if (end == std::string::npos || end - at != 407 ||
        sscanf(content.c_str() + at, "n%d", &n) != 1 || (expect >= 0 && n != expect)) {
      failures.push_back("line at " + std::to_string(at) + " torn or out of order");
      break;
    }
    expect = n + 1;
    count++;
    at = end + 1;
  }
  if (expect != lines) failures.push_back("the last line is not the file's last");
  if ((long long)count * 408 < kLimit) failures.push_back("less than a generation kept");
  older_name.clear();
  return failures;
}

std::string joined(const std::vector<std::string> &texts) {
  std::string all;
  for (auto &t : texts) all += t + "\n";
  return all;
}

} // namespace

TEST_F(Planted, StrangersOlderGenerationBoundsTheFile) {
  // An ordinary host cannot remove another user's zov.log.1 here.
  std::string older = log + ".1";
  write_file(older, "planted\n");
  ASSERT_EQ(chown(older.c_str(), kNobody, kNobody), 0);
  std::string path = log;
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = start_as(kHostUser, [&] {
    close(report[0]);
    close(go[1]);
    log_to(path);
    std::string text = joined(write_past_the_cap(path, 8000)); // 3.2 MB of lines
    (void)!write(report[1], "-", 1);
    // Once the obstacle is gone, the same process rotates within 64 KiB
    // and one line.
    char byte;
    if (read(go[0], &byte, 1) != 1) return 1;
    std::string pad(400, '.');
    for (int i = 0; i < 170 && !exists(path + ".1"); i++) file_log(("after " + pad).c_str());
    struct stat st;
    if (stat((path + ".1").c_str(), &st) != 0 || st.st_uid != kHostUser)
      text += "no rotation within 170 lines of the obstacle's removal\n";
    (void)!write(report[1], text.data(), text.size());
    return 0;
  });
  close(report[1]);
  close(go[0]);
  char byte = 0;
  EXPECT_EQ(read(report[0], &byte, 1), 1);
  EXPECT_EQ(read_file(older), "planted\n");
  ASSERT_EQ(unlink(older.c_str()), 0);
  ASSERT_EQ(write(go[1], "+", 1), 1);
  close(go[1]);
  int status;
  EXPECT_EQ(collect_child(report[0], pid, &status), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(file_size(log), kLimit);
}

TEST(FileBudget, OlderNameTooLongBoundsTheFile) {
  ScratchDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string name(254, 'n'); // its ".1" name is past NAME_MAX
  log_to(name);
  EXPECT_EQ(joined(write_past_the_cap(name, 8000)), "");
}

TEST_F(Planted, LinkAboveTheFileIsJudgedWhereItLies) {
  std::string elsewhere = dir / "elsewhere", plain = dir / "plain", owned = dir / "owned",
              deep = shared + "/ours/shared-too";
  for (auto &d : {elsewhere, plain, owned, shared + "/ours", deep})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0777), 0); // world-writable, not sticky
  ASSERT_EQ(chmod(owned.c_str(), 01777), 0);
  ASSERT_EQ(chown(owned.c_str(), kDirOwner, kDirOwner), 0);
  ASSERT_EQ(chmod(deep.c_str(), 01777), 0);
  struct {
    std::string where;
    uid_t owner;
    bool relative, followed;
  } cases[] = {
      {shared, kStranger, false, false},
      {shared, 0, false, true},
      {owned, kDirOwner, false, true},
      {owned, kStranger, false, false},
      {plain, kStranger, false, true},
      {deep, kStranger, false, false},
      {deep, 0, false, true},
      {shared, kStranger, true, false},
  };
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string target = elsewhere + "/zov.log";
  for (auto &c : cases) {
    std::string link = c.where + "/sub";
    SCOPED_TRACE(link + " of " + std::to_string(c.owner) + (c.relative ? ", relative" : ""));
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    std::string path = c.relative ? link.substr(dir.path().size() + 1) : link;
    log_to(path + "/zov.log");
    EXPECT_EQ(file_log("line"), c.followed ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    EXPECT_EQ(exists(target), c.followed);
    unlink(target.c_str());
    unlink(link.c_str());
  }
}
