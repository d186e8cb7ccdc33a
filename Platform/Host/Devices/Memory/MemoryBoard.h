/** @file
  The memory half of the simulated board, as the simulator boots it: the
  memory models (controller, SPD EEPROMs on the hub's SMBus), the memory
  engine's policy blocks (the platform's host services, the SPD addresses,
  the controller window, fast boot allowed, the PEI memory size, the legacy
  SMRAM window, the memory-type information HOB), and the platform's non-volatile
  store of the training record. A real platform keeps that record in flash:
  here it is taken from the engine's HOB at the end of PEI and handed
  back through the host-bridge block on every later boot; it survives every
  reset and is kept in the state folder.
**/
#pragma once
#include <PeiCore.h>

#include "MemoryModels.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Host {

struct MemoryBoardSettings {
  MemoryModelSettings Models;
  bool FastBootAllowed = true;   // the memory configuration's flag bit 6
  // The MMIO hole below 4 GB the memory map leaves: the machine decodes 2 GB of low DRAM.
  uint16_t MmioMb = 2048;
  // The PEI memory the engine installs (the platform block's +256).
  uint64_t PeiMemoryBytes = 64ull << 20;
  // The PEI memory of an S3 resume (the host-bridge block's +88 and +104): a
  // range the platform keeps for it, our choice.
  uint64_t S3PeiBase = 0x10000000ull, S3PeiBytes = 64ull << 20;
  // The legacy SMRAM window (the memory configuration's +222): bits 0-1 clear
  // leave 0xA0000-0xFFFFF reserved; bit 0 set makes 0xA0000-0xBFFFF SMRAM at its own address.
  uint8_t LegacySmram = 1;
  // The memory-type information the platform keeps from boot to boot (type, pages).
  std::vector<std::pair<uint32_t, uint32_t>> MemoryTypes = {{9, 0x40}, {10, 0x100}, {0, 0x100}, {6, 0x100}, {5, 0x100}};
  // The board's SMBus I/O base in the SMBus policy block (0: the table has no
  // SMBus block, and the controller is set up only when the memory engine's
  // host services read an SPD).
  uint16_t SmbusIoBase = 0;
  // The DRAM eyes follow the electrical settings (drive, termination,
  // equalization...): the optimization steps find each setting's optimum by
  // margin. Off: the eyes are their truth whatever the settings.
  bool ElectricalEye = true;
  // Memory-down boards: the DIMM-slot setting of each channel (the memory
  // configuration's +86/+87), the LPDDR DQ-byte map (+142), the training
  // options (+68), and the board tables the platform block points to (+244:
  // twelve bytes a channel, +248: eight; empty leaves the pointer 0). The SPD
  // images of Models.MemoryDown go to the table at +240.
  std::array<uint8_t, 2> DimmSlots{0, 0};
  uint8_t LpddrDqByteMap = 0;
  uint32_t TrainingOptions = 0;
  std::vector<uint8_t> Table12, Table8;
  // Training steps the board leaves off (bits of the memory configuration's step enables).
  uint32_t StepEnablesCleared = 0;
  // The memory configuration's training mode (+197): 0 one pass with every
  // row, 3 two passes (a group A processor only; others run mode 0).
  uint8_t TrainingMode = 0;
  // The memory timing profile the configuration selects (+29): 0 the SPD's
  // standard timings, 1 the user's, 2 and 3 the DIMMs' extreme profiles (a
  // profile the DIMMs do not carry runs the standard timings).
  uint8_t TimingProfile = 0;
};

class MemoryBoard : public Device {
public:
  MemoryBoard(Machine &M, Hub &H, const MemoryBoardSettings &S);
  ~MemoryBoard() override;
  // The board installed last in the running machine (nullptr when none).
  static MemoryBoard *Current();

  // The "SiliconPolicy" stand-in of this board: the default blocks and the
  // memory blocks, with the stored record copied into this boot's pool, and a
  // notification that keeps the record the engine left, at the end of PEI.
  DispatchItem PolicyStandIn();
  // The policy table a boot gets (an address field 0: no record).
  std::vector<uint8_t> PolicyTable(uint32_t RecordAddress = 0, uint32_t PegAddress = 0) const;
  // The stored record (empty before the first successful memory init).
  const std::vector<uint8_t> &StoredRecord() const { return mRecord; }
  void StoreRecord(const uint8_t *Bytes, size_t Size);
  void ForgetRecord() { mRecord.clear(); }
  // The PEG ports' data of the last boot (32 bytes; empty before the first), handed back the same way.
  const std::vector<uint8_t> &StoredPegRecord() const { return mPegRecord; }
  void StorePegRecord(const uint8_t *Bytes, size_t Size);
  void ForgetPegRecord() { mPegRecord.clear(); }
  MemoryModels &Models() { return *mModels; }

  void SaveState(StateFiles &Files) const override;
  void LoadState(StateFiles &Files) override;

private:
  MemoryBoardSettings mSettings;
  std::unique_ptr<MemoryModels> mModels;
  // The board data the platform block points to at +252: comp resistors and targets.
  std::array<uint8_t, 16> mBoardData16{};
  // The memory-down SPD images by slot (4 x 512 bytes; empty without memory-down).
  std::vector<uint8_t> mSpdImages;
  std::vector<uint8_t> mRecord;
  std::vector<uint8_t> mPegRecord;
};

// Adds the memory half to a machine with a hub (its SMBus carries the SPDs),
// with its section of the summary.
MemoryBoard &InstallMemoryBoard(Machine &M, Hub &H, const MemoryBoardSettings &S = {});

// What the memory engine showed of its own run, handed to the memory section
// by whoever reads the engine's outputs (the simulator's step-hook capture).
struct MemoryEngineReport {
  // "<flow> flow, <rate> MT/s, <size> MB; " of the last run (then forgotten), or "".
  std::function<std::string()> TakeRunText;
  // "; rank margins ..." of the ranks the engine trained, or "".
  std::function<std::string()> RankMargins;
  // The memory-test-failed flag of the engine's outputs.
  std::function<uint32_t()> MemoryTestFlag;
};
void SetMemoryEngineReport(MemoryEngineReport Report);
// The memory section of a boot's summary, reported at the end of PEI: the
// engine's run, the host bridge's memory map, what training cost and left on
// the board's controller beside the DRAM model's truth (with a board), the
// PEI memory, the memory-test flag and the training results record.
void RegisterMemorySummary();

}  // namespace Host
