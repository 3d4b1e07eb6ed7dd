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

// localtime_r(): counted, and computed as gmtime_r (the tests run in UTC),
// shifted by zone_offset seconds east of UTC.
extern std::atomic<int> localtime_calls;
extern std::atomic<long> zone_offset;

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

// write(): once cut_armed, the next write to the file with inode cut_inode
// that is longer than cut_keep bytes writes only cut_keep of them, or with
// cut_keep 0 fails with EINTR as if a handler had interrupted it; then
// after_cut runs.
extern ino_t cut_inode;
extern size_t cut_keep;
extern std::atomic<bool> cut_armed;
extern std::function<void()> after_cut;

// sendmsg(): the next send on a stream socket takes only this many bytes
// (0: all of them).
extern std::atomic<size_t> stream_send_keep;

} // namespace plant
