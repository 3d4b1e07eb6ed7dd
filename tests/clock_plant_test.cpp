// The per-second time texts against a clock the test sets: one local time
// per second however many lines and seconds go by, the right text under
// threads that refresh it together, and the system log's stamp on every
// kind of date.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "plant.h"
#include "private_mounts.h"
#include "test_support.h"

namespace {

void utc_and_c_locale() {
  setenv("TZ", "UTC", 1);
  tzset();
  setlocale(LC_ALL, "C");
}

std::string formatted(long long when, const char *format) {
  time_t t = (time_t)when;
  struct tm utc;
  gmtime_r(&t, &utc);
  char buf[64];
  strftime(buf, sizeof buf, format, &utc);
  return buf;
}

// The time text of a line, between its '[' and the first ']'.
std::string time_part(const std::string &line) { return line.substr(1, line.find(']') - 1); }

long long utc(int year, int month, int day, int hour, int min, int sec) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return (long long)timegm(&t);
}

} // namespace

TEST(TimeCache, OneLocalTimePerSecondOverManySeconds) {
  utc_and_c_locale();
  SetLogLevel(0);
  default_targets();
  LineCapture capture;
  const long long noon_2040 = utc(2040, 1, 1, 12, 0, 0);
  const long long seconds[] = {noon_2040,     noon_2040 + 1,  noon_2040 + 2,
                               noon_2040 + 3, noon_2040 + 60, noon_2040 - 5,
                               2147483647LL,  2147483648LL,   4294967296LL + noon_2040 % 86400,
                               noon_2040};
  size_t seen = 0;
  for (long long second : seconds) {
    SCOPED_TRACE("at " + std::to_string(second));
    plant::clock_now = second;
    std::string expected = formatted(second, "%X %x");
    plant::localtime_calls = 0;
    for (int i = 0; i < 4; i++) WriteToLog(0x800, "clk", L"tick %d", i);
    EXPECT_EQ(plant::localtime_calls.load(), 1);
    auto lines = capture.texts(1);
    ASSERT_EQ(lines.size(), seen + 4);
    for (; seen < lines.size(); seen++) EXPECT_EQ(time_part(lines[seen]), expected);
  }
  plant::clock_now = -1;
}

// Three threads log while the clock moves on every few dozen lines, so that
// several of them find the texts stale at once and build and publish them
// together. Each line carries a second the clock showed during its call,
// and the texts are built about once per thread and second, not per line.
TEST(TimeCache, ThreadsRefreshingTogetherKeepEveryLineRight) {
  utc_and_c_locale();
  SetLogLevel(0);
  default_targets();
  LineCapture capture;
  constexpr int kThreads = 3, kLines = 300, kStepEvery = 40;
  const long long start = utc(2040, 3, 1, 23, 59, 50);
  plant::clock_now = start;
  WriteToLog(0x800, "clk", L"warm");
  plant::localtime_calls = 0;
  std::atomic<int> written{0};
  struct Span {
    long long first, last;
  };
  std::vector<std::vector<Span>> spans(kThreads, std::vector<Span>(kLines));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        spans[t][i].first = start + plant::clock_step;
        WriteToLog(0x800, "clk", L"t%d n%d", t, i);
        spans[t][i].last = start + plant::clock_step;
        written++;
      }
    });
  int steps = 0;
  for (int next = kStepEvery; next < kThreads * kLines; next += kStepEvery, steps++) {
    while (written < next) sched_yield();
    plant::clock_step++;
  }
  for (auto &t : threads) t.join();
  int builds = plant::localtime_calls;
  plant::clock_now = -1;
  plant::clock_step = 0;
  int checked = 0;
  for (auto &line : capture.texts(1)) {
    int t, i;
    if (sscanf(message_of(line).c_str(), "t%d n%d", &t, &i) != 2) continue;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    std::string text = time_part(line);
    bool right = false;
    for (long long s = spans[t][i].first; s <= spans[t][i].last && !right; s++)
      right = text == formatted(s, "%X %x");
    EXPECT_TRUE(right) << line << " outside " << spans[t][i].first << ".." << spans[t][i].last;
    checked++;
  }
  EXPECT_EQ(checked, kThreads * kLines);
  // Each second may be built by every thread once, and once more by a thread
  // whose older second was published over a newer one.
  EXPECT_LE(builds, 2 * kThreads * (steps + 1)) << "of " << kThreads * kLines << " lines";
}

// The stamp the system log gets, day padded with a space, against the C
// library's own "%b %e %H:%M:%S" in the C locale.
TEST(TimeCache, SyslogStampOnEveryKindOfDate) {
  utc_and_c_locale();
  struct {
    long long when;
    const char *stamp;
  } dates[] = {
      {utc(2040, 12, 5, 9, 8, 7), "Dec  5 09:08:07"},
      {utc(2040, 12, 25, 23, 59, 59), "Dec 25 23:59:59"},
      {utc(2041, 1, 1, 0, 0, 0), "Jan  1 00:00:00"},
      {utc(2040, 2, 29, 12, 0, 0), "Feb 29 12:00:00"},
      {utc(2038, 1, 19, 3, 14, 8), "Jan 19 03:14:08"},
      {utc(2039, 9, 9, 19, 9, 9), "Sep  9 19:09:09"},
      {utc(2040, 10, 10, 10, 10, 10), "Oct 10 10:10:10"},
      {utc(2040, 12, 31, 23, 59, 59), "Dec 31 23:59:59"},
  };
  PrivateMounts run = run_with_private_mounts([&] {
    ASSERT_TRUE(mount_tmpfs("/dev", "size=64k,mode=755"));
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ASSERT_EQ(bind(sock, (sockaddr *)&addr, sizeof addr), 0);
    SetLogLevel(0);
    for (const char *row : {"StdOut", "File", "Syslog"}) {
      DebugTarget t = make_target(row, strcmp(row, "Syslog") == 0,
                                  strcmp(row, "File") == 0 ? "/nonexistent/x" : "");
      SetTarget(&t);
    }
    for (auto &date : dates) {
      SCOPED_TRACE(date.stamp);
      plant::clock_now = date.when;
      WriteToLog(0x800, "day", L"stamped");
      char buf[1024];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      ASSERT_GT(n, 19);
      std::string got(buf + 4, 15);
      EXPECT_EQ(got, date.stamp);
      EXPECT_EQ(got, formatted(date.when, "%b %e %H:%M:%S"));
    }
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.status, 0);
}
