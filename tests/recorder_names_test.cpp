// Whose ring a name holds, and what a ring keeps through a crash: a name
// held by a live ring is left alone and a leftover of the same pid is
// replaced, a flush killed halfway leaves its unwritten lines in the ring, a
// forked child keeps the lines of every thread while its ring is made, and
// a host that cannot read /proc still names its PID namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "recorder_ring.h"
#include "recorder_support.h"

namespace {

std::string ring_name(long pid, const std::string &more = "") {
  return "vorndebug-" + std::to_string(geteuid()) + "-" + std::to_string(pid) + more + ".ring";
}

std::set<std::string> rings_in(const ScratchDir &dir) {
  std::set<std::string> out;
  for (auto &n : dir.names())
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".ring") == 0) out.insert(n);
  return out;
}

// The messages of the lines vornlog --recorder shows for pid.
std::multiset<std::string> kept_messages(const ScratchDir &dir, pid_t pid) {
  std::multiset<std::string> out;
  for (auto &l : lines_of(vornlog(dir, {"--recorder", std::to_string(pid)}).out)) {
    size_t tid = l.find("] [");
    size_t msg = tid == std::string::npos ? tid : l.find("] ", tid + 3);
    if (msg != std::string::npos) out.insert(l.substr(msg + 2));
  }
  return out;
}

// What an earlier process may have left at this process's ring name.
enum class Left { DeadRing, EmptyFile, LockedRing };

void plant(const std::string &path, Left what, int *lock_fd) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  if (what != Left::EmptyFile) {
    // A whole ring of this very pid: what an earlier process of the same pid
    // (or a copy of the module in this one) leaves.
    ring_header h = {};
    h.slots = 1;
    h.slot_size = sizeof(ring_slot);
    h.pid = (uint32_t)getpid();
    h.next = h.start = 1;
    memcpy(h.magic, RING_MAGIC, 8);
    ASSERT_EQ(ftruncate(fd, (off_t)ring_bytes(1)), 0);
    ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), (ssize_t)sizeof h);
  }
  if (what == Left::LockedRing) {
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    *lock_fd = fd;
  } else {
    close(fd);
  }
}

} // namespace

// A file at this process's ring name is replaced when it is a finished ring
// that nothing holds (its process is gone: the pid was reused); a ring held
// by a live maker, or a file still empty (a ring being made this moment by
// another copy of the module), keeps its name, and the new ring takes +2.
TEST(RecorderNames, ALeftoverIsReplacedAndARingInUseKeepsItsName) {
  struct {
    Left left;
    bool replaced;
  } cases[] = {{Left::DeadRing, true}, {Left::EmptyFile, false}, {Left::LockedRing, false}};
  for (auto &c : cases) {
    SCOPED_TRACE((int)c.left);
    ScratchDir dir;
    int lock_fd = -1;
    plant(dir / ring_name(getpid()), c.left, &lock_fd);
    init_recorder(dir, "8");
    WriteToLog(0x400, "drv", L"kept by this host");
    std::set<std::string> want = {ring_name(getpid())};
    if (!c.replaced) want.insert(ring_name(getpid(), "+2"));
    EXPECT_EQ(rings_in(dir), want);
    EXPECT_EQ(kept_messages(dir, getpid()), std::multiset<std::string>{"drv: kept by this host"});
    VornDebugCleanupLinux();
    if (lock_fd >= 0) close(lock_fd);
  }
}

// A host killed while its trigger's flush is blocked on a full pipe loses no
// kept line: each is in what the pipe took or still in the ring.
TEST(RecorderNames, AHostKilledMidFlushLosesNoKeptLine) {
  constexpr int kLines = 400;
  ScratchDir dir;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int capacity = fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("vornDebugLevel", "800", 1);
    setenv("vornDebugRecorder", "4096", 1);
    setenv("vornDebugRecorderTrigger", "900", 1);
    setenv("vornDebugTargets", "+StdOut,-File", 1);
    unsetenv("vornDebugTags");
    unsetenv("vornDebugFile");
    VornDebugInitLinux();
    for (int i = 0; i < kLines; i++) WriteToLog(0x400, "drv", L"kept line %d", i);
    WriteToLog(0x900, "drv", L"the trigger");
    _exit(0);
  }
  close(p[1]);
  // The pipe fills up and the flush blocks in it; nothing reads it yet. A
  // line is written whole or not at all, so the pipe is full once no line
  // fits.
  for (int queued = 0; queued + 640 < capacity;) {
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the host ended: its flush did not block";
    usleep(1000);
    ASSERT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::string delivered;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) delivered.append(buf, (size_t)n);
  close(p[0]);
  std::multiset<std::string> ring = kept_messages(dir, pid);
  int lost = 0, in_ring = 0;
  for (int i = 0; i < kLines; i++) {
    std::string m = "drv: kept line " + std::to_string(i);
    bool written = delivered.find(m + "\n") != std::string::npos;
    in_ring += ring.count(m) ? 1 : 0;
    if (!written && !ring.count(m)) lost++;
  }
  EXPECT_EQ(lost, 0) << in_ring << " lines in the ring; the pipe took:\n"
                     << delivered.substr(0, 300);
  EXPECT_GT(in_ring, 0);
}

namespace {
pthread_barrier_t start_together;
void *keep_lines(void *arg) {
  long n = (long)arg;
  pthread_barrier_wait(&start_together);
  for (int i = 0; i < 100; i++) WriteToLog(0x400, "child", L"thread %ld line %d", n, i);
  return nullptr;
}
} // namespace

// A forked child's threads keep lines at once: the first makes the child's
// ring, and the lines the others keep meanwhile are in it too.
TEST(RecorderNames, ChildKeepsEveryThreadsLinesWhileItsRingIsMade) {
  constexpr long kThreads = 6;
  ScratchDir dir;
  init_recorder(dir, "4096");
  WriteToLog(0x400, "drv", L"the parent's line");
  Child child;
  child.start([] {
    pthread_barrier_init(&start_together, nullptr, kThreads);
    pthread_t t[kThreads];
    for (long i = 0; i < kThreads; i++) pthread_create(&t[i], nullptr, keep_lines, (void *)i);
    for (long i = 0; i < kThreads; i++) pthread_join(t[i], nullptr);
  });
  pid_t pid = child.pid;
  child.kill_it();
  std::multiset<std::string> kept = kept_messages(dir, pid);
  EXPECT_EQ(kept.size(), (size_t)kThreads * 100);
  VornDebugCleanupLinux();
}

// A host in a new PID namespace that cannot read /proc (a tmpfs over it)
// still names its ring by its namespace: no process of another namespace
// that has its pid number takes the name, and no sweep there judges it.
TEST(RecorderNames, HostWithoutProcNamesItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for new PID and mount namespaces";
  ScratchDir dir;
  init_recorder(dir, "16");
  int ws = 0;
  pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    pid_t worker = fork();
    if (worker == 0) {
      if (access("/proc/self", F_OK) == 0) _exit(78);
      WriteToLog(0x400, "drv", L"the worker's line");
      // An end without the clean-up of an exit, as a crash ends: the ring
      // stays. (A fault would do, but the worker is pid 1 of its namespace,
      // which under an emulator cannot end itself by a signal.)
      _exit(3);
    }
    int st = 0;
    waitpid(worker, &st, 0);
    _exit(WIFEXITED(st) && WEXITSTATUS(st) == 3 ? 0 : WEXITSTATUS(st));
  }
  waitpid(outer, &ws, 0);
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no new namespaces here";
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  std::set<std::string> rings = rings_in(dir);
  rings.erase(ring_name(getpid()));
  ASSERT_EQ(rings.size(), 1u);
  std::string worker = *rings.begin();
  EXPECT_NE(worker, ring_name(1)) << "named as if in this namespace";
  vornlog(dir, {"--recorder", "--clean"});
  EXPECT_EQ(rings_in(dir).count(worker), 1u) << "a clean-up of this namespace removed it";
  VornDebugCleanupLinux();
}

// Names like this user's rings that another user planted are counted apart
// from this user's own dead rings: 3000 of them do not keep a new ring's
// sweep from leaving exactly the eight newest of this user's.
TEST(RecorderNames, LookAlikesOfAnotherUserDoNotStopTheSweep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  constexpr long kNoSuchPid = 4200000; // above any pid_max
  ScratchDir dir;
  for (long i = 0; i < 3000; i++) {
    std::string path = dir / ring_name(kNoSuchPid + 100 + i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
  }
  std::set<std::string> dead;
  for (long i = 0; i < 10; i++) {
    std::string name = ring_name(kNoSuchPid + i), path = dir / name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    if (i >= 2) dead.insert(name);
  }
  init_recorder(dir, "8");
  std::set<std::string> own;
  for (long i = 0; i < 10; i++)
    if (rings_in(dir).count(ring_name(kNoSuchPid + i))) own.insert(ring_name(kNoSuchPid + i));
  EXPECT_EQ(own, dead);
  VornDebugCleanupLinux();
}
