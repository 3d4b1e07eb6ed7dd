// The "StdOut" target, observed on the real standard output.
#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <thread>
#include <vector>

#include "stdout_capture.h"
#include "test_support.h"

TEST(Console, EachLineEndsInExactlyOneNewline) {
  struct {
    const char *line;
    const char *out;
  } cases[] = {
      {"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", "\n"},
      {"\n", "\n"},     {"a\nb", "a\nb\n"}, {"100% %s %n", "100% %s %n\n"},
  };
  for (auto &c : cases) {
    StdoutCapture out;
    EXPECT_EQ(console_log(c.line), EFI_SUCCESS);
    EXPECT_EQ(out.finish(), c.out) << "line: " << c.line;
  }
}

TEST(Console, NothingIsLeftInTheStreamBuffer) {
  // Fully buffered, as stdout is when it is a pipe or a file: without its own
  // flush the line would wait in the buffer.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  StdoutCapture out;
  console_log("flushed");
  EXPECT_EQ(__fpending(stdout), 0u);
  EXPECT_EQ(out.finish(), "flushed\n");
}

TEST(Console, SetReadsNothing) {
  EXPECT_EQ(console_set(nullptr), EFI_SUCCESS);
  EXPECT_EQ(syslog_set(nullptr), EFI_SUCCESS);
}

TEST(Console, WriteToLogAndDumpsReachStdout) {
  SetLogLevel(0x800);
  DebugTarget file = make_target("File", 0);
  DebugTarget console = make_target("StdOut", 1);
  ASSERT_EQ(SetTarget(&file), EFI_SUCCESS);
  ASSERT_EQ(SetTarget(&console), EFI_SUCCESS);

  StdoutCapture out;
  time_t t0 = time(nullptr);
  WriteToLog(0x800, "usb", L"port %u reset", 3u);
  WriteToLog(0x800, "usb", L"ends in newline\n");
  WriteToLog(0x7FF, "usb", L"below the threshold");
  const UINT8 bytes[] = "Hi%";
  WriteBufferToLog(0x800, "dump", bytes, 3);
  time_t t1 = time(nullptr);
  std::string text = out.finish();

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(text.back(), '\n');
  const char *tags[] = {"usb", "usb", "dump", "dump"};
  const char *messages[] = {"port 3 reset", "ends in newline", "Logging buffer of size 3",
                            "0000: 48 69 25 Hi%"};
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(has_prefix(lines[i], t0, t1, tags[i])) << lines[i];
    EXPECT_EQ(message_of(lines[i]), messages[i]);
  }
}

// Run under ThreadSanitizer in CI as well.
TEST(ConsoleThreads, LinesOfEightThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  // Long lines, one letter per thread: a newline or another thread's bytes
  // falling inside a line shows as a short, long or mixed line.
  constexpr size_t kLength = 590;
  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      std::string line(kLength, (char)('A' + t));
      for (int i = 0; i < kLines; i++) console_log(line.c_str());
    });
  for (auto &t : threads) t.join();
  std::string text = out.finish();

  int per_thread[kThreads] = {};
  int bad = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    int t = line.empty() ? -1 : line[0] - 'A';
    if (line.size() != kLength || t < 0 || t >= kThreads ||
        line.find_first_not_of(line[0]) != std::string::npos)
      bad++;
    else
      per_thread[t]++;
  }
  EXPECT_EQ(start, text.size()) << "output ends inside a line";
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(per_thread[t], kLines) << "thread " << t;
}
