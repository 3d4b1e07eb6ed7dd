/* The host that vornlog's stream is measured against: it loads the module
 * the same way, reads standard input and calls WriteToLog once per line,
 * with the log at argv[1]. What vornlog adds on top (splitting, the rows'
 * results, the reports) is the difference between the two runs.
 *
 *   seq 1000000 | stream_host LOG MODULE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "VornDebug.h"
#include "zembra.h"

static const EFI_GUID debug_guid = VORN_DEBUG_PROTOCOL_GUID;

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: stream_host LOG MODULE\n");
    return 2;
  }
  char error[512];
  unsigned status;
  if (zembraLoadModule(argv[2], &status, error, sizeof error) != 0) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  DebugProtocol *debug = zembraFindProtocol(&debug_guid);
  UINT32 count;
  DebugTarget *targets;
  if (!debug || debug->GetTargets(&count, &targets) != EFI_SUCCESS) return 1;
  for (UINT32 i = 0; i < count; i++)
    if (strcmp(targets[i].Name, "File") == 0) {
      targets[i].Enabled = 1;
      memset(targets[i].Setting, 0, sizeof targets[i].Setting);
      strncpy(targets[i].Setting, argv[1], sizeof targets[i].Setting - 1);
      debug->SetTarget(&targets[i]);
    }
  free(targets);
  char *line = NULL;
  size_t cap = 0;
  ssize_t n;
  wchar_t wide[512];
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;
    if (mbstowcs(wide, line, 511) == (size_t)-1) wide[0] = 0;
    wide[511] = 0;
    debug->WriteToLog(0x800, "vornlog", L"%ls", wide);
  }
  free(line);
  zembraShutdown();
  return 0;
}
