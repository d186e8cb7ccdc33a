/** @file
  POWER_LOSS_POLICY_PROTOCOL (SMM): arms and disarms what the machine does
  after a loss of AC power, following the setup option "AfterPowerLoss".
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef VOID(EFIAPI *POWER_LOSS_POLICY_ACTION)(VOID);

typedef struct {
  POWER_LOSS_POLICY_ACTION Arm;
  POWER_LOSS_POLICY_ACTION Disarm;
} POWER_LOSS_POLICY_PROTOCOL;

inline EFI_GUID gPowerLossPolicyProtocolGuid = {
    0x2e78bfc4, 0x4c4a, 0x8350, {0x50, 0xb1, 0x8d, 0x84, 0x6f, 0x70, 0x0e, 0xa3}};
