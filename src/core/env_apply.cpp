// Applies the configuration variables at initialisation: the per-tag
// thresholds, and the changes to the target table and the log file's path.
#include <stdlib.h>
#include <string.h>

#include "env_config.h"
#include "internal.h"
#include "level_filter.h"

// Writers may be inside a lookup while a second initialisation builds a new
// table, so it is built in the table not in force and then published. Only a
// writer still inside a lookup across two further initialisations could see
// a table being rebuilt, and compare that line's tag with a half-written
// pattern; the walk stays within the static array.
static tag_table tag_tables[2];
static constinit tag_table no_tags = {0xFFFFFFFFu, 0, 0, 0, 0, 0, {}, {}};
const tag_table *gTagTable = &no_tags;
const tag_table *gDropTable = &no_tags;

static void apply_tags(const char *text) {
  tag_table *next = gTagTable == &tag_tables[0] ? &tag_tables[1] : &tag_tables[0];
  parse_tags(text, next, nullptr, nullptr);
  __atomic_store_n(&gTagTable, next, __ATOMIC_RELEASE);
  __atomic_store_n(&gDropTable, recorder_drop_table(next), __ATOMIC_RELEASE);
}

// Each change goes through SetTarget with the row's current record, so the
// rules of SetTarget and of the File target's path apply unchanged.
static void apply_targets(const char *targets, const char *file) {
  constexpr unsigned kRows = sizeof plugins / sizeof plugins[0];
  const char *names[kRows] = {};
  unsigned rows = 0;
  while (rows < kRows && plugins[rows].Log) {
    names[rows] = plugins[rows].Target.Name;
    rows++;
  }
  signed char enable[kRows];
  parse_targets(targets, names, rows, enable, nullptr, nullptr);
  char path[LOG_PATH_MAX + 1];
  bool has_path = parse_log_path(file, path, nullptr, nullptr);
  for (unsigned i = 0; i < rows; i++) {
    const TargetPlugin &row = plugins[i];
    bool set_path = has_path && strcmp(row.Target.Name, "File") == 0;
    if (enable[i] < 0 && !set_path) continue;
    DebugTarget record;
    memset(&record, 0, sizeof record);
    memcpy(record.Name, row.Target.Name, sizeof record.Name);
    record.Enabled = enable[i] < 0 ? load_relaxed(row.Target.Enabled) : (UINT8)enable[i];
    setting_read(row, record.Setting);
    if (set_path) memcpy(record.Setting, path, sizeof record.Setting);
    SetTarget(&record);
  }
}

void apply_environment() {
  apply_tags(getenv("vornDebugTags"));
  apply_targets(getenv("vornDebugTargets"), getenv("vornDebugFile"));
}
