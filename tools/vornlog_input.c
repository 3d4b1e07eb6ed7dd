/* Reading what vornlog writes. */
#include "vornlog_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vornlog_stdfds.h"
#include "vornlog_stop.h"
#include "vornlog_text.h"

/* The most bytes of a dump: 2 Mi rows, far more than the log keeps, and
 * memory that stays small. */
#define DUMP_MAX_BYTES ((size_t)16 << 20)

/* How long a report of lost lines stays open, in case its run goes on: a
 * pause of the input this long says it, and so does a run this old. */
#define PAUSE_MS 1000

/* The input buffer: a line longer than this is handed on in pieces of at
 * most this many bytes, cut between characters, so memory stays bounded. */
#define LINE_BUFFER_BYTES ((size_t)65536)

/* Reads all of fd, up to DUMP_MAX_BYTES; 0 on success, else errno (EFBIG
 * for a longer input). */
static int read_all(int fd, struct input *in) {
  size_t cap = 0;
  for (;;) {
    if (in->dump_size == cap) {
      if (cap >= DUMP_MAX_BYTES) {
        char extra;
        ssize_t n;
        while ((n = read(fd, &extra, 1)) < 0 && errno == EINTR) {
        }
        return n == 0 ? 0 : n > 0 ? EFBIG : errno;
      }
      size_t grown = cap ? (cap <= DUMP_MAX_BYTES / 2 ? cap * 2 : DUMP_MAX_BYTES) : 4096;
      unsigned char *p = realloc(in->dump, grown);
      if (!p) return ENOMEM;
      in->dump = p;
      cap = grown;
    }
    ssize_t got = read(fd, in->dump + in->dump_size, cap - in->dump_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    in->dump_size += (size_t)got;
  }
}

static int read_dump(const char *name, struct input *in) {
  int from_stdin = strcmp(name, "-") == 0;
  int fd = from_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : vornlog_names_closed_fd(name) ? EBADF : read_all(fd, in);
  if (fd >= 0 && !from_stdin) close(fd);
  if (!err) return 0;
  if (err == EFBIG)
    vornlog_say("dump file '%s' is too large (at most 16 MiB)", name);
  else
    vornlog_say("cannot read dump file '%s': %s", name, strerror(err));
  return -1;
}

/* Opens the file of lines, before anything is written. */
static int open_lines(const char *name, struct input *in) {
  in->name = name;
  if (strcmp(name, "-") == 0) {
    in->fd = STDIN_FILENO;
    in->name = "standard input";
    return 0;
  }
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  struct stat st;
  int err = fd < 0                          ? errno
            : vornlog_names_closed_fd(name) ? EBADF
            : fstat(fd, &st) != 0           ? errno
            : S_ISDIR(st.st_mode)           ? EISDIR
                                            : 0;
  if (err) {
    if (fd >= 0) close(fd);
    vornlog_say("cannot read input file '%s': %s", name, strerror(err));
    return -1;
  }
  in->fd = fd;
  return 0;
}

int input_open(const struct options *o, struct input *in) {
  memset(in, 0, sizeof *in);
  in->fd = -1;
  if (o->input && open_lines(o->input, in) != 0) return -1;
  if (o->dump && read_dump(o->dump, in) != 0) {
    input_close(in);
    return -1;
  }
  return 0;
}

void input_close(struct input *in) {
  if (in->fd > STDIN_FILENO) close(in->fd);
  in->fd = -1;
  free(in->dump);
  in->dump = NULL;
}

/* Whether st is the file at path. */
static int same_file(const struct stat *st, const char *path) {
  struct stat log;
  return stat(path, &log) == 0 && log.st_dev == st->st_dev && log.st_ino == st->st_ino;
}

int input_not_the_log(const struct options *o, const struct input *in, const struct enabled *on) {
  int lines_fd = in->fd >= 0 ? in->fd : !o->message_count && !o->dump ? STDIN_FILENO : -1;
  struct stat st, out;
  if (lines_fd < 0 || fstat(lines_fd, &st) != 0) return 0;
  const char *name = in->fd >= 0 ? in->name : "standard input";
  /* A FIFO that is the log takes back each line it gives. */
  if (S_ISFIFO(st.st_mode) && on->file_path[0] && same_file(&st, on->file_path)) {
    vornlog_say("input file '%s' is the log file", name);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  char older[VORNLOG_PATH_MAX_BYTES + 3];
  snprintf(older, sizeof older, "%s.1", on->file_path);
  if (on->to_stdout && fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev &&
      out.st_ino == st.st_ino)
    vornlog_say("input file '%s' is standard output", name);
  else if (on->file_path[0] && same_file(&st, on->file_path))
    vornlog_say("input file '%s' is the log file", name);
  else if (on->file_path[0] && same_file(&st, older))
    vornlog_say("input file '%s' is the log file's older generation '%s'", name, older);
  else
    return 0;
  return -1;
}

/* A buffered reader of lines on a descriptor. */
struct lines {
  int fd;
  char *buf;
  size_t at, end;      /* the bytes not yet written */
  long long report_at; /* when the open reports are said, in ms; 0: none open */
};

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* While a report of lost lines is open, it is said once the input has
 * paused for PAUSE_MS, or once it has been open that long while the input
 * flows. The clock is read only while a report is open. */
static void say_due_reports(struct lines *l, struct writer *w, const char *pending, size_t len) {
  if (!writer_has_open_reports(w)) {
    l->report_at = 0;
    return;
  }
  long long now = now_ms();
  if (!l->report_at) l->report_at = now + PAUSE_MS;
  int wait_ms = l->report_at > now ? (int)(l->report_at - now) : 0;
  struct pollfd p = {l->fd, POLLIN, 0};
  int ready = 0;
  if (wait_ms > 0 && vornlog_wait_begin(pending, len) == 0) {
    ready = poll(&p, 1, wait_ms);
    vornlog_wait_end();
  }
  if (ready == 0 && !vornlog_stop_signal()) {
    writer_say_open_reports(w);
    l->report_at = 0;
  }
}

/* What a stop signal during a wait for input says: nothing at all unless a
 * line was lost, so the common path prepares nothing. */
static char pending[8192];

/* Reads more into the buffer, after the reports that are due. Returns the
 * bytes read, 0 at the end, -1 with errno (EINTR once a stop signal came). */
static ssize_t fill(struct lines *l, struct writer *w) {
  if (l->at > 0) {
    memmove(l->buf, l->buf + l->at, l->end - l->at);
    l->end -= l->at;
    l->at = 0;
  }
  size_t len = writer_lost_any(w) ? writer_pending_text(w, pending, sizeof pending) : 0;
  say_due_reports(l, w, pending, len);
  if (len && !writer_has_open_reports(w)) len = writer_pending_text(w, pending, sizeof pending);
  ssize_t n = -1;
  errno = EINTR;
  if (vornlog_wait_begin(pending, len) == 0) {
    while ((n = read(l->fd, l->buf + l->end, LINE_BUFFER_BYTES - l->end)) < 0 && errno == EINTR &&
           !vornlog_stop_signal()) {
    }
    vornlog_wait_end();
  }
  if (n > 0) l->end += (size_t)n;
  return n;
}

/* Writes each line of fd; 0, or -1 when vornlog stopped, the input failed
 * or a stop signal came. */
static int write_lines(int fd, const char *name, struct writer *w) {
  struct lines l = {fd, malloc(LINE_BUFFER_BYTES), 0, 0, 0};
  if (!l.buf) {
    vornlog_say("out of memory");
    return -1;
  }
  int rc = 0;
  size_t scanned = 0; /* bytes after l.at known to hold no newline */
  for (;;) {
    if (vornlog_stop_signal()) {
      rc = -1;
      break;
    }
    char *start = l.buf + l.at;
    char *nl =
        l.end > l.at + scanned ? memchr(start + scanned, '\n', l.end - l.at - scanned) : NULL;
    if (nl) {
      rc = writer_text(w, start, (size_t)(nl - start));
      l.at += (size_t)(nl - start) + 1;
      scanned = 0;
      if (rc != 0) break;
      continue;
    }
    scanned = l.end - l.at;
    if (l.at == 0 && l.end == LINE_BUFFER_BYTES) {
      /* A line longer than the buffer: its first piece goes on now. */
      size_t piece = vornlog_whole_chars(l.buf, l.end);
      rc = writer_text(w, l.buf, piece);
      l.at = piece;
      scanned -= piece;
      if (rc != 0) break;
      continue;
    }
    ssize_t n = fill(&l, w);
    if (n > 0) continue;
    if (n < 0 && vornlog_stop_signal()) {
      rc = -1;
    } else if (n < 0) {
      vornlog_say("cannot read %s: %s", name, strerror(errno));
      rc = -1;
    } else if (l.end > l.at) {
      rc = writer_text(w, l.buf + l.at, l.end - l.at); /* a last line without its newline */
    }
    break;
  }
  free(l.buf);
  return rc;
}

static int write_arguments(const struct options *o, struct writer *w) {
  size_t total = 0;
  for (int i = 0; i < o->message_count; i++) total += strlen(o->messages[i]) + 1;
  char *joined = malloc(total);
  if (!joined) {
    vornlog_say("out of memory");
    return -1;
  }
  size_t at = 0;
  for (int i = 0; i < o->message_count; i++) {
    size_t len = strlen(o->messages[i]);
    memcpy(joined + at, o->messages[i], len);
    at += len;
    joined[at++] = ' ';
  }
  int rc = writer_text(w, joined, at - 1);
  free(joined);
  return rc;
}

int input_write(const struct options *o, const struct input *in, struct writer *w) {
  int rc = 0;
  if (o->message_count) rc = write_arguments(o, w);
  if (rc == 0 && in->fd >= 0) rc = write_lines(in->fd, in->name, w);
  if (rc == 0 && o->dump) rc = writer_dump(w, in->dump, in->dump_size);
  if (rc == 0 && !o->message_count && !o->dump && in->fd < 0)
    rc = write_lines(STDIN_FILENO, "standard input", w);
  return rc;
}
