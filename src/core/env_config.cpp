// Parsing of the configuration variables; see env_config.h. Plain C-callable
// code: no allocation, no C++ runtime, nothing kept between calls.
#include "env_config.h"

#include <ctype.h>
#include <string.h>

static int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtoul(text, NULL, 16) as it behaves with a 32-bit unsigned long, on
// every target: a magnitude past 32 bits gives 0xFFFFFFFF, and a minus
// negates modulo 2^32. With no digit, *end is text, as strtoul's would be.
UINT32 parse_level(const char *text, const char **end) {
  const unsigned char *p = (const unsigned char *)text;
  while (isspace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  const unsigned char *digits = p;
  UINT32 value = 0;
  bool saturated = false;
  for (int d; (d = hex_digit(*p)) >= 0; p++) {
    if (value > 0x0FFFFFFFu) saturated = true;
    value = value << 4 | (UINT32)d;
  }
  if (end) *end = p == digits ? text : (const char *)p;
  if (saturated) return 0xFFFFFFFFu;
  return negative ? 0u - value : value;
}

// One comma-separated entry of a list, without the blanks around it.
struct Span {
  const char *begin, *end;
  size_t size() const { return (size_t)(end - begin); }
};

static Span trimmed(const char *begin, const char *end) {
  while (begin < end && isspace((unsigned char)*begin)) begin++;
  while (end > begin && isspace((unsigned char)end[-1])) end--;
  return {begin, end};
}

// Calls take(entry, raw) for each non-empty entry of text; raw is the entry
// as written, for complaints.
template <typename Take> static void for_each_entry(const char *text, Take take) {
  while (*text) {
    const char *stop = strchrnul(text, ',');
    Span entry = trimmed(text, stop);
    if (entry.size()) take(entry);
    text = *stop ? stop + 1 : stop;
  }
}

static void complain_about(env_complaint complain, void *context, const char *variable, Span entry,
                           const char *reason) {
  if (complain) complain(context, variable, entry.begin, entry.size(), reason);
}

// A level of an entry: the forms vornDebugLevel takes, but only when the
// whole text is that number.
static bool whole_level(Span text, UINT32 *level) {
  const char *end;
  *level = parse_level(text.begin, &end);
  return end != text.begin && end == text.end;
}

// Sorts by first byte, then by compare, longest first: the order in which
// tag_threshold tries the entries.
static bool goes_before(const tag_entry &a, const tag_entry &b) {
  unsigned char fa = (unsigned char)a.text[0], fb = (unsigned char)b.text[0];
  return fa != fb ? fa < fb : a.compare > b.compare;
}

void parse_tags(const char *text, tag_table *table, env_complaint complain, void *context) {
  static const char kVariable[] = "vornDebugTags";
  memset(table, 0, sizeof *table);
  memset(table->first, TAG_ENTRIES_MAX, sizeof table->first);
  table->low = 0xFFFFFFFFu;
  if (!text) return;
  unsigned position = 0;
  for_each_entry(text, [&](Span entry) {
    const char *eq = (const char *)memchr(entry.begin, '=', entry.size());
    if (!eq) return complain_about(complain, context, kVariable, entry, "no '=' before the level");
    Span pattern = trimmed(entry.begin, eq);
    UINT32 level;
    if (!whole_level(trimmed(eq + 1, entry.end), &level))
      return complain_about(complain, context, kVariable, entry,
                            "the level is not a hexadecimal number");
    bool prefix = pattern.size() && pattern.end[-1] == '*';
    size_t stem = pattern.size() - (prefix ? 1 : 0);
    if (pattern.size() == 0)
      return complain_about(complain, context, kVariable, entry, "the tag pattern is empty");
    if (memchr(pattern.begin, '*', stem))
      return complain_about(complain, context, kVariable, entry, "'*' may only end a pattern");
    if (stem > TAG_PATTERN_MAX)
      return complain_about(complain, context, kVariable, entry,
                            "the tag pattern is longer than 63 bytes");
    unsigned char compare = (unsigned char)(prefix ? stem : stem + 1);
    if (stem == 0) { // "*": every tag
      if (!table->has_any) table->any_position = (unsigned char)position++;
      table->has_any = 1;
      table->any_level = level;
      return;
    }
    // A pattern given again takes the later level.
    for (unsigned i = 0; i < table->count; i++) {
      tag_entry &e = table->entries[i];
      if (e.compare == compare && memcmp(e.text, pattern.begin, stem) == 0 && !e.text[stem]) {
        e.level = level;
        return;
      }
    }
    if (table->count == TAG_ENTRIES_MAX)
      return complain_about(complain, context, kVariable, entry,
                            "more than 16 tag patterns; this one is left out");
    tag_entry &e = table->entries[table->count++];
    e.level = level;
    e.compare = compare;
    e.position = (unsigned char)position++;
    memcpy(e.text, pattern.begin, stem);
  });

  // Insertion sort of at most 16 entries, then the index by first byte.
  for (unsigned i = 1; i < table->count; i++) {
    tag_entry moved = table->entries[i];
    unsigned j = i;
    for (; j > 0 && goes_before(moved, table->entries[j - 1]); j--)
      table->entries[j] = table->entries[j - 1];
    table->entries[j] = moved;
  }
  for (unsigned i = table->count; i-- > 0;) {
    tag_entry &e = table->entries[i];
    table->first[(unsigned char)e.text[0]] = (unsigned char)i;
    // In memory order, so that the same compare works in either byte order.
    unsigned char mask[8] = {0};
    memset(mask, 0xFF, e.compare < 8 ? e.compare : 8);
    memcpy(&e.mask, mask, sizeof e.mask);
    memcpy(&e.head, e.text, sizeof e.head);
  }
  tag_entry &sentinel = table->entries[TAG_ENTRIES_MAX];
  unsigned char first_byte[8] = {0xFF};
  memcpy(&sentinel.mask, first_byte, sizeof sentinel.mask);
  sentinel.head = 0;
  sentinel.compare = 0xFF;
  for (unsigned i = 0; i < table->count; i++) {
    UINT32 level = table->entries[i].level;
    if (level < table->low) table->low = level;
    if (level > table->high) table->high = level;
  }
  if (table->has_any) {
    if (table->any_level < table->low) table->low = table->any_level;
    if (table->any_level > table->high) table->high = table->any_level;
  }
}

void parse_targets(const char *text, const char *const *names, unsigned count, signed char *enable,
                   env_complaint complain, void *context) {
  static const char kVariable[] = "vornDebugTargets";
  for (unsigned i = 0; i < count; i++) enable[i] = -1;
  if (!text) return;
  for_each_entry(text, [&](Span entry) {
    char sign = *entry.begin;
    if (sign != '+' && sign != '-')
      return complain_about(complain, context, kVariable, entry,
                            "an entry is '+' or '-' and a target name");
    Span name = trimmed(entry.begin + 1, entry.end);
    // SetTarget compares the 16-byte Name fields, terminator included.
    for (unsigned i = 0; i < count; i++) {
      if (name.size() && name.size() < sizeof(((DebugTarget *)0)->Name) &&
          strnlen(names[i], sizeof(((DebugTarget *)0)->Name)) == name.size() &&
          memcmp(names[i], name.begin, name.size()) == 0) {
        enable[i] = sign == '+';
        return;
      }
    }
    complain_about(complain, context, kVariable, entry, "no target has that name");
  });
}

int parse_log_path(const char *text, char path[LOG_PATH_MAX + 1], env_complaint complain,
                   void *context) {
  static const char kVariable[] = "vornDebugFile";
  if (!text) return 0;
  size_t len = strlen(text);
  Span whole = {text, text + len};
  if (len == 0) {
    complain_about(complain, context, kVariable, whole, "the path is empty");
    return 0;
  }
  if (len > LOG_PATH_MAX) {
    complain_about(complain, context, kVariable, whole, "the path is longer than 254 bytes");
    return 0;
  }
  memset(path, 0, LOG_PATH_MAX + 1);
  memcpy(path, text, len);
  return 1;
}
