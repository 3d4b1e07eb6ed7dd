// The "StdOut" target.
#include "internal.h"

EFI_STATUS console_log(const char *) { return EFI_SUCCESS; }

EFI_STATUS console_set(const DebugTarget *) { return EFI_SUCCESS; }
