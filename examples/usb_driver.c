/* A driver in C: the host loads libUsbDriver.so through the host layer,
 * which calls UsbDriverInitLinux. It finds the debug protocol by its GUID
 * and writes lines at three levels. */
#include <stddef.h>

#include "VornDebug.h"
#include "zembra.h"

static const EFI_GUID kDebugGuid = VORN_DEBUG_PROTOCOL_GUID;

EFI_STATUS UsbDriverInitLinux(void) {
  DebugProtocol *debug = (DebugProtocol *)zembraFindProtocol(&kDebugGuid);
  if (!debug) return EFI_NOT_FOUND;
  unsigned port = 3;
  /* Below the threshold (0x800 by default): dropped, or kept by the recorder. */
  debug->WriteToLog(0x400, "usb", L"port %u status 0x%04x", port, 0x0503u);
  /* The format is wide; %s takes a narrow string, %ls a wide one. */
  debug->WriteToLog(0x800, "usb", L"port %u reset by %s", port, "hub0");
  debug->WriteToLog(0x900, "usb", L"port %u: no device answered", port);
  return EFI_SUCCESS;
}
