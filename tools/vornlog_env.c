/* vornlog --check-env, and the threshold of vornlog's own tag. */
#include "vornlog_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env_config.h"
#include "vornlog_recorder.h"

/* One line on standard error per unusable entry; control characters are
 * shown as "?", so each stays one line. */
static void complain(void *context, const char *variable, const char *entry, size_t length,
                     const char *reason) {
  char shown[LOG_PATH_MAX + 64];
  size_t n = length < sizeof shown - 1 ? length : sizeof shown - 1;
  for (size_t i = 0; i < n; i++)
    shown[i] = (unsigned char)entry[i] < 0x20 || entry[i] == 0x7f ? '?' : entry[i];
  shown[n] = 0;
  fprintf(stderr, "vornlog: %s: '%s'%s: %s\n", variable, shown, n < length ? "..." : "", reason);
  ++*(int *)context;
}

/* The names of the module's targets, as SetTarget matches them. */
static unsigned target_names(const DebugProtocol *debug,
                             char names[][sizeof(((DebugTarget *)0)->Name) + 1], unsigned max) {
  UINT32 count;
  DebugTarget *targets;
  if (debug->GetTargets(&count, &targets) != EFI_SUCCESS) return 0;
  unsigned n = count < max ? count : max;
  for (unsigned i = 0; i < n; i++) {
    memcpy(names[i], targets[i].Name, sizeof targets[i].Name);
    names[i][sizeof targets[i].Name] = 0;
  }
  free(targets);
  return n;
}

int vornlog_check_env(const DebugProtocol *debug) {
  int bad = 0;
  /* The module has applied vornDebugTargets and vornDebugFile at its start
   * (the table above shows it); parsed again here for their complaints. */
  char names[8][sizeof(((DebugTarget *)0)->Name) + 1];
  const char *name_list[8];
  unsigned count = target_names(debug, names, 8);
  for (unsigned i = 0; i < count; i++) name_list[i] = names[i];
  signed char enable[8];
  parse_targets(getenv("vornDebugTargets"), name_list, count, enable, complain, &bad);
  char path[LOG_PATH_MAX + 1];
  parse_log_path(getenv("vornDebugFile"), path, complain, &bad);

  static tag_table tags;
  parse_tags(getenv("vornDebugTags"), &tags, complain, &bad);
  printf("threshold: 0x%x\n", (unsigned)debug->GetLogLevel());
  /* In the order of the variable. */
  unsigned listed = tags.count + (tags.has_any ? 1u : 0u);
  for (unsigned place = 0; place < listed; place++) {
    if (tags.has_any && tags.any_position == place)
      printf("tag *: 0x%x\n", (unsigned)tags.any_level);
    for (unsigned i = 0; i < tags.count; i++) {
      const tag_entry *e = &tags.entries[i];
      if (e->position != place) continue;
      int exact = e->text[e->compare - 1] == 0;
      printf("tag %s%s: 0x%x\n", e->text, exact ? "" : "*", (unsigned)e->level);
    }
  }
  vornlog_check_recorder(&bad);
  return bad ? EXIT_FAILURE : EXIT_SUCCESS;
}

UINT32 vornlog_tag_threshold(const DebugProtocol *debug, const char *tag) {
  static tag_table tags;
  parse_tags(getenv("vornDebugTags"), &tags, NULL, NULL);
  return tag_threshold(&tags, tag, debug->GetLogLevel());
}
