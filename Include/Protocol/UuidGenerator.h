/** @file
  UUID_GENERATOR_PROTOCOL: the platform's source of new system UUIDs, used to
  repair an erased UUID in the machine-unique data.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gUuidGeneratorProtocolGuid = {
    0x1bbc884a, 0x373f, 0x429c, {0xaa, 0x7d, 0xe7, 0x57, 0xdc, 0x0c, 0x60, 0xd9}};

typedef struct _UUID_GENERATOR_PROTOCOL UUID_GENERATOR_PROTOCOL;

// Fills the 16 bytes at Uuid with a new UUID. EFI_INVALID_PARAMETER for a
// NULL argument; on any error the 16 bytes are not to be trusted.
typedef EFI_STATUS(EFIAPI *UUID_GENERATOR_GENERATE)(IN UUID_GENERATOR_PROTOCOL *This, IN OUT EFI_GUID *Uuid);

struct _UUID_GENERATOR_PROTOCOL {
  UUID_GENERATOR_GENERATE Generate;  // slot 0
};
