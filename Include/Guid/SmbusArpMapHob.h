/** @file
  GUID HOB with the SMBus devices that address resolution assigned in PEI:
  consecutive 20-byte records (address, then the device's UDID).
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gSmbusArpMapHobGuid = {
    0x707be83e, 0x0bf6, 0x40a5, {0xbe, 0x64, 0x34, 0xc0, 0x3a, 0xa0, 0xb8, 0xe2}};

// Identifies this project's SMBus host controller among SMBus PPIs.
inline EFI_GUID gQxSmbusControllerIdGuid = {
    0x5b1e9c4a, 0x2f63, 0x4d8e, {0x9a, 0x17, 0x6c, 0x3b, 0x80, 0xd4, 0x51, 0xe2}};

#pragma pack(push, 1)
typedef struct {
  UINT32 Address;              // bits 0-6: the 7-bit address
  UINT32 VendorSpecificId;
  UINT16 SubsystemDeviceId;
  UINT16 SubsystemVendorId;
  UINT16 Interface;
  UINT16 DeviceId;
  UINT16 VendorId;
  UINT8 VendorRevision;
  UINT8 DeviceCapabilities;
} SMBUS_ARP_MAP_ENTRY;
#pragma pack(pop)
static_assert(sizeof(SMBUS_ARP_MAP_ENTRY) == 20, "an ARP map entry is 20 bytes");
