/** @file
  ACPI_NAMED_BUFFER_PROTOCOL: the platform's registry of memory that its
  ACPI code finds by a four-character signature. Member 1 registers a buffer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gAcpiNamedBufferProtocolGuid = {
    0x2251ca8f, 0x02b4, 0x49f3, {0xad, 0x67, 0x52, 0x4e, 0xdc, 0xb3, 0xd5, 0xbb}};

typedef struct _ACPI_NAMED_BUFFER_PROTOCOL ACPI_NAMED_BUFFER_PROTOCOL;

typedef EFI_STATUS(EFIAPI *ACPI_NAMED_BUFFER_RESERVED)(IN ACPI_NAMED_BUFFER_PROTOCOL *This);
// Signature in memory order; Address a 32-bit physical address; Size in bytes.
typedef EFI_STATUS(EFIAPI *ACPI_NAMED_BUFFER_REGISTER)(IN ACPI_NAMED_BUFFER_PROTOCOL *This, IN UINT32 Signature,
                                                       IN UINT32 Address, IN UINT32 Size);

struct _ACPI_NAMED_BUFFER_PROTOCOL {
  ACPI_NAMED_BUFFER_RESERVED Reserved;      // member 0: not used by the firmware's modules
  ACPI_NAMED_BUFFER_REGISTER RegisterBuffer;  // member 1
};
