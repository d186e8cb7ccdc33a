/** @file
  The warning drivers' platform stand-ins (see WarningStandIns.h).
**/
#include "WarningStandIns.h"

#include <Devices/Ec/HwMonitorModel.h>
#include <HostMachine.h>

#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// Holds the answers and call counts of the installed hood sensor, shared by the members below
// because all but one take no interface pointer.
HoodSensorScript gHood;

// Zeroing the pool memory leaves every field an installer does not set as zero or null.
template <class T> T *PoolInterface() {
  auto *Memory = static_cast<T *>(HostAllocatePool(sizeof(T)));
  if (Memory == nullptr) throw std::runtime_error("arena exhausted");
  std::memset(Memory, 0, sizeof(T));
  return Memory;
}

void Install(DxeCore &Core, EFI_GUID *Guid, void *Interface) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Core.InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface))) {
    throw std::runtime_error("stand-in protocol not installed");
  }
}

BOOLEAN EFIAPI HoodIsInstalled() {
  gHood.InstalledQueries++;
  return gHood.Installed ? TRUE : FALSE;
}
BOOLEAN EFIAPI HoodWasOpened() {
  gHood.OpenedQueries++;
  return gHood.Opened ? TRUE : FALSE;
}
VOID EFIAPI HoodReadyToBoot(EFI_EVENT, VOID *) { gHood.ReadyToBootCalls++; }
BOOLEAN EFIAPI HoodLockEngaged() { return gHood.LockEngaged ? TRUE : FALSE; }
VOID EFIAPI HoodLockAction() { gHood.LockActionCalls++; }
// Counts only calls that pass the installed interface, so a wrong This shows up as a missing
// count.
VOID EFIAPI HoodLockActionKind1(HOOD_SENSOR_PROTOCOL *This) {
  if (This == gHood.Protocol) gHood.LockActionKind1Calls++;
}

}  // namespace

FAN_CONFIG_PROTOCOL *InstallFanConfig(DxeCore &Core, const std::array<uint8_t, 4> &Kinds) {
  auto *Config = PoolInterface<FAN_CONFIG_PROTOCOL>();
  // The kinds are copied, so the caller's array need not outlive the call; later changes go
  // through the returned pointer.
  std::memcpy(Config->Kind, Kinds.data(), Kinds.size());
  Install(Core, &gFanConfigProtocolGuid, Config);
  return Config;
}

HoodSensorScript &InstallHoodSensor(DxeCore &Core) {
  // Starts from the defaults, which stand when there is no monitor. Otherwise the monitor's state
  // is copied once, and later changes in it do not reach the script.
  gHood = HoodSensorScript();
  if (EcHardwareMonitor *Monitor = InstalledHwMonitor()) {
    gHood.Installed = Monitor->HoodSensorInstalled();
    gHood.Opened = Monitor->TakeHoodOpened();
    gHood.LockEngaged = Monitor->LockEngaged();
  }
  auto *P = PoolInterface<HOOD_SENSOR_PROTOCOL>();
  P->HoodSensorSupported = TRUE;
  P->IsSensorInstalled = HoodIsInstalled;
  P->WasCoverOpened = HoodWasOpened;
  P->OnReadyToBoot = HoodReadyToBoot;
  P->CoverLockSupported = TRUE;
  P->IsLockEngaged = HoodLockEngaged;
  P->LockAction = HoodLockAction;
  P->LockActionKind1 = HoodLockActionKind1;
  // Set before the install, so LockActionKind1 can recognise its interface as soon as the protocol
  // can be found.
  gHood.Protocol = P;
  Install(Core, &gHoodSensorProtocolGuid, P);
  return gHood;
}

// Before any install this gives the default script, with a null Protocol.
HoodSensorScript &HoodSensor() { return gHood; }

}  // namespace Host
