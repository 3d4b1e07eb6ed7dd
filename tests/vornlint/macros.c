/* Calls through a driver's own logging macros, with parenthesised callees,
 * formats that are not wide, and a format cut short by a NUL. A report on a
 * call written in a macro points at the macro's use and is followed by a note
 * at the macro's definition (marked expect@LINE). */
#include "VornDebug.h"

#define LOG(d, ...) (d)->WriteToLog(0x800, "t", __VA_ARGS__)
#define LOG_COUNT(d, n) (d)->WriteToLog(0x800, "t", L"count %d", n)
#define LOG_ALL(...) LOG(gDebug, __VA_ARGS__)
#define LOG_PAIR(d, a) (d)->WriteToLog(0x800, "t", L"%d and %d", a)
#define CHECKED(call) ((void)(call))

DebugProtocol *gDebug;

void macro_lines(DebugProtocol *dbg, const wchar_t *wide_string, const char *name, int n) {
  LOG(dbg, L"%ls and %s", wide_string, name);
  LOG(dbg, L"%s", wide_string); /* expect: error: argument 1: %s wants const char * (a narrow string), not 'const wchar_t *'; %s takes a narrow string here; for a wide string use %ls */ /* expect@7: note: expanded from macro 'LOG' */
  LOG_COUNT(dbg, name); /* expect: error: argument 1: %d wants int, not 'const char *' */ /* expect@8: note: expanded from macro 'LOG_COUNT' */
  LOG_ALL(L"%d items", name); /* expect: error: argument 1: %d wants int, not 'const char *' */ /* expect@9: note: expanded from macro 'LOG_ALL' */
  LOG_PAIR(dbg, n); /* expect: error: %d has no argument; it wants int */ /* expect@10: note: expanded from macro 'LOG_PAIR' */
  LOG(dbg, L"%d of %d", n); /* expect: error: %d has no argument; it wants int */ /* expect@7: note: expanded from macro 'LOG' */
  CHECKED(dbg->WriteToLog(0x800, "t", L"%s", n)); /* expect: error: argument 1: %s wants const char * (a narrow string), not 'int' */
  (dbg->WriteToLog)(0x800, "t", L"%ls", name); /* expect: error: argument 1: %ls wants const wchar_t * (a wide string), not 'const char *' */
  (*dbg->WriteToLog)(0x800, "t", L"%u", wide_string); /* expect: error: argument 1: %u wants int, not 'const wchar_t *' */
  (WriteToLog)(0x800, "t", L"%d %d", n); /* expect: error: %d has no argument; it wants int */
  (dbg->WriteBufferToLog)(0x800, "t", (const UINT8 *)name, 4);
  dbg->WriteToLog(0x800, "n", "narrow %d", n); /* expect: error: the format is a narrow string literal, which WriteToLog reads as wide characters; write it as L"..." */
  LOG(dbg, "narrow %s", name); /* expect: error: the format is a narrow string literal, which WriteToLog reads as wide characters; write it as L"..." */ /* expect@7: note: expanded from macro 'LOG' */
  dbg->WriteToLog(0x800, "t", U"%d", n); /* expect: error: the format is a U"..." literal, not a wide one; write it as L"..." */
  dbg->WriteToLog(0x800, "t", L"%d\0%s", n);
  dbg->WriteToLog(0x800, "t", L"%d\0%s", n, name); /* expect: error: argument 2 is not used by the format */
}
