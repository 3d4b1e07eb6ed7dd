// Messages of arbitrary wide characters, passed as "%ls", with arbitrary
// tags, under the C and the C.UTF-8 locale. What must hold for every line:
// the prefix and tag as written, at most 599 bytes and terminated, the
// message's characters in order, each as its multibyte form or "?" where the
// locale has none, cut before the first one that does not fit whole; and in
// the UTF-8 locale the message is valid UTF-8.
//
// Input: flags (1 byte; bit 0 picks C.UTF-8), tag length (1), the tag, then
// the message as 32-bit characters in host order (ended by the first zero).
#include <limits.h>
#include <locale.h>
#include <wchar.h>

#include "fuzz_support.h"

// Values past U+10FFFF are no characters: the composer shows each as "?",
// although the C library's UTF-8 converter would write those up to
// 0x7FFFFFFF as 4- to 6-byte sequences.

static bool beyond_unicode(wchar_t c) { return (uint32_t)c > 0x10FFFF; }

// The multibyte text the message must become in room bytes.
static std::string expected_message(const std::vector<wchar_t> &message, size_t room) {
  std::string out;
  for (wchar_t c : message) {
    char mb[MB_LEN_MAX];
    mbstate_t state{};
    size_t n = wcrtomb(mb, c, &state);
    std::string piece = n == (size_t)-1 ? "?" : std::string(mb, n);
    if (beyond_unicode(c)) piece = "?";
    if (piece.size() > room - out.size()) break;
    out += piece;
  }
  return out;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
static bool valid_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = (unsigned char)s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FUZZ_CHECK(setlocale(LC_CTYPE, "C.UTF-8") != nullptr, "the C.UTF-8 locale is missing");
  setlocale(LC_CTYPE, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  bool utf8 = in.u8() & 1;
  std::string tag = in.bytes(in.u8());
  std::vector<wchar_t> message;
  while (in.left() >= sizeof(wchar_t)) {
    std::string unit = in.bytes(sizeof(wchar_t));
    wchar_t c;
    memcpy(&c, unit.data(), sizeof c);
    if (c == 0) break;
    message.push_back(c);
  }
  std::vector<wchar_t> text = message;
  text.push_back(0);
  // The composer's message buffer keeps 510 characters.
  if (message.size() > 510) message.resize(510);

  static bool in_utf8 = false;
  if (utf8 != in_utf8) setlocale(LC_CTYPE, utf8 ? "C.UTF-8" : "C");
  in_utf8 = utf8;

  LineRecorder recorder;
  SetLogLevel(0x800);
  time_t before = time(nullptr);
  FUZZ_CHECK(WriteToLog(0x800, tag.c_str(), L"%ls", text.data()) == EFI_SUCCESS, "status");
  time_t after = time(nullptr);

  FUZZ_CHECK(recorder.lines.size() == 1, "one line to the File row");
  const std::string &line = recorder.lines[0].text;
  std::string start;
  for (auto &s : expected_starts(before, after, tag.c_str()))
    if (line.compare(0, s.size(), s) == 0) start = s;
  FUZZ_CHECK(!start.empty(), "prefix and tag intact: " + line);
  std::string got = line.substr(start.size());
  std::string want = expected_message(message, kLineMax - start.size());
  FUZZ_CHECK(got == want, "message \"" + got + "\" instead of \"" + want + "\"");
  if (utf8) FUZZ_CHECK(valid_utf8(got), "not UTF-8: " + got);
  return 0;
}
