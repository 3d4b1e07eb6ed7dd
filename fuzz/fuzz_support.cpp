/*
 * Gives the fuzz harnesses their failure report, captured log lines, expected line starts, path
 * watching and scratch directory. While a LineRecorder lives, lines sent to the first three plugin
 * rows land in its list through one file-wide pointer. Between start and stop the wrapped file
 * calls note their paths before passing them on to the real functions. One scratch directory
 * serves the whole process and is emptied and removed at exit.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

void fuzz_fail(const char *file, int line, const std::string &what) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
  abort();
}

static LineRecorder *active_recorder;

// A Log function gets only the line, so the row number is fixed at compile time, one instance per
// row. The scan stops after 600 bytes: 599 characters and a terminator pass, 600 bytes without a
// terminator fail.
template <int Row> static EFI_STATUS record(const char *line) {
  size_t len = strnlen(line, kLineMax + 1);
  FUZZ_CHECK(len <= kLineMax, "line not terminated within 600 bytes");
  active_recorder->lines.push_back({Row, std::string(line, len)});
  return EFI_SUCCESS;
}

// Recorders must not overlap: the destructor clears the shared pointer, which would leave an outer
// recorder's hooks with nowhere to write.
LineRecorder::LineRecorder() {
  active_recorder = this;
  for (int i = 0; i < 3; i++) saved_[i] = plugins[i].Log;
  plugins[0].Log = record<0>;
  plugins[1].Log = record<1>;
  plugins[2].Log = record<2>;
}

LineRecorder::~LineRecorder() {
  for (int i = 0; i < 3; i++) plugins[i].Log = saved_[i];
  active_recorder = nullptr;
}

std::string line_prefix(time_t t) {
  struct tm local;
  char when[64] = "";
  if (localtime_r(&t, &local)) strftime(when, sizeof when, "%X %x", &local);
  char out[128];
  snprintf(out, sizeof out, "[%s] [%lx] ", when, (unsigned long)syscall(SYS_gettid));
  return out;
}

std::vector<std::string> expected_starts(time_t before, time_t after, const char *tag) {
  std::vector<std::string> out;
  // Both ends count, as the clock may tick during the call: before 100 and after 101 give two
  // starts.
  for (time_t t = before; t <= after; t++) out.push_back(cut(line_prefix(t) + tag + ": "));
  return out;
}

// Link-time wraps (-Wl,--wrap=NAME): the module's calls land here first.
namespace path_watch {
static bool watching;
static std::vector<std::string> seen;
static void note(const char *path) {
  // A std::string cannot be built from a null pointer, so null gets a text of its own.
  if (watching) seen.push_back(path ? path : "(null)");
}
void start() {
  seen.clear();
  watching = true;
}
std::vector<std::string> stop() {
  watching = false;
  return seen;
}

// Components of an absolute path, with "." dropped and ".." taken back.
static std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  // "/a/../b/" gives just "b": empty parts are dropped, and ".." at the root has nothing to take
  // back.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    at = end + 1;
  }
  return out;
}

bool inside(const std::string &path, const std::string &dir) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    full = std::string(cwd) + "/" + path;
  }
  // Whole components are compared, so "/t/ab" is not inside "/t/a". This works on text alone;
  // symbolic links are not resolved.
  std::vector<std::string> p = components(full), d = components(dir);
  if (p.size() < d.size()) return false;
  for (size_t i = 0; i < d.size(); i++)
    if (p[i] != d[i]) return false;
  return true;
}
} // namespace path_watch

extern "C" {
int __real_open64(const char *path, int flags, ...);
int __real_stat64(const char *path, struct stat64 *st);
int __real_lstat64(const char *path, struct stat64 *st);
int __real_remove(const char *path);
int __real_rename(const char *from, const char *to);

int __wrap_open64(const char *path, int flags, ...) {
  path_watch::note(path);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return __real_open64(path, flags, mode);
}
int __wrap_stat64(const char *path, struct stat64 *st) {
  path_watch::note(path);
  return __real_stat64(path, st);
}
int __wrap_lstat64(const char *path, struct stat64 *st) {
  path_watch::note(path);
  return __real_lstat64(path, st);
}
int __wrap_remove(const char *path) {
  path_watch::note(path);
  return __real_remove(path);
}
int __wrap_rename(const char *from, const char *to) {
  path_watch::note(from);
  path_watch::note(to);
  return __real_rename(from, to);
}
}

static std::string scratch;

static void remove_scratch() {
  if (scratch.empty()) return;
  empty_dir(scratch);
  rmdir(scratch.c_str());
}

std::string scratch_dir() {
  if (scratch.empty()) {
    mkdir(VORN_FUZZ_TMP, 0755);
    std::string pattern = std::string(VORN_FUZZ_TMP) + "/f-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern holds the real name only after this call.
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch directory");
    scratch = pattern;
    atexit(remove_scratch);
  }
  return scratch;
}

void empty_dir(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a directory is unlinked and its target's contents
    // stay.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      empty_dir(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  closedir(d);
}
