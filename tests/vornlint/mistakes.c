/* Mistakes of every kind, each on its own line with the report it gets. */
#include <stddef.h>

#include "VornDebug.h"

struct queue {
  const char *name;
  const wchar_t *wide_name;
  unsigned depth;
  long long total;
  double rate;
};

void queue_lines(DebugProtocol *debug, DebugProtocol record, const struct queue *q,
                 const wchar_t *runtime_format) {
  debug->WriteToLog(0x800, "q", L"%s has %u of %u", q->name, q->depth); /* expect: error: %u has no argument; it wants int */
  debug->WriteToLog(0x800, "q", L"%s", q->name, q->depth); /* expect: error: argument 2 is not used by the format */
  debug->WriteToLog(0x800, "q", L"depth %d%n", q->depth, (int *)0); /* expect: error: "%n": %n writes through a pointer, and no logging call needs that */
  debug->WriteToLog(0x800, "q", L"rate %d", q->rate); /* expect: error: argument 1: %d wants int, not 'const double' */
  debug->WriteToLog(0x800, "q", L"total %d", q->total); /* expect: error: argument 1: %d wants int (4 bytes here), not 'const long long' (8 bytes) */
  debug->WriteToLog(0x800, "q", L"name %ls", q->name); /* expect: error: argument 1: %ls wants const wchar_t * (a wide string), not 'const char *const' */
  debug->WriteToLog(0x800, "q", L"name %s", q->depth); /* expect: error: argument 1: %s wants const char * (a narrow string), not 'const unsigned int' */
  debug->WriteToLog(0x800, "q", L"[%*s]", sizeof q->name, q->name); /* expect(lp64): error: argument 1: the * of %*s wants int (4 bytes here), not 'unsigned long' (8 bytes) */
  record.WriteToLog(0x800, "q", L"%hs", q->name); /* expect: error: "%hs": this length modifier does not apply to the conversion */
  record.WriteToLog(0x800, "q", L"%1$s", q->name); /* expect: error: "%1$": numbered arguments (%1$d) are not supported */
  record.WriteToLog(0x800, "q", L"ends in %", 1); /* expect: error: "%": the format ends inside a conversion */
  record.WriteToLog(0x800, "q", L"%y", 1); /* expect: error: "%y": no conversion has this letter */
  record.WriteToLog(0x800, "q", L"%f", 1.0f, (void *)0); /* expect: error: argument 2 is not used by the format */
  WriteToLog(0x800, "q", runtime_format, q->depth); /* expect: warning: the format is not a string literal, so it cannot be checked */
  WriteToLog(0x800, "q", L"%Lf", q->rate); /* expect: error: argument 1: %Lf wants long double, not 'const double' */
}
