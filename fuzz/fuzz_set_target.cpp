// SetTarget with arbitrary 276-byte records (any name, enabled byte and
// setting), up to four per input, then one logged line. After each record:
// EFI_SUCCESS exactly for the names StdOut, File and Syslog (terminated
// within the 16 bytes, bytes after the terminator ignored), EFI_NOT_FOUND and
// an unchanged table otherwise; the Enabled byte stored as given, Flags and
// names never changed, the File path zero-filled to the end of its field
// (one with no terminator in its 255 bytes refused with EFI_INVALID_PARAMETER,
// and nothing changed), the other rows' settings untouched. The line then reaches
// exactly the enabled rows, and the file at the File path holds it.
//
// Each input runs in a scratch directory, and a File record's path is made
// relative before use: a leading "/" and every ".." component are changed to
// "_" and "__". No path the module touches may lie outside that directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.h"

static std::string scratch;
static int home; // the directory the fuzzer was started in, for its own files

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch = scratch_dir();
  home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(home >= 0, "cannot open the working directory");
  return 0;
}

// Keeps a path inside the working directory: no leading "/", no "..".
static void make_relative(char *path, size_t len) {
  if (len > 0 && path[0] == '/') path[0] = '_';
  for (size_t at = 0; at < len;) {
    size_t end = at;
    while (end < len && path[end] != '/') end++;
    if (end - at == 2 && path[at] == '.' && path[at + 1] == '.') path[at] = path[at + 1] = '_';
    at = end + 1;
  }
}

static void set_row(const char *name, UINT8 enabled, const char *setting) {
  DebugTarget t;
  memset(&t, 0, sizeof t);
  strcpy(t.Name, name);
  t.Enabled = enabled;
  strcpy(t.Setting, setting);
  FUZZ_CHECK(SetTarget(&t) == EFI_SUCCESS, name);
}

static const char *const kNames[] = {"StdOut", "File", "Syslog"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(chdir(scratch.c_str()) == 0, "cannot enter " + scratch);
  // The same start for every input: defaults, with the file in scratch.
  set_row("StdOut", 0, "");
  set_row("File", 1, "zov.log");
  set_row("Syslog", 0, "");
  LineRecorder recorder; // keeps StdOut and Syslog lines off the real sinks
  plugins[1].Log = file_log;

  path_watch::start();
  for (size_t at = 0; at < size && at < 4 * sizeof(DebugTarget); at += sizeof(DebugTarget)) {
    DebugTarget record;
    memset(&record, 0, sizeof record);
    memcpy(&record, data + at, size - at < sizeof record ? size - at : sizeof record);
    const TargetPlugin *row = nullptr;
    if (memchr(record.Name, 0, sizeof record.Name))
      for (int i = 0; i < 3; i++)
        if (strcmp(record.Name, kNames[i]) == 0) row = &plugins[i];
    size_t path_len = strnlen(record.Setting, sizeof record.Setting);
    if (row == &plugins[1]) make_relative(record.Setting, path_len);
    // A File path without its terminator is refused whole.
    bool refused = row == &plugins[1] && path_len == sizeof record.Setting;

    TargetPlugin before[4];
    memcpy(before, plugins, sizeof before);
    EFI_STATUS status = SetTarget(&record);
    EFI_STATUS wanted = refused ? EFI_INVALID_PARAMETER : row ? EFI_SUCCESS : EFI_NOT_FOUND;
    FUZZ_CHECK(status == wanted, std::to_string(status));
    for (int i = 0; i < 4; i++) {
      const DebugTarget &now = plugins[i].Target, &was = before[i].Target;
      FUZZ_CHECK(now.Flags == was.Flags && memcmp(now.Name, was.Name, 16) == 0, kNames[i]);
      FUZZ_CHECK(plugins[i].Log == before[i].Log && plugins[i].Set == before[i].Set, kNames[i]);
      if (&plugins[i] != row || refused) {
        FUZZ_CHECK(memcmp(&now, &was, sizeof now) == 0, "a row that was not named changed");
        continue;
      }
      FUZZ_CHECK(now.Enabled == record.Enabled, "Enabled stored as given");
      if (i != 1) {
        FUZZ_CHECK(memcmp(now.Setting, was.Setting, sizeof now.Setting) == 0, "setting");
        continue;
      }
      FUZZ_CHECK(memcmp(now.Setting, record.Setting, path_len) == 0, "path copied");
      for (size_t k = path_len; k < sizeof now.Setting; k++)
        FUZZ_CHECK(now.Setting[k] == 0, "path zero-filled at " + std::to_string(k));
    }
    UINT32 count = 0;
    DebugTarget *copy = nullptr;
    FUZZ_CHECK(GetTargets(&count, &copy) == EFI_SUCCESS && count == 3, "GetTargets");
    for (int i = 0; i < 3; i++)
      FUZZ_CHECK(memcmp(&copy[i], &plugins[i].Target, sizeof *copy) == 0, "snapshot");
    free(copy);
  }

  SetLogLevel(0x800);
  WriteToLog(0x800, "fz", L"probe");
  std::vector<std::string> touched = path_watch::stop();
  for (auto &p : touched) FUZZ_CHECK(path_watch::inside(p, scratch), "touched " + p);

  for (int i = 0; i < 3; i += 2) {
    size_t got = 0;
    for (auto &l : recorder.lines) got += l.row == i;
    FUZZ_CHECK(got == (plugins[i].Target.Enabled ? 1u : 0u), kNames[i]);
  }
  std::string path = plugins[1].Target.Setting;
  if (plugins[1].Target.Enabled && !path.empty()) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[700] = {};
      ssize_t n = read(fd, buf, sizeof buf - 1);
      FUZZ_CHECK(n > 0 && strstr(buf, "] fz: probe\n") && buf[n - 1] == '\n' &&
                     !strchr(buf, '\n')[1],
                 "the file holds the one line: " + std::string(buf));
    } else if (fd < 0) {
      // Lost only if the file could not have been made.
      int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      FUZZ_CHECK(made < 0, "the line was dropped though " + path + " can be created");
    }
    if (fd >= 0) close(fd);
  }
  empty_dir(scratch);
  FUZZ_CHECK(fchdir(home) == 0, "cannot go back");
  return 0;
}
