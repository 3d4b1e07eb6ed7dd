// A driver in C++20: the host loads libNetDriver.so through the host layer,
// which calls NetDriverInitLinux. vorn::Debug checks each format against its
// arguments when this file compiles.
#include <cstddef>
#include <span>

#include "VornDebug.hpp"
#include "zembra.h"

extern "C" EFI_STATUS NetDriverInitLinux(void) {
  auto *record = static_cast<const DebugProtocol *>(zembraFindProtocol(&vorn::protocol_guid));
  if (!record) return EFI_NOT_FOUND;
  vorn::Debug log{record};
  const unsigned char mac[] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  log.write(0x800, "net", L"link up on %ls at %d Mbit/s", L"eth0", 1000);
  log.dump(0x800, "net", std::as_bytes(std::span(mac)));
  return EFI_SUCCESS;
}
