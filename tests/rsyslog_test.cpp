// The Syslog target through the system logger users have: Debian's rsyslogd,
// started in a mount namespace private to a forked child, listening at that
// child's own /dev/log, with the filter of docs/operators.md for UEFI lines.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "child_output.h"
#include "scratch.h"
#include "test_support.h"

namespace {

constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";
constexpr int kThreads = 8, kLinesPerThread = 1000;
// Bounds a failing run only; a passing one ends as soon as every line is in.
constexpr int kDeadlineSeconds = 120;

// The rsyslog filter of docs/operators.md: the fenced block holding the programname test,
// with its file pointed at path.
std::string readme_filter(const std::string &path) {
  std::string readme = read_file(VORN_README), block;
  size_t test = readme.find("if $programname == \"UEFI\" then {\n  action(type=\"omfile\"");
  if (test == std::string::npos) return "";
  size_t start = readme.rfind("```\n", test), end = readme.find("```", test);
  block = readme.substr(start + 4, end - start - 4);
  const std::string from = "/var/log/uefi.log";
  size_t at = block.find(from);
  if (at == std::string::npos) return "";
  return block.replace(at, from.size(), path);
}

// Child side: everything goes back to the parent as one-letter records.
void put_record(int fd, char kind, const std::string &text) {
  UINT32 len = (UINT32)text.size();
  (void)!write(fd, &kind, 1);
  (void)!write(fd, &len, sizeof len);
  (void)!write(fd, text.data(), len);
}

std::string errno_text(const std::string &what) { return what + ": " + strerror(errno); }

// A /dev of this child's own: a tmpfs holding null and urandom from the old
// one, where rsyslogd makes the log socket. Returns an empty string or why not.
std::string private_dev(bool *skip) {
  *skip = true;
  if (geteuid() != 0) return "needs root to make a private mount namespace";
  if (unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making mounts private");
  int old_dev = open("/dev", O_PATH | O_DIRECTORY);
  if (old_dev < 0 ||
      mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0)
    return errno_text("tmpfs over /dev");
  *skip = false;
  for (const char *name : {"null", "urandom"}) {
    std::string old_path = "/proc/self/fd/" + std::to_string(old_dev) + "/" + name;
    std::string new_path = std::string("/dev/") + name;
    int f = open(new_path.c_str(), O_CREAT | O_WRONLY, 0666);
    if (f < 0 || mount(old_path.c_str(), new_path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return errno_text("binding " + new_path);
    close(f);
  }
  close(old_dev);
  return "";
}

size_t count_of(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

const std::string kFields = "user|notice|UEFI:|UEFI| ";

// Runs in the child: starts rsyslogd, writes the lines, waits until rsyslogd
// has written them all (or the deadline passes), reports both files.
void child_run(int report, const std::string &dir, const std::string &filter) {
  bool skip;
  std::string why = private_dev(&skip);
  if (!why.empty()) return put_record(report, skip ? 'S' : 'E', why);

  std::string all = dir + "/all.log", uefi = dir + "/uefi.log", conf = dir + "/rsyslog.conf";
  // Every message into all.log with its facility, severity, tag and program
  // name; then the filter of docs/operators.md.
  write_file(conf, "global(workDirectory=\"" + dir +
                       "\")\n"
                       "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\""
                       " SysSock.RateLimit.Interval=\"0\")\n"
                       "template(name=\"fields\" type=\"string\" string=\"%syslogfacility-text%|"
                       "%syslogseverity-text%|%syslogtag%|%programname%|%msg%\\n\")\n"
                       "*.* action(type=\"omfile\" file=\"" +
                       all + "\" template=\"fields\")\n" + filter);
  std::string out = dir + "/rsyslogd.out", pid_file = dir + "/rsyslogd.pid";
  pid_t daemon = fork();
  if (daemon == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(kRsyslogd, kRsyslogd, "-n", "-f", conf.c_str(), "-i", pid_file.c_str(), (char *)nullptr);
    _exit(127);
  }
  auto stop_daemon = [&] {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  };
  time_t deadline = time(nullptr) + kDeadlineSeconds;
  struct stat st;
  while (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (waitpid(daemon, nullptr, WNOHANG) == daemon || time(nullptr) > deadline)
      return put_record(report, 'E', "rsyslogd did not start: " + read_file(out));
    usleep(10000);
  }

  for (const char *name : {"vornDebugLevel", "vornDebugTags", "vornDebugTargets", "vornDebugFile"})
    unsetenv(name);
  VornDebugInitLinux();
  DebugTarget file = make_target("File", 0, "/nonexistent/zov.log");
  SetTarget(&file);
  DebugTarget log = make_target("Syslog", 1);
  SetTarget(&log);
  WriteToLog(0x800, "usb", L"100%% done, %ls and trailing text", L"%s %n");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; i++)
        WriteToLog(0x800, "load", L"thread %u line %u", (unsigned)t, (unsigned)i);
    });
  for (auto &t : threads) t.join();
  // A line of another program, which the filter must leave out of uefi.log.
  openlog("other", 0, LOG_USER);
  syslog(LOG_NOTICE, "%s", "not a UEFI line");
  closelog();

  const size_t expected = 1 + kThreads * kLinesPerThread;
  std::string got_all, got_uefi;
  for (;;) {
    got_all = read_file(all);
    got_uefi = read_file(uefi);
    bool complete = count_of(got_all, kFields) == expected &&
                    got_all.find("|other| not a UEFI line\n") != std::string::npos &&
                    count_of(got_uefi, " UEFI: [") == expected;
    if (complete || time(nullptr) > deadline) break;
    usleep(20000);
  }
  stop_daemon();
  put_record(report, 'A', got_all);
  put_record(report, 'U', got_uefi);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

} // namespace

TEST(Rsyslog, EveryLineArrivesUnchangedAsUserNoticeAndTheFilterSeparatesThem) {
  if (access(kRsyslogd, X_OK) != 0) GTEST_SKIP() << kRsyslogd << " is not installed";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string filter = readme_filter(dir / "uefi.log");
  ASSERT_NE(filter, "") << "no rsyslog filter for UEFI in " << VORN_README;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    alarm(kDeadlineSeconds + 60); // a child stuck for good fails instead of hanging
    child_run(fds[1], dir.path(), filter);
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  std::string records = collect_child(fds[0], child, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::string all, uefi;
  for (size_t at = 0; at + 1 + sizeof(UINT32) <= records.size();) {
    char kind = records[at];
    UINT32 len;
    memcpy(&len, records.data() + at + 1, sizeof len);
    std::string text = records.substr(at + 1 + sizeof len, len);
    at += 1 + sizeof len + len;
    if (kind == 'S') GTEST_SKIP() << text;
    ASSERT_NE(kind, 'E') << text;
    (kind == 'A' ? all : uefi) = text;
  }

  // all.log: each UEFI line as user.notice, the module's line after the one
  // space that follows the tag, unchanged.
  std::set<std::string> load;
  int special = 0, uefi_lines = 0;
  for (const std::string &line : lines_of(all)) {
    if (line.find("|UEFI:|") == std::string::npos) continue;
    uefi_lines++;
    ASSERT_EQ(line.rfind(kFields, 0), 0u) << line;
    std::string module_line = line.substr(kFields.size());
    ASSERT_EQ(module_line.rfind("[", 0), 0u) << line;
    if (module_line.find("] usb: ") != std::string::npos) {
      EXPECT_EQ(message_of(module_line), "100% done, %s %n and trailing text") << line;
      special++;
    } else {
      EXPECT_NE(module_line.find("] load: thread "), std::string::npos) << line;
      EXPECT_TRUE(load.insert(message_of(module_line)).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(special, 1);
  EXPECT_EQ(uefi_lines, 1 + kThreads * kLinesPerThread);
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kLinesPerThread; i++) {
      std::string m = "thread " + std::to_string(t) + " line " + std::to_string(i);
      if (!load.count(m)) ADD_FAILURE() << "missing: " << m;
    }
  EXPECT_NE(all.find("user|notice|other:|other| not a UEFI line\n"), std::string::npos);

  // uefi.log, the filter of docs/operators.md: the UEFI lines and nothing else.
  std::vector<std::string> filtered = lines_of(uefi);
  EXPECT_EQ(filtered.size(), (size_t)(1 + kThreads * kLinesPerThread));
  for (const std::string &line : filtered)
    if (line.find(" UEFI: [") == std::string::npos) {
      ADD_FAILURE() << "not a UEFI line in the filter's file: " << line;
      break;
    }
  EXPECT_EQ(uefi.find("not a UEFI line"), std::string::npos);
}
