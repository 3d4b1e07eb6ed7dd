/* Watching the log file for the lines written to it. */
#include "vornlog_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void remember(struct log_watch *w, const struct stat *st) {
  w->existed = 1;
  w->dev = st->st_dev;
  w->ino = st->st_ino;
  w->size = st->st_size;
}

/* Whether the directory that holds path lets this process create a file. */
static int directory_writable(const char *path) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  if (!slash) return faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0;
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  if (len >= sizeof dir) {
    errno = ENAMETOOLONG;
    return 0;
  }
  memcpy(dir, path, len);
  dir[len] = 0;
  return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0;
}

int log_watch_start(struct log_watch *w, const char *path) {
  memset(w, 0, sizeof *w);
  w->path = path;
  struct stat st;
  if (stat(path, &st) == 0) {
    /* No O_CREAT and no truncation: opening changes nothing. */
    int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) goto fail;
    close(fd);
    /* Devices and pipes such as /dev/stderr show no growth to watch. */
    if (S_ISREG(st.st_mode)) {
      w->active = 1;
      remember(w, &st);
    }
    return 0;
  }
  if (errno != ENOENT || !directory_writable(path)) goto fail;
  w->active = 1;
  return 0;
fail:
  snprintf(w->error, sizeof w->error, "cannot open log file '%s': %s", path, strerror(errno));
  return -1;
}

int log_watch_check(struct log_watch *w) {
  if (!w->active) return 0;
  struct stat st;
  if (stat(w->path, &st) == 0 &&
      (!w->existed || st.st_dev != w->dev || st.st_ino != w->ino || st.st_size != w->size)) {
    w->active = S_ISREG(st.st_mode);
    remember(w, &st);
    return 0;
  }
  snprintf(w->error, sizeof w->error,
           "log file '%s' did not take the line (in a shared directory such as /tmp the module "
           "refuses a link, or a file of another user)",
           w->path);
  return -1;
}
