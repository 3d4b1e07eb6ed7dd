// A scratch directory per test, and small file helpers.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "VornDebug.h"

class ScratchDir {
public:
  ScratchDir() {
    // The result is ignored because the parent may already exist; any other failure makes mkdtemp
    // fail below.
    mkdir(VORN_TEST_TMP, 0755);
    std::string pattern = std::string(VORN_TEST_TMP) + "/t-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (!path_.empty()) (void)!system(cmd.c_str());
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  // A path in the directory of first, fill repeated up to `want` times, then
  // last, with as many fills as leave the whole path within `limit` bytes (a
  // Setting holds 254): a build tree at a long path leaves fewer.
  std::string long_name(char first, char fill, const std::string &last, size_t want,
                        size_t limit = 254) const {
    size_t used = path_.size() + 2 + last.size();
    size_t room = limit > used ? limit - used : 0;
    return *this / (first + std::string(want < room ? want : room, fill) + last);
  }

  // Names in the directory, sorted.
  std::set<std::string> names() const {
    std::set<std::string> out;
    if (DIR *d = opendir(path_.c_str())) {
      while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
      closedir(d);
    }
    return out;
  }

private:
  std::string path_;
};

// A file that can't be opened gives "", the same as an empty one.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Uses lstat, so a dangling symbolic link counts as existing.
inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline long long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Points the File target at path, enabled.
inline void log_to(const std::string &path, UINT8 enabled = 1) {
  DebugTarget t;
  memset(&t, 0, sizeof t);
  memcpy(t.Name, "File", 4);
  t.Enabled = enabled;
  // Copies at most one byte less than Setting holds, so the zero left by memset ends the string; a
  // longer path is cut.
  memcpy(t.Setting, path.c_str(), std::min(path.size(), sizeof t.Setting - 1));
  SetTarget(&t);
}
