/** @file
  The management engine's remote-management HOBs (left by the engine's PEI
  services, outside the firmware's own modules). Offsets are into the HOB's
  data, after the GUID HOB header.

  The GUIDs are not given by the interface description; these values are
  the platform's choice.
**/
#pragma once
#include <PiPei.h>

// The AMT policy.
inline EFI_GUID gAmtPolicyHobGuid = {
    0x0fe7063a, 0xc173, 0x4ac2, {0x97, 0x81, 0x06, 0x85, 0xc2, 0xc8, 0xc3, 0x28}};
#define AMT_POLICY_FLAGS 28u               // UINT8
#define AMT_POLICY_REMOTE_FEATURES 0x01u   // remote-management features on
#define AMT_POLICY_WATCHDOG 0x02u          // with AMT_POLICY_WATCHDOG_ALLOWED: the ASF watchdog runs
#define AMT_POLICY_WATCHDOG_ALLOWED 0x04u
#define AMT_POLICY_OS_WATCHDOG_TIMEOUT 32u    // UINT16 seconds
#define AMT_POLICY_BIOS_WATCHDOG_TIMEOUT 34u  // UINT16 seconds; 0: do not start
#define AMT_POLICY_MIN_DATA_SIZE 36u

// The engine's firmware status word (FWSTS) when its host function is hidden.
inline EFI_GUID gMeFirmwareStatusHobGuid = {
    0xa5464486, 0xadbb, 0x4eae, {0xa9, 0xdf, 0xe8, 0x30, 0xc6, 0x85, 0x11, 0x0a}};
