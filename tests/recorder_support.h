// What the recorder's tests share: a module initialised with its rings in a
// scratch directory, vornlog run on them, and forked children to kill.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_vornlog.h"
#include "scratch.h"
#include "test_support.h"

extern char **environ;

namespace recorder_support {

// Sets the variables (nullptr: unset) and initialises the module, with its
// rings in dir and the log file there too.
inline void init_recorder(const ScratchDir &dir, const char *recorder,
                          const char *trigger = nullptr) {
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("vornDebugLevel", "800", 1);
  setenv("vornDebugFile", (dir / "zov.log").c_str(), 1);
  unsetenv("vornDebugTargets");
  unsetenv("vornDebugTags");
  const char *names[] = {"vornDebugRecorder", "vornDebugRecorderTrigger"};
  const char *values[] = {recorder, trigger};
  for (int i = 0; i < 2; i++) {
    if (values[i])
      setenv(names[i], values[i], 1);
    else
      unsetenv(names[i]);
  }
  ASSERT_EQ(VornDebugInitLinux(), EFI_SUCCESS);
}

inline std::string ring_of(const ScratchDir &dir, pid_t pid) {
  return dir / ("vorndebug-" + std::to_string(geteuid()) + "-" + std::to_string(pid) + ".ring");
}

// vornlog with args, its rings looked for in dir.
inline Outcome vornlog(const ScratchDir &dir, const std::vector<std::string> &args) {
  auto keep = [](const char *e) {
    return strncmp(e, "vornDebug", 9) != 0 && strncmp(e, "XDG_RUNTIME_DIR=", 16) != 0;
  };
  return run_vornlog(args, keep, {"XDG_RUNTIME_DIR=" + dir.path()}, dir.path());
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// A forked child that runs body, then tells the parent through a pipe and
// waits to be killed, or, with exit_after, exits at the parent's word.
struct Child {
  pid_t pid = -1;
  int ready[2] = {-1, -1}, go[2] = {-1, -1};

  template <typename Body> void start(Body body) {
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only the parent's ends keep the pipes open, so the child ends with it.
      close(ready[0]);
      close(go[1]);
      body();
      char c = 'r';
      (void)!write(ready[1], &c, 1);
      if (read(go[0], &c, 1) == 1) exit(0);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
  }
  int kill_it() {
    kill(pid, SIGKILL);
    return wait_it();
  }
  int exit_it() {
    char c = 'g';
    (void)!write(go[1], &c, 1);
    return wait_it();
  }
  int wait_it() {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    close(go[1]);
    return ws;
  }
};

// A line of this shape, whole: "[time date] [tid] tag: message", the thread
// id in hexadecimal.
inline bool whole_line(const std::string &line, const std::string &tag,
                       const std::string &message) {
  size_t time_end = line.find("] [");
  if (line.empty() || line[0] != '[' || time_end == std::string::npos || time_end < 2) return false;
  size_t tid = time_end + 3, tid_end = line.find("] ", tid);
  if (tid_end == std::string::npos || tid_end == tid ||
      line.find_first_not_of("0123456789abcdef", tid) != tid_end)
    return false;
  return line.substr(tid_end + 2) == tag + ": " + message;
}

} // namespace recorder_support
using namespace recorder_support;
