// The time text against a wall clock the test sets: past 2038 on every
// target, and fresh at the start of each second.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include "test_support.h"

// The wall clock the module reads. Built with 64-bit time, this definition
// takes the name the C library's header gives time() (__time64 on 32-bit
// targets), so it interposes whichever the module calls. Negative: the real
// clock. Set and read on the test's one thread.
static long long fake_now = -1;
extern "C" time_t time(time_t *out) {
  time_t now = (time_t)fake_now;
  if (fake_now < 0) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out) *out = now;
  return now;
}

// The time text of the line the File row received.
static std::string time_of_line(LineCapture &capture) {
  WriteToLog(0x800, "clk", L"tick");
  auto lines = capture.texts(1);
  if (lines.empty()) return "no line";
  std::string line = lines.back();
  return line.substr(1, line.find(']') - 1);
}

TEST(Clock, TimeTextPast2038AndAtEachNewSecond) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  setlocale(LC_ALL, "C");
  SetLogLevel(0);
  default_targets();
  LineCapture capture;
  const long long noon_2040 = 2209032000; // 2040-01-01 12:00:00 UTC
  static const struct {
    long long now;
    const char *text;
  } steps[] = {
      {noon_2040, "12:00:00 01/01/40"},
      {noon_2040, "12:00:00 01/01/40"},
      {noon_2040 + 1, "12:00:01 01/01/40"}, // the first line of a new second
      {noon_2040 + 1, "12:00:01 01/01/40"},
      {noon_2040 + 3599, "12:59:59 01/01/40"},
      {noon_2040 + 3600, "13:00:00 01/01/40"},
      {noon_2040 - 1, "11:59:59 01/01/40"}, // a clock set back
      {2147483647, "03:14:07 01/19/38"},    // the last second of 32-bit time
      {2147483648, "03:14:08 01/19/38"},
  };
  for (const auto &step : steps) {
    fake_now = step.now;
    EXPECT_EQ(time_of_line(capture), step.text) << "at " << step.now;
  }
}
