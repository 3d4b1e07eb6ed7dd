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
#include <syslog.h>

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

// Gives the child a /dev of its own holding only null and the log socket,
// a datagram socket or a listening stream socket. Returns the socket, or -1
// after reporting why not.
int make_log_socket(int report, int type) {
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

  int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (sock < 0 || bind(sock, (sockaddr *)&addr, sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(sock, 64) != 0)) {
    put_record(report, 'E', errno_text("binding /dev/log"));
    return -1;
  }
  return sock;
}

// Runs body(log socket, report) in a child with its own /dev/log and
// returns what it reported: 'D' records are the messages received.
Received run_in_child(int type, const std::function<void(int, int)> &body) {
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
    int sock = make_log_socket(fds[1], type);
    if (sock >= 0) body(sock, fds[1]);
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  std::string all = collect_child(fds[0], child, &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    got.error = "child failed with status " + std::to_string(status);
  for (size_t at = 0; at + 1 + sizeof(UINT32) <= all.size();) {
    char kind = all[at];
    UINT32 len;
    memcpy(&len, all.data() + at + 1, sizeof len);
    std::string text = all.substr(at + 1 + sizeof len, len);
    at += 1 + sizeof len + len;
    if (kind == 'S')
      got.skipped = text;
    else if (kind == 'E' && got.error.empty())
      got.error = text;
    else if (kind == 'D')
      got.datagrams.push_back(text);
  }
  return got;
}

// Runs send() in a child with its own /dev/log and returns every message
// that arrived there, in order: each datagram, or everything one stream
// connection carried. The child receives while send() runs on another
// thread, so senders never stall on a full queue.
Received run_with_syslog(const std::function<void()> &send, int type = SOCK_DGRAM) {
  return run_in_child(type, [&](int sock, int report) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      send();
      done = true;
    });
    std::vector<pollfd> open{{sock, POLLIN, 0}};
    std::vector<std::string> pending{""};
    char buf[2048];
    for (;;) {
      // Once the sender is done, everything it sent is already queued.
      bool finished = done;
      if (poll(open.data(), open.size(), finished ? 0 : 100) <= 0) {
        if (finished) break;
        continue;
      }
      for (size_t i = 0; i < open.size(); i++) {
        if (!open[i].revents) continue;
        if (type == SOCK_STREAM && i == 0) {
          int conn = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn >= 0) open.push_back({conn, POLLIN, 0}), pending.push_back("");
          continue;
        }
        ssize_t n = recv(open[i].fd, buf, sizeof buf, 0);
        if (type == SOCK_DGRAM) {
          if (n >= 0) put_record(report, 'D', std::string(buf, (size_t)n));
        } else if (n > 0) {
          pending[i].append(buf, (size_t)n);
        } else {
          put_record(report, 'D', pending[i]);
          close(open[i].fd);
          open.erase(open.begin() + (long)i);
          pending.erase(pending.begin() + (long)i);
          i--;
        }
      }
    }
    sender.join();
  });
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

namespace {

// The datagrams of syslog(3) after openlog("UEFI", 0, LOG_USER) and of the
// module, one pair per line and attempt, must be the same bytes. A pair
// whose two time stamps fall in different seconds is sent again.
void expect_same_bytes_as_glibc(int type) {
  std::string longest(599, 'x');
  const char *lines[] = {"plain line",        "100% of %s and %n %d %%", "",
                         "ends in newline\n", "tab\tand \xc3\xa9",       longest.c_str()};
  Received got = run_with_syslog(
      [&] {
        for (const char *zone : {"UTC", "<+0530>-5:30", "<-11>11"}) {
          setenv("TZ", zone, 1);
          tzset();
          // The module reads the local time once a second: a new zone shows
          // from the next second on.
          for (time_t now = time(nullptr); time(nullptr) == now;) usleep(1000);
          for (const char *line : lines)
            for (int attempt = 0; attempt < 5; attempt++) {
              time_t before = time(nullptr);
              openlog("UEFI", 0, LOG_USER);
              syslog(LOG_USER | LOG_NOTICE, "%s", line);
              closelog();
              syslog_log(line);
              if (time(nullptr) == before) break;
            }
        }
      },
      type);
  SKIP_OR_CHECK(got);
  ASSERT_EQ(got.datagrams.size() % 2, 0u);
  size_t resent = 0, same = 0;
  for (size_t i = 0; i < got.datagrams.size(); i += 2) {
    const std::string &glibc = got.datagrams[i], &module = got.datagrams[i + 1];
    if (glibc == module) {
      same++;
      continue;
    }
    // Only the time stamp ("<13>" then 15 characters) may differ.
    ASSERT_EQ(glibc.size(), module.size()) << glibc << "\n" << module;
    EXPECT_EQ(glibc.substr(0, 4) + glibc.substr(19), module.substr(0, 4) + module.substr(19));
    EXPECT_NE(glibc.substr(4, 15), module.substr(4, 15));
    resent++;
  }
  EXPECT_EQ(same, 3 * std::size(lines)) << "one identical pair per line and time zone";
  EXPECT_LE(resent, 3 * std::size(lines)) << "pairs resent across a second";
}

} // namespace

TEST(Syslog, DatagramIsByteForByteWhatGlibcSends) { expect_same_bytes_as_glibc(SOCK_DGRAM); }

TEST(Syslog, StreamReceiverGetsWhatGlibcSends) { expect_same_bytes_as_glibc(SOCK_STREAM); }

TEST(Syslog, HostsOwnSettingsSurviveConcurrentModuleLines) {
  constexpr int kLines = 500;
  Received got = run_with_syslog([] {
    openlog("myhost", LOG_PID, LOG_LOCAL0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; i++)
          if (t % 2)
            syslog(LOG_NOTICE, "host line %d", i);
          else
            syslog_log("module line");
      });
    for (auto &t : threads) t.join();
    syslog(LOG_NOTICE, "host line %d", kLines);
  });
  SKIP_OR_CHECK(got);
  int host = 0, module = 0;
  for (auto &d : got.datagrams) {
    // "<pri>", a 15-character time stamp and a space, the ident, ": ".
    size_t gt = d.find('>'), colon = d.find(": ");
    if (gt == std::string::npos || colon == std::string::npos || colon < gt + 17) {
      ADD_FAILURE() << "malformed: " << d;
      break;
    }
    std::string label = d.substr(0, gt + 1) + d.substr(gt + 17, colon - gt - 17);
    std::string text = d.substr(colon + 2);
    if (text == "module line" && label == "<13>UEFI") {
      module++;
    } else if (text.rfind("host line ", 0) == 0 && label.rfind("<133>myhost[", 0) == 0 &&
               label.back() == ']') {
      host++;
    } else {
      ADD_FAILURE() << "mislabelled: " << d;
      break;
    }
  }
  EXPECT_EQ(module, 2 * kLines);
  EXPECT_EQ(host, 2 * kLines + 1);
}

namespace {

// The state letter of one of this process's threads ('S' while it sleeps in
// a system call), or 0.
char thread_state(pid_t tid) {
  std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE *f = fopen(stat.c_str(), "r");
  if (!f) return 0;
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  const char *paren = strrchr(buf, ')');
  return paren && paren + 2 < buf + n ? paren[2] : 0;
}

} // namespace

TEST(Syslog, ForkReturnsWhileALineIsStuckOnAStalledReceiver) {
  Received got = run_in_child(SOCK_DGRAM, [](int sock, int report) {
    // Nobody receives: the queue fills and the sender blocks in its send.
    std::atomic<bool> stop{false}, exited{false};
    std::atomic<unsigned> sent{0};
    std::atomic<pid_t> sender_tid{0};
    std::thread sender([&] {
      sender_tid = (pid_t)syscall(SYS_gettid);
      while (!stop) {
        syslog_log("stalled");
        sent++;
      }
      exited = true;
    });
    // Blocked: asleep in the kernel twice over a millisecond with no line done.
    bool stuck = false;
    for (int i = 0; i < 10000 && !stuck; i++) {
      unsigned before = sent;
      stuck = sender_tid && thread_state(sender_tid) == 'S';
      usleep(1000);
      stuck = stuck && thread_state(sender_tid) == 'S' && sent == before;
    }
    if (!stuck) put_record(report, 'E', "the sender never blocked");
    alarm(10); // a fork that waits for the sender ends the child here
    pid_t forked = fork();
    if (forked == 0) _exit(7);
    int status = 0;
    waitpid(forked, &status, 0);
    alarm(60);
    put_record(report, 'D', "forked, child status " + std::to_string(WEXITSTATUS(status)));
    stop = true;
    char buf[2048];
    while (!exited) {
      pollfd p = {sock, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) (void)!recv(sock, buf, sizeof buf, 0);
    }
    sender.join();
  });
  SKIP_OR_CHECK(got);
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], "forked, child status 7");
}

// The row's result: EFI_SUCCESS for a line the receiver got, else
// EFI_DEVICE_ERROR with errno from the failed send.
TEST(Syslog, TheRowSaysWhetherTheSendFailed) {
  Received got = run_in_child(SOCK_DGRAM, [](int sock, int report) {
    auto expect = [&](const char *what, int error) {
      errno = 0;
      EFI_STATUS status = syslog_log("a line");
      int seen = errno;
      if (status != (error ? EFI_DEVICE_ERROR : EFI_SUCCESS) || (error && seen != error))
        put_record(report, 'E',
                   std::string(what) + ": status 0x" + hex(status) + ", errno " + strerror(seen));
    };
    expect("a receiver", 0);
    close(sock); // the socket file stays, with nobody behind it
    expect("a receiver that left", ECONNREFUSED);
    unlink("/dev/log");
    expect("no socket", ENOENT);
  });
  SKIP_OR_CHECK(got);
}
