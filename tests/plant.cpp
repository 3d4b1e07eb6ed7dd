// The calls plant.h takes over. Built with 64-bit time, time and
// localtime_r take the names the C library's header gives them (__time64 and
// __localtime64_r on 32-bit targets), so they interpose whichever the module
// calls.
#include "plant.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plant {
long long clock_now = -1;
std::atomic<int> clock_step{0};
std::atomic<int> localtime_calls{0};
std::function<int()> on_poll;
std::function<bool(int)> on_blocking_flock;
std::function<void(int)> on_connected;
std::atomic<int> remove_calls{0};
std::atomic<ino_t> tear_inode{0};
size_t tear_keep;
std::function<void()> after_tear;
} // namespace plant

template <typename Fn> static Fn next(const char *name) { return (Fn)dlsym(RTLD_NEXT, name); }

extern "C" time_t time(time_t *out) {
  time_t now = (time_t)(plant::clock_now + plant::clock_step.load(std::memory_order_relaxed));
  if (plant::clock_now < 0) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out) *out = now;
  return now;
}

extern "C" struct tm *localtime_r(const time_t *t, struct tm *out) {
  plant::localtime_calls++;
  return gmtime_r(t, out);
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
  if (plant::on_poll) {
    int result = plant::on_poll();
    if (result != -2) return result;
  }
  return real(fds, n, timeout);
}

extern "C" int flock(int fd, int how) {
  static auto real = next<int (*)(int, int)>("flock");
  if (!(how & LOCK_NB) && plant::on_blocking_flock && plant::on_blocking_flock(how)) {
    errno = EINTR;
    return -1;
  }
  return real(fd, how);
}

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  static auto real = next<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
  int result = real(fd, addr, len);
  if (result == 0 && plant::on_connected) plant::on_connected(fd);
  return result;
}

extern "C" int remove(const char *path) {
  static auto real = next<int (*)(const char *)>("remove");
  plant::remove_calls++;
  return real(path);
}

extern "C" ssize_t write(int fd, const void *data, size_t size) {
  static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  ino_t tear = plant::tear_inode.load();
  struct stat st;
  if (tear != 0 && size > plant::tear_keep && fstat(fd, &st) == 0 && st.st_ino == tear &&
      plant::tear_inode.exchange(0) == tear) {
    ssize_t written = real(fd, data, plant::tear_keep);
    if (plant::after_tear) plant::after_tear();
    return written;
  }
  return real(fd, data, size);
}
