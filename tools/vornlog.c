/* vornlog: writes lines to the VornDebug log from the command line.
 *
 * It is a host and a driver in one: it loads libVornDebug.so through the host
 * layer, finds the protocol record by GUID and calls only through that record.
 * What became of each line it learns from the module's target rows. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vornlog_env.h"
#include "vornlog_input.h"
#include "vornlog_options.h"
#include "vornlog_recorder.h"
#include "vornlog_stdfds.h"
#include "vornlog_stop.h"
#include "vornlog_targets.h"
#include "vornlog_text.h"
#include "vornlog_writer.h"
#include "zembra.h"

static int stdout_flushed(void) {
  if (fflush(stdout) == 0 && !ferror(stdout)) return 1;
  vornlog_say("cannot write standard output: %s", strerror(errno ? errno : EIO));
  return 0;
}

/* Everything after the module is up; the caller shuts the host down. */
static int drive(const DebugProtocol *debug, const char *module, const struct options *o,
                 const struct input *in) {
  /* What the environment alone gives; no option is applied. */
  if (o->check_env)
    return vornlog_print_targets(debug) == 0 ? vornlog_check_env(debug) : EXIT_FAILURE;
  if (o->set_threshold) debug->SetLogLevel(o->threshold);
  struct enabled on;
  if (vornlog_configure(debug, o, &on) != 0) return EXIT_FAILURE;
  if (o->list_targets) return vornlog_print_targets(debug) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  if (vornlog_targets_ready(&on) != 0 || input_not_the_log(o, in, &on) != 0) return EXIT_FAILURE;
  TargetPlugin *table = vornlog_table(module);
  if (!table) return EXIT_FAILURE;

  /* A line below the threshold is dropped by the module and touches no
   * target. That is no error, but a user who reads the levels as syslog's
   * hears of it. */
  UINT32 threshold = vornlog_tag_threshold(debug, o->tag);
  int filtered = o->level < threshold;
  if (filtered)
    vornlog_say("level 0x%x is below the threshold 0x%x: nothing is written", (unsigned)o->level,
                (unsigned)threshold);
  struct writer w;
  if (writer_start(&w, debug, table, o, &on, filtered) != 0) return EXIT_FAILURE;
  vornlog_catch_stop_signals();
  int rc = input_write(o, in, &w);
  int status = writer_end(&w);
  if (vornlog_stop_signal()) {
    fflush(NULL);
    vornlog_die_of_stop_signal();
  }
  vornlog_targets_end();
  return rc == 0 ? status : EXIT_FAILURE;
}

int main(int argc, char **argv) {
  vornlog_hold_standard_fds();
  /* A reader that leaves standard output must not kill vornlog: the write
   * fails instead and is reported, also for --help. */
  signal(SIGPIPE, SIG_IGN);
  vornlog_use_locale();
  struct options o = {.tag = "vornlog", .level = 0x800};
  int done = vornlog_parse_options(argc, argv, &o);
  if (done >= 0) return stdout_flushed() ? done : EXIT_FAILURE;
  if (o.recorder) {
    done = vornlog_recorder(o.message_count ? o.messages[0] : NULL, o.clean);
    return stdout_flushed() ? done : EXIT_FAILURE;
  }
  struct input in;
  if (input_open(&o, &in) != 0) return EXIT_FAILURE;
  char module_buf[PATH_MAX + 32];
  const char *module = vornlog_module_path(&o, module_buf, sizeof module_buf);
  DebugProtocol *debug = vornlog_load(module);
  int status = debug ? drive(debug, module, &o, &in) : EXIT_FAILURE;
  zembraShutdown();
  input_close(&in);
  /* Lines a standard output that was closed could not take were said. */
  if (!stdout_flushed()) status = EXIT_FAILURE;
  return status;
}
