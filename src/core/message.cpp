// The message part of a line. Most messages use only a few plain
// conversions; those are formatted here directly, everything else one
// conversion at a time by the C library (format_checked.cpp). Either way the
// text is exactly what vswprintf and wcstombs would make of it.
#include "message.h"

#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "format_checked.h"
#include "internal.h"

static bool same_text(const char *a, const char *b) {
  while (*a == *b && *a) a++, b++;
  return *a == *b;
}

// The codeset text of the C locale: static data of the C library, so a
// pointer equal to it is that codeset, ASCII.
static const char *c_codeset() {
  static const char *cached;
  const char *codeset = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (__builtin_expect(!codeset, 0)) {
    // The C locale object is the library's own constant: nothing is allocated.
    locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    codeset = c ? nl_langinfo_l(CODESET, c) : "";
    __atomic_store_n(&cached, codeset, __ATOMIC_RELAXED);
  }
  return codeset;
}

// Every locale that glibc builds on these two codesets treats the bytes
// below 0x80 as the ASCII characters of the same value and converts nothing
// else to them. Other codesets may not (localedef accepts charmaps that are
// not ASCII-compatible), so they take the general path.
bool ascii_is_identity() {
  const char *codeset = nl_langinfo(CODESET);
  if (codeset == c_codeset()) return true;
  return same_text(codeset, "UTF-8") || same_text(codeset, "ANSI_X3.4-1968");
}

namespace {

enum : int {
  kNeedsVswprintf = -1, // only vswprintf can say what this format gives
  kNotAscii = -2,       // a character outside ASCII: format it wide
};

const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";

// Formats the common subset (literal text, %s, %ls, %c, %lc, %d, %u, %x, %X
// and %% without flags, width or precision) as vswprintf with a limit of 511
// does: at most 510 characters, then the terminator. Returns the length, or
// one of the codes above with args partly consumed. Char is wchar_t for the
// message buffer, or char to write ASCII text straight into the line.
template <typename Char>
int format_fast(Char *out, const wchar_t *format, va_list args, bool ascii_ok) {
  constexpr bool narrow = sizeof(Char) == 1;
  Char *o = out, *const end = out + kMessageMax;
  const wchar_t *f = format;
  // Literal characters seen, or-ed together: for narrow output, a bit above
  // the seventh means one of them was not ASCII (and was stored cut).
  uint32_t literals = 0;
  while (o != end) {
    // A run of literal text above "%" (most of it) in one tight loop.
    uint32_t c;
    while ((c = (uint32_t)*f) > L'%') {
      literals |= c;
      *o++ = (Char)c;
      f++;
      if (o == end) goto done;
    }
    f++;
    if (c != L'%') {
      if (c == 0) break;
      *o++ = (Char)c;
      continue;
    }
    c = (uint32_t)*f++;
    bool is_long = c == L'l';
    if (is_long) c = (uint32_t)*f++;
    uint32_t number, base = 10;
    const char *digits = kLowerDigits;
    switch (c) {
    case L'%':
      if (is_long) return kNeedsVswprintf;
      *o++ = (Char)L'%';
      continue;
    case L's':
      if (is_long) {
        const wchar_t *s = va_arg(args, const wchar_t *);
        if (!s) return kNeedsVswprintf; // "(null)"
        for (; *s && o != end; s++) {
          if (narrow && (uint32_t)*s >= 0x80) return kNotAscii;
          *o++ = (Char)*s;
        }
      } else {
        const unsigned char *s = va_arg(args, const unsigned char *);
        if (!s || !ascii_ok) return kNeedsVswprintf;
        // vswprintf converts the whole string, also past the limit, and
        // stops with an error at a byte it cannot read: only an all-ASCII
        // string is certain.
        for (; *s; s++) {
          if (*s >= 0x80) return kNeedsVswprintf;
          if (o != end) *o++ = (Char)*s;
        }
      }
      continue;
    case L'c':
      if (is_long) {
        wint_t w = va_arg(args, wint_t);
        // vswprintf writes WEOF and then stops as if writing had failed.
        if (w == 0 || w == WEOF) return kNeedsVswprintf;
        if (narrow && w >= 0x80) return kNotAscii;
        *o++ = (Char)w;
      } else {
        unsigned char b = (unsigned char)va_arg(args, int);
        if (b == 0 || b >= 0x80 || !ascii_ok) return kNeedsVswprintf;
        *o++ = (Char)b;
      }
      continue;
    case L'd': {
      if (is_long) return kNeedsVswprintf;
      int v = va_arg(args, int);
      number = (uint32_t)v;
      if (v < 0) {
        *o++ = (Char)L'-';
        number = 0u - number;
      }
      break;
    }
    case L'u':
      if (is_long) return kNeedsVswprintf;
      number = va_arg(args, unsigned);
      break;
    case L'x':
    case L'X':
      if (is_long) return kNeedsVswprintf;
      number = va_arg(args, unsigned);
      base = 16;
      if (c == L'X') digits = kUpperDigits;
      break;
    default: // flags, width, precision, other lengths and conversions
      return kNeedsVswprintf;
    }
    char text[10];
    unsigned d = sizeof text;
    do {
      text[--d] = digits[number % base];
      number /= base;
    } while (number);
    for (; d < sizeof text && o != end; d++) *o++ = (Char)text[d];
  }
done:
  if (narrow && literals >= 0x80) return kNotAscii;
  *o = 0;
  return (int)(o - out);
}

// Values past U+10FFFF are no characters, but glibc's UTF-8 converter
// writes those up to 0x7FFFFFFF as long byte sequences that are not UTF-8.
bool beyond_unicode(wchar_t c) { return (uint32_t)c > 0x10FFFF; }

// wcstombs, and where it fails (or would let a non-character through) the
// same conversion character by character with "?" for each character the
// locale cannot represent.
unsigned convert(char *line, unsigned len, const wchar_t *text) {
  bool clean = true;
  for (const wchar_t *p = text; *p && clean; p++) clean = !beyond_unicode(*p);
  if (clean) {
    size_t done = wcstombs(line + len, text, kLineMax - len);
    if (done != (size_t)-1) return len + (unsigned)done;
  }
  mbstate_t state{};
  for (; *text; text++) {
    char mb[MB_LEN_MAX];
    size_t n = beyond_unicode(*text) ? (size_t)-1 : wcrtomb(mb, *text, &state);
    if (n == (size_t)-1) {
      mb[0] = '?';
      n = 1;
      state = mbstate_t{};
    }
    if (n > kLineMax - len) break;
    memcpy(line + len, mb, n);
    len += (unsigned)n;
  }
  return len;
}

// The multibyte form of the message buffer at line + len; length is its
// length when known, or -1.
unsigned put_wide(char *line, unsigned len, const wchar_t *message, int length, bool ascii_ok) {
  if (ascii_ok) {
    if (length < 0) length = (int)wcslen(message);
    // One byte per character, so the cut falls where wcstombs would put it.
    unsigned count = kLineMax - len;
    if ((unsigned)length < count) count = (unsigned)length;
    char *out = line + len;
    unsigned i = 0;
    while (i < count && (uint32_t)message[i] < 0x80) {
      out[i] = (char)message[i];
      i++;
    }
    if (i == count) return len + count;
  }
  return convert(line, len, message);
}

} // namespace

unsigned append_message(char *line, unsigned len, const wchar_t *format, va_list args,
                        MessagePath *path) {
  MessagePath made = MessagePath::kAscii;
  if (path) *path = made;
  if (!format) return len;
  bool ascii_ok = ascii_is_identity();
  int length = kNotAscii;
  va_list attempt;
  // With room for the longest message, ASCII text goes straight into the
  // line: each character is its own byte, and nothing is cut at the line's end.
  if (ascii_ok && kLineMax - len >= kMessageMax) {
    va_copy(attempt, args);
    length = format_fast(line + len, format, attempt, true);
    va_end(attempt);
    if (length >= 0) return len + (unsigned)length;
  }
  wchar_t message[kMessageChars];
  if (length == kNotAscii) {
    va_copy(attempt, args);
    length = format_fast(message, format, attempt, ascii_ok);
    va_end(attempt);
    made = MessagePath::kWide;
  }
  if (length < 0) {
    // swprintf leaves a conversion unterminated when it truncates it, and
    // says nothing about how far it got when it fails: zeros mark the end.
    wmemset(message, 0, kMessageChars);
    format_checked(message, format, args);
    made = MessagePath::kVswprintf;
  }
  if (path) *path = made;
  return put_wide(line, len, message, length, ascii_ok);
}
