/* Reading the environment variables that configure the module: the
 * threshold (vornDebugLevel), per-tag thresholds (vornDebugTags), changes to
 * the target table (vornDebugTargets) and the log file's path (vornDebugFile).
 *
 * The module reads them at initialisation and vornlog --check-env reads them
 * with the same code, so this file is compiled into both. It is C-callable
 * and uses nothing of the C++ runtime. */
#ifndef VORN_ENV_CONFIG_H
#define VORN_ENV_CONFIG_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "VornDebug.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most per-tag entries kept; further distinct patterns are refused. */
#define TAG_ENTRIES_MAX 16
/* Longest pattern, without a trailing "*". */
#define TAG_PATTERN_MAX 63
/* Most bytes of a log-file path; the File target keeps no more. */
#define LOG_PATH_MAX (sizeof(((DebugTarget *)0)->Setting) - 1)

typedef struct {
  /* The first 8 bytes of text, and a mask of the compare bytes among them. */
  uint64_t head, mask;
  UINT32 level;
  /* Bytes of text a tag must equal: the pattern and, for an exact pattern,
   * its terminator too, so that a longer tag does not match. */
  unsigned char compare;
  unsigned char position; /* place of the entry in the variable */
  char text[TAG_PATTERN_MAX + 1];
} tag_entry;

/* Per-tag thresholds, ready for a lookup per line. Entries are sorted by
 * their first byte, and within one first byte by compare, longest first, so
 * the first entry that matches is the longest pattern that matches. */
typedef struct {
  UINT32 low, high; /* every entry's level lies in [low, high] */
  unsigned char count;
  unsigned char has_any; /* the pattern "*", which matches every tag */
  UINT32 any_level;
  unsigned char any_position;
  unsigned char first[256]; /* first entry for a tag's first byte; count or more: none */
  /* Two more than are used. The entry after the last has the first byte 0,
   * which no tag looked up here has, and ends every walk. The first byte of
   * no pattern leads to entries[TAG_ENTRIES_MAX], the sentinel: its mask
   * holds the first byte, which only the empty tag matches, and it is too
   * long for the quick test, so that tag takes the full one. */
  tag_entry entries[TAG_ENTRIES_MAX + 2];
} tag_table;

/* Called for each entry that cannot be used: the variable, the entry as it
 * stands (not terminated) and why. */
typedef void (*env_complaint)(void *context, const char *variable, const char *entry, size_t length,
                              const char *reason);

/* vornDebugLevel: strtoul(text, NULL, 16) as it behaves with a 32-bit
 * unsigned long. *end, when not NULL, gets where the number stopped. */
UINT32 parse_level(const char *text, const char **end);

/* vornDebugTags: "pattern=level" entries separated by commas. A table with
 * no entries matches nothing. */
void parse_tags(const char *text, tag_table *table, env_complaint complain, void *context);

/* Sanitizers and race checkers see every byte a load touches; for them the
 * tag is read a byte at a time. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAG_BYTEWISE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TAG_BYTEWISE 1
#endif
#endif

/* The threshold for lines of tag: the longest matching pattern's level, or
 * global when none matches; a null tag is taken as the empty tag. Inline:
 * the module's level test runs it on the line path, where a call would cost
 * more than the lookup. With quick set, only the patterns' first 8 bytes are
 * compared, with one 8-byte load: when a pattern longer than that passes
 * this test, or the tag is null or cannot be loaded so, *undecided is set
 * and 0 returned.
 *
 * The load reads the tag's first 8 bytes when they lie inside the page of its
 * first byte (as word-wise string functions do): it may read past the tag's
 * terminator, but never memory that is not mapped, and the entry's mask keeps
 * only bytes up to the terminator. */
static inline UINT32 tag_lookup(const tag_table *table, const char *tag, UINT32 global, int quick,
                                int *undecided) {
  if (quick) {
#ifndef TAG_BYTEWISE
    const unsigned char *s = (const unsigned char *)tag;
    /* One test for both: a null tag wraps to the top of a page and fails,
     * as does the rare tag at the very start of one (the full test takes
     * both). */
    if ((((uintptr_t)s - 1) & 4095) <= 4096 - 9) {
      const tag_entry *e = &table->entries[table->first[(size_t)s[0]]];
      const unsigned char *at = s;
      uint64_t word;
      /* Hides which object s points into, so the compiler does not take
       * the load for an access past it. */
      __asm__("" : "+r"(at));
      memcpy(&word, at, sizeof word);
      /* A first byte without patterns leads to the sentinel entry, which no
       * tag but the empty one passes; every walk ends at an entry of another
       * first byte. The first 8 bytes must match for any pattern to match,
       * so only a pattern that passes needs its length looked at. */
      do {
        if (((word ^ e->head) & e->mask) == 0) {
          if (e->compare <= 8) return e->level;
          *undecided = 1;
          return 0;
        }
      } while ((unsigned char)(++e)->text[0] == s[0]);
      return table->has_any ? table->any_level : global;
    }
#endif
    *undecided = 1;
    return 0;
  }
  const unsigned char *s = (const unsigned char *)(tag ? tag : "");
  unsigned i = table->first[s[0]];
  const tag_entry *e = &table->entries[i];
  if (i < table->count) {
    do {
      /* The tag's terminator stops the loop at the latest: it differs from
       * every byte of a pattern but an exact pattern's own terminator. */
      unsigned k = 1, n = e->compare;
      while (k < n && s[k] == (unsigned char)e->text[k]) k++;
      if (k == n) return e->level;
    } while ((unsigned char)(++e)->text[0] == s[0]);
  }
  return table->has_any ? table->any_level : global;
}

static inline UINT32 tag_threshold(const tag_table *table, const char *tag, UINT32 global) {
  return tag_lookup(table, tag, global, 0, NULL);
}

/* vornDebugTargets: "+Name" or "-Name" entries separated by commas, names
 * compared as SetTarget compares them. enable[i] becomes 1 or 0 for the
 * names[i] an entry switches (the last entry wins) and stays -1 otherwise. */
void parse_targets(const char *text, const char *const *names, unsigned count, signed char *enable,
                   env_complaint complain, void *context);

/* vornDebugFile: copies a usable path (1 to LOG_PATH_MAX bytes) into path,
 * zero-filled, and returns 1; returns 0 for any other text. */
int parse_log_path(const char *text, char path[LOG_PATH_MAX + 1], env_complaint complain,
                   void *context);

#ifdef __cplusplus
}
#endif

#endif
