/* Lines to the module, and their fate from the target rows. */
#include "vornlog_writer.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "vornlog_text.h"

#define MAX_ROWS 4

/* A cause that no errno names: an enabled row was not handed the line. */
#define NOT_HANDED (-1)

/* One row of the module's table, as the hooks see it. */
struct row {
  DebugTargetLogFn log; /* the module's own */
  char name[sizeof(((DebugTarget *)0)->Name) + 1];
  int on;                  /* the target is enabled */
  int is_stdout, is_file;  /* the StdOut and File rows have rules of their own */
  unsigned long long next; /* the number of the next line it is handed */
  int open;                /* a run of lines it did not take is open */
  unsigned long long first, last;
  int cause; /* the errno of that run */
};

/* The hooks have no argument to carry the writer, so its state is here. */
static struct {
  struct row rows[MAX_ROWS];
  int count;
  const char *file_path;
  unsigned long long handed;          /* lines handed to the module so far */
  unsigned long long lost, last_lost; /* lines some target did not take */
  int stdout_closed;                  /* its reader left during the line */
} state;

static void cause_text(const struct row *r, int cause, char *buf, size_t size) {
  if (cause == NOT_HANDED) {
    snprintf(buf, size, "the module did not hand it over");
    return;
  }
  if (cause == 0) {
    snprintf(buf, size, "the target gave no cause");
    return;
  }
  int n = snprintf(buf, size, "%s", strerror(cause));
  struct stat st;
  if (!r->is_file || n < 0 || (size_t)n >= size || stat(state.file_path, &st) != 0) return;
  /* Another user's log at the same path, as when a second user runs vornlog
   * with the default /tmp/zov.log: the owner is named, and the way out. */
  if ((cause == EACCES || cause == EPERM) && st.st_uid != geteuid()) {
    struct passwd *owner = getpwuid(st.st_uid);
    snprintf(buf + n, size - (size_t)n,
             ": it belongs to %s (uid %lu); give each user a log of their own with -o PATH or "
             "vornDebugFile",
             owner ? owner->pw_name : "another user", (unsigned long)st.st_uid);
  }
  if ((cause == ENXIO || cause == EINTR) && S_ISFIFO(st.st_mode))
    snprintf(buf + n, size - (size_t)n, ": the FIFO has no reader");
}

static size_t run_text(const struct row *r, char *out, size_t size) {
  char cause[PATH_MAX + 256];
  cause_text(r, r->cause, cause, sizeof cause);
  if (r->first == r->last)
    return vornlog_format(out, size, "%s did not take line %llu: %s", r->name, r->first, cause);
  return vornlog_format(out, size, "%s did not take lines %llu-%llu: %s", r->name, r->first,
                        r->last, cause);
}

static void say_run(struct row *r) {
  char text[4 * (PATH_MAX + 512) + 16];
  run_text(r, text, sizeof text);
  fputs(text, stderr);
  r->open = 0;
}

static size_t total_text(char *out, size_t size) {
  return vornlog_format(out, size, "%llu of %llu lines did not reach every target", state.lost,
                        state.handed);
}

/* Line n did not reach row r, for cause: one report per run of lines with
 * the same cause. */
static void not_taken(struct row *r, unsigned long long n, int cause) {
  if (r->open && (r->cause != cause || r->last + 1 != n)) say_run(r);
  if (!r->open) {
    r->open = 1;
    r->first = n;
    r->cause = cause;
  }
  r->last = n;
  if (state.last_lost != n) {
    state.lost++;
    state.last_lost = n;
  }
}

static EFI_STATUS take(int i, const char *line) {
  struct row *r = &state.rows[i];
  errno = 0;
  EFI_STATUS status = r->log(line);
  int err = errno;
  unsigned long long n = r->next++;
  if (status == EFI_SUCCESS) {
    if (r->open) say_run(r);
  } else if (r->is_stdout && err == EPIPE) {
    state.stdout_closed = 1; /* its reader left: as "tee -p", no loss */
  } else {
    not_taken(r, n, err);
  }
  errno = err;
  return status;
}

static EFI_STATUS take0(const char *line) { return take(0, line); }
static EFI_STATUS take1(const char *line) { return take(1, line); }
static EFI_STATUS take2(const char *line) { return take(2, line); }
static EFI_STATUS take3(const char *line) { return take(3, line); }
static const DebugTargetLogFn hooks[MAX_ROWS] = {take0, take1, take2, take3};

int writer_start(struct writer *w, const DebugProtocol *debug, TargetPlugin *table,
                 const struct options *o, const struct enabled *on, int filtered) {
  memset(w, 0, sizeof *w);
  memset(&state, 0, sizeof state);
  w->debug = debug;
  w->tag = o->tag;
  w->level = o->level;
  w->filtered = filtered;
  state.file_path = on->file_path;
  for (int i = 0; table[i].Log; i++) {
    if (i == MAX_ROWS) {
      vornlog_say("the module's target table has more than %d rows", MAX_ROWS);
      return -1;
    }
    struct row *r = &state.rows[i];
    memcpy(r->name, table[i].Target.Name, sizeof table[i].Target.Name);
    r->on = table[i].Target.Enabled != 0;
    r->is_stdout = strcmp(r->name, "StdOut") == 0;
    r->is_file = strcmp(r->name, "File") == 0;
    r->next = 1;
    r->log = table[i].Log;
    table[i].Log = hooks[i];
    state.count++;
  }
  return 0;
}

/* After the call: how many lines it handed on (the most any row was given;
 * at least `expected`, the lines vornlog knows the call makes), each
 * enabled row that was given fewer counting the rest as not taken. A
 * standard output whose reader left is turned off, once said. */
static int after_call(struct writer *w, unsigned long long expected) {
  unsigned long long lines = expected;
  for (int i = 0; i < state.count; i++)
    if (state.rows[i].next - 1 - state.handed > lines)
      lines = state.rows[i].next - 1 - state.handed;
  if (!w->filtered)
    for (int i = 0; i < state.count; i++) {
      struct row *r = &state.rows[i];
      while (r->on && r->next <= state.handed + lines) not_taken(r, r->next++, NOT_HANDED);
    }
  state.handed += lines;
  if (!state.stdout_closed) return 0;
  state.stdout_closed = 0;
  int others = 0;
  for (int i = 0; i < state.count; i++) {
    struct row *r = &state.rows[i];
    if (r->is_stdout && r->on) {
      r->on = 0;
      if (r->open) say_run(r);
      vornlog_target_off(w->debug, r->name);
    } else if (r->on) {
      others = 1;
    }
  }
  if (!others) {
    vornlog_say("standard output was closed, and no other target is left");
    w->stopped = 1;
    w->status = EXIT_FAILURE;
    return -1;
  }
  vornlog_say("standard output was closed; the lines go on to the other targets");
  return 0;
}

/* Before a call: a FIFO log whose reader left stops vornlog, rather than
 * have the line wait for a new reader for ever. */
static int before_call(struct writer *w) {
  if (!vornlog_fifo_reader_left()) {
    for (int i = 0; i < state.count; i++) state.rows[i].next = state.handed + 1;
    return 0;
  }
  vornlog_targets_end(); /* no more interruptions */
  vornlog_say("stopped: the reader left the FIFO of the log file '%s': a line now would wait "
              "for a new reader for ever",
              state.file_path);
  w->stopped = 1;
  w->status = EXIT_FAILURE;
  return -1;
}

static int write_piece(struct writer *w, const wchar_t *piece) {
  if (before_call(w) != 0) return -1;
  /* The text is an argument, never a format, so "%" reaches the log as is. */
  vornlog_fifo_in_call(1);
  w->debug->WriteToLog(w->level, w->tag, L"%ls", piece);
  vornlog_fifo_in_call(0);
  return after_call(w, w->filtered ? 0 : 1);
}

/* One line of text, cut into as many lines as the module needs so that no
 * character is lost. */
static int write_line(struct writer *w, const wchar_t *text, size_t len) {
  size_t max_bytes = VORNLOG_LINE_BYTES - VORNLOG_PREFIX_BYTES - strlen(w->tag);
  wchar_t piece[VORNLOG_MESSAGE_CHARS + 1];
  do {
    size_t n = vornlog_piece(text, len, max_bytes);
    wmemcpy(piece, text, n);
    piece[n] = 0;
    if (write_piece(w, piece) != 0) return -1;
    text += n;
    len -= n;
  } while (len > 0);
  return 0;
}

int writer_text(struct writer *w, const char *text, size_t n) {
  size_t len;
  wchar_t *wide = vornlog_widen(text, n, &len);
  if (!wide) {
    vornlog_say("out of memory");
    return -1;
  }
  const wchar_t *line = wide, *end = wide + len;
  int rc = 0;
  do {
    const wchar_t *nl = wmemchr(line, L'\n', (size_t)(end - line));
    const wchar_t *stop = nl ? nl : end;
    rc = write_line(w, line, (size_t)(stop - line));
    line = nl ? nl + 1 : end;
  } while (rc == 0 && line < end);
  free(wide);
  return rc;
}

int writer_dump(struct writer *w, const unsigned char *data, size_t size) {
  if (before_call(w) != 0) return -1;
  vornlog_fifo_in_call(1);
  w->debug->WriteBufferToLog(w->level, w->tag, data, (UINT32)size);
  vornlog_fifo_in_call(0);
  /* The module's rows tell how many lines the dump made. */
  return after_call(w, 0);
}

int writer_lost_any(const struct writer *w) {
  (void)w;
  return state.lost != 0;
}

int writer_has_open_reports(const struct writer *w) {
  (void)w;
  for (int i = 0; i < state.count; i++)
    if (state.rows[i].open) return 1;
  return 0;
}

void writer_say_open_reports(struct writer *w) {
  (void)w;
  for (int i = 0; i < state.count; i++)
    if (state.rows[i].open) say_run(&state.rows[i]);
}

size_t writer_pending_text(const struct writer *w, char *out, size_t size) {
  (void)w;
  size_t n = 0;
  if (size) out[0] = 0;
  for (int i = 0; i < state.count; i++)
    if (state.rows[i].open && n < size) n += run_text(&state.rows[i], out + n, size - n);
  if (state.lost && n < size) n += total_text(out + n, size - n);
  return n;
}

int writer_end(struct writer *w) {
  writer_say_open_reports(w);
  if (state.lost) {
    char text[256];
    total_text(text, sizeof text);
    fputs(text, stderr);
    w->status = EXIT_FAILURE;
  }
  return w->status;
}
