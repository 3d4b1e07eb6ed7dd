/* A USB driver's debug lines, all well-formed: vornlint reports nothing. */
#include <stddef.h>
#include <stdint.h>

#include "VornDebug.h"

/* Matches the ll in %llu and %#llx whatever the width of long. */
typedef unsigned long long UINT64;

struct port {
  UINT32 number;
  UINT64 bytes;
  const char *hub;
  const wchar_t *label;
  int speed;
};

static const wchar_t kName[] = L"xhci";

/* Taking the record both by pointer and by value lets the body cover calls through ->, through a
   dot and through the plain function. */
EFI_STATUS usb_report(DebugProtocol *debug, DebugProtocol record, const struct port *p) {
  unsigned long ticks = 7;
  short delta = -2;
  unsigned char status = 0x80;
  double ratio = 0.5;
  float load = 1.5f;
  long double precise = 2.0L;
  size_t length = sizeof *p;
  ptrdiff_t gap = (const char *)(p + 1) - (const char *)p;
  intmax_t wide = -1;
  char letter = 'u';

  debug->WriteToLog(0x800, "usb", L"port %u reset by %s", p->number, p->hub);
  debug->WriteToLog(0x800, "usb", L"%-10ls|%5.3s|%c|%lc|%%", p->label, p->hub, letter, L'z');
  debug->WriteToLog(0x800, "usb", L"moved %llu bytes (%#llx), %lu ticks", p->bytes, p->bytes,
                    ticks);
  /* delta and status are promoted to int when passed; hh narrows the value again, so 0x80 prints
     as 80. */
  debug->WriteToLog(0x800, "usb", L"%hd %hhx %d %i %o %X", delta, status, p->speed, -1, 8u, 255u);
  /* Each * takes an int ahead of its value: 4 goes with speed, 8 and 2 with the first ratio. load
     reaches %e as a double. */
  record.WriteToLog(0x800, "usb", L"%*d|%-*.*f|%e|%g", 4, p->speed, 8, 2, ratio, load, ratio);
  record.WriteToLog(0x800, "usb", L"%Lf %zu %td %jd %p %ls", precise, length, gap, wide,
                    (const void *)p, kName);
  (*debug).WriteToLog(0x800, "usb", L"controller %ls ready" L" at %p", kName, (void *)debug);
  WriteToLog(0x800, "usb", L"no arguments, 100%% literal\n");
  return debug->WriteBufferToLog(0x800, "usb", (const UINT8 *)p, sizeof *p);
}
