// Training steps broken one at a time, each in a whole cold memory init on a
// board: what the boot shows. A step is broken by a platform veto, or (where
// the steps after it would hide a veto, or a veto is harmless) by letting it
// run and then leaving a wrong value in its register and the engine's record
// of it. A step that runs wrong must not leave a boot that looks trained:
// either the engine gives up, or the whole-rank memory test errs on the lanes
// left outside their eyes, or the eyes the settings leave are visibly
// narrower than the unbroken boot's. Each row is one boot.
#include <Boards/Board.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Devices/Memory/Spd.h>
#include <HostMachine.h>
#include <Machine.h>
#include <PeiCore.h>

#include <Ppi/MemoryInitPolicy.h>
#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/MchBarRegs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <MemoryInit.h>
#include "Engine/MemoryInitContext.h"
#include "Spd/ChannelTiming.h"
#include "Training/Training.h"
#include "Optimizer/Electrical.h"
#include "SiliconInit.h"

using namespace Host;

namespace {

struct Outcome {
  EFI_STATUS Status = EFI_ABORTED;
  std::vector<uint16_t> Codes;
  MEMORY_INIT_PROGRESS Progress{};
  // The smallest of what the settings leave of each channel's read, write and command eyes (1: the truth)
  // over every lane of every rank, and of each kind alone.
  double SmallestEye = 1;
  std::array<double, 3> SmallestOfKind{1, 1, 1};
  // The optimization's power report (read, write and third saving in 256ths), as the summary prints it.
  uint32_t PowerSavings = 0;
  // A wrong value was written: the broken step ran (posted its code) before it.
  bool WrongWritten = false;
  // How often the row's step ran (posted its code after its query), in every pass and walk.
  uint32_t StepRuns = 0;
  std::string Text;
};

// A step that runs but leaves a wrong value: Before sees the engine and the
// controller as the step starts, After writes the wrong value once the step is
// done (at the engine's next step query). Saved carries what Before kept.
struct WrongValue {
  void (*Before)(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &Saved);
  void (*After)(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &Saved);
};

// Boards the known boards could be: a known board with the differences given,
// applied by one routine. A step that no known board runs in any flow gets a
// variation that runs it.
struct BoardVariation {
  const char *Name;
  const char *Board;            // the known board it varies
  uint32_t Lpddr3Rate = 0;      // its LPDDR3 memory-down at this grade (0: the board's own)
  uint8_t TrainingMode = 0;     // the memory configuration's training mode (0: the board's own)
};
const BoardVariation kVariations[] = {
    // The low-power board with faster LPDDR3: at 2133 MT/s its group A
    // processor trains write Vref and the early write equalization.
    {"lowpower2133", "lowpower", 2133, 0},
    // The low-power board in the two-pass mode: the DRAM self-refreshes between the passes.
    {"lowpowerTwoPass", "lowpower", 0, 3},
};

BoardDescription DescribeBoard(const std::string &Name) {
  for (const BoardVariation &V : kVariations) {
    if (Name != V.Name) continue;
    BoardDescription Board = *FindBoard(V.Board);
    if (V.Lpddr3Rate != 0) {
      for (auto &[Slot, Image] : Board.Memory.Models.MemoryDown) {
        Lpddr3SpdSettings Spd;
        Spd.Rate = V.Lpddr3Rate;
        Image = MakeLpddr3Spd(Spd);
      }
    }
    if (V.TrainingMode != 0) Board.Memory.TrainingMode = V.TrainingMode;
    return Board;
  }
  return *FindBoard(Name);
}

// Vetoed: the platform vetoes Step; else Wrong (when given) breaks it, or nothing does.
Outcome BootBroken(const char *BoardName, uint32_t Step, const WrongValue *Wrong, bool Vetoed) {
  ResetMemoryHostServices();
  BoardDescription Board = DescribeBoard(BoardName);
  Machine &M = Machine::Create(Board.Numbers);
  // Nothing here reads the trace: a boot without it costs a fraction of the time.
  M.trace().EnableAll(false);
  InstalledBoard Installed = InstallBoard(M, Board);
  auto Core = std::make_unique<PeiCore>();
  Core->SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  Outcome O;
  MemoryControllerModel &Mc = *Installed.Memory->Models().Controller;
  if (Vetoed) SetMemoryStepVeto([&](uint32_t Id) { return Id == Step; });
  std::vector<uint32_t> Saved;
  bool Running = false;
  size_t CodesAtQuery = 0;
  SetMemoryContextHook([&](void *Context) {
    MEMORY_INIT_PROGRESS P;
    if (MemoryInitReadProgress(Context, &P)) O.Progress = P;
    // The hook comes before each step: the query after the row's step's own
    // is its end. A step that runs in both training passes is broken in both.
    MEMORY_INIT_CONTEXT &Engine = *static_cast<MEMORY_INIT_CONTEXT *>(Context);
    // The platform is asked about every step, run or not: only a step that
    // posted its code since its query ran, and only its result is made wrong.
    if (Running && M.port80().PostCodes().size() > CodesAtQuery) {
      O.StepRuns++;
      if (Wrong != nullptr) {
        Wrong->After(Engine, Mc, Saved);
        O.WrongWritten = true;
      }
    }
    Running = false;
    if (MemoryStepQueries().back() == Step) {
      CodesAtQuery = M.port80().PostCodes().size();
      Saved.clear();
      if (Wrong != nullptr && Wrong->Before) Wrong->Before(Engine, Mc, Saved);
      Running = true;
    }
  });
  size_t First = M.port80().PostCodes().size();
  M.RunBoot([&] {
    // The pre-memory silicon initialization first, as a boot runs it: the
    // engine reads what it sets up (the low-power board's processor reports
    // its I/O supply at 850 mV through the DMI window it maps; without it the
    // engine takes 950 mV and every electrical optimization weighs power
    // otherwise). The policy's notification runs it; the engine itself is
    // called here, once the policy is in.
    Core->RunPeim({"SiliconInitPei", {}, [](EFI_PEI_FILE_HANDLE File, CONST EFI_PEI_SERVICES **Services) {
                     return SiliconInitEntry(File, Services);
                   }});
    Core->RunPeim(Installed.Memory->PolicyStandIn());
    O.Status = MemoryInitMain(nullptr);
  });
  const auto &All = M.port80().PostCodes();
  for (size_t I = First; I < All.size(); I++) O.Codes.push_back(uint16_t(All[I].Value));
  char Text[160];
  for (uint32_t Ch = 0; Ch < 2; Ch++) {
    // Every lane of every rank: a setting left wrong in one byte narrows that byte's eyes alone.
    ElectricalFactors F{1, 1};
    for (uint32_t Rank = 0; Rank < 4; Rank++) {
      if (!Mc.Eye.Truth[Ch][Rank].Present) continue;
      for (uint32_t Byte = 0; Byte < (Mc.Eye.EccLane[Ch] ? 9u : 8u); Byte++) {
        ElectricalFactors Lane = LaneFactors(Mc, Mc.Eye.Truth[Ch][Rank].Electrical[Byte], Ch, Rank, Byte);
        F.Read = std::min(F.Read, Lane.Read);
        F.Write = std::min(F.Write, Lane.Write);
      }
    }
    double Command = Mc.Eye.CommandFactorOf(Mc, Ch);
    O.SmallestEye = std::min({O.SmallestEye, F.Read, F.Write, Command});
    const double Kinds[3] = {F.Read, F.Write, Command};
    for (size_t K = 0; K < 3; K++) O.SmallestOfKind[K] = std::min(O.SmallestOfKind[K], Kinds[K]);
    std::snprintf(Text, sizeof Text, " ch%u eyes %.2f/%.2f/%.2f", Ch, F.Read, F.Write, Command);
    O.Text += Text;
  }
  O.PowerSavings = uint32_t(Mc.Get(McCompRegs::kPowerSavings, 4));
  std::snprintf(Text, sizeof Text, " status %llx %u MT/s memory-test flag %u last code %04x power savings %08x step runs %u",
                static_cast<unsigned long long>(O.Status), O.Progress.DataRate, O.Progress.MemoryTestFailed,
                O.Codes.empty() ? 0 : O.Codes.back(), O.PowerSavings, O.StepRuns);
  O.Text += Text;
  SetMemoryStepVeto(nullptr);
  SetMemoryContextHook(nullptr);
  Core.reset();
  return O;
}

// ---- Wrong values a broken step could leave -----------------------------------------------
// Each goes where the step itself would leave it: the register and the
// engine's record of it, which later steps write back from.
uint32_t Lane(uint32_t Channel, uint32_t Byte, uint32_t Register) { return MchBarRegs::DataLane(Channel, Byte, Register); }
uint32_t PutField(uint32_t Word, uint32_t Shift, uint32_t Bits, uint32_t Field) {
  uint32_t Mask = (1u << Bits) - 1;
  return (Word & ~(Mask << Shift)) | ((Field & Mask) << Shift);
}
uint32_t GetField(uint32_t Word, uint32_t Shift, uint32_t Bits) { return (Word >> Shift) & ((1u << Bits) - 1); }
MRC_TRAINING_CACHE &Cache(MEMORY_INIT_CONTEXT &C, uint32_t Channel) { return C.Outputs.Channel[Channel].Training; }

// The recentring moves the shared comp references; one that forgot to
// rewrite the bytes' offsets leaves every byte's absolute setting moved.
void KeepCompOffsets(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &Saved) {
  for (uint32_t Channel = 0; Channel < 2; Channel++)
    for (uint32_t Byte = 0; Byte < 8; Byte++) Saved.push_back(Cache(C, Channel).CompOffsets[Byte]);
}
void RestoreCompOffsets(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &Saved) {
  for (uint32_t Channel = 0; Channel < 2; Channel++)
    for (uint32_t Byte = 0; Byte < 8; Byte++) {
      Cache(C, Channel).CompOffsets[Byte] = Saved[8 * Channel + Byte];
      Mc.MmioWrite(Lane(Channel, Byte, MchBarRegs::kDataLaneCompOffsets), 4, Saved[8 * Channel + Byte]);
    }
}
const WrongValue kCompNotCompensated = {KeepCompOffsets, RestoreCompOffsets};
// Channel 0's read termination offsets, every byte, 6 codes off what was trained.
const WrongValue kReadTerminationOff = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  for (uint32_t Byte = 0; Byte < 8; Byte++) {
    uint32_t &Word = Cache(C, 0).CompOffsets[Byte];
    Word = PutField(Word, McCompRegs::kTermUpShift, McCompRegs::kTermBits, GetField(Word, McCompRegs::kTermUpShift, McCompRegs::kTermBits) + 6);
    Word = PutField(Word, McCompRegs::kTermDownShift, McCompRegs::kTermBits, GetField(Word, McCompRegs::kTermDownShift, McCompRegs::kTermBits) + 6);
    Mc.MmioWrite(Lane(0, Byte, MchBarRegs::kDataLaneCompOffsets), 4, Word);
  }
}};
// Channel 0 byte 2's read strobe, every rank, 16 steps late (also what a
// margin search that did not put the strobe back would leave).
const WrongValue kReadStrobeLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  for (uint32_t Rank = 0; Rank < 4; Rank++) {
    uint8_t A = Cache(C, 0).ReadStrobeDelayA[Rank][2] += 16, B = Cache(C, 0).ReadStrobeDelayB[Rank][2] += 16;
    uint32_t Offset = Lane(0, 2, McTestRegs::RxRankTiming(Rank)), Word = uint32_t(Mc.Get(Offset));
    Word = PutField(PutField(Word, McTestRegs::kRxStrobeAShift, 6, A), McTestRegs::kRxStrobeBShift, 6, B);
    Mc.MmioWrite(Offset, 4, Word);
  }
}};
// Channel 1 byte 5's write data, every rank, 24 steps late against its strobe.
const WrongValue kWriteDataLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  for (uint32_t Rank = 0; Rank < 4; Rank++) {
    uint16_t Delay = Cache(C, 1).TxDataDelay[Rank][5] += 24;
    uint32_t Offset = Lane(1, 5, McTestRegs::TxRankTiming(Rank));
    Mc.MmioWrite(Offset, 4, PutField(uint32_t(Mc.Get(Offset)), McTestRegs::kTxDataShift, 9, Delay));
  }
}};
// Channel 0 byte 6's receive enable, every rank, 40 steps late.
const WrongValue kReceiveEnableLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  for (uint32_t Rank = 0; Rank < 4; Rank++) {
    uint16_t Delay = Cache(C, 0).RcvEnDelay[Rank][6] += 40;
    uint32_t Offset = Lane(0, 6, McTestRegs::RxRankTiming(Rank));
    Mc.MmioWrite(Offset, 4, PutField(uint32_t(Mc.Get(Offset)), McTestRegs::kRxRcvEnShift, 9, Delay));
  }
}};
// Channel 1's command group, both copies, a quarter clock late.
const WrongValue kCommandLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  uint8_t *Copies = Cache(C, 1).CommandGroup1;
  Copies[0] = (Copies[0] + 32) & 0x7F;
  Copies[1] = (Copies[1] + 32) & 0x7F;
  uint32_t Offset = McTestRegs::kCommandTiming1 + McTestRegs::kTimingChannelStride;
  Mc.MmioWrite(Offset, 4, PutField(PutField(uint32_t(Mc.Get(Offset)), 0, 7, Copies[0]), 7, 7, Copies[1]));
}};
// Channel 0's control, every rank and both copies, a quarter clock late.
const WrongValue kControlLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  MRC_TRAINING_CACHE &T = Cache(C, 0);
  for (uint32_t Rank = 0; Rank < 4; Rank++) {
    T.ControlValue[0][Rank] = uint8_t((T.ControlValue[0][Rank] + 32) & 0x7F);
    T.ControlValue[1][Rank] = uint8_t((T.ControlValue[1][Rank] + 32) & 0x7F);
  }
  for (uint32_t Offset : {McTestRegs::kControlTiming, McTestRegs::kControlTimingB}) {
    uint32_t Word = uint32_t(Mc.Get(Offset));
    for (uint32_t Rank = 0; Rank < 4; Rank++) Word = PutField(Word, 7 * Rank, 7, GetField(Word, 7 * Rank, 7) + 32);
    Mc.MmioWrite(Offset, 4, Word);
  }
}};
// Channel 0's second control word (0x1218) alone, every pin, a quarter clock
// late, with the engine's second copies it is built from on LPDDR3: the
// rank's own control (0x1C18) stays where training put it.
const WrongValue kControlPinsLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  MRC_TRAINING_CACHE &T = Cache(C, 0);
  for (uint32_t Rank = 0; Rank < 4; Rank++) T.ControlValue[1][Rank] = uint8_t((T.ControlValue[1][Rank] + 32) & 0x7F);
  uint32_t Word = uint32_t(Mc.Get(McTestRegs::kControlTimingB));
  for (uint32_t Field = 0; Field < 3; Field++) Word = PutField(Word, 7 * Field, 7, GetField(Word, 7 * Field, 7) + 32);
  Mc.MmioWrite(McTestRegs::kControlTimingB, 4, Word);
}};
// Channel 0's rank-group control, its second register (0x1A08) alone, both
// fields and the engine's copies of them, a quarter clock late: 0x1208 stays.
const WrongValue kRankGroupPairLate = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  uint8_t *Pair = Cache(C, 0).CommandGroup2Pair;
  Pair[0] = uint8_t((Pair[0] + 32) & 0x7F);
  Pair[1] = uint8_t((Pair[1] + 32) & 0x7F);
  Mc.MmioWrite(McTestRegs::kCommandTiming2Pair, 4, uint32_t(Pair[0]) | uint32_t(Pair[1]) << 7);
}};
// The command rate applied and the round trip it frees left in: every rank of
// both channels keeps the round trip the training had before the step.
void KeepRoundTrip(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &Saved) {
  for (uint32_t Channel = 0; Channel < 2; Channel++)
    for (uint32_t Rank = 0; Rank < 4; Rank++) Saved.push_back(Cache(C, Channel).RoundTripLatency[Rank]);
}
void RestoreRoundTrip(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &Saved) {
  for (uint8_t Channel = 0; Channel < 2; Channel++) {
    for (uint32_t Rank = 0; Rank < 4; Rank++) Cache(C, Channel).RoundTripLatency[Rank] = uint8_t(Saved[4 * Channel + Rank]);
    ProgramRoundTripLatency(&C, Channel);
  }
}
const WrongValue kRoundTripKept = {KeepRoundTrip, RestoreRoundTrip};

// Channel 0's read-to-read turnaround within a rank cut to nothing.
const WrongValue kReadTurnaroundShort = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  uint32_t Offset = McTimingRegs::Turnaround(McTimingRegs::kReadToRead);
  uint32_t Word = uint32_t(Mc.Get(Offset)) & ~McTimingRegs::kTurnaroundFieldMask;
  C.PassRecord->RegisterCopies.Channel[0].SavedTurnaround[McTimingRegs::kReadToRead] = Word;
  Mc.MmioWrite(Offset, 4, Word);
}};

// Channel 0 byte 3's read Vref (shared by the ranks), 12 codes (24 units) above what was trained.
const WrongValue kReadVrefHigh = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  uint8_t Vref = Cache(C, 0).ReadVref[3] = uint8_t((Cache(C, 0).ReadVref[3] + 12) & McTestRegs::kRxVrefMask);
  for (uint32_t Rank = 0; Rank < 4; Rank++) {
    uint32_t Offset = Lane(0, 3, McTestRegs::RxRankTiming(Rank));
    Mc.MmioWrite(Offset, 4, PutField(uint32_t(Mc.Get(Offset)), McTestRegs::kRxVrefShift, 6, Vref));
  }
}};
// Channel 1's round trip, every rank, two clocks short: reads are handed over before their data is in.
const WrongValue kRoundTripShort = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  uint32_t Offset = McTimingRegs::kRoundTripLatency + McTimingRegs::kChannelStride, Word = uint32_t(Mc.Get(Offset));
  for (uint32_t Rank = 0; Rank < 4; Rank++) {
    uint8_t &Latency = Cache(C, 1).RoundTripLatency[Rank];
    if (Latency >= 2) Latency = uint8_t(Latency - 2);
    Word = PutField(Word, 8 * Rank, 7, Latency);
  }
  Mc.MmioWrite(Offset, 4, Word);
}};
// Channel 0's command Vref, 30 units above what was trained.
const WrongValue kCommandVrefHigh = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  uint32_t Word = uint32_t(Mc.Get(McTestRegs::kVrefGenerator));
  Word = PutField(Word, 0, 7, GetField(Word, 0, 7) + 30);
  C.PassRecord->RegisterCopies.GeneratorVrefOffsets = PutField(C.PassRecord->RegisterCopies.GeneratorVrefOffsets, 0, 7, GetField(Word, 0, 7));
  Mc.MmioWrite(McTestRegs::kVrefGenerator, 4, Word);
}};
// Channel 1's command slew, both copies of its comp offsets, 10 codes off what was chosen.
const WrongValue kCommandSlewOff = {nullptr, [](MEMORY_INIT_CONTEXT &, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  for (uint32_t Offset : {McCompRegs::CommandCompOffsetsA(1), McCompRegs::CommandCompOffsetsB(1)}) {
    uint32_t Word = uint32_t(Mc.Get(Offset));
    Mc.MmioWrite(Offset, 4, PutField(Word, McCompRegs::kCommandSlewOffsetShift, McCompRegs::kCommandSlewOffsetBits,
                                     GetField(Word, McCompRegs::kCommandSlewOffsetShift, McCompRegs::kCommandSlewOffsetBits) + 10));
  }
}};
// Channel 0's command slew in the second register set (0x1A04) alone, at the
// end of the offset's range farther from what was chosen; the first set keeps it.
const WrongValue kCommandSlewFarSetB = {nullptr, [](MEMORY_INIT_CONTEXT &, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  const uint32_t Offset = McCompRegs::CommandCompOffsetsB(0), Word = uint32_t(Mc.Get(Offset));
  const int32_t Chosen = SignedField(Word, McCompRegs::kCommandSlewOffsetShift, McCompRegs::kCommandSlewOffsetBits);
  const int32_t Far = Chosen >= 0 ? -16 : 15;
  Mc.MmioWrite(Offset, 4, PutField(Word, McCompRegs::kCommandSlewOffsetShift, McCompRegs::kCommandSlewOffsetBits, uint32_t(Far)));
}};
// Channel 1's command pad control in the second register set (0x1B0C) alone at the top of its range.
const WrongValue kCommandPadTopSetB = {nullptr, [](MEMORY_INIT_CONTEXT &, MemoryControllerModel &Mc, std::vector<uint32_t> &) {
  const uint32_t Offset = McCompRegs::CommandPadB(1);
  Mc.MmioWrite(Offset, 4, PutField(uint32_t(Mc.Get(Offset)), McCompRegs::kCommandPadShift, 2, McCompRegs::kCommandPadMask));
}};
// Channel 0's write Vref, every rank, 20 steps above what was trained: set
// through the mode register, so the engine's copy of it moves with the DRAM's.
const WrongValue kWriteVrefHigh = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  UpdateRankParameter(&C, 0, TRUE, 20, 0xF, 0, FALSE, FALSE);
}};
// Channel 0's read equalization, every byte and rank, at the top of its range.
const WrongValue kReadEqualizationHigh = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  for (uint8_t Byte = 0; Byte < 8; Byte++) SetOptimizationParameter(&C, 0, 0xF, Byte, OptReadEqualization, 8, TRUE);
}};
// Channel 0's first receiver setting, every byte and rank, at the top of its range.
const WrongValue kReceiverSettingHigh = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  for (uint8_t Byte = 0; Byte < 8; Byte++) SetOptimizationParameter(&C, 0, 0xF, Byte, OptReceiverSetting6, 15, TRUE);
}};
// Both channels' LPDDR3 DRAM termination (MR11) at its strongest, 60 ohms.
const WrongValue kDramTermination60 = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  for (uint8_t Channel = 0; Channel < 2; Channel++) SetOptimizationParameter(&C, Channel, 0xF, 0, OptDimmRttWr, 1, TRUE);
}};
// The read-termination comp reference moved 6 steps and the bytes' offsets
// left as they were: every byte's absolute termination moves with it.
const WrongValue kTerminationReferenceMoved = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  constexpr uint8_t kTerminationReference = 0;
  const McCompRegs::CompField &Field = McCompRegs::kCompFields[kTerminationReference];
  int32_t Reference = SignedField(C.PassRecord->RegisterCopies.CompControl0, Field.Shift, Field.Bits);
  SetCompControl(&C, kTerminationReference, Reference - 6, FALSE, TRUE);
}};
// Each channel's DRAM output drive at the end of its range farther from
// what the step chose: through the mode registers and their images, as the
// step writes it, so the later steps keep it.
const WrongValue kDimmDriveFar = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  const UINT8 Top = C.Outputs.MemoryType == MRC_TYPE_DDR4 ? 1 : 2;
  for (UINT8 Channel = 0; Channel < 2; Channel++) {
    UINT8 Present = RankPresentMask(&C, Channel);
    if (Present == 0) continue;
    UINT8 Rank = 0;
    while ((Present & (1u << Rank)) == 0) Rank++;
    auto Distance = [&](UINT8 Index) {
      double Chosen = GetDimmImpedanceOhms(&C, Channel, Rank, OptDimmDrive, FALSE, 0);
      return std::fabs(std::log(GetDimmImpedanceOhms(&C, Channel, Rank, OptDimmDrive, TRUE, Index) / Chosen));
    };
    SetOptimizationParameter(&C, Channel, 0xF, 0, OptDimmDrive, Distance(Top) > Distance(0) ? Top : 0, TRUE);
  }
}};
// Every data bit's receiver offset, every channel, byte and rank, at the top
// of its range: what the step leaves when its samples never read 0.
const WrongValue kReceiverOffsetsTop = {nullptr, [](MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &) {
  for (UINT8 Channel = 0; Channel < 2; Channel++)
    for (UINT8 Byte = 0; Byte < 8; Byte++)
      for (UINT8 Rank = 0; Rank < 4; Rank++) {
        WriteRankPerBitReg3(&C, Channel, Rank, Byte, 0xFFFFFFFFu);
        for (UINT8 Bit = 0; Bit < 8; Bit++) Cache(C, Channel).PerBit3[Rank][Byte][Bit] = 15;
      }
}};
// The LPDDR3 devices switched to their second write-latency set while each
// channel's controller keeps the write latency it had before the step: the
// engine's timing record put back and the channel timings programmed from it.
void KeepWriteLatency(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &Saved) {
  for (uint32_t Channel = 0; Channel < 2; Channel++)
    for (uint32_t Profile = 0; Profile < MRC_PROFILES; Profile++) Saved.push_back(C.Outputs.Channel[Channel].Timing[Profile][TIMING_TCWL]);
}
void RestoreWriteLatency(MEMORY_INIT_CONTEXT &C, MemoryControllerModel &, std::vector<uint32_t> &Saved) {
  for (uint32_t Channel = 0; Channel < 2; Channel++)
    for (uint32_t Profile = 0; Profile < MRC_PROFILES; Profile++)
      C.Outputs.Channel[Channel].Timing[Profile][TIMING_TCWL] = UINT16(Saved[MRC_PROFILES * Channel + Profile]);
  ProgramChannelTimings(&C);
}
const WrongValue kControllerWriteLatencyKept = {KeepWriteLatency, RestoreWriteLatency};
enum class Shows {
  Trained,      // nothing broken: the boot passes, the memory test finds no error
  Ran,          // nothing broken: the row's step ran, the boot passes, the memory test finds no error,
                // and the eye of the row's kind is above the row's (none given: no eye looked at)
  Stops,        // the engine gives up: its error code, then the post code given
  Narrower,     // the boot passes, with an eye the settings close below the given factor
  TestErrs,     // the boot passes training, and the whole-rank memory test errs
  Unreported,   // the boot passes, and the power report the summary prints is empty (0/0/0)
};

// Which eyes a Narrower row looks at: the smallest of all, or one kind's
// (where another kind ends narrower in the unbroken boot too). Each is the
// smallest over both channels and every lane of every rank.
enum class EyeKind { Any = -1, Read = 0, Write = 1, Command = 2 };

struct BrokenStep {
  const char *Board;
  uint32_t Step;   // vetoed, or run and left with Wrong's value (kNoStep: the unbroken boot)
  Shows What;
  uint16_t LastCode;   // Stops: the post code the boot ends at
  double Eye;          // Narrower: an eye below this, about halfway between the break's and the unbroken
                       // boot's (unbroken: read 0.77 on both boards, write 1.00 default and 0.74
                       // low-power, command 0.86 default and 1.00 low-power)
  const WrongValue *Wrong = nullptr;
  const char *Name = nullptr;   // a wrong value's row name
  EyeKind Kind = EyeKind::Any;
};
constexpr uint32_t kNoStep = 255;
void PrintTo(const BrokenStep &Row, std::ostream *Out) { *Out << Row.Board << " step " << Row.Step << (Row.Wrong ? " wrong value" : ""); }

class BrokenStepTest : public ::testing::TestWithParam<BrokenStep> {};

TEST_P(BrokenStepTest, ShowsInTheBoot) {
  const BrokenStep &Row = GetParam();
  const bool Vetoed = Row.Wrong == nullptr && Row.What != Shows::Ran;
  Outcome O = BootBroken(Row.Board, Row.Step, Row.Wrong, Vetoed);
  SCOPED_TRACE(O.Text);
  if (Row.Wrong) EXPECT_TRUE(O.WrongWritten) << "the broken step did not run on this board";
  switch (Row.What) {
    case Shows::Ran:
      EXPECT_GT(O.StepRuns, 0u) << "the step did not run on this board";
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      EXPECT_EQ(O.Progress.MemoryTestFailed, 0u);
      if (Row.Eye > 0) EXPECT_GT(Row.Kind == EyeKind::Any ? O.SmallestEye : O.SmallestOfKind[size_t(Row.Kind)], Row.Eye);
      break;
    case Shows::Trained:
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      EXPECT_EQ(O.Progress.MemoryTestFailed, 0u);
      EXPECT_GT(O.SmallestEye, 0.70);
      break;
    case Shows::Stops:
      EXPECT_TRUE(EFI_ERROR(O.Status));
      ASSERT_FALSE(O.Codes.empty());
      EXPECT_EQ(O.Codes.back(), Row.LastCode);
      break;
    case Shows::Narrower:
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      EXPECT_LT(Row.Kind == EyeKind::Any ? O.SmallestEye : O.SmallestOfKind[size_t(Row.Kind)], Row.Eye);
      break;
    case Shows::TestErrs:
      EXPECT_EQ(O.Progress.MemoryTestFailed, 1u);
      break;
    case Shows::Unreported:
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      EXPECT_EQ(O.Progress.MemoryTestFailed, 0u);
      EXPECT_EQ(O.PowerSavings, 0u);
      break;
  }
}

std::string RowName(const ::testing::TestParamInfo<BrokenStep> &Info) {
  const BrokenStep &Row = Info.param;
  if (Row.Wrong) return std::string(Row.Board) + "Step" + std::to_string(Row.Step) + Row.Name;
  if (Row.What == Shows::Ran) return std::string(Row.Board) + "UnbrokenRunsStep" + std::to_string(Row.Step);
  return std::string(Row.Board) + (Row.Step == kNoStep ? "Unbroken" : "Step" + std::to_string(Row.Step));
}

// Steps that run with no row, and why no boot can show them broken:
// - step 10 (both boards) loads the test patterns, which every later step loads again for itself;
// - default step 36: its report is 0/0/0 in the unbroken boot (the power after the optimization is not
//   below the baseline), so a veto leaves the same empty report;
// - default step 61 acts only on a channel with two DIMMs, one of them an early SK Hynix module; the board
//   has one DIMM per channel, of another maker, made in 2020: the step writes nothing;
// - default step 60 vetoed leaves the controller at the three-clock command timing the training runs
//   with and the round trip with the clock that two-clock timing gives back: commands held longer than
//   a DRAM needs are taken all the same and the data comes as late as the round trip waits, so the boot
//   trains and tests alike, only slower. Its row breaks what the step must get right instead: the
//   round trip it gives back.
// Steps that no known board runs in any flow, and how the table runs them:
// - step 22 needs LPDDR3 at 2133 MT/s or more on a group A processor: the low-power board's processor
//   with faster parts ("lowpower2133"). Vetoed, it leaves the write eyes a few hundredths narrower at
//   most (channel 0's 0.74 against 0.80), and left with a wrong write equalization or drive it shows
//   nothing: the DRAM termination step re-optimizes both after it (with the board's one allowed
//   termination value it still sweeps them), and the write timing step right after it centres the
//   write data again. Its row leaves what no later step puts right before the next one needs it: the
//   write Vref its closing centring chose;
// - step 30 runs on no board and no variation: the engine's input set-up clears its enable bit
//   whatever the board's policy sets, so the rule that asks for that bit never lets it run;
// - step 64 runs only in the two-pass mode ("lowpowerTwoPass", the low-power board's group A processor:
//   other processors run the one-pass mode whatever the policy says). It has no broken row: vetoed in a
//   cold boot it leaves a boot that cannot be told from the unbroken one (the same eyes after every
//   step, the same memory test), because the second pass resets the DRAM and trains it from the start
//   after the clock change; what the self-refresh keeps across that change, the DRAM's contents,
//   only a warm or S3 boot needs, and the DRAM model keeps them through a clock change either way.
//   Its unbroken row looks at the command eye: nothing tunes the low-power board's command pins, so
//   they end at their optimum unless the second pass's comp codes (its own slew targets, at its faster
//   clock) are counted as moves from the first pass's. Its read eyes are no bound: they end narrower
//   than one pass's on a byte or two, where the receiver-settings step's guard band steps past the top
//   of receiver setting 6 into the next row of its two-setting grid (setting 6 at 0); one pass does the
//   same on its first walk, which the final margin check then restarts.
// The second control word (0x1218) and the rank-group control's second register (0x1A08) are broken
// after the last step that writes them (46; default 45 for 0x1218: the command steps after it test
// with it). On the low-power board 0x1218 left late after step 45 fails every test of step 41 on that
// channel, but a search that finds no window moves the shared command Vref by nothing, and step 46
// writes the word again from the ranks' trained values: that boot ends as the unbroken one.
// clang-format off
const BrokenStep kRows[] = {
    {"default", kNoStep, Shows::Trained, 0, 0},
    {"default", STEP_ID_JEDEC_RESET_AND_INIT, Shows::Stops, 0x00AC, 0},
    {"default", STEP_ID_TRAIN_RECEIVE_ENABLE, Shows::Stops, 0x00AC, 0},
    {"default", STEP_ID_TRAIN_WRITE_LEVELING, Shows::Stops, 0x00BF, 0},
    {"default", STEP_ID_TRAIN_DIMM_TERMINATION, Shows::Narrower, 0, 0.72, nullptr, nullptr, EyeKind::Read},
    {"default", STEP_ID_OPTIMIZE_READ_EQUALIZATION, Shows::Narrower, 0, 0.74, nullptr, nullptr, EyeKind::Read},
    {"default", STEP_ID_OPTIMIZE_READ_TERMINATION, Shows::Narrower, 0, 0.62, &kReadTerminationOff, "TerminationOff", EyeKind::Read},
    {"default", STEP_ID_RECENTER_COMP_REFERENCES, Shows::Narrower, 0, 0.745, &kCompNotCompensated, "NotCompensated", EyeKind::Read},
    {"default", STEP_ID_TRAIN_WRITE_TIMING_2D, Shows::TestErrs, 0, 0, &kWriteDataLate, "WriteDataLate"},
    {"default", STEP_ID_TRAIN_READ_TIMING_2D, Shows::TestErrs, 0, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"default", STEP_ID_OPTIMIZE_COMMAND_DRIVE, Shows::Stops, 0x00BF, 0, &kCommandLate, "CommandLate"},
    {"default", STEP_ID_OPTIMIZE_TURNAROUNDS, Shows::TestErrs, 0, 0, &kReadTurnaroundShort, "ReadTurnaroundShort"},
    {"default", STEP_ID_OPTIMIZE_DIMM_DRIVE, Shows::Narrower, 0, 0.745, &kDimmDriveFar, "DriveFar", EyeKind::Read},
    {"default", STEP_ID_OPTIMIZE_WRITE_EQUALIZATION, Shows::Narrower, 0, 0.81, nullptr, nullptr, EyeKind::Write},
    {"default", STEP_ID_OPTIMIZE_WRITE_SLEW_RATE, Shows::Narrower, 0, 0.93, nullptr, nullptr, EyeKind::Write},
    {"default", STEP_ID_OPTIMIZE_RECEIVER_SETTINGS, Shows::Narrower, 0, 0.65, &kReceiverSettingHigh, "ReceiverSettingHigh", EyeKind::Read},
    {"default", STEP_ID_TRAIN_COMMAND_VREF, Shows::Stops, 0x00BF, 0, &kCommandVrefHigh, "CommandVrefHigh"},
    {"default", STEP_ID_TRAIN_READ_VREF_2D, Shows::TestErrs, 0, 0, &kReadVrefHigh, "ReadVrefHigh"},
    {"default", STEP_ID_OPTIMIZE_ROUND_TRIP_LATENCY, Shows::Stops, 0x00C0, 0, &kRoundTripShort, "RoundTripShort"},
    {"default", STEP_ID_OPTIMIZE_COMMAND_SLEW, Shows::Narrower, 0, 0.825, &kCommandSlewOff, "CommandSlewOff", EyeKind::Command},
    {"default", STEP_ID_REDUCE_COMMAND_LATENCY, Shows::Stops, 0x00BF, 0, &kCommandLate, "CommandLate"},
    {"default", STEP_ID_TRAIN_WRITE_VREF_2D, Shows::TestErrs, 0, 0, &kWriteVrefHigh, "WriteVrefHigh"},
    {"default", STEP_ID_TRAIN_READ_MPR, Shows::Stops, 0x00AC, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"default", STEP_ID_TRAIN_RECEIVER_OFFSETS, Shows::Stops, 0x00BF, 0},
    {"default", STEP_ID_TRAIN_READ_TIMING, Shows::Stops, 0x00BF, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"default", STEP_ID_TRAIN_COMMAND_TIMING, Shows::Stops, 0x00BF, 0, &kControlLate, "ControlLate"},
    {"default", STEP_ID_TRAIN_WRITE_TIMING, Shows::Stops, 0x00BF, 0, &kWriteDataLate, "WriteDataLate"},
    {"default", STEP_ID_CENTER_WRITE_VREF, Shows::Stops, 0x00BF, 0, &kWriteVrefHigh, "WriteVrefHigh"},
    {"default", STEP_ID_TRAIN_WRITE_VREF, Shows::Stops, 0x00BF, 0, &kWriteVrefHigh, "WriteVrefHigh"},
    {"default", STEP_ID_TRAIN_READ_VREF, Shows::Stops, 0x00BF, 0, &kReadVrefHigh, "ReadVrefHigh"},
    {"default", STEP_ID_TRAIN_READ_VREF_MPR, Shows::Stops, 0x00AA, 0, &kReadVrefHigh, "ReadVrefHigh"},
    {"default", STEP_ID_MEASURE_RANK_MARGINS, Shows::TestErrs, 0, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"default", STEP_ID_TRAIN_COMMAND_TIMING, Shows::Stops, 0x00BF, 0, &kControlPinsLate, "ControlPinsLate"},
    {"default", STEP_ID_REDUCE_COMMAND_LATENCY, Shows::Stops, 0x00BF, 0, &kRankGroupPairLate, "RankGroupPairLate"},
    {"default", STEP_ID_OPTIMIZE_COMMAND_DRIVE, Shows::Narrower, 0, 0.81, &kCommandSlewFarSetB, "CommandSlewFarSetB", EyeKind::Command},
    {"default", STEP_ID_OPTIMIZE_COMMAND_DRIVE, Shows::Narrower, 0, 0.77, &kCommandPadTopSetB, "CommandPadTopSetB", EyeKind::Command},
    {"default", STEP_ID_APPLY_COMMAND_RATE, Shows::Stops, 0x00BF, 0, &kRoundTripKept, "RoundTripKept"},
    {"lowpower", kNoStep, Shows::Trained, 0, 0},
    {"lowpower", STEP_ID_TRAIN_RECEIVE_ENABLE, Shows::Stops, 0x00AC, 0},
    {"lowpower", STEP_ID_TRAIN_WRITE_TIMING_2D, Shows::TestErrs, 0, 0, &kWriteDataLate, "WriteDataLate"},
    {"lowpower", STEP_ID_TRAIN_READ_TIMING_2D, Shows::TestErrs, 0, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"lowpower", STEP_ID_CENTER_RECEIVE_ENABLE_DELAY, Shows::TestErrs, 0, 0, &kReceiveEnableLate, "ReceiveEnableLate"},
    {"lowpower", STEP_ID_TRAIN_EARLY_COMMAND_TIMING, Shows::Stops, 0x00AC, 0},
    {"lowpower", STEP_ID_PROGRAM_LPDDR_MODE_REGISTERS, Shows::Stops, 0x00AC, 0},
    {"lowpower", STEP_ID_TRAIN_READ_MPR, Shows::Stops, 0x00AC, 0},
    {"lowpower", STEP_ID_TRAIN_WRITE_LEVELING, Shows::Stops, 0x00BF, 0},
    {"lowpower", STEP_ID_TRAIN_WRITE_TIMING, Shows::Stops, 0x00BF, 0},
    {"lowpower", STEP_ID_TRAIN_READ_TIMING, Shows::Stops, 0x00BF, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"lowpower", STEP_ID_OPTIMIZE_WRITE_SLEW_RATE, Shows::Narrower, 0, 0.63},
    {"lowpower", STEP_ID_OPTIMIZE_RECEIVER_SETTINGS, Shows::Narrower, 0, 0.68, nullptr, nullptr, EyeKind::Read},
    {"lowpower", STEP_ID_TRAIN_COMMAND_VREF, Shows::Stops, 0x00BF, 0, &kCommandVrefHigh, "CommandVrefHigh"},
    {"lowpower", STEP_ID_TRAIN_READ_VREF_2D, Shows::TestErrs, 0, 0, &kReadVrefHigh, "ReadVrefHigh"},
    {"lowpower", STEP_ID_OPTIMIZE_ROUND_TRIP_LATENCY, Shows::TestErrs, 0, 0, &kRoundTripShort, "RoundTripShort"},
    {"lowpower", STEP_ID_TRAIN_DIMM_TERMINATION, Shows::Narrower, 0, 0.63, &kDramTermination60, "Termination60", EyeKind::Write},
    {"lowpower", STEP_ID_OPTIMIZE_READ_TERMINATION, Shows::Narrower, 0, 0.60, &kReadTerminationOff, "TerminationOff", EyeKind::Read},
    {"lowpower", STEP_ID_OPTIMIZE_READ_EQUALIZATION, Shows::Narrower, 0, 0.65, &kReadEqualizationHigh, "EqualizationHigh", EyeKind::Read},
    {"lowpower", STEP_ID_RECENTER_COMP_REFERENCES, Shows::Narrower, 0, 0.55, &kTerminationReferenceMoved, "ReferenceMoved", EyeKind::Read},
    {"lowpower", STEP_ID_TRAIN_COMMAND_VREF_EARLY, Shows::Stops, 0x00BF, 0, &kCommandVrefHigh, "CommandVrefHigh"},
    {"lowpower", STEP_ID_TRAIN_WRITE_VREF_2D, Shows::TestErrs, 0, 0, &kWriteVrefHigh, "WriteVrefHigh"},
    {"lowpower", STEP_ID_REDUCE_COMMAND_LATENCY, Shows::Stops, 0x00BF, 0, &kCommandLate, "CommandLate"},
    {"lowpower", STEP_ID_MEASURE_RANK_MARGINS, Shows::TestErrs, 0, 0, &kReadStrobeLate, "ReadStrobeLate"},
    {"lowpower", STEP_ID_JEDEC_RESET_AND_INIT, Shows::Stops, 0x00A8, 0},
    {"lowpower", STEP_ID_TRAIN_COMMAND_TIMING, Shows::Stops, 0x00BF, 0, &kCommandLate, "CommandLate"},
    {"lowpower", STEP_ID_TRAIN_RECEIVER_OFFSETS, Shows::Stops, 0x00AA, 0, &kReceiverOffsetsTop, "OffsetsTop"},
    {"lowpower", STEP_ID_SELECT_LPDDR_WRITE_LATENCY_SET, Shows::Stops, 0x00AC, 0, &kControllerWriteLatencyKept, "ControllerKeepsSetA"},
    {"lowpower", STEP_ID_REPORT_POWER_SAVINGS, Shows::Unreported, 0, 0},
    {"lowpower", STEP_ID_OPTIMIZE_DIMM_DRIVE, Shows::Unreported, 0, 0},
    {"lowpower", STEP_ID_CHECK_FINAL_MARGINS, Shows::Narrower, 0, 0.64, nullptr, nullptr, EyeKind::Read},
    {"lowpower", STEP_ID_REDUCE_COMMAND_LATENCY, Shows::Stops, 0x00BF, 0, &kControlPinsLate, "ControlPinsLate"},
    {"lowpower2133", STEP_ID_OPTIMIZE_WRITE_EQUALIZATION_EARLY, Shows::Ran, 0, 0.70, nullptr, nullptr, EyeKind::Write},
    {"lowpower2133", STEP_ID_OPTIMIZE_WRITE_EQUALIZATION_EARLY, Shows::Stops, 0x00BF, 0, &kWriteVrefHigh, "WriteVrefHigh"},
    {"lowpowerTwoPass", STEP_ID_SELF_REFRESH_BETWEEN_PASSES, Shows::Ran, 0, 0.87, nullptr, nullptr, EyeKind::Command},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Boards, BrokenStepTest, ::testing::ValuesIn(kRows), RowName);

}  // namespace
