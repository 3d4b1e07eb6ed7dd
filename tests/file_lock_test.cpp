// What the writers' shared lock on the live file is for: a rotation holds the
// file's lock exclusive, so a writer that has opened the file waits for it,
// and after the rotation its line goes to the file that is live by then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <thread>

#include "scratch.h"

namespace {

// Whether /proc/locks lists a process waiting for a shared flock on the file.
bool reader_waits_on(const struct stat &file) {
  FILE *locks = fopen("/proc/locks", "r");
  if (!locks) return false;
  bool waiting = false;
  char line[256];
  while (!waiting && fgets(line, sizeof line, locks)) {
    // "2: -> FLOCK  ADVISORY  READ 1234 fe:00:10952940 0 EOF"
    const char *waiter = strstr(line, "-> FLOCK");
    const char *read = waiter ? strstr(waiter, " READ ") : nullptr;
    unsigned dev_major, dev_minor;
    unsigned long long ino;
    waiting = read && sscanf(read, " READ %*d %x:%x:%llu", &dev_major, &dev_minor, &ino) == 3 &&
              dev_major == major(file.st_dev) && dev_minor == minor(file.st_dev) &&
              ino == (unsigned long long)file.st_ino;
  }
  fclose(locks);
  return waiting;
}

} // namespace

TEST(FileLock, WriterWaitsForARotationAndWritesToTheNewFile) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  ScratchDir dir;
  std::string log = dir / "zov.log", older = log + ".1";
  log_to(log);
  ASSERT_EQ(file_log("first"), EFI_SUCCESS);

  // The test stands in for another process that rotates the file: it holds
  // the live file's lock exclusive, as a rotation does.
  int rotating = open(log.c_str(), O_RDONLY);
  ASSERT_GE(rotating, 0);
  ASSERT_EQ(flock(rotating, LOCK_EX), 0);
  struct stat first;
  ASSERT_EQ(fstat(rotating, &first), 0);

  std::atomic<bool> done{false};
  EFI_STATUS status = EFI_NOT_FOUND;
  std::thread writer([&] {
    status = file_log("waited");
    done = true;
  });
  // Until the writer is seen waiting on the file's lock, or is done; bounded.
  bool waits = false;
  for (int i = 0; i < 60000 && !waits && !done; i++) {
    waits = reader_waits_on(first);
    if (!waits) usleep(1000);
  }
  EXPECT_TRUE(waits) << "the writer waits for the rotation's lock";
  EXPECT_FALSE(done);
  EXPECT_EQ(read_file(log), "first\n") << "nothing is written while the rotation holds the lock";

  // Two rotations while the writer waits: the file it opened has no name any
  // more when it gets its turn, and a line written into it would be lost.
  ASSERT_EQ(rename(log.c_str(), older.c_str()), 0);
  write_file(log, "second\n");
  ASSERT_EQ(rename(log.c_str(), older.c_str()), 0);
  ASSERT_EQ(flock(rotating, LOCK_UN), 0);
  writer.join();
  close(rotating);

  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(read_file(log), "waited\n") << "the line is in the file that is live now";
  EXPECT_EQ(read_file(older), "second\n");
}
