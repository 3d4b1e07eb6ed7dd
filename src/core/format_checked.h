// The general message formatter, for every format the fast formatter
// leaves: vswprintf's text, at a cost a format or its arguments cannot
// raise past that of the dearest single conversion.
#pragma once

#include <stdarg.h>
#include <wchar.h>

// Formats into message (kMessageChars elements, zero-filled by the caller)
// what vswprintf with a limit of 511 writes there, except that
//  - %n (with any flags and length) writes nothing anywhere and shows nothing;
//  - a narrow %s argument shows "?" for each byte the locale cannot decode,
//    and the rest of the message follows;
//  - a format that names arguments by position (or that the C library reads
//    by its positional rules) past the 128th ends before the conversion
//    that needs it.
// Each conversion is formatted on its own, with a width and precision cut
// to what can change the 510 characters kept, and formatting stops once
// they are full.
void format_checked(wchar_t *message, const wchar_t *format, va_list args);
