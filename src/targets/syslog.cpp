// The "Syslog" target.
#include "internal.h"

EFI_STATUS syslog_log(const char *) { return EFI_SUCCESS; }

EFI_STATUS syslog_set(const DebugTarget *) { return EFI_SUCCESS; }
