// vornlog run as a process: what reaches the log file and standard output,
// dumps, bad input, and long messages.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "vornlog_paths.h"

extern char **environ;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

struct Result {
  int status = -1; // exit status, or 128 + signal
  pid_t pid = 0;
  std::string out, err;
  time_t before = 0, after = 0;
};

// The test's own environment without the locale and level variables, which
// each run sets itself. An emulator passes its program's LOCPATH itself and
// keeps the build machine's locales for its own use.
std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("LC_", 0) == 0 || v.rfind("LANG", 0) == 0 || v.rfind("vornDebugLevel=", 0) == 0)
      continue;
    if (*kVornlogEmulator && v.rfind("LOCPATH=", 0) == 0) continue;
    env.push_back(v);
  }
  return env;
}

class Vornlog : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir(VORN_TEST_TMP, 0777);
    std::string templ = std::string(VORN_TEST_TMP) + "/vornlog.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir_ = templ;
    log_ = dir_ + "/test.log";
    Result probe = run({"--version"});
    if (probe.status == 126 || probe.status == 127)
      GTEST_SKIP() << "vornlog cannot be executed here: " << probe.err;
  }

  // Runs vornlog with args, input on standard input and extra environment
  // entries (LC_ALL=C unless one is given).
  Result run(const std::vector<std::string> &args, const std::string &input = "",
             std::vector<std::string> env = {}) {
    std::vector<std::string> argv;
    for (const char *const *e = kVornlogEmulator; *e; e++) argv.push_back(*e);
    argv.push_back(kVornlogPath);
    argv.insert(argv.end(), args.begin(), args.end());
    bool has_locale = false;
    for (auto &e : env) has_locale |= e.rfind("LC_ALL=", 0) == 0;
    if (!has_locale) env.push_back("LC_ALL=C");
    std::vector<std::string> full = base_environment();
    full.insert(full.end(), env.begin(), env.end());

    std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> cargv, cenv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : full) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    Result r;
    r.before = time(nullptr);
    int rc = posix_spawnp(&r.pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      r.status = rc == ENOENT ? 127 : 126;
      r.err = std::string("cannot start ") + cargv[0] + ": " + strerror(rc);
      return r;
    }
    int ws = 0;
    while (waitpid(r.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.after = time(nullptr);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // Checks that line is "[time] [tid] tag: message" as written by run r.
  void expect_line(const std::string &line, const Result &r, const std::string &tag,
                   const std::string &message) {
    std::string tid = *kVornlogEmulator ? "" : hex((unsigned long)r.pid);
    bool ok = false;
    for (time_t t = r.before; t <= r.after && !ok; t++) {
      std::string head = "[" + time_text(t) + "] [";
      if (line.compare(0, head.size(), head) != 0) continue;
      size_t close = line.find("] ", head.size());
      if (close == std::string::npos) continue;
      std::string got_tid = line.substr(head.size(), close - head.size());
      // Under an emulator the thread id is the emulator's; it is still hex.
      bool tid_ok = tid.empty()
                        ? !got_tid.empty() && got_tid.size() <= 8 &&
                              got_tid.find_first_not_of("0123456789abcdef") == std::string::npos
                        : got_tid == tid;
      ok = tid_ok && line.substr(close + 2) == tag + ": " + message;
    }
    EXPECT_TRUE(ok) << "line: " << line << "\nexpected tag '" << tag << "' and message '" << message
                    << "'";
  }

  std::vector<std::string> log_lines() { return split_lines(read_file(log_)); }

  std::string dir_, log_;
};

TEST_F(Vornlog, MessageAndStdinLinesReachTheFile) {
  Result r = run({"-f", log_, "-t", "app", "hello", "world"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], r, "app", "hello world");
  EXPECT_EQ(read_file(log_).back(), '\n');

  // Each input line is its own line, a last one without newline included;
  // "%" is text, never a conversion.
  Result s = run({"-f", log_}, "one\ntwo %s %n %ls\n\nlast");
  ASSERT_EQ(s.status, 0) << s.err;
  lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  expect_line(lines[1], s, "vornlog", "one");
  expect_line(lines[2], s, "vornlog", "two %s %n %ls");
  expect_line(lines[3], s, "vornlog", "");
  expect_line(lines[4], s, "vornlog", "last");

  // A message with a newline gives a line per line, so no line lacks its prefix.
  Result m = run({"-f", log_, "-t", "nl", "first\nsecond"});
  ASSERT_EQ(m.status, 0) << m.err;
  lines = log_lines();
  ASSERT_EQ(lines.size(), 7u);
  expect_line(lines[5], m, "nl", "first");
  expect_line(lines[6], m, "nl", "second");
}

TEST_F(Vornlog, StdoutPrintsTheLines) {
  Result r = run({"--stdout", "--no-file", "-f", log_, "-t", "out", "to stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = split_lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  expect_line(out[0], r, "out", "to stdout");
  EXPECT_FALSE(exists(log_)) << "--no-file writes no file";

  Result both = run({"--stdout", "-f", log_, "-t", "both"}, "a\nb\n");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, read_file(log_));
  out = split_lines(both.out);
  ASSERT_EQ(out.size(), 2u);
  expect_line(out[0], both, "both", "a");
  expect_line(out[1], both, "both", "b");
}

TEST_F(Vornlog, DumpGivesTheExactRows) {
  std::string data("Hello, world!\0\x01", 15);
  write_file(dir_ + "/data", data);
  Result r = run({"-f", log_, "-t", "dump", "--dump", dir_ + "/data"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  expect_line(lines[0], r, "dump", "Logging buffer of size f");
  expect_line(lines[1], r, "dump", "0000: 48 65 6c 6c 6f 2c 20 77 Hello, w");
  expect_line(lines[2], r, "dump", "0008: 6f 72 6c 64 21 00 01 orld!..");

  // "-" dumps standard input; a message comes first.
  Result s = run({"-f", log_, "-t", "in", "--dump", "-", "before"}, "%n%s\xff");
  ASSERT_EQ(s.status, 0) << s.err;
  lines = log_lines();
  ASSERT_EQ(lines.size(), 6u);
  expect_line(lines[3], s, "in", "before");
  expect_line(lines[4], s, "in", "Logging buffer of size 5");
  expect_line(lines[5], s, "in", "0000: 25 6e 25 73 ff %n%s.");
}

TEST_F(Vornlog, BadInputFailsWithItsMessageAndWritesNothing) {
  const std::string long_path = dir_ + "/" + std::string(254 - dir_.size(), 'p');
  ASSERT_EQ(long_path.size(), 255u);
  mkdir((dir_ + "/sub").c_str(), 0777);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", "m"}, "option '--bogus' is unknown"},
      {{"--bogus=1", "m"}, "option '--bogus' is unknown"},
      {{"-x", "m"}, "option '-x' is unknown"},
      {{"--t", "m"}, "option '--t' is ambiguous"},
      {{"-t"}, "option '-t' needs an argument"},
      {{"--file"}, "option '--file' needs an argument"},
      {{"-l", "zz", "m"}, "level 'zz' is not a hexadecimal number"},
      {{"-l", "1fz", "m"}, "level '1fz' is not a hexadecimal number"},
      {{"-l", "", "m"}, "level '' is not a hexadecimal number"},
      {{"-l", "0x", "m"}, "level '0x' is not a hexadecimal number"},
      {{"-l", "1\n2", "m"}, "level '1?2' is not a hexadecimal number"},
      {{"--level", "800 ", "m"}, "level '800 ' is not a hexadecimal number"},
      {{"--threshold", "g1", "m"}, "threshold 'g1' is not a hexadecimal number"},
      {{"-f", long_path, "m"}, "log file path of 255 bytes is too long (at most 254)"},
      {{"-f", "", "m"}, "log file path is empty"},
      {{"-f", dir_ + "/missing/x.log", "m"}, "cannot open log file"},
      {{"-t", std::string(256, 't'), "m"}, "tag of 256 bytes is too long (at most 255)"},
      {{"-t", "a\nb", "m"}, "tag must not hold a newline"},
      {{"--dump", dir_ + "/missing"}, "cannot read dump file"},
      {{"--dump", dir_ + "/sub"}, "cannot read dump file"},
      {{"--module", dir_ + "/libVornDebug.so", "m"}, "cannot load module"},
      {{"--module", kNoEntryModule, "m"}, "has no entry point"},
      {{"--targets", "m"}, "--targets takes no message and no --dump"},
      {{"--no-file", "m"}, "--no-file leaves no target"},
  };
  const std::string before = "earlier line\n";
  for (const Case &c : cases) {
    write_file(log_, before);
    std::vector<std::string> args = {"-f", log_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args, "from stdin\n");
    std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 40) : "");
    EXPECT_NE(r.status, 0) << shown;
    EXPECT_EQ(r.err.rfind("vornlog: ", 0), 0u) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << shown << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(read_file(log_), before) << shown;
    EXPECT_FALSE(exists(long_path)) << shown;
  }

  // The longest path the module keeps whole is accepted.
  std::string fits = long_path.substr(0, 254);
  Result ok = run({"-f", fits, "fits"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  std::vector<std::string> lines = split_lines(read_file(fits));
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], ok, "vornlog", "fits");
}

TEST_F(Vornlog, ALogFileTheModuleRefusesIsReported) {
  // In a shared sticky directory the module refuses a file with a second
  // name; vornlog must not report success for lines that went nowhere.
  std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string log = shared + "/zov.log", other = shared + "/other-name";
  write_file(log, "earlier\n");
  ASSERT_EQ(link(log.c_str(), other.c_str()), 0);
  for (auto input : {std::string(), std::string("one\ntwo\n")}) {
    std::vector<std::string> args = {"-f", log, "--stdout"};
    if (input.empty()) args.push_back("refused");
    Result r = run(args, input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vornlog: log file '" + log + "' did not take the line"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 1u) << "it stops at the first lost line:\n" << r.out;
    EXPECT_EQ(read_file(log), "earlier\n");
  }

  // A link is watched at what it leads to: /dev/stdout here leads to the
  // file that receives vornlog's standard output, which grows by the line.
  Result out = run({"-f", "/dev/stdout", "-t", "dev", "to stdout"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::vector<std::string> lines = split_lines(out.out);
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], out, "dev", "to stdout");
}

TEST_F(Vornlog, LevelAndThresholdDecideWhatIsWritten) {
  struct Case {
    const char *env_level; // nullptr: vornDebugLevel unset
    std::vector<std::string> args;
    bool written;
  } cases[] = {
      {nullptr, {}, true},
      {nullptr, {"-l", "7ff"}, false},
      {nullptr, {"-l", "0X800"}, true},
      {nullptr, {"-l", "-1"}, true},
      {nullptr, {"-l", " +1FFFFFFFF"}, true}, // past 32 bits: all ones
      {nullptr, {"-l", "400", "--threshold", "0x400"}, true},
      {nullptr, {"-l", "3ff", "--threshold", "400"}, false},
      {"ff", {"-l", "ff"}, true},
      {"ff", {"-l", "fe"}, false},
      {"zz", {"-l", "0"}, true}, // the module's own reading of the variable
      {"1000", {"--threshold", "0", "-l", "1"}, true},
  };
  for (const Case &c : cases) {
    unlink(log_.c_str());
    std::vector<std::string> args = {"-f", log_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("leveled");
    std::vector<std::string> env;
    if (c.env_level) env.push_back(std::string("vornDebugLevel=") + c.env_level);
    Result r = run(args, "", env);
    std::string shown = std::string(c.env_level ? c.env_level : "unset") + " " +
                        (c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
    if (c.written) {
      std::vector<std::string> lines = log_lines();
      ASSERT_EQ(lines.size(), 1u) << shown;
      expect_line(lines[0], r, "vornlog", "leveled");
    } else {
      EXPECT_FALSE(exists(log_)) << shown << ": a dropped line creates no file";
    }
  }
}

// Concatenates the messages of lines, checking each line's length on the way.
std::string joined_messages(const std::vector<std::string> &lines, size_t *longest) {
  std::string all;
  *longest = 0;
  for (auto &l : lines) {
    *longest = std::max(*longest, l.size());
    all += message_of(l);
  }
  return all;
}

TEST_F(Vornlog, LongMessagesAreSplitWithoutLoss) {
  std::string text;
  for (int i = 0; text.size() < 1300; i++) text += std::to_string(i) + ",";
  text.resize(1300);
  Result r = run({"-f", log_, text});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << "510 + 510 + 280 characters";
  EXPECT_EQ(message_of(lines[0]).size(), 510u);
  EXPECT_EQ(message_of(lines[1]).size(), 510u);
  size_t longest;
  EXPECT_EQ(joined_messages(lines, &longest), text);

  // A long tag leaves fewer bytes than characters; the bytes bound the pieces.
  unlink(log_.c_str());
  std::string tag(255, 'T');
  Result t = run({"-f", log_, "-t", tag}, text + "\n");
  ASSERT_EQ(t.status, 0) << t.err;
  lines = log_lines();
  EXPECT_EQ(lines.size(), 5u) << "279 bytes a line";
  EXPECT_EQ(joined_messages(lines, &longest), text);
  EXPECT_LE(longest, 599u);
  for (auto &l : lines) expect_line(l, t, tag, message_of(l));
}

TEST_F(Vornlog, MultibyteMessagesAreSplitBetweenCharacters) {
  if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale here";
  // 1, 2, 3 and 4 bytes a character.
  std::string text;
  const char *chars[] = {"a", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 900; i++) text += chars[i % 4];
  std::string tag(150, 'm');
  Result r = run({"-f", log_, "-t", tag, text}, "", {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  size_t longest;
  EXPECT_EQ(joined_messages(lines, &longest), text);
  EXPECT_LE(longest, 599u);
  for (auto &l : lines) {
    std::string m = message_of(l);
    EXPECT_NE(mbstowcs(nullptr, m.c_str(), 0), (size_t)-1) << "a piece is valid UTF-8: " << m;
    EXPECT_LE(m.size(), 599u - 65 - 150);
  }

  // Bytes that are no character in the locale are shown, not dropped.
  unlink(log_.c_str());
  Result bad = run({"-f", log_, "-t", "bad"},
                   "x\xff"
                   "y\n",
                   {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(bad.status, 0) << bad.err;
  lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "x\xef\xbf\xbdy");
  setlocale(LC_CTYPE, "C");
}

TEST_F(Vornlog, TargetsTableShowsTheConfiguration) {
  Result r = run({"-f", log_, "--stdout", "--targets"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = split_lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  const std::string &head = rows[0];
  size_t flags = head.find("FLAGS"), enabled = head.find("ENABLED"), setting = head.find("SETTING");
  ASSERT_EQ(head.rfind("NAME", 0), 0u);
  ASSERT_TRUE(flags < enabled && enabled < setting) << head;
  struct Row {
    const char *name, *flags, *enabled;
  } expect[] = {{"StdOut", "0x1", "1"}, {"File", "0x3", "1"}, {"Syslog", "0x3", "0"}};
  for (int i = 0; i < 3; i++) {
    const std::string &row = rows[i + 1];
    EXPECT_EQ(row.substr(0, flags).find_last_not_of(' ') + 1, strlen(expect[i].name)) << row;
    EXPECT_EQ(row.rfind(expect[i].name, 0), 0u) << row;
    EXPECT_EQ(row.compare(flags, strlen(expect[i].flags), expect[i].flags), 0) << row;
    EXPECT_EQ(row.compare(enabled, 1, expect[i].enabled), 0) << row;
    EXPECT_EQ(row.substr(enabled + 1, setting - enabled - 1).find_first_not_of(' '),
              std::string::npos)
        << row;
    EXPECT_EQ(row.size() > setting ? row.substr(setting) : "", i == 1 ? log_ : "") << row;
  }
  EXPECT_FALSE(exists(log_)) << "--targets writes no line";
}

TEST_F(Vornlog, HelpAndVersion) {
  Result h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: vornlog [options] [MESSAGE...]\n", 0), 0u) << h.out;
  for (const char *opt : {"--tag", "--level", "--threshold", "--stdout", "--syslog", "--no-file",
                          "--file", "--dump", "--targets", "--module", "--help", "--version"})
    EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
  Result v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("vornlog ") + kVornlogVersion + "\nmodule: " + kBuildModule + "\n");
}

} // namespace
