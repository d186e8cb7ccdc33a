/** @file
  The platform's SMM Access2 (see SmmAccessStandIn.h).
**/
#include "SmmAccessStandIn.h"

#include <Machine.h>
#include <SmmCore.h>
#include <Protocol/SmmAccess2.h>
#include <Register/HostBridgeRegs.h>

#include <cstring>
#include <vector>

namespace Host {

namespace {

// Puts SMM Access2 on one byte of host bridge config space, which holds the real state. Open,
// Close and Lock each write that byte, then call Refresh to read it back into the protocol's
// fields, and judge success by what was read, not by the write having been made. GetCapabilities
// reads the byte directly and leaves the fields alone. InstallSmmAccess2 refreshes once, so the
// fields are right before the first call.
constexpr PciFunction kHostBridge{0, 0, 0};

uint8_t SmramControl() {
  return uint8_t(Machine::Get().router().PciRead(kHostBridge, HostBridgeRegs::kSmramControl, 1));
}

void WriteSmramControl(uint8_t Value) {
  Machine::Get().router().PciWrite(kHostBridge, HostBridgeRegs::kSmramControl, 1, Value);
}

// The protocol's state fields follow the register, whoever wrote it.
void Refresh(EFI_SMM_ACCESS2_PROTOCOL *This) {
  const uint8_t Control = SmramControl();
  This->LockState = (Control & HostBridgeRegs::kSmramLock) != 0;
  This->OpenState = (Control & HostBridgeRegs::kSmramOpen) != 0;
}

// A locked register keeps its value (the host bridge holds it): Open then
// finds SMRAM still closed and says so.
EFI_STATUS EFIAPI Open(EFI_SMM_ACCESS2_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Open and closed bits change in one write and the other bits are kept: 0x02 becomes 0x42.
  WriteSmramControl(uint8_t((SmramControl() | HostBridgeRegs::kSmramOpen) & ~HostBridgeRegs::kSmramClosed));
  Refresh(This);
  return This->OpenState ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Succeeds on SMRAM that is already closed, locked or not, since only the open bit read back
// counts.
EFI_STATUS EFIAPI Close(EFI_SMM_ACCESS2_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  WriteSmramControl(uint8_t(SmramControl() & ~HostBridgeRegs::kSmramOpen));
  Refresh(This);
  return This->OpenState ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Lock(EFI_SMM_ACCESS2_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  LockSmram();
  Refresh(This);
  return This->LockState && !This->OpenState ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI GetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                  EFI_SMRAM_DESCRIPTOR *SmramMap) {
  if (This == nullptr || SmramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<SmramRegion> Regions;
  if (SmmCore::Exists()) {
    Regions = SmmCore::Get().Config().Smram;
    // A core configured without a region list reports its whole SMRAM as one unallocated region.
    if (Regions.empty()) Regions.push_back({SmmCore::Get().Smram().Base(), SmmCore::Get().Smram().Size(), false});
  }
  const UINTN Needed = Regions.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  const UINTN Given = *SmramMapSize;
  *SmramMapSize = Needed;
  // The needed size is stored before this check, so a first call with size 0 and no map learns how
  // much to allocate. Without an SMM core the size is 0 and the call succeeds with no map.
  if (Given < Needed) return EFI_BUFFER_TOO_SMALL;
  if (Needed != 0 && SmramMap == nullptr) return EFI_INVALID_PARAMETER;
  const uint8_t Control = SmramControl();
  // One register governs all of SMRAM, so every descriptor gets the same open, closed and locked
  // bits; only the allocated bit differs by region.
  UINT64 State = (Control & HostBridgeRegs::kSmramOpen) ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED;
  if (Control & HostBridgeRegs::kSmramLock) State |= EFI_SMRAM_LOCKED;
  for (size_t I = 0; I < Regions.size(); I++) {
    SmramMap[I] = {Regions[I].Base, Regions[I].Base, Regions[I].Size,
                   State | EFI_CACHEABLE | (Regions[I].Allocated ? EFI_ALLOCATED : 0)};
  }
  return EFI_SUCCESS;
}

}  // namespace

void InstallSmmAccess2(DxeCore &Core) {
  // The platform's one instance, in the stand-in's own data (no arena memory:
  // the DXE phase's allocations stay where they were without it).
  static EFI_SMM_ACCESS2_PROTOCOL Instance;
  EFI_SMM_ACCESS2_PROTOCOL *Access = &Instance;
  // The instance is static and outlives a core, so a later install must clear what the earlier one
  // left.
  std::memset(Access, 0, sizeof(*Access));
  Access->Open = Open;
  Access->Close = Close;
  Access->Lock = Lock;
  Access->GetCapabilities = GetCapabilities;
  Refresh(Access);
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE, Access);
}

void LockSmram() {
  // Closing and locking must share one write: a lock set first would freeze the open bit as it
  // stood. For example, 0x42 becomes 0x12.
  WriteSmramControl(uint8_t((SmramControl() & ~HostBridgeRegs::kSmramOpen) | HostBridgeRegs::kSmramLock));
}

}  // namespace Host
