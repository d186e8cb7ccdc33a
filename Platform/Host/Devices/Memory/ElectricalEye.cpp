/*
 * Turns the settings held in the controller's registers and the DRAM mode registers into factors
 * that shrink the read eye, the write eye and the command windows. For a byte lane, the comp codes
 * become moves since an anchor, the moves join the lane's offsets and the rank's mode registers in
 * one input record, and that record is decoded into settings and weighed against a seeded optimum.
 * The decoding and weighing steps depend on their arguments alone, so a result can be kept while
 * its inputs stay equal. The controller is only read here, and its anchor must be set before comp
 * code moves count.
 */
#include "ElectricalEye.h"

#include "MemoryModels.h"

#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>
#include <Register/MchBarRegs.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace Host {

using namespace McCompRegs;

namespace {
// Count must stay below 32, because shifting 1u by 32 is undefined. The word is shifted at its
// full 64 bits and only then cut to 32.
uint32_t Bits(uint64_t Word, uint32_t Shift, uint32_t Count) { return uint32_t(Word >> Shift) & ((1u << Count) - 1); }

// The DRAM's impedances by mode-register code, as the DRAMs implement them; off reads as 400 ohms.
constexpr double kOff = 400;
double Ddr4Nom(uint32_t Code) { constexpr double T[8] = {kOff, 60, 120, 40, 240, 48, 80, 34}; return T[Code & 7]; }
double Ddr4Wr(uint32_t Code) { constexpr double T[8] = {kOff, 120, 240, kOff, 80, kOff, kOff, kOff}; return T[Code & 7]; }
// The three bits of the DDR3 code lie apart in MR1, at 9, 6 and 2, and are gathered into one index
// with bit 9 on top. An Mr1 of 0x44 has bits 6 and 2 set, which gives index 3 and so 40 ohms.
double Ddr3Nom(uint32_t Mr1) {
  constexpr double T[8] = {kOff, 60, 120, 40, 20, 30, kOff, kOff};
  return T[((Mr1 >> 9) & 1) * 4 + ((Mr1 >> 6) & 1) * 2 + ((Mr1 >> 2) & 1)];
}
double Ddr3Wr(uint32_t Code) { constexpr double T[4] = {kOff, 60, 120, kOff}; return T[Code & 3]; }
double LpddrOdt(uint32_t Code) { constexpr double T[4] = {kOff, 60, 120, 240}; return T[Code & 3]; }
double LpddrDriver(uint32_t Code) { return Code <= 1 ? 34 : Code == 2 ? 40 : 48; }

// Takes exactly one draw whatever the list's length. The clamp matters when the stream returns its
// upper bound: a draw of exactly N would otherwise index one past the end.
template <size_t N> double Pick(const SeedStream &Uniform, const double (&Values)[N]) {
  return Values[std::min(N - 1, size_t(Uniform(0, double(N))))];
}
}  // namespace

// Distance from the optimum costs the same in both directions and stops growing after five steps.
// Three units off at Scale 1 take 0.21, the same three at Scale 2 take 0.105, and eight at Scale 1
// take the bound of 0.35.
double SettingPenalty(double X, double Opt, double Scale) {
  return std::min(kSettingShare, kSharePerStep * std::fabs(X - Opt) / Scale);
}

// Twice the base-2 logarithm turns a ratio of sqrt(2) into one step, so 60 ohms against 120 is two
// steps and takes 0.14. Both values must be above zero, and a termination that is off needs a
// finite figure such as kOff to be comparable at all.
double ImpedancePenalty(double Ohms, double OptOhms) {
  return SettingPenalty(2 * std::log2(Ohms), 2 * std::log2(OptOhms), 1);
}

// The order of the draws is part of the result: adding, removing or moving one hands different
// values to the settings drawn after it. Each list holds only impedances that SettingsOf can
// produce for that memory type, so an optimum can be met exactly.
ElectricalOptimum SeedOptimum(const SeedStream &Uniform, uint8_t Type, bool LpddrTermination) {
  ElectricalOptimum O;
  O.Type = Type;
  bool Ddr4 = Type == 0, Ddr3 = Type == 1;
  // Inside the sweeps of every processor and data rate: drive -4 or 0 (a
  // multiple of the coarse step of 4), write equalization 13 (what both
  // processor groups' conversions reach, two steps from the 15 out of
  // initialization), read termination -1..2, read equalization settings 2..3
  // (codes 3 or 5: off out of initialization, and far enough from off to beat
  // it), receiver settings 8..10 and 1..2. Further out, the eyes the basic
  // steps see at the untrained settings are too narrow to train on.
  O.DriveUp = O.DriveDown = 4 * std::round(Uniform(-1, 0));
  O.Slew = std::round(Uniform(-2, 0));
  O.Tco = 0;   // no step tunes it
  // Both entries are equal, so the value is fixed at 13, but Pick still uses up a draw and the
  // settings below keep their place in the stream.
  constexpr double TxEq[] = {13, 13};
  O.TxEqualization = Pick(Uniform, TxEq);
  O.TermUp = O.TermDown = std::round(Uniform(-1, 2));
  O.RxEqualization = 2 * std::round(Uniform(2, 3)) - 1;
  O.Receiver6 = std::round(Uniform(8, 10));
  O.Receiver7 = std::round(Uniform(1, 2));
  if (Ddr4) {
    constexpr double Wr[] = {120, 80}, Nom[] = {60, 120, 40, 48, 80, 34}, Park[] = {240, 120},
                     Drv[] = {34, 48};
    O.RttWrite = Pick(Uniform, Wr);
    O.RttNom = Pick(Uniform, Nom);
    O.RttPark = Pick(Uniform, Park);
    O.DramDriver = Pick(Uniform, Drv);
  } else if (Ddr3) {
    constexpr double Wr[] = {60, 120}, Nom[] = {60, 120, 40, 30}, Drv[] = {40, 34};
    O.RttWrite = Pick(Uniform, Wr);
    O.RttNom = Pick(Uniform, Nom);
    // SettingsOf reports the same kOff for DDR3, so parking adds no penalty to the read factor.
    O.RttPark = kOff;
    O.DramDriver = Pick(Uniform, Drv);
  } else {
    // With its ODT in use off is a choice too; without it the devices are
    // unterminated and off is what they want (drawn all the same, so the
    // other settings keep their seeds).
    constexpr double Odt[] = {kOff, 240, 120}, Drv[] = {34, 40, 48};
    O.RttWrite = Pick(Uniform, Odt);
    if (!LpddrTermination) O.RttWrite = kOff;
    O.RttNom = O.RttPark = kOff;
    O.DramDriver = Pick(Uniform, Drv);
  }
  return O;
}

// Adds up conductances, as for resistors in parallel. For DDR4 and Rank 0, with rank 1 parked at
// 240 ohms and rank 2 at a nominal 60, the sum is 1/255 + 1/75 and the result about 58 ohms. A
// result of 0 means that nothing terminates, not a short, and LPDDR3 always gives it.
double OtherRanksTermination(const MemoryControllerModel &Mc, uint8_t Type, uint32_t Channel, uint32_t Rank,
                             const std::array<bool, 4> &Present) {
  constexpr double kSeries = 15;
  double Conductance = 0;
  for (uint32_t Other = 0; Other < 4; Other++) {
    if (Other == Rank || !Present[Other]) continue;
    const DramRankModel &Dram = Mc.Dram[Channel][Other];
    bool SameDimm = Other / 2 == Rank / 2, Second = (Other & 1) != 0;
    double Ohms = kOff;
    if (Type == 0) {
      // Ranks 0 and 1 share one DIMM, 2 and 3 the other. The test is symmetric within a DIMM, so
      // when Rank is a second rank, its DIMM's first rank counts by its park value too.
      Ohms = SameDimm || Second ? Ddr4Nom(Bits(Dram.Mr[5], 6, 3)) : Ddr4Nom(Bits(Dram.Mr[1], 8, 3));
    } else if (Type == 1 && !SameDimm && !Second) {
      Ohms = Ddr3Nom(Dram.Mr[1]);
    }
    // Ranks that are off are left out entirely instead of being counted as 400 ohms, which keeps 0
    // as the answer when no rank terminates.
    if (Ohms < kOff) Conductance += 1 / (Ohms + kSeries);
  }
  return Conductance > 0 ? 1 / Conductance : 0;
}

CompCodes ReadCompCodes(const MemoryControllerModel &Mc) {
  CompCodes C;
  uint64_t Drive = Mc.Get(kDataDriveResult, 4), Term = Mc.Get(kDataTerminationResult, 4);
  // The order must follow CompLane, since SettingsOf picks the moves by those indices. The slew
  // code is five bits wide, the others six.
  C.Lane = {int32_t(Bits(Drive, 0, 6)), int32_t(Bits(Drive, 9, 6)), int32_t(Bits(Drive, 20, 5)),
            int32_t(Bits(Drive, 26, 6)), int32_t(Bits(Term, 0, 6)), int32_t(Bits(Term, 26, 6))};
  uint64_t Command = Mc.Get(kCommandResult, 4);
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    const uint32_t OffsetRegisters[2] = {CommandCompOffsetsA(Channel), CommandCompOffsetsB(Channel)};
    const uint32_t PadRegisters[2] = {CommandPadA(Channel), CommandPadB(Channel)};
    for (uint32_t Set = kCommandSetA; Set <= kCommandSetB; Set++) {
      // Both sets start from the same shared command codes and differ only by their own signed
      // offsets and pad control.
      uint64_t Offsets = Mc.Get(OffsetRegisters[Set], 4);
      int32_t Up = int32_t(Bits(Command, kCommandDriveUpCodeShift, 6)) +
                   SignedRegisterField(Offsets, kCommandDriveUpOffsetShift, kCommandDriveOffsetBits);
      int32_t Down = int32_t(Bits(Command, kCommandDriveDownCodeShift, 6)) +
                     SignedRegisterField(Offsets, kCommandDriveDownOffsetShift, kCommandDriveOffsetBits);
      int32_t Slew = int32_t(Bits(Command, kCommandSlewCodeShift, 6)) +
                     SignedRegisterField(Offsets, kCommandSlewOffsetShift, kCommandSlewOffsetBits);
      int32_t Pad = int32_t(Bits(Mc.Get(PadRegisters[Set], 4), kCommandPadShift, 2));
      // The mean of the legs is an integer division, so legs at 21 and 20 read as 20, and moving
      // one leg by a single code may not show.
      C.Command[Channel][Set] = {(Up + Down) / 2, Slew, Pad};
    }
  }
  return C;
}

// Moves are distances from the anchor, not raw codes. A drive two codes off, a slew six codes off
// and a pad one step off each take 0.07, leaving 0.93 cubed, about 0.80. At worst, three capped
// penalties leave about 0.27.
double CommandFactor(const std::array<int32_t, 3> &Moves, const CommandOptimum &Opt) {
  // One step of the command drive's reference moves its code by about two.
  double F = (1 - SettingPenalty(Moves[kCommandDrive], Opt.Drive, 2)) *
             (1 - SettingPenalty(Moves[kCommandSlew], Opt.Slew, kCommandSlewStep)) *
             (1 - SettingPenalty(Moves[kCommandPad], Opt.Pad, 1));
  return std::max(kEyeFloor, F);
}

LaneInputs ReadLaneInputs(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte) {
  return ReadLaneInputs(Mc, Channel, Rank, Byte, ReadCompCodes(Mc));
}

// Without an anchor the moves stay zero and a lane stands at its offsets alone. With an anchor
// code of 30 and a present code of 32 the move is +2, which a lane offset lowered by 2 cancels.
LaneCodeMoves CodeMovesOf(const MemoryControllerModel &Mc, const CompCodes &Now) {
  LaneCodeMoves Moves{};
  if (Mc.Eye.CompAnchor) {
    for (size_t K = 0; K < Moves.size(); K++) Moves[K] = Now.Lane[K] - Mc.Eye.CompAnchor->Lane[K];
  }
  return Moves;
}

LaneInputs ReadLaneInputs(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                          const CompCodes &Now) {
  return ReadLaneInputs(Mc, Channel, Rank, Byte, CodeMovesOf(Mc, Now));
}

// The other two overloads end here. The timing words are picked by rank within the byte lane,
// whereas the words from ReadLaneWords are the same for each rank.
LaneInputs ReadLaneInputs(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                          const LaneCodeMoves &Moves) {
  auto Lane = [&](uint32_t Register) { return uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, Byte, Register), 4)); };
  LaneInputs In = ReadLaneWords(Mc, Channel, Byte);
  SetRankInputs(In, Mc.Dram[Channel][Rank], Lane(McTestRegs::TxRankTiming(Rank)), Lane(McTestRegs::RxRankTiming(Rank)),
                Moves);
  return In;
}

LaneInputs ReadLaneWords(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Byte) {
  auto Lane = [&](uint32_t Register) { return Mc.Get(MchBarRegs::DataLane(Channel, Byte, Register), 4); };
  uint64_t Control = Lane(MchBarRegs::kDataLaneControl);
  LaneInputs In;
  In.Comp = Lane(MchBarRegs::kDataLaneCompOffsets);
  // Stored as 0 or 1, so that other bits of the control word do not make two input records differ.
  In.SlewOff = (Control & kSlewRateOff) != 0;
  In.Receiver6 = Bits(Lane(MchBarRegs::kDataLaneRxControl), kRxSetting6Shift, 4);
  In.Receiver7 = Bits(Control, kRxSetting7Shift, 3);
  return In;
}

// Overwrites every field that depends on the rank or the comp codes and leaves those of
// ReadLaneWords alone, so one lane's record can be reused from rank to rank. A new rank-dependent
// field must be set here too, or it would keep the previous rank's value.
void SetRankInputs(LaneInputs &In, const DramRankModel &Dram, uint32_t Tx, uint32_t Rx, const LaneCodeMoves &Moves) {
  In.TxEqualization = Bits(Tx, McTestRegs::kTxSetting6Shift, 4);
  In.RxEqualization = Bits(Rx, McTestRegs::kRxSetting5Shift, 5);
  In.Mr1 = Dram.Mr[1];
  In.Mr2 = Dram.Mr[2];
  In.Mr5 = Dram.Mr[5];
  In.LpddrMr3 = Dram.LpddrMr[3];
  In.LpddrMr11 = Dram.LpddrMr[11];
  In.CodeMoves = Moves;
}

// Type decides which mode registers are decoded and must match the optimum the result is compared
// with. Terminations a memory type lacks are set to kOff, as in SeedOptimum.
LaneElectrical SettingsOf(const LaneInputs &In, uint8_t Type) {
  LaneElectrical L;
  ElectricalOptimum &S = L.At;
  S.Type = Type;
  if (Type == 0) {
    S.RttWrite = Ddr4Wr(Bits(In.Mr2, 9, 3));
    S.RttNom = Ddr4Nom(Bits(In.Mr1, 8, 3));
    S.RttPark = Ddr4Nom(Bits(In.Mr5, 6, 3));
    S.DramDriver = Bits(In.Mr1, 1, 2) == 0 ? 34 : 48;
  } else if (Type == 1) {
    S.RttWrite = Ddr3Wr(Bits(In.Mr2, 9, 2));
    S.RttNom = Ddr3Nom(In.Mr1);
    S.RttPark = kOff;
    S.DramDriver = ((In.Mr1 >> 1) & 1) ? 34 : 40;
  } else {
    S.RttWrite = LpddrOdt(In.LpddrMr11);
    S.RttNom = S.RttPark = kOff;
    S.DramDriver = LpddrDriver(In.LpddrMr3 & 0xF);
  }
  L.SlewOff = In.SlewOff != 0;
  // Offsets are signed fields, and the move of the matching comp code is added to each: a drive
  // offset of -4 with a code that moved by +3 stands at -1. Equalization and receiver settings
  // have no comp code and are taken as read.
  S.Slew = SignedRegisterField(In.Comp, kSlewShift, kSlewBits) + In.CodeMoves[kCodeSlew];
  S.DriveUp = SignedRegisterField(In.Comp, kDriveUpShift, kDriveBits) + In.CodeMoves[kCodeDriveUp];
  S.DriveDown = SignedRegisterField(In.Comp, kDriveDownShift, kDriveBits) + In.CodeMoves[kCodeDriveDown];
  S.Tco = SignedRegisterField(In.Comp, kTcoShift, kTcoBits) + In.CodeMoves[kCodeTco];
  S.TxEqualization = In.TxEqualization;
  S.TermUp = SignedRegisterField(In.Comp, kTermUpShift, kTermBits) + In.CodeMoves[kCodeTermUp];
  S.TermDown = SignedRegisterField(In.Comp, kTermDownShift, kTermBits) + In.CodeMoves[kCodeTermDown];
  S.RxEqualization = In.RxEqualization;
  S.Receiver6 = In.Receiver6;
  S.Receiver7 = In.Receiver7;
  return L;
}

LaneElectrical LaneSettings(const MemoryControllerModel &Mc, uint8_t Type, uint32_t Channel, uint32_t Rank,
                            uint32_t Byte) {
  return SettingsOf(ReadLaneInputs(Mc, Channel, Rank, Byte), Type);
}

ElectricalFactors FactorsOf(const LaneElectrical &L, const ElectricalOptimum &O) {
  const ElectricalOptimum &S = L.At;
  // Each setting scales the eye by its own factor.
  auto Scaled = [](std::initializer_list<double> Shares) {
    double F = 1;
    for (double Share : Shares) F *= 1 - Share;
    // The floor is needed because penalties multiply: five capped write settings would leave 0.65
    // to the fifth power, about 0.12, and are held at 0.2.
    return std::max(kEyeFloor, F);
  };
  // With the control off the cost is a fixed 0.28, and the slew offset has no effect until the
  // control is on.
  double Slew = L.SlewOff ? SettingPenalty(kSlewOffSteps, 0, 1) : SettingPenalty(S.Slew, O.Slew, 1);
  auto Legs = [](double Up, double Down, double OptUp, double OptDown, double Scale) {
    // Each leg's distance is made positive before averaging, so errors in opposite directions do
    // not cancel: one leg 2 too high and the other 2 too low count as two steps.
    return SettingPenalty((std::fabs(Up - OptUp) + std::fabs(Down - OptDown)) / 2, 0, Scale);
  };
  double Write = Scaled({Legs(S.DriveUp, S.DriveDown, O.DriveUp, O.DriveDown, 1), Slew,
                         SettingPenalty(S.Tco, O.Tco, 1), SettingPenalty(S.TxEqualization, O.TxEqualization, 1),
                         ImpedancePenalty(S.RttWrite, O.RttWrite)});
  // Receive equalization uses a scale of 2, so code 9 against an optimum of 5 is two steps and
  // takes 0.14.
  double Read = Scaled({Legs(S.TermUp, S.TermDown, O.TermUp, O.TermDown, 1),
                        SettingPenalty(S.RxEqualization, O.RxEqualization, 2),
                        SettingPenalty(S.Receiver6, O.Receiver6, 1), SettingPenalty(S.Receiver7, O.Receiver7, 1),
                        ImpedancePenalty(S.DramDriver, O.DramDriver), ImpedancePenalty(S.RttNom, O.RttNom),
                        ImpedancePenalty(S.RttPark, O.RttPark)});
  // The order follows the fields of ElectricalFactors, Read first; swapping the two would still
  // compile.
  return {Read, Write};
}

// Reads the registers afresh on each call, comp results included, and decodes them by the
// optimum's own Type so that both sides describe the same kind of memory.
ElectricalFactors LaneFactors(const MemoryControllerModel &Mc, const ElectricalOptimum &O, uint32_t Channel,
                              uint32_t Rank, uint32_t Byte) {
  return FactorsOf(LaneSettings(Mc, O.Type, Channel, Rank, Byte), O);
}

}  // namespace Host
