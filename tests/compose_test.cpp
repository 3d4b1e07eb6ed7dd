// Line composition: layout, truncation, locales and delivery to targets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>

#include "test_support.h"

// Counts the module's time-text rebuilds by interposing strftime.
static int time_text_builds;
extern "C" size_t strftime(char *s, size_t max, const char *format, const struct tm *tm) {
  using Fn = size_t (*)(char *, size_t, const char *, const struct tm *);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "strftime");
  if (strcmp(format, "%X %x") == 0) time_text_builds++;
  return real(s, max, format, tm);
}

// Counts every local-time conversion, the module's included.
static int local_time_calls;
extern "C" struct tm *localtime_r(const time_t *t, struct tm *out) {
  using Fn = struct tm *(*)(const time_t *, struct tm *);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "localtime_r");
  local_time_calls++;
  return real(t, out);
}

class Compose : public testing::Test {
protected:
  void SetUp() override {
    setlocale(LC_ALL, "C");
    SetLogLevel(0);
    default_targets();
  }
  // Writes one message and returns the line the File row received.
  template <typename... Args>
  std::string one_line(const char *tag, const wchar_t *fmt, Args... args) {
    size_t before = capture.lines().size();
    t0 = time(nullptr);
    EXPECT_EQ(WriteToLog(0x800, tag, fmt, args...), EFI_SUCCESS);
    t1 = time(nullptr);
    auto lines = capture.texts(1);
    EXPECT_EQ(lines.size(), before + 1);
    return lines.empty() ? std::string() : lines.back();
  }
  LineCapture capture;
  time_t t0 = 0, t1 = 0;
};

TEST_F(Compose, LineLayoutInTheCLocale) {
  std::string line = one_line("usb", L"port %u reset", 3u);
  EXPECT_TRUE(has_prefix(line, t0, t1, "usb")) << line;
  EXPECT_EQ(message_of(line), "port 3 reset");
  // "[HH:MM:SS MM/DD/YY] [" in the POSIX locale
  ASSERT_GT(line.size(), 21u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line.substr(18, 3), "] [");
  EXPECT_EQ(line[3], ':');
  EXPECT_EQ(line[12], '/');
}

TEST_F(Compose, ConversionsFollowWideFormatting) {
  std::string line = one_line("t", L"%s|%ls|%x|%X|%d|%c|%%|%5.2f", "narrow", L"wide", 0xbeefu,
                              0xbeefu, -42, L'Q', 2.5);
  EXPECT_EQ(message_of(line), "narrow|wide|beef|BEEF|-42|Q|%| 2.50");
}

TEST_F(Compose, EmptyTagAndNullArguments) {
  std::string line = one_line("", L"m");
  EXPECT_NE(line.find("] : m"), std::string::npos) << line;
  line = one_line(nullptr, L"m");
  EXPECT_NE(line.find("] : m"), std::string::npos) << line;
  line = one_line("tag", nullptr);
  EXPECT_TRUE(has_prefix(line, t0, t1, "tag"));
  EXPECT_EQ(line.substr(line.size() - 5), "tag: ");
}

TEST_F(Compose, TrailingNewlineOfTheFormatIsKept) {
  std::string line = one_line("t", L"ends here\n");
  EXPECT_EQ(message_of(line), "ends here\n");
}

TEST_F(Compose, LongMessageIsCutTo510Characters) {
  std::wstring msg(800, L'm');
  std::string line = one_line("t", L"%ls", msg.c_str());
  EXPECT_EQ(message_of(line), std::string(510, 'm'));
  EXPECT_LE(line.size(), 599u);
}

TEST_F(Compose, LongTagNeverPassesTheLineLimit) {
  std::string probe = one_line("", L"");
  size_t prefix = probe.size() - 2; // pieces 1 to 5
  struct {
    size_t tag_len;
    std::string tail; // what the line ends with
  } cases[] = {
      {599 - prefix - 3, ": x"}, // the whole line is exactly 599
      {599 - prefix - 1, ":"},   // ": " has room for the colon only
      {599 - prefix, ""},        // the tag fills the line
      {2000, ""},                // the tag is cut
  };
  for (auto &c : cases) {
    std::string tag(c.tag_len, 'g');
    size_t before = capture.lines().size();
    WriteToLog(0x800, tag.c_str(), L"x");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), before + 1);
    std::string line = lines.back().text;
    EXPECT_EQ(line.size(), std::min<size_t>(599, prefix + c.tag_len + 3)) << c.tag_len;
    EXPECT_EQ(line.compare(line.size() - c.tail.size(), c.tail.size(), c.tail), 0) << c.tag_len;
    EXPECT_EQ(line.substr(0, prefix), probe.substr(0, prefix));
  }
}

TEST_F(Compose, UnrepresentableCharacterBecomesQuestionMark) {
  // In the C locale only ASCII converts.
  std::string line = one_line("loc", L"caf\u00e9 \u20ac ok %d", 7);
  EXPECT_TRUE(has_prefix(line, t0, t1, "loc")) << line;
  EXPECT_EQ(message_of(line), "caf? ? ok 7");
}

TEST_F(Compose, Utf8LocaleConvertsAndCutsOnCharacterBoundaries) {
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "C.UTF-8 locale missing";
  std::string line = one_line("u", L"caf\u00e9 \u20ac");
  EXPECT_EQ(message_of(line), "caf\xc3\xa9 \xe2\x82\xac");

  std::wstring wide(510, L'\u20ac'); // 3 bytes each: cannot all fit
  line = one_line("u", L"%ls", wide.c_str());
  std::string msg = message_of(line);
  EXPECT_LE(line.size(), 599u);
  EXPECT_GT(line.size(), 596u);
  EXPECT_EQ(msg.size() % 3, 0u) << "no character is cut in half";
  for (size_t i = 0; i < msg.size(); i += 3) ASSERT_EQ(msg.substr(i, 3), "\xe2\x82\xac");

  // A lone surrogate, and values past U+10FFFF, are no characters even here
  // (the C library would write the latter as long non-UTF-8 sequences).
  line = one_line("u", L"a%lcb%lcc%lcd", (wint_t)0xD800, (wint_t)0x110000, (wint_t)0x7FFFFFFF);
  EXPECT_EQ(message_of(line), "a?b?c?d");
  setlocale(LC_CTYPE, "C");
}

TEST_F(Compose, UndecodableNarrowArgumentShowsQuestionMarks) {
  // Each byte the C locale cannot decode is a "?", and the message goes on.
  std::string line = one_line("t", L"before [%s] after %d", "caf\xc3\xa9 \xff", 42);
  EXPECT_TRUE(has_prefix(line, t0, t1, "t")) << line;
  EXPECT_EQ(message_of(line), "before [caf?? ?] after 42");
  // A formatting error still keeps what was formatted before it.
  EXPECT_EQ(message_of(one_line("t", L"before %")), "before ");
}

TEST_F(Compose, EnabledTargetsGetTheSameBufferInTableOrder) {
  for (const char *name : {"StdOut", "Syslog"}) {
    DebugTarget t = make_target(name, 1);
    SetTarget(&t);
  }
  WriteToLog(0x800, "all", L"three");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(lines[i].row, i);
  EXPECT_EQ(lines[0].text, lines[1].text);
  EXPECT_EQ(lines[1].text, lines[2].text);
  EXPECT_EQ(lines[0].buffer, lines[2].buffer);
}

TEST_F(Compose, NoEnabledTargetMeansNoCall) {
  DebugTarget t = make_target("File", 0, "/tmp/zov.log");
  SetTarget(&t);
  EXPECT_EQ(WriteToLog(0x800, "t", L"nowhere"), EFI_SUCCESS);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Compose, TimeTextIsBuiltOncePerSecond) {
  // Retry if the clock ticks over between the two lines.
  for (int attempt = 0; attempt < 5; attempt++) {
    one_line("t", L"first");
    int builds = time_text_builds;
    time_t first = t0;
    one_line("t", L"second");
    if (t1 != first) continue;
    EXPECT_EQ(time_text_builds, builds);
    auto lines = capture.texts(1);
    std::string a = lines[lines.size() - 2], b = lines.back();
    EXPECT_EQ(a.substr(0, a.find(']')), b.substr(0, b.find(']')));
    return;
  }
  FAIL() << "clock kept moving";
}

// The system log's time stamp comes from the same per-second cache as the
// line's text, not from a localtime_r per line (which takes the C library's
// time zone lock, and so has no place in a signal handler or a forked child).
TEST_F(Compose, SystemLogStampTakesNoLocalTimePerLine) {
  one_line("t", L"fills the cache");
  int calls = local_time_calls;
  time_t first = time(nullptr);
  for (int i = 0; i < 100; i++) syslog_log("to a system log that may not be there");
  time_t last = time(nullptr);
  EXPECT_LE(local_time_calls - calls, (int)(last - first) + 1);
}

TEST_F(Compose, ThreadIdIsTheKernelsForEachThreadAndAfterFork) {
  std::string line = one_line("t", L"main");
  EXPECT_TRUE(has_prefix(line, t0, t1, "t"));
  // A forked child must report its own id, not its parent's cached one.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    static int out;
    out = fds[1];
    plugins[1].Log = [](const char *l) -> EFI_STATUS {
      (void)!write(out, l, strlen(l));
      return EFI_SUCCESS;
    };
    WriteToLog(0x800, "child", L"hello");
    _exit(0);
  }
  close(fds[1]);
  char buf[700] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string expected = "] [" + hex((unsigned long)child) + "] child: hello";
  EXPECT_NE(std::string(buf).find(expected), std::string::npos) << buf;
}
