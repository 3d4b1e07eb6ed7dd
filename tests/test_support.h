// Shared helpers for tests that observe the module's lines.
#pragma once

#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "VornDebug.h"

// Replaces the Log operation of every row with a recorder, so tests see each
// line, the row it was offered to and the buffer's address. Restores on exit.
class LineCapture {
public:
  struct Line {
    int row;
    std::string text;
    const char *buffer;
  };

  LineCapture() {
    active_ = this;
    for (int i = 0; i < 3; i++) saved_[i] = plugins[i].Log;
    plugins[0].Log = &record<0>;
    plugins[1].Log = &record<1>;
    plugins[2].Log = &record<2>;
  }
  ~LineCapture() {
    for (int i = 0; i < 3; i++) plugins[i].Log = saved_[i];
    active_ = nullptr;
  }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  std::vector<std::string> texts(int row) {
    std::vector<std::string> out;
    for (auto &l : lines())
      if (l.row == row) out.push_back(l.text);
    return out;
  }

private:
  template <int Row> static EFI_STATUS record(const char *line) {
    std::lock_guard<std::mutex> hold(active_->lock_);
    active_->lines_.push_back({Row, line, line});
    return EFI_SUCCESS;
  }

  static inline LineCapture *active_;
  DebugTargetLogFn saved_[3];
  std::mutex lock_;
  std::vector<Line> lines_;
};

inline std::string hex(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

inline std::string time_text(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%X %x", &local);
  return buf;
}

// The prefix a line written now by this thread carries. A line's second lies
// between two readings of the clock taken around the call; pass both.
inline bool has_prefix(const std::string &line, time_t before, time_t after,
                       const std::string &tag) {
  std::string tail = "] [" + hex((unsigned long)syscall(SYS_gettid)) + "] " + tag + ": ";
  for (time_t t = before; t <= after; t++) {
    std::string prefix = "[" + time_text(t) + tail;
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The message part of a line: everything after the first ": " past the prefix.
inline std::string message_of(const std::string &line) {
  size_t tag_end = line.find("] ", line.find("] [") + 3);
  size_t colon = line.find(": ", tag_end + 2);
  return colon == std::string::npos ? std::string() : line.substr(colon + 2);
}

inline DebugTarget make_target(const char *name, UINT8 enabled, const char *setting = "") {
  DebugTarget t;
  memset(&t, 0, sizeof t);
  memcpy(t.Name, name, strnlen(name, sizeof t.Name));
  t.Enabled = enabled;
  memcpy(t.Setting, setting, strnlen(setting, sizeof t.Setting));
  return t;
}

// Targets as on a fresh module: only File enabled, at its default path.
inline void default_targets() {
  for (const char *name : {"StdOut", "Syslog"}) {
    DebugTarget t = make_target(name, 0);
    SetTarget(&t);
  }
  DebugTarget file = make_target("File", 1, "/tmp/zov.log");
  SetTarget(&file);
}
