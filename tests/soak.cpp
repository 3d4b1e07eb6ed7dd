// Soak test, run by hand: M processes of N threads each log through the File
// target for a given time, rotating the log many times. Then it reads the two
// generations left and reports the lines written and retained, and any line
// torn, lost, doubled or out of order. Exits 1 if it found any.
//
//   vorn_soak [-t THREADS] [-p PROCESSES] [-s SECONDS] [-d DIR] [-k]
//
// Rotation keeps only the newest two generations, so the oldest lines are
// dropped by design; every writer's retained lines must still be one
// unbroken run that ends at the last line it wrote, and every generation
// rotated out must have been full when it was.
#include <dirent.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VornDebug.h"

namespace {

struct Options {
  int threads = 4, processes = 2, seconds = 60;
  std::string dir;
  bool keep = false;
};

// In memory shared by all processes: the stop flag, then per writer the
// lines written so far.
struct Shared {
  std::atomic<bool> *stop;
  std::atomic<long> *written;
};

// Pads lines to about 200 bytes, so the log rotates every ~2600 lines.
const wchar_t *kFormat = L"soak w%d n%ld %ls|";
const wchar_t *kPadding = L"..............................................................."
                          L"..............................................................."
                          L".........................";

void write_until_stopped(Shared shared, int writer) {
  for (long n = 0; !shared.stop->load(std::memory_order_relaxed); n++) {
    WriteToLog(0x800, "soak", kFormat, writer, n, kPadding);
    shared.written[writer].store(n + 1, std::memory_order_relaxed);
  }
}

struct Findings {
  long retained = 0, torn = 0, lost = 0, doubled = 0, disordered = 0;
  std::map<int, std::vector<long>> numbers; // per writer, oldest generation first
};

void read_generation(const std::string &path, Findings *f) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string content = all.str();
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    std::string line = content.substr(start, end == std::string::npos ? end : end - start);
    size_t at = line.find("] soak: soak w");
    int w;
    long n;
    if (end == std::string::npos || at == std::string::npos || line.back() != '|' ||
        sscanf(line.c_str() + at, "] soak: soak w%d n%ld", &w, &n) != 2) {
      f->torn++;
      if (f->torn <= 3) fprintf(stderr, "torn line in %s: %.120s\n", path.c_str(), line.c_str());
    } else {
      f->numbers[w].push_back(n);
      f->retained++;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Each writer's retained numbers must run first, first + 1, ... up to the
// last line it wrote.
void check_runs(Findings *f, const std::vector<long> &written) {
  for (size_t w = 0; w < written.size(); w++) {
    auto found = f->numbers.find((int)w);
    if (written[w] == 0) continue;
    if (found == f->numbers.end()) {
      fprintf(stderr, "writer %zu: none of its %ld lines retained\n", w, written[w]);
      f->lost += 1; // at least its last line
      continue;
    }
    const std::vector<long> &nums = found->second;
    long expected = nums.front();
    for (long n : nums) {
      if (n == expected) {
        expected++;
      } else if (n < expected) {
        (n == expected - 1 ? f->doubled : f->disordered)++;
      } else {
        f->lost += n - expected;
        expected = n + 1;
      }
    }
    if (expected < written[w]) f->lost += written[w] - expected; // its last lines
  }
}

bool parse_options(int argc, char **argv, Options *o) {
  for (int c; (c = getopt(argc, argv, "t:p:s:d:k")) != -1;) {
    switch (c) {
    case 't':
      o->threads = atoi(optarg);
      break;
    case 'p':
      o->processes = atoi(optarg);
      break;
    case 's':
      o->seconds = atoi(optarg);
      break;
    case 'd':
      o->dir = optarg;
      break;
    case 'k':
      o->keep = true;
      break;
    default:
      return false;
    }
  }
  return optind == argc && o->threads > 0 && o->processes > 0 && o->seconds > 0;
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    fprintf(stderr,
            "usage: %s [-t THREADS] [-p PROCESSES] [-s SECONDS] [-d DIR] [-k]\n"
            "  THREADS per process (4), PROCESSES (2), SECONDS (60); DIR for the log\n"
            "  (a new one under /tmp, removed afterwards unless -k)\n",
            argv[0]);
    return 2;
  }
  bool made_dir = o.dir.empty();
  if (made_dir) {
    char pattern[] = "/tmp/vorn-soak-XXXXXX";
    if (!mkdtemp(pattern)) return perror("mkdtemp"), 2;
    o.dir = pattern;
  }
  std::string log = o.dir + "/zov.log";
  if (log.size() > 254) return fprintf(stderr, "path too long: %s\n", log.c_str()), 2;
  unlink(log.c_str());
  unlink((log + ".1").c_str());

  DebugTarget file;
  memset(&file, 0, sizeof file);
  strcpy(file.Name, "File");
  file.Enabled = 1;
  strcpy(file.Setting, log.c_str());
  SetTarget(&file);
  SetLogLevel(0x800);

  int writers = o.threads * o.processes;
  size_t size = sizeof(std::atomic<long>) * (size_t)(writers + 1);
  void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return perror("mmap"), 2;
  Shared shared = {new (memory) std::atomic<bool>(false),
                   new ((char *)memory + sizeof(std::atomic<long>)) std::atomic<long>[writers]()};

  printf("%d processes of %d threads logging to %s for %d s\n", o.processes, o.threads, log.c_str(),
         o.seconds);
  fflush(stdout);
  std::vector<pid_t> children;
  for (int p = 0; p < o.processes; p++) {
    pid_t pid = fork();
    if (pid < 0) return perror("fork"), 2;
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < o.threads; t++)
        threads.emplace_back(write_until_stopped, shared, p * o.threads + t);
      for (auto &t : threads) t.join();
      _exit(0);
    }
    children.push_back(pid);
  }
  // Every generation rotated to zov.log.1 must have been full: one rotated
  // early means another writer's rotation dropped a full generation. Each
  // new .1 (a new inode) is looked at once, as soon as it shows up.
  long rotations = 0, early = 0;
  ino_t last = 0;
  for (time_t end = time(nullptr) + o.seconds; time(nullptr) < end;) {
    struct stat st;
    if (stat((log + ".1").c_str(), &st) == 0 && st.st_ino != last) {
      last = st.st_ino;
      rotations++;
      if (st.st_size <= 524288) early++;
    }
    usleep(500);
  }
  *shared.stop = true;
  int crashed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) crashed++;
  }

  std::vector<long> written((size_t)writers);
  long total = 0;
  for (int w = 0; w < writers; w++) total += written[(size_t)w] = shared.written[w].load();
  Findings f;
  read_generation(log + ".1", &f);
  read_generation(log, &f);
  check_runs(&f, written);
  // Nothing but the two generations carries the log's name.
  bool extra = false;
  if (DIR *d = opendir(o.dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("zov.log", 0) == 0 && name != "zov.log" && name != "zov.log.1") extra = true;
    }
    closedir(d);
  }

  printf("lines written:  %ld (%.0f a second)\n", total, (double)total / o.seconds);
  printf("lines retained: %ld in zov.log.1 and zov.log\n", f.retained);
  printf("rotations seen: %ld, of them early (a full generation dropped): %ld\n", rotations, early);
  printf("torn: %ld  lost: %ld  doubled: %ld  out of order: %ld  crashed writers: %d\n", f.torn,
         f.lost, f.doubled, f.disordered, crashed);
  if (extra) printf("unexpected generation files next to the log\n");
  if (made_dir && !o.keep) {
    unlink(log.c_str());
    unlink((log + ".1").c_str());
    rmdir(o.dir.c_str());
  }
  return f.torn || f.lost || f.doubled || f.disordered || early || crashed || extra ? 1 : 0;
}
