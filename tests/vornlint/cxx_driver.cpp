// A C++ driver calling through the record directly: the same checks apply,
// with C++'s own wchar_t and nullptr.
#include <cstdint>

#include "VornDebug.h"

struct Controller {
  DebugProtocol *debug;
  const wchar_t *name;
  std::uint64_t base;

  void started() const {
    debug->WriteToLog(0x800, "ctl", L"%ls at %p, base %llx", name, nullptr, base);
    debug->WriteToLog(0x800, "ctl", L"%s started", name); /* expect: error: argument 1: %s wants const char * (a narrow string), not 'const wchar_t *const'; %s takes a narrow string here; for a wide string use %ls */
    debug->WriteToLog(0x800, "ctl", L"%ls", nullptr); /* expect: error: argument 1: %ls wants const wchar_t * (a wide string), not 'std::nullptr_t' */
  }
};
