// Shared pieces of the fuzz harnesses: reading the input, recording the lines
// the targets are offered, the expected line prefix, and a record of every
// path the module hands to the file system.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "VornDebug.h"

// A failed check ends the run with a message, so libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *file, int line, const std::string &what);
#define FUZZ_CHECK(cond, what)                                                                     \
  do {                                                                                             \
    if (!(cond)) fuzz_fail(__FILE__, __LINE__, std::string(#cond ": ") + (what));                  \
  } while (0)

// Takes fields off the front of the input; past its end every field is zero.
class FuzzInput {
public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), left_(size) {}
  uint8_t u8() { return left_ ? (left_--, *data_++) : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | u8();
    return v;
  }
  std::string bytes(size_t n) {
    n = n < left_ ? n : left_;
    std::string out((const char *)data_, n);
    data_ += n;
    left_ -= n;
    return out;
  }
  const uint8_t *rest() const { return data_; }
  size_t left() const { return left_; }

private:
  const uint8_t *data_;
  size_t left_;
};

// Replaces the Log operation of every row with a recorder for the duration
// of one input. Each line is checked to be terminated within the composer's
// 600 bytes before it is copied.
class LineRecorder {
public:
  struct Line {
    int row;
    std::string text;
  };
  LineRecorder();
  ~LineRecorder();
  std::vector<Line> lines;

private:
  DebugTargetLogFn saved_[3];
};

inline constexpr size_t kLineMax = 599;

// The line's prefix as written by this thread in second t: "[" time "] ["
// thread "] ", time through the current LC_TIME.
std::string line_prefix(time_t t);

// Starts of a line written between the clock readings before and after:
// prefix, tag and ": ", each cut as the composer cuts them.
std::vector<std::string> expected_starts(time_t before, time_t after, const char *tag);

// Lines end at 599 bytes.
inline std::string cut(const std::string &s) { return s.substr(0, kLineMax); }

// Every path the module passes to open, stat, lstat, remove or rename while
// watching is on (the harness binaries wrap those calls at link time).
namespace path_watch {
void start();
std::vector<std::string> stop();
// Whether path, taken relative to the working directory when it is not
// absolute, is dir or lies below it (compared component by component).
bool inside(const std::string &path, const std::string &dir);
} // namespace path_watch

// A fresh directory for the harness's files, removed at exit.
std::string scratch_dir();
// Removes everything inside dir, subdirectories included.
void empty_dir(const std::string &dir);
