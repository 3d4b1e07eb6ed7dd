// The host runtime: a small protocol database and a module loader.
#include "zembra.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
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

// "dir/libVornDebug.so.1" -> "VornDebugInitLinux"; false if no name is left.
bool entry_name(const char *path, char *out, size_t size) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (strncmp(base, "lib", 3) == 0) base += 3;
  size_t len = strcspn(base, ".");
  if (len == 0) return false;
  return (size_t)snprintf(out, size, "%.*sInitLinux", (int)len, base) < size;
}

} // namespace

extern "C" {

ZEMBRA_API int addProtocolInstanceToDB(const void *Guid, void *Instance, ZembraCleanupFn Cleanup,
                                       void *Reserved) {
  if (!Guid || !Instance || Reserved) return -1;
  pthread_mutex_lock(&db_lock);
  Entry *e = find_locked(Guid);
  if (!e && entry_count < kMaxEntries) e = &entries[entry_count++];
  if (e) {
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
  char symbol[256];
  if (!Path || !entry_name(Path, symbol, sizeof symbol)) {
    snprintf(Error, ErrorSize, "cannot derive an entry point from module path '%s'",
             Path ? Path : "(null)");
    return -1;
  }
  void *handle = dlopen(Path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    snprintf(Error, ErrorSize, "cannot load module: %s", dlerror());
    return -1;
  }
  auto init = (unsigned int (*)(void))dlsym(handle, symbol);
  if (!init) {
    snprintf(Error, ErrorSize, "module '%s' has no entry point %s", Path, symbol);
    dlclose(handle);
    return -1;
  }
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
