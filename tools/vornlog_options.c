/* vornlog's command line. Every argument is checked before the module is
 * loaded, so bad input writes nothing. */
#include "vornlog_options.h"

#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vornlog_text.h"

/* Longest tag; it leaves every line room for a message of 279 bytes. */
#define TAG_MAX_BYTES 255

/* Only --help prints this text, on stdout; a bad option gets a single line that points to --help
   instead. */
static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [options] [MESSAGE...]\n"
          "Writes MESSAGE as one line to the VornDebug log; with no MESSAGE, writes each\n"
          "line of standard input as its own line.\n"
          "\n"
          "  -t, --tag TAG        tag of the lines (default \"vornlog\")\n"
          "  -l, --level HEX      level of the lines (default 0x800)\n"
          "      --threshold HEX  set the module's level threshold first\n"
          "      --stdout         also write the lines to standard output\n"
          "      --syslog         also write the lines to the system log\n"
          "      --no-file        do not write the log file\n"
          "  -f, --file FILE      log each line of FILE (\"-\": standard input)\n"
          "  -o, --output PATH    write the log file at PATH (default /tmp/zov.log)\n"
          "      --dump FILE      write a hex dump of FILE's bytes (\"-\": standard input)\n"
          "      --targets        print the module's targets and exit\n"
          "      --check-env      print what the vornDebug* variables give a host and exit\n"
          "      --recorder [PID] print the recorder's ring of process PID, or list the rings\n"
          "      --clean          with --recorder: remove the rings of processes that are gone\n"
          "      --module PATH    load the module at PATH\n"
          "  -h, --help           print this help and exit\n"
          "      --version        print the version and the default module, and exit\n",
          "vornlog");
}

/* Puts the installed module's path for the program at exe into buf, without
 * "..", when that file exists. */
static int module_beside(const char *exe, char *buf, size_t size) {
  /* A name with no slash, as argv[0] is when the shell found the program through PATH, tells no
     directory, so nothing is tried. */
  const char *slash = strrchr(exe, '/');
  if (!slash) return 0;
  /* For /usr/bin/vornlog the last slash is at index 8, so the first 8 bytes, /usr/bin, are the
     directory put before the relative one. */
  int dir_len = (int)(slash - exe);
  char joined[PATH_MAX];
  /* snprintf returns the length it needed, so a result of sizeof joined or more means the path was
     cut, and a cut path could name another file. A negative result becomes huge in the cast and is
     refused too. */
  if ((size_t)snprintf(joined, sizeof joined, "%.*s/%s/libVornDebug.so", dir_len, exe,
                       VORNLOG_MODULE_RELDIR) >= sizeof joined)
    return 0;
  /* realpath fails for a file that does not exist, which makes this the existence test as well as
     the step that removes "..". The result is allocated and freed below; free accepts the NULL of
     a failure. */
  char *real = realpath(joined, NULL);
  /* Strictly less leaves room for the terminating zero, so the strcpy fits. buf stays untouched
     when nothing is found. */
  int found = real && strlen(real) < size;
  if (found) strcpy(buf, real);
  free(real);
  return found;
}

/* The module installed beside the program, else the one of the build tree.
 * The program is found through /proc/self/exe, or through argv[0] when that
 * names the dynamic loader that started the program. */
static const char *default_module(const char *argv0, char *buf, size_t size) {
  char exe[PATH_MAX];
  /* readlink adds no terminating zero, so one byte is kept back for it. */
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    if (module_beside(exe, buf, size)) return buf;
  }
  if (argv0 && module_beside(argv0, buf, size)) return buf;
  /* This last choice is returned without a test that the file exists. */
  return VORNLOG_BUILD_MODULE;
}
enum {
  /* Starting above the range of a char keeps these values apart from the option letters and from
     the ':' and '?' that getopt_long returns for errors. */
  OPT_THRESHOLD = 256,
  OPT_STDOUT,
  OPT_SYSLOG,
  OPT_NO_FILE,
  OPT_DUMP,
  OPT_TARGETS,
  OPT_MODULE,
  OPT_VERSION,
  OPT_CHECK_ENV,
  OPT_RECORDER,
  OPT_CLEAN
};

/* An entry with a short twin returns the twin's letter, so one case serves both forms. The entry
   of zeros ends the table for getopt_long and for long_prefix_matches alike. */
static const struct option long_options[] = {
    {"tag", required_argument, NULL, 't'},
    {"level", required_argument, NULL, 'l'},
    {"threshold", required_argument, NULL, OPT_THRESHOLD},
    {"stdout", no_argument, NULL, OPT_STDOUT},
    {"syslog", no_argument, NULL, OPT_SYSLOG},
    {"no-file", no_argument, NULL, OPT_NO_FILE},
    {"file", required_argument, NULL, 'f'},
    {"output", required_argument, NULL, 'o'},
    {"dump", required_argument, NULL, OPT_DUMP},
    {"targets", no_argument, NULL, OPT_TARGETS},
    {"check-env", no_argument, NULL, OPT_CHECK_ENV},
    {"recorder", no_argument, NULL, OPT_RECORDER},
    {"clean", no_argument, NULL, OPT_CLEAN},
    {"module", required_argument, NULL, OPT_MODULE},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, OPT_VERSION},
    {NULL, 0, NULL, 0},
};

/* How many long options start with the n bytes at name; *match is one of
 * them, the one named exactly when there is one. */
static int long_prefix_matches(const char *name, size_t n, const struct option **match) {
  /* getopt_long accepts a shortened name when it is unambiguous, and this count lets the error
     report tell the cases apart: "ta" fits tag and targets and gives 2, "th" fits only threshold
     and gives 1. With 0, *match is left as it was. */
  int count = 0;
  for (const struct option *opt = long_options; opt->name; opt++) {
    if (strncmp(opt->name, name, n) != 0) continue;
    /* A full name wins at once, whatever was counted before it. */
    if (strlen(opt->name) == n) {
      *match = opt;
      return 1;
    }
    *match = opt;
    count++;
  }
  return count;
}

/* Parses and checks the command line. Returns -1 to go on, or the exit
 * status when the program is done (help, version, or an error). */
int vornlog_parse_options(int argc, char **argv, struct options *o) {
  /* The numbers are kept as text and parsed after the loop, so the last one given counts and
     --help works beside a bad level. Fields whose option is absent are left alone: the caller must
     fill in the defaults first, with a tag that is not NULL. */
  const char *level_text = NULL, *threshold_text = NULL;
  int help = 0, version = 0;
  /* Silences getopt_long's own messages, since the errors are said below. */
  opterr = 0;
  for (;;) {
    /* Remembers where this step began. A finished word moves optind past itself, but a bad letter
       within a cluster such as -xh can leave optind in place, and the report needs the right word
       in both cases. */
    int last = optind;
    /* The leading ':' makes a missing argument return ':' rather than '?', which separates it from
       an unknown option. */
    int c = getopt_long(argc, argv, ":t:l:f:o:h", long_options, NULL);
    if (c == -1) break;
    switch (c) {
    case 't':
      o->tag = optarg;
      break;
    case 'l':
      level_text = optarg;
      break;
    case 'f':
      o->input = optarg;
      break;
    case 'o':
      o->output = optarg;
      break;
    case 'h':
      help = 1;
      break;
    case OPT_THRESHOLD:
      threshold_text = optarg;
      break;
    case OPT_STDOUT:
      o->to_stdout = 1;
      break;
    case OPT_SYSLOG:
      o->to_syslog = 1;
      break;
    case OPT_NO_FILE:
      o->no_file = 1;
      break;
    case OPT_DUMP:
      o->dump = optarg;
      break;
    case OPT_TARGETS:
      o->list_targets = 1;
      break;
    case OPT_CHECK_ENV:
      o->check_env = 1;
      break;
    case OPT_RECORDER:
      o->recorder = 1;
      break;
    case OPT_CLEAN:
      o->clean = 1;
      break;
    case OPT_MODULE:
      o->module = optarg;
      break;
    case OPT_VERSION:
      version = 1;
      break;
    case ':':
    default: {
      /* A long option is named as typed, a short one by its letter. */
      const char *word = argv[optind > last ? optind - 1 : last];
      const char *what = c == ':' ? "needs an argument" : "is unknown";
      if (strncmp(word, "--", 2) == 0) {
        /* Only the name is looked up and shown: "--stdout=1" gives len 8, and the 6 bytes after
           the dashes match stdout. The '=' at word[8] then shows that an argument was given to an
           option that has none. */
        int len = (int)strcspn(word, "=");
        const struct option *match = NULL;
        int matches = long_prefix_matches(word + 2, (size_t)len - 2, &match);
        /* getopt_long returns '?' for unknown, ambiguous and unwanted-argument errors alike, so
           the count decides which it was. match is read only when the count is 1, and so is set. */
        if (c != ':' && matches > 1) what = "is ambiguous";
        if (c != ':' && matches == 1 && word[len] == '=' && match->has_arg == no_argument)
          what = "takes no argument";
        vornlog_say("option '%.*s' %s (see --help)", len, word, what);
      } else {
        vornlog_say("option '-%c' %s (see --help)", optopt, what);
      }
      return EXIT_USAGE;
    }
    }
  }
  o->argv0 = argv[0];
  /* These point into argv, which must outlive o. getopt_long has by now normally moved the words
     that are no options to the end. */
  o->messages = argv + optind;
  o->message_count = argc - optind;

  /* Help and version come before the checks of values, but an option error in the loop has already
     returned. */
  if (help) {
    usage(stdout);
    return EXIT_SUCCESS;
  }
  if (version) {
    char buf[PATH_MAX + 32];
    printf("vornlog %s\nmodule: %s\n", VORNLOG_VERSION,
           o->module ? o->module : default_module(argv[0], buf, sizeof buf));
    return EXIT_SUCCESS;
  }
  if (level_text && !vornlog_parse_level(level_text, &o->level)) {
    vornlog_say("level '%s' is not a hexadecimal number", level_text);
    return EXIT_USAGE;
  }
  if (threshold_text && !vornlog_parse_level(threshold_text, &o->threshold)) {
    vornlog_say("threshold '%s' is not a hexadecimal number", threshold_text);
    return EXIT_USAGE;
  }
  /* Tells a threshold of 0 that was asked for from no threshold at all. */
  o->set_threshold = threshold_text != NULL;
  size_t tag_len = strlen(o->tag);
  if (tag_len > TAG_MAX_BYTES) {
    vornlog_say("tag of %zu bytes is too long (at most %d)", tag_len, TAG_MAX_BYTES);
    return EXIT_USAGE;
  }
  /* The module writes a tag as it is given, so one that is no clean text
   * is refused rather than let into the log. */
  char why[128];
  if (!vornlog_check_tag(o->tag, why, sizeof why)) {
    vornlog_say("%s", why);
    return EXIT_USAGE;
  }
  /* input_open reads a dump to its end before any line is written, so the lines would find
     standard input already used up. */
  if (o->input && o->dump && strcmp(o->input, "-") == 0 && strcmp(o->dump, "-") == 0) {
    vornlog_say("--file - and --dump - cannot both read standard input");
    return EXIT_USAGE;
  }
  if (o->output) {
    size_t len = strlen(o->output);
    if (len == 0) {
      vornlog_say("log file path is empty");
      return EXIT_USAGE;
    }
    /* A path of exactly the limit is accepted. input_not_the_log sizes its buffer for the ".1"
       name by the same limit. */
    if (len > VORNLOG_PATH_MAX_BYTES) {
      vornlog_say("log file path of %zu bytes is too long (at most %zu)", len,
                  (size_t)VORNLOG_PATH_MAX_BYTES);
      return EXIT_USAGE;
    }
  }
  if (o->list_targets && (o->message_count || o->dump || o->input)) {
    vornlog_say("--targets takes no message, no --file and no --dump");
    return EXIT_USAGE;
  }
  if (o->clean && !o->recorder) {
    vornlog_say("--clean goes with --recorder");
    return EXIT_USAGE;
  }
  /* The process id arrives as an ordinary message word, because --recorder itself takes no
     argument. One word is allowed, or none with --clean; whether it is a number is checked later,
     in vornlog_recorder. */
  if (o->recorder && (o->message_count > (o->clean ? 0 : 1) || o->dump || o->input)) {
    vornlog_say("--recorder takes one process id at most, and none with --clean");
    return EXIT_USAGE;
  }
  if (o->check_env && (o->message_count || o->dump || o->input)) {
    vornlog_say("--check-env takes no message, no --file and no --dump");
    return EXIT_USAGE;
  }
  /* --targets is exempt, as it takes nothing to write. */
  if (o->no_file && !o->to_stdout && !o->to_syslog && !o->list_targets) {
    vornlog_say("--no-file leaves no target to write to; add --stdout or --syslog");
    return EXIT_USAGE;
  }
  /* No exit status returned above is negative, so -1 cannot be mistaken for one. */
  return -1;
}

const char *vornlog_module_path(const struct options *o, char *buf, size_t size) {
  /* The result may be the option's own text, buf or a constant, so the caller must use the
     returned pointer, not buf, must not free it, and must keep buf alive as long. A path from
     --module is passed on unchecked. */
  return o->module ? o->module : default_module(o->argv0, buf, size);
}
