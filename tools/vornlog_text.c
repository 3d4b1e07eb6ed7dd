/* Level numbers, input bytes to wide text, and message pieces. */
#include "vornlog_text.h"

#include <ctype.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

/* Gives -1 for anything but a hex digit, the terminating NUL included, which is what stops the
   loop in vornlog_parse_level. */
static int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Reads hexadecimal with or without 0x, so "10" is 16 and "-1" is 0xFFFFFFFF. Returns 0 and leaves
   *value alone when no digit follows the sign or prefix, or when other text trails the number. */
int vornlog_parse_level(const char *text, uint32_t *value) {
  const unsigned char *p = (const unsigned char *)text;
  while (isspace(*p)) p++;
  int negative = 0;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  if (hex_digit(*p) < 0) return 0;
  uint32_t v = 0;
  int saturated = 0;
  for (int d; (d = hex_digit(*p)) >= 0; p++) {
    /* Tested before the shift: above 0x0FFFFFFF, four more bits would push the top digit out of 32
       bits. */
    if (v > 0x0FFFFFFFu) saturated = 1;
    v = v << 4 | (uint32_t)d;
  }
  while (isspace(*p)) p++;
  if (*p) return 0;
  /* strtoul saturates before it applies the sign, so -1FFFFFFFF is all ones. */
  *value = saturated ? 0xFFFFFFFFu : negative ? 0u - v : v;
  return 1;
}

/* The character that stands in for bytes the locale cannot read. */
static wchar_t replacement(void) {
  char mb[MB_LEN_MAX];
  mbstate_t state;
  memset(&state, 0, sizeof state);
  return wcrtomb(mb, 0xFFFD, &state) == (size_t)-1 ? L'?' : (wchar_t)0xFFFD;
}

/* Returns an allocated, terminated string that the caller frees, or NULL when out of memory. Each
   step consumes at least one byte and stores one character, so n + 1 elements suffice. */
wchar_t *vornlog_widen(const char *text, size_t n, size_t *len) {
  wchar_t *out = malloc((n + 1) * sizeof *out);
  if (!out) return NULL;
  wchar_t bad = replacement();
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t i = 0, k = 0;
  while (i < n) {
    wchar_t c;
    size_t used = mbrtowc(&c, text + i, n - i, &state);
    if (used == (size_t)-1 || used == (size_t)-2 || used == 0) {
      /* An invalid or cut-off sequence, or a NUL: one byte, one stand-in. */
      out[k++] = bad;
      i++;
      /* After an error the conversion state is unspecified, and after a cut-off sequence it holds
         a partial character; either would spoil the next byte's reading. */
      memset(&state, 0, sizeof state);
      continue;
    }
    out[k++] = c;
    i += used;
  }
  out[k] = 0;
  *len = k;
  return out;
}

size_t vornlog_whole_chars(const char *text, size_t n) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t i = 0;
  while (i < n) {
    size_t used = mbrtowc(NULL, text + i, n - i, &state);
    if (used == (size_t)-2) break; /* cut off by the end */
    if (used == (size_t)-1 || used == 0) {
      used = 1;
      memset(&state, 0, sizeof state);
    }
    i += used;
  }
  return i ? i : n;
}

static size_t mb_bytes(wchar_t c) {
  char mb[MB_LEN_MAX];
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t n = wcrtomb(mb, c, &state);
  /* The module writes a character it cannot convert as one "?". */
  return n == (size_t)-1 ? 1 : n;
}

/* Counts the leading characters that fit in both limits without splitting one. In UTF-8,
   characters of 1, 2 and 3 bytes with max_bytes 4 give 2, since the third would make 6. */
size_t vornlog_piece(const wchar_t *text, size_t len, size_t max_bytes) {
  size_t chars = 0, bytes = 0;
  while (chars < len && chars < VORNLOG_MESSAGE_CHARS) {
    size_t b = mb_bytes(text[chars]);
    if (bytes + b > max_bytes) break;
    bytes += b;
    chars++;
  }
  /* At least one character is taken from non-empty text, even if it exceeds max_bytes, so a caller
     stepping through the text always advances. */
  return chars == 0 && len > 0 ? 1 : chars;
}

/* A character set that is no choice of the user's, or none at all, would turn
 * every non-ASCII character into "?". */
static int legacy_ctype(const char *name) {
  return !name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

void vornlog_use_locale(void) {
  /* Setting LC_ALL fails as a whole when one category's locale is not installed, so the character
     type is then tried alone. */
  if (!setlocale(LC_ALL, "")) setlocale(LC_CTYPE, ""); /* the categories that load */
  if (legacy_ctype(setlocale(LC_CTYPE, NULL))) setlocale(LC_CTYPE, "C.UTF-8");
}

int vornlog_check_tag(const char *tag, char *why, size_t size) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t n = strlen(tag);
  /* Since strlen ends at the first NUL, mbrtowc meets none here and each round moves i forward. */
  for (size_t i = 0; i < n;) {
    wchar_t c;
    size_t used = mbrtowc(&c, tag + i, n - i, &state);
    if (used == (size_t)-1 || used == (size_t)-2) {
      snprintf(why, size, "tag is not valid text in this locale (byte %zu is 0x%02x)", i + 1,
               (unsigned char)tag[i]);
      return 0;
    }
    if (c == L'\n') {
      snprintf(why, size, "tag must not hold a newline");
      return 0;
    }
    /* Covers the control ranges below 0x20 and from 0x7f to 0x9f, on the decoded character rather
       than its bytes. */
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      snprintf(why, size, "tag must not hold control characters (byte %zu is 0x%02x)", i + 1,
               (unsigned)c);
      return 0;
    }
    i += used;
  }
  return 1;
}

/* A C0 or C1 control, or DEL: a terminal acts on it instead of showing it. */
static int is_control(wchar_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || iswcntrl((wint_t)c);
}

/* vornlog_escape, with a backslash doubled or kept as it is. */
static size_t escape(const char *text, size_t len, char *out, size_t size, int double_backslash) {
  size_t o = 0, taken = 0;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  while (len) {
    wchar_t c;
    size_t n = mbrtowc(&c, text, len, &state);
    int bad = n == (size_t)-1 || n == (size_t)-2;
    if (bad) {
      memset(&state, 0, sizeof state);
      n = 1;
    } else if (n == 0) {
      n = 1; /* a NUL byte */
      bad = 1;
    }
    char piece[4 * MB_LEN_MAX + 1];
    size_t k = 0;
    if (bad || is_control(c)) {
      for (size_t i = 0; i < n; i++)
        k += (size_t)sprintf(piece + k, "\\x%02x", (unsigned char)text[i]);
    } else if (c == L'\\' && double_backslash) {
      piece[k++] = '\\';
      piece[k++] = '\\';
    } else {
      memcpy(piece, text, n);
      k = n;
    }
    if (o + k >= size) break;
    memcpy(out + o, piece, k);
    o += k;
    text += n;
    len -= n;
    taken += n;
  }
  if (size) out[o] = 0;
  return taken;
}

size_t vornlog_escape(const char *text, size_t len, char *out, size_t size) {
  return escape(text, len, out, size, 1);
}

static size_t format(char *out, size_t size, const char *fmt, va_list args) {
  char text[PATH_MAX + 512];
  if (vsnprintf(text, sizeof text, fmt, args) < 0 || size < sizeof "vornlog: \n") {
    if (size) out[0] = 0;
    return 0;
  }
  /* Texts a caller escaped already keep their backslashes as they are. */
  memcpy(out, "vornlog: ", 9);
  escape(text, strlen(text), out + 9, size - 10, 0);
  size_t n = strlen(out);
  out[n++] = '\n';
  out[n] = 0;
  return n;
}

size_t vornlog_format(char *out, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t n = format(out, size, fmt, args);
  va_end(args);
  return n;
}

void vornlog_say(const char *fmt, ...) {
  char shown[4 * (PATH_MAX + 512) + 16];
  va_list args;
  va_start(args, fmt);
  format(shown, sizeof shown, fmt, args);
  va_end(args);
  fputs(shown, stderr);
}
