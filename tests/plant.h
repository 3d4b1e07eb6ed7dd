// Conditions the tests plant under the module: calls of the C library that
// the module makes through its dynamic symbols, taken over by the test
// program. Each passes straight through until a test arms it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <functional>

namespace plant {

// time(): clock_now plus clock_step; a negative clock_now means the real
// clock. clock_now is set while one thread runs (a 64-bit atomic needs a
// library on 32-bit PowerPC); clock_step moves the clock on while others do.
extern long long clock_now;
extern std::atomic<int> clock_step;

// localtime_r(): counted, and computed as gmtime_r (the tests run in UTC).
extern std::atomic<int> localtime_calls;

// poll(): when set, called instead; returns what poll returns, or -2 to
// let the real poll run.
extern std::function<int()> on_poll;

// flock(): when set, called before each blocking flock; returning true
// makes that call fail with EINTR instead.
extern std::function<bool(int how)> on_blocking_flock;

// connect(): when set, called after a connection was made.
extern std::function<void(int fd)> on_connected;

// remove(): calls counted.
extern std::atomic<int> remove_calls;

// write(): the next write to the file with this inode that is longer than
// tear_keep bytes writes only tear_keep of them, then runs after_tear.
extern std::atomic<ino_t> tear_inode;
extern size_t tear_keep;
extern std::function<void()> after_tear;

} // namespace plant
