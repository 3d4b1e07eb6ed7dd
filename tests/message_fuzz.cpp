// Differential fuzzing of the message path: random formats built from the
// fast formatter's subset (and a few conversions just outside it), random
// arguments, the C and C.UTF-8 locales and any prefix length. The module's
// message and line text must equal the reference's byte for byte.
//
// Built and run by tests/fuzz-message.sh (clang, libFuzzer).
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message_reference.h"

namespace {

constexpr int kMaxArgs = 16;

// Arguments come from fixed pools so that pointers stay valid.
std::string long_ascii(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (char)('a' + i % 26);
  return s;
}
const std::string kNarrowLong = long_ascii(600);
const std::string kNarrowLongBadEnd = long_ascii(530) + "\xff" + "tail";
const std::string kNarrowMidBad = long_ascii(40) + "\x80" + long_ascii(100);
const char *const kNarrow[] = {
    "",
    "x",
    "port",
    "hub0 reset",
    "caf\xc3\xa9",
    "\xe2\x82\xac",
    "\xff",
    "ab\xfe",
    "\xc3",
    "\x7f\x01\x1f",
    "%d%s",
    kNarrowLong.c_str(),
    nullptr,
    "tab\tnl\n",
    kNarrowLongBadEnd.c_str(),
    kNarrowMidBad.c_str(),
};
const std::wstring kWideLong(600, L'w');
const std::wstring kWideLongEuro = std::wstring(505, L'a') + std::wstring(10, L'\u20ac');
const std::wstring kWideMixed = std::wstring(20, L'z') + L'\u00e9' + std::wstring(20, L'y');
const wchar_t *const kWide[] = {
    L"",
    L"w",
    L"wide text",
    L"caf\u00e9",
    L"\u20ac\u20ac",
    L"\xd800",
    L"\x110000",
    L"%ls%%",
    kWideLong.c_str(),
    nullptr,
    L"\x7f\x80",
    kWideLongEuro.c_str(),
    kWideMixed.c_str(),
    L"\xffffffff",
};
const uint32_t kNumbers[] = {0,          1,          9,          10,      15,         16,
                             0x7f,       0x80,       0xff,       0x100,   0x7fffffff, 0x80000000,
                             0xffffffff, 0xfffffffe, 0xdeadbeef, 4294967, 123456789,  0xd800};
const wchar_t kLiterals[] = {
    L'a',    L'Z',      L' ',      L'\n',     L'\t',       L'0',        L'\x7f',
    L'\x80', L'\u00e9', L'\u20ac', L'\xd800', L'\x10ffff', L'\x110000', (wchar_t)0xffffffff,
    L'\x1',  L':'};

// Conversions outside the subset; each takes the listed argument kinds.
struct Outside {
  const wchar_t *spec;
  const char *kinds; // i: int, n: narrow string, w: wide string
};
const Outside kOutside[] = {
    {L"%5d", "i"},
    {L"%-x", "i"},
    {L"%ld", "i"},
    {L"%hhd", "i"},
    {L"%.3s", "n"},
    {L"%S", "w"},
    {L"%C", "i"},
    {L"%i", "i"},
    {L"%05u", "i"},
    {L"%*d", "ki"},
    {L"%#x", "i"},
    {L"%+d", "i"},
    {L"%l%", ""},
    {L"%.0ls", "w"},
    {L"%lx", "i"},
    {L"%o", "i"},
    // Past the width and precision the C library is given whole.
    {L"%1200d", "i"},
    {L"%-1100.1050x", "i"},
    {L"%.1500s", "n"},
    {L"%1300ls", "w"},
    {L"%*.*s", "kkn"},
};

struct Input {
  const uint8_t *p, *end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | byte();
    return v;
  }
};

struct Case {
  std::wstring format;
  intptr_t args[kMaxArgs] = {};
  char kinds[kMaxArgs] = {};
  int count = 0;
  bool add(Input &in, char kind) {
    if (count == kMaxArgs) return false;
    uint8_t b = in.byte();
    kinds[count] = kind;
    switch (kind) {
    case 'i':
      args[count++] = (intptr_t)(int32_t)(b < 200 ? kNumbers[b % 18] : in.word());
      break;
    case 'k':
      args[count++] = (intptr_t)(b % 40 - 10);
      break;
    case 'n':
      args[count++] = (intptr_t)kNarrow[b % (sizeof kNarrow / sizeof *kNarrow)];
      break;
    case 'w':
      args[count++] = (intptr_t)kWide[b % (sizeof kWide / sizeof *kWide)];
      break;
    }
    return true;
  }
};

void build(Input &in, Case &c) {
  while (in.p < in.end && c.format.size() < 2000) {
    uint8_t op = in.byte();
    switch (op % 16) {
    case 0:
    case 1:
    case 2:
    case 3: // printable ASCII
    {
      wchar_t ch = (wchar_t)(0x20 + in.byte() % 0x5f);
      c.format += ch == L'%' ? L'q' : ch;
      break;
    }
    case 4:
      c.format += kLiterals[in.byte() % 16];
      break;
    case 5:
      c.format.append(in.byte() * 4u, (wchar_t)(L'A' + op / 16));
      break; // long runs
    case 6:
      if (c.add(in, 'n')) c.format += L"%s";
      break;
    case 7:
      if (c.add(in, 'w')) c.format += L"%ls";
      break;
    case 8:
      if (c.add(in, 'i')) c.format += L"%c";
      break;
    case 9:
      if (c.add(in, 'i')) c.format += L"%lc";
      break;
    case 10:
      if (c.add(in, 'i')) c.format += L"%d";
      break;
    case 11:
      if (c.add(in, 'i')) c.format += L"%u";
      break;
    case 12:
      if (c.add(in, 'i')) c.format += (op & 16) ? L"%x" : L"%X";
      break;
    case 13:
      c.format += L"%%";
      break;
    case 14: {
      const Outside &o = kOutside[in.byte() % (sizeof kOutside / sizeof *kOutside)];
      if (c.count + strlen(o.kinds) > kMaxArgs) break;
      for (const char *k = o.kinds; *k; k++) c.add(in, *k);
      c.format += o.spec;
      break;
    }
    case 15:
      if (in.byte() < 16) return;
      break; // early end, or a trailing "%"
    }
  }
  if (in.byte() == 1) c.format += L'%';
}

long runs, fast_runs, ascii_runs;
void report() {
  fprintf(stderr,
          "message fuzz: %ld cases, %ld on the fast path (%ld straight into the line), all equal\n",
          runs, fast_runs, ascii_runs);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  static locale_t utf8_locale = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
  if (!c_locale || !utf8_locale) abort();
  Input in{data, data + size};
  uint8_t head = in.byte();
  unsigned prefix = (unsigned)(in.byte() << 8 | in.byte()) % 600;
  if (head & 2) prefix = 599 - prefix % 80; // often near the end of the line
  if (head & 8) prefix %= 90;               // often room for the whole message
  if (head & 16) prefix = 86 + (head >> 5); // around the least prefix without that room
  Case c;
  build(in, c);
  uselocale(head & 1 ? utf8_locale : c_locale);
  // The module shows "?" for each byte of a narrow string that the locale
  // cannot decode: the reference gets the strings so written.
  std::string readable_text[kMaxArgs];
  intptr_t r[kMaxArgs];
  for (int i = 0; i < kMaxArgs; i++) {
    r[i] = c.args[i];
    if (c.kinds[i] == 'n' && c.args[i]) {
      readable_text[i] = readable((const char *)c.args[i]);
      r[i] = (intptr_t)readable_text[i].c_str();
    }
  }
  const intptr_t *a = c.args;
  auto run = [&] {
    return MessagePair{module_of(prefix, c.format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                 a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]),
                       reference_of(prefix, c.format.c_str(), r[0], r[1], r[2], r[3], r[4], r[5],
                                    r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14],
                                    r[15])};
  };
  MessagePair pair = run();
  if (head & 4) {
    // Again with the line ending within a few bytes of the text's end.
    int fit = 599 - (int)prefix - (int)pair.reference.text.size() + (head >> 5) - 3;
    prefix = (unsigned)std::clamp((int)prefix + fit, 0, 599);
    pair = run();
  }
  uselocale(LC_GLOBAL_LOCALE);
  runs++;
  fast_runs += pair.module.fast();
  ascii_runs += pair.module.path == MessagePath::kAscii;
  if (!pair.equal()) {
    fprintf(stderr, "MISMATCH locale=%s prefix=%u path=%d\nformat:", head & 1 ? "C.UTF-8" : "C",
            prefix, (int)pair.module.path);
    for (wchar_t ch : c.format) fprintf(stderr, " %x", (unsigned)ch);
    fprintf(stderr, "\nreference wide len %zu\n", pair.reference.wide.size());
    fprintf(stderr, "module text   (%zu): %s\nreference text(%zu): %s\n", pair.module.text.size(),
            pair.module.text.c_str(), pair.reference.text.size(), pair.reference.text.c_str());
    abort();
  }
  return 0;
}
