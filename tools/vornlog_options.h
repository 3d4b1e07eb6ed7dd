/* vornlog's command line: the options, their checks, --help and --version. */
#ifndef VORNLOG_OPTIONS_H
#define VORNLOG_OPTIONS_H

#include <stddef.h>

#include "VornDebug.h"

/* The module keeps at most this many bytes of the File target's path. */
#define VORNLOG_PATH_MAX_BYTES (sizeof(((DebugTarget *)0)->Setting) - 1)

enum { EXIT_USAGE = 2 };

struct options {
  const char *tag;
  UINT32 level;
  int set_threshold;
  UINT32 threshold;
  int to_stdout, to_syslog, no_file, list_targets, check_env, recorder, clean;
  const char *output; /* NULL: keep the module's path */
  const char *input;  /* NULL: none; "-": standard input */
  const char *dump;   /* NULL: no dump; "-": standard input */
  const char *module; /* NULL: the installed one, then the build tree's */
  const char *argv0;
  char **messages;
  int message_count;
};

/* Parses and checks the command line. Returns -1 to go on, or the exit
 * status when the program is done (help, version, or an error). */
int vornlog_parse_options(int argc, char **argv, struct options *o);

/* The module to load: --module, else the one installed beside the program,
 * else the one of the build tree. */
const char *vornlog_module_path(const struct options *o, char *buf, size_t size);

#endif
