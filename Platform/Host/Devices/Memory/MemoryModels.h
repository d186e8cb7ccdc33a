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
#include "CaTraining.h"
#include "CompEngine.h"
#include "DramEye.h"
#include "Spd.h"
#include "VoltageRegulator.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace Host {

// What the DRAM devices of one rank hold and were told: the mode registers
// (MRS and LPDDR3 MRW), the DDR4 per-device MR6 values and the ZQ commands.
struct DramRankModel {
  std::array<uint32_t, 8> Mr{};                 // DDR3/DDR4 MR0-MR7
  std::array<uint8_t, 256> LpddrMr{};           // LPDDR3 MR0-MR255
  std::array<uint16_t, 9> DeviceMr6{};          // per device (byte lane)
  std::array<uint8_t, 9> VrefCode{};            // each device's VrefDQ code in force (MRS MR6 or per device)
  uint32_t ZqLong = 0, ZqShort = 0;
  bool LpddrResetSeen = false;                  // LPDDR3: the reset command (MRW 63) came since power-on
};

// One command as the DRAM decoded it.
struct DramCommand {
  enum Kind : uint8_t { Mrs, Zq, Mrw, Mrr, PerDeviceMr6 } What;
  uint8_t Channel, Rank;
  uint8_t Register;     // MR number (bank address) or LPDDR3 address
  uint32_t Value;       // un-mirrored address bits, or data
  uint16_t Devices = 0; // per-device writes: the devices addressed
  bool operator==(const DramCommand &) const = default;
};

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
  // Register reads and writes of the window since the last reset (each boot).
  uint64_t WindowReads = 0, WindowWrites = 0;
  // DRAM side: the ranks' registers and every command in order. Odd ranks of a
  // mirrored DIMM see their address and bank lines swapped (DDR4 also A11/A13,
  // and the bank groups on x8 devices); the model undoes it.
  std::array<std::array<DramRankModel, 4>, 2> Dram{};
  std::vector<DramCommand> DramLog;
  bool KeepDramLog = true;   // off: the commands act but are not logged (a board's cold boot sends thousands)
  std::array<std::array<bool, 2>, 2> MirroredDimm{};   // [channel][dimm]
  std::array<std::array<bool, 2>, 2> X8Dimm{};
  bool Ddr4 = true;
  // The board's DQ maps as the engine is told them: byte lane L carries device
  // byte ByteMap[L]; bit b of lane L is device DQ BitMap[L][b].
  std::array<std::array<uint8_t, 8>, 2> ByteMap{{{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}}};
  std::array<std::array<std::array<uint8_t, 8>, 8>, 2> BitMap = IdentityBitMap();
  // Knobs: the command buffer and command register never finish; the buffer reports an error.
  bool CommandsNeverDone = false;
  bool CommandError = false;
  // Knob: the controller-ready bit (0x5084 bit 16) stays clear.
  bool NeverReady = false;
  // LPDDR3 devices come out of power-on uninitialized and take no mode-register
  // write and answer no read until their reset command (MRW 63); off: they are
  // ready from the start (the boards turn it on).
  bool LpddrAwaitReset = false;
  // The DRAM reset pin as the platform drives it: while it is low the devices
  // lose their mode registers (not their contents; only a cold reset does that).
  void DramResetPin(uint32_t Level);
  std::vector<std::pair<uint32_t, uint64_t>> ResetPinLog;   // every level driven and its virtual time (ns)
  static std::array<std::array<std::array<uint8_t, 8>, 8>, 2> IdentityBitMap();
  // The DRAM eye behind the test engine (truth, knobs, runs).
  DramEyeModel Eye;
  // The comp engine: one cycle on every update request.
  CompEngineModel Comp;
  // The LPDDR3 devices' CA training mode and echo.
  LpddrCaModel Ca;
  const std::vector<uint64_t> &CommandEntries(uint32_t Channel) const { return mCommandEntries[Channel & 1]; }
  uint64_t Base() const { return mBase; }
  // The clock as the controller runs it: the running ratio and half step
  // (kClockCurrent) with the reference of the request (0 while stopped).
  uint32_t RunningClock() const;
  // Self-refresh (0x5030 bit 11 enters, bit 12 exits; both self-clearing) shows
  // in 0x5074 bit 8 until the exit, a DRAM reset or a completed 0x5060 request
  // (the bit's other hand-shake, which the clock change of the second pass
  // makes while the DRAM self-refreshes). Writing 0x5030 bits 0, 3
  // and 7 starts normal operation (bit 5). A warm reset after normal operation
  // sets PMC 0xA0 bits 21 and 23 (the PMC given here), as the hub reports a
  // reset with DRAM in self-refresh. Knobs: the entry/exit bits never clear;
  // normal operation never starts.
  RegisterFile *Pmc = nullptr;
  bool SelfRefresh = false;
  bool ReachedNormalOperation = false;
  bool StuckSelfRefreshRequest = false;
  bool NeverNormalOperation = false;
  bool SelfRefreshUnreported = false;   // the entry never shows in 0x5074
  void EndSelfRefresh();
  // Whole-rank sweeps the engine ran (the memory test's and the scrub's).
  uint64_t WholeRankRuns = 0;
  // The memory test's sweep reads every cell through the lanes' trained
  // settings: a lane outside (or at the edge of) its eye makes errors, as the
  // DRAM does (the boards turn it on). Off: only InjectedErrors fail it. The
  // scrub writes and compares nothing either way.
  bool SweepsSeeTheEyes = false;

private:
  void Broadcast(uint64_t Offset, uint32_t Width, uint64_t Value);
  void RunCommandBuffer(uint32_t Channel);
  void RunModeRegisterCommand(uint32_t Channel, uint32_t Value);
  // A run whose every enabled channel sweeps whole ranks; false leaves the run to the eye.
  bool RunWholeRankTest();
  static constexpr uint32_t kWholeRankCommand = 0x400000;            // first command word, beside the count
  static constexpr uint32_t kRankTestControl = 0x10001800;           // the memory test's read sweep
  static constexpr uint64_t kScrubControl = (uint64_t(2) << 32) | 0x1800;   // the scrub's write sweep
  std::array<std::vector<uint64_t>, 2> mCommandEntries;
  Machine &mMachine;
  uint64_t mBase;
};

struct MemoryModelSettings {
  uint64_t MchBar = AddressMap::kMchBarDefault;
  // SPD EEPROMs by 7-bit SMBus address (0x50-0x53 for channel 0/1 DIMM 0/1).
  std::vector<std::pair<uint8_t, SpdImage>> Dimms = {{0x50, MakeDdr4Spd()}, {0x52, MakeDdr4Spd()}};
  // Memory-down devices: SPD images the platform block's table (+240) hands over,
  // by slot (channel x 2 + DIMM); no EEPROM answers for them.
  std::vector<std::pair<uint8_t, SpdImage>> MemoryDown;
  // The host bridge's capability fuses and device enables as the memory
  // engine reads them: DDR3 (A bit 0), LPDDR3 and DDR4 (B bits 2 and 3)
  // allowed; integrated graphics enabled (bit 4).
  uint32_t CapabilityA = 1u << 0;
  uint32_t CapabilityB = (1u << 2) | (1u << 3);
  uint32_t DeviceEnables = 1u << 4;
  // The comp block's reference resistors (0 data termination, 1 data drive,
  // 2 command and control) and the impedances it is asked for (0 data read
  // termination, 1 data drive, 2 command, 3 control, 4 clock), in ohms.
  std::array<uint16_t, 3> CompReferenceOhms{200, 120, 200};
  std::array<uint16_t, 5> CompTargetOhms{120, 40, 40, 40, 40};
  // What a memory-voltage change needs to settle.
  uint16_t VoltageSettleUs = 20;
  // The board's DQ wiring as the devices see it: lane L carries device byte
  // ByteMap[c][L], bit b of the lane device DQ BitMap[c][L][b] (identity by default).
  std::array<std::array<uint8_t, 8>, 2> ByteMap{{{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}}};
  std::array<std::array<std::array<uint8_t, 8>, 8>, 2> BitMap = MemoryControllerModel::IdentityBitMap();
  // LPDDR3: the rank each control pin carries (LpddrCaModel::ControlPinRanks).
  uint8_t ControlPinRanks = 0;
  // Knob: lanes (channel, lane) whose CA echo shows a second bit (LpddrCaModel::DoubleEcho).
  std::vector<LpddrCaModel::Lane> CaDoubleEcho;
  // Where DDR4 devices want their VrefDQ (MR6 offset): near what the first
  // initialization derives from the board's termination.
  double Ddr4WriteVrefBase = -16;
  // The read eye's middle moves with the bus termination on processors whose
  // read receivers reference the supply (DramEyeModel::ReadVrefFollowsTermination).
  bool ReadVrefFollowsTermination = false;
};

struct MemoryModels {
  MemoryControllerModel *Controller = nullptr;
  Smbus *Bus = nullptr;
  std::vector<std::unique_ptr<SpdEeprom>> Eeproms;
  std::unique_ptr<SpdPageSelect> Page0, Page1;
  std::unique_ptr<uint8_t> SharedPage = std::make_unique<uint8_t>(0);
  std::unique_ptr<MemoryVoltageRegulator> Regulator = std::make_unique<MemoryVoltageRegulator>();
  ~MemoryModels();
};

// Installs the controller model at the MCHBAR, makes the PMC's flow register
// survive a warm reset, puts TOLUD in the host bridge and attaches the SPD
// EEPROMs to Bus (when given). The returned record owns the EEPROMs.
std::unique_ptr<MemoryModels> InstallMemoryModels(Machine &M, Hub &H, Smbus *Bus,
                                                  const MemoryModelSettings &S = {});

}  // namespace Host
