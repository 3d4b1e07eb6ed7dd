// Captures what the process writes to standard output (fd 1) through a pipe.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

// While alive, fd 1 is the write end of a pipe that a reader thread drains,
// so writers never block on a full pipe. finish() puts fd 1 back and returns
// everything written in between.
class StdoutCapture {
public:
  StdoutCapture() {
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return;
    saved_ = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(read_end_, buf, sizeof buf);
        if (n > 0)
          text_.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR)
          break;
      }
    });
  }
  ~StdoutCapture() { finish(); }

  std::string finish() {
    if (saved_ < 0) return text_;
    fflush(stdout);
    // Closing the last write end ends the reader at EOF.
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    reader_.join();
    close(read_end_);
    return text_;
  }

private:
  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};
