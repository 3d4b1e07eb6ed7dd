/* SIGTERM, SIGINT and SIGHUP while lines are written: the handler only
 * notes the signal, and the line loop, which looks at it between lines and
 * when a read is interrupted, says what is pending and then dies of it. */
#ifndef VORNLOG_STOP_H
#define VORNLOG_STOP_H

/* Catches the three signals, without SA_RESTART so that a waiting read
 * returns. */
void vornlog_catch_stop_signals(void);

/* The signal caught, or 0. */
int vornlog_stop_signal(void);

/* Dies of the signal caught, with its default action; returns when none. */
void vornlog_die_of_stop_signal(void);

#endif
