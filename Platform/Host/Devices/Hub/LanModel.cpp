/** @file
  The integrated LAN model (see LanModel.h).
**/
#include "LanModel.h"

#include <Register/LanRegs.h>

namespace Host {

// Gives a machine a LAN function: a PCI configuration space plus a memory window whose accesses
// are forwarded to Read and Write. Configuration writes at 0x04 or 0x10 run Place, which maps,
// moves or unmaps the window. Register writes land in member fields that later reads return, and a
// PHY operation finishes inside the write that starts it.
LanController::LanController(Machine &M, uint16_t DeviceId) : mMachine(M) {
  PciFunctionSpec Spec;
  Spec.Name = "lan";
  Spec.Device = kFunction.Device;
  Spec.Function = kFunction.Function;
  Spec.DeviceId = DeviceId;
  Spec.ClassCode = 0x020000;
  Spec.Bars = {{0x10, kMmioSize, PciBarSpec::Kind::Mem32}};
  mConfig = InstallPciFunction(M, Spec).Top();
  mMmio = &M.AddDevice<FunctionDevice>(
      "lan-mmio", [this](uint64_t Offset, uint32_t) { return Read(Offset); },
      [this](uint64_t Offset, uint32_t, uint64_t Value) { Write(Offset, Value); });
  mConfig->OnWrite(0x04, [this](uint64_t, uint32_t, uint64_t) { Place(); });
  mConfig->OnWrite(0x10, [this](uint64_t, uint32_t, uint64_t) { Place(); });
}

void LanController::Place() {
  uint32_t Bar = uint32_t(mConfig->Get(0x10, 4)) & ~0xFu;
  bool Decode = (mConfig->Get(0x04, 2) & 0x2) != 0;
  uint64_t Want = Decode && Bar != 0 ? Bar : 0;
  // Zero stands for "not mapped", so unrelated command bits or a repeated BAR value leave the
  // router alone.
  if (Want == mPlacedAt) return;
  if (mPlacedAt != 0) mMachine.router().ReleaseMmio(mMmio);
  // A refused placement is stored as 0, so the next call to Place tries again.
  mPlacedAt = Want != 0 && mMachine.router().PlaceMmio(Want, kMmioSize, mMmio) ? Want : 0;
}

uint64_t LanController::Read(uint64_t Offset) {
  switch (Offset) {
    case LanRegs::kControlExtended: return mControlExtended;
    case LanRegs::kPhyManagement: return mPhyControl;
    case LanRegs::kReceiveAddressLow: return mReceiveLow;
    case LanRegs::kReceiveAddressHigh: return mReceiveHigh;
    case LanRegs::kFirmwareStatus: return mFirmwareValid ? LanRegs::kFirmwareValid : 0;
    case LanRegs::kSemaphore: return mSemaphore;
    default: return 0;
  }
}

void LanController::Write(uint64_t Offset, uint64_t Value) {
  uint32_t V = uint32_t(Value);
  switch (Offset) {
    case LanRegs::kControlExtended: mControlExtended = V; break;
    case LanRegs::kSemaphore:
      mSemaphore = mSemaphoreStuck ? (V & ~LanRegs::kSemaphoreSoftware) : V;
      break;
    case LanRegs::kPhyManagement: {
      uint8_t Register = uint8_t((V >> LanRegs::kPhyRegisterShift) & 0x1F);
      // Ready is dropped before the hang check, so a hung PHY keeps the command readable but never
      // reports completion.
      mPhyControl = V & ~LanRegs::kPhyReady;
      if (mPhyHung) break;
      // Any operation other than a write is handled as a read, which puts the register's value in
      // the low 16 bits.
      if ((V & (3u << 26)) == LanRegs::kPhyOpWrite) {
        mPhy[Register] = uint16_t(V);
        mPhyWrites.push_back({Register, uint16_t(V)});
      } else {
        mPhyControl = (mPhyControl & ~0xFFFFu) | mPhy[Register];
      }
      mPhyControl |= LanRegs::kPhyReady;
      break;
    }
    default: break;
  }
}

}  // namespace Host
