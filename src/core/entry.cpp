// Module entry points, the level threshold and the protocol record.
#include <ctype.h>
#include <stdlib.h>

#include "host_guard.h"
#include "internal.h"
#include "zembra.h"

UINT32 gLevel = 0xFFFFFFFFu;

const EFI_GUID gVornDebugGUID = {
    0xF50F3C1Au, 0xE995u, 0x4D59u, {0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF}};

DebugProtocol proto = {1,         GetLogLevel, SetLogLevel,     GetTargets,
                       SetTarget, WriteToLog,  WriteBufferToLog};

static int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtoul(text, NULL, 16) as it behaves with a 32-bit unsigned long, on
// every target: a magnitude past 32 bits gives 0xFFFFFFFF, and a minus
// negates modulo 2^32.
static UINT32 parse_level(const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  while (isspace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  UINT32 value = 0;
  for (int d; (d = hex_digit(*p)) >= 0; p++) {
    if (value > 0x0FFFFFFFu) return 0xFFFFFFFFu;
    value = value << 4 | (UINT32)d;
  }
  return negative ? 0u - value : value;
}

EFI_STATUS VornDebugInitLinux(void) {
  const char *text = getenv("vornDebugLevel");
  store_relaxed(gLevel, text ? parse_level(text) : 0x800u);
  install_fork_handlers();
  addProtocolInstanceToDB(&gVornDebugGUID, &proto, VornDebugCleanupLinux, 0);
  return EFI_SUCCESS;
}

EFI_STATUS VornDebugCleanupLinux(void) { return EFI_SUCCESS; }

UINT32 GetLogLevel(void) { return load_relaxed(gLevel); }

EFI_STATUS SetLogLevel(UINT32 Level) {
  store_relaxed(gLevel, Level);
  return EFI_SUCCESS;
}
