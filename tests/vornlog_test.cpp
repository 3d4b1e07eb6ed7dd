// vornlog run as a process: what reaches the log file and standard output,
// dumps, bad input, and long messages.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_mounts.h"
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

// Where a run's standard output goes: a file of the test (the default), a
// descriptor of the test, another path, or nowhere (closed).
struct Output {
  int fd = -1;
  std::string path;
  bool closed = false;
  int in_fd = -1;                  // standard input from this descriptor instead of the input text
  std::vector<int> close_fds = {}; // descriptors 0-2 the run starts without
  std::function<void(pid_t)> started = nullptr; // called once the run has started
};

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
  // entries (LC_ALL=C unless a locale variable is given). A run still going
  // after two minutes is killed, so a hang fails the test.
  Result run(const std::vector<std::string> &args, const std::string &input = "",
             std::vector<std::string> env = {}, const Output &output = {}) {
    return run_program(kVornlogPath, args, input, std::move(env), output);
  }

  Result run_program(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input = "", std::vector<std::string> env = {},
                     const Output &output = {}) {
    std::vector<std::string> argv;
    for (const char *const *e = kVornlogEmulator; *e; e++) argv.push_back(*e);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    bool has_locale = false;
    for (auto &e : env) has_locale |= e.rfind("LC_", 0) == 0 || e.rfind("LANG=", 0) == 0;
    if (!has_locale) env.push_back("LC_ALL=C");
    std::vector<std::string> full = base_environment();
    full.insert(full.end(), env.begin(), env.end());

    std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.in_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, output.in_fd, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (output.closed)
      posix_spawn_file_actions_addclose(&actions, 1);
    else if (output.fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, output.fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1,
                                       output.path.empty() ? out.c_str() : output.path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_file(out, "");
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : output.close_fds) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char *> cargv, cenv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : full) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // The stop signals start as their default, also where the test runs
    // with them ignored (as a shell's background job runs).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    Result r;
    r.before = time(nullptr);
    int rc = posix_spawnp(&r.pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      r.status = rc == ENOENT ? 127 : 126;
      r.err = std::string("cannot start ") + cargv[0] + ": " + strerror(rc);
      return r;
    }
    if (output.started) output.started(r.pid);
    int ws = 0;
    bool hung = false;
    for (int waited_ms = 0;; waited_ms += 2) {
      pid_t done = waitpid(r.pid, &ws, WNOHANG);
      if (done == r.pid || (done < 0 && errno != EINTR)) break;
      if (waited_ms >= 120000 && !hung) {
        hung = true;
        kill(r.pid, SIGKILL);
      }
      usleep(2000);
    }
    r.after = time(nullptr);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = read_file(out);
    r.err = read_file(err);
    if (hung) r.err += "[killed: still running after two minutes]";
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
  Result r = run({"-o", log_, "-t", "app", "hello", "world"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], r, "app", "hello world");
  EXPECT_EQ(read_file(log_).back(), '\n');

  // Each input line is its own line, a last one without newline included;
  // "%" is text, never a conversion.
  Result s = run({"-o", log_}, "one\ntwo %s %n %ls\n\nlast");
  ASSERT_EQ(s.status, 0) << s.err;
  lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  expect_line(lines[1], s, "vornlog", "one");
  expect_line(lines[2], s, "vornlog", "two %s %n %ls");
  expect_line(lines[3], s, "vornlog", "");
  expect_line(lines[4], s, "vornlog", "last");

  // A message with a newline gives a line per line, so no line lacks its prefix.
  Result m = run({"-o", log_, "-t", "nl", "first\nsecond"});
  ASSERT_EQ(m.status, 0) << m.err;
  lines = log_lines();
  ASSERT_EQ(lines.size(), 7u);
  expect_line(lines[5], m, "nl", "first");
  expect_line(lines[6], m, "nl", "second");
}

TEST_F(Vornlog, StdoutPrintsTheLines) {
  Result r = run({"--stdout", "--no-file", "-o", log_, "-t", "out", "to stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = split_lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  expect_line(out[0], r, "out", "to stdout");
  EXPECT_FALSE(exists(log_)) << "--no-file writes no file";

  Result both = run({"--stdout", "-o", log_, "-t", "both"}, "a\nb\n");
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
  Result r = run({"-o", log_, "-t", "dump", "--dump", dir_ + "/data"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  expect_line(lines[0], r, "dump", "Logging buffer of size f");
  expect_line(lines[1], r, "dump", "0000: 48 65 6c 6c 6f 2c 20 77 Hello, w");
  expect_line(lines[2], r, "dump", "0008: 6f 72 6c 64 21 00 01 orld!..");

  // "-" dumps standard input; a message comes first.
  Result s = run({"-o", log_, "-t", "in", "--dump", "-", "before"}, "%n%s\xff");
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
      {{"-o"}, "option '-o' needs an argument"},
      {{"--stdout=yes", "m"}, "option '--stdout' takes no argument"},
      {{"--no-f=1", "m"}, "option '--no-f' takes no argument"},
      {{"-l", "zz", "m"}, "level 'zz' is not a hexadecimal number"},
      {{"-l", "1fz", "m"}, "level '1fz' is not a hexadecimal number"},
      {{"-l", "", "m"}, "level '' is not a hexadecimal number"},
      {{"-l", "0x", "m"}, "level '0x' is not a hexadecimal number"},
      {{"-l", "1\n2", "m"}, "level '1\\x0a2' is not a hexadecimal number"},
      {{"-l",
        "1\xc2\x9b"
        "2",
        "m"},
       "level '1\\xc2\\x9b2' is not a hexadecimal number"},
      {{"--level", "80 0", "m"}, "level '80 0' is not a hexadecimal number"},
      {{"--threshold", "g1", "m"}, "threshold 'g1' is not a hexadecimal number"},
      {{"-o", long_path, "m"}, "log file path of 255 bytes is too long (at most 254)"},
      {{"-o", "", "m"}, "log file path is empty"},
      {{"-f", dir_ + "/missing", "m"}, "cannot read input file '" + dir_ + "/missing'"},
      {{"-f", dir_ + "/sub"}, "cannot read input file '" + dir_ + "/sub': Is a directory"},
      {{"-f", dir_ + "/csi\xc2\x9b"
                     "2J"},
       "cannot read input file '" + dir_ + "/csi\\xc2\\x9b2J'"},
      {{"-f", "-", "--dump", "-"}, "--file - and --dump - cannot both read standard input"},
      {{"-t", std::string(256, 't'), "m"}, "tag of 256 bytes is too long (at most 255)"},
      {{"-t", "a\nb", "m"}, "tag must not hold a newline"},
      // Tags are refused, not cleaned: the module writes them as given.
      {{"-t", "a\x1b[31mb", "m"}, "tag must not hold control characters (byte 2 is 0x1b)"},
      {{"-t", "cr\r", "m"}, "(byte 3 is 0x0d)"},
      {{"-t", "\abel", "m"}, "(byte 1 is 0x07)"},
      {{"-t", "del\x7f", "m"}, "(byte 4 is 0x7f)"},
      {{"-t", "c1\xc2\x9b", "m"}, "(byte 3 is 0x9b)"},
      {{"-t", "caf\xe9", "m"}, "tag is not valid text in this locale (byte 4 is 0xe9)"},
      {{"--dump", dir_ + "/missing"}, "cannot read dump file"},
      {{"--dump", dir_ + "/sub"}, "cannot read dump file"},
      {{"--module", dir_ + "/libVornDebug.so", "m"}, "cannot load module"},
      {{"--module", kNoEntryModule, "m"}, "has no entry point"},
      {{"--targets", "m"}, "--targets takes no message, no --file and no --dump"},
      {{"--no-file", "m"}, "--no-file leaves no target"},
  };
  const std::string before = "earlier line\n";
  for (const Case &c : cases) {
    write_file(log_, before);
    std::vector<std::string> args = {"-o", log_};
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
  Result ok = run({"-o", fits, "fits"});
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
    std::vector<std::string> args = {"-o", log, "--stdout"};
    if (input.empty()) args.push_back("refused");
    Result r = run(args, input);
    size_t lines = input.empty() ? 1 : 2;
    EXPECT_EQ(r.status, 1) << r.err;
    std::string which = lines == 1 ? "line 1: " : "lines 1-2: ";
    EXPECT_EQ(r.err.rfind("vornlog: File did not take " + which, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nvornlog: " + std::to_string(lines) + " of " + std::to_string(lines) +
                         " lines did not reach every target\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), lines) << "the other target gets every line:\n" << r.out;
    EXPECT_EQ(read_file(log), "earlier\n");
  }

  // A link is watched at what it leads to: /dev/stdout here leads to the
  // file that receives vornlog's standard output, which grows by the line.
  Result out = run({"-o", "/dev/stdout", "-t", "dev", "to stdout"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::vector<std::string> lines = split_lines(out.out);
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], out, "dev", "to stdout");
}

// Another user's link to a directory, in a shared sticky directory, is
// refused on the way to the file, and vornlog names it.
TEST_F(Vornlog, AnotherUsersDirectoryLinkIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  std::string shared = dir_ + "/shared", real = dir_ + "/real", link = shared + "/sub";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(real.c_str(), 0777), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0) << strerror(errno);
  Result r = run({"-o", link + "/zov.log", "planted"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vornlog: File did not take line 1: Operation not permitted\n"
                   "vornlog: 1 of 1 lines did not reach every target\n");
  EXPECT_FALSE(exists(real + "/zov.log"));
}

// A second user on a machine where the first one's /tmp/zov.log is there
// already: the file's owner is named, and the options that give each user a
// log of their own.
TEST_F(Vornlog, AnotherUsersLogNamesItsOwnerAndTheWayOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vornlog as a second user";
  if (*kVornlogEmulator || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "runs the build machine's vornlog through setpriv";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string shared = dir_ + "/shared", log = shared + "/zov.log";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(log, "the first user's line\n");
  ASSERT_EQ(chmod(log.c_str(), 0600), 0);
  ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
  struct passwd *owner = getpwuid(65534);
  std::string name = owner ? owner->pw_name : "another user";
  Result r = run_program("/usr/bin/setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups",
                                              "--", kVornlogPath, "-o", log, "second user"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vornlog: File did not take line 1: Permission denied: it belongs to " + name +
                       " (uid 65534); give each user a log of their own with -o PATH or "
                       "vornDebugFile\nvornlog: 1 of 1 lines did not reach every target\n");
  EXPECT_EQ(read_file(log), "the first user's line\n");
}

TEST_F(Vornlog, LevelAndThresholdDecideWhatIsWritten) {
  struct Case {
    const char *env_level; // nullptr: vornDebugLevel unset
    std::vector<std::string> args;
    bool written;
    const char *below = ""; // when not written: "level, threshold" in the notice
  } cases[] = {
      {nullptr, {}, true},
      {nullptr, {"-l", "7ff"}, false, "0x7ff is below the threshold 0x800"},
      {nullptr, {"-l", "0X800"}, true},
      {nullptr, {"-l", " 800 "}, true}, // blanks at both ends alike
      {nullptr, {"-l", "800\t"}, true},
      {nullptr, {"-l", "-1"}, true},
      {nullptr, {"-l", " +1FFFFFFFF"}, true}, // past 32 bits: all ones
      {nullptr, {"-l", "400", "--threshold", "0x400"}, true},
      {nullptr, {"-l", "3ff", "--threshold", "400"}, false, "0x3ff is below the threshold 0x400"},
      {nullptr, {"-l", "3"}, false, "0x3 is below the threshold 0x800"}, // syslog's "err"
      {"ff", {"-l", "ff"}, true},
      {"ff", {"-l", "fe"}, false, "0xfe is below the threshold 0xff"},
      {"zz", {"-l", "0"}, true}, // the module's own reading of the variable
      {"1000", {"--threshold", "0", "-l", "1"}, true},
  };
  for (const Case &c : cases) {
    unlink(log_.c_str());
    std::vector<std::string> args = {"-o", log_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("leveled");
    std::vector<std::string> env;
    if (c.env_level) env.push_back(std::string("vornDebugLevel=") + c.env_level);
    Result r = run(args, "", env);
    std::string shown = std::string(c.env_level ? c.env_level : "unset") + " " +
                        (c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
    if (c.written) {
      EXPECT_EQ(r.err, "") << shown;
      std::vector<std::string> lines = log_lines();
      ASSERT_EQ(lines.size(), 1u) << shown;
      expect_line(lines[0], r, "vornlog", "leveled");
    } else {
      // Filtering is no error, but it is said, once.
      EXPECT_EQ(r.err, std::string("vornlog: level ") + c.below + ": nothing is written\n")
          << shown;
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
  Result r = run({"-o", log_, text});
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
  Result t = run({"-o", log_, "-t", tag}, text + "\n");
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
  Result r = run({"-o", log_, "-t", tag, text}, "", {"LC_ALL=C.UTF-8"});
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
  Result bad = run({"-o", log_, "-t", "bad"},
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
  Result r = run({"-o", log_, "--stdout", "--targets"});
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
  for (const char *opt :
       {"--tag", "--level", "--threshold", "--stdout", "--syslog", "--no-file", "--file FILE",
        "--output PATH", "--dump", "--targets", "--module", "--help", "--version"})
    EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
  Result v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("vornlog ") + kVornlogVersion + "\nmodule: " + kBuildModule + "\n");

  // Output that cannot be written is an error that says so.
  struct Case {
    const char *option;
    Output output;
    const char *error;
  } cases[] = {
      {"--help", {-1, "", true}, "vornlog: cannot write standard output: Bad file descriptor\n"},
      {"--version", {-1, "", true}, "vornlog: cannot write standard output: Bad file descriptor\n"},
      {"--help",
       {-1, "/dev/full"},
       "vornlog: cannot write standard output: No space left on device\n"},
      {"--version",
       {-1, "/dev/full"},
       "vornlog: cannot write standard output: No space left on device\n"},
  };
  for (const Case &c : cases) {
    Result r = run({c.option}, "", {}, c.output);
    EXPECT_EQ(r.status, 1) << c.option << " to " << c.output.path;
    EXPECT_EQ(r.err, c.error) << c.option << " to " << c.output.path;
  }
}

TEST_F(Vornlog, VersionNamesTheModuleBesideItWithoutDots) {
  // An installed layout: bin/vornlog and the module where it looks for it.
  std::string root = dir_ + "/inst", bin = root + "/bin";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::string lib = bin + "/" + kModuleRelDir;
  ASSERT_EQ(system(("mkdir -p '" + lib + "' && cp '" + kBuildModule + "' '" + lib +
                    "/libVornDebug.so' && cp '" + kVornlogPath + "' '" + bin + "/vornlog'")
                       .c_str()),
            0);
  char *real = realpath((lib + "/libVornDebug.so").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string module = real;
  free(real);
  ASSERT_EQ(module.find("/.."), std::string::npos);
  Result v = run_program(bin + "/vornlog", {"--version"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, std::string("vornlog ") + kVornlogVersion + "\nmodule: " + module + "\n");
}

TEST_F(Vornlog, FileOptionReadsLinesAndOutputSetsThePath) {
  // The file named by -f is input: it is read, never rotated or written.
  std::string input = dir_ + "/big.txt";
  write_file(input, "from file 1\n%s from file 2\nlast, no newline");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::vector<std::string> messages;
  } cases[] = {
      {{"-o", log_, "-f", input}, "", {"from file 1", "%s from file 2", "last, no newline"}},
      {{"--output", log_, "--file", input, "-t", "app", "x"},
       "not read",
       {"x", "from file 1", "%s from file 2", "last, no newline"}},
      {{"-o", log_, "-f", "-"}, "in 1\nin 2\n", {"in 1", "in 2"}},
      {{"-o", log_, "-f", input, "--dump", "-"},
       "AB",
       {"from file 1", "%s from file 2", "last, no newline", "Logging buffer of size 2",
        "0000: 41 42 AB"}},
  };
  for (const Case &c : cases) {
    unlink(log_.c_str());
    Result r = run(c.args, c.stdin_text);
    ASSERT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), c.messages.size()) << read_file(log_);
    for (size_t i = 0; i < lines.size(); i++)
      expect_line(lines[i], r, std::count(c.args.begin(), c.args.end(), "app") ? "app" : "vornlog",
                  c.messages[i]);
    EXPECT_EQ(read_file(input), "from file 1\n%s from file 2\nlast, no newline");
    EXPECT_FALSE(exists(input + ".1"));
  }
}

TEST_F(Vornlog, TextPassesThroughWhereTheLocaleIsCOrMissing) {
  if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale here";
  setlocale(LC_CTYPE, "C");
  const std::string text = "caf\xc3\xa9 \xe2\x82\xac";
  std::vector<std::string> envs[] = {
      {"LC_ALL=C"},
      {"LC_ALL=POSIX"},
      {"LANG=xx_YY.UTF-8"},               // not installed
      {"LC_ALL=xx_YY.UTF-8"},             // not installed
      {"LANG=C.UTF-8", "LC_CTYPE=POSIX"}, // the character set alone is legacy
      {"LC_ALL=C.UTF-8"},                 // the user's choice stays
  };
  for (auto &env : envs) {
    unlink(log_.c_str());
    Result r = run({"-o", log_, "-t", "caf\xc3\xa9", text}, "", env);
    ASSERT_EQ(r.status, 0) << env[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << env[0] << ": coercion is silent";
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << env[0];
    expect_line(lines[0], r, "caf\xc3\xa9", text);
  }
}

// The File row reports a full disk as the line's own result.
TEST_F(Vornlog, ALineTheFullDiskTakesIsReportedWithItsCause) {
  std::string disk = dir_ + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  PrivateMounts pm = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs(disk, "size=64k")) << strerror(errno);
    std::string filler = disk + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    std::string log = disk + "/x.log";
    // A new file the module creates empty, then one that exists; each run
    // and each way in (message, standard input) is reported.
    for (auto input : {std::string(), std::string("second\n"), std::string()}) {
      std::vector<std::string> args = {"-o", log};
      if (input.empty()) args.push_back("first");
      Result r = run(args, input);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, "vornlog: File did not take line 1: No space left on device\n"
                       "vornlog: 1 of 1 lines did not reach every target\n");
      EXPECT_EQ(read_file(log), "");
    }
    // Room again: the line is written and counted.
    unlink(filler.c_str());
    Result ok = run({"-o", log, "again"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    std::vector<std::string> lines = split_lines(read_file(log));
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], ok, "vornlog", "again");
  });
  if (!pm.skipped.empty()) GTEST_SKIP() << pm.skipped;
  EXPECT_EQ(pm.status, 0) << "a check in the private mount namespace failed (see above)";
}

// Binds a Unix socket of type at path; listens when it is a stream.
int bound_socket(const std::string &path, int type) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0))
    return -1;
  return fd;
}

TEST_F(Vornlog, TheSystemLogSocketIsCheckedBeforeAnyLine) {
  PrivateMounts pm = run_with_private_mounts([&] {
    // A /dev of our own, so /dev/log is whatever each case puts there.
    ASSERT_TRUE(mount_tmpfs("/dev", "size=64k,mode=755")) << strerror(errno);
    struct Case {
      const char *what;
      int socket_type; // 0: no socket
      bool plain_file;
      int status;
      std::string error;
    } cases[] = {
        {"no /dev/log", 0, false, 1, "vornlog: socket /dev/log: No such file or directory\n"},
        {"a file at /dev/log", 0, true, 1, "vornlog: socket /dev/log: Connection refused\n"},
        {"a datagram socket", SOCK_DGRAM, false, 0, ""},
        {"a stream socket", SOCK_STREAM, false, 0, ""},
    };
    for (const Case &c : cases) {
      unlink("/dev/log");
      unlink(log_.c_str());
      int fd = -1;
      if (c.plain_file) write_file("/dev/log", "");
      if (c.socket_type) {
        fd = bound_socket("/dev/log", c.socket_type);
        ASSERT_GE(fd, 0) << c.what << ": " << strerror(errno);
      }
      Result r = run({"--syslog", "-o", log_, "to syslog"});
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
      EXPECT_EQ(r.err, c.error) << c.what;
      // A refused socket writes nothing anywhere; an accepted one all.
      EXPECT_EQ(exists(log_), c.status == 0) << c.what;
      if (c.socket_type == SOCK_DGRAM) {
        char got[700] = {};
        ssize_t n = recv(fd, got, sizeof got - 1, MSG_DONTWAIT);
        EXPECT_GT(n, 0) << c.what;
        EXPECT_NE(std::string(got).find("UEFI"), std::string::npos) << got;
        EXPECT_NE(std::string(got).find("vornlog: to syslog"), std::string::npos) << got;
      }
      if (fd >= 0) close(fd);
    }
    unlink("/dev/log");
    Result none = run({"--syslog", "--no-file", "x"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "vornlog: socket /dev/log: No such file or directory\n");
  });
  if (!pm.skipped.empty()) GTEST_SKIP() << pm.skipped;
  EXPECT_EQ(pm.status, 0) << "a check in the private mount namespace failed (see above)";
}

// Far more lines than a pipe holds, so that a reader that leaves after its
// first read cannot miss vornlog's writing.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; i++) text += std::to_string(i) + "\n";
  return text;
}

TEST_F(Vornlog, AFifoWhoseReaderLeavesStopsVornlog) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No reader at all: refused before any line, instead of blocking.
  Result none = run({"-o", fifo, "x"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "vornlog: cannot write log file '" + fifo + "': it is a FIFO that nobody reads\n");

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string first;
  std::thread leaves([&] {
    // Read until some of the lines came, then leave.
    char buf[4096];
    pollfd p = {reader, POLLIN, 0};
    while (first.empty() && poll(&p, 1, 120000) > 0) {
      ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) first.assign(buf, (size_t)n);
      if (n == 0) break; // every writer left without a line
    }
    close(reader);
  });
  Result r = run({"-o", fifo, "-t", "fifo"}, numbered_lines(20000));
  leaves.join();
  EXPECT_EQ(r.status, 1) << r.err;
  std::string stopped = "vornlog: stopped: the reader left the FIFO of the log file '" + fifo +
                        "': a line now would wait for a new reader for ever\n";
  // A line in flight when the reader left is lost with EPIPE, or with EINTR
  // when its open waited for a new reader, and said so.
  auto lost_in_flight = [](const std::string &text) {
    for (const char *cause : {"Broken pipe", "Interrupted system call: the FIFO has no reader"}) {
      std::string said = "vornlog: File did not take line %u: " + std::string(cause) +
                         "\nvornlog: 1 of %u lines did not reach every target\n%n";
      unsigned line = 0, total = 0;
      int end = 0;
      if (sscanf(text.c_str(), said.c_str(), &line, &total, &end) == 2 &&
          (size_t)end == text.size())
        return true;
    }
    return false;
  };
  ASSERT_EQ(r.err.substr(0, stopped.size()), stopped) << r.err;
  std::string rest = r.err.substr(stopped.size());
  EXPECT_TRUE(rest.empty() || lost_in_flight(rest)) << r.err;
  ASSERT_FALSE(first.empty());
  expect_line(split_lines(first)[0], r, "fifo", "1");
}

// An input that is also where the lines go would take back each line it
// gives, without end: refused before any line, as cat refuses it.
TEST_F(Vornlog, AnInputThatIsWhereTheLinesGoIsRefused) {
  std::string x = dir_ + "/x", fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both ends held here: vornlog's reader and writer need not wait.
  int both = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(both, 0);
  ASSERT_EQ(write(both, "seed\n", 5), 5);
  struct Case {
    std::vector<std::string> args;
    bool stdin_is_x;
    std::string error;
  } cases[] = {
      {{"--stdout", "--no-file", "-f", x}, false, "input file '" + x + "' is standard output"},
      {{"--stdout", "-o", log_}, true, "input file 'standard input' is standard output"},
      {{"--stdout", "-o", fifo, "-f", fifo}, false, "input file '" + fifo + "' is the log file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    write_file(x, "a\nb\n");
    int out = open(x.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int in = open(x.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    Output o;
    o.fd = out;
    o.in_fd = c.stdin_is_x ? in : -1;
    // Where the copy is not refused, it ends at a file-size limit, not the disk.
    o.started = [](pid_t pid) {
      struct rlimit small = {1 << 20, 1 << 20};
      prlimit(pid, RLIMIT_FSIZE, &small, nullptr);
    };
    Result r = run(c.args, "", {}, o);
    close(out);
    close(in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, 300), "vornlog: " + c.error + "\n");
    EXPECT_EQ(read_file(x).size(), 4u) << "the input was copied into itself";
  }
  close(both);
  // Standard output elsewhere: the same input is copied once.
  std::string copy = dir_ + "/copy";
  Output elsewhere;
  elsewhere.path = copy;
  Result r = run({"--stdout", "--no-file", "-f", x}, "", {}, elsewhere);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(split_lines(read_file(copy)).size(), 2u);
}

// A path that names a descriptor vornlog started without would reach the
// /dev/null it holds there: refused as the closed descriptor itself is.
TEST_F(Vornlog, APathToAClosedStandardDescriptorIsRefused) {
  std::string link = dir_ + "/to-stdout";
  ASSERT_EQ(symlink("/dev/stdout", link.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int closed;
    std::string err; // "" where standard error is the closed one
  } cases[] = {
      {{"-o", "/dev/stdout", "x"}, 1, "cannot write log file '/dev/stdout'"},
      {{"-o", "/proc/self/fd/1", "x"}, 1, "cannot write log file '/proc/self/fd/1'"},
      {{"-o", "/dev/fd/1", "x"}, 1, "cannot write log file '/dev/fd/1'"},
      {{"-o", link, "x"}, 1, "cannot write log file '" + link + "'"},
      {{"-o", "/dev/stderr", "x"}, 2, ""},
      {{"-o", log_, "-f", "/dev/stdin"}, 0, "cannot read input file '/dev/stdin'"},
      {{"-o", log_, "--dump", "/dev/fd/0"}, 0, "cannot read dump file '/dev/fd/0'"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + "with descriptor " + std::to_string(c.closed) + " closed");
    Output o;
    o.close_fds = {c.closed};
    Result r = run(c.args, "", {}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, "vornlog: " + c.err + ": Bad file descriptor\n");
    }
  }
  EXPECT_TRUE(log_lines().empty());
  // An open descriptor, or /dev/null named as itself, is a log like any other.
  Output closed_stdout;
  closed_stdout.close_fds = {1};
  EXPECT_EQ(run({"-o", "/dev/null", "x"}, "", {}, closed_stdout).status, 0);
  std::string file = dir_ + "/fd1";
  Output to_file;
  to_file.path = file;
  EXPECT_EQ(run({"-o", "/dev/stdout", "-t", "t", "x"}, "", {}, to_file).status, 0);
  EXPECT_EQ(split_lines(read_file(file)).size(), 1u);
}

TEST_F(Vornlog, AClosedStdoutLeavesTheOtherTargetsWriting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
    size_t file_lines;
  } cases[] = {
      {{"--stdout", "-o", log_},
       0,
       "vornlog: standard output was closed; the lines go on to the other targets\n",
       5000},
      {{"--stdout", "--no-file"},
       1,
       "vornlog: standard output was closed, and no other target is left\n",
       0},
  };
  for (const Case &c : cases) {
    unlink(log_.c_str());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string first;
    std::thread head([&] {
      // As "head -1": one read, then the pipe is closed.
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) first.assign(buf, (size_t)n);
      close(fds[0]);
    });
    Result r = run(c.args, numbered_lines(5000), {}, Output{fds[1], "", false});
    close(fds[1]);
    head.join();
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, c.error) << c.args[1];
    ASSERT_FALSE(first.empty());
    expect_line(split_lines(first)[0], r, "vornlog", "1");
    if (c.file_lines) {
      std::vector<std::string> lines = log_lines();
      ASSERT_EQ(lines.size(), c.file_lines);
      expect_line(lines.back(), r, "vornlog", std::to_string(c.file_lines));
    }
  }
}

} // namespace

namespace {

// Waits until the file at path holds text; false after two minutes.
bool wait_for_text(const std::string &path, const std::string &text) {
  for (int waited_ms = 0; waited_ms < 120000; waited_ms++) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(1000);
  }
  return false;
}

// Whether process pid sleeps (state S in /proc/PID/stat), as vornlog does
// once it waits for its next line of input.
bool sleeping(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

TEST_F(Vornlog, ATruncationBetweenTwoLinesLosesNothing) {
  // As logrotate's copytruncate does: the file shrinks in place, keeping its
  // inode, between two lines. The lines after it land and count.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  bool landed = false, waiting = false;
  Output feed;
  feed.in_fd = fds[0];
  feed.started = [&](pid_t pid) {
    EXPECT_EQ(write(fds[1], "one\n", 4), 4);
    landed = wait_for_text(log_, "cut: one\n");
    // Cut only once vornlog is done with the line and reads the next.
    for (int waited_ms = 0; landed && !waiting && waited_ms < 120000; waited_ms++) {
      waiting = sleeping(pid);
      if (!waiting) usleep(1000);
    }
    EXPECT_EQ(truncate(log_.c_str(), 0), 0);
    EXPECT_EQ(write(fds[1], "two\nthree\n", 10), 10);
    close(fds[1]);
  };
  Result r = run({"-o", log_, "-t", "cut"}, "", {}, feed);
  close(fds[0]);
  ASSERT_TRUE(landed);
  ASSERT_TRUE(waiting) << "vornlog never waited for its next line";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u) << read_file(log_);
  expect_line(lines[0], r, "cut", "two");
  expect_line(lines[1], r, "cut", "three");
}

// Appends up to `count` lines to path, as another process sharing the log
// does, until stop is set: each as another vornlog would write `text`, with
// another thread id, and `pause_us` apart.
void append_until(const std::string &path, const std::atomic<bool> &stop, const std::string &text,
                  int count, int pause_us) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::string line = "[00:00:00 01/01/70] [1] vornlog: " + text + "\n";
  for (int i = 0; fd >= 0 && i < count && !stop; i++) {
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) break;
    if (pause_us) usleep(pause_us);
  }
  if (fd >= 0) close(fd);
}

TEST_F(Vornlog, OtherWritersNeitherHideALostLineNorInventOne) {
  // The module refuses a file with a second name in a shared sticky
  // directory. Another writer's lines, even with the same tag and text,
  // must not pass for vornlog's.
  std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string refused = shared + "/zov.log", other = shared + "/other-name";
  write_file(refused, "");
  ASSERT_EQ(link(refused.c_str(), other.c_str()), 0);
  std::atomic<bool> stop{false};
  // As fast as it can, so that it appends while vornlog writes its line.
  std::thread appender([&] { append_until(refused, stop, "refused", 400000, 0); });
  std::vector<Result> runs;
  for (int i = 0; i < 3; i++) runs.push_back(run({"-o", refused, "refused"}));
  stop = true;
  appender.join();
  for (const Result &r : runs) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("vornlog: File did not take line 1: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nvornlog: 1 of 1 lines did not reach every target\n"), std::string::npos)
        << r.err;
  }

  // A file that takes the lines: all of them count among the other's
  // (fewer of those than a rotation needs, so that all stay in one file).
  write_file(log_, "");
  stop = false;
  std::thread taken([&] { append_until(log_, stop, "7", 3000, 100); });
  Result r = run({"-o", log_}, numbered_lines(300));
  stop = true;
  taken.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int ours = 0;
  for (const std::string &line : log_lines())
    if (line.rfind("[00:00:00 01/01/70] [1] ", 0) != 0) {
      expect_line(line, r, "vornlog", std::to_string(++ours));
      if (::testing::Test::HasFailure()) break;
    }
  EXPECT_EQ(ours, 300);
}

TEST_F(Vornlog, AStandardOutputThatTakesNothingIsReported) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    size_t file_lines;
  } cases[] = {
      {{"--stdout", "--no-file", "x"},
       "vornlog: StdOut did not take line 1: No space left on device\n"
       "vornlog: 1 of 1 lines did not reach every target\n",
       0},
      {{"--stdout", "-o", log_, "x"},
       "vornlog: StdOut did not take line 1: No space left on device\n"
       "vornlog: 1 of 1 lines did not reach every target\n",
       1},
  };
  for (const Case &c : cases) {
    unlink(log_.c_str());
    Result r = run(c.args, "", {}, Output{-1, "/dev/full"});
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.error) << c.args[1];
    EXPECT_EQ(log_lines().size(), c.file_lines) << c.args[1];
  }
}

// What each target did not take is said once per run of lines with the same
// cause, the other lines and targets go on, and the count ends the run.
TEST_F(Vornlog, EachRunOfLinesATargetDidNotTakeIsSaidOnce) {
  mkdir((dir_ + "/dir.log").c_str(), 0777);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    Output output;
    std::string error;
    size_t stdout_lines;
  } cases[] = {
      {"no such directory",
       {"--stdout", "-o", dir_ + "/missing/x.log"},
       {},
       "vornlog: File did not take lines 1-3: No such file or directory\n",
       3},
      {"a directory at the path",
       {"--stdout", "-o", dir_ + "/dir.log"},
       {},
       "vornlog: File did not take lines 1-3: Is a directory\n",
       3},
      {"two targets, two causes",
       {"--stdout", "-o", dir_ + "/dir.log"},
       {-1, "/dev/full"},
       "vornlog: StdOut did not take lines 1-3: No space left on device\n"
       "vornlog: File did not take lines 1-3: Is a directory\n",
       0},
  };
  for (const Case &c : cases) {
    Result r = run(c.args, "one\ntwo\nthree\n", {}, c.output);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.error + "vornlog: 3 of 3 lines did not reach every target\n") << c.what;
    EXPECT_EQ(split_lines(r.out).size(), c.stdout_lines) << c.what;
  }

  // In the middle of a stream: the path is a directory for lines 4-6 only.
  // With the input paused, the report is said without waiting for the end;
  // the lines after it are written, and the count comes at the end.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string old = dir_ + "/old.log", err = dir_ + "/stderr";
  bool landed = false, said = false;
  Output feed;
  feed.in_fd = fds[0];
  feed.started = [&](pid_t) {
    EXPECT_EQ(write(fds[1], "1\n2\n3\n", 6), 6);
    landed = wait_for_text(log_, "gap: 3\n");
    EXPECT_EQ(rename(log_.c_str(), old.c_str()), 0);
    EXPECT_EQ(mkdir(log_.c_str(), 0777), 0);
    EXPECT_EQ(write(fds[1], "4\n5\n6\n", 6), 6);
    said = landed && wait_for_text(err, "lines 4-6");
    EXPECT_EQ(rmdir(log_.c_str()), 0);
    EXPECT_EQ(write(fds[1], "7\n8\n9\n", 6), 6);
    close(fds[1]);
  };
  Result r = run({"-o", log_, "-t", "gap"}, "", {}, feed);
  close(fds[0]);
  ASSERT_TRUE(landed);
  EXPECT_TRUE(said) << "the report waited for more input: " << read_file(err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vornlog: File did not take lines 4-6: Is a directory\n"
                   "vornlog: 3 of 9 lines did not reach every target\n");
  std::vector<std::string> before = split_lines(read_file(old)), after = log_lines();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  for (int i = 0; i < 3; i++) {
    expect_line(before[(size_t)i], r, "gap", std::to_string(i + 1));
    expect_line(after[(size_t)i], r, "gap", std::to_string(i + 7));
  }
}

// A run of lost lines that goes on while the input flows is said while it
// goes on, not only when it ends; and a stop signal says what is pending
// before vornlog dies of it.
TEST_F(Vornlog, ALossIsSaidWhileTheInputFlowsAndBeforeAStopSignal) {
  std::string dir_log = dir_ + "/dir.log", err = dir_ + "/stderr";
  ASSERT_EQ(mkdir(dir_log.c_str(), 0777), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int written = 0;
  bool said = false;
  Output feed;
  feed.in_fd = fds[0];
  feed.started = [&](pid_t) {
    // A line every 100 ms never pauses the input for a second.
    while (!said && written < 1200) {
      std::string line = std::to_string(++written) + "\n";
      EXPECT_EQ(write(fds[1], line.data(), line.size()), (ssize_t)line.size());
      usleep(100000);
      said = read_file(err).find("File did not take lines 1-") != std::string::npos;
    }
    close(fds[1]);
  };
  Result r = run({"-o", dir_log}, "", {}, feed);
  close(fds[0]);
  EXPECT_TRUE(said) << "no report while the run went on: " << r.err;
  EXPECT_EQ(r.status, 1);
  std::string total = "vornlog: " + std::to_string(written) + " of " + std::to_string(written) +
                      " lines did not reach every target\n";
  EXPECT_TRUE(r.err.size() >= total.size() &&
              r.err.compare(r.err.size() - total.size(), total.size(), total) == 0)
      << r.err;

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // A file of its own each time: the last one's ": 3" must not be read
    // before this run's standard output is opened.
    std::string out = dir_ + "/out." + std::to_string(sig);
    Output o;
    o.in_fd = fds[0];
    o.path = out;
    o.started = [&](pid_t pid) {
      EXPECT_EQ(write(fds[1], "1\n2\n3\n", 6), 6);
      // Standard output took the three: the File run of lines 1-3 is open.
      if (wait_for_text(out, ": 3\n")) kill(pid, sig);
    };
    Result s = run({"--stdout", "-o", dir_log}, "", {}, o);
    close(fds[1]);
    close(fds[0]);
    EXPECT_EQ(s.status, 128 + sig);
    EXPECT_EQ(s.err, "vornlog: File did not take lines 1-3: Is a directory\n"
                     "vornlog: 3 of 3 lines did not reach every target\n");
  }
}

// A line with no newline is read and handed on in pieces, so a line of any
// length takes little memory; each piece is cut between characters.
TEST_F(Vornlog, ALineWithoutEndIsWrittenInBoundedPieces) {
  if (*kVornlogEmulator) GTEST_SKIP() << "the memory limit would be the emulator's";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator does not work under a data limit";
#endif
  std::string euro = "\xe2\x82\xac";
  std::string text;
  for (size_t i = 0; text.size() < ((size_t)24 << 20); i++) text += i % 7 ? "a" : euro;
  Output limited;
  limited.started = [](pid_t pid) {
    struct rlimit data = {(rlim_t)16 << 20, (rlim_t)16 << 20};
    prlimit(pid, RLIMIT_DATA, &data, nullptr);
  };
  Result r = run({"-o", log_, "-t", "long"}, text, {"LC_ALL=C.UTF-8"}, limited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string kept = read_file(log_);
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept.find("\xef\xbf\xbd"), std::string::npos) << "a character was cut in two";
}

TEST_F(Vornlog, OutputEnablesTheFileTheEnvironmentTurnedOff) {
  Result r = run({"-o", log_, "hi"}, "", {"vornDebugTargets=-File"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], r, "vornlog", "hi");
  Result shown = run({"-o", log_, "--targets"}, "", {"vornDebugTargets=-File"});
  EXPECT_NE(shown.out.find("File    0x3         1        " + log_ + "\n"), std::string::npos)
      << shown.out;
  // Without -o no target is left: that is said, not passed over.
  Result none = run({"hi"}, "", {"vornDebugTargets=-File"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "vornlog: no target is enabled (vornDebugTargets turns them off); add -o, "
                      "--stdout or --syslog\n");
}

// As above, for the rows of a dump.
TEST_F(Vornlog, ADumpTheDiskCannotHoldIsReportedWithTheMissingCount) {
  std::string disk = dir_ + "/disk", data = dir_ + "/data";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  write_file(data, std::string(20000, 'd')); // 2500 rows and a header: far past 64 KiB
  PrivateMounts pm = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs(disk, "size=64k")) << strerror(errno);
    // Older lines give way to newer ones on a full disk: only a disk that
    // other data fills leaves lines with nowhere to go.
    std::string log = disk + "/x.log";
    write_file(log, "");
    int fill = open((disk + "/other").c_str(), O_WRONLY | O_CREAT, 0644);
    static char block[4096];
    while (write(fill, block, sizeof block) > 0) {
    }
    close(fill);
    Result r = run({"-o", log, "-t", "dump", "--dump", data});
    EXPECT_EQ(r.status, 1) << r.err;
    size_t held = split_lines(read_file(log)).size();
    ASSERT_LT(held, 2501u);
    EXPECT_EQ(r.err, "vornlog: File did not take lines " + std::to_string(held + 1) +
                         "-2501: No space left on device\nvornlog: " + std::to_string(2501 - held) +
                         " of 2501 lines did not reach every target\n");
  });
  if (!pm.skipped.empty()) GTEST_SKIP() << pm.skipped;
  EXPECT_EQ(pm.status, 0) << "a check in the private mount namespace failed (see above)";
}

TEST_F(Vornlog, AStandardOutputOnAFullDiskIsReported) {
  std::string disk = dir_ + "/disk", data = dir_ + "/data";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  write_file(data, std::string(20000, 'd')); // 2500 rows and a header: far past 64 KiB
  PrivateMounts pm = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs(disk, "size=64k")) << strerror(errno);
    // A file that holds what fits: the rows after it are lost, one report.
    Result r = run({"--stdout", "--no-file", "-t", "dump", "--dump", data}, "", {},
                   Output{-1, disk + "/out"});
    EXPECT_EQ(r.status, 1) << r.err;
    size_t held = split_lines(read_file(disk + "/out")).size();
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, 2501u);
    EXPECT_EQ(r.err, "vornlog: StdOut did not take lines " + std::to_string(held + 1) +
                         "-2501: No space left on device\nvornlog: " + std::to_string(2501 - held) +
                         " of 2501 lines did not reach every target\n");
  });
  if (!pm.skipped.empty()) GTEST_SKIP() << pm.skipped;
  EXPECT_EQ(pm.status, 0) << "a check in the private mount namespace failed (see above)";
}

TEST_F(Vornlog, ADumpCutInPlaceCountsWhatLandsAfterTheCut) {
  // The file is truncated in the middle of a dump (vornlog stopped there):
  // the rows it held went to whatever copy was made; those after the cut
  // are checked, and none is missing.
  std::string data(20000, 'c');
  write_file(dir_ + "/data", data);
  const std::string last = "4e18: 63 63 63 63 63 63 63 63 cccccccc";
  bool cut_mid_dump = false;
  Result r;
  for (int attempt = 0; attempt < 5 && !cut_mid_dump; attempt++) {
    write_file(log_, std::string(1000, 'x') + "\n");
    Output out;
    out.started = [&](pid_t pid) {
      for (int waited_ms = 0; waited_ms < 120000; waited_ms++) {
        std::string now = read_file(log_);
        if (now.find("cut: 0") != std::string::npos) break;
        usleep(1000);
      }
      kill(pid, SIGSTOP);
      cut_mid_dump = read_file(log_).find(last) == std::string::npos;
      if (cut_mid_dump) {
        EXPECT_EQ(truncate(log_.c_str(), 0), 0);
      }
      kill(pid, SIGCONT);
    };
    r = run({"-o", log_, "-t", "cut", "--dump", dir_ + "/data"}, "", {}, out);
  }
  ASSERT_TRUE(cut_mid_dump) << "every dump ended before it could be cut";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  expect_line(lines.back(), r, "cut", last);
}

TEST_F(Vornlog, ADumpAcrossRotationsCountsWhatLeftWithThem) {
  // About 2.3 MB of rows after 400 KB already there: the first file, held
  // open by vornlog, then one that the next rotation deletes unread, then
  // path.1 and the live file. Rows that left unread are no loss.
  std::string filler;
  while (filler.size() < 400000) filler += "[00:00:00 01/01/70] [1] other: earlier line\n";
  write_file(log_, filler);
  std::string data(192000, 'r');
  write_file(dir_ + "/data", data);
  Result r = run({"-o", log_, "-t", "big", "--dump", dir_ + "/data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  expect_line(lines.back(), r, "big", "2edf8: 72 72 72 72 72 72 72 72 rrrrrrrr");
  EXPECT_TRUE(exists(log_ + ".1"));
}

} // namespace
