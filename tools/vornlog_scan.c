/* Reading the log for vornlog's own lines. */
#include "vornlog_scan.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Longest line the module writes, with its newline. */
#define LINE_MAX_BYTES 600

static void set_marker(struct wanted *w, const char *tag) {
  memset(w, 0, sizeof *w);
  /* The module writes the kernel thread id of the caller, in hexadecimal. */
  int n = snprintf(w->marker, sizeof w->marker, "] [%lx] %s: ", (long)syscall(SYS_gettid), tag);
  w->marker_len = n < 0 ? 0 : (size_t)n < sizeof w->marker ? (size_t)n : sizeof w->marker - 1;
}

/* The message's bytes as the module makes them: the locale's multibyte form,
 * "?" for a character it cannot write. */
void wanted_line(struct wanted *w, const char *tag, const wchar_t *text) {
  set_marker(w, tag);
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t len = 0;
  for (; *text; text++) {
    char mb[MB_LEN_MAX];
    size_t n = (unsigned long)*text > 0x10FFFF ? (size_t)-1 : wcrtomb(mb, *text, &state);
    if (n == (size_t)-1) {
      mb[0] = '?';
      n = 1;
      memset(&state, 0, sizeof state);
    }
    if (n > sizeof w->text - 1 - len) break;
    memcpy(w->text + len, mb, n);
    len += n;
  }
  w->text[len] = 0;
  w->text_len = len;
  w->lines = 1;
}

int wanted_dump(struct wanted *w, const char *tag, const unsigned char *data, size_t size) {
  set_marker(w, tag);
  w->data = data;
  w->size = size;
  w->lines = 1 + (size + 7) / 8;
  w->seen = calloc((w->lines + 7) / 8, 1);
  return w->seen ? 0 : -1;
}

void wanted_free(struct wanted *w) {
  free(w->seen);
  w->seen = NULL;
}

size_t wanted_left(const struct wanted *w) { return w->lines - w->found; }

static int seen(const struct wanted *w, size_t i) { return w->seen[i / 8] >> (i % 8) & 1; }

size_t wanted_missing(const struct wanted *w, int generations_lost) {
  size_t missing = w->lines - w->found;
  if (!generations_lost || !w->first_in_later) return missing;
  for (size_t i = w->last_in_first; i + 1 < w->first_in_later; i++)
    if (!seen(w, i)) missing--;
  return missing;
}

/* A dump's line i as the module writes it: the header, or a row of eight
 * bytes with its offset in at least four hex digits. */
static size_t dump_line(const struct wanted *w, size_t i, char *out) {
  if (i == 0) return (size_t)sprintf(out, "Logging buffer of size %zx", w->size);
  size_t offset = (i - 1) * 8, count = w->size - offset < 8 ? w->size - offset : 8;
  size_t n = (size_t)sprintf(out, "%04zx: ", offset);
  for (size_t k = 0; k < count; k++) n += (size_t)sprintf(out + n, "%02x ", w->data[offset + k]);
  for (size_t k = 0; k < count; k++) {
    unsigned char c = w->data[offset + k];
    out[n++] = c >= 0x20 && c <= 0x7e ? (char)c : '.';
  }
  out[n] = 0;
  return n;
}

size_t wanted_bytes(const struct wanted *w) {
  /* "[", the time's closing "]" at least, the marker and the newline. */
  size_t frame = 1 + w->marker_len + 1;
  if (!w->data && w->lines == 1) return frame + w->text_len;
  char row[64];
  size_t total = 0;
  for (size_t i = 0; i < w->lines; i++) total += frame + dump_line(w, i, row);
  return total;
}

/* Which dump line a message is: the header, or a row by its offset. */
static size_t dump_index(const struct wanted *w, const char *msg, size_t len) {
  if (len > 23 && memcmp(msg, "Logging buffer of size ", 23) == 0) return 0;
  size_t offset = 0, digits = 0;
  for (; digits < len && digits < 17; digits++) {
    char c = msg[digits];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) break;
    offset = offset * 16 + (size_t)v;
  }
  if (digits < 4 || digits >= len || msg[digits] != ':' || offset % 8 || offset >= w->size)
    return (size_t)-1;
  return offset / 8 + 1;
}

static void found_dump_line(struct wanted *w, const char *msg, size_t len) {
  size_t i = dump_index(w, msg, len);
  char row[64];
  if (i == (size_t)-1 || seen(w, i) || dump_line(w, i, row) != len || memcmp(row, msg, len) != 0)
    return;
  w->seen[i / 8] |= (unsigned char)(1u << (i % 8));
  w->found++;
  if (!w->later && i + 1 > w->last_in_first) w->last_in_first = i + 1;
  if (w->later && (!w->first_in_later || i + 1 < w->first_in_later)) w->first_in_later = i + 1;
}

/* One line of the file, without its newline: "[" time, then the marker at
 * the first "] [", then the message. */
static void consider(struct wanted *w, const char *line, size_t len) {
  if (len < 1 + w->marker_len || line[0] != '[') return;
  const char *end = line + len, *at = line + 1;
  while ((at = memchr(at, ']', (size_t)(end - at))) && (end - at < 3 || memcmp(at, "] [", 3) != 0))
    at++;
  if (!at || (size_t)(end - at) < w->marker_len || memcmp(at, w->marker, w->marker_len) != 0)
    return;
  const char *msg = at + w->marker_len;
  size_t msg_len = (size_t)(end - msg);
  if (w->data) {
    found_dump_line(w, msg, msg_len);
  } else if (!w->found && msg_len == w->text_len && memcmp(msg, w->text, msg_len) == 0) {
    w->found = 1;
  }
}

void scan_lines(int fd, off_t from, off_t to, struct wanted *w) {
  char buf[16384 + LINE_MAX_BYTES];
  size_t have = 0;
  int skipping = 0; /* inside a line too long to be one of ours */
  while (from < to && wanted_left(w)) {
    size_t room = sizeof buf - have;
    if ((off_t)room > to - from) room = (size_t)(to - from);
    ssize_t n = pread(fd, buf + have, room, from);
    if (n <= 0) break;
    from += n;
    have += (size_t)n;
    char *p = buf, *end = buf + have, *nl;
    while ((nl = memchr(p, '\n', (size_t)(end - p)))) {
      if (!skipping) consider(w, p, (size_t)(nl - p));
      skipping = 0;
      p = nl + 1;
    }
    size_t rest = (size_t)(end - p);
    if (rest >= LINE_MAX_BYTES) {
      skipping = 1;
      rest = 0;
    }
    memmove(buf, p, rest);
    have = rest;
  }
}
