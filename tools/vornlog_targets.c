/* The module and its targets. */
#include "vornlog_targets.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "vornlog_fifo.h"
#include "vornlog_stdfds.h"
#include "vornlog_text.h"
#include "zembra.h"

/* The protocol's identifier, as a driver takes it from the header. */
static const EFI_GUID debug_guid = VORN_DEBUG_PROTOCOL_GUID;

DebugProtocol *vornlog_load(const char *path) {
  char error[PATH_MAX + 256];
  unsigned int status = 0;
  if (zembraLoadModule(path, &status, error, sizeof error) != 0) {
    vornlog_say("%s", error);
    return NULL;
  }
  if (status != EFI_SUCCESS) {
    vornlog_say("module '%s' failed to start: status 0x%x", path, status);
    return NULL;
  }
  DebugProtocol *debug = zembraFindProtocol(&debug_guid);
  if (!debug) vornlog_say("module '%s' published no debug protocol", path);
  return debug;
}

TargetPlugin *vornlog_table(const char *path) {
  /* The host layer has loaded it already: this only finds it again. */
  void *module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  TargetPlugin *table = module ? dlsym(module, "plugins") : NULL;
  if (module) dlclose(module);
  if (!table) vornlog_say("module '%s' exports no target table", path);
  return table;
}

int vornlog_configure(const DebugProtocol *debug, const struct options *o, struct enabled *on) {
  UINT32 count;
  DebugTarget *targets;
  if (debug->GetTargets(&count, &targets) != EFI_SUCCESS) {
    vornlog_say("cannot list the module's targets");
    return -1;
  }
  memset(on, 0, sizeof *on);
  int rc = 0;
  for (UINT32 i = 0; i < count && rc == 0; i++) {
    DebugTarget *t = &targets[i];
    int change = 0;
    if (strcmp(t->Name, "StdOut") == 0) {
      if (o->to_stdout) t->Enabled = 1, change = 1;
      on->to_stdout = t->Enabled;
    }
    if (strcmp(t->Name, "Syslog") == 0) {
      if (o->to_syslog) t->Enabled = 1, change = 1;
      on->to_syslog = t->Enabled;
    }
    if (strcmp(t->Name, "File") == 0) {
      if (o->no_file) t->Enabled = 0, change = 1;
      /* Naming a log file asks for it, as --stdout asks for standard output,
       * also when the environment turned the target off. */
      if (o->output && !o->no_file && !t->Enabled) t->Enabled = 1;
      if (o->output) {
        /* The record carries the path the File target keeps, so set it whole. */
        memset(t->Setting, 0, sizeof t->Setting);
        memcpy(t->Setting, o->output, strlen(o->output));
        change = 1;
      }
      if (t->Enabled) memcpy(on->file_path, t->Setting, VORNLOG_PATH_MAX_BYTES + 1);
    }
    if (change && debug->SetTarget(t) != EFI_SUCCESS) {
      vornlog_say("cannot configure target '%s'", t->Name);
      rc = -1;
    }
  }
  free(targets);
  if (rc == 0 && !on->file_path[0] && !on->to_stdout && !on->to_syslog && !o->list_targets) {
    vornlog_say("no target is enabled (vornDebugTargets turns them off); add -o, --stdout or "
                "--syslog");
    rc = -1;
  }
  return rc;
}

void vornlog_target_off(const DebugProtocol *debug, const char *name) {
  UINT32 count;
  DebugTarget *t;
  if (debug->GetTargets(&count, &t) != EFI_SUCCESS) return;
  for (UINT32 i = 0; i < count; i++)
    if (strcmp(t[i].Name, name) == 0 && t[i].Enabled) {
      t[i].Enabled = 0;
      debug->SetTarget(&t[i]);
    }
  free(t);
}

int vornlog_print_targets(const DebugProtocol *debug) {
  UINT32 count;
  DebugTarget *t;
  if (debug->GetTargets(&count, &t) != EFI_SUCCESS) {
    vornlog_say("cannot list the module's targets");
    return -1;
  }
  int name_w = 4; /* "NAME" */
  for (UINT32 i = 0; i < count; i++) {
    int len = (int)strnlen(t[i].Name, sizeof t[i].Name);
    if (len > name_w) name_w = len;
  }
  printf("%-*s  %-10s  %-7s  %s\n", name_w, "NAME", "FLAGS", "ENABLED", "SETTING");
  for (UINT32 i = 0; i < count; i++) {
    char flags[16];
    snprintf(flags, sizeof flags, "0x%x", (unsigned)t[i].Flags);
    int setting_len = (int)strnlen(t[i].Setting, sizeof t[i].Setting);
    /* A path with control characters reaches the terminal escaped. */
    char setting[4 * sizeof t[i].Setting + 1];
    vornlog_escape(t[i].Setting, (size_t)setting_len, setting, sizeof setting);
    /* The last column carries no padding, so an empty setting ends the row. */
    if (setting_len)
      printf("%-*.*s  %-10s  %-7u  %s\n", name_w, (int)sizeof t[i].Name, t[i].Name, flags,
             t[i].Enabled, setting);
    else
      printf("%-*.*s  %-10s  %u\n", name_w, (int)sizeof t[i].Name, t[i].Name, flags, t[i].Enabled);
  }
  free(t);
  return 0;
}

#define SYSLOG_SOCKET "/dev/log"

static int connect_as(int type) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = SYSLOG_SOCKET};
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, (const struct sockaddr *)&addr, sizeof addr);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

/* As logger does: a missing socket is said before anything is written. */
static int syslog_ready(void) {
  /* A datagram socket as a rule; the module falls back to a stream. */
  if (connect_as(SOCK_DGRAM) == 0 || (errno == EPROTOTYPE && connect_as(SOCK_STREAM) == 0))
    return 0;
  vornlog_say("socket %s: %s", SYSLOG_SOCKET, strerror(errno));
  return -1;
}

/* The FIFO that is the log, watched for its reader. */
static struct fifo_watch fifo;
static int fifo_watched;

/* A FIFO without a reader refuses a writer that does not wait (ENXIO). The
 * writer that asked stays open, for the watch of its reader. */
static int fifo_ready(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) {
    vornlog_say("cannot write log file '%s': it is a FIFO that nobody reads", path);
    return -1;
  }
  if (fd < 0 || fifo_watch_start(&fifo, fd) != 0) {
    vornlog_say("cannot open log file '%s': %s", path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  fifo_watched = 1;
  return 0;
}

int vornlog_fifo_reader_left(void) { return fifo_watched && fifo_watch_gone(&fifo); }

void vornlog_fifo_in_call(int on) {
  if (fifo_watched) fifo_watch_in_call(&fifo, on);
}

void vornlog_targets_end(void) {
  if (fifo_watched) fifo_watch_end(&fifo);
}

int vornlog_targets_ready(const struct enabled *on) {
  if (on->file_path[0] && vornlog_names_closed_fd(on->file_path)) {
    vornlog_say("cannot write log file '%s': %s", on->file_path, strerror(EBADF));
    return -1;
  }
  if (on->to_syslog && syslog_ready() != 0) return -1;
  if (on->file_path[0] && fifo_ready(on->file_path) != 0) return -1;
  return 0;
}
