// vornlog and the configuration variables: --check-env on good and bad
// environments, --targets, and lines written under per-tag thresholds.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_vornlog.h"
#include "scratch.h"

namespace {

// The table when no variable changes a target: only File is on, writing to /tmp/zov.log. Tests
// compare it byte for byte, so the column spacing counts. It ends in a newline so that a case can
// append its threshold line; a case that sets vornDebugTargets or vornDebugFile to something
// usable spells out its own table.
const std::string kDefaultTable = "NAME    FLAGS       ENABLED  SETTING\n"
                                  "StdOut  0x1         0\n"
                                  "File    0x3         1        /tmp/zov.log\n"
                                  "Syslog  0x3         0\n";

class VornlogEnv : public testing::Test {
protected:
  // Runs vornlog with args and the given variables on top of the test's own
  // environment, from which every vornDebug variable is removed.
  Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &vars) {
    // Says which of the test's own "NAME=value" entries the child inherits. Comparing the first 9
    // characters, the length of "vornDebug", catches every variable with that prefix.
    // XDG_RUNTIME_DIR passes through, so the recorder cases that print it set it themselves.
    auto keep = [](const char *e) {
      return strncmp(e, "vornDebug", 9) != 0 && strncmp(e, "LC_", 3) != 0;
    };
    // LC_ALL outranks LANG, which keep lets through, so the child's locale does not depend on the
    // machine.
    std::vector<std::string> extra = {"LC_ALL=C"};
    extra.insert(extra.end(), vars.begin(), vars.end());
    return run_vornlog(args, keep, extra, dir_.path());
  }

  // gtest builds a new fixture for each test, so tests share no files; the cases looped over
  // within one test do.
  ScratchDir dir_;
};

// Splits text at newlines and drops them. A final newline adds no empty element, while an empty
// line in between is kept: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines, so the size
// of the result is the number of lines printed.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  // nl is set in the body before the step reads it. Without a last newline it becomes text.size(),
  // and nl + 1 then ends the loop.
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

} // namespace

// Every case is accepted input: status 0, nothing on standard error, and the whole output
// compared. In the tag list, blanks around entries and the empty entry in ",," are passed over,
// and the later usb=401 replaces 0x400 but keeps the first place. For "256 , 100" the line count
// is decimal and the level hexadecimal, 0x100.
TEST_F(VornlogEnv, CheckEnvPrintsWhatAHostGets) {
  std::string path = dir_ / "env.log";
  struct {
    std::vector<std::string> vars;
    std::string out;
  } cases[] = {
      {{}, kDefaultTable + "threshold: 0x800\n"},
      {{"vornDebugLevel=20", "vornDebugTags= usb=400,, net*=900 ,*=10,usb=401",
        "vornDebugTargets=+StdOut, -File", "vornDebugFile=" + path},
       "NAME    FLAGS       ENABLED  SETTING\n"
       "StdOut  0x1         1\n"
       "File    0x3         0        " +
           path +
           "\n"
           "Syslog  0x3         0\n"
           "threshold: 0x20\n"
           "tag usb: 0x401\n"
           "tag net*: 0x900\n"
           "tag *: 0x10\n"},
      // vornDebugLevel keeps its meaning: whatever strtoul makes of it.
      {{"vornDebugLevel=1fz", "vornDebugTags=", "vornDebugTargets=,"},
       kDefaultTable + "threshold: 0x1f\n"},
      {{"vornDebugRecorder= 256 , 100", "vornDebugRecorderTrigger= 0x900",
        "XDG_RUNTIME_DIR=" + dir_.path()},
       kDefaultTable + "threshold: 0x800\nrecorder: 256 lines from level 0x100, in " + dir_.path() +
           "\nrecorder trigger: 0x900\n"},
      {{"vornDebugRecorder=4096", "XDG_RUNTIME_DIR=" + dir_.path()},
       kDefaultTable + "threshold: 0x800\nrecorder: 4096 lines from level 0x0, in " + dir_.path() +
           "\n"},
      {{"vornDebugLevel= 0 "}, kDefaultTable + "threshold: 0x0\n"},
      // Control characters reach standard output escaped.
      {{"vornDebugTags=a\x1b[1mb=400,c\\d=500", "vornDebugFile=" + path + "\x1b[31m"},
       "NAME    FLAGS       ENABLED  SETTING\n"
       "StdOut  0x1         0\n"
       "File    0x3         1        " +
           path +
           "\\x1b[31m\n"
           "Syslog  0x3         0\n"
           "threshold: 0x800\n"
           "tag a\\x1b[1mb: 0x400\n"
           "tag c\\\\d: 0x500\n"},
  };
  for (auto &c : cases) {
    // The checks below are the same lines for all cases; the trace tells which variables failed.
    SCOPED_TRACE(testing::PrintToString(c.vars));
    Outcome r = run({"--check-env"}, c.vars);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A bad entry costs only itself: of "usb=400,b=1fz,=3,x*y=1" three entries are reported and usb
// still gets 0x400. A trailing "z" is an error in a tag's threshold, though vornDebugLevel takes
// "1fz" as 0x1f.
TEST_F(VornlogEnv, CheckEnvReportsEachUnusableEntryAndFails) {
  // 1 + 254 = 255 bytes, one more than the longest path that -o accepts; the default path must
  // stay in force.
  std::string too_long = "/" + std::string(254, 'p');
  struct {
    std::vector<std::string> vars;
    std::vector<std::string> out_has; // lines the output still holds
    std::vector<std::string> errors;  // a piece of each line on standard error
  } cases[] = {
      {{"vornDebugTags=usb=400,b=1fz,=3,x*y=1"},
       {"tag usb: 0x400"},
       {"vornDebugTags: 'b=1fz': ", "vornDebugTags: '=3': ", "vornDebugTags: 'x*y=1': "}},
      {{"vornDebugTargets=+Syslog,+Nope,StdOut,+stdout"},
       {"Syslog  0x3         1", "StdOut  0x1         0"},
       {"'+Nope'", "'StdOut'", "'+stdout'"}},
      {{"vornDebugFile=" + too_long},
       {"File    0x3         1        /tmp/zov.log"},
       {"vornDebugFile"}},
      {{"vornDebugFile="}, {"File    0x3         1        /tmp/zov.log"}, {"vornDebugFile: '': "}},
      {{"vornDebugTags=a\tb=zz"}, {"threshold: 0x800"}, {"'a\\x09b=zz'"}},
      {{"vornDebugRecorder=4097"}, {"recorder: off"}, {"vornDebugRecorder: '4097': "}},
      {{"vornDebugRecorder=0"}, {"recorder: off"}, {"vornDebugRecorder: '0': "}},
      {{"vornDebugRecorder=12,zz", "vornDebugRecorderTrigger=1fz"},
       {"recorder: off"},
       {"vornDebugRecorder: '12,zz': ", "vornDebugRecorderTrigger: '1fz': "}},
      {{"vornDebugRecorder=12x", "vornDebugRecorderTrigger=900"},
       {"recorder: off"},
       {"vornDebugRecorder: '12x': "}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.vars));
    Outcome r = run({"--check-env"}, c.vars);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> out = lines_of(r.out), err = lines_of(r.err);
    // Whole lines are compared, in any order, and further lines are allowed.
    for (auto &line : c.out_has)
      EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line << "\n" << r.out;
    // Must be an ASSERT: the loop indexes c.errors by err's size. It also pins one line per bad
    // entry, with no extras.
    ASSERT_EQ(err.size(), c.errors.size()) << r.err;
    for (size_t i = 0; i < err.size(); i++) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err[i].rfind("vornlog: ", 0), 0u) << err[i];
      EXPECT_NE(err[i].find(c.errors[i]), std::string::npos) << err[i];
    }
  }
}

// Values the module takes but will misuse: one line each on what it will
// do, and status 1; the module's reading of them is unchanged.
TEST_F(VornlogEnv, CheckEnvTellsWhatTheModuleWillDo) {
  std::string dir = dir_.path(), log = dir_ / "x.log";
  struct {
    std::vector<std::string> vars;
    std::string out_has; // a line the output holds
    // The full text after the variable's name, in the order printed. One value can earn several
    // lines: a leading tab is a blank, makes the path relative, and leads to a directory that does
    // not exist.
    std::vector<std::string> errors;
  } cases[] = {
      {{"vornDebugLevel=zz"}, "threshold: 0x0", {"'zz': read as 0x0, every line is written"}},
      {{"vornDebugLevel="}, "threshold: 0x0", {"'': read as 0x0, every line is written"}},
      {{"vornDebugLevel=high"}, "threshold: 0x0", {"'high': read as 0x0, every line is written"}},
      {{"vornDebugLevel=0x"}, "threshold: 0x0", {"'0x': read as 0x0, every line is written"}},
      {{"vornDebugFile=" + dir},
       "File    0x3         1        " + dir,
       {"'" + dir + "': a directory, every line is dropped"}},
      {{"vornDebugFile=" + dir + "/none/x.log"},
       "threshold: 0x800",
       {"'" + dir + "/none/x.log': its directory '" + dir +
        "/none' does not exist, every line is dropped"}},
      {{"vornDebugFile=" + log + "/y.log"},
       "threshold: 0x800",
       {"'" + log + "/y.log': its directory '" + log + "' is no directory, every line is dropped"}},
      {{"vornDebugFile=" + log + " "},
       "File    0x3         1        " + log + " ",
       {"'" + log + " ': ends in a blank, which is part of the name"}},
      {{"vornDebugFile=x.log"},
       "File    0x3         1        x.log",
       {"'x.log': relative: follows the host's working directory"}},
      {{"vornDebugFile=\t" + log},
       "threshold: 0x800",
       {"'\\x09" + log + "': begins with a blank, which is part of the name",
        "'\\x09" + log + "': relative: follows the host's working directory",
        "'\\x09" + log + "': its directory '\\x09" + dir +
            "' does not exist, every line is dropped"}},
  };
  // The file must exist before the cases run: as the parent in log + "/y.log" it has to be found
  // and be no directory, rather than be missing.
  write_file(log, "");
  for (auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.vars));
    Outcome r = run({"--check-env"}, c.vars);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> out = lines_of(r.out), err = lines_of(r.err);
    EXPECT_NE(std::find(out.begin(), out.end(), c.out_has), out.end()) << r.out;
    ASSERT_EQ(err.size(), c.errors.size()) << r.err;
    for (size_t i = 0; i < err.size(); i++) {
      // The name up to the first '=', such as "vornDebugLevel" from "vornDebugLevel=zz". This
      // relies on each case setting a single variable.
      std::string variable = c.vars[0].substr(0, c.vars[0].find('='));
      EXPECT_EQ(err[i], "vornlog: " + variable + ": " + c.errors[i]);
    }
  }
}

TEST_F(VornlogEnv, TargetsShowsTheEnvironment) {
  std::string path = dir_ / "t.log";
  Outcome r = run({"--targets"}, {"vornDebugTargets=+StdOut,-File", "vornDebugFile=" + path});
  EXPECT_EQ(r.status, 0) << r.err;
  // File is off, yet its row still shows the path that was set.
  EXPECT_EQ(r.out, "NAME    FLAGS       ENABLED  SETTING\n"
                   "StdOut  0x1         1\n"
                   "File    0x3         0        " +
                       path + "\nSyslog  0x3         0\n");
}

// vornlog watches the log file for each line it expects the module to write:
// a line its tag's threshold drops is no failure, and one it lets through
// below the global threshold is checked like any other.
TEST_F(VornlogEnv, LinesFollowTheirTagsThreshold) {
  std::string path = dir_ / "tags.log";
  // Without -l, vornlog's own level passes the global threshold 0x800 but not 0xfff, so only the
  // tag's threshold can drop this line.
  Outcome quiet =
      run({"-t", "quiet", "dropped"}, {"vornDebugTags=quiet=FFF", "vornDebugFile=" + path});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // A dropped line does not even create the file. This has to be checked before the next run,
  // which writes to the same path.
  EXPECT_FALSE(exists(path));
  // Level 0x20 is below the global 0x900 but reaches the 0x10 of "loud*", a pattern that also
  // matches the bare tag "loud".
  Outcome loud = run({"-t", "loud", "-l", "20", "kept"},
                     {"vornDebugLevel=900", "vornDebugTags=loud*=10", "vornDebugFile=" + path});
  EXPECT_EQ(loud.status, 0) << loud.err;
  // The time and thread id differ from run to run, so the search starts at the bracket that closes
  // the id.
  EXPECT_NE(read_file(path).find("] loud: kept\n"), std::string::npos) << read_file(path);
}

// Where the module would make no ring, --check-env says so and fails: a
// directory that is missing, one of another user, a file-size limit below
// the ring's size; the directory's name is shown escaped.
TEST_F(VornlogEnv, CheckEnvRefusesAPlaceWhereNoRingIsMade) {
  std::string missing = dir_ / "missing", other = dir_ / "other", odd = dir_ / "\x1b]0;x\x07";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  }
  struct {
    bool run;
    std::vector<std::string> vars;
    std::string error; // a piece of the one line on standard error
  } cases[] = {
      {true,
       {"XDG_RUNTIME_DIR=" + missing},
       "XDG_RUNTIME_DIR: '" + missing + "': the directory does not exist"},
      {root,
       {"XDG_RUNTIME_DIR=" + other},
       "XDG_RUNTIME_DIR: '" + other + "': a directory on its path belongs to another user"},
      {true,
       {"XDG_RUNTIME_DIR=" + odd},
       "XDG_RUNTIME_DIR: '" + dir_.path() + "/\\x1b]0;x\\x07': the directory"},
  };
  for (auto &c : cases) {
    if (!c.run) continue;
    SCOPED_TRACE(testing::PrintToString(c.vars));
    std::vector<std::string> vars = c.vars;
    vars.push_back("vornDebugRecorder=4096");
    Outcome r = run({"--check-env"}, vars);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_NE(err[0].find(c.error), std::string::npos) << err[0];
  }
  // The file-size limit, in a child that lowers it for vornlog.
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit small = {512000, 512000};
    setrlimit(RLIMIT_FSIZE, &small);
    Outcome r = run({"--check-env"}, {"XDG_RUNTIME_DIR=" + dir_.path(), "vornDebugRecorder=4096"});
    bool said =
        r.err.find("vornDebugRecorder: '4096': the file-size limit is below the ring's size") !=
        std::string::npos;
    _exit(r.status == 1 && said ? 0 : 1);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the file-size limit was not told";
  Outcome ok = run({"--check-env"}, {"XDG_RUNTIME_DIR=" + dir_.path(), "vornDebugRecorder=4096"});
  EXPECT_EQ(ok.status, 0) << ok.err;
}
