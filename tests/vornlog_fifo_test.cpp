// vornlog's watch of a FIFO log: a reader that left is seen at once, also
// before the watching thread has woken to set its flag, so that a line the
// module could not deliver never counts as delivered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  f.path = fifo.c_str();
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
