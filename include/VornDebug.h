/* VornDebug: debug logging for drivers run inside a Linux host process.
 *
 * The host loads libVornDebug.so and calls VornDebugInitLinux(); drivers then
 * look the protocol record up by its GUID and call through it:
 *
 *   static const EFI_GUID kDebugGuid = VORN_DEBUG_PROTOCOL_GUID;
 *   DebugProtocol *debug = (DebugProtocol *)zembraFindProtocol(&kDebugGuid); */
#ifndef VORNDEBUG_H
#define VORNDEBUG_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNDEBUG_BUILD)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;

/* A 32-bit UEFI status: the high bit marks an error. */
typedef UINT32 EFI_STATUS;

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER ((EFI_STATUS)0x80000002u)
#define EFI_DEVICE_ERROR ((EFI_STATUS)0x80000007u)
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)0x80000009u)
#define EFI_NOT_FOUND ((EFI_STATUS)0x8000000Eu)

/* UEFI GUID layout; multi-byte fields in host byte order. */
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

/* The protocol's GUID, F50F3C1A-E995-4D59-8634-D57C5AC6D6AF, as an
 * initializer for an EFI_GUID. A driver does not link the module, so it takes
 * its own copy of the value from here. */
#define VORN_DEBUG_PROTOCOL_GUID                                                                   \
  {                                                                                                \
    0xF50F3C1Au, 0xE995u, 0x4D59u, { 0x86, 0x34, 0xD5, 0x7C, 0x5A, 0xC6, 0xD6, 0xAF }              \
  }

/* The public target record, 276 bytes with no padding. */
#pragma pack(push, 1)
typedef struct {
  UINT32 Flags;      /* reported only; never read or changed by SetTarget */
  char Name[16];     /* NUL-terminated key for SetTarget */
  UINT8 Enabled;     /* nonzero: the target receives lines */
  char Setting[255]; /* target-specific text: the File target's path */
} DebugTarget;
#pragma pack(pop)

typedef EFI_STATUS (*DebugTargetLogFn)(const char *Line);
typedef EFI_STATUS (*DebugTargetSetFn)(const DebugTarget *Target);

/* One row of the target table. */
typedef struct {
  DebugTarget Target;
  DebugTargetLogFn Log;
  DebugTargetSetFn Set;
} TargetPlugin;

/* The published interface. Callers reach each operation by its position. */
typedef struct {
  UINT32 Revision;
  UINT32 (*GetLogLevel)(void);
  EFI_STATUS (*SetLogLevel)(UINT32 Level);
  EFI_STATUS (*GetTargets)(UINT32 *Count, DebugTarget **Targets);
  EFI_STATUS (*SetTarget)(const DebugTarget *Target);
  EFI_STATUS (*WriteToLog)(UINT32 Level, const char *Tag, const wchar_t *Format, ...);
  EFI_STATUS (*WriteBufferToLog)(UINT32 Level, const char *Tag, const UINT8 *Buffer, UINT32 Size);
} DebugProtocol;

/* Compile-time checks of the record layout (C99 has no static assertion). */
typedef char VornDebugTargetSizeIs276[sizeof(DebugTarget) == 276 ? 1 : -1];
typedef char VornDebugTargetNameAt4[offsetof(DebugTarget, Name) == 4 ? 1 : -1];
typedef char VornDebugTargetEnabledAt20[offsetof(DebugTarget, Enabled) == 20 ? 1 : -1];
typedef char VornDebugTargetSettingAt21[offsetof(DebugTarget, Setting) == 21 ? 1 : -1];
typedef char VornDebugGuidSizeIs16[sizeof(EFI_GUID) == 16 ? 1 : -1];

/* Module entry points, called by the host. */
VORN_API EFI_STATUS VornDebugInitLinux(void);
VORN_API EFI_STATUS VornDebugCleanupLinux(void);

/* The module's copy of the GUID, which it registers, and its record. Only
 * code linked with the module itself can use them; drivers and hosts use
 * VORN_DEBUG_PROTOCOL_GUID. */
extern VORN_API const EFI_GUID gVornDebugGUID;
extern VORN_API DebugProtocol proto;

/* Protocol operations. */
VORN_API UINT32 GetLogLevel(void);
VORN_API EFI_STATUS SetLogLevel(UINT32 Level);
VORN_API EFI_STATUS GetTargets(UINT32 *Count, DebugTarget **Targets);
VORN_API EFI_STATUS SetTarget(const DebugTarget *Target);
VORN_API EFI_STATUS WriteToLog(UINT32 Level, const char *Tag, const wchar_t *Format, ...);
VORN_API EFI_STATUS WriteBufferToLog(UINT32 Level, const char *Tag, const UINT8 *Buffer,
                                     UINT32 Size);

/* The threshold: a message of level L is written when L >= gLevel. */
extern VORN_API UINT32 gLevel;

/* The target table: StdOut, File, Syslog, then an all-zero terminator. */
extern VORN_API TargetPlugin plugins[4];

/* Hexadecimal helpers used for the thread id. */
extern VORN_API const char *hex_values;
VORN_API UINT32 digits16(UINT32 Value);
VORN_API UINT32 ultostr(UINT32 Value, char *Buffer);

/* Target operations. */
VORN_API EFI_STATUS console_log(const char *Line);
VORN_API EFI_STATUS console_set(const DebugTarget *Target);
VORN_API EFI_STATUS syslog_log(const char *Line);
VORN_API EFI_STATUS syslog_set(const DebugTarget *Target);
VORN_API EFI_STATUS file_log(const char *Line);
VORN_API EFI_STATUS file_set(const DebugTarget *Target);
VORN_API int pushlog(const char *Path, UINT32 Count);

#ifdef __cplusplus
}
#endif

#endif
