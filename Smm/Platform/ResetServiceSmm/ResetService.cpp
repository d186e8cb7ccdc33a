/** @file
  ResetServiceSmm: SMM_PLATFORM_RESET_PROTOCOL. Hard and full resets go
  through the reset-control register; the power-off and the EC-prepared
  resets first write an EC RAM byte (through the platform's EC mailbox, or
  the ACPI EC ports without it).
**/
#include "ResetService.h"

#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/PlatformPowerHook.h>
#include <Protocol/PlatformResetHook.h>
#include <Protocol/SmmPlatformReset.h>
#include <Register/AddressMap.h>

namespace {

constexpr UINT8 kHardReset = 0x06;
constexpr UINT8 kFullReset = 0x0E;

VOID ResetThroughCf9(UINT8 Value) {
  IoWrite8(AddressMap::kResetControlPort, 0x00);
  IoWrite8(AddressMap::kResetControlPort, Value);
}

template <class T> T *LocateSmm(EFI_GUID *Guid) {
  T *Interface = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(Guid, NULL, (VOID **)&Interface))) return NULL;
  return Interface;
}

EFI_STATUS EFIAPI ResetSystem(UINT32 Type) {
  switch (Type) {
  case SMM_PLATFORM_RESET_HOOKED_HARD: {
    auto *Hooks = LocateSmm<PLATFORM_RESET_HOOK_PROTOCOL>(&gPlatformResetHookProtocolGuid);
    if (Hooks != NULL && Hooks->Hook[PLATFORM_RESET_HOOK_BEFORE_RESET] != NULL) {
      Hooks->Hook[PLATFORM_RESET_HOOK_BEFORE_RESET]();
    }
    ResetThroughCf9(kHardReset);
    return EFI_SUCCESS;
  }
  case SMM_PLATFORM_RESET_FULL:
    ResetThroughCf9(kFullReset);
    return EFI_SUCCESS;
  case SMM_PLATFORM_RESET_POWER_OFF: {
    auto *Power = LocateSmm<PLATFORM_POWER_HOOK_PROTOCOL>(&gPlatformPowerHookProtocolGuid);
    if (Power != NULL && Power->BeforePowerOff != NULL) Power->BeforePowerOff();
    return WriteEcRamByte(RESET_EC_POWER_OFF_ADDRESS, RESET_EC_POWER_OFF_VALUE);
  }
  case SMM_PLATFORM_RESET_HARD:
  case SMM_PLATFORM_RESET_HARD_ALT:
    ResetThroughCf9(kHardReset);
    return EFI_SUCCESS;
  case SMM_PLATFORM_RESET_EC_HARD:
  case SMM_PLATFORM_RESET_EC_HARD_ALT: {
    // The reset happens even when the EC did not take the byte.
    EFI_STATUS Status = WriteEcRamByte(RESET_EC_RESET_ADDRESS, RESET_EC_RESET_VALUE);
    ResetThroughCf9(kHardReset);
    return Status;
  }
  default:
    return EFI_UNSUPPORTED;
  }
}

SMM_PLATFORM_RESET_PROTOCOL mProtocol = {ResetSystem};

}  // namespace

EFI_STATUS EFIAPI ResetServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mEcMailbox = LocateSmm<EC_MAILBOX_PROTOCOL>(&gEcMailboxProtocolGuid);
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gSmmPlatformResetProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
