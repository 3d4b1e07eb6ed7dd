// Set-up shared by the benchmark programs: the module found through the
// host, the peer's loggers, the scratch directory.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "bench.h"
#include "zembra.h"

DebugProtocol *debug;
spdlog::logger *spdlog_disabled, *spdlog_discard, *spdlog_basic, *spdlog_rotating;
std::string floor_line, floor_path;

const wchar_t kDumpRow[] = L"0008: 6f 72 6c 64 21 00 01 02 orld!...";

const UINT8 kDumpBuffer[4096] = {
#define ROW16 'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 0x00, 0x01, 0x7f, 0x80, 0xff, '%', 'x', 0x20
#define ROW64 ROW16, ROW16, ROW16, ROW16
#define ROW256 ROW64, ROW64, ROW64, ROW64
    ROW256, ROW256, ROW256, ROW256, ROW256, ROW256, ROW256, ROW256,
    ROW256, ROW256, ROW256, ROW256, ROW256, ROW256, ROW256, ROW256,
};

// A sink that formats each line with the logger's pattern, then drops it.
class discard_sink : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg &msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    asm volatile("" : : "r"(line.data()) : "memory");
  }
  void flush_() override {}
};

// The peer's pattern of the module's line shape: [time date] [thread] name: message.
static const char kPattern[] = "[%T %D] [%t] %n: %v";

static std::string scratch;

const std::string &scratch_dir() { return scratch; }

static void remove_scratch() {
  if (scratch.empty()) return;
  std::string cmd = "rm -rf '" + scratch + "'";
  (void)!system(cmd.c_str());
}

static void set_target(const char *name, UINT8 enabled, const std::string &setting = "") {
  DebugTarget t;
  memset(&t, 0, sizeof t);
  strncpy(t.Name, name, sizeof t.Name - 1);
  t.Enabled = enabled;
  strncpy(t.Setting, setting.c_str(), sizeof t.Setting - 1);
  debug->SetTarget(&t);
}

static std::string captured;
static EFI_STATUS capture(const char *line) {
  captured = line;
  return EFI_SUCCESS;
}

void setup_all() {
  if (debug) return;
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    exit(1);
  }
  scratch = pattern;
  atexit(remove_scratch);

  // The workloads set up the module themselves, whatever the caller's
  // environment says.
  for (const char *name : {"vornDebugTags", "vornDebugTargets", "vornDebugFile",
                           "vornDebugRecorder", "vornDebugRecorderTrigger"})
    unsetenv(name);
  VornDebugInitLinux();
  debug = (DebugProtocol *)zembraFindProtocol(&gVornDebugGUID);
  if (!debug) {
    fprintf(stderr, "the module did not register its protocol\n");
    exit(1);
  }
  // Never the real /tmp/zov.log: the File target points into the scratch
  // directory before any line is written.
  set_target("File", 0, scratch + "/module.log");
  set_target("StdOut", 0);
  set_target("Syslog", 0);
  debug->SetLogLevel(0x800);

  // The floor writes the line the module writes.
  DebugTargetLogFn saved = plugins[1].Log;
  plugins[1].Log = capture;
  set_target("File", 1, scratch + "/module.log");
  debug->WriteToLog(0x800, "usb", CONV_FORMAT);
  plugins[1].Log = saved;
  set_target("File", 0, scratch + "/module.log");
  floor_line = captured + "\n";
  floor_path = scratch + "/floor.log";
  literal_path = scratch + "/literal.log";

  static auto disabled = std::make_shared<spdlog::logger>(
      "usb", std::make_shared<spdlog::sinks::basic_file_sink_mt>(scratch + "/spdlog-off.log"));
  disabled->set_level(spdlog::level::info);
  spdlog_disabled = disabled.get();

  static auto discard = std::make_shared<spdlog::logger>("usb", std::make_shared<discard_sink>());
  discard->set_pattern(kPattern);
  spdlog_discard = discard.get();

  static auto basic = std::make_shared<spdlog::logger>(
      "usb", std::make_shared<spdlog::sinks::basic_file_sink_mt>(scratch + "/spdlog-basic.log"));
  basic->set_pattern(kPattern);
  basic->flush_on(spdlog::level::trace);
  spdlog_basic = basic.get();

  static auto rotating = std::make_shared<spdlog::logger>(
      "usb", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                 scratch + "/spdlog-rotating.log", 512 * 1024, 1));
  rotating->set_pattern(kPattern);
  rotating->flush_on(spdlog::level::trace);
  spdlog_rotating = rotating.get();
}

// Per-tag thresholds for the filtered-out call at level 0x40 with the tag
// "usb": one entry lies below 0x40, so the level alone cannot decide and the
// tag is looked up; it matches "usb", whose threshold drops the line. In
// kTags "usb" is the only pattern starting with its byte; in kCrowdedTags two
// more come before it and are compared first.
static const char kTags[] = "usb=900,net*=10,disk=200,pci*=300,acpi=400,hid*=500,snd=600,video=700";
static const char kCrowdedTags[] =
    "usbhost=900,usb2*=900,usb=900,net*=10,disk=200,pci*=300,acpi=400,hid*=500";
// The filter's worst case: none of the 8 patterns matches "usb", two share
// its first byte, and 0x40 lies between the lowest and highest threshold.
static const char kMissedTags[] =
    "usbhost=900,usb2*=900,net*=10,disk=200,pci*=300,acpi=400,hid*=500,snd=600";

// Initialises the module again with vornDebugTags set to tags (unset when
// null), which also restores the table from the environment: the set-ups
// apply their targets after it.
static void use_tags(const char *tags, const char *recorder = nullptr) {
  static const char *current = nullptr, *current_recorder = nullptr;
  if (tags == current && recorder == current_recorder) return;
  if (tags)
    setenv("vornDebugTags", tags, 1);
  else
    unsetenv("vornDebugTags");
  // The ring goes into the scratch directory, removed at the end.
  if (recorder) {
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    setenv("vornDebugRecorder", recorder, 1);
  } else {
    unsetenv("vornDebugRecorder");
  }
  unsetenv("vornDebugRecorderTrigger");
  VornDebugInitLinux();
  current = tags;
  current_recorder = recorder;
}

void setup_tags() {
  setup_all();
  use_tags(kTags);
  literal_file_enabled = true;
  set_target("File", 1, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}

void setup_crowded_tags() {
  setup_all();
  use_tags(kCrowdedTags);
  literal_file_enabled = true;
  set_target("File", 1, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}

void setup_missed_tags() {
  setup_all();
  use_tags(kMissedTags);
  literal_file_enabled = true;
  set_target("File", 1, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}

// The recorder keeps 256 lines from level 0x100: a line at 0x400 is
// composed into the ring, one at 0x40 is dropped as without it.
void setup_recorder() {
  setup_all();
  use_tags(nullptr, "256,100");
  literal_file_enabled = true;
  set_target("File", 1, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}

void setup_filtered() {
  setup_all();
  use_tags(nullptr);
  literal_file_enabled = true;
  set_target("File", 1, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}

void setup_compose() {
  setup_all();
  use_tags(nullptr);
  literal_file_enabled = false;
  set_target("File", 0, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}

void setup_file() {
  setup_all();
  use_tags(nullptr);
  literal_file_enabled = true;
  set_target("File", 1, scratch + "/module.log");
  debug->SetLogLevel(0x800);
}
