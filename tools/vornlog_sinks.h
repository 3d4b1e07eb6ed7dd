/* Checks of the targets other than the log file: the system log's socket
 * before the first line, standard output after each. */
#ifndef VORNLOG_SINKS_H
#define VORNLOG_SINKS_H

#include <stddef.h>

/* Whether the system log's socket exists and takes a connection, the way the
 * C library's syslog connects to it. If not, returns 0 with the reason. */
int vornlog_syslog_ready(char *why, size_t size);

/* Whether standard output is a pipe or socket whose reader has gone. */
int vornlog_stdout_closed(void);

#endif
