/* Loads libVornDebug.so as a host would, then uses it as a driver would:
 * finds the protocol record by GUID and calls only through it. */
#include <stdio.h>
#include <stdlib.h>

#include "VornDebug.h"
#include "zembra.h"

int main(int argc, char **argv) {
  const char *module = argc > 1 ? argv[1] : VORN_MODULE_PATH;
  char error[512];
  unsigned int status;
  if (zembraLoadModule(module, &status, error, sizeof error) != 0) {
    fprintf(stderr, "vorndemo: %s\n", error);
    return 1;
  }
  /* The GUID's value is part of the protocol, so a driver spells it out. */
  static const EFI_GUID guid = {
      0xF50F3C1Au, 0xE995u, 0x4D59u, {0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF}};
  DebugProtocol *debug = (DebugProtocol *)zembraFindProtocol(&guid);
  if (!debug) {
    fprintf(stderr, "vorndemo: no protocol registered under the debug GUID\n");
    return 1;
  }
  printf("init status 0x%x, protocol revision %u, level 0x%x\n", status, debug->Revision,
         debug->GetLogLevel());

  UINT32 count;
  DebugTarget *targets;
  if (debug->GetTargets(&count, &targets) != EFI_SUCCESS) return 1;
  for (UINT32 i = 0; i < count; i++)
    printf("  %-8s flags %u enabled %u setting '%s'\n", targets[i].Name,
           (unsigned)targets[i].Flags, targets[i].Enabled, targets[i].Setting);
  free(targets);

  debug->WriteToLog(0x800, "vorndemo", L"hello from %s, %d targets", "vorndemo", (int)count);
  zembraShutdown();
  return 0;
}
