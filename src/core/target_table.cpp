// The target table and the operations that list and configure it.
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

constinit TargetPlugin plugins[4] = {
    {{1, "StdOut", 0, ""}, console_log, console_set},
    {{3, "File", 1, "/tmp/zov.log"}, file_log, file_set},
    {{3, "Syslog", 0, ""}, syslog_log, syslog_set},
    {{0, "", 0, ""}, nullptr, nullptr},
};

// Sequence word of the Setting fields: odd while a writer is inside. Readers
// copy, then retry if the word moved, so a path is never seen half-written.
static unsigned setting_seq;

void setting_read(const TargetPlugin &row, char out[sizeof(DebugTarget::Setting)]) {
  const char *field = row.Target.Setting;
  for (;;) {
    unsigned before = __atomic_load_n(&setting_seq, __ATOMIC_ACQUIRE);
    if (before & 1) {
      sched_yield();
      continue;
    }
    // Acquire loads keep the second look at the sequence after the copy.
    unsigned i = 0;
    while (i < sizeof(DebugTarget::Setting) - 1 &&
           (out[i] = __atomic_load_n(&field[i], __ATOMIC_ACQUIRE)) != 0)
      i++;
    out[i] = 0;
    if (__atomic_load_n(&setting_seq, __ATOMIC_RELAXED) == before) return;
  }
}

void setting_write(TargetPlugin &row, const char *text, unsigned max_len) {
  unsigned seq = __atomic_load_n(&setting_seq, __ATOMIC_RELAXED);
  while ((seq & 1) || !__atomic_compare_exchange_n(&setting_seq, &seq, seq + 1, true,
                                                   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    if (seq & 1) {
      sched_yield();
      seq = __atomic_load_n(&setting_seq, __ATOMIC_RELAXED);
    }
  }
  // Release stores: a reader that sees a new byte also sees the odd sequence.
  char *field = row.Target.Setting;
  unsigned len = (unsigned)strnlen(text, max_len);
  for (unsigned i = 0; i < max_len; i++)
    __atomic_store_n(&field[i], i < len ? text[i] : '\0', __ATOMIC_RELEASE);
  __atomic_store_n(&setting_seq, seq + 2, __ATOMIC_RELEASE);
}

EFI_STATUS GetTargets(UINT32 *Count, DebugTarget **Targets) {
  if (!Count || !Targets) return EFI_INVALID_PARAMETER;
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
  for (TargetPlugin *row = plugins; row->Log; row++) {
    if (strncmp(row->Target.Name, Target->Name, sizeof Target->Name) != 0) continue;
    if (load_relaxed(row->Target.Enabled) != Target->Enabled)
      store_relaxed(row->Target.Enabled, Target->Enabled);
    return row->Set(Target);
  }
  return EFI_NOT_FOUND;
}
