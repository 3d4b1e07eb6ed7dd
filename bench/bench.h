// The benchmark workloads: the module, its floor and its peers, one call each.
// bench_main.cpp times them with Google Benchmark; instr_main.cpp runs them
// under callgrind and strace.
#pragma once

#include <spdlog/logger.h>

#include <string>

#include "VornDebug.h"

// Heap allocations of the whole process so far (alloc_count.cpp).
long allocation_count();

// What a driver holds: the protocol record found by its GUID.
extern DebugProtocol *debug;

// Loggers of the peer: with the debug level disabled; formatting into a sink
// that discards the line; writing a file flushed per line; the same with
// rotation at 512 KiB.
extern spdlog::logger *spdlog_disabled, *spdlog_discard, *spdlog_basic, *spdlog_rotating;

// The message of the compose and file workloads, and one dump row.
#define PLAIN_FORMAT L"controller reset complete, all ports powered"
#define PLAIN_SPDLOG "controller reset complete, all ports powered"
#define CONV_FORMAT L"port %u reset by %ls, status %x", 3u, L"hub0", 0xbeefu
#define CONV_SPDLOG "port {} reset by {}, status {:x}", 3u, "hub0", 0xbeefu
extern const wchar_t kDumpRow[];

// Floors (floor.cpp, compiled apart so that nothing is inlined into the loop).
using VariadicFn = EFI_STATUS (*)(UINT32 Level, const char *Tag, const wchar_t *Format, ...);
extern VariadicFn volatile floor_variadic; // an empty variadic function
void floor_compose_plain();                // swprintf of the message, snprintf of a prefix
void floor_compose_conv();
void floor_file_line(); // open, fstat, write, close of a ready line

// A literal implementation of the line path (literal.cpp), through a
// pointer like the module; its own threshold, File switch and path.
extern VariadicFn volatile literal_fn;
extern UINT32 literal_level;
extern bool literal_file_enabled;
extern std::string literal_path;

// The workloads' set-ups. Each makes the module and the peers ready for its
// workload; all files go to a scratch directory, removed at exit.
void setup_all();
void setup_filtered();
void setup_tags();         // setup_filtered with 8 per-tag thresholds
void setup_crowded_tags(); // the same, with patterns sharing the tag's first byte
void setup_missed_tags();  // the same, none of them matching the tag
void setup_recorder();     // setup_filtered with the recorder on from level 0x100
void setup_compose();
void setup_file();
const std::string &scratch_dir();

// A 4 KiB buffer of mixed bytes for the dump.
extern const UINT8 kDumpBuffer[4096];
