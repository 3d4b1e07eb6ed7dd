// The message part of a line. Most messages use only a few plain
// conversions; those are formatted here directly, everything else by
// vswprintf. Either way the wide text is exactly what vswprintf would make.
#include "message.h"

#include <langinfo.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static bool same_text(const char *a, const char *b) {
  while (*a == *b && *a) a++, b++;
  return *a == *b;
}

// Every locale that glibc builds on these two codesets treats the bytes
// below 0x80 as the ASCII characters of the same value and converts nothing
// else to them. Other codesets may not (localedef accepts charmaps that are
// not ASCII-compatible), so they take the general path.
bool ascii_is_identity() {
  const char *codeset = nl_langinfo(CODESET);
  return same_text(codeset, "UTF-8") || same_text(codeset, "ANSI_X3.4-1968");
}

namespace {

// Output cursor that drops everything past the 510th character, as
// vswprintf does with a limit of 511.
struct Sink {
  wchar_t *out;
  unsigned n;
  bool full() const { return n == kMessageMax; }
  void put(wchar_t c) {
    if (n < kMessageMax) out[n++] = c;
  }
};

// Digits of value in the given base, most significant first.
void put_number(Sink &sink, uint32_t value, uint32_t base, const char *digits) {
  char text[10];
  unsigned i = sizeof text;
  do {
    text[--i] = digits[value % base];
    value /= base;
  } while (value);
  for (; i < sizeof text; i++) sink.put((wchar_t)text[i]);
}

const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";

} // namespace

int format_fast(wchar_t *message, const wchar_t *format, va_list args, bool ascii_ok) {
  Sink sink{message, 0};
  const wchar_t *f = format;
  while (!sink.full()) {
    wchar_t c = *f++;
    if (c != L'%') {
      if (c == 0) break;
      sink.put(c);
      continue;
    }
    c = *f++;
    bool is_long = c == L'l';
    if (is_long) c = *f++;
    switch (c) {
    case L'%':
      if (is_long) return -1;
      sink.put(L'%');
      break;
    case L's':
      if (is_long) {
        const wchar_t *s = va_arg(args, const wchar_t *);
        if (!s) return -1; // "(null)"
        while (*s && !sink.full()) sink.put(*s++);
      } else {
        const unsigned char *s = va_arg(args, const unsigned char *);
        if (!s || !ascii_ok) return -1;
        // vswprintf converts the whole string, also past the limit, and
        // stops with an error at a byte it cannot read: only an all-ASCII
        // string is certain.
        for (; *s; s++) {
          if (*s >= 0x80) return -1;
          sink.put((wchar_t)*s);
        }
      }
      break;
    case L'c':
      if (is_long) {
        wint_t w = va_arg(args, wint_t);
        // vswprintf writes WEOF and then stops as if writing had failed.
        if (w == 0 || w == WEOF) return -1;
        sink.put((wchar_t)w);
      } else {
        unsigned char b = (unsigned char)va_arg(args, int);
        if (b == 0 || b >= 0x80 || !ascii_ok) return -1;
        sink.put((wchar_t)b);
      }
      break;
    case L'd': {
      if (is_long) return -1;
      int v = va_arg(args, int);
      uint32_t magnitude = (uint32_t)v;
      if (v < 0) {
        sink.put(L'-');
        magnitude = 0u - magnitude;
      }
      put_number(sink, magnitude, 10, kLowerDigits);
      break;
    }
    case L'u':
      if (is_long) return -1;
      put_number(sink, va_arg(args, unsigned), 10, kLowerDigits);
      break;
    case L'x':
      if (is_long) return -1;
      put_number(sink, va_arg(args, unsigned), 16, kLowerDigits);
      break;
    case L'X':
      if (is_long) return -1;
      put_number(sink, va_arg(args, unsigned), 16, kUpperDigits);
      break;
    default: // flags, width, precision, other lengths and conversions
      return -1;
    }
  }
  message[sink.n] = 0;
  return (int)sink.n;
}

int format_message(wchar_t message[kMessageChars], const wchar_t *format, va_list args,
                   bool ascii_ok) {
  if (!format) {
    message[0] = 0;
    return 0;
  }
  va_list attempt;
  va_copy(attempt, args);
  int length = format_fast(message, format, attempt, ascii_ok);
  va_end(attempt);
  if (length >= 0) return length;
  // vswprintf leaves the buffer unterminated when it truncates, and says
  // nothing about how far it got when it fails: zeros mark the end.
  wmemset(message, 0, kMessageChars);
  vswprintf(message, kMessageChars - 1, format, args);
  return -1;
}

// wcstombs, and where it fails the same conversion character by character
// with "?" for each character the locale cannot represent.
static unsigned convert(char *line, unsigned len, unsigned line_max, const wchar_t *text) {
  size_t done = wcstombs(line + len, text, line_max - len);
  if (done != (size_t)-1) return len + (unsigned)done;
  mbstate_t state{};
  for (; *text; text++) {
    char mb[MB_LEN_MAX];
    size_t n = wcrtomb(mb, *text, &state);
    if (n == (size_t)-1) {
      mb[0] = '?';
      n = 1;
      state = mbstate_t{};
    }
    if (n > line_max - len) break;
    memcpy(line + len, mb, n);
    len += (unsigned)n;
  }
  return len;
}

unsigned put_message(char *line, unsigned len, unsigned line_max, const wchar_t *message,
                     int length, bool ascii_ok) {
  if (ascii_ok) {
    if (length < 0) length = (int)wcslen(message);
    // One byte per character, so the cut falls where wcstombs would put it.
    unsigned count = line_max - len;
    if ((unsigned)length < count) count = (unsigned)length;
    char *out = line + len;
    unsigned i = 0;
    while (i < count && (uint32_t)message[i] < 0x80) {
      out[i] = (char)message[i];
      i++;
    }
    if (i == count) return len + count;
  }
  return convert(line, len, line_max, message);
}
