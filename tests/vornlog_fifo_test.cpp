// vornlog's watch of a FIFO log: a reader that left is seen at once, also
// before the watching thread has woken to set its flag, so that a line the
// module could not deliver never counts as delivered.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scratch.h"

extern "C" {
#include "vornlog_fifo.h"
}

TEST(VornlogFifo, AReaderThatLeftIsSeenBeforeTheWatcherWakes) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // No thread is started: the flag stays as it is until the thread wakes.
  fifo_watch f{};
  f.writer = writer;
  EXPECT_FALSE(fifo_watch_gone(&f));
  close(reader);
  EXPECT_TRUE(fifo_watch_gone(&f)) << "the writer polls with POLLERR once the reader is gone";
  // A new reader: the FIFO takes lines again.
  reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(fifo_watch_gone(&f));
  close(reader);
  close(writer);
}

// Once the reader left, the watch takes no reader's place, so a line of
// another writer waits for the next reader; an open that waits for a reader
// in the watching process returns EINTR, so its line counts as not taken.
TEST(VornlogFifo, AReaderThatLeftIsNotReplacedAndAWaitingOpenReturns) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fifo_watch f{};
  ASSERT_EQ(fifo_watch_start(&f, writer), 0);
  close(reader);
  // This thread's open, as the module's in a call, waits for a reader until
  // the watch interrupts it.
  fifo_watch_in_call(&f, 1);
  int waited = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  int err = errno;
  fifo_watch_in_call(&f, 0);
  EXPECT_EQ(waited, -1) << "the watch opened the FIFO to read it";
  EXPECT_EQ(err, EINTR);
  EXPECT_TRUE(fifo_watch_gone(&f));
  int other = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  err = errno;
  EXPECT_EQ(other, -1) << "a reader of the watch's is there";
  EXPECT_EQ(err, ENXIO);
  fifo_watch_end(&f);
  fifo_watch_end(&f); // a second end does nothing
  if (waited >= 0) close(waited);
  if (other >= 0) close(other);
}
