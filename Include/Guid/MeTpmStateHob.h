/** @file
  GUID HOB left by the firmware-TPM hand-off that precedes the memory-init-done
  message to the management engine.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gMeTpmStateHobGuid = {
    0x1e94f097, 0x5acd, 0x4089, {0xb2, 0xe3, 0xb9, 0xa5, 0xc8, 0x79, 0xa7, 0x0c}};

#pragma pack(push, 1)
typedef struct {
  UINT32 TpmValue;         // the value handed to the memory-init-done step
  UINT32 Reserved;         // 0
  UINT32 LocalityState;    // the TPM's locality state when the hand-off began
  UINT32 Unused;           // never written
} ME_TPM_STATE_HOB_DATA;
#pragma pack(pop)
static_assert(sizeof(ME_TPM_STATE_HOB_DATA) == 16, "TPM state HOB data is 16 bytes");
