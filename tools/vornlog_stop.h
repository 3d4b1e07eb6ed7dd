/* SIGTERM, SIGINT and SIGHUP while lines are written. Between lines the
 * handler only notes the signal, and the line loop, which looks at it
 * before each line and each wait for input, says what is pending and then
 * dies of it. During a wait for input the handler itself writes the text
 * prepared for it and dies of the signal, so no signal is missed between
 * the look and the wait. */
#ifndef VORNLOG_STOP_H
#define VORNLOG_STOP_H

#include <stddef.h>

/* Catches the three signals, unless ignored when vornlog started. */
void vornlog_catch_stop_signals(void);

/* The signal caught, or 0. */
int vornlog_stop_signal(void);

/* Before a wait for input: text (len bytes, kept until vornlog_wait_end)
 * is what a signal during the wait says on standard error. Returns the
 * signal caught before, or 0 to go on with the wait. */
int vornlog_wait_begin(const char *text, size_t len);
void vornlog_wait_end(void);

/* Dies of the signal caught, with its default action; returns when none. */
void vornlog_die_of_stop_signal(void);

#endif
