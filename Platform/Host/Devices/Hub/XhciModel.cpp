/** @file
  The xHCI model of the sleep preparation (see XhciModel.h).
**/
#include "XhciModel.h"

#include <Register/XhciRegs.h>

namespace Host {

// The register callbacks and the MMIO handlers capture this, so the controller must stay at one
// address for as long as the machine can call them.
XhciController::XhciController(Machine &M, uint8_t Usb2Ports, uint8_t Usb3Ports, uint16_t DeviceId)
    : mMachine(M), mUsb2Ports(Usb2Ports), mUsb3Ports(Usb3Ports), mUsb3(Usb3Ports, 0) {
  PciFunctionSpec Spec;
  Spec.Name = "xhci";
  Spec.Device = kFunction.Device;
  Spec.Function = kFunction.Function;
  Spec.DeviceId = DeviceId;
  Spec.ClassCode = 0x0C0330;
  Spec.Bars = {{0x10, kMmioSize, PciBarSpec::Kind::Mem64}};
  mConfig = InstallPciFunction(M, Spec).Top();
  mMmio = &M.AddDevice<FunctionDevice>(
      "xhci-mmio", [this](uint64_t Offset, uint32_t Width) { return Read(Offset, Width); },
      [this](uint64_t Offset, uint32_t Width, uint64_t Value) { Write(Offset, Width, Value); });
  // The command register and both BAR halves run the same placement step, so software may program
  // them in any order. With decode already on, a half-written BAR moves the window at once.
  for (uint32_t Register : {0x04u, 0x10u, 0x14u})
    mConfig->OnWrite(Register, [this](uint64_t, uint32_t, uint64_t) { Place(); });
}

void XhciController::Place() {
  // The low four bits of the BAR are type flags, not address: 0xFE200004 in the low half gives
  // 0xFE200000.
  uint64_t Bar = (mConfig->Get(0x10, 4) & ~0xFull) | (mConfig->Get(0x14, 4) << 32);
  bool Decode = (mConfig->Get(0x04, 2) & 0x2) != 0;
  uint64_t Want = Decode && Bar != 0 ? Bar : 0;
  if (Want == mPlacedAt) return;
  // The old window goes before the new one is placed, because one device backs both.
  if (mPlacedAt != 0) mMachine.router().ReleaseMmio(mMmio);
  // A refused placement is recorded as 0, so the next write to these registers tries again.
  mPlacedAt = Want != 0 && mMachine.router().PlaceMmio(Want, kMmioSize, mMmio) ? Want : 0;
}

uint64_t XhciController::Read(uint64_t Offset, uint32_t Width) {
  const uint64_t First = XhciRegs::kPortStatusBase + XhciRegs::kPortStride * mUsb2Ports;
  // Only the first register of each USB3 port's stride matches; other offsets fall through to the
  // switch.
  if (Offset >= First && Offset < First + XhciRegs::kPortStride * mUsb3Ports && (Offset - First) % XhciRegs::kPortStride == 0)
    return mUsb3[(Offset - First) / XhciRegs::kPortStride];
  switch (Offset) {
    // 16 USB2 and 6 USB3 ports read as 0x0610.
    case XhciRegs::kPortCounts: return mUsb2Ports | (uint32_t(mUsb3Ports) << 8);
    case XhciRegs::kPortIndex: return uint32_t(mUsb2Ports) << 8;
    case XhciRegs::kSleepFlags: return mSleepFlags;
    case XhciRegs::kSleepControl: return mSleepControl;
    // Unmodelled offsets read as all ones. Width 8 is split off because shifting a 64-bit value by
    // 64 is undefined.
    default: return Width >= 8 ? ~0ull : (1ull << (8 * Width)) - 1;
  }
}

void XhciController::Write(uint64_t Offset, uint32_t, uint64_t Value) {
  const uint32_t V = uint32_t(Value);
  const uint64_t First = XhciRegs::kPortStatusBase + XhciRegs::kPortStride * mUsb2Ports;
  if (Offset >= First && Offset < First + XhciRegs::kPortStride * mUsb3Ports && (Offset - First) % XhciRegs::kPortStride == 0) {
    uint32_t Port = uint32_t((Offset - First) / XhciRegs::kPortStride);
    uint32_t &Status = mUsb3[Port];
    // The change bits are write one to clear; a warm reset completes at once and reports its change.
    Status &= ~(V & XhciRegs::kPortChangesClear);
    // The reset comes after the clearing, so a write that does both still leaves the change bits
    // set.
    if (V & XhciRegs::kPortWarmReset) {
      mWarmResets.push_back(Port);
      Status |= XhciRegs::kPortChangesClear;
    }
    return;
  }
  if (Offset == XhciRegs::kSleepControl) mSleepControl = V;
  if (Offset == XhciRegs::kSleepFlags) mSleepFlags = uint8_t(V);
}

}  // namespace Host
