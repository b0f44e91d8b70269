// The Windows Installer functions that custom actions call, as a shared
// library of our own (libzelvorn_msi.so) that stands for msi.dll. Wide texts
// are UTF-16 (char16_t); handles are 32-bit numbers as on the original
// platform. On Windows the actions import these by ordinal: 8 MsiCloseHandle,
// 17 MsiCreateRecord, 74 MsiGetPropertyW, 103 MsiProcessMessage,
// 125 MsiRecordSetStringW, 145 MsiSetPropertyW.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t MSIHANDLE;

enum : uint32_t { kInstallMessageInfo = 0x04000000u };

// The property's value into `value` (room for *length characters with the
// terminator). Too small: as much as fits, 234 (ERROR_MORE_DATA) and
// *length = the value's length without terminator. Fits: 0 and *length = the
// length. A missing property reads as empty. 6 for an unknown handle, 87 for
// a missing name or length.
uint32_t MsiGetPropertyW(MSIHANDLE install, const char16_t* name, char16_t* value, uint32_t* length);

// Sets (or, with an empty value, removes) a property; 6, 87, or 1627 when the
// session refuses it.
uint32_t MsiSetPropertyW(MSIHANDLE install, const char16_t* name, const char16_t* value);

// A record of fields 0..fields; 0 when it cannot be made.
MSIHANDLE MsiCreateRecord(uint32_t fields);

uint32_t MsiRecordSetStringW(MSIHANDLE record, uint32_t field, const char16_t* value);

// An INFO message goes into the session's log with field 0 as its text;
// 1 (IDOK) when taken, -1 for bad handles, 0 for kinds the session ignores.
int MsiProcessMessage(MSIHANDLE install, uint32_t kind, MSIHANDLE record);

uint32_t MsiCloseHandle(MSIHANDLE handle);

}  // extern "C"
