/* Text handling for vornlog: level numbers, input bytes to wide text, and
 * cutting a message into pieces that the module takes whole. */
#ifndef VORNLOG_TEXT_H
#define VORNLOG_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

/* Most wide characters the module keeps of one message. */
#define VORNLOG_MESSAGE_CHARS 510

/* Longest line the module builds, without its terminator. */
#define VORNLOG_LINE_BYTES 599

/* Most bytes the line takes before the tag: "[" and a time text of at most 49
 * bytes, "] [", at most 8 hex digits of thread id, "] "; then ": " after it. */
#define VORNLOG_PREFIX_BYTES (1 + 49 + 3 + 8 + 2 + 2)

/* Parses a 32-bit level as the module reads vornDebugLevel (blanks, a sign, a
 * 0x prefix, a value past 32 bits saturating), but only when the whole text,
 * blanks at either end aside, is that number: returns 0 for anything else. */
int vornlog_parse_level(const char *text, uint32_t *value);

/* Converts n bytes of multibyte text in the current locale to wide text.
 * A byte that starts no valid character, or a NUL, becomes U+FFFD (or "?"
 * where the locale cannot write that). Returns a malloc'ed, terminated
 * string with its length in *len, or NULL when out of memory. */
wchar_t *vornlog_widen(const char *text, size_t n, size_t *len);

/* Length of the longest start of text[0..n) that ends between characters:
 * only a character cut off at the end is left out (a byte that starts no
 * character counts as one). At least 1 when n > 0. */
size_t vornlog_whole_chars(const char *text, size_t n);

/* Length of the longest start of text[0..len) that fits a message of at most
 * VORNLOG_MESSAGE_CHARS wide characters and max_bytes bytes in the current
 * locale. At least one character is taken when len > 0 and max_bytes can hold
 * any character. */
size_t vornlog_piece(const wchar_t *text, size_t len, size_t max_bytes);

/* Takes the locale of the environment, but where its character set comes out
 * as C or POSIX, or as a locale that is not installed, takes C.UTF-8 (when
 * present) so that text passes through unchanged. */
void vornlog_use_locale(void);

/* Whether tag is valid text in the current locale without control
 * characters; if not, returns 0 with the reason in why. */
int vornlog_check_tag(const char *tag, char *why, size_t size);

/* Copies len bytes of text to out (size bytes, always terminated), with
 * each control character (C0, DEL and C1) and each byte that is no
 * character in the current locale written as \xHH, and a backslash as \\,
 * so that the text stays one line and reaches a terminal as text. Cut before the first piece that
 * does not fit. Returns the count of text's bytes shown. */
size_t vornlog_escape(const char *text, size_t len, char *out, size_t size);

/* One line on standard error, "vornlog: " and the formatted text, with its
 * control characters and undecodable bytes shown as vornlog_escape shows
 * them (a backslash stays as it is), so the message stays one line. */
void vornlog_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The line vornlog_say would say, into out (size bytes, always terminated);
 * returns its length. */
size_t vornlog_format(char *out, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
