// The host runtime: a small protocol database and a module loader.
#include "zembra.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZEMBRA_API __attribute__((visibility("default")))

namespace {

struct Entry {
  unsigned char guid[16];
  void *instance;
  ZembraCleanupFn cleanup;
};

constexpr int kMaxEntries = 64;
Entry entries[kMaxEntries];
int entry_count;
pthread_mutex_t db_lock = PTHREAD_MUTEX_INITIALIZER;

Entry *find_locked(const void *guid) {
  for (int i = 0; i < entry_count; i++)
    if (memcmp(entries[i].guid, guid, 16) == 0) return &entries[i];
  return nullptr;
}

// What the modules a thread is loading registered so far, so that a failed
// load can take it back before the module is unmapped. Constructors run on
// the thread that calls dlopen, so each record belongs to that thread. Per
// GUID it keeps the entry as it was before the load and as the load left it.
struct Touched {
  unsigned char guid[16];
  bool existed;
  void *old_instance, *new_instance;
  ZembraCleanupFn old_cleanup, new_cleanup;
};

struct LoadRecord {
  Touched touched[kMaxEntries];
  int count;
};

thread_local LoadRecord *current_load;

// Called under db_lock before the load sets guid's entry; before is the entry
// as it is, or nullptr for a new one.
void note_locked(LoadRecord *r, const void *guid, const Entry *before, void *instance,
                 ZembraCleanupFn cleanup) {
  Touched *t = nullptr;
  for (int i = 0; i < r->count && !t; i++)
    if (memcmp(r->touched[i].guid, guid, 16) == 0) t = &r->touched[i];
  if (!t) {
    // More GUIDs than the database holds: only a shutdown during the load
    // makes room for them, and it has taken the entries away already.
    if (r->count == kMaxEntries) return;
    t = &r->touched[r->count++];
    memcpy(t->guid, guid, 16);
    t->existed = before != nullptr;
    t->old_instance = before ? before->instance : nullptr;
    t->old_cleanup = before ? before->cleanup : nullptr;
  }
  t->new_instance = instance;
  t->new_cleanup = cleanup;
}

// Removes what the load added and puts back what it replaced. An entry that
// someone else has changed since is theirs and stays as it is.
void take_back(const LoadRecord &r) {
  pthread_mutex_lock(&db_lock);
  for (int i = 0; i < r.count; i++) {
    const Touched &t = r.touched[i];
    Entry *e = find_locked(t.guid);
    if (!e || e->instance != t.new_instance || e->cleanup != t.new_cleanup) continue;
    if (t.existed) {
      e->instance = t.old_instance;
      e->cleanup = t.old_cleanup;
    } else {
      // Keeps the others in registration order, which shutdown follows.
      memmove(e, e + 1, sizeof(Entry) * (size_t)(entries + entry_count - (e + 1)));
      entry_count--;
    }
  }
  pthread_mutex_unlock(&db_lock);
}

// "dir/libVornDebug.so.1" -> "VornDebug": the length of the module's name in
// path, starting at *name; 0 if no name is left.
size_t module_name(const char *path, const char **name) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (strncmp(base, "lib", 3) == 0) base += 3;
  *name = base;
  return strcspn(base, ".");
}

constexpr char kEntrySuffix[] = "InitLinux";
using EntryFn = unsigned int (*)(void);

// Loads the module and finds its entry point, with what the module registers
// meanwhile noted in *record. Returns the entry point, or nullptr with the
// module closed again and error filled in.
EntryFn open_module(const char *path, LoadRecord *record, char *error, size_t error_size) {
  const char *name;
  size_t len = path ? module_name(path, &name) : 0;
  if (len == 0) {
    snprintf(error, error_size, "cannot derive an entry point from module path '%s'",
             path ? path : "(null)");
    return nullptr;
  }
  // Sized to the name: a file system may allow names of any length.
  char *symbol = (char *)malloc(len + sizeof kEntrySuffix);
  if (!symbol) {
    snprintf(error, error_size, "cannot load module: out of memory");
    return nullptr;
  }
  memcpy(symbol, name, len);
  memcpy(symbol + len, kEntrySuffix, sizeof kEntrySuffix);
  LoadRecord *outer = current_load;
  current_load = record;
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EntryFn init = handle ? (EntryFn)dlsym(handle, symbol) : nullptr;
  current_load = outer;
  if (!handle)
    snprintf(error, error_size, "cannot load module: %s", dlerror());
  else if (!init)
    snprintf(error, error_size, "module '%s' has no entry point %s", path, symbol);
  if (!init) {
    // Nothing may point into the module once it is unmapped.
    take_back(*record);
    if (handle) dlclose(handle);
  }
  free(symbol);
  return init;
}

} // namespace

extern "C" {

ZEMBRA_API int addProtocolInstanceToDB(const void *Guid, void *Instance, ZembraCleanupFn Cleanup,
                                       void *Reserved) {
  if (!Guid || !Instance || Reserved) return -1;
  pthread_mutex_lock(&db_lock);
  Entry *e = find_locked(Guid);
  bool existed = e != nullptr;
  if (!e && entry_count < kMaxEntries) e = &entries[entry_count++];
  if (e) {
    if (current_load) note_locked(current_load, Guid, existed ? e : nullptr, Instance, Cleanup);
    memcpy(e->guid, Guid, 16);
    e->instance = Instance;
    e->cleanup = Cleanup;
  }
  pthread_mutex_unlock(&db_lock);
  return e ? 0 : -1;
}

ZEMBRA_API void *zembraFindProtocol(const void *Guid) {
  if (!Guid) return nullptr;
  pthread_mutex_lock(&db_lock);
  Entry *e = find_locked(Guid);
  void *instance = e ? e->instance : nullptr;
  pthread_mutex_unlock(&db_lock);
  return instance;
}

ZEMBRA_API int zembraLoadModule(const char *Path, unsigned int *Status, char *Error,
                                size_t ErrorSize) {
  char dummy[1];
  if (!Error || ErrorSize == 0) {
    Error = dummy;
    ErrorSize = sizeof dummy;
  }
  Error[0] = 0;
  LoadRecord record;
  record.count = 0;
  EntryFn init = open_module(Path, &record, Error, ErrorSize);
  if (!init) return -1;
  unsigned int status = init();
  if (Status) *Status = status;
  return 0;
}

ZEMBRA_API void zembraShutdown(void) {
  Entry taken[kMaxEntries];
  pthread_mutex_lock(&db_lock);
  int n = entry_count;
  memcpy(taken, entries, sizeof(Entry) * (size_t)n);
  entry_count = 0;
  pthread_mutex_unlock(&db_lock);
  // Callbacks run unlocked, so one may register or look up protocols.
  for (int i = 0; i < n; i++)
    if (taken[i].cleanup) taken[i].cleanup();
}
}
