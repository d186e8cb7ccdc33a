/** @file
  The hub's integrated LAN (0:31.6) as far as the sleep preparation reaches
  it: configuration space with a 128 KB memory BAR and the power state at
  0xCC, and in memory space (decoded while BAR 0 and memory decode are on)
  the PHY management register at +0x20 over a PHY register file, the PHY
  semaphore at +0xF00, the firmware status at +0x5800 and the receive
  address at +0x5400.
**/
#pragma once
#include <Devices/Sa/PciFunctionModel.h>

#include <array>
#include <cstdint>
#include <vector>

namespace Host {

class LanController {
public:
  static constexpr PciFunction kFunction{0, 31, 6};
  static constexpr uint64_t kMmioSize = 0x20000;
  explicit LanController(Machine &M, uint16_t DeviceId = 0x15BC);

  PciFunctionModel &Config() { return *mConfig; }
  // PHY writes as {register, value}, in order.
  struct PhyWrite { uint8_t Register; uint16_t Value; };
  const std::vector<PhyWrite> &PhyWrites() const { return mPhyWrites; }
  uint16_t Phy(uint8_t Register) const { return mPhy[Register & 0x1F]; }
  // The PHY never answers (ready never sets).
  void SetPhyHung(bool Hung) { mPhyHung = Hung; }
  // Software's semaphore bit never sets.
  void SetSemaphoreStuck(bool Stuck) { mSemaphoreStuck = Stuck; }
  void SetFirmwareValid(bool Valid) { mFirmwareValid = Valid; }
  uint32_t Semaphore() const { return mSemaphore; }

private:
  uint64_t Read(uint64_t Offset);
  void Write(uint64_t Offset, uint64_t Value);
  void Place();
  Machine &mMachine;
  PciFunctionModel *mConfig = nullptr;
  Device *mMmio = nullptr;
  uint64_t mPlacedAt = 0;
  std::array<uint16_t, 32> mPhy{};
  std::vector<PhyWrite> mPhyWrites;
  uint32_t mPhyControl = 0, mControlExtended = 0, mSemaphore = 0;
  uint32_t mReceiveLow = 0x12345678, mReceiveHigh = 0x9ABC;
  bool mPhyHung = false, mSemaphoreStuck = false, mFirmwareValid = true;
};

}  // namespace Host
