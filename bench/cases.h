// One call of each workload, inline so that the measuring loops hold the
// call itself and nothing more.
#pragma once

#include <float.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "VornDebug.hpp"
#include "bench.h"

// The cost of a system call that does nothing, for scale.
inline void syscall_getppid() { syscall(SYS_getppid); }

// 1. Filtered-out call: the level is below the threshold.
inline void filtered_floor() { floor_variadic(0x40, "usb", CONV_FORMAT); }
inline void filtered_module() { debug->WriteToLog(0x40, "usb", CONV_FORMAT); }
inline void filtered_spdlog() { spdlog_disabled->debug(CONV_SPDLOG); }
inline void filtered_literal() { literal_fn(0x40, "usb", CONV_FORMAT); }

// 1b. The same filtered-out call with 8 per-tag thresholds set, such that
// the tag must be looked up (bench/setup.cpp, kTags and kCrowdedTags).
inline void filtered_tags_module() { debug->WriteToLog(0x40, "usb", CONV_FORMAT); }
inline void filtered_crowded_module() { debug->WriteToLog(0x40, "usb", CONV_FORMAT); }
inline void filtered_missed_module() { debug->WriteToLog(0x40, "usb", CONV_FORMAT); }
inline void filtered_dump_module() {
  debug->WriteBufferToLog(0x40, "usb", kDumpBuffer, sizeof kDumpBuffer);
}
inline void filtered_dump_tags_module() {
  debug->WriteBufferToLog(0x40, "usb", kDumpBuffer, sizeof kDumpBuffer);
}

// 1c. With the recorder on: a line in its range is composed into the ring,
// one below its level is dropped as a filtered-out call is.
inline void recorded_module() { debug->WriteToLog(0x400, "usb", CONV_FORMAT); }
inline void recorder_below_module() { debug->WriteToLog(0x40, "usb", CONV_FORMAT); }

// 2. Compose only: the level passes, no target is enabled (the peer formats
// into a sink that drops the line).
inline void compose_plain_floor() { floor_compose_plain(); }
inline void compose_plain_module() { debug->WriteToLog(0x800, "usb", PLAIN_FORMAT); }
inline void compose_plain_spdlog() { spdlog_discard->info(PLAIN_SPDLOG); }
inline void compose_plain_literal() { literal_fn(0x800, "usb", PLAIN_FORMAT); }
inline void compose_conv_floor() { floor_compose_conv(); }
inline void compose_conv_module() { debug->WriteToLog(0x800, "usb", CONV_FORMAT); }
inline void compose_conv_spdlog() { spdlog_discard->info(CONV_SPDLOG); }
inline void compose_conv_literal() { literal_fn(0x800, "usb", CONV_FORMAT); }

// 3 and 4. One accepted line to the file.
inline void file_floor() { floor_file_line(); }
inline void file_module() { debug->WriteToLog(0x800, "usb", CONV_FORMAT); }
inline void file_spdlog_basic() { spdlog_basic->info(CONV_SPDLOG); }
inline void file_spdlog_rotating() { spdlog_rotating->info(CONV_SPDLOG); }
inline void file_literal() { literal_fn(0x800, "usb", CONV_FORMAT); }

// 5. A 4 KiB dump (a header and 512 rows), and 512 single lines of a row's
// length.
inline void dump_module() {
  debug->WriteBufferToLog(0x800, "usb", kDumpBuffer, sizeof kDumpBuffer);
}
inline void lines512_module() {
  for (int i = 0; i < 512; i++) debug->WriteToLog(0x800, "usb", L"%ls", kDumpRow);
}

// 6. The checked C++ front end over the same record: it must cost what the
// direct call costs, filtered out and composing.
inline void filtered_frontend() { vorn::Debug{debug}.write(0x40, "usb", CONV_FORMAT); }
inline void compose_plain_frontend() { vorn::Debug{debug}.write(0x800, "usb", PLAIN_FORMAT); }
inline void compose_conv_frontend() { vorn::Debug{debug}.write(0x800, "usb", CONV_FORMAT); }

// 7. The dearest formats, composed only: what one call can cost whatever its
// format and arguments. The dearest single conversion (%Lf of LDBL_MAX,
// 4933 digits), the same 1000 times by position (formatting stops once the
// message is full), a huge precision of the smallest long double, and a
// 1 MiB format of conversions that show nothing.
inline const wchar_t *repeated(const wchar_t *conversion, int times) {
  std::wstring *text = new std::wstring; // built once, outside the measured call
  for (int i = 0; i < times; i++) *text += conversion;
  return text->c_str();
}
inline void format_dearest_module() { debug->WriteToLog(0x800, "usb", L"%Lf", LDBL_MAX); }
inline void format_numbered_module() {
  static const wchar_t *format = repeated(L"%1$Lf", 1000);
  debug->WriteToLog(0x800, "usb", format, LDBL_MAX);
}
inline void format_precision_module() {
  debug->WriteToLog(0x800, "usb", L"%.2147483647Le|", LDBL_TRUE_MIN);
}
// One conversion showing one character whose value is dear to format (the
// digits of a long double near the bottom of its range), repeated: formatted
// once; and nine of them by turns, more than the formatter remembers, each
// formatted anew until the message is full.
inline const long double kDearTiny = 0x9.1a2b3c4d5e6f789p-13003L;
inline void format_repeated_module() {
  static const wchar_t *format = repeated(L"%1$.0Lf", 510);
  debug->WriteToLog(0x800, "usb", format, kDearTiny);
}
inline void format_distinct_module() {
  static const wchar_t *format =
      repeated(L"%1$.0Lf%2$.0Lf%3$.0Lf%4$.0Lf%5$.0Lf%6$.0Lf%7$.0Lf%8$.0Lf%9$.0Lf", 57);
  long double t = kDearTiny;
  debug->WriteToLog(0x800, "usb", format, t, t * 2, t * 3, t * 4, t * 5, t * 6, t * 7, t * 8,
                    t * 9);
}
inline void format_counts_module() {
  static const wchar_t *format = repeated(L"%1$n", 250000);
  static int count;
  debug->WriteToLog(0x800, "usb", format, &count);
}

// Every case with its set-up, in the order of the table. lines is the
// number of lines (or rows, or calls) one call stands for.
#define VORN_BENCH_CASES(X)                                                                        \
  X(syscall_getppid, setup_all, 1)                                                                 \
  X(filtered_floor, setup_filtered, 1)                                                             \
  X(filtered_module, setup_filtered, 1)                                                            \
  X(filtered_spdlog, setup_filtered, 1)                                                            \
  X(filtered_literal, setup_filtered, 1)                                                           \
  X(filtered_tags_module, setup_tags, 1)                                                           \
  X(filtered_crowded_module, setup_crowded_tags, 1)                                                \
  X(filtered_missed_module, setup_missed_tags, 1)                                                  \
  X(recorded_module, setup_recorder, 1)                                                            \
  X(recorder_below_module, setup_recorder, 1)                                                      \
  X(filtered_dump_module, setup_filtered, 1)                                                       \
  X(filtered_dump_tags_module, setup_tags, 1)                                                      \
  X(compose_plain_floor, setup_compose, 1)                                                         \
  X(compose_plain_module, setup_compose, 1)                                                        \
  X(compose_plain_spdlog, setup_compose, 1)                                                        \
  X(compose_plain_literal, setup_compose, 1)                                                       \
  X(compose_conv_floor, setup_compose, 1)                                                          \
  X(compose_conv_module, setup_compose, 1)                                                         \
  X(compose_conv_spdlog, setup_compose, 1)                                                         \
  X(compose_conv_literal, setup_compose, 1)                                                        \
  X(file_floor, setup_file, 1)                                                                     \
  X(file_module, setup_file, 1)                                                                    \
  X(file_spdlog_basic, setup_file, 1)                                                              \
  X(file_spdlog_rotating, setup_file, 1)                                                           \
  X(file_literal, setup_file, 1)                                                                   \
  X(dump_module, setup_file, 512)                                                                  \
  X(lines512_module, setup_file, 512)                                                              \
  X(filtered_frontend, setup_filtered, 1)                                                          \
  X(compose_plain_frontend, setup_compose, 1)                                                      \
  X(compose_conv_frontend, setup_compose, 1)                                                       \
  X(format_dearest_module, setup_compose, 1)                                                       \
  X(format_numbered_module, setup_compose, 1)                                                      \
  X(format_precision_module, setup_compose, 1)                                                     \
  X(format_counts_module, setup_compose, 1)                                                        \
  X(format_repeated_module, setup_compose, 1)                                                      \
  X(format_distinct_module, setup_compose, 1)
