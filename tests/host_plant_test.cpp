// The module inside a host, under conditions the tests plant: a thread's
// own cancellation settings, signal handlers whose lines nest in a line, a
// fork from inside a line, a wait or write cut short by a handler, and a
// system log that hangs up at once.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "plant.h"
#include "private_mounts.h"
#include "scratch.h"
#include "stdout_capture.h"
#include "test_support.h"

namespace {

struct CancelMode {
  int state, type;
  bool operator==(const CancelMode &other) const {
    return state == other.state && type == other.type;
  }
};

CancelMode cancel_mode() {
  CancelMode mode;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mode.state);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &mode.type);
  pthread_setcanceltype(mode.type, nullptr);
  pthread_setcancelstate(mode.state, nullptr);
  return mode;
}

// Enables the named target alone; the File row points nowhere.
void only_target(const char *name) {
  for (const char *row : {"StdOut", "File", "Syslog"}) {
    DebugTarget t =
        make_target(row, strcmp(row, name) == 0, strcmp(row, "File") == 0 ? "/nonexistent/x" : "");
    SetTarget(&t);
  }
}

} // namespace

// Every operation that defers cancellation while it holds something hands
// the thread back with the state and type it came with.
TEST(HostPlant, CancelStateAndTypeComeBackFromEveryOperation) {
  ScratchDir dir;
  SetLogLevel(0);
  default_targets();
  log_to(dir / "cancel.log");
  static const UINT8 bytes[3] = {1, 2, 3};
  struct {
    const char *name;
    void (*run)();
  } operations[] = {
      {"WriteToLog", [] { WriteToLog(0x800, "cnl", L"line"); }},
      {"WriteBufferToLog", [] { WriteBufferToLog(0x800, "cnl", bytes, sizeof bytes); }},
      {"GetTargets",
       [] {
         UINT32 count;
         DebugTarget *targets;
         if (GetTargets(&count, &targets) == EFI_SUCCESS) free(targets);
       }},
      {"SetTarget",
       [] {
         DebugTarget out = make_target("StdOut", 0);
         SetTarget(&out);
       }},
  };
  for (int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE})
    for (int type : {PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS})
      for (auto &op : operations) {
        CancelMode before{state, type}, after{-1, -1};
        std::thread([&] {
          pthread_setcancelstate(state, nullptr);
          pthread_setcanceltype(type, nullptr);
          op.run();
          op.run();
          after = cancel_mode();
          pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
        }).join();
        EXPECT_TRUE(after == before)
            << op.name << ": state " << state << " type " << type << " came back as state "
            << after.state << " type " << after.type;
      }
  // Four modes, each with two lines and two dumps of a header and a row.
  std::string log = read_file(dir / "cancel.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4 * (2 + 2 * 2)) << log;
}

namespace {

// Rows whose Log records what reached them and, for the outer line, runs the
// handler twice from inside the row chosen to be interrupted. The records
// are plain arrays: the handler's lines are recorded inside the handler.
struct Reached {
  int row;
  char line[160];
};
Reached reached[16];
int reached_count;
int interrupted_row;
int nested_lines;

void handler_line(int) { WriteToLog(0x800, "sig", L"nested %d", nested_lines++); }

template <int Row> EFI_STATUS record_and_interrupt(const char *line) {
  if (reached_count < 16) {
    Reached &r = reached[reached_count++];
    r.row = Row;
    strncpy(r.line, line, sizeof r.line - 1);
  }
  if (Row == interrupted_row && strstr(line, "] out: outer")) {
    raise(SIGUSR1);
    raise(SIGUSR1);
  }
  return EFI_SUCCESS;
}

} // namespace

// A handler's line goes at once to every row but the one its interrupted
// line is inside, and so does the next handler's: the first one leaving its
// own rows must not free the interrupted row. There both are held, and
// written after the interrupted line, in the order they came.
TEST(HostPlant, NestedHandlerLinesAreHeldForTheInterruptedRowOnly) {
  SetLogLevel(0);
  for (const char *name : {"StdOut", "File", "Syslog"}) {
    DebugTarget on = make_target(name, 1, strcmp(name, "File") == 0 ? "/nonexistent/x" : "");
    SetTarget(&on);
  }
  DebugTargetLogFn saved[3] = {plugins[0].Log, plugins[1].Log, plugins[2].Log};
  plugins[0].Log = record_and_interrupt<0>;
  plugins[1].Log = record_and_interrupt<1>;
  plugins[2].Log = record_and_interrupt<2>;
  struct sigaction action = {}, previous;
  action.sa_handler = handler_line;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (int row = 0; row < 3; row++) {
    reached_count = 0;
    interrupted_row = row;
    nested_lines = 0;
    WriteToLog(0x800, "out", L"outer");
    std::string seen, expected = "0:outer 1:outer 2:outer ";
    std::vector<std::pair<int, std::string>> messages;
    for (int i = 0; i < reached_count; i++)
      messages.push_back({reached[i].row, message_of(reached[i].line)});
    for (auto &[at, message] : messages)
      if (message == "outer") seen += std::to_string(at) + ":" + message + " ";
    for (int nested = 0; nested < 2; nested++)
      for (int other = 0; other < 3; other++)
        if (other != row)
          expected += std::to_string(other) + ":nested " + std::to_string(nested) + " ";
    for (int nested = 0; nested < 2; nested++)
      expected += std::to_string(row) + ":nested " + std::to_string(nested) + " ";
    for (auto &[at, message] : messages)
      if (message != "outer") seen += std::to_string(at) + ":" + message + " ";
    EXPECT_EQ(seen, expected) << "handlers run inside row " << row;
  }
  sigaction(SIGUSR1, &previous, nullptr);
  for (int i = 0; i < 3; i++) plugins[i].Log = saved[i];
}

// A later handler's line of a thread reaches each row after the earlier
// ones that are held for it, even where it could write at once: the row is
// free again, or the held line has not reached it yet.
namespace {
std::string order_rows[3];
std::atomic<int> stdout_holder_step; // 1: take stdout's lock, 2: taken, 3: free it, 4: freed
void order_line(int signal) {
  WriteToLog(0x800, "sig", signal == SIGUSR1 ? L"first" : signal == SIGUSR2 ? L"second" : L"third");
}
void step_to(int step) {
  stdout_holder_step = step;
  while (stdout_holder_step != step + 1) sched_yield();
}
// All rows record. The outer line's handler comes in row 2; a second
// handler inside the first one's line in row 1, so its line is held for rows
// 1 and 2; a third inside that held line's write to row 1. The third line
// must wait in row 2 for the two lines held there.
template <int Row> EFI_STATUS record_in_order(const char *line) {
  std::string message = message_of(line);
  order_rows[Row] += message + " ";
  if (Row == 2 && message == "outer") raise(SIGUSR1);
  if (Row == 1 && message == "first") raise(SIGUSR2);
  if (Row == 1 && message == "second") raise(SIGURG);
  return EFI_SUCCESS;
}
// Row 0 is the real StdOut. Another thread holds stdout while the first
// handler's line comes (in row 1), so that line is held for StdOut; it lets
// go before the second (in row 2), whose try then succeeds.
template <int Row> EFI_STATUS record_around_stdout(const char *line) {
  std::string message = message_of(line);
  order_rows[Row] += message + " ";
  if (message != "outer") return EFI_SUCCESS;
  if (Row == 1) step_to(1), raise(SIGUSR1);
  if (Row == 2) step_to(3), raise(SIGUSR2);
  return EFI_SUCCESS;
}
} // namespace

TEST(HostPlant, HandlerLinesReachEachRowInTheOrderTheyWereWritten) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "its recording rows build strings inside signal handlers, which "
                  "ThreadSanitizer reports";
#endif
  SetLogLevel(0);
  for (const char *name : {"StdOut", "File", "Syslog"}) {
    DebugTarget on = make_target(name, 1, strcmp(name, "File") == 0 ? "/nonexistent/x" : "");
    SetTarget(&on);
  }
  DebugTargetLogFn saved[3] = {plugins[0].Log, plugins[1].Log, plugins[2].Log};
  struct sigaction action = {}, previous[3];
  action.sa_handler = order_line;
  sigemptyset(&action.sa_mask);
  const int signals[3] = {SIGUSR1, SIGUSR2, SIGURG};
  for (int i = 0; i < 3; i++) ASSERT_EQ(sigaction(signals[i], &action, &previous[i]), 0);

  // A held line still on its way through the rows.
  for (auto &row : order_rows) row.clear();
  plugins[0].Log = record_in_order<0>;
  plugins[1].Log = record_in_order<1>;
  plugins[2].Log = record_in_order<2>;
  WriteToLog(0x800, "out", L"outer");
  EXPECT_EQ(order_rows[0], "outer first second third ");
  EXPECT_EQ(order_rows[1], "outer first second third ");
  EXPECT_EQ(order_rows[2], "outer second first third ");

  // A held line whose row is free again before the next handler's line.
  for (auto &row : order_rows) row.clear();
  plugins[0].Log = saved[0];
  plugins[1].Log = record_around_stdout<1>;
  plugins[2].Log = record_around_stdout<2>;
  stdout_holder_step = 0;
  std::thread holder([] {
    while (stdout_holder_step != 1) sched_yield();
    flockfile(stdout);
    stdout_holder_step = 2;
    while (stdout_holder_step != 3) sched_yield();
    funlockfile(stdout);
    stdout_holder_step = 4;
  });
  StdoutCapture capture;
  WriteToLog(0x800, "out", L"outer");
  holder.join();
  std::string printed = capture.finish();
  size_t first = printed.find("sig: first\n"), second = printed.find("sig: second\n");
  EXPECT_NE(first, std::string::npos) << printed;
  EXPECT_NE(second, std::string::npos) << printed;
  EXPECT_LT(first, second) << "stdout has the second handler's line first:\n" << printed;
  EXPECT_EQ(order_rows[1], "outer first second ");
  EXPECT_EQ(order_rows[2], "first outer second ");

  for (int i = 0; i < 3; i++) sigaction(signals[i], &previous[i], nullptr);
  for (int i = 0; i < 3; i++) plugins[i].Log = saved[i];
  default_targets();
}

// fork() from inside a line (as from a handler that interrupted it): the
// child finishes that line and can fork again, the parent goes on too.
TEST(HostPlant, ChildForkedInsideALineCanForkAgain) {
  ScratchDir dir;
  std::string path = dir / "forked.log";
  SetLogLevel(0);
  default_targets();
  log_to(path);
  WriteToLog(0x800, "frk", L"first");
  // Past the rotation size without writing it: the next line rotates, and
  // waits for the exclusive lock, where the fork comes.
  ASSERT_EQ(truncate(path.c_str(), 524288 + 1), 0);
  static bool in_child;
  static int child_status = -1;
  plant::on_blocking_flock = [](int how) {
    if (!(how & LOCK_EX) || in_child || child_status != -1) return false;
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      in_child = true;
      alarm(20); // a child whose next fork waits for ever fails the test
      return false;
    }
    waitpid(child, &child_status, 0);
    return false;
  };
  alarm(60);
  WriteToLog(0x800, "frk", L"forked inside");
  if (in_child) {
    plant::on_blocking_flock = nullptr;
    pid_t again = fork();
    if (again == 0) _exit(0);
    int status = -1;
    _exit(again > 0 && waitpid(again, &status, 0) == again && status == 0 ? 0 : 1);
  }
  plant::on_blocking_flock = nullptr;
  WriteToLog(0x800, "frk", L"after the child");
  alarm(0);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0)
      << "child status " << child_status;
  std::string lines = read_file(path) + read_file(path + ".1");
  EXPECT_NE(lines.find("] frk: after the child\n"), std::string::npos) << lines;
}

// A blocking flock cut short by a handler (EINTR) is taken again: the line
// waits for the lock another process holds instead of going in without it.
TEST(HostPlant, FlockCutShortByAHandlerIsTakenAgain) {
  ScratchDir dir;
  std::string path = dir / "held.log";
  SetLogLevel(0);
  default_targets();
  log_to(path);
  WriteToLog(0x800, "lck", L"first");
  int held = open(path.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<int> blocking_calls{0};
  plant::on_blocking_flock = [&](int) { return ++blocking_calls == 1; };
  std::atomic<bool> done{false};
  alarm(60);
  std::thread writer([&] {
    WriteToLog(0x800, "lck", L"held line");
    done = true;
  });
  while (blocking_calls < 2 && !done) sched_yield();
  bool written_under_the_lock = done || read_file(path).find("held line") != std::string::npos;
  flock(held, LOCK_UN);
  close(held);
  writer.join();
  alarm(0);
  plant::on_blocking_flock = nullptr;
  EXPECT_FALSE(written_under_the_lock) << "the line did not wait for the lock again";
  std::string content = read_file(path);
  EXPECT_EQ(content.find("held line"), content.rfind("held line")) << content;
  EXPECT_NE(content.find("] lck: held line\n"), std::string::npos) << content;
}

// Standard output is a full non-blocking pipe; the wait for room is cut
// short by a handler, and the reader empties the pipe during the next wait.
// The line still goes out, whole, after what was already in the pipe.
TEST(HostPlant, PollCutShortByAHandlerWaitsAgain) {
  SetLogLevel(0);
  only_target("StdOut");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::string filler;
  for (size_t chunk = 4096; chunk > 0; chunk /= 2)
    for (std::string part(chunk, 'f'); write(fds[1], part.data(), chunk) == (ssize_t)chunk;)
      filler += part;
  std::string drained;
  auto drain = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) drained.append(buf, (size_t)n);
  };
  int polls = 0;
  plant::on_poll = [&] {
    if (++polls == 1) {
      errno = EINTR;
      return -1;
    }
    if (polls == 2) drain();
    return -2;
  };
  fflush(stdout);
  int saved = dup(1);
  dup2(fds[1], 1);
  WriteToLog(0x800, "pol", L"after a cut-short wait");
  dup2(saved, 1);
  close(saved);
  plant::on_poll = nullptr;
  drain();
  close(fds[0]);
  close(fds[1]);
  EXPECT_GE(polls, 2);
  ASSERT_GT(drained.size(), filler.size());
  EXPECT_EQ(drained.compare(0, filler.size(), filler), 0);
  std::string line = drained.substr(filler.size());
  EXPECT_EQ(message_of(line), "after a cut-short wait\n") << line;
}

// A system log on a stream socket that accepts each connection and closes
// it at once: the host lives on (no SIGPIPE), and lines arrive again once
// the receiver reads, whole also when the socket takes the first send in
// part.
TEST(HostPlant, StreamReceiverThatHangsUpAtOnceLeavesTheHostAlive) {
  PrivateMounts run = run_with_private_mounts([] {
    ASSERT_TRUE(mount_tmpfs("/dev", "size=64k,mode=755"));
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ASSERT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    signal(SIGPIPE, SIG_DFL);
    SetLogLevel(0);
    only_target("Syslog");
    plant::on_connected = [listener](int) {
      int peer = accept(listener, nullptr, nullptr);
      if (peer >= 0) close(peer);
    };
    for (int i = 0; i < 3; i++) WriteToLog(0x800, "pipe", L"to a closed peer %d", i);
    plant::on_connected = nullptr;
    std::string received;
    std::thread reader([&] {
      int peer = accept(listener, nullptr, nullptr);
      char buf[1024];
      for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) received.append(buf, (size_t)n);
      close(peer);
    });
    plant::stream_send_keep = 10;
    WriteToLog(0x800, "pipe", L"to a reading peer");
    reader.join();
    EXPECT_EQ(plant::stream_send_keep.load(), 0u) << "the send was not cut short";
    // "<13>", the stamp, " UEFI: ", the line, and its NUL only at the end.
    ASSERT_GT(received.size(), 27u) << received;
    EXPECT_EQ(received.substr(0, 4), "<13>");
    EXPECT_EQ(received.substr(19, 8), " UEFI: [");
    EXPECT_EQ(received.find('\0'), received.size() - 1);
    std::string tail = "] pipe: to a reading peer";
    tail += '\0';
    EXPECT_EQ(received.substr(received.size() - tail.size()), tail) << received;
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.status, 0) << (run.status > 128
                                   ? "killed by signal " + std::to_string(run.status - 128)
                                   : "");
}

// Standard output's write is cut short by a handler, before it wrote anything
// (EINTR) or after part of the line: the line goes on where it stopped and
// arrives whole, once.
TEST(HostPlant, StdoutWriteCutShortGoesOnWhereItStopped) {
  SetLogLevel(0);
  only_target("StdOut");
  for (size_t keep : {0, 1, 12}) {
    SCOPED_TRACE(std::to_string(keep) + " bytes written before the cut");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat st;
    ASSERT_EQ(fstat(fds[1], &st), 0);
    plant::cut_inode = st.st_ino;
    plant::cut_keep = keep;
    fflush(stdout);
    int saved = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    plant::cut_armed = true;
    WriteToLog(0x800, "cut", L"written across a cut");
    bool cut = !plant::cut_armed.exchange(false);
    dup2(saved, 1); // the pipe's last write end goes: the reader sees its end
    close(saved);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    close(fds[0]);
    EXPECT_TRUE(cut) << "the write was not cut short";
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    EXPECT_EQ(got[0], '[') << got;
    EXPECT_EQ(message_of(got), "written across a cut\n") << got;
  }
}
