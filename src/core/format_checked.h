// The general message formatter, for every format the fast formatter
// leaves: vswprintf's text, within limits a format or its arguments cannot
// pass.
#pragma once

#include <stdarg.h>
#include <wchar.h>

// Formats into message (kMessageChars elements, zero-filled by the caller)
// what vswprintf with a limit of 511 writes there, except that
//  - %n (with any flags and length) writes nothing anywhere and shows nothing;
//  - a width or precision counts only as far as it can change the 510
//    characters kept, so no call pays for a huge one;
//  - a narrow %s argument shows "?" for each byte the locale cannot decode,
//    and the rest of the message follows;
//  - a format with numbered arguments ("%2$s") past the 64th, where it also
//    needs one of the above, ends before that conversion.
void format_checked(wchar_t *message, const wchar_t *format, va_list args);
