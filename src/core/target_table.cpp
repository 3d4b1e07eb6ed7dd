// The target table and the operations that list and configure it.
#include <stdlib.h>
#include <string.h>

#include "host_guard.h"
#include "internal.h"

constinit TargetPlugin plugins[4] = {
    {{1, "StdOut", 0, ""}, console_log, console_set},
    {{3, "File", 1, "/tmp/zov.log"}, file_log, file_set},
    {{3, "Syslog", 0, ""}, syslog_log, syslog_set},
    {{0, "", 0, ""}, nullptr, nullptr},
};

// Setting fields are rewritten by SetTarget while other threads read them.
// Readers copy without a lock and retry if the sequence word moved (it is odd
// while a writer is inside); after a few misses they take the writers' lock,
// so a reader always finishes even while settings change without pause.
//
// The lock is held with every signal blocked, so no handler on the holder's
// thread can wait for it. A child forked while another thread held it gets it
// free, and finishes from the staged copy a rewrite the fork cut short,
// before its first line (see settle_forked_child).
static unsigned setting_seq;
static int setting_lock;
static char staged[sizeof(DebugTarget::Setting)];
static unsigned staged_len;
static TargetPlugin *staged_row;

struct SettingHold {
  SignalBlock quiet;
  SettingHold() {
    for (unsigned round = 0; __atomic_exchange_n(&setting_lock, 1, __ATOMIC_ACQUIRE); round++)
      spin_pause(round);
  }
  ~SettingHold() { __atomic_store_n(&setting_lock, 0, __ATOMIC_RELEASE); }
};

// Copies up to the terminator; acquire loads keep the copy before any later
// look at the sequence word.
static void copy_setting(const char *field, char *out) {
  unsigned i = 0;
  while (i < sizeof(DebugTarget::Setting) - 1 &&
         (out[i] = __atomic_load_n(&field[i], __ATOMIC_ACQUIRE)) != 0)
    i++;
  out[i] = 0;
}

void setting_read(const TargetPlugin &row, char out[sizeof(DebugTarget::Setting)]) {
  for (int attempt = 0; attempt < 4; attempt++) {
    unsigned before = __atomic_load_n(&setting_seq, __ATOMIC_ACQUIRE);
    if (before & 1) continue;
    copy_setting(row.Target.Setting, out);
    if (__atomic_load_n(&setting_seq, __ATOMIC_RELAXED) == before) return;
  }
  SettingHold hold;
  copy_setting(row.Target.Setting, out);
}

// Release stores: a reader that sees a new byte also sees the odd sequence.
static void store_field(char *field, const char *image, unsigned len) {
  for (unsigned i = 0; i < len; i++) __atomic_store_n(&field[i], image[i], __ATOMIC_RELEASE);
}

void setting_write(TargetPlugin &row, const char *text, unsigned max_len) {
  install_fork_handlers();
  SettingHold hold;
  unsigned len = (unsigned)strnlen(text, max_len);
  for (unsigned i = 0; i < max_len; i++) staged[i] = i < len ? text[i] : '\0';
  staged_len = max_len;
  staged_row = &row;
  unsigned seq = __atomic_load_n(&setting_seq, __ATOMIC_RELAXED);
  __atomic_store_n(&setting_seq, seq + 1, __ATOMIC_RELAXED);
  store_field(row.Target.Setting, staged, max_len);
  __atomic_store_n(&setting_seq, seq + 2, __ATOMIC_RELEASE);
}

void setting_after_fork() {
  unsigned seq = setting_seq;
  if (seq & 1) {
    store_field(staged_row->Target.Setting, staged, staged_len);
    __atomic_store_n(&setting_seq, seq + 1, __ATOMIC_RELEASE);
  }
  setting_lock = 0;
}

EFI_STATUS GetTargets(UINT32 *Count, DebugTarget **Targets) {
  if (!Count || !Targets) return EFI_INVALID_PARAMETER;
  CancelDeferral no_cancel;
  UINT32 n = 0;
  while (plugins[n].Log) n++;
  *Count = n;
  DebugTarget *copy = (DebugTarget *)malloc(n * sizeof(DebugTarget));
  *Targets = copy;
  if (!copy) return EFI_OUT_OF_RESOURCES;
  for (UINT32 i = 0; i < n; i++) {
    const DebugTarget &row = plugins[i].Target;
    memset(&copy[i], 0, sizeof(DebugTarget));
    copy[i].Flags = row.Flags;
    memcpy(copy[i].Name, row.Name, sizeof row.Name);
    copy[i].Enabled = load_relaxed(row.Enabled);
    setting_read(plugins[i], copy[i].Setting);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetTarget(const DebugTarget *Target) {
  if (!Target) return EFI_INVALID_PARAMETER;
  // A name without a terminator inside its 16 bytes matches nothing.
  if (!memchr(Target->Name, 0, sizeof Target->Name)) return EFI_NOT_FOUND;
  CancelDeferral no_cancel;
  for (TargetPlugin *row = plugins; row->Log; row++) {
    if (strncmp(row->Target.Name, Target->Name, sizeof Target->Name) != 0) continue;
    // A path with no terminator in its field would be cut to another, shorter
    // path: refused, and nothing changes.
    if (row->Set == file_set && !memchr(Target->Setting, 0, sizeof Target->Setting))
      return EFI_INVALID_PARAMETER;
    // A row is turned on only once its new Setting is in place, so that a
    // line of another thread that finds it on goes to that Setting, never to
    // the one it had while off (release: the line's acquire load of Enabled
    // sees the Setting too). It is turned off before its Setting changes.
    UINT8 enabled = Target->Enabled;
    bool change = load_relaxed(row->Target.Enabled) != enabled;
    if (change && !enabled) store_relaxed(row->Target.Enabled, enabled);
    EFI_STATUS status = row->Set(Target);
    if (change && enabled) __atomic_store_n(&row->Target.Enabled, enabled, __ATOMIC_RELEASE);
    return status;
  }
  return EFI_NOT_FOUND;
}
