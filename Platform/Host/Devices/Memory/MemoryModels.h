/** @file
  The memory controller's first layer for the DRAM engine: its register file
  in the MCHBAR window with channel and all-lane broadcast writes and
  self-clearing hand-shakes, the clock request and the running clock, the
  warm-start marker; the registers that decide the boot
  flow and survive a warm reset (PMC 0xA0, kept sticky here); the DIMMs' SPD
  EEPROMs on the SMBus; and memory-down SPD images for the policy's table.

  What survives which reset: the marker and the clock registers survive a warm
  reset and S3 (the clock keeps running), everything else of the controller
  is lost; DRAM contents follow the machine's rules (kept on warm reset/S3).
**/
#pragma once
#include <Machine.h>
#include <Register/AddressMap.h>

#include "../Hub/HubBoard.h"
#include "../Hub/Smbus.h"
#include "Spd.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace Host {

class MemoryControllerModel : public RegisterFile {
public:
  static constexpr uint64_t kSize = 0x8000;
  MemoryControllerModel(Machine &M, uint64_t MchBar);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  // Knobs: a hand-shake bit that never clears; the clock request never completes;
  // the clock locks at most at this ratio (0 = any).
  bool StuckUpdate = false;      // the update request stays pending
  bool StuckControl = false;     // the controller stays busy after a control request
  bool StuckClockRequest = false;
  uint32_t MaxLockRatio = 0;
  // Counts of the delay register's reads (the test's lane-error register).
  uint32_t DelayReads = 0;
  uint64_t Base() const { return mBase; }

private:
  void Broadcast(uint64_t Offset, uint32_t Width, uint64_t Value);
  Machine &mMachine;
  uint64_t mBase;
};

struct MemoryModelSettings {
  uint64_t MchBar = AddressMap::kMchBarDefault;
  // SPD EEPROMs by 7-bit SMBus address (0x50-0x53 for channel 0/1 DIMM 0/1).
  std::vector<std::pair<uint8_t, SpdImage>> Dimms = {{0x50, MakeDdr4Spd()}, {0x52, MakeDdr4Spd()}};
};

struct MemoryModels {
  MemoryControllerModel *Controller = nullptr;
  Smbus *Bus = nullptr;
  std::vector<std::unique_ptr<SpdEeprom>> Eeproms;
  std::unique_ptr<SpdPageSelect> Page0, Page1;
  std::unique_ptr<uint8_t> SharedPage = std::make_unique<uint8_t>(0);
  ~MemoryModels();
};

// Installs the controller model at the MCHBAR, makes the PMC's flow register
// survive a warm reset, puts TOLUD in the host bridge and attaches the SPD
// EEPROMs to Bus (when given). The returned record owns the EEPROMs.
std::unique_ptr<MemoryModels> InstallMemoryModels(Machine &M, Hub &H, Smbus *Bus,
                                                  const MemoryModelSettings &S = {});

}  // namespace Host
