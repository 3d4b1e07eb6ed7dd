// The level test every line passes before anything else: the global
// threshold, or the threshold of the line's tag when vornDebugTags names it.
#pragma once

#include "env_config.h"
#include "internal.h"
#include "recorder.h"

// The per-tag thresholds in force, replaced whole at initialisation.
extern const tag_table *gTagTable;
// The table the drop test reads: gTagTable, or while the recorder is on a
// copy whose thresholds are lowered to the recorder's level.
extern const tag_table *gDropTable;

enum class LevelTest { kDrop, kPass, kAskTag };

// No tag entry can change the outcome when the level lies below every
// threshold, or at or above every one; only in between is the tag looked at.
// Without entries, low is 0xFFFFFFFF and high 0: the tag is never read.
// Free of calls, so that a dropped line costs a few compares; a tag that
// short patterns cannot decide gives kAskTag, for tag_level_passes.
//
// While the recorder is on, the thresholds compared here are lowered to its
// level, so kDrop still means "neither written nor kept"; whether a line
// that is not dropped is written or only kept is decided after this test.
inline LevelTest level_test(UINT32 level, const char *tag) {
  UINT32 global = load_relaxed(gDropBelow);
  const tag_table *tags = __atomic_load_n(&gDropTable, __ATOMIC_ACQUIRE);
  if (level < global ? level < tags->low : level >= tags->high)
    return level < global ? LevelTest::kDrop : LevelTest::kPass;
  int undecided = 0;
  UINT32 threshold = tag_lookup(tags, tag, global, 1, &undecided);
  if (undecided) return LevelTest::kAskTag;
  return level >= threshold ? LevelTest::kPass : LevelTest::kDrop;
}

// The answer when level_test says kAskTag.
inline bool tag_level_passes(UINT32 level, const char *tag) {
  const tag_table *tags = __atomic_load_n(&gTagTable, __ATOMIC_ACQUIRE);
  return level >= tag_threshold(tags, tag, load_relaxed(gLevel));
}

// Whether the line is written: while the recorder is on, kPass only says
// that the line is not dropped.
inline bool level_passes(UINT32 level, const char *tag) {
  LevelTest test = level_test(level, tag);
  if (test == LevelTest::kDrop) return false;
  if (test == LevelTest::kPass && !load_relaxed(gRecording)) return true;
  return tag_level_passes(level, tag);
}
