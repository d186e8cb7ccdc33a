/** @file
  PlatformIdentityDxe: the machine's identity in SMBIOS (types 0, 1, 2, 3, 11
  and 13) from the machine-unique data, the asset tag, the factory variables,
  the firmware build record in flash, a board-id PCD and this driver's string
  package; the firmware version and build number to PCDs and to setup.
**/
#pragma once
#include <Uefi.h>
#include <Guid/FactoryData.h>
#include <Guid/FirmwareBuildInfo.h>
#include <Protocol/SetupDynamicString.h>
#include <Guid/PlatformIdentityHii.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/Smbios.h>
#include <Protocol/UuidGenerator.h>


// Most strings one record carries (type 13: 15 languages).
#define IDENTITY_MAX_STRINGS 15
// Largest formatted area of the records built here.
#define IDENTITY_MAX_FORMATTED 32

// What the fill functions read: the machine-unique data as read (NULL when
// unreadable; Size is what the variable really holds) and the SMBIOS version
// the table's entry point declares, as Major << 8 | Minor.
struct IDENTITY_CONTEXT {
  UINT8 *Mud;
  UINTN MudSize;
  UINT16 SmbiosVersion;
  EFI_HII_HANDLE HiiHandle;
  UUID_GENERATOR_PROTOCOL *UuidGenerator;
};

struct IDENTITY_RECORD_ROW;
typedef VOID (*IDENTITY_FILL)(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context);

// One record: its formatted area (a copy of the template, then filled), the
// strings in number order, and the fill function.
struct IDENTITY_RECORD_ROW {
  UINT8 Type;
  IDENTITY_FILL Fill;
  UINT8 Formatted[IDENTITY_MAX_FORMATTED];
  UINT8 Length;
  CHAR8 *Strings[IDENTITY_MAX_STRINGS];
  UINTN StringCount;
};

// ---- strings (IdentityStrings.cpp) ----

// A pool copy of Source converted to printable ASCII (other characters become
// '?'), at most MaxLength characters of it and never more than an SMBIOS
// string may hold (MaxLength 0: only that limit). When Source is NULL or
// holds no character before its NUL, the copy is " ". EFI_OUT_OF_RESOURCES
// when no pool is left (*Copy NULL).
EFI_STATUS DupSmbiosString(CONST CHAR16 *Source, UINTN MaxLength, CHAR8 **Copy);
EFI_STATUS DupSmbiosAsciiString(CONST CHAR8 *Source, UINTN MaxLength, CHAR8 **Copy);

// Marker + Value + ";" in ASCII. Value (NULL: empty) is read up to its NUL or
// ValueMaxChars characters, and cut so that the whole string stays within an
// SMBIOS string's limit with its ";" kept.
EFI_STATUS BuildMarkerString(CONST CHAR16 *Marker, CONST CHAR16 *Value, UINTN ValueMaxChars, CHAR8 **Result);

// Appends String to the row; a NULL String (allocation failed) stands as " ",
// so that later string numbers keep their meaning.
VOID AppendString(IDENTITY_RECORD_ROW *Row, CHAR8 *String);
// Frees the row's strings.
VOID FreeRowStrings(IDENTITY_RECORD_ROW *Row);

// A CHAR16 field of a variable image, bounded by the field's width and by
// the bytes the variable holds: the number of characters readable, 0 when
// the field lies beyond the data.
UINTN FieldChars(UINTN DataSize, UINTN FieldOffset, UINTN FieldChars);

// ---- records (IdentityRecords.cpp) ----

extern IDENTITY_RECORD_ROW mIdentityRows[];
extern CONST UINTN mIdentityRowCount;

// Sets the rows to their templates (lengths for Version = Major << 8 | Minor).
VOID InitializeIdentityRows(UINT16 SmbiosVersion);
// Record bytes: formatted area, strings, terminating NULs. Size in *Size.
UINT8 *BuildRecordImage(CONST IDENTITY_RECORD_ROW *Row, UINTN *Size);

// ROM size byte and extended ROM size word of type 0 for a flash part of Bytes.
VOID EncodeRomSize(UINT32 Bytes, UINT16 SmbiosVersion, UINT8 *RomSize, UINT16 *ExtendedRomSize);

// ---- entry (PlatformIdentityEntry.cpp) ----

EFI_STATUS PublishSmbiosIdentity(VOID);
EFI_STATUS EFIAPI PlatformIdentityEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
