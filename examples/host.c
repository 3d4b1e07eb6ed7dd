/* A minimal host: loads the module through the host layer, finds its protocol
 * by VORN_DEBUG_PROTOCOL_GUID, sets the targets, loads two drivers that log
 * through the same record, writes a line and a dump of its own, and cleans
 * up.
 *
 *   myhost [--abort] [LOG-FILE]
 *
 * LOG-FILE points the File target there instead of /tmp/zov.log; StdOut is
 * turned on too, so the lines also show on the terminal. --abort ends the
 * host with SIGABRT instead of cleaning up, as a crash would (the recorder's
 * ring then stays behind). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "VornDebug.h"
#include "zembra.h"

static const EFI_GUID kDebugGuid = VORN_DEBUG_PROTOCOL_GUID;

/* Loads a module by its path and calls its entry point; 0 on success. */
static int load(const char *path) {
  char error[512];
  unsigned int status;
  if (zembraLoadModule(path, &status, error, sizeof error) != 0) {
    fprintf(stderr, "myhost: %s\n", error);
    return -1;
  }
  if (status != EFI_SUCCESS) {
    fprintf(stderr, "myhost: %s: its entry point returned 0x%x\n", path, status);
    return -1;
  }
  return 0;
}

/* StdOut on; the File target's path set to log_file unless it is NULL. */
static int set_targets(DebugProtocol *debug, const char *log_file) {
  UINT32 count, i;
  DebugTarget *targets;
  if (debug->GetTargets(&count, &targets) != EFI_SUCCESS) return -1;
  for (i = 0; i < count; i++) {
    DebugTarget *t = &targets[i];
    if (strcmp(t->Name, "StdOut") == 0) t->Enabled = 1;
    if (strcmp(t->Name, "File") == 0 && log_file) {
      if (strlen(log_file) >= sizeof t->Setting) break;
      memset(t->Setting, 0, sizeof t->Setting);
      strcpy(t->Setting, log_file);
    }
    if (debug->SetTarget(t) != EFI_SUCCESS) break;
  }
  free(targets); /* the copy GetTargets made is the caller's */
  return i == count ? 0 : -1;
}

int main(int argc, char **argv) {
  int crash = argc > 1 && strcmp(argv[1], "--abort") == 0;
  const char *log_file = argc > 1 + crash ? argv[1 + crash] : NULL;

  if (load(VORN_MODULE) != 0) return 1;
  DebugProtocol *debug = (DebugProtocol *)zembraFindProtocol(&kDebugGuid);
  if (!debug || set_targets(debug, log_file) != 0) {
    fprintf(stderr, "myhost: the debug protocol is missing or refused a target\n");
    return 1;
  }
  debug->WriteToLog(0x800, "host", L"started as process %d", (int)getpid());

  /* The drivers find the protocol in their entry points, as this host did. */
  if (load(USB_DRIVER) != 0 || load(NET_DRIVER) != 0) return 1;

  static const UINT8 reply[] = "Hello, world!\0\1";
  debug->WriteBufferToLog(0x800, "host", reply, sizeof reply - 1);

  if (crash) abort();
  zembraShutdown(); /* calls VornDebugCleanupLinux */
  return 0;
}
