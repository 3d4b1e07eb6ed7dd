// The recorder: the last lines below the threshold, kept in a memory-mapped
// file of the process's own so that they outlive a crash, and written to the
// targets when a line at the trigger level arrives.
#pragma once

#include <stdarg.h>
#include <wchar.h>

#include "env_config.h"
#include "internal.h"

// Lowest level the recorder keeps; 0xFFFFFFFF while it is off.
extern UINT32 gRecordFrom;
// The level under which a line is dropped without a look at its tag: the
// threshold, or gRecordFrom when lower.
extern UINT32 gDropBelow;
// Level from which a written line flushes the ring; 0xFFFFFFFF: none.
extern UINT32 gTriggerFrom;
// Whether the recorder is on: a line that passes the drop test may still be
// below its threshold and only recorded.
extern bool gRecording;

// Sets the threshold, and gDropBelow with it.
void threshold_store(UINT32 level);

// Reads the variables and creates the ring, before the per-tag thresholds
// are applied; recorder_stop removes the ring file and turns it off.
void recorder_start();
void recorder_stop();

// The per-tag table the drop test uses: real itself while the recorder is
// off, else a copy with every threshold lowered to gRecordFrom.
const tag_table *recorder_drop_table(const tag_table *real);

// Whether a line of level that does not pass is kept.
inline bool recorder_takes(UINT32 level) {
  return load_relaxed(gRecording) && level >= load_relaxed(gRecordFrom);
}

// Puts a composed line into the ring: no system call, no allocation.
void recorder_store(const char *line, unsigned length);

// Writes the ring's lines to the targets between two marker lines, and
// empties it.
void recorder_flush();

// In a forked child: a ring of its own in place of the parent's.
void recorder_after_fork();

// Composing and sending, shared with the ring's flush (compose.cpp).
unsigned compose_line(char line[kLineMax + 1], const char *tag, const wchar_t *format,
                      va_list args);
void dispatch(const char *line);
