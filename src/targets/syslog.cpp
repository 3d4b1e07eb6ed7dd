// The "Syslog" target.
#include <pthread.h>
#include <syslog.h>

#include "internal.h"

// closelog() clears the ident for the whole process. Without this lock one
// thread's closelog() can fall between another's openlog() and syslog(), and
// that line goes out under the program's name instead of "UEFI".
static pthread_mutex_t syslogLock = PTHREAD_MUTEX_INITIALIZER;

// The log is opened and closed per line, so the module holds no connection
// between lines. The line is an argument, never the format.
EFI_STATUS syslog_log(const char *Line) {
  pthread_mutex_lock(&syslogLock);
  openlog("UEFI", 0, LOG_USER);
  syslog(LOG_USER | LOG_NOTICE, "%s", Line);
  closelog();
  pthread_mutex_unlock(&syslogLock);
  return EFI_SUCCESS;
}

// Nothing to configure: SetTarget has already applied Enabled.
EFI_STATUS syslog_set(const DebugTarget *) { return EFI_SUCCESS; }
