/** @file
  PCI Express capabilities and the hot-plug root port (see PcieRootPort.h).
**/
#include "PcieRootPort.h"

#include <Register/PchRootPortRegs.h>

namespace Host {

namespace {
// Fills in the PCI Express capability registers of a function model and runs a root port whose
// slot can change at run time. SetPresent updates the slot and link bits, latches the hot-plug
// status and has the SMI model evaluate its sources. The pending status lives in mSmiStatus and is
// mirrored into the port's status dword, where the firmware clears it.
constexpr uint32_t kSmiStatusBits = 0x32;     // 0xDC bits 1, 4, 5: write one to clear
constexpr uint32_t kHotPlugStatus = 0x2;
constexpr uint32_t kHotPlugSmiEnable = 0x2;   // 0xD8 bit 1
constexpr uint32_t kHotPlugSummary = 20;      // SMI_STS bit

void Put(PciFunctionModel &F, uint32_t Register, uint32_t Width, uint32_t Value) {
  F.SetResetRegister(Register, Width, Value);
}
}  // namespace

void AddPcieCapabilities(PciFunctionModel &F, const PcieCapabilities &C) {
  if (C.At != 0) {
    Put(F, 0x06, 2, 0x0010);
    Put(F, 0x34, 1, C.At);
    Put(F, C.At, 2, 0x0010);  // id 0x10, next 0
    // Type in bits 4-7, version 2 below: a root port gives 4 << 4 | 2 = 0x42.
    Put(F, C.At + 0x02u, 2, uint32_t(C.PortType) << 4 | 2);
    Put(F, C.At + 0x04u, 4, C.DeviceCaps);
    Put(F, C.At + 0x0Cu, 4, C.LinkCaps);
    Put(F, C.At + 0x12u, 2, C.LinkStatus);
    Put(F, C.At + 0x14u, 4, C.SlotCaps);
    Put(F, C.At + 0x1Au, 2, C.SlotStatus);
    Put(F, C.At + 0x24u, 4, C.DeviceCaps2);
  }
  uint32_t Next = C.Ltr ? C.LtrAt : 0;
  if (C.L1Caps != 0) {
    // Id, version 1 and the next offset: with LTR at 0x140 this is 0x1401001E.
    Put(F, C.L1CapsAt, 4, 0x1E | (1u << 16) | (Next << 20));
    Put(F, C.L1CapsAt + 4, 4, C.L1Caps);
    if (C.Ltr) Put(F, C.LtrAt, 4, 0x18 | (1u << 16));
  } else if (C.Ltr) {
    // Without L1 substates, LTR takes their offset so that the extended list still begins there.
    Put(F, C.L1CapsAt, 4, 0x18 | (1u << 16));
  }
}

// The callbacks registered here capture this, so the port must stay at one address for as long as
// they can run.
PcieRootPort::PcieRootPort(Machine &M, HubSmi &Smi, const PciFunctionSpec &Spec, PcieCapabilities Caps)
    : mMachine(M), mSmi(Smi) {
  mTree = InstallPciFunction(M, Spec);
  Caps.At = 0x40;
  Caps.PortType = 4;
  AddPcieCapabilities(Port(), Caps);
  for (size_t I = 1; I < mTree.Functions.size(); I++) mTree.Functions[I]->SetHidden([this] { return !mPresent; });
  PciFunctionModel &P = Port();
  P.OnWrite(PchRootPortRegs::kSmiStatusDword, [this, &P](uint64_t, uint32_t, uint64_t Value) {
    mSmiStatus &= ~(uint32_t(Value) & kSmiStatusBits);
    // The status bits are rebuilt from mSmiStatus, not from the written value, so writing a one
    // cannot set a bit.
    P.Set(PchRootPortRegs::kSmiStatusDword, 4, (P.Get(PchRootPortRegs::kSmiStatusDword, 4) & ~kSmiStatusBits) | mSmiStatus);
  });
  Smi.AddSummary(kHotPlugSummary, [this, &P] {
    return (mSmiStatus & kHotPlugStatus) && (P.Get(PchRootPortRegs::kMiscPortConfig, 4) & kHotPlugSmiEnable);
  });
  SetPresent(Spec.Below.size() > 0);
  // SetPresent has just latched a hot-plug event; clearing it keeps the initial slot state from
  // looking like one.
  mSmiStatus = 0;
  P.Set(PchRootPortRegs::kSmiStatusDword, 4, 0);
}

void PcieRootPort::SetPresent(bool Present) {
  mPresent = Present;
  PciFunctionModel &P = Port();
  uint16_t Slot = uint16_t(P.Get(PchRootPortRegs::kSlotStatus, 2));
  uint16_t Link = uint16_t(P.Get(PchRootPortRegs::kLinkStatus, 2));
  Slot = Present ? (Slot | PchRootPortRegs::kSlotPresence) : (Slot & ~PchRootPortRegs::kSlotPresence);
  Link = Present ? (Link | PchRootPortRegs::kLinkActive) : (Link & ~PchRootPortRegs::kLinkActive);
  // Stored as reset values so that the slot state outlasts a reset.
  P.SetResetRegister(PchRootPortRegs::kSlotStatus, 2, Slot);
  P.SetResetRegister(PchRootPortRegs::kLinkStatus, 2, Link);
  mSmiStatus |= kHotPlugStatus;
  P.Set(PchRootPortRegs::kSmiStatusDword, 4, P.Get(PchRootPortRegs::kSmiStatusDword, 4) | mSmiStatus);
  mSmi.Evaluate();
}

}  // namespace Host
