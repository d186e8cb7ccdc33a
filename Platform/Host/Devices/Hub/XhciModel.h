/** @file
  The hub's xHCI controller (0:20.0) as far as the SMM sleep preparation
  reaches it: configuration space with a 64 KB 64-bit memory BAR, the power
  state at 0x74 and the bytes 0x50 and 0xA2, and in memory space (decoded
  while BAR 0/1 and memory decode are on) the port counts at 0x8028, the first
  USB3 port's index at 0x8008, the USB3 port status registers from 0x480 (warm
  reset, write-one-to-clear change bits), 0x8420 and 0x80C0.
**/
#pragma once
#include <Devices/Sa/PciFunctionModel.h>

#include <cstdint>
#include <vector>

namespace Host {

class XhciController {
public:
  static constexpr PciFunction kFunction{0, 20, 0};
  static constexpr uint64_t kMmioSize = 0x10000;
  // Usb2Ports ports come first; the USB3 ports follow them.
  XhciController(Machine &M, uint8_t Usb2Ports = 16, uint8_t Usb3Ports = 6, uint16_t DeviceId = 0xA2AF);

  PciFunctionModel &Config() { return *mConfig; }
  // A USB3 port's status (index from 0 among the USB3 ports).
  uint32_t Usb3Status(uint32_t Port) const { return mUsb3[Port]; }
  void SetUsb3Status(uint32_t Port, uint32_t Value) { mUsb3[Port] = Value; }
  // Warm resets asked for, by USB3 port index, in order.
  const std::vector<uint32_t> &WarmResets() const { return mWarmResets; }
  void SetSleepFlags(uint8_t Value) { mSleepFlags = Value; }
  uint32_t SleepControl() const { return mSleepControl; }
  uint64_t PlacedAt() const { return mPlacedAt; }

private:
  uint64_t Read(uint64_t Offset, uint32_t Width);
  void Write(uint64_t Offset, uint32_t Width, uint64_t Value);
  void Place();
  Machine &mMachine;
  PciFunctionModel *mConfig = nullptr;
  Device *mMmio = nullptr;
  uint64_t mPlacedAt = 0;
  uint8_t mUsb2Ports, mUsb3Ports;
  std::vector<uint32_t> mUsb3;
  std::vector<uint32_t> mWarmResets;
  uint8_t mSleepFlags = 0;
  uint32_t mSleepControl = 0;
};

}  // namespace Host
