/** @file
  Device 0:23.0 with its port-banked registers (see Device23Model.h).
**/
#include "Device23Model.h"

namespace Host {

Device23Model::Device23Model(Machine &M, uint16_t DeviceId, std::vector<PciBarSpec> Bars) {
  PciFunctionSpec Spec;
  Spec.Name = "device23";
  Spec.Device = kFunction.Device;
  Spec.Function = kFunction.Function;
  Spec.DeviceId = DeviceId;
  Spec.ClassCode = 0x010601;
  Spec.Bars = std::move(Bars);
  mConfig = InstallPciFunction(M, Spec).Top();
  PciFunctionModel::Hooks Hooks;
  // The selected port's bank is in storage while software touches it.
  Hooks.Before = [this](uint32_t Register, uint32_t, bool) {
    // Loading the bank first lets a read see the selected port's value and a partial write keep
    // that port's other bytes.
    if (int S = Slot(Register); S >= 0) mConfig->Set(kBanked[S], 4, mBanks[mSelected][S]);
  };
  Hooks.After = [this](uint32_t Register, uint32_t Width, uint32_t) {
    // The index is read back from storage and cut to two bits, so a written 5 selects port 1. The
    // bank is then saved under the port selected.
    if ((Register & ~3u) == kIndex) mSelected = uint32_t(mConfig->Get(kIndex, 1)) & 3;
    if (int S = Slot(Register); S >= 0) mBanks[mSelected][S] = uint32_t(mConfig->Get(kBanked[S], 4));
    if (AfterWrite) AfterWrite(Register, Width);
  };
  mConfig->SetHooks(std::move(Hooks));
}

int Device23Model::Slot(uint32_t Register) {
  for (int S = 0; S < 3; S++)
    if ((Register & ~3u) == kBanked[S]) return S;
  return -1;
}

uint32_t Device23Model::Banked(uint32_t Port, uint32_t Register) const {
  int S = Slot(Register);
  return S < 0 ? 0 : mBanks[Port & 3][S];
}

void Device23Model::SetBanked(uint32_t Port, uint32_t Register, uint32_t Value) {
  // Only the bank changes here; the Before hook copies it into configuration space when software
  // next touches the register with that port selected.
  if (int S = Slot(Register); S >= 0) mBanks[Port & 3][S] = Value;
}

}  // namespace Host
