// Runs the vornlog under test (through the cross build's emulator) as a
// process of its own, with standard input from /dev/null.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch.h"
#include "vornlog_paths.h"

extern char **environ;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The test's own environment less the variables that keep() refuses, then
// extra; standard output and error go through files in dir.
template <class Keep>
Outcome run_vornlog(const std::vector<std::string> &args, Keep keep,
                    const std::vector<std::string> &extra, const std::string &dir) {
  std::vector<std::string> argv, env;
  for (const char *const *e = kVornlogEmulator; *e; e++) argv.push_back(*e);
  argv.push_back(kVornlogPath);
  argv.insert(argv.end(), args.begin(), args.end());
  for (char **e = environ; *e; e++)
    if (keep(*e)) env.push_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char *> cargv, cenv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto &e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  std::string out = dir + "/vornlog.out", err = dir + "/vornlog.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Outcome r;
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = std::string("cannot start ") + cargv[0] + ": " + strerror(rc);
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(out);
  r.err = read_file(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}
