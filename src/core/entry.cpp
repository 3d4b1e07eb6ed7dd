// Module entry points, the level threshold and the protocol record.
#include <stdlib.h>

#include "env_config.h"
#include "host_guard.h"
#include "internal.h"
#include "recorder.h"
#include "zembra.h"

UINT32 gLevel = 0xFFFFFFFFu;

const EFI_GUID gVornDebugGUID = VORN_DEBUG_PROTOCOL_GUID;

DebugProtocol proto = {1,         GetLogLevel, SetLogLevel,     GetTargets,
                       SetTarget, WriteToLog,  WriteBufferToLog};

EFI_STATUS VornDebugInitLinux(void) {
  const char *text = getenv("vornDebugLevel");
  UINT32 level = text ? parse_level(text, nullptr) : 0x800u;
  store_relaxed(gLevel, level);
  recorder_start();
  threshold_store(level);
  apply_environment();
  time_learn_zone();
  install_fork_handlers();
  addProtocolInstanceToDB(&gVornDebugGUID, &proto, VornDebugCleanupLinux, 0);
  return EFI_SUCCESS;
}

// The host is shutting down cleanly: its ring file goes.
EFI_STATUS VornDebugCleanupLinux(void) {
  recorder_stop();
  return EFI_SUCCESS;
}

UINT32 GetLogLevel(void) { return load_relaxed(gLevel); }

EFI_STATUS SetLogLevel(UINT32 Level) {
  threshold_store(Level);
  return EFI_SUCCESS;
}
