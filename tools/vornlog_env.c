/* vornlog --check-env, and the threshold of vornlog's own tag. */
#include "vornlog_env.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "env_config.h"
#include "recorder_ring.h"
#include "vornlog_text.h"

/* One line on standard error per unusable entry, escaped so that each stays
 * one line. */
static void complain(void *context, const char *variable, const char *entry, size_t length,
                     const char *reason) {
  char shown[4 * (LOG_PATH_MAX + 1) + 1];
  size_t taken = vornlog_escape(entry, length, shown, sizeof shown);
  fprintf(stderr, "vornlog: %s: '%s'%s: %s\n", variable, shown, taken < length ? "..." : "",
          reason);
  ++*(int *)context;
}

static void complain_text(int *bad, const char *variable, const char *text, const char *reason) {
  complain(bad, variable, text, strlen(text), reason);
}

/* A level the module reads as 0 from a text that is no whole number (zz,
 * an empty text, 0x): every line is written, which the text hardly meant. */
static void check_level(int *bad) {
  const char *text = getenv("vornDebugLevel");
  uint32_t whole;
  if (text && strtoul(text, NULL, 16) == 0 && !vornlog_parse_level(text, &whole))
    complain_text(bad, "vornDebugLevel", text, "read as 0x0, every line is written");
}

static int is_blank(char c) { return c == ' ' || c == '\t'; }

/* What the module will make of the log path it takes as given. */
static void check_log_path(int *bad, const char *path) {
  static const char kVariable[] = "vornDebugFile";
  size_t len = strlen(path);
  if (is_blank(path[0]))
    complain_text(bad, kVariable, path, "begins with a blank, which is part of the name");
  if (is_blank(path[len - 1]))
    complain_text(bad, kVariable, path, "ends in a blank, which is part of the name");
  if (path[0] != '/')
    complain_text(bad, kVariable, path, "relative: follows the host's working directory");
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      complain_text(bad, kVariable, path, "a directory, every line is dropped");
    return;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    char dir[LOG_PATH_MAX + 1];
    const char *slash = strrchr(path, '/');
    size_t dir_len = !slash ? 0 : slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, dir_len ? path : ".", dir_len ? dir_len : 1);
    dir[dir_len ? dir_len : 1] = 0;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      char reason[4 * LOG_PATH_MAX + 64], shown[4 * LOG_PATH_MAX + 1];
      vornlog_escape(dir, strlen(dir), shown, sizeof shown);
      snprintf(reason, sizeof reason, "its directory '%s' %s, every line is dropped", shown,
               stat(dir, &st) == 0 ? "is no directory" : "does not exist");
      complain_text(bad, kVariable, path, reason);
    }
  }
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

/* What vornDebugRecorder and vornDebugRecorderTrigger give, printed only
 * when one is set, their unusable values escaped like the others. */
static void check_recorder(int *bad) {
  const char *ring = getenv("vornDebugRecorder");
  const char *trigger = getenv("vornDebugRecorderTrigger");
  if (!ring && !trigger) return;
  recorder_config config;
  parse_recorder(ring, trigger, &config, complain, bad);
  if (!config.slots) {
    printf("recorder: off\n");
    return;
  }
  char dir[RING_PATH_MAX], shown[4 * RING_PATH_MAX + 1];
  int have_dir = ring_directory(dir);
  if (have_dir) vornlog_escape(dir, strlen(dir), shown, sizeof shown);
  printf("recorder: %u lines from level 0x%x, in %s\n", config.slots, (unsigned)config.from,
         have_dir ? shown : "(no directory)");
  /* The module's own judgment: where it would make no ring, say why. */
  const char *refused = have_dir ? ring_place_refused(dir, ring_bytes(config.slots))
                                 : "the directory's name is too long";
  if (refused) {
    char reason[256];
    snprintf(reason, sizeof reason, "%s, no ring is made and nothing is kept", refused);
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && !ring_fsize_refused(ring_bytes(config.slots)))
      complain_text(bad, "XDG_RUNTIME_DIR", xdg, reason);
    else
      complain_text(bad, "vornDebugRecorder", ring, reason);
  }
  if (config.trigger != RING_NO_TRIGGER)
    printf("recorder trigger: 0x%x\n", (unsigned)config.trigger);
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
  if (parse_log_path(getenv("vornDebugFile"), path, complain, &bad)) check_log_path(&bad, path);
  check_level(&bad);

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
      char shown[4 * sizeof e->text + 1];
      vornlog_escape(e->text, strlen(e->text), shown, sizeof shown);
      printf("tag %s%s: 0x%x\n", shown, exact ? "" : "*", (unsigned)e->level);
    }
  }
  check_recorder(&bad);
  return bad ? EXIT_FAILURE : EXIT_SUCCESS;
}

UINT32 vornlog_tag_threshold(const DebugProtocol *debug, const char *tag) {
  static tag_table tags;
  parse_tags(getenv("vornDebugTags"), &tags, NULL, NULL);
  return tag_threshold(&tags, tag, debug->GetLogLevel());
}
