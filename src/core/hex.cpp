// Hexadecimal helpers for the thread id in the line prefix.
#include "internal.h"

// Turns a 32-bit value into lowercase hex, counting its digits first so they can be filled in from
// the right.
const char *hex_values = "0123456789abcdef";

UINT32 digits16(UINT32 Value) {
  if (Value <= 0xFu) return 1;
  if (Value <= 0xFFu) return 2;
  if (Value <= 0xFFFu) return 3;
  if (Value <= 0xFFFFu) return 4;
  if (Value <= 0xFFFFFu) return 5;
  if (Value <= 0xFFFFFFu) return 6;
  if (Value <= 0xFFFFFFFu) return 7;
  return 8;
}

// Buffer needs up to 8 bytes; no terminator is written, so only the returned count marks the end.
UINT32 ultostr(UINT32 Value, char *Buffer) {
  UINT32 count = digits16(Value);
  char *p = Buffer + count;
  while (Value >= 16) {
    *--p = hex_values[Value & 0xF];
    Value >>= 4;
  }
  // The loop leaves the leading digit, which for 0 is the only one.
  Buffer[0] = hex_values[Value];
  return count;
}
