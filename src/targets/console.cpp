// The "StdOut" target.
#include <stdio.h>
#include <string.h>

#include "internal.h"

// The line, its newline and the flush go out under one hold of the stream's
// lock, so another thread's output never falls between a line and its end.
EFI_STATUS console_log(const char *Line) {
  size_t len = strlen(Line);
  flockfile(stdout);
  fputs_unlocked(Line, stdout);
  // Not putc_unlocked: that is a macro poking the stream's buffer from this
  // module, which race checkers cannot see is covered by flockfile.
  if (len == 0 || Line[len - 1] != '\n') fputs_unlocked("\n", stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
  return EFI_SUCCESS;
}

// Nothing to configure: SetTarget has already applied Enabled.
EFI_STATUS console_set(const DebugTarget *) { return EFI_SUCCESS; }
