// WriteBufferToLog: a hex dump of a byte buffer, one line per 8 bytes.
#include <wchar.h>

#include "host_guard.h"
#include "internal.h"
#include "level_filter.h"

constexpr UINT32 kBytesPerRow = 8;

// Offset field of up to 8 digits, then ": ", eight "xx " groups and eight
// characters, plus the terminator.
constexpr unsigned kRowChars = 8 + 2 + kBytesPerRow * 3 + kBytesPerRow + 1;

static const char kDigits[] = "0123456789abcdef";

// One row: offset as "%04x: ", each byte as "%02x ", then the bytes as text
// with "." for anything outside 0x20..0x7E. A short row is not padded.
static void build_row(wchar_t *row, UINT32 offset, const UINT8 *bytes, UINT32 count) {
  unsigned n = 0;
  UINT32 width = digits16(offset);
  if (width < 4) width = 4;
  for (UINT32 shift = width * 4; shift != 0; shift -= 4)
    row[n++] = (wchar_t)kDigits[(offset >> (shift - 4)) & 0xF];
  row[n++] = L':';
  row[n++] = L' ';
  for (UINT32 i = 0; i < count; i++) {
    row[n++] = (wchar_t)kDigits[bytes[i] >> 4];
    row[n++] = (wchar_t)kDigits[bytes[i] & 0xF];
    row[n++] = L' ';
  }
  for (UINT32 i = 0; i < count; i++)
    row[n++] = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? (wchar_t)bytes[i] : L'.';
  row[n] = 0;
}

[[gnu::noinline]] static void dump_buffer(UINT32 Level, const char *Tag, const UINT8 *Buffer,
                                          UINT32 Size) {
  if (!level_passes(Level, Tag) && !recorder_takes(Level)) return;
  // The rows of one dump stay together: a cancel request waits for the last.
  {
    CancelDeferral no_cancel;
    WriteToLog(Level, Tag, L"Logging buffer of size %x", Size);
    // The one bad buffer the module can see: no rows, rather than a crash.
    if (!Buffer && Size) {
      WriteToLog(Level, Tag, L"The buffer is null: no bytes to show");
      Size = 0;
    }
    // Counting what is left, not the offset against Size, so a buffer that ends
    // near 4 GiB cannot wrap the offset back to 0.
    wchar_t row[kRowChars];
    for (UINT32 offset = 0, left = Size; left != 0;) {
      UINT32 count = left < kBytesPerRow ? left : kBytesPerRow;
      build_row(row, offset, Buffer + offset, count);
      // The row is data: "%" bytes in it must not act as conversions.
      WriteToLog(Level, Tag, L"%ls", row);
      left -= count;
      offset += count;
    }
  }
  pthread_testcancel();
}

// The call-free test first, so that a dropped dump saves no registers.
EFI_STATUS WriteBufferToLog(UINT32 Level, const char *Tag, const UINT8 *Buffer, UINT32 Size) {
  if (level_test(Level, Tag) == LevelTest::kDrop) return EFI_SUCCESS;
  dump_buffer(Level, Tag, Buffer, Size);
  return EFI_SUCCESS;
}
