/* vornlog: writes lines to the VornDebug log from the command line.
 *
 * It is a host and a driver in one: it loads libVornDebug.so through the host
 * layer, finds the protocol record by GUID and calls only through that record.
 * Every argument is checked before the module is loaded, so bad input writes
 * nothing. */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VornDebug.h"
#include "vornlog_env.h"
#include "vornlog_file.h"
#include "vornlog_recorder.h"
#include "vornlog_scan.h"
#include "vornlog_sinks.h"
#include "vornlog_text.h"
#include "zembra.h"

/* The protocol's identifier, as a driver takes it from the header. */
static const EFI_GUID debug_guid = VORN_DEBUG_PROTOCOL_GUID;

/* The module keeps at most this many bytes of the File target's path. */
#define PATH_MAX_BYTES (sizeof(((DebugTarget *)0)->Setting) - 1)

/* Longest tag; it leaves every line room for a message of 279 bytes. */
#define TAG_MAX_BYTES 255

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

struct buffer {
  unsigned char *data;
  size_t size;
};

static const char *prog = "vornlog";

static void fail_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* One line on standard error. Control characters of names and texts that
 * come from the user are shown as "?", so the message stays one line. */
static void fail_line(const char *fmt, ...) {
  char text[PATH_MAX + 512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  for (char *p = text; *p; p++)
    if ((unsigned char)*p < 0x20 || *p == 0x7f) *p = '?';
  fprintf(stderr, "%s: %s\n", prog, text);
}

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
          prog);
}

/* Puts the installed module's path for the program at exe into buf, without
 * "..", when that file exists. */
static int module_beside(const char *exe, char *buf, size_t size) {
  const char *slash = strrchr(exe, '/');
  if (!slash) return 0;
  int dir_len = (int)(slash - exe);
  char joined[PATH_MAX];
  if ((size_t)snprintf(joined, sizeof joined, "%.*s/%s/libVornDebug.so", dir_len, exe,
                       VORNLOG_MODULE_RELDIR) >= sizeof joined)
    return 0;
  char *real = realpath(joined, NULL);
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
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    if (module_beside(exe, buf, size)) return buf;
  }
  if (argv0 && module_beside(argv0, buf, size)) return buf;
  return VORNLOG_BUILD_MODULE;
}
enum {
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
  int count = 0;
  for (const struct option *opt = long_options; opt->name; opt++) {
    if (strncmp(opt->name, name, n) != 0) continue;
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
static int parse_options(int argc, char **argv, struct options *o) {
  const char *level_text = NULL, *threshold_text = NULL;
  int help = 0, version = 0;
  opterr = 0;
  for (;;) {
    int last = optind;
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
        int len = (int)strcspn(word, "=");
        const struct option *match = NULL;
        int matches = long_prefix_matches(word + 2, (size_t)len - 2, &match);
        if (c != ':' && matches > 1) what = "is ambiguous";
        if (c != ':' && matches == 1 && word[len] == '=' && match->has_arg == no_argument)
          what = "takes no argument";
        fail_line("option '%.*s' %s (see --help)", len, word, what);
      } else {
        fail_line("option '-%c' %s (see --help)", optopt, what);
      }
      return EXIT_USAGE;
    }
    }
  }
  o->argv0 = argv[0];
  o->messages = argv + optind;
  o->message_count = argc - optind;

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
    fail_line("level '%s' is not a hexadecimal number", level_text);
    return EXIT_USAGE;
  }
  if (threshold_text && !vornlog_parse_level(threshold_text, &o->threshold)) {
    fail_line("threshold '%s' is not a hexadecimal number", threshold_text);
    return EXIT_USAGE;
  }
  o->set_threshold = threshold_text != NULL;
  size_t tag_len = strlen(o->tag);
  if (tag_len > TAG_MAX_BYTES) {
    fail_line("tag of %zu bytes is too long (at most %d)", tag_len, TAG_MAX_BYTES);
    return EXIT_USAGE;
  }
  /* The module writes a tag as it is given, so one that is no clean text
   * is refused rather than let into the log. */
  char why[128];
  if (!vornlog_check_tag(o->tag, why, sizeof why)) {
    fail_line("%s", why);
    return EXIT_USAGE;
  }
  if (o->input && o->dump && strcmp(o->input, "-") == 0 && strcmp(o->dump, "-") == 0) {
    fail_line("--file - and --dump - cannot both read standard input");
    return EXIT_USAGE;
  }
  if (o->output) {
    size_t len = strlen(o->output);
    if (len == 0) {
      fail_line("log file path is empty");
      return EXIT_USAGE;
    }
    if (len > PATH_MAX_BYTES) {
      fail_line("log file path of %zu bytes is too long (at most %zu)", len,
                (size_t)PATH_MAX_BYTES);
      return EXIT_USAGE;
    }
  }
  if (o->list_targets && (o->message_count || o->dump || o->input)) {
    fail_line("--targets takes no message, no --file and no --dump");
    return EXIT_USAGE;
  }
  if (o->clean && !o->recorder) {
    fail_line("--clean goes with --recorder");
    return EXIT_USAGE;
  }
  if (o->recorder && (o->message_count > (o->clean ? 0 : 1) || o->dump || o->input)) {
    fail_line("--recorder takes one process id at most, and none with --clean");
    return EXIT_USAGE;
  }
  if (o->check_env && (o->message_count || o->dump || o->input)) {
    fail_line("--check-env takes no message, no --file and no --dump");
    return EXIT_USAGE;
  }
  if (o->no_file && !o->to_stdout && !o->to_syslog && !o->list_targets) {
    fail_line("--no-file leaves no target to write to; add --stdout or --syslog");
    return EXIT_USAGE;
  }
  return -1;
}

/* The most bytes one WriteBufferToLog call takes. */
#define DUMP_MAX_BYTES ((size_t)0xFFFFFFFFu)

/* Reads all of a stream, up to DUMP_MAX_BYTES; 0 on success, else errno
 * (EFBIG for a longer stream). */
static int read_all(FILE *in, struct buffer *b) {
  size_t cap = 0;
  b->data = NULL;
  b->size = 0;
  for (;;) {
    if (b->size == cap) {
      if (cap >= DUMP_MAX_BYTES) return getc(in) == EOF && !ferror(in) ? 0 : EFBIG;
      size_t grown = cap ? (cap <= DUMP_MAX_BYTES / 2 ? cap * 2 : DUMP_MAX_BYTES) : 4096;
      unsigned char *p = realloc(b->data, grown);
      if (!p) return ENOMEM;
      b->data = p;
      cap = grown;
    }
    size_t got = fread(b->data + b->size, 1, cap - b->size, in);
    b->size += got;
    if (got == 0) return ferror(in) ? (errno ? errno : EIO) : 0;
  }
}

static int read_dump(const char *name, struct buffer *b) {
  int from_stdin = strcmp(name, "-") == 0;
  FILE *in = from_stdin ? stdin : fopen(name, "rb");
  int err = in ? 0 : errno;
  if (in) {
    errno = 0;
    err = read_all(in, b);
    if (!from_stdin) fclose(in);
  }
  if (err) {
    free(b->data); /* what was read before the failure */
    b->data = NULL;
  }
  if (err == EFBIG) {
    fail_line("dump file '%s' is too large (at most 4 GiB - 1 bytes)", name);
    return -1;
  }
  if (err) {
    fail_line("cannot read dump file '%s': %s", name, strerror(err));
    return -1;
  }
  return 0;
}

static DebugProtocol *load_module(const char *path) {
  char error[PATH_MAX + 256];
  unsigned int status = 0;
  if (zembraLoadModule(path, &status, error, sizeof error) != 0) {
    fail_line("%s", error);
    return NULL;
  }
  if (status != EFI_SUCCESS) {
    fail_line("module '%s' failed to start: status 0x%x", path, status);
    return NULL;
  }
  DebugProtocol *debug = zembraFindProtocol(&debug_guid);
  if (!debug) fail_line("module '%s' published no debug protocol", path);
  return debug;
}

/* The targets that are on once the options are applied. */
struct enabled {
  char file_path[PATH_MAX_BYTES + 1]; /* "" when the File target is off */
  int to_stdout, to_syslog;
};

/* Applies the target options; SetTarget is called only for what an option
 * changes, so the module's own defaults and settings hold otherwise. Fills
 * on with what is enabled; returns 0, or -1 on error. */
static int configure(const DebugProtocol *debug, const struct options *o, struct enabled *on) {
  UINT32 count;
  DebugTarget *targets;
  if (debug->GetTargets(&count, &targets) != EFI_SUCCESS) {
    fail_line("cannot list the module's targets");
    return -1;
  }
  memset(on, 0, sizeof *on);
  int rc = 0;
  for (UINT32 i = 0; i < count && rc == 0; i++) {
    DebugTarget *t = &targets[i];
    int change = 0;
    if (strcmp(t->Name, "StdOut") == 0) {
      if (o->to_stdout) t->Enabled = 1, change = 1;
      on->to_stdout = t->Enabled;
    }
    if (strcmp(t->Name, "Syslog") == 0) {
      if (o->to_syslog) t->Enabled = 1, change = 1;
      on->to_syslog = t->Enabled;
    }
    if (strcmp(t->Name, "File") == 0) {
      if (o->no_file) t->Enabled = 0, change = 1;
      /* Naming a log file asks for it, as --stdout asks for standard output,
       * also when the environment turned the target off. */
      if (o->output && !o->no_file && !t->Enabled) t->Enabled = 1;
      if (o->output) {
        /* The record carries the path the File target keeps, so set it whole. */
        memset(t->Setting, 0, sizeof t->Setting);
        memcpy(t->Setting, o->output, strlen(o->output));
        change = 1;
      }
      if (t->Enabled) memcpy(on->file_path, t->Setting, PATH_MAX_BYTES + 1);
    }
    if (change && debug->SetTarget(t) != EFI_SUCCESS) {
      fail_line("cannot configure target '%s'", t->Name);
      rc = -1;
    }
  }
  free(targets);
  if (rc == 0 && !on->file_path[0] && !on->to_stdout && !on->to_syslog && !o->list_targets) {
    fail_line("no target is enabled (vornDebugTargets turns them off); add -o, --stdout or "
              "--syslog");
    rc = -1;
  }
  return rc;
}

/* Turns the StdOut target off once its reader has gone. */
static void stdout_off(const DebugProtocol *debug) {
  UINT32 count;
  DebugTarget *t;
  if (debug->GetTargets(&count, &t) != EFI_SUCCESS) return;
  for (UINT32 i = 0; i < count; i++)
    if (strcmp(t[i].Name, "StdOut") == 0 && t[i].Enabled) {
      t[i].Enabled = 0;
      debug->SetTarget(&t[i]);
    }
  free(t);
}

static int print_targets(const DebugProtocol *debug) {
  UINT32 count;
  DebugTarget *t;
  if (debug->GetTargets(&count, &t) != EFI_SUCCESS) {
    fail_line("cannot list the module's targets");
    return -1;
  }
  int name_w = 4; /* "NAME" */
  for (UINT32 i = 0; i < count; i++) {
    int len = (int)strnlen(t[i].Name, sizeof t[i].Name);
    if (len > name_w) name_w = len;
  }
  printf("%-*s  %-10s  %-7s  %s\n", name_w, "NAME", "FLAGS", "ENABLED", "SETTING");
  for (UINT32 i = 0; i < count; i++) {
    char flags[16];
    snprintf(flags, sizeof flags, "0x%x", (unsigned)t[i].Flags);
    int setting_len = (int)strnlen(t[i].Setting, sizeof t[i].Setting);
    /* A path with control characters reaches the terminal escaped. */
    char setting[4 * sizeof t[i].Setting + 1];
    vornlog_escape(t[i].Setting, (size_t)setting_len, setting, sizeof setting);
    /* The last column carries no padding, so an empty setting ends the row. */
    if (setting_len)
      printf("%-*.*s  %-10s  %-7u  %s\n", name_w, (int)sizeof t[i].Name, t[i].Name, flags,
             t[i].Enabled, setting);
    else
      printf("%-*.*s  %-10s  %u\n", name_w, (int)sizeof t[i].Name, t[i].Name, flags, t[i].Enabled);
  }
  free(t);
  return 0;
}

/* Where lines go: the protocol record, the options, the log file to watch
 * (NULL when the File target is off or the lines are filtered out), and the
 * other targets still taking lines. */
struct writer {
  const DebugProtocol *debug;
  const struct options *o;
  struct log_watch *file;
  int to_stdout, to_syslog;
  struct stdout_watch out;
  int stdout_gone;   /* standard output stopped taking lines, and that was said */
  int stdout_failed; /* it failed with an error, not by its reader leaving */
};

static int ready(struct writer *w) {
  if (w->to_stdout && !w->stdout_gone) vornlog_stdout_before(&w->out);
  if (!w->file || log_watch_ready(w->file) == 0) return 0;
  fail_line("%s", w->file->error);
  return -1;
}

/* Standard output failed with err. Its reader may go, as with "| head":
 * that is said once, and the lines go on to the other targets, as "tee -p"
 * does; any other error is said too and makes the exit status 1. With no
 * target left, vornlog stops. */
static int stdout_lost(struct writer *w, int err) {
  w->stdout_gone = 1;
  w->stdout_failed = err != EPIPE;
  stdout_off(w->debug);
  char what[128];
  if (err == EPIPE)
    snprintf(what, sizeof what, "standard output was closed");
  else
    snprintf(what, sizeof what, "cannot write standard output: %s",
             err > 0 ? strerror(err) : "it did not take the line; the cause is unknown");
  if (!w->file && !w->to_syslog) {
    fail_line("%s, and no other target is left", what);
    return -1;
  }
  fail_line("%s; the lines go on to the other targets", what);
  return 0;
}

/* After each line or dump: the file must hold it, and standard output must
 * have taken it. */
static int took_it(struct writer *w, struct wanted *want) {
  if (w->file && log_watch_check(w->file, want) != 0) {
    fail_line("%s", w->file->error);
    return -1;
  }
  if (w->to_stdout && !w->stdout_gone) {
    int err = vornlog_stdout_took(&w->out, wanted_bytes(want));
    if (err) return stdout_lost(w, err);
  }
  return 0;
}

/* Writes one line of text, cut into as many lines as the module needs so that
 * no character is lost. */
static int log_line(struct writer *w, const wchar_t *text, size_t len) {
  size_t max_bytes = VORNLOG_LINE_BYTES - VORNLOG_PREFIX_BYTES - strlen(w->o->tag);
  wchar_t piece[VORNLOG_MESSAGE_CHARS + 1];
  do {
    size_t n = vornlog_piece(text, len, max_bytes);
    wmemcpy(piece, text, n);
    piece[n] = 0;
    if (ready(w) != 0) return -1;
    /* The text is an argument, never a format, so "%" reaches the log as is. */
    w->debug->WriteToLog(w->o->level, w->o->tag, L"%ls", piece);
    struct wanted want;
    wanted_line(&want, w->o->tag, piece);
    if (took_it(w, &want) != 0) return -1;
    text += n;
    len -= n;
  } while (len > 0);
  return 0;
}

/* Writes multibyte text, one log line for each of its lines. */
static int log_text(struct writer *w, const char *text, size_t n) {
  size_t len;
  wchar_t *wide = vornlog_widen(text, n, &len);
  if (!wide) {
    fail_line("out of memory");
    return -1;
  }
  const wchar_t *line = wide, *end = wide + len;
  int rc = 0;
  do {
    const wchar_t *nl = wmemchr(line, L'\n', (size_t)(end - line));
    const wchar_t *stop = nl ? nl : end;
    rc = log_line(w, line, (size_t)(stop - line));
    line = nl ? nl + 1 : end;
  } while (rc == 0 && line < end);
  free(wide);
  return rc;
}

static int log_arguments(struct writer *w) {
  const struct options *o = w->o;
  size_t total = 0;
  for (int i = 0; i < o->message_count; i++) total += strlen(o->messages[i]) + 1;
  char *joined = malloc(total);
  if (!joined) {
    fail_line("out of memory");
    return -1;
  }
  size_t at = 0;
  for (int i = 0; i < o->message_count; i++) {
    size_t len = strlen(o->messages[i]);
    memcpy(joined + at, o->messages[i], len);
    at += len;
    joined[at++] = ' ';
  }
  int rc = log_text(w, joined, at - 1);
  free(joined);
  return rc;
}

/* Logs each line of in, named name in messages. */
static int log_stream(struct writer *w, FILE *in, const char *name) {
  char *line = NULL;
  size_t cap = 0;
  ssize_t n;
  int rc = 0;
  errno = 0;
  while (rc == 0 && (n = getline(&line, &cap, in)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') n--;
    rc = log_text(w, line, (size_t)n);
  }
  if (rc == 0 && ferror(in)) {
    fail_line("cannot read %s: %s", name, strerror(errno ? errno : EIO));
    rc = -1;
  }
  free(line);
  return rc;
}

static int log_dump(struct writer *w, const struct buffer *dump) {
  struct wanted want;
  if (wanted_dump(&want, w->o->tag, dump->data, dump->size) != 0) {
    fail_line("out of memory");
    return -1;
  }
  int rc = ready(w);
  if (rc == 0) {
    w->debug->WriteBufferToLog(w->o->level, w->o->tag, dump->data, (UINT32)dump->size);
    rc = took_it(w, &want);
  }
  wanted_free(&want);
  return rc;
}

/* Everything after the module is up; the caller shuts the host down. */
static int drive(const DebugProtocol *debug, const struct options *o, FILE *input,
                 const struct buffer *dump, int *stdout_gone) {
  /* What the environment alone gives; no option is applied. */
  if (o->check_env) return print_targets(debug) == 0 ? vornlog_check_env(debug) : EXIT_FAILURE;
  if (o->set_threshold) debug->SetLogLevel(o->threshold);

  struct enabled on;
  if (configure(debug, o, &on) != 0) return EXIT_FAILURE;
  if (o->list_targets) return print_targets(debug) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;

  char why[PATH_MAX + 64];
  if (on.to_syslog && !vornlog_syslog_ready(why, sizeof why)) {
    fail_line("%s", why);
    return EXIT_FAILURE;
  }
  /* A line below the threshold is dropped by the module and touches no file.
   * That is no error, but a user who reads the levels as syslog's hears of it. */
  UINT32 threshold = vornlog_tag_threshold(debug, o->tag);
  int filtered = o->level < threshold;
  if (filtered)
    fprintf(stderr, "%s: level 0x%x is below the threshold 0x%x: nothing is written\n", prog,
            (unsigned)o->level, (unsigned)threshold);

  struct log_watch file;
  /* Filtered lines reach no target, so none is watched. */
  struct writer w = {
      .debug = debug, .o = o, .to_stdout = on.to_stdout && !filtered, .to_syslog = on.to_syslog};
  if (on.file_path[0] && !filtered) {
    if (log_watch_start(&file, on.file_path) != 0) {
      fail_line("%s", file.error);
      return EXIT_FAILURE;
    }
    w.file = &file;
  }
  /* A reader that leaves standard output or a FIFO log must not kill
   * vornlog: the write fails instead, and vornlog sees it. */
  if (on.to_stdout || (w.file && file.kind == LOG_FIFO)) signal(SIGPIPE, SIG_IGN);

  int rc = 0, err;
  if (w.to_stdout && (err = vornlog_stdout_start(&w.out)) != 0) rc = stdout_lost(&w, err);
  if (rc == 0 && o->message_count) rc = log_arguments(&w);
  if (rc == 0 && input) rc = log_stream(&w, input, input == stdin ? "standard input" : o->input);
  if (rc == 0 && dump) rc = log_dump(&w, dump);
  if (rc == 0 && !o->message_count && !dump && !input) rc = log_stream(&w, stdin, "standard input");
  if (w.file) log_watch_end(&file);
  *stdout_gone = w.stdout_gone;
  return rc == 0 && !w.stdout_failed ? EXIT_SUCCESS : EXIT_FAILURE;
}

static int run(const struct options *o, FILE *input, const struct buffer *dump, int *stdout_gone) {
  char module_buf[PATH_MAX + 32];
  const char *module =
      o->module ? o->module : default_module(o->argv0, module_buf, sizeof module_buf);
  DebugProtocol *debug = load_module(module);
  int status = debug ? drive(debug, o, input, dump, stdout_gone) : EXIT_FAILURE;
  zembraShutdown();
  return status;
}

/* Opens the file of lines to log, before anything is written. */
static FILE *open_input(const char *name) {
  if (strcmp(name, "-") == 0) return stdin;
  FILE *in = fopen(name, "r");
  struct stat st;
  int err = !in ? errno : fstat(fileno(in), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err) {
    if (in) fclose(in);
    fail_line("cannot read input file '%s': %s", name, strerror(err));
    return NULL;
  }
  return in;
}

static int stdout_flushed(void) {
  if (fflush(stdout) == 0 && !ferror(stdout)) return 1;
  fail_line("cannot write standard output: %s", strerror(errno ? errno : EIO));
  return 0;
}

int main(int argc, char **argv) {
  vornlog_use_locale();
  struct options o = {.tag = "vornlog", .level = 0x800};
  int done = parse_options(argc, argv, &o);
  if (done >= 0) return stdout_flushed() ? done : EXIT_FAILURE;
  if (o.recorder) {
    done = vornlog_recorder(o.message_count ? o.messages[0] : NULL, o.clean);
    return stdout_flushed() ? done : EXIT_FAILURE;
  }

  FILE *input = o.input ? open_input(o.input) : NULL;
  if (o.input && !input) return EXIT_FAILURE;
  struct buffer dump = {NULL, 0};
  if (o.dump && read_dump(o.dump, &dump) != 0) return EXIT_FAILURE;

  int stdout_gone = 0;
  int status = run(&o, input, o.dump ? &dump : NULL, &stdout_gone);
  free(dump.data);
  if (input && input != stdin) fclose(input);
  /* Lines the closed standard output could not take were reported already. */
  if (!stdout_gone && !stdout_flushed()) status = EXIT_FAILURE;
  return status;
}
