// The File target: appending, rotation, paths and failures.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "scratch.h"
#include "test_support.h"

// Runs the File target against real files in a scratch directory: most tests plant a state on
// disk, send a line through file_log or WriteToLog, then compare contents and names. The fixture
// points the logger at a fresh path before each of its tests, while the last test calls pushlog
// directly and needs no target. The constant is the largest size at which a line is still
// appended; one byte more and the live file moves to ".1" first.
constexpr long long kLimit = 524288;

class FileTarget : public testing::Test {
protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test writes to a path
    // outside a scratch directory.
    ASSERT_FALSE(dir.path().empty());
    log_to(log);
    SetLogLevel(0x800);
  }
  ScratchDir dir;
  // Built from dir, so it must stay declared after it.
  std::string log = dir / "zov.log";
};

TEST_F(FileTarget, FirstLineCreatesTheFileWithTheComposedLine) {
  // The two clock readings bracket the call, so the prefix still matches when the second changes
  // in between.
  time_t t0 = time(nullptr);
  EXPECT_EQ(WriteToLog(0x800, "usb", L"port %u reset", 3u), EFI_SUCCESS);
  time_t t1 = time(nullptr);
  std::string content = read_file(log);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::string line = content.substr(0, content.size() - 1);
  EXPECT_TRUE(has_prefix(line, t0, t1, "usb")) << line;
  EXPECT_EQ(message_of(line), "port 3 reset");
  EXPECT_EQ(dir.names(), std::set<std::string>{"zov.log"});
}

// A newline is added only where the text does not end in one: "def\n" is left alone, the empty
// text becomes a blank line, and "two\n\n" keeps both of its own.
TEST_F(FileTarget, ExactlyOneNewlinePerLine) {
  EXPECT_EQ(file_log("abc"), EFI_SUCCESS);
  EXPECT_EQ(file_log("def\n"), EFI_SUCCESS);
  EXPECT_EQ(file_log(""), EFI_SUCCESS);
  EXPECT_EQ(file_log("two\n\n"), EFI_SUCCESS);
  EXPECT_EQ(read_file(log), "abc\ndef\n\ntwo\n\n");
}

TEST_F(FileTarget, RotatesOnlyPastTheLimit) {
  struct {
    // The size is looked at before the line is added: a file of exactly 524288 bytes still takes
    // "new\n" and ends at 524292, past the limit.
    long long size;
    bool rotates;
  } cases[] = {{kLimit - 1, false}, {kLimit, false}, {kLimit + 1, true}, {3 * kLimit, true}};
  for (auto &c : cases) {
    std::string old(c.size, 'o');
    write_file(log, old);
    write_file(log + ".1", "older generation\n");
    EXPECT_EQ(file_log("new"), EFI_SUCCESS);
    if (c.rotates) {
      EXPECT_EQ(read_file(log), "new\n") << c.size;
      EXPECT_EQ(read_file(log + ".1"), old) << "the older .1 is replaced";
    } else {
      EXPECT_EQ(file_size(log), c.size + 4) << c.size;
      EXPECT_EQ(read_file(log + ".1"), "older generation\n");
    }
    EXPECT_EQ(dir.names(), (std::set<std::string>{"zov.log", "zov.log.1"}));
  }
}

// Only the live file's size counts; an oversized ".1" neither triggers a rotation nor gets moved.
TEST_F(FileTarget, OnlyTheOlderGenerationPresentStaysPut) {
  write_file(log + ".1", std::string(kLimit + 10, 'x'));
  EXPECT_EQ(file_log("fresh"), EFI_SUCCESS);
  EXPECT_EQ(read_file(log), "fresh\n");
  EXPECT_EQ(file_size(log + ".1"), kLimit + 10);
}

TEST_F(FileTarget, LargeSparseFileIsRotatedByTheNextLine) {
  // Past 2 GiB and past 4 GiB: sizes must not wrap on 32-bit targets.
  for (long long size : {3LL << 30, (4LL << 30) + 100}) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data. In 32 bits 3 GiB would turn negative and 4 GiB + 100
    // would shrink to 100; both would look too small to rotate.
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0) << strerror(errno);
    close(fd);
    EXPECT_EQ(file_log("after the big one"), EFI_SUCCESS);
    EXPECT_EQ(read_file(log), "after the big one\n");
    EXPECT_EQ(file_size(log + ".1"), size);
    unlink((log + ".1").c_str());
  }
}

TEST_F(FileTarget, NewPathTakesEffectAndDisabledTargetKeepsIt) {
  file_log("first");
  std::string other = dir / "other.log";
  log_to(other);
  WriteToLog(0x800, "t", L"to other");
  EXPECT_EQ(read_file(log), "first\n");
  EXPECT_NE(read_file(other).find("t: to other\n"), std::string::npos);

  std::string third = dir / "third.log";
  // The zero disables the target: the path is stored in the row, but the line reaches neither this
  // file nor the previous one.
  log_to(third, 0);
  WriteToLog(0x800, "t", L"nowhere");
  EXPECT_FALSE(exists(third));
  EXPECT_EQ(read_file(other).find("nowhere"), std::string::npos);
  EXPECT_STREQ(plugins[1].Target.Setting, third.c_str());

  DebugTarget on = make_target("File", 1, third.c_str());
  SetTarget(&on);
  WriteToLog(0x800, "t", L"third");
  EXPECT_NE(read_file(third).find("t: third\n"), std::string::npos);
}

TEST_F(FileTarget, UnopenablePathsGiveDeviceError) {
  // An empty path, a missing parent directory, and a directory in place of the file. file_log
  // reports the failure, while WriteToLog still returns success.
  const std::string paths[] = {"", dir / "missing/zov.log", dir.path()};
  for (const std::string &p : paths) {
    log_to(p);
    EXPECT_EQ(file_log("lost"), EFI_DEVICE_ERROR) << "'" << p << "'";
    EXPECT_EQ(WriteToLog(0x800, "t", L"ignored"), EFI_SUCCESS);
  }
  log_to(log);
  EXPECT_EQ(file_log("later lines try again"), EFI_SUCCESS);
  EXPECT_EQ(read_file(log), "later lines try again\n");
}

TEST_F(FileTarget, FailedRotationKeepsTheLiveFileAndRetriesNextLine) {
  // A directory with something in it cannot be replaced by a rename, so the rotation fails even
  // for root.
  mkdir((log + ".1").c_str(), 0755);
  write_file(log + ".1/occupant", "x");
  std::string old(kLimit + 1, 'o');
  write_file(log, old);
  EXPECT_EQ(pushlog(log.c_str(), 2), 1);
  EXPECT_EQ(read_file(log), old);
  EXPECT_EQ(file_log("one"), EFI_SUCCESS);
  EXPECT_EQ(file_log("two"), EFI_SUCCESS);
  EXPECT_EQ(read_file(log), old + "one\ntwo\n");
  // Once the obstacle is gone the next line rotates.
  unlink((log + ".1/occupant").c_str());
  // The file has grown by only 8 bytes since the first failed try, so this kind of failure must
  // not delay the next attempt.
  EXPECT_EQ(file_log("three"), EFI_SUCCESS);
  EXPECT_EQ(read_file(log), "three\n");
  EXPECT_EQ(read_file(log + ".1"), old + "one\ntwo\n");
}

// The count includes the live file: 2 keeps "g.1", 3 keeps "g.2" as well. With 0 or 1 there is
// nothing to move, so even an empty path succeeds.
TEST(Pushlog, CountsAndPaths) {
  ScratchDir dir;
  std::string p = dir / "g";
  auto reset = [&](std::initializer_list<std::pair<const char *, const char *>> files) {
    for (auto &n : dir.names()) unlink((dir / n).c_str());
    for (auto &f : files) write_file(dir / f.first, f.second);
  };
  using Files = std::set<std::string>;

  reset({{"g", "live"}, {"g.1", "one"}});
  EXPECT_EQ(pushlog(p.c_str(), 0), 0);
  EXPECT_EQ(pushlog(p.c_str(), 1), 0);
  EXPECT_EQ(pushlog("", 1), 0);
  EXPECT_EQ(read_file(p), "live");
  EXPECT_EQ(read_file(p + ".1"), "one");

  EXPECT_EQ(pushlog("", 2), 1);
  EXPECT_EQ(pushlog("", 3), 1);

  EXPECT_EQ(pushlog(p.c_str(), 2), 0);
  EXPECT_EQ(dir.names(), Files{"g.1"});
  EXPECT_EQ(read_file(p + ".1"), "live");

  reset({{"g", "live"}, {"g.1", "one"}, {"g.2", "two"}});
  // "one" must leave ".1" before "live" arrives there; the oldest, "two", is dropped.
  EXPECT_EQ(pushlog(p.c_str(), 3), 0);
  EXPECT_EQ(dir.names(), (Files{"g.1", "g.2"}));
  EXPECT_EQ(read_file(p + ".1"), "live");
  EXPECT_EQ(read_file(p + ".2"), "one");

  reset({{"g", "live"}, {"g.2", "two"}}); // a gap: .1 missing
  // A missing generation is no error, and ".2" stays because nothing moves onto it.
  EXPECT_EQ(pushlog(p.c_str(), 3), 0);
  EXPECT_EQ(dir.names(), (Files{"g.1", "g.2"}));
  EXPECT_EQ(read_file(p + ".2"), "two");

  reset({});
  EXPECT_EQ(pushlog(p.c_str(), 2), 0) << "nothing to move is success";
  EXPECT_EQ(dir.names(), Files{});

  reset({{"g", "0"}, {"g.1", "1"}, {"g.2", "2"}, {"g.3", "3"}});
  // A count beyond the files present drops nothing: all four move up by one.
  EXPECT_EQ(pushlog(p.c_str(), 12), 0);
  EXPECT_EQ(dir.names(), (Files{"g.1", "g.2", "g.3", "g.4"}));
  EXPECT_EQ(read_file(p + ".4"), "3");
  EXPECT_EQ(read_file(p + ".1"), "0");
}
