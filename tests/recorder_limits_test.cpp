// What the recorder leaves behind and what it refuses: dead rings beyond
// the newest eight, rings of children that keep nothing, rings past the
// file-size limit, mappings of removed rings, rings of other PID namespaces
// and of other copies of the module, rings vornlog cannot read whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "recorder_support.h"

namespace {

// Above any pid_max (at most 2^22): no process ever has these ids.
constexpr long kNoSuchPid = 4200000;

std::string ring_name(long pid, const std::string &more = "") {
  return "vorndebug-" + std::to_string(geteuid()) + "-" + std::to_string(pid) + more + ".ring";
}

// A ring file of a process that is gone, modified at mtime.
void plant_dead_ring(const ScratchDir &dir, const std::string &name, time_t mtime) {
  std::string path = dir / name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::set<std::string> rings_in(const ScratchDir &dir) {
  std::set<std::string> out;
  for (auto &n : dir.names())
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".ring") == 0) out.insert(n);
  return out;
}

// Runs body in a forked child and returns its wait status.
template <typename Body> int in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

bool exited_zero(int ws) { return WIFEXITED(ws) && WEXITSTATUS(ws) == 0; }

} // namespace

// A new ring removes the dead rings of this user but the eight newest, in
// one go, whatever their number; rings of live processes and of another
// PID namespace (whose pid numbers mean nothing here) stay.
TEST(RecorderLimits, NewRingLeavesExactlyTheEightNewestDeadRings) {
  ScratchDir dir;
  std::set<std::string> newest;
  for (long i = 0; i < 40; i++) {
    std::string name = ring_name(kNoSuchPid + i);
    plant_dead_ring(dir, name, 1000000 + i * 10);
    if (i >= 32) newest.insert(name);
  }
  std::string other_ns = ring_name(kNoSuchPid + 99, "-4026599999");
  plant_dead_ring(dir, other_ns, 1);
  std::string live = ring_name(getppid());
  plant_dead_ring(dir, live, 2);

  init_recorder(dir, "4");
  std::set<std::string> expected = newest;
  expected.insert(other_ns);
  expected.insert(live);
  expected.insert(ring_name(getpid()));
  EXPECT_EQ(rings_in(dir), expected);

  // --clean removes every dead one of this namespace, and only those.
  Outcome clean = vornlog(dir, {"--recorder", "--clean"});
  EXPECT_EQ(clean.out, "removed 8 rings of processes that no longer run\n");
  expected = {other_ns, live, ring_name(getpid())};
  EXPECT_EQ(rings_in(dir), expected);
  // Listed as of another namespace once it holds a readable ring.
  ASSERT_EQ(system(("cp " + ring_of(dir, getpid()) + " " + (dir / other_ns)).c_str()), 0);
  Outcome list = vornlog(dir, {"--recorder"});
  EXPECT_NE(list.out.find(" elsewhere "), std::string::npos) << list.out;
  VornDebugCleanupLinux();
}

// A forked child makes its ring at its first kept line: one that exits,
// calls _exit or execs before keeping any leaves no file, and the parent's
// ring stays as it was.
TEST(RecorderLimits, ChildThatKeepsNoLineLeavesNoRing) {
  ScratchDir dir;
  init_recorder(dir, "16");
  WriteToLog(0x400, "drv", L"parent's line");
  WriteToLog(0x800, "drv", L"written in the child too, not kept");
  std::vector<pid_t> children;
  for (int how = 0; how < 3; how++) {
    pid_t pid = fork();
    if (pid == 0) {
      WriteToLog(0x800, "drv", L"a written line makes no ring");
      if (how == 0) exit(0);
      if (how == 1) _exit(0);
      execl("/bin/true", "true", (char *)nullptr);
      _exit(127);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(exited_zero(ws)) << how;
    children.push_back(pid);
  }
  EXPECT_EQ(rings_in(dir), std::set<std::string>{ring_name(getpid())});
  std::vector<std::string> own =
      lines_of(vornlog(dir, {"--recorder", std::to_string(getpid())}).out);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(whole_line(own[0], "drv", "parent's line")) << own[0];
  VornDebugCleanupLinux();
}

// Storage past RLIMIT_FSIZE raises SIGXFSZ, which kills a host that does not
// handle it: such a ring is refused, at initialisation and in a child forked
// after the limit was lowered, and the host runs on without one.
TEST(RecorderLimits, RingPastTheFileSizeLimitIsRefused) {
  ScratchDir dir;
  int ws = in_child([&] {
    struct rlimit limit = {100 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    init_recorder(dir, "256");
    WriteToLog(0x400, "drv", L"not kept");
    exit(0);
  });
  EXPECT_TRUE(exited_zero(ws)) << ws;
  EXPECT_EQ(rings_in(dir), std::set<std::string>{});

  init_recorder(dir, "256");
  ws = in_child([&] {
    struct rlimit limit = {100 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    WriteToLog(0x400, "drv", L"not kept: the child has no ring");
    WriteToLog(0x400, "drv", L"nor this");
    exit(0);
  });
  EXPECT_TRUE(exited_zero(ws)) << ws;
  EXPECT_EQ(rings_in(dir), std::set<std::string>{ring_name(getpid())});
  VornDebugCleanupLinux();
}

// Each clean-up removes the ring's name and its mapping: no storage of a
// removed ring stays held by the process, however often it initialises.
TEST(RecorderLimits, CleanupReleasesTheRingsStorage) {
  ScratchDir dir;
  for (int i = 0; i < 20; i++) {
    init_recorder(dir, i % 2 ? "4096" : "16");
    WriteToLog(0x400, "drv", L"kept %d", i);
    VornDebugCleanupLinux();
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  unsigned held = 0;
  while (std::getline(maps, line))
    if (line.find(dir.path()) != std::string::npos) held++;
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(rings_in(dir), std::set<std::string>{});
}

// A second copy of the module in one process keeps a ring of its own next
// to the first one's, and vornlog shows both.
TEST(RecorderLimits, SecondCopyOfTheModuleKeepsARingOfItsOwn) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer takes two copies of a library's globals for an ODR violation";
#endif
  ScratchDir dir;
  std::string copy = dir / "libVornDebugCopy.so";
  ASSERT_EQ(system(("cp " + std::string(VORN_MODULE_PATH) + " " + copy).c_str()), 0);
  init_recorder(dir, "8");
  WriteToLog(0x400, "one", L"kept by the first");
  void *second = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(second, nullptr) << dlerror();
  auto init = (EFI_STATUS(*)())dlsym(second, "VornDebugInitLinux");
  auto write =
      (EFI_STATUS(*)(UINT32, const char *, const wchar_t *, ...))dlsym(second, "WriteToLog");
  ASSERT_TRUE(init && write);
  ASSERT_EQ(init(), EFI_SUCCESS);
  write(0x400, "two", L"kept by the second");
  WriteToLog(0x400, "one", L"kept by the first, later");
  EXPECT_EQ(rings_in(dir), (std::set<std::string>{ring_name(getpid()), ring_name(getpid(), "+2")}));

  std::vector<std::string> lines =
      lines_of(vornlog(dir, {"--recorder", std::to_string(getpid())}).out);
  std::multiset<std::string> got;
  for (auto &l : lines) got.insert(l.substr(l.find("] ", l.find("] [") + 3) + 2));
  EXPECT_EQ(got,
            (std::multiset<std::string>{"one: kept by the first", "one: kept by the first, later",
                                        "two: kept by the second"}));
  VornDebugCleanupLinux();
}

// A ring file shorter than its header says is refused whole: reading past
// the file's end would raise SIGBUS in vornlog.
TEST(RecorderLimits, VornlogRefusesARingShorterThanItsHeader) {
  ScratchDir dir;
  init_recorder(dir, "256");
  WriteToLog(0x400, "drv", L"kept");
  std::string own = dir / ring_name(getpid());
  std::string cut = dir / ring_name(kNoSuchPid);
  ASSERT_EQ(system(("head -c 4096 " + own + " > " + cut).c_str()), 0);
  Outcome r = vornlog(dir, {"--recorder", std::to_string(kNoSuchPid)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  Outcome list = vornlog(dir, {"--recorder"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find(std::to_string(kNoSuchPid)), std::string::npos) << list.out;
  VornDebugCleanupLinux();
}

// Kept bytes that a terminal would act on (escape sequences, a bell, a
// carriage return) reach it escaped.
TEST(RecorderLimits, VornlogEscapesControlCharactersOfKeptLines) {
  ScratchDir dir;
  init_recorder(dir, "8");
  WriteToLog(0x400, "drv", L"title \x1b]0;owned\a, colour \x1b[31m, back\rover");
  WriteToLog(0x400, "drv", L"own newline\n");
  Outcome r = vornlog(dir, {"--recorder", std::to_string(getpid())});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(
      whole_line(lines[0], "drv", "title \\x1b]0;owned\\x07, colour \\x1b[31m, back\\x0dover"))
      << lines[0];
  EXPECT_TRUE(whole_line(lines[1], "drv", "own newline")) << lines[1];
  VornDebugCleanupLinux();
}

namespace {
bool is_root() { return geteuid() == 0; }

// Children that live until killed: pids of running processes.
struct Sleepers {
  std::vector<pid_t> pids;
  explicit Sleepers(int n) {
    for (int i = 0; i < n; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        pause();
        _exit(0);
      }
      pids.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
};
} // namespace

// A worker forked into a new PID namespace is pid 1 there, and every
// process outside is invisible to it: its ring gets a name no process of
// another namespace has, and its sweep removes no ring of those processes.
TEST(RecorderLimits, WorkerInANewPidNamespaceTouchesNoOtherRing) {
  if (!is_root()) GTEST_SKIP() << "needs root for a new PID namespace";
  ScratchDir dir;
  init_recorder(dir, "16");
  WriteToLog(0x400, "drv", L"the parent's line");
  Sleepers live(9);
  std::set<std::string> expected = {ring_name(getpid())};
  for (size_t i = 0; i < live.pids.size(); i++) {
    plant_dead_ring(dir, ring_name(live.pids[i]), time(nullptr) + 3600 + (time_t)i);
    expected.insert(ring_name(live.pids[i]));
  }
  int ws = in_child([] {
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    pid_t worker = fork();
    if (worker == 0) {
      WriteToLog(0x400, "drv", L"the worker's line");
      // An end without the clean-up of an exit, as a crash ends: the ring
      // stays. (A fault would do, but the worker is pid 1 of its namespace,
      // which under an emulator cannot end itself by a signal.)
      _exit(3);
    }
    int st = 0;
    waitpid(worker, &st, 0);
    _exit(WIFEXITED(st) && WEXITSTATUS(st) == 3 ? 0 : 1);
  });
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no new PID namespace here";
  ASSERT_TRUE(exited_zero(ws)) << ws;
  std::set<std::string> rings = rings_in(dir);
  std::set<std::string> others;
  for (auto &r : rings)
    if (!expected.count(r)) others.insert(r);
  for (auto &r : expected) EXPECT_TRUE(rings.count(r)) << r << " was removed";
  ASSERT_EQ(others.size(), 1u);
  std::string worker = *others.begin();
  EXPECT_NE(worker, ring_name(1));
  std::ifstream in(dir / worker, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find("drv: the worker's line"), std::string::npos);
  std::vector<std::string> own =
      lines_of(vornlog(dir, {"--recorder", std::to_string(getpid())}).out);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(whole_line(own[0], "drv", "the parent's line")) << own[0];
  VornDebugCleanupLinux();
}

// A host that made its ring as root in a sticky directory and then gave up
// that effective uid still removes it at a clean exit.
TEST(RecorderLimits, CleanExitAfterSeteuidRemovesTheRing) {
  if (!is_root()) GTEST_SKIP() << "needs root to change the effective uid";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "LeakSanitizer cannot check a process at exit after it changed its uid";
#endif
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  int ws = in_child([&] {
    init_recorder(dir, "8");
    WriteToLog(0x400, "drv", L"kept as root");
    if (rings_in(dir).size() != 1 || seteuid(65534) != 0) _exit(3);
    exit(0);
  });
  EXPECT_TRUE(exited_zero(ws)) << ws;
  EXPECT_EQ(rings_in(dir), std::set<std::string>{});
}

// The ring's directory is reached through no directory or link of another
// user: such a path gets no ring, while a link of one's own is followed.
TEST(RecorderLimits, RingIsNeverMadeThroughAnotherUsersDirectory) {
  if (!is_root()) GTEST_SKIP() << "needs root to make files of another user";
  constexpr uid_t kStranger = 31337;
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string chosen = dir / "chosen", theirs = dir / "theirs";
  ASSERT_EQ(mkdir(chosen.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(symlink(chosen.c_str(), (theirs + "/run").c_str()), 0);
  ASSERT_EQ(lchown((theirs + "/run").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(chown(theirs.c_str(), kStranger, kStranger), 0);
  int ws = in_child([&] {
    setenv("XDG_RUNTIME_DIR", (theirs + "/run").c_str(), 1);
    setenv("vornDebugRecorder", "8", 1);
    setenv("vornDebugFile", (dir / "zov.log").c_str(), 1);
    VornDebugInitLinux();
    WriteToLog(0x400, "drv", L"not kept");
    _exit(0);
  });
  EXPECT_TRUE(exited_zero(ws)) << ws;
  EXPECT_EQ(rings_in(dir), std::set<std::string>{});
  DIR *d = opendir(chosen.c_str());
  ASSERT_NE(d, nullptr);
  unsigned entries = 0;
  while (readdir(d)) entries++;
  closedir(d);
  EXPECT_EQ(entries, 2u) << "something was made through the other user's link";

  std::string mine = dir / "mine";
  ASSERT_EQ(symlink(chosen.c_str(), mine.c_str()), 0);
  ws = in_child([&] {
    setenv("XDG_RUNTIME_DIR", mine.c_str(), 1);
    setenv("vornDebugRecorder", "8", 1);
    VornDebugInitLinux();
    struct stat st;
    _exit(lstat((chosen + "/" + ring_name(getpid())).c_str(), &st) == 0 ? 0 : 1);
  });
  EXPECT_TRUE(exited_zero(ws)) << "no ring through a link of one's own";
}
