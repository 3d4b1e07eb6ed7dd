// pushlog with arbitrary counts on a scratch directory holding an arbitrary
// set of generations, some of them directories (a directory that is not
// empty can be neither removed nor renamed over, so rotation fails there).
// The outcome is recomputed by a model of the rules: for k = count - 2 down
// to 0, if generation k exists, remove generation k + 1, then move k to
// k + 1; a move that fails makes the result 1. Count 0 and 1 do nothing and
// give 0; an empty path gives 1 and touches nothing. The files left must be
// exactly the model's, and the module may touch no name but the count
// generation names.
//
// The count is bounded to 0..299: each generation costs an allocation and a
// look at the file system, so larger counts only repeat that work over names
// that cannot exist here (generations are made for slots 0..15 only); a
// count near 2^32 would ask for gigabytes of names.
//
// Input: count (4 bytes, reduced mod 300), base name (1 byte: 0 gives the
// empty path, else 1..8 letters from the next bytes), which generations
// exist (2 bytes, bit k for slot k), which of those are directories (2
// bytes, each holding one file).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "fuzz_support.h"

static std::string scratch;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch = scratch_dir();
  return 0;
}

// What a generation slot holds: a file with its text, or a directory that
// holds one file with its text.
struct Entry {
  bool dir;
  std::string text;
  bool operator==(const Entry &o) const { return dir == o.dir && text == o.text; }
};
using State = std::map<std::string, Entry>; // by name within scratch

static State read_state() {
  State out;
  DIR *d = opendir(scratch.c_str());
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = scratch + "/" + name;
    struct stat st;
    FUZZ_CHECK(lstat(path.c_str(), &st) == 0, path);
    Entry entry{S_ISDIR(st.st_mode), ""};
    std::string file = entry.dir ? path + "/inside" : path;
    int fd = open(file.c_str(), O_RDONLY);
    char buf[64];
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
    if (n > 0) entry.text.assign(buf, (size_t)n);
    if (fd >= 0) close(fd);
    out[name] = entry;
  }
  closedir(d);
  return out;
}

static void make(const std::string &name, const Entry &e) {
  std::string path = scratch + "/" + name;
  if (e.dir) {
    mkdir(path.c_str(), 0755);
    path += "/inside";
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!write(fd, e.text.data(), e.text.size());
  close(fd);
}

static std::string slot_name(const std::string &base, UINT32 k) {
  return k == 0 ? base : base + "." + std::to_string(k);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  UINT32 count = in.u32() % 300;
  std::string base;
  for (uint8_t len = in.u8() % 9; base.size() < len;) base += (char)('a' + in.u8() % 26);
  uint16_t present = (uint16_t)(in.u8() << 8 | in.u8());
  uint16_t dirs = (uint16_t)(in.u8() << 8 | in.u8());

  State state;
  if (!base.empty())
    for (UINT32 k = 0; k < 16; k++)
      if (present >> k & 1)
        state[slot_name(base, k)] = {(bool)(dirs >> k & 1), "gen " + std::to_string(k)};
  for (auto &[name, e] : state) make(name, e);
  std::string path = base.empty() ? "" : scratch + "/" + base;

  int want = 0;
  State model = state;
  if (count >= 2 && base.empty()) want = 1;
  if (count >= 2 && !base.empty())
    for (UINT32 k = count - 1; k-- > 0;) {
      auto from = model.find(slot_name(base, k));
      if (from == model.end()) continue;
      std::string to = slot_name(base, k + 1);
      auto there = model.find(to);
      if (there != model.end() && !there->second.dir) model.erase(there); // removed
      if (model.count(to)) {
        want = 1; // a directory with a file in it stays; the move fails
        continue;
      }
      model[to] = from->second;
      model.erase(from);
    }

  path_watch::start();
  int got = pushlog(path.c_str(), count);
  std::vector<std::string> touched = path_watch::stop();

  FUZZ_CHECK(got == want, "result " + std::to_string(got) + " for count " + std::to_string(count));
  FUZZ_CHECK(read_state() == model, "the generations are not where the rules put them");
  std::set<std::string> generations;
  for (UINT32 k = 0; k < count; k++) generations.insert(scratch + "/" + slot_name(base, k));
  for (auto &p : touched) FUZZ_CHECK(generations.count(p), "touched " + p);
  FUZZ_CHECK(count >= 2 || touched.empty(), "count 0 and 1 touch nothing");
  empty_dir(scratch);
  return 0;
}
