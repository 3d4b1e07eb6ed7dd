// The File target at the edges of its rules: links whose target file exists,
// a hard link once the owner is known, a FIFO without a reader, the
// file-size limit and the rotation back-off at the exact sizes where they
// turn, and a torn piece repaired while another descriptor appends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "plant.h"
#include "scratch.h"
#include "test_support.h"

namespace {
constexpr uid_t kStranger = 31337;
constexpr uid_t kDirOwner = 4242;

// Sets the soft RLIMIT_FSIZE and makes the module read it: it does at its
// first line and after each rotation, and an earlier test of this program
// may have logged already. A line to a file past 512 KiB (made before the
// limit applies) does it: rotated, or refused in a fresh process, it writes
// nothing to a file that is not empty.
void set_file_size_limit(const std::string &dir, rlim_t soft) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string prime = dir + "/prime.log";
  limit.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  write_file(prime, std::string(524288, 'p') + "\n");
  limit.rlim_cur = soft;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  log_to(prime);
  file_log("p");
}
} // namespace

// A link in a sticky, world-writable directory is followed only when it is
// ours or the directory owner's, also when the file it leads to exists (and
// a single open could reach it): a link to that file, or to the directory
// that holds it.
TEST(FilePlant, LinkRulesHoldWhenTheLinkedFileExists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links owned by another user";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string shared = dir / "shared", owned = dir / "owned", elsewhere = dir / "elsewhere";
  for (auto &d : {shared, owned, elsewhere}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(owned.c_str(), 01777), 0);
  ASSERT_EQ(chown(owned.c_str(), kDirOwner, kDirOwner), 0);
  std::string target = elsewhere + "/zov.log";
  struct {
    std::string where;
    uid_t owner;
    bool to_directory, followed;
  } cases[] = {
      {shared, kStranger, true, false}, {shared, kStranger, false, false},
      {shared, 0, true, true},          {shared, 0, false, true},
      {owned, kDirOwner, true, true},   {owned, kDirOwner, false, true},
      {owned, kStranger, true, false},  {owned, kStranger, false, false},
  };
  SetLogLevel(0x800);
  for (auto &c : cases) {
    std::string link = c.where + (c.to_directory ? "/sub" : "/zov.log");
    SCOPED_TRACE(link + " of " + std::to_string(c.owner));
    write_file(target, "before\n");
    ASSERT_EQ(symlink(c.to_directory ? elsewhere.c_str() : target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    log_to(c.to_directory ? link + "/zov.log" : link);
    EXPECT_EQ(file_log("line"), c.followed ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    EXPECT_EQ(read_file(target), c.followed ? "before\nline\n" : "before\n");
    unlink(link.c_str());
  }
}

// Under RLIMIT_FSIZE a line goes into the file while it fits whole, newline
// included; one byte more and the file is rotated first. The write never
// starts at the limit, which would raise SIGXFSZ and end the host. A limit
// under 64 KiB shows it also where no rotation for space would follow. Each
// limit in a process of its own: the module reads it at its first line.
TEST(FilePlant, FileSizeLimitAtTheByteWhereRotationStarts) {
  ScratchDir dir;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  int n = 0;
  for (long long file_limit : {16 * 1024LL, 100 * 1024LL}) {
    fflush(nullptr);
    pid_t child = fork();
    if (child != 0) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "limit " << file_limit;
      continue;
    }
    struct rlimit limit = {(rlim_t)file_limit, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string line(100, 'l');
    const long long fits =
        file_limit - (long long)line.size() - 1; // the largest size that takes it
    struct {
      long long size;
      bool rotated;
    } cases[] = {{fits - 1, false},
                 {fits, false},
                 {fits + 1, true},
                 {file_limit - 1, true},
                 {file_limit, true}};
    for (auto &c : cases) {
      SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes under a limit of " +
                   std::to_string(file_limit));
      std::string log = dir / ("limit" + std::to_string(n++) + ".log");
      std::string before = std::string((size_t)c.size - 1, 'x') + "\n";
      write_file(log, before);
      ASSERT_EQ(file_size(log), c.size);
      log_to(log);
      EXPECT_EQ(file_log(line.c_str()), EFI_SUCCESS);
      if (c.rotated) {
        EXPECT_EQ(read_file(log + ".1"), before);
        EXPECT_EQ(read_file(log), line + "\n");
      } else {
        EXPECT_FALSE(exists(log + ".1"));
        EXPECT_EQ(read_file(log), before + line + "\n");
      }
    }
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
}

// A line that fits in no file under the limit is dropped and costs nothing:
// neither the live file nor its older generation is rotated away for it.
TEST(FilePlant, LineLongerThanTheFileSizeLimitKeepsTheHistory) {
  ScratchDir dir;
  std::string log = dir / "zov.log";
  write_file(log, "live\n");
  write_file(log + ".1", "older\n");
  log_to(log);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (rlim_t file_limit : {0, 50}) {
    SCOPED_TRACE(file_limit);
    set_file_size_limit(dir.path(), file_limit);
    log_to(log);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(file_log(std::string(60, 'l').c_str()), EFI_DEVICE_ERROR);
      EXPECT_EQ(errno, EFBIG);
    }
    set_file_size_limit(dir.path(), saved.rlim_cur);
    EXPECT_EQ(read_file(log), "live\n");
    EXPECT_EQ(read_file(log + ".1"), "older\n");
  }
}

// Threads of one process that measure the file at once never together push
// it past the limit: the next write would start there and raise SIGXFSZ.
TEST(FilePlant, ThreadsNeverCrossTheFileSizeLimit) {
  ScratchDir dir;
  std::string log = dir / "zov.log";
  log_to(log);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  constexpr long long kFileLimit = 16 * 1024;
  set_file_size_limit(dir.path(), kFileLimit);
  log_to(log);
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++)
    writers.emplace_back([&, t] {
      char line[80];
      for (int i = 0; i < 2000; i++) {
        snprintf(line, sizeof line, "thread %d line %04d of a line of some length", t, i);
        failed += file_log(line) != EFI_SUCCESS;
      }
    });
  for (auto &w : writers) w.join();
  set_file_size_limit(dir.path(), saved.rlim_cur);
  EXPECT_EQ(failed, 0);
  for (const std::string &name : {log, log + ".1"}) {
    std::string text = read_file(name);
    EXPECT_LE((long long)text.size(), kFileLimit);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
  }
}

// A rotation that fails for good (the ".1" name is too long) is tried again
// only once the file has grown by 64 KiB, counted in whole KiB, and then at
// the first line that finds it that large.
TEST(FilePlant, FailedRotationIsTriedAgainAtTheBackOffSize) {
  ScratchDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string name(254, 'n');
  write_file(name, std::string(524288 + 100, 'x') + "\n");
  log_to(name);
  const std::string line(999, 'l');
  std::vector<long long> tried_at;
  long long next_try_kib = 0;
  for (int i = 0; i < 200 && tried_at.size() < 3; i++) {
    long long size = file_size(name);
    int before = plant::remove_calls;
    ASSERT_EQ(file_log(line.c_str()), EFI_SUCCESS);
    bool tried = plant::remove_calls != before;
    EXPECT_EQ(tried, size / 1024 >= next_try_kib) << "line " << i << " at " << size << " bytes";
    if (tried) {
      tried_at.push_back(size);
      next_try_kib = (size + 65536) / 1024;
    }
  }
  EXPECT_EQ(tried_at.size(), 3u);
  EXPECT_TRUE(exists(name)) << "the file stayed where it was";
}

// A write cut short leaves part of a line. Alone at the file's end it is cut
// off; with another descriptor's line already behind it, it becomes a blank
// line of its own, and the other line stays whole. The line itself is then
// written whole into a new file, the repaired one rotated away for space.
TEST(FilePlant, TornPieceRepairedWhileAnotherDescriptorAppends) {
  ScratchDir dir;
  struct {
    size_t kept;
    bool other_appends;
    std::string expected;
  } cases[] = {
      {7, false, "first\n"},
      {1, false, "first\n"},
      {7, true, "first\n" + std::string(6, ' ') + "\nother\n"},
      {1, true, "first\n\nother\n"},
      {30, true, "first\n" + std::string(29, ' ') + "\nother\n"},
  };
  int n = 0;
  for (auto &c : cases) {
    std::string log = dir / ("torn" + std::to_string(n++) + ".log");
    SCOPED_TRACE(std::to_string(c.kept) + " bytes kept" +
                 (c.other_appends ? ", other appends" : ""));
    log_to(log);
    ASSERT_EQ(file_log("first"), EFI_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    plant::cut_inode = st.st_ino;
    plant::cut_keep = c.kept;
    plant::after_cut = [&] {
      if (!c.other_appends) return;
      int other = open(log.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(write(other, "other\n", 6), 6);
      close(other);
    };
    plant::cut_armed = true;
    EXPECT_EQ(file_log("this line is torn by a short write"), EFI_SUCCESS);
    EXPECT_FALSE(plant::cut_armed) << "the write was not cut short";
    plant::after_cut = nullptr;
    ASSERT_EQ(file_log("after"), EFI_SUCCESS);
    EXPECT_EQ(read_file(log + ".1"), c.expected);
    EXPECT_EQ(read_file(log), "this line is torn by a short write\nafter\n");
  }
}

// Once a file of one's own has passed the check (and the owner is known),
// a second name still makes it refused in a shared directory: a hard link
// planted there would send the lines into that file elsewhere.
TEST(FilePlant, HardLinkRefusedAlsoAfterTheOwnerIsKnown) {
  ScratchDir dir;
  std::string shared = dir / "shared", log = shared + "/zov.log", victim = dir / "victim";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(victim, "precious\n");
  log_to(log);
  ASSERT_EQ(file_log("first"), EFI_SUCCESS);
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
  EXPECT_EQ(file_log("second"), EFI_DEVICE_ERROR);
  EXPECT_EQ(read_file(victim), "precious\n");
}

namespace {
char thread_state(pid_t tid) {
  std::string text = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}
} // namespace

// A FIFO of one's own without a reader: the line waits for the reader, as
// an open of it always did, and then reaches it.
TEST(FilePlant, OwnFifoWithoutAReaderWaitsForOne) {
  ScratchDir dir;
  std::string fifo = dir / "zov.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  log_to(fifo);
  alarm(60);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> done{false};
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::thread writer([&] {
    writer_tid = (pid_t)syscall(SYS_gettid);
    status = file_log("waited for its reader");
    done = true;
  });
  while (!done && (!writer_tid || thread_state(writer_tid) != 'S')) sched_yield();
  bool waited = !done;
  // With a writer inside its open, this open completes both; with none, the
  // read below finds no writer and ends at once.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  writer.join();
  fcntl(reader, F_SETFL, 0);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  close(reader);
  alarm(0);
  EXPECT_TRUE(waited) << "the line did not wait for a reader";
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(got, "waited for its reader\n");
}

// The limit is read on every line: a host that raises it while logging gets
// larger files from the next rotation on, and one that lowers it below the
// file's size is not killed by SIGXFSZ at its next line (the file is
// rotated first, and that line is written).
TEST(FilePlant, FileSizeLimitIsReadOnEveryLine) {
  ScratchDir dir;
  constexpr long long kLow = 64 * 1024, kHigh = 192 * 1024;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < (rlim_t)kHigh)
    GTEST_SKIP() << "the hard file-size limit is below " << kHigh;
  struct rlimit limit = {kLow, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string log = dir / "raised.log";
  log_to(log);
  const std::string line(999, 'l');
  std::vector<long long> rotated_at; // the size of .1 after each rotation
  for (int i = 0; i < 600 && rotated_at.size() < 2; i++) {
    long long before = file_size(log);
    ASSERT_EQ(file_log(line.c_str()), EFI_SUCCESS);
    if (file_size(log) >= before) continue;
    rotated_at.push_back(file_size(log + ".1"));
    if (rotated_at.size() == 1) {
      limit.rlim_cur = kHigh;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
  }
  ASSERT_EQ(rotated_at.size(), 2u);
  EXPECT_LE(rotated_at[0], kLow);
  EXPECT_GT(rotated_at[1], kLow) << "rotated under the old limit";
  EXPECT_LE(rotated_at[1], kHigh);

  // Lowered below what the live file holds: SIGXFSZ keeps its default action,
  // which would end this test program at the write.
  for (int i = 0; i < 20; i++) ASSERT_EQ(file_log(line.c_str()), EFI_SUCCESS);
  ASSERT_GT(file_size(log), 4096);
  signal(SIGXFSZ, SIG_DFL);
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(file_log("after the limit was lowered"), EFI_SUCCESS);
  set_file_size_limit(dir.path(), saved.rlim_cur);
  EXPECT_LE(file_size(log), 4096);
}

// A write to one's own FIFO that a signal handler cuts short before it wrote
// anything is made again: the line reaches the reader.
TEST(FilePlant, FifoWriteCutByASignalIsMadeAgain) {
  ScratchDir dir;
  std::string fifo = dir / "zov.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  log_to(fifo);
  plant::cut_inode = st.st_ino;
  plant::cut_keep = 0; // EINTR
  plant::cut_armed = true;
  EXPECT_EQ(file_log("interrupted once"), EFI_SUCCESS);
  EXPECT_FALSE(plant::cut_armed) << "the write was not interrupted";
  char buf[64] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf - 1), 17);
  EXPECT_STREQ(buf, "interrupted once\n");
  close(reader);
}

// The File row's result tells whether the whole line reached the file; on
// every path that drops or cuts it, EFI_DEVICE_ERROR with the cause in errno.
TEST(FilePlant, RowResultTellsEachDroppedLine) {
  ScratchDir dir;
  std::string shared = dir / "shared", victim = dir / "victim";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(victim, "");
  struct {
    const char *path;
    std::function<void(const std::string &)> plant;
    EFI_STATUS status;
    int error;
  } cases[] = {
      {"plain.log", [](const std::string &) {}, EFI_SUCCESS, 0},
      {"missing/zov.log", [](const std::string &) {}, EFI_DEVICE_ERROR, ENOENT},
      {"shared/zov.log", // a planted second name
       [&](const std::string &log) { ASSERT_EQ(link(victim.c_str(), log.c_str()), 0); },
       EFI_DEVICE_ERROR, EPERM},
      {"short.log", // the disk takes part of the line
       [](const std::string &log) {
         write_file(log, "");
         struct stat st;
         ASSERT_EQ(stat(log.c_str(), &st), 0);
         plant::cut_inode = st.st_ino;
         plant::cut_keep = 5;
         plant::cut_armed = true;
       },
       EFI_DEVICE_ERROR, ENOSPC},
      {"limit.log", // the line fits in no file under the limit
       [](const std::string &) {
         struct rlimit limit;
         ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
         limit.rlim_cur = 10;
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
       },
       EFI_DEVICE_ERROR, EFBIG},
  };
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string log = dir / c.path;
    log_to(log);
    c.plant(log);
    errno = 0;
    EXPECT_EQ(file_log("a line of some length"), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    plant::cut_armed = false;
    set_file_size_limit(dir.path(), saved.rlim_cur);
  }
  EXPECT_EQ(read_file(victim), "");
}
