/** @file
  Called before every chipset reset so that code with hardware armed (the
  watchdog) can prepare. Any number of instances may be installed.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gPreResetNotifyPpiGuid = {
    0x17865dc0, 0x0b8b, 0x4da8, {0x8b, 0x42, 0x7c, 0x46, 0xb8, 0x5c, 0xca, 0x4d}};

// Reset type codes passed to OnBeforeReset and taken by CHIPSET_RESET_PPI.
#define CHIPSET_RESET_COLD 0u
#define CHIPSET_RESET_WARM 1u
#define CHIPSET_RESET_SHUTDOWN 2u
#define CHIPSET_RESET_GLOBAL 4u

typedef EFI_STATUS(EFIAPI *PRE_RESET_NOTIFY_ON_BEFORE_RESET)(IN UINT32 ResetType);

typedef struct {
  PRE_RESET_NOTIFY_ON_BEFORE_RESET OnBeforeReset;
} PRE_RESET_NOTIFY_PPI;
