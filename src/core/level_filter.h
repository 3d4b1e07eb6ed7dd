// The level test every line passes before anything else: the global
// threshold, or the threshold of the line's tag when vornDebugTags names it.
#pragma once

#include "env_config.h"
#include "internal.h"

// The per-tag thresholds in force, replaced whole at initialisation.
extern const tag_table *gTagTable;

// No tag entry can change the outcome when the level lies below every
// threshold, or at or above every one; only then is the tag looked at.
// Without entries, low is 0xFFFFFFFF and high 0, so the tag is never read.
inline bool level_passes(UINT32 level, const char *tag) {
  UINT32 global = load_relaxed(gLevel);
  const tag_table *tags = __atomic_load_n(&gTagTable, __ATOMIC_ACQUIRE);
  if (level < global ? level < tags->low : level >= tags->high) return level >= global;
  return level >= tag_threshold(tags, tag, global);
}
