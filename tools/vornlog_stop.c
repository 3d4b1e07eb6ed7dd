/* Stopping on SIGTERM, SIGINT and SIGHUP once what is pending is said. */
#include "vornlog_stop.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
/* caught keeps the first stop signal and is not reset; waiting tells the handler whether to note a
   signal or die of it at once. */
static volatile sig_atomic_t caught, waiting;
static const char *volatile wait_text;
static volatile size_t wait_len;

static void die_of(int sig) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  /* Without the default action back in place, raise would run on_stop again. */
  sigaction(sig, &dfl, NULL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  /* Within on_stop the signal is blocked, so raise would only leave it pending. */
  sigprocmask(SIG_UNBLOCK, &only, NULL);
  raise(sig);
}

/* Only async-signal-safe calls: write(2), sigaction, sigprocmask, raise. */
static void on_stop(int sig) {
  if (!caught) caught = sig;
  if (!waiting) return;
  /* write may take part of the text; an error ends the loop, and the signal still kills. */
  for (size_t at = 0; at < wait_len;) {
    ssize_t n = write(STDERR_FILENO, wait_text + at, wait_len - at);
    if (n <= 0) break;
    at += (size_t)n;
  }
  die_of(sig);
}

void vornlog_catch_stop_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals; i++)
    sigaddset(&sa.sa_mask, stop_signals[i]); /* one handler at a time */
  for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals; i++) {
    struct sigaction old;
    /* A signal ignored by whoever started vornlog stays ignored. */
    if (sigaction(stop_signals[i], NULL, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(stop_signals[i], &sa, NULL);
  }
}

int vornlog_stop_signal(void) { return caught; }

int vornlog_wait_begin(const char *text, size_t len) {
  wait_text = text;
  wait_len = len;
  /* Set last, because the handler reads the text and length once this is 1. */
  waiting = 1;
  /* Checked after waiting is set, so a signal noted earlier shows here and a later one meets the
     handler's own exit. */
  if (!caught) return 0;
  waiting = 0;
  return caught;
}

void vornlog_wait_end(void) { waiting = 0; }

void vornlog_die_of_stop_signal(void) {
  if (caught) die_of(caught);
}
