/* A driver built against the installed package: it loads the module through
 * the host layer, points the File target at argv[1] and writes argv[2]. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VornDebug.h"
#include "zembra.h"

static const EFI_GUID debug_guid = {
    0xF50F3C1Au, 0xE995u, 0x4D59u, {0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF}};

int main(int argc, char **argv) {
  /* Rejecting a length equal to the field's size leaves room for the terminator that strcpy adds
     below. sizeof does not evaluate its operand, so the null pointer is never followed. */
  if (argc != 3 || strlen(argv[1]) >= sizeof(((DebugTarget *)0)->Setting)) {
    fprintf(stderr, "usage: driver LOG-FILE MESSAGE\n");
    return 2;
  }
  char error[512];
  unsigned int status;
  if (zembraLoadModule(VORN_MODULE, &status, error, sizeof error) != 0) {
    fprintf(stderr, "driver: %s\n", error);
    return 1;
  }
  DebugProtocol *debug = (DebugProtocol *)zembraFindProtocol(&debug_guid);
  /* A return of 0 from the loader is not enough: the status it stored must be a success too, and
     the protocol must be found. */
  if (status != EFI_SUCCESS || !debug) {
    fprintf(stderr, "driver: the module published no protocol\n");
    return 1;
  }
  UINT32 count, i;
  DebugTarget *targets;
  if (debug->GetTargets(&count, &targets) != EFI_SUCCESS) return 1;
  for (i = 0; i < count; i++) {
    if (strcmp(targets[i].Name, "File") == 0) {
      /* Clearing the whole field first leaves no tail of a longer earlier setting behind the new
         terminator. */
      memset(targets[i].Setting, 0, sizeof targets[i].Setting);
      strcpy(targets[i].Setting, argv[1]);
      if (debug->SetTarget(&targets[i]) != EFI_SUCCESS) return 1;
    }
  }
  free(targets);
  debug->WriteToLog(0x800, "driver", L"%s", argv[2]);
  zembraShutdown();
  return 0;
}
