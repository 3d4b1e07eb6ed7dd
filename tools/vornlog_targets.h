/* Loading the module and setting up its targets: the options applied
 * through SetTarget, the table printed, and the start-up checks that no
 * row's result can answer before the first line. */
#ifndef VORNLOG_TARGETS_H
#define VORNLOG_TARGETS_H

#include <stddef.h>

#include "VornDebug.h"
#include "vornlog_options.h"

/* Loads the module through the host layer and finds its protocol record;
 * NULL, said on standard error, when that fails. */
DebugProtocol *vornlog_load(const char *path);

/* The module's target table, found by its exported name; NULL, said, when
 * the module exports none. */
TargetPlugin *vornlog_table(const char *path);

/* The targets that are on once the options are applied. */
struct enabled {
  char file_path[VORNLOG_PATH_MAX_BYTES + 1]; /* "" when the File target is off */
  int to_stdout, to_syslog;
};

/* Applies the target options; SetTarget is called only for what an option
 * changes, so the module's own defaults and settings hold otherwise. Fills
 * on with what is enabled; returns 0, or -1 when said on standard error. */
int vornlog_configure(const DebugProtocol *debug, const struct options *o, struct enabled *on);

/* Turns the target of that name off. */
void vornlog_target_off(const DebugProtocol *debug, const char *name);

/* Prints the targets table on standard output; 0, or -1 when said. */
int vornlog_print_targets(const DebugProtocol *debug);

/* Before the first line: the system log's socket must take a connection,
 * and a FIFO as the log must have a reader (else the first line would be
 * refused with no more to say). Returns 0, or -1 when said. */
int vornlog_targets_ready(const struct enabled *on);

/* Whether the reader of a FIFO log has left: the module's next line would
 * wait for a new reader for ever (a watching thread then interrupts a line
 * already waiting, which is not taken). */
int vornlog_fifo_reader_left(void);

/* Around each call into the module: a line waiting in it for a new reader
 * of a FIFO log is interrupted, and nothing else is. */
void vornlog_fifo_in_call(int on);

/* Ends what vornlog_targets_ready started; a second call does nothing. */
void vornlog_targets_end(void);

#endif
