// The "Syslog" target against a real receiver: a datagram socket bound at
// /dev/log inside a mount namespace private to a forked child.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "child_output.h"
#include "test_support.h"

namespace {

// What the child reports: a skip reason, a setup error, or the datagrams.
struct Received {
  std::string skipped;
  std::string error;
  std::vector<std::string> datagrams;
};

void put_record(int fd, char kind, const std::string &text) {
  UINT32 len = (UINT32)text.size();
  (void)!write(fd, &kind, 1);
  (void)!write(fd, &len, sizeof len);
  (void)!write(fd, text.data(), len);
}

std::string errno_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

// Gives the child a /dev of its own holding only null and the log socket.
// Returns the socket, or -1 after reporting why not.
int make_log_socket(int report) {
  if (geteuid() != 0) {
    put_record(report, 'S', "needs root to make a private mount namespace");
    return -1;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    put_record(report, errno == EPERM ? 'S' : 'E', errno_text("unshare(CLONE_NEWNS)"));
    return -1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    put_record(report, errno == EPERM ? 'S' : 'E', errno_text("making mounts private"));
    return -1;
  }
  // The old /dev stays reachable through this descriptor once it is covered.
  int old_dev = open("/dev", O_PATH | O_DIRECTORY);
  if (old_dev < 0 ||
      mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0) {
    put_record(report, errno == EPERM ? 'S' : 'E', errno_text("tmpfs over /dev"));
    return -1;
  }
  std::string old_null = "/proc/self/fd/" + std::to_string(old_dev) + "/null";
  int null_file = open("/dev/null", O_CREAT | O_WRONLY, 0666);
  if (null_file < 0 || mount(old_null.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
    put_record(report, 'E', errno_text("binding /dev/null back"));
    return -1;
  }
  close(null_file);
  close(old_dev);

  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (sock < 0 || bind(sock, (sockaddr *)&addr, sizeof addr) != 0) {
    put_record(report, 'E', errno_text("binding /dev/log"));
    return -1;
  }
  return sock;
}

// Runs send() in a child with its own /dev/log and returns every datagram
// that arrived there, in order. The child drains the socket while send()
// runs on another thread, so senders never stall on a full queue.
Received run_with_syslog(const std::function<void()> &send) {
  Received got;
  int fds[2];
  if (pipe(fds) != 0) {
    got.error = errno_text("pipe");
    return got;
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    alarm(60); // a sender stuck for good fails the test instead of hanging it
    int sock = make_log_socket(fds[1]);
    if (sock < 0) _exit(0);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      send();
      done = true;
    });
    char buf[2048];
    for (;;) {
      // Once the sender is done, everything it sent is already queued.
      bool finished = done;
      pollfd p = {sock, POLLIN, 0};
      if (poll(&p, 1, finished ? 0 : 100) > 0) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n >= 0) put_record(fds[1], 'D', std::string(buf, (size_t)n));
      } else if (finished) {
        break;
      }
    }
    sender.join();
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  std::string all = collect_child(fds[0], child, &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got.error = "child failed";
  for (size_t at = 0; at + 1 + sizeof(UINT32) <= all.size();) {
    char kind = all[at];
    UINT32 len;
    memcpy(&len, all.data() + at + 1, sizeof len);
    std::string text = all.substr(at + 1 + sizeof len, len);
    at += 1 + sizeof len + len;
    if (kind == 'S')
      got.skipped = text;
    else if (kind == 'E')
      got.error = text;
    else
      got.datagrams.push_back(text);
  }
  return got;
}

// "<13>", the 15-character time stamp "Mmm dd hh:mm:ss", " ", the ident,
// ": ", and the message. Returns the ident and the message.
bool split_datagram(const std::string &d, std::string &ident, std::string &message) {
  if (d.compare(0, 4, "<13>") != 0 || d.size() < 4 + 16) return false;
  std::string stamp = d.substr(4, 15);
  if (stamp[3] != ' ' || stamp[6] != ' ' || stamp[9] != ':' || stamp[12] != ':' || d[19] != ' ')
    return false;
  size_t colon = d.find(": ", 20);
  if (colon == std::string::npos) return false;
  ident = d.substr(20, colon - 20);
  message = d.substr(colon + 2);
  return true;
}

} // namespace

#define SKIP_OR_CHECK(got)                                                                         \
  do {                                                                                             \
    if (!(got).skipped.empty()) GTEST_SKIP() << (got).skipped;                                     \
    ASSERT_EQ((got).error, "");                                                                    \
  } while (0)

TEST(Syslog, LinesArriveUnchangedAsUserNotice) {
  const char *lines[] = {"plain line", "100% of %s and %n %d %%", "", "ends in newline\n"};
  Received got = run_with_syslog([&] {
    for (const char *line : lines) syslog_log(line);
  });
  SKIP_OR_CHECK(got);
  ASSERT_EQ(got.datagrams.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    std::string ident, message;
    ASSERT_TRUE(split_datagram(got.datagrams[i], ident, message)) << got.datagrams[i];
    EXPECT_EQ(ident, "UEFI");
    EXPECT_EQ(message, lines[i]);
  }
}

TEST(Syslog, WriteToLogAndDumpsReachTheLogWhenEnabled) {
  Received got = run_with_syslog([] {
    SetLogLevel(0x800);
    for (const char *name : {"File", "StdOut"}) {
      DebugTarget t = make_target(name, 0);
      SetTarget(&t);
    }
    DebugTarget log = make_target("Syslog", 1, "ignored");
    SetTarget(&log);
    WriteToLog(0x800, "usb", L"port %u reset, 50%% done", 3u);
    WriteToLog(0x7FF, "usb", L"below the threshold");
    const UINT8 bytes[] = {'%', 's', '%', 'n'};
    WriteBufferToLog(0x800, "dump", bytes, sizeof bytes);
    log.Enabled = 0;
    SetTarget(&log);
    WriteToLog(0x800, "usb", L"after disabling");
  });
  SKIP_OR_CHECK(got);
  const char *tags[] = {"usb", "dump", "dump"};
  const char *messages[] = {"port 3 reset, 50% done", "Logging buffer of size 4",
                            "0000: 25 73 25 6e %s%n"};
  ASSERT_EQ(got.datagrams.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    std::string ident, line;
    ASSERT_TRUE(split_datagram(got.datagrams[i], ident, line)) << got.datagrams[i];
    EXPECT_EQ(ident, "UEFI");
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    EXPECT_NE(line.find(std::string("] ") + tags[i] + ": "), std::string::npos) << line;
    EXPECT_EQ(message_of(line), messages[i]);
  }
}

TEST(Syslog, ConcurrentLinesAllCarryTheIdent) {
  constexpr int kThreads = 8, kLines = 200;
  Received got = run_with_syslog([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t] {
        std::string line = "thread " + std::to_string(t);
        for (int i = 0; i < kLines; i++) syslog_log(line.c_str());
      });
    for (auto &t : threads) t.join();
  });
  SKIP_OR_CHECK(got);
  EXPECT_EQ(got.datagrams.size(), (size_t)(kThreads * kLines));
  int wrong_ident = 0;
  for (auto &d : got.datagrams) {
    std::string ident, message;
    ASSERT_TRUE(split_datagram(d, ident, message)) << d;
    if (ident != "UEFI" && wrong_ident++ == 0) ADD_FAILURE() << d;
  }
  EXPECT_EQ(wrong_ident, 0);
}
