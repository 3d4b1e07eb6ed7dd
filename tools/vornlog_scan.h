/* Finding vornlog's own lines in the log. Every line it writes carries its
 * thread id and its tag, so reading what the log holds tells whether a line
 * went in: lines of other writers, a truncation or a rotation neither hide a
 * lost line nor make a written one look lost. */
#ifndef VORNLOG_SCAN_H
#define VORNLOG_SCAN_H

#include <stddef.h>
#include <sys/types.h>
#include <wchar.h>

/* Most bytes of the text between a line's time and its message:
 * "] [", 8 hex digits, "] ", a tag of 255 bytes, ": ". */
#define VORNLOG_MARKER_MAX (3 + 8 + 2 + 255 + 2)

/* The lines looked for: one line (data NULL), or the header and rows of a
 * dump of data. */
struct wanted {
  char marker[VORNLOG_MARKER_MAX + 1]; /* "] [tid] tag: " of this thread */
  size_t marker_len;
  char text[4 * 512 + 1]; /* the line's message, as the module writes it */
  size_t text_len;
  const unsigned char *data; /* a dump's bytes, or NULL */
  size_t size;
  unsigned char *seen; /* a dump: one bit per line, header first */
  size_t lines, found;
  /* A dump across more rotations than stay visible: the last line found in
   * the file the dump began in, the first found in a later one. */
  size_t last_in_first, first_in_later;
  int later; /* the file being read is a later one */
};

/* Sets up w for the line with message text, written by this thread with tag. */
void wanted_line(struct wanted *w, const char *tag, const wchar_t *text);

/* Sets up w for the dump of size bytes at data; returns 0, or -1 when out of
 * memory. */
int wanted_dump(struct wanted *w, const char *tag, const unsigned char *data, size_t size);

void wanted_free(struct wanted *w);

/* Lines wanted that have not been found. */
size_t wanted_left(const struct wanted *w);

/* Most lines wanted that are missing for certain: for a dump whose middle
 * left with rotations nobody could watch, the lines between the last found
 * in the first file and the first found in a later one are not counted. */
size_t wanted_missing(const struct wanted *w, int generations_lost);

/* Bytes the wanted lines take at least, newlines included. */
size_t wanted_bytes(const struct wanted *w);

/* Reads fd's bytes [from, to) and marks the wanted lines found there. */
void scan_lines(int fd, off_t from, off_t to, struct wanted *w);

#endif
