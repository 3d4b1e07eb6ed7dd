/* vornlog and the module's configuration variables (vornDebugLevel,
 * vornDebugTags, vornDebugTargets, vornDebugFile), read with the module's own
 * parser. */
#ifndef VORNLOG_ENV_H
#define VORNLOG_ENV_H

#include "VornDebug.h"

/* For --check-env, after the targets table: prints the threshold and the
 * per-tag thresholds a host gets, and a line on standard error for each
 * entry that cannot be used. Returns the exit status: 1 if any was found. */
int vornlog_check_env(const DebugProtocol *debug);

/* The threshold the module applies to lines of tag. */
UINT32 vornlog_tag_threshold(const DebugProtocol *debug, const char *tag);

#endif
