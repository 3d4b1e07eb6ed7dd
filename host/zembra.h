/* libzembra: the host runtime that loads modules and keeps the protocol
 * database through which drivers find each other's interfaces. */
#ifndef ZEMBRA_H
#define ZEMBRA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A module's clean-up callback, called once at zembraShutdown. */
typedef unsigned int (*ZembraCleanupFn)(void);

/* Publishes Instance under the 16-byte Guid. A second registration of the
 * same GUID replaces the first. Reserved must be 0. Returns 0, or -1 when the
 * database is full or an argument is null. Thread-safe. */
int addProtocolInstanceToDB(const void *Guid, void *Instance, ZembraCleanupFn Cleanup,
                            void *Reserved);

/* The instance published under Guid, or NULL. Thread-safe. */
void *zembraFindProtocol(const void *Guid);

/* Loads the module at Path and calls its <Module>InitLinux entry point, named
 * after the file: libVornDebug.so gives VornDebugInitLinux. Returns 0 with the
 * entry point's result in *Status (when Status is not NULL), or -1 with a
 * message in Error when the file cannot be loaded or lacks the entry point.
 * A failed load takes back what the module registered while it was loaded:
 * its entries are removed and the entries they replaced are put back.
 * A module that loads stays mapped until the process ends: the database
 * keeps its records and clean-up callbacks. libVornDebug.so is linked with
 * -z nodelete (it owns fork handlers and thread-local state), so a dlclose
 * of it by anyone, also while other threads are inside a line, unmaps
 * nothing. */
int zembraLoadModule(const char *Path, unsigned int *Status, char *Error, size_t ErrorSize);

/* Calls each registered clean-up callback once and empties the database. */
void zembraShutdown(void);

#ifdef __cplusplus
}
#endif

#endif
