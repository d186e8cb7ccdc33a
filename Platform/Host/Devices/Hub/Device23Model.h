/** @file
  The hub's device 0:23.0 as the SMM link programming reaches it: an index
  byte at 0xFC0 selects one of four ports, and the dwords 0x308, 0x30C and
  0x150 are that port's (one bank each); the rest of the configuration space
  is plain storage (0x74, 0x90 and 0x92 are the registers kept over S3).
**/
#pragma once
#include <Devices/Sa/PciFunctionModel.h>
#include <Register/SataRegs.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace Host {

class Device23Model {
public:
  static constexpr PciFunction kFunction{0, 23, 0};
  static constexpr uint32_t kIndex = SataRegs::kPortSelect;
  static constexpr uint32_t kBanked[3] = {SataRegs::kLinkValue, SataRegs::kLinkSource, SataRegs::kLinkTarget};
  explicit Device23Model(Machine &M, uint16_t DeviceId = 0xA282, std::vector<PciBarSpec> Bars = {});

  PciFunctionModel &Config() { return *mConfig; }
  // A port's banked dword (Register one of kBanked).
  uint32_t Banked(uint32_t Port, uint32_t Register) const;
  void SetBanked(uint32_t Port, uint32_t Register, uint32_t Value);
  // Called after every configuration write stored (a controller model on the
  // function follows its BARs and command register).
  std::function<void(uint32_t Register, uint32_t Width)> AfterWrite;

private:
  static int Slot(uint32_t Register);
  PciFunctionModel *mConfig = nullptr;
  std::array<std::array<uint32_t, 3>, 4> mBanks{};
  uint32_t mSelected = 0;
};

}  // namespace Host
