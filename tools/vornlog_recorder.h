/* vornlog --recorder: printing, listing and removing the recorder's rings. */
#ifndef VORNLOG_RECORDER_H
#define VORNLOG_RECORDER_H

/* With pid_text, prints the ring of that process, oldest line first; without,
 * lists the rings this user's processes left; with clean, removes those of
 * processes that no longer run. Returns the exit status. */
int vornlog_recorder(const char *pid_text, int clean);

#endif
