/* Compiled with -std=c99 -pedantic: the public header must stay plain C. */
#include "VornDebug.h"

int vorn_header_c99_check(void) { return (int)sizeof(DebugTarget) + (int)sizeof(DebugProtocol); }
