/* Stopping on SIGTERM, SIGINT and SIGHUP once what is pending is said. */
#include "vornlog_stop.h"

#include <signal.h>
#include <string.h>

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
static volatile sig_atomic_t caught;

static void on_stop(int sig) {
  if (!caught) caught = sig;
}

void vornlog_catch_stop_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals; i++) {
    struct sigaction old;
    /* A signal ignored by whoever started vornlog stays ignored. */
    if (sigaction(stop_signals[i], NULL, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(stop_signals[i], &sa, NULL);
  }
}

int vornlog_stop_signal(void) { return caught; }

void vornlog_die_of_stop_signal(void) {
  int sig = caught;
  if (!sig) return;
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, NULL);
  raise(sig);
}
