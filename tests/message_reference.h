// The message part of a line made two ways: by the module's code (fast
// formatter, ASCII conversion) and by the plain reference it must equal, a
// zero-filled buffer, vswprintf with a limit of 511 and wcstombs with a
// character-by-character "?" fallback.
#pragma once

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "internal.h"
#include "message.h"

struct MessageOutcome {
  std::wstring wide;                          // the reference's message buffer up to its terminator
  std::string text;                           // what was appended to the line after the prefix
  MessagePath path = MessagePath::kVswprintf; // how the module made it
  bool fast() const { return path != MessagePath::kVswprintf; }
};

// Fills the first prefix bytes of line, as the time, thread and tag would.
inline void fill_prefix(char *line, unsigned prefix) { memset(line, 'p', prefix); }

inline MessageOutcome module_message(unsigned prefix, const wchar_t *format, va_list args) {
  MessageOutcome out;
  char line[kLineMax + 1];
  fill_prefix(line, prefix);
  unsigned len = append_message(line, prefix, format, args, &out.path);
  out.text.assign(line + prefix, len - prefix);
  return out;
}

inline MessageOutcome reference_message(unsigned prefix, const wchar_t *format, va_list args) {
  MessageOutcome out;
  wchar_t message[kMessageChars];
  wmemset(message, 0, kMessageChars);
  if (format) vswprintf(message, kMessageChars - 1, format, args);
  out.wide = message;
  char line[kLineMax + 1];
  fill_prefix(line, prefix);
  unsigned len = prefix;
  // Values past U+10FFFF are no characters: each becomes "?" like any
  // character the locale cannot represent.
  bool clean = true;
  for (const wchar_t *p = message; *p; p++) clean = clean && (uint32_t)*p <= 0x10FFFF;
  size_t done = clean ? wcstombs(line + len, message, kLineMax - len) : (size_t)-1;
  if (done != (size_t)-1) {
    len += (unsigned)done;
  } else {
    mbstate_t state{};
    for (const wchar_t *p = message; *p; p++) {
      char mb[MB_LEN_MAX];
      size_t n = (uint32_t)*p > 0x10FFFF ? (size_t)-1 : wcrtomb(mb, *p, &state);
      if (n == (size_t)-1) {
        mb[0] = '?';
        n = 1;
        state = mbstate_t{};
      }
      if (n > kLineMax - len) break;
      memcpy(line + len, mb, n);
      len += (unsigned)n;
    }
  }
  out.text.assign(line + prefix, len - prefix);
  return out;
}

// A narrow string as the module shows it through %s: each byte the current
// locale cannot decode becomes "?".
inline std::string readable(const char *s) {
  std::string out;
  mbstate_t state{};
  for (size_t left = strlen(s); left;) {
    size_t n = mbrtowc(nullptr, s, left, &state);
    if (n == (size_t)-1 || n == (size_t)-2) {
      out += '?';
      n = 1;
      state = mbstate_t{};
    } else {
      out.append(s, n);
    }
    s += n;
    left -= n;
  }
  return out;
}

inline MessageOutcome module_of(unsigned prefix, const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  MessageOutcome out = module_message(prefix, format, args);
  va_end(args);
  return out;
}

inline MessageOutcome reference_of(unsigned prefix, const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  MessageOutcome out = reference_message(prefix, format, args);
  va_end(args);
  return out;
}

struct MessagePair {
  MessageOutcome module, reference;
  bool equal() const { return module.text == reference.text; }
};

// Both ways from the same arguments.
inline MessagePair both_messages(unsigned prefix, const wchar_t *format, ...) {
  MessagePair pair;
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  pair.module = module_message(prefix, format, args);
  pair.reference = reference_message(prefix, format, copy);
  va_end(copy);
  va_end(args);
  return pair;
}
