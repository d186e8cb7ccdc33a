/** @file
  ASF_BOOT_OPTIONS_PROTOCOL: the management engine's ASF service (outside the
  firmware's own modules). Only member 3, GetBootOptions, is used here: it
  hands out the boot-options record the remote-management agent sent for this
  boot. Members 0-2 are the service's own.

  The protocol GUID is not given by the interface description; this value is
  the platform's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gAsfBootOptionsProtocolGuid = {
    0x7a15554a, 0xb73f, 0x4cf5, {0x81, 0x16, 0x8d, 0x56, 0x90, 0x5a, 0x23, 0xe9}};

#define ASF_BOOT_OPTIONS_PRESENT 0x16u  // SubCommand when boot options were sent

#pragma pack(push, 1)
typedef struct {
  UINT8 SubCommand;             // ASF_BOOT_OPTIONS_PRESENT: boot options present
  UINT8 Reserved;
  UINT32 IanaId;                // IANA enterprise number
  UINT8 SpecialCommand;         // 1 network, 2 hard drive, 3 hard drive safe mode, 4 diagnostics, 5 CD/DVD
  UINT16 SpecialCommandParam;
  UINT16 BootOptions;
} ASF_BOOT_OPTIONS_RECORD;
#pragma pack(pop)
static_assert(sizeof(ASF_BOOT_OPTIONS_RECORD) == 11, "ASF boot options record layout");

typedef struct _ASF_BOOT_OPTIONS_PROTOCOL ASF_BOOT_OPTIONS_PROTOCOL;
typedef EFI_STATUS(EFIAPI *ASF_BOOT_OPTIONS_RESERVED)(ASF_BOOT_OPTIONS_PROTOCOL *This);
// The record stays owned by the service.
typedef EFI_STATUS(EFIAPI *ASF_GET_BOOT_OPTIONS)(ASF_BOOT_OPTIONS_PROTOCOL *This, ASF_BOOT_OPTIONS_RECORD **Record);

struct _ASF_BOOT_OPTIONS_PROTOCOL {
  ASF_BOOT_OPTIONS_RESERVED Reserved0;
  ASF_BOOT_OPTIONS_RESERVED Reserved1;
  ASF_BOOT_OPTIONS_RESERVED Reserved2;
  ASF_GET_BOOT_OPTIONS GetBootOptions;
};
