// The message part of a line: the caller's wide format with its arguments,
// formatted and converted to multibyte text at the end of the line.
#pragma once

#include <stdarg.h>
#include <wchar.h>

// Message buffer: at most 510 characters, the last two elements stay zero.
constexpr unsigned kMessageChars = 512;
constexpr unsigned kMessageMax = kMessageChars - 2;

// Whether the current LC_CTYPE locale maps the ASCII characters to the same
// single bytes and back, and nothing else to them.
bool ascii_is_identity();

// How append_message made the text.
enum class MessagePath {
  kAscii,     // formatted straight into the line
  kWide,      // formatted into the wide buffer, then converted
  kVswprintf, // the C library's text, one conversion at a time, then converted
};

// Appends the message at line + len, never past the line's last character
// (kLineMax), exactly as vswprintf into a zero-filled 512-character buffer
// with a limit of 511, then wcstombs, would: cut before the first character
// whose multibyte form does not fit whole, and a character the locale cannot
// represent becomes "?". Writes no terminator. Returns the new length.
unsigned append_message(char *line, unsigned len, const wchar_t *format, va_list args,
                        MessagePath *path = nullptr);
