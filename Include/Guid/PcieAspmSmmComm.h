/** @file
  The SMM communication message that sets the ASPM field of a bus-0 root
  port's Link Control register and of device 0 function 0 behind it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#pragma pack(push, 1)
typedef struct {
  UINT8 Device;    // bits 0-4: the root port's device number on bus 0
  UINT8 Function;  // bits 0-2
  UINT8 Aspm;      // bits 2-3: the root port's ASPM; bits 0-1: the device's below it
} PCIE_ASPM_REQUEST;
#pragma pack(pop)
static_assert(sizeof(PCIE_ASPM_REQUEST) == 3, "PCIE_ASPM_REQUEST is a 3-byte wire format");

#define PCIE_ASPM_REQUEST_PORT_SHIFT 2
#define PCIE_ASPM_REQUEST_MASK 0x3

inline EFI_GUID gPcieAspmSmmCommGuid = {
    0x41fddb74, 0xbbdb, 0xf24f, {0xa5, 0x1b, 0x21, 0x9e, 0x87, 0x3d, 0xa9, 0x05}};
