/* The writer: hands lines to the module and learns the fate of each from
 * the target rows. Before the first line, each row's Log is replaced by a
 * function of vornlog's that calls the module's and keeps its result for
 * the line in flight (vornlog logs from one thread). A line is lost for a
 * target exactly when that target's Log did not return EFI_SUCCESS; lines
 * are numbered as they are handed to the module, from 1. */
#ifndef VORNLOG_WRITER_H
#define VORNLOG_WRITER_H

#include <stddef.h>

#include "VornDebug.h"
#include "vornlog_options.h"
#include "vornlog_targets.h"

struct writer {
  const DebugProtocol *debug;
  const char *tag;
  UINT32 level;
  int filtered; /* the lines are below the threshold: no row is handed them */
  int stopped;  /* the last target left (a closed standard output) */
  int status;   /* the exit status so far */
};

/* Puts the hooks into the rows of table and notes which targets are on.
 * Returns 0, or -1 when said on standard error. */
int writer_start(struct writer *w, const DebugProtocol *debug, TargetPlugin *table,
                 const struct options *o, const struct enabled *on, int filtered);

/* Writes multibyte text, one log line for each of its lines, each cut into
 * as many lines as the module needs so that no character is lost. Returns 0,
 * or -1 when vornlog must stop. */
int writer_text(struct writer *w, const char *text, size_t n);

/* Writes a hex dump of the bytes; 0, or -1 when vornlog must stop. */
int writer_dump(struct writer *w, const unsigned char *data, size_t size);

/* Whether any line was lost so far. */
int writer_lost_any(const struct writer *w);

/* Whether a report of lost lines is still open (its run may go on). */
int writer_has_open_reports(const struct writer *w);

/* Says the open reports now: the input has paused. */
void writer_say_open_reports(struct writer *w);

/* What writer_end would say now, into out (size bytes); returns its
 * length. */
size_t writer_pending_text(const struct writer *w, char *out, size_t size);

/* Says what is still open and the count of lost lines; returns the exit
 * status. */
int writer_end(struct writer *w);

#endif
