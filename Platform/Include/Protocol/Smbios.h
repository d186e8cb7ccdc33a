/** @file
  SMBIOS protocol: producers add records (formatted area + strings), update
  one string of a record, remove records and walk them; the platform keeps
  the published table in step.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <IndustryStandard/SmBios.h>

inline EFI_GUID gEfiSmbiosProtocolGuid = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

typedef SMBIOS_HANDLE EFI_SMBIOS_HANDLE;
typedef SMBIOS_TYPE EFI_SMBIOS_TYPE;
typedef SMBIOS_TABLE_STRING EFI_SMBIOS_STRING;
typedef SMBIOS_STRUCTURE EFI_SMBIOS_TABLE_HEADER;

// Add picks a free handle when given this one; GetNext starts from it.
#define SMBIOS_HANDLE_PI_RESERVED 0xFFFE
#define SMBIOS_HANDLE_RESERVED 0xFFFF
// Longest string (without its NUL) a record may hold.
#define SMBIOS_STRING_MAX_LENGTH 64

typedef struct _EFI_SMBIOS_PROTOCOL EFI_SMBIOS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(IN CONST EFI_SMBIOS_PROTOCOL *This, IN EFI_HANDLE ProducerHandle OPTIONAL,
                                           IN OUT EFI_SMBIOS_HANDLE *SmbiosHandle,
                                           IN EFI_SMBIOS_TABLE_HEADER *Record);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_UPDATE_STRING)(IN CONST EFI_SMBIOS_PROTOCOL *This,
                                                     IN EFI_SMBIOS_HANDLE *SmbiosHandle, IN UINTN *StringNumber,
                                                     IN CHAR8 *String);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_REMOVE)(IN CONST EFI_SMBIOS_PROTOCOL *This, IN EFI_SMBIOS_HANDLE SmbiosHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_GET_NEXT)(IN CONST EFI_SMBIOS_PROTOCOL *This,
                                                IN OUT EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                IN EFI_SMBIOS_TYPE *Type OPTIONAL,
                                                OUT EFI_SMBIOS_TABLE_HEADER **Record,
                                                OUT EFI_HANDLE *ProducerHandle OPTIONAL);

struct _EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
