// Compiled as C++ with -pedantic: the public header must work there too.
#include "VornDebug.h"

static_assert(sizeof(DebugTarget) == 276, "record size");
int vorn_header_cxx_check() { return (int)sizeof(TargetPlugin); }
