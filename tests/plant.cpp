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
std::atomic<long> zone_offset{0};
std::function<int()> on_poll;
std::function<bool(int)> on_blocking_flock;
std::function<void(int)> on_connected;
std::atomic<int> remove_calls{0};
ino_t cut_inode;
size_t cut_keep;
std::atomic<bool> cut_armed{false};
std::function<void()> after_cut;
std::atomic<size_t> stream_send_keep{0};
} // namespace plant

// RTLD_NEXT searches the objects after this one, so it finds the definition that the wrapper here
// hides. Calling the function by its plain name would enter the wrapper again.
template <typename Fn> static Fn next(const char *name) { return (Fn)dlsym(RTLD_NEXT, name); }

extern "C" time_t time(time_t *out) {
  time_t now = (time_t)(plant::clock_now + plant::clock_step.load(std::memory_order_relaxed));
  // On the real clock the step is ignored. With clock_now 1000 and clock_step 5 the result is
  // 1005.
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
  long offset = plant::zone_offset;
  time_t shifted = *t + offset;
  if (!gmtime_r(&shifted, out)) return nullptr;
  out->tm_gmtoff = offset;
  out->tm_zone = offset ? "PLT" : "GMT";
  return out;
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
  if (plant::on_poll) {
    int result = plant::on_poll();
    // poll itself returns -1 or more, so -2 cannot be mistaken for a result.
    if (result != -2) return result;
  }
  return real(fds, n, timeout);
}

extern "C" int flock(int fd, int how) {
  static auto real = next<int (*)(int, int)>("flock");
  // An unlock carries no LOCK_NB either, so the hook sees it too and must tell it apart by how.
  if (!(how & LOCK_NB) && plant::on_blocking_flock && plant::on_blocking_flock(how)) {
    errno = EINTR;
    return -1;
  }
  return real(fd, how);
}

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  static auto real = next<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
  int result = real(fd, addr, len);
  // A nonblocking connect still in progress returns -1 and does not run the hook.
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
  struct stat st;
  // The exchange comes last, so writes that are short or go to other files leave the cut armed,
  // and of two threads racing here only one is cut.
  if (plant::cut_armed && size > plant::cut_keep && fstat(fd, &st) == 0 &&
      st.st_ino == plant::cut_inode && plant::cut_armed.exchange(false)) {
    ssize_t written = -1;
    if (plant::cut_keep)
      written = real(fd, data, plant::cut_keep);
    else
      errno = EINTR;
    // The hook may make calls that change errno, yet the caller must see the value that belongs to
    // this write.
    int saved = errno;
    if (plant::after_cut) plant::after_cut();
    errno = saved;
    return written;
  }
  return real(fd, data, size);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
  static auto real = next<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
  int type = 0;
  socklen_t len = sizeof type;
  size_t keep = plant::stream_send_keep;
  // Sends on other socket types pass whole and leave the limit armed. The exchange lets one thread
  // alone use it up.
  if (keep == 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
      plant::stream_send_keep.exchange(0) == 0)
    return real(fd, message, flags);
  struct iovec part[8];
  // Only the copied header and the local parts are shortened, so the caller's message stays intact
  // for sending the rest.
  struct msghdr shorter = *message;
  size_t count = 0;
  // With keep 10 and buffers of 6 and 8 bytes, the parts become 6 and 4, and the loop ends with
  // count 2.
  for (; count < message->msg_iovlen && count < 8 && keep > 0; count++) {
    part[count] = message->msg_iov[count];
    if (part[count].iov_len > keep) part[count].iov_len = keep;
    keep -= part[count].iov_len;
  }
  shorter.msg_iov = part;
  shorter.msg_iovlen = count;
  return real(fd, &shorter, flags);
}
