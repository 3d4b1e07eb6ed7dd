/* What vornlog writes: the message words, the lines of an input file or of
 * standard input, and the bytes of a dump. */
#ifndef VORNLOG_INPUT_H
#define VORNLOG_INPUT_H

#include <stddef.h>

#include "vornlog_options.h"
#include "vornlog_writer.h"

struct input {
  int fd;              /* -f: the file of lines (0 for "-"), or -1 */
  const char *name;    /* its name in messages */
  unsigned char *dump; /* --dump: the bytes, read before anything is written */
  size_t dump_size;
};

/* Opens -f's file and reads --dump's bytes, before the module is loaded.
 * Returns 0, or -1 when said on standard error. */
int input_open(const struct options *o, struct input *in);

/* Refuses an input that is the log file (a regular file or a FIFO) or its
 * older generation, or with --stdout the regular file that is standard
 * output (same device and inode), as cat refuses an input that is its
 * output. Returns 0, or -1 when said. */
int input_not_the_log(const struct options *o, const struct input *in, const struct enabled *on);

/* Writes everything: MESSAGE, then -f's lines, then the dump, or else the
 * lines of standard input. Returns 0, or -1 when vornlog stopped. */
int input_write(const struct options *o, const struct input *in, struct writer *w);

void input_close(struct input *in);

#endif
