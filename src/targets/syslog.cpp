// The "Syslog" target.
#include <pthread.h>
#include <syslog.h>

#include "internal.h"

// closelog() clears the ident for the whole process. Without this lock one
// thread's closelog() can fall between another's openlog() and syslog(), and
// that line goes out under the program's name instead of "UEFI".
static pthread_mutex_t syslogLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t fork_once = PTHREAD_ONCE_INIT;

// Held across fork(), so a child never starts with the lock taken by a
// thread it does not have.
static void lock_for_fork() { pthread_mutex_lock(&syslogLock); }
static void unlock_after_fork() { pthread_mutex_unlock(&syslogLock); }
static void install_fork_handlers() {
  pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

// The log is opened and closed per line, so the module holds no connection
// between lines. The line is an argument, never the format.
EFI_STATUS syslog_log(const char *Line) {
  pthread_once(&fork_once, install_fork_handlers);
  pthread_mutex_lock(&syslogLock);
  openlog("UEFI", 0, LOG_USER);
  syslog(LOG_USER | LOG_NOTICE, "%s", Line);
  closelog();
  pthread_mutex_unlock(&syslogLock);
  return EFI_SUCCESS;
}

// Nothing to configure: SetTarget has already applied Enabled.
EFI_STATUS syslog_set(const DebugTarget *) { return EFI_SUCCESS; }
