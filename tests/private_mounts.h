// Runs checks in a forked child whose mount namespace is its own, so that it
// may mount a small tmpfs, or one over /dev, that nobody else sees; the mounts
// go away with the child.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct PrivateMounts {
  std::string skipped; // why the namespace could not be made; body did not run
  int status = -1;     // the child's exit status: 0 when body's checks held
};

// body runs in the child with gtest's assertions; their messages show in the
// test's output, and any failure makes the child's status nonzero.
inline PrivateMounts run_with_private_mounts(const std::function<void()> &body) {
  PrivateMounts result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.skipped = std::string("pipe: ") + strerror(errno);
    return result;
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string why;
    if (geteuid() != 0)
      why = "needs root to make a private mount namespace";
    else if (unshare(CLONE_NEWNS) != 0)
      why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why = std::string("making mounts private: ") + strerror(errno);
    if (!why.empty()) {
      (void)!write(fds[1], why.data(), why.size());
      _exit(0);
    }
    close(fds[1]);
    alarm(300); // a stuck child fails the test instead of hanging it
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  close(fds[1]);
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;)
    if (n > 0)
      result.skipped.append(buf, (size_t)n);
    else if (errno != EINTR)
      break;
  close(fds[0]);
  int ws = 0;
  while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return result;
}

// Mounts a tmpfs of the given options at dir (in a private namespace).
inline bool mount_tmpfs(const std::string &dir, const char *options) {
  return mount("vornlog-test", dir.c_str(), "tmpfs", MS_NOSUID, options) == 0;
}
