// Declarations shared inside the module; nothing here is exported.
#pragma once

#include "VornDebug.h"

// The threshold and the Enabled bytes are read and written without a lock;
// relaxed atomic access keeps those plain word and byte accesses race-free.
template <typename T> inline T load_relaxed(const T &v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T> inline void store_relaxed(T &v, T value) {
  __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// Longest finished line, without its terminator.
constexpr unsigned kLineMax = 599;

// The File row's Setting is rewritten by file_set while other threads read
// it; these copy it whole, never half-written.
void setting_read(const TargetPlugin &row, char out[sizeof(DebugTarget::Setting)]);
void setting_write(TargetPlugin &row, const char *text, unsigned max_len);

// Kernel thread id of the caller, cached per thread.
UINT32 current_tid();

// Called in a child after fork; resets per-process caches.
void tid_after_fork();

// Reads vornDebugTags, vornDebugTargets and vornDebugFile and applies them.
void apply_environment();

// The time texts of the current second, cached once a second and safe in a
// signal handler: the line's ("%X %x"; returns its length, at most 49 bytes)
// and the system log's stamp ("Mmm dd hh:mm:ss", not terminated).
constexpr unsigned kSyslogStampLength = 15;
unsigned put_time_text(char *out);
void put_syslog_stamp(char out[kSyslogStampLength]);

// A descriptor the module opened, moved above 2 when it landed on standard
// input, output or error; -1 (with errno) when moving fails, the original
// closed either way. Costs a comparison when there is nothing to move.
int move_above_stdio(int fd);
inline int above_stdio(int fd) { return fd >= 0 && fd <= 2 ? move_above_stdio(fd) : fd; }
