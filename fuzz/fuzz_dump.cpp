// WriteBufferToLog with arbitrary bytes, sizes, levels, thresholds and tags.
// Every line is recomputed here from the bytes alone: the header, then one
// row per 8 bytes, "%04x: " offset, "%02x " per byte, the bytes as text with
// "." outside 0x20..0x7E; nothing at all when the level is below the
// threshold.
//
// Input: level (4 bytes), threshold (4), tag length / 3 (1), the tag, then
// the buffer: the rest of the input, exactly as large as the dump, so that
// reading past it is caught. Offsets past 0xFFFF need inputs of more than
// 64 KiB: run with -max_len=70000 for those (slower, 8000 lines a dump).
#include <stdio.h>

#include "fuzz_support.h"

static std::string row_text(UINT32 offset, const UINT8 *bytes, UINT32 count) {
  char field[16];
  snprintf(field, sizeof field, "%04x: ", offset);
  std::string row = field;
  for (UINT32 i = 0; i < count; i++) {
    snprintf(field, sizeof field, "%02x ", bytes[i]);
    row += field;
  }
  for (UINT32 i = 0; i < count; i++) row += bytes[i] >= 0x20 && bytes[i] <= 0x7E ? bytes[i] : '.';
  return row;
}

static bool matches(const std::string &line, const std::vector<std::string> &starts,
                    const std::string &message) {
  for (auto &start : starts)
    if (line == cut(start + message)) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  UINT32 level = in.u32(), threshold = in.u32();
  std::string tag = in.bytes(in.u8() * 3u);
  const UINT8 *buffer = in.left() ? in.rest() : nullptr; // an empty buffer must not be read
  UINT32 length = (UINT32)in.left();

  LineRecorder recorder;
  SetLogLevel(threshold);
  time_t before = time(nullptr);
  EFI_STATUS status = WriteBufferToLog(level, tag.c_str(), buffer, length);
  time_t after = time(nullptr);
  FUZZ_CHECK(status == EFI_SUCCESS, "status");

  if (level < threshold) {
    FUZZ_CHECK(recorder.lines.empty(), "a line below the threshold");
    return 0;
  }
  UINT32 rows = length / 8 + (length % 8 != 0);
  FUZZ_CHECK(recorder.lines.size() == 1 + (size_t)rows,
             std::to_string(recorder.lines.size()) + " lines for " + std::to_string(length));
  std::vector<std::string> starts = expected_starts(before, after, tag.c_str());
  char header[64];
  snprintf(header, sizeof header, "Logging buffer of size %x", length);
  FUZZ_CHECK(matches(recorder.lines[0].text, starts, header), recorder.lines[0].text);
  for (UINT32 r = 0; r < rows; r++) {
    const auto &line = recorder.lines[1 + r];
    UINT32 offset = r * 8, count = length - offset < 8 ? length - offset : 8;
    FUZZ_CHECK(line.row == 1, "only the File row is enabled");
    FUZZ_CHECK(matches(line.text, starts, row_text(offset, buffer + offset, count)), line.text);
  }
  return 0;
}
