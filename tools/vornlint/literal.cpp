// Decodes the spelling libclang gives a string literal: the prefix, the
// quotes and C's escapes, which it writes again for characters that are not
// printable ASCII.
#include "literal.h"

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_wide_literal(const std::string &spelling, std::u32string &text) {
  text.clear();
  if (spelling.size() < 3 || spelling[0] != 'L' || spelling[1] != '"' || spelling.back() != '"')
    return false;
  size_t end = spelling.size() - 1;
  for (size_t i = 2; i < end; i++) {
    char c = spelling[i];
    if (c != '\\') {
      // UTF-8 sequences stand for one character each; only their count and
      // the ASCII characters matter to a format.
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      text.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : U'?');
      continue;
    }
    if (++i >= end) break;
    c = spelling[i];
    char32_t value = 0;
    switch (c) {
    case 'n':
      value = '\n';
      break;
    case 't':
      value = '\t';
      break;
    case 'r':
      value = '\r';
      break;
    case 'a':
      value = '\a';
      break;
    case 'b':
      value = '\b';
      break;
    case 'f':
      value = '\f';
      break;
    case 'v':
      value = '\v';
      break;
    case 'e':
      value = 0x1B;
      break;
    case 'x':
      while (i + 1 < end && hex_value(spelling[i + 1]) >= 0)
        value = value * 16 + static_cast<char32_t>(hex_value(spelling[++i]));
      break;
    case 'u':
    case 'U':
      for (int n = c == 'u' ? 4 : 8; n > 0 && i + 1 < end && hex_value(spelling[i + 1]) >= 0; n--)
        value = value * 16 + static_cast<char32_t>(hex_value(spelling[++i]));
      break;
    default:
      if (c >= '0' && c <= '7') {
        value = static_cast<char32_t>(c - '0');
        for (int n = 1; n < 3 && i + 1 < end && spelling[i + 1] >= '0' && spelling[i + 1] <= '7';
             n++)
          value = value * 8 + static_cast<char32_t>(spelling[++i] - '0');
      } else {
        value = static_cast<unsigned char>(c); // \\ \" \' \?
      }
    }
    text.push_back(value);
  }
  return true;
}
