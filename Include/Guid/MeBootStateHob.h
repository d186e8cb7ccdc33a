/** @file
  The management engine's boot-state GUID HOB (left by the engine's PEI
  services, outside the firmware's own modules). Offsets are into the HOB's
  data, after the GUID HOB header.

  The GUID is not given by the interface description; this value is the
  platform's choice.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gMeBootStateHobGuid = {
    0xb30138a2, 0x0438, 0x42e2, {0x82, 0x20, 0x02, 0x63, 0xcc, 0x78, 0x4e, 0x44}};

#define ME_BOOT_STATE_MODE_OFFSET 0x1Cu        // UINT32; the mode is in bits 8-11
#define ME_BOOT_STATE_MODE_SHIFT 8u
#define ME_BOOT_STATE_MODE_MASK 0xFu
#define ME_BOOT_STATE_MODE_NOT_AVAILABLE 3u    // also what a missing HOB means
#define ME_BOOT_STATE_FULL_BOOT_FLAGS 0x2Cu    // UINT8; bit 0: a full boot was asked for
#define ME_BOOT_STATE_FULL_BOOT_REQUEST 0x30u  // UINT8; 1: the request stands
#define ME_BOOT_STATE_MIN_DATA_SIZE 0x31u      // the bytes these fields need
