/** @file
  The platform's chipset ACPI NVS area, shared with the ACPI code. The area is
  byte-addressed by the SMM drivers at the offsets the ACPI code expects.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define CHIPSET_NVS_AREA_SIZE 0x300
// I/O-trap ranges the dispatcher allocated: UINT16 addresses and UINT8 enables, one per trap slot.
#define CHIPSET_NVS_IO_TRAP_ADDRESS(Slot) (0x275 + 2 * (Slot))
#define CHIPSET_NVS_IO_TRAP_ENABLED(Slot) (0x27D + (Slot))

typedef struct {
  UINT8 *Area;  // CHIPSET_NVS_AREA_SIZE bytes
} CHIPSET_NVS_AREA_PROTOCOL;

inline EFI_GUID gChipsetNvsAreaProtocolGuid = {
    0x5a1e3c27, 0x6b0d, 0x4f38, {0x9e, 0x41, 0x2d, 0x7c, 0x88, 0x15, 0xa3, 0x6e}};
