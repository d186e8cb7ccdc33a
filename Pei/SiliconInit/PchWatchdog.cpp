/** @file
  PCH_WATCHDOG_PPI: the controller hub's watchdog register in the ACPI I/O block.
  Every member reads the ACPI base again: the base may move while PEI runs.
**/
#include "SiliconInit.h"

#include <Guid/PeiModuleStateHob.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Register/AcpiIoRegs.h>

namespace {

constexpr UINT32 kTimeoutMask = AcpiIoRegs::kWatchdogTimeoutMask;
constexpr UINT32 kStarted = AcpiIoRegs::kWatchdogStarted;
constexpr UINT32 kRunning = AcpiIoRegs::kWatchdogRunning;
constexpr UINT32 kArmed = AcpiIoRegs::kWatchdogArmed;
constexpr UINT32 kRequiredByPlatform = AcpiIoRegs::kWatchdogRequiredByPlatform;
constexpr UINT32 kUnexpectedReset = AcpiIoRegs::kWatchdogUnexpectedReset;
constexpr UINT32 kExpiredLastBoot = AcpiIoRegs::kWatchdogExpiredLastBoot;
// Written 1 to clear: never write them back as read, or a status would be lost.
constexpr UINT32 kExpiryStatus = AcpiIoRegs::kWatchdogExpiryStatus;
constexpr UINT32 kReload = AcpiIoRegs::kWatchdogReload;

// The permission outlives the call that gives it, so it is kept in a HOB:
// this code runs in place from flash before memory, where a global is read-only.
BOOLEAN PlannedResetPermitted() {
  VOID *Hob = GetFirstGuidHob(&gQxWatchdogStateHobGuid);
  return Hob != NULL && ((QX_WATCHDOG_STATE_HOB_DATA *)GET_GUID_HOB_DATA(Hob))->PlannedResetPermitted;
}

VOID PermitPlannedReset() {
  VOID *Hob = GetFirstGuidHob(&gQxWatchdogStateHobGuid);
  QX_WATCHDOG_STATE_HOB_DATA *State =
      Hob != NULL ? (QX_WATCHDOG_STATE_HOB_DATA *)GET_GUID_HOB_DATA(Hob)
                  : (QX_WATCHDOG_STATE_HOB_DATA *)BuildGuidHob(&gQxWatchdogStateHobGuid, sizeof(QX_WATCHDOG_STATE_HOB_DATA));
  if (State != NULL) State->PlannedResetPermitted = TRUE;
}

UINT32 WatchdogPort() {
  UINT16 AcpiBase = 0;
  GetAcpiIoBase(&AcpiBase);
  return (UINT32)AcpiBase + AcpiIoRegs::kWatchdog;
}

}  // namespace

EFI_STATUS EFIAPI WatchdogStartWithTimeout(UINT32 TimeoutSeconds) {
  if (TimeoutSeconds == 0 || TimeoutSeconds > 1023) return EFI_INVALID_PARAMETER;
  UINT32 Port = WatchdogPort();
  UINT32 Value = IoRead32(Port) & ~kExpiryStatus;
  Value |= kStarted | kRunning | kArmed;
  if (!PlannedResetPermitted()) Value |= kUnexpectedReset;
  Value = (Value & ~kTimeoutMask) | ((TimeoutSeconds - 1) & kTimeoutMask);
  IoWrite32(Port, Value);
  IoWrite32(Port, Value | kReload);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI WatchdogExpiredLastBoot(VOID) { return (IoRead32(WatchdogPort()) & kExpiredLastBoot) ? TRUE : FALSE; }

VOID EFIAPI WatchdogStop(VOID) {
  UINT32 Port = WatchdogPort();
  IoWrite32(Port, IoRead32(Port) & ~(kRunning | kArmed | kUnexpectedReset | kExpiryStatus));
}

VOID EFIAPI WatchdogPermitPlannedReset(VOID) {
  PermitPlannedReset();
  UINT32 Port = WatchdogPort();
  IoWrite32(Port, IoRead32(Port) & ~(kArmed | kUnexpectedReset | kExpiryStatus));
}

BOOLEAN EFIAPI WatchdogIsRequiredByPlatform(VOID) {
  return (IoRead32(WatchdogPort()) & kRequiredByPlatform) ? TRUE : FALSE;
}

BOOLEAN EFIAPI WatchdogIsRunning(VOID) { return (IoRead32(WatchdogPort()) & kRunning) ? TRUE : FALSE; }

CONST PCH_WATCHDOG_PPI mPchWatchdogPpi = {
    WatchdogStartWithTimeout, WatchdogExpiredLastBoot, WatchdogStop,
    WatchdogPermitPlannedReset, WatchdogIsRequiredByPlatform, WatchdogIsRunning,
};
