/** @file
  SMM_PLATFORM_RESET_PROTOCOL (SMM): one call that resets or powers off the
  machine from SMM, asking the embedded controller to prepare first where the
  reset type needs it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Reset types.
#define SMM_PLATFORM_RESET_HOOKED_HARD 0u     // platform reset hook, then as type 3
#define SMM_PLATFORM_RESET_FULL 1u            // 0xCF9 <- 0x0E
#define SMM_PLATFORM_RESET_POWER_OFF 2u       // platform power hook, then the EC powers off
#define SMM_PLATFORM_RESET_HARD 3u            // 0xCF9 <- 0x06
#define SMM_PLATFORM_RESET_EC_HARD 4u         // tell the EC, then 0xCF9 <- 0x06
#define SMM_PLATFORM_RESET_HARD_ALT 5u        // as type 3
#define SMM_PLATFORM_RESET_EC_HARD_ALT 6u     // as type 4

// Returns only when the reset does not happen at once: the status of the EC
// request (types 2, 4, 6) or EFI_UNSUPPORTED for an unknown type.
typedef EFI_STATUS(EFIAPI *SMM_PLATFORM_RESET_SYSTEM)(UINT32 Type);

typedef struct {
  SMM_PLATFORM_RESET_SYSTEM ResetSystem;
} SMM_PLATFORM_RESET_PROTOCOL;

inline EFI_GUID gSmmPlatformResetProtocolGuid = {
    0xe9194373, 0xd7b2, 0x436f, {0xb8, 0x94, 0xcd, 0xaf, 0xf5, 0xf0, 0x1e, 0x7e}};
