/* A driver ported from UEFI firmware with its debug lines intact: each
 * firmware convention that means something else here is reported, with what
 * the line probably meant. */
#include "VornDebug.h"

typedef unsigned long long UINT64;
typedef struct {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second;
} EFI_TIME;

void firmware_lines(DebugProtocol *debug, const EFI_GUID *guid, EFI_STATUS status,
                    const EFI_TIME *time, UINT64 base, const wchar_t *name) {
  debug->WriteToLog(0x800, "fw", L"image %a", "Shell.efi"); /* expect: error: argument 1: %a wants double, not 'char *'; %a formats a hex float here; for an ASCII string use %s */
  debug->WriteToLog(0x800, "fw", L"driver %s", name); /* expect: error: argument 1: %s wants const char * (a narrow string), not 'const wchar_t *'; %s takes a narrow string here; for a wide string use %ls */
  debug->WriteToLog(0x800, "fw", L"protocol %g", guid); /* expect: error: argument 1: %g wants double, not 'const EFI_GUID *'; %g formats a double here; for a GUID print its fields with %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x */
  debug->WriteToLog(0x800, "fw", L"start: %r", status); /* expect: error: "%r": %r is no conversion here (in UEFI firmware it prints an EFI_STATUS); for a status use %#x */
  debug->WriteToLog(0x800, "fw", L"at %t", time); /* expect: error: "%t": t is the ptrdiff_t length modifier here (in UEFI firmware %t prints an EFI_TIME); print the fields of the time with %u */
  debug->WriteToLog(0x800, "fw", L"base %lx size %x", base, 16u); /* expect(ilp32): error: argument 1: %lx wants long (4 bytes here), not 'UINT64' (8 bytes); l means long, 32 bits on i686 and PowerPC; for a 64-bit value use %llx */
  /* What was meant: */
  debug->WriteToLog(0x800, "fw", L"image %s, driver %ls, start: %#x, base %llx", "Shell.efi", name,
                    status, base);
  debug->WriteToLog(0x800, "fw", L"%08x-%04x-%04x at %u:%02u", guid->Data1, guid->Data2,
                    guid->Data3, time->Hour, time->Minute);
}
