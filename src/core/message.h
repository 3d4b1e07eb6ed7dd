// The message part of a line: the caller's wide format with its arguments,
// formatted into a wide buffer and converted to multibyte text.
#pragma once

#include <stdarg.h>
#include <wchar.h>

// Message buffer: at most 510 characters, the last two elements stay zero.
constexpr unsigned kMessageChars = 512;
constexpr unsigned kMessageMax = kMessageChars - 2;

// Whether the current LC_CTYPE locale maps the ASCII characters to the same
// single bytes and back, and nothing else to them.
bool ascii_is_identity();

// Formats the common subset (literal text, %s, %ls, %c, %lc, %d, %u, %x, %X
// and %%, without flags, width or precision) exactly as vswprintf with a
// limit of 511 would, and returns the length written before the terminator.
// Returns -1, with args partly consumed, when it cannot be sure: any other
// conversion, a null string, a character the narrow-to-wide conversion would
// need the locale for (unless ascii_ok), a NUL or WEOF character.
int format_fast(wchar_t *message, const wchar_t *format, va_list args, bool ascii_ok);

// Formats into message. Returns the length when the fast path did it, or -1
// when vswprintf did (message then holds what it produced, terminated).
int format_message(wchar_t message[kMessageChars], const wchar_t *format, va_list args,
                   bool ascii_ok);

// Appends the multibyte form of message at line + len, never past
// line_max, cutting before the first character that does not fit whole. A
// character the locale cannot represent becomes "?". length is
// format_message's result (-1: not known). Returns the new length.
unsigned put_message(char *line, unsigned len, unsigned line_max, const wchar_t *message,
                     int length, bool ascii_ok);
