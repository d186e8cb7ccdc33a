/** @file
  How the electrical settings open or close the DRAM eye. Every byte lane has
  a seeded optimum for each setting: the processor side's comp offsets (lane
  0x68), equalization (the ranks' TxSetting6 and RxSetting5), receiver
  settings (lanes 0x6C and 0x70) and the slew control belong to the
  controller's lane and are shared by every rank of the channel; the DRAM's
  terminations and driver, as its mode registers hold them, belong to the
  DIMM. Each setting away from its optimum scales the eye by its own factor,
  falling in equal steps up to a bound, so one setting's best value does not
  depend on where the others stand, and a sweep that keeps only the smallest
  of neighbouring points (the checkerboard grids) still sees the peak. Write settings scale the write eye, read settings the read
  eye; at every optimum the factor is 1. The settings close an eye mostly
  from its sides (timing): its height (Vref) keeps the square root of the
  factor, so that a Vref swept on a coarse grid before the settings are
  tuned still finds a point inside every byte's eye.

  A lane's drive, termination, slew and TCO are its comp code plus its
  offset, as the pads switch their legs: the eye reads both, counted from
  the codes the comp engine settled at when training began at the clock
  the bus runs at (its first test run after a comp cycle at that clock), so
  that moving the shared reference and
  compensating every lane's offset keeps the eye, and a reference moved
  without that shows. The command pins are the same: the shared command
  drive and slew codes plus the channel's offsets, and the channel's pad
  control; away from their optimum they narrow the command windows. Each
  channel drives its command pins from two register sets, A (0x1404/0x140C)
  and B (0x1A04/0x1A0C; channel 1 at + 0x100), which the firmware writes
  alike: each set's offsets and pad count for the pins it drives, and the
  command windows are those the worse set leaves.

  The termination comp word (DdrIoRegs::kCompTermination, 0x3A28) is read by
  nothing here. Its bits 17-19 hold the mean of a channel's bytes' receiver
  setting 7, an average that no pin and no comp uses: each lane's receiver
  takes its setting from its own lane 0x70, and the DDR I/O set-up seeds the
  lanes from the value it computes, not from this register. Its bits 0-1 and
  8-16, the termination compensation, drive no pin and feed no comp either:
  the comp engine takes its levels from the two comp-control words (0x3A14,
  0x3A18) alone, and a lane's termination is its comp code plus its own
  offset (lane 0x68).

  The optima lie inside the ranges the optimization steps sweep on every
  processor and data rate, away from their ends, so that a sweep can end on
  them, and a few steps from where the controller and the DRAMs come out of
  their initialization, so that the eyes the first training steps see are
  not much narrower than their truth. The drive's two legs want the same
  offset, a multiple of the coarse drive step; the drive offset counts two
  units a step.
**/
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>

namespace Host {

class MemoryControllerModel;
struct DramRankModel;

// Where each setting is best for one byte lane of one rank.
struct ElectricalOptimum {
  uint8_t Type = 0;   // 0 DDR4, 1 DDR3, 2 LPDDR3: how the mode registers read
  // Write side: drive up and down, slew, TCO offsets, transmit equalization (TxSetting6 bits 0-3), DRAM RTT_WR (ohms).
  double DriveUp = 0, DriveDown = 0, Slew = 0, Tco = 0, TxEqualization = 0, RttWrite = 0;
  // Read side: termination up and down offsets, receive equalization (RxSetting5 code 0-31), receiver
  // settings of lanes 0x6C (0-15) and 0x70 (0-7), DRAM driver, RTT_NOM, RTT_PARK (ohms).
  double TermUp = 0, TermDown = 0, RxEqualization = 0, Receiver6 = 0, Receiver7 = 0;
  double DramDriver = 0, RttNom = 0, RttPark = 0;
  bool operator==(const ElectricalOptimum &) const = default;
};

// The comp codes that the settings add to, as the result registers and the
// channels' command offsets hold them: the data lanes' (drive up and down,
// slew, TCO, termination up and down) and each channel's command pins in
// each of their two register sets (drive as the mean of its legs, slew, pad
// control).
struct CompCodes {
  std::array<int32_t, 6> Lane{};
  std::array<std::array<std::array<int32_t, 3>, 2>, 2> Command{};   // [channel][set A, B][CompCommand]
  bool operator==(const CompCodes &) const = default;
};
enum CompLane : uint8_t { kCodeDriveUp, kCodeDriveDown, kCodeSlew, kCodeTco, kCodeTermUp, kCodeTermDown };
enum CompCommand : uint8_t { kCommandDrive, kCommandSlew, kCommandPad };
enum CommandSet : uint8_t { kCommandSetA, kCommandSetB };
CompCodes ReadCompCodes(const MemoryControllerModel &Mc);

struct ElectricalFactors {
  double Read = 1, Write = 1;
};
// What a factor leaves of an eye's height.
inline double HeightFactor(double Factor) { return std::sqrt(Factor); }

// What each setting step away from the optimum takes off an eye (a margin
// step of a timing eye, three of a Vref eye), up to the most one setting
// takes. A pair of legs the sweeps move together (drive up and down,
// termination up and down) counts as one setting at their mean distance.
constexpr double kSharePerStep = 0.07;
constexpr double kSettingShare = 0.35;
// The least an eye keeps however far the settings are from their optima.
constexpr double kEyeFloor = 0.2;
// The slew control off costs the write eye as much as a slew offset this many steps from its optimum.
constexpr double kSlewOffSteps = 4;

// The share a setting at X takes when its optimum is at Opt; Scale is one setting step in X's units.
double SettingPenalty(double X, double Opt, double Scale);
// The same for an impedance in ohms: one step is a factor of sqrt(2).
double ImpedancePenalty(double Ohms, double OptOhms);
// Where one byte lane of a rank stands, in the units of its optimum (the
// slew offset counts only while the slew control is on).
struct LaneElectrical {
  ElectricalOptimum At;
  bool SlewOff = false;
};
LaneElectrical LaneSettings(const MemoryControllerModel &Mc, uint8_t Type, uint32_t Channel, uint32_t Rank,
                            uint32_t Byte);
// The register fields and mode registers a lane's settings are read from, as
// they stand: equal inputs give equal settings (the eye model keeps each
// lane's factors until its inputs change).
struct LaneInputs {
  uint64_t Comp = 0;
  std::array<int32_t, 6> CodeMoves{};   // the lane's codes since the anchor (CompCodes::Lane order)
  uint32_t SlewOff = 0, TxEqualization = 0, RxEqualization = 0, Receiver6 = 0, Receiver7 = 0;
  uint32_t Mr1 = 0, Mr2 = 0, Mr5 = 0;
  uint8_t LpddrMr3 = 0, LpddrMr11 = 0;
  bool operator==(const LaneInputs &) const = default;
};
LaneInputs ReadLaneInputs(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte);
// The same, with the comp codes already read (a test run reads them once for every lane).
LaneInputs ReadLaneInputs(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                          const CompCodes &Now);
// The lanes' codes since the anchor (none before it), the same for every lane of a run.
using LaneCodeMoves = std::array<int32_t, 6>;
LaneCodeMoves CodeMovesOf(const MemoryControllerModel &Mc, const CompCodes &Now);
// The same, with the moves already worked out.
LaneInputs ReadLaneInputs(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                          const LaneCodeMoves &Moves);
// What of them the lane's own registers hold (comp offsets, slew and receiver
// controls), the rest left empty; and the rest: the rank's mode registers, the
// equalizations of its timing words Tx and Rx, and the code moves.
LaneInputs ReadLaneWords(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Byte);
void SetRankInputs(LaneInputs &In, const DramRankModel &Dram, uint32_t Tx, uint32_t Rx, const LaneCodeMoves &Moves);
LaneElectrical SettingsOf(const LaneInputs &In, uint8_t Type);
// The factors of a lane standing at S when its optimum is Opt.
ElectricalFactors FactorsOf(const LaneElectrical &S, const ElectricalOptimum &Opt);
// The factors of one byte lane of a rank on the controller's present registers and DRAM mode registers.
ElectricalFactors LaneFactors(const MemoryControllerModel &Mc, const ElectricalOptimum &Opt, uint32_t Channel,
                              uint32_t Rank, uint32_t Byte);
// What the ranks of a channel other than Rank terminate a read from Rank with
// (ohms, in parallel, with the 15 ohms of series path each; 0 when none does):
// the own DIMM's second rank parks (DDR4), the other DIMM's first rank
// terminates nominally and its second parks.
double OtherRanksTermination(const MemoryControllerModel &Mc, uint8_t Type, uint32_t Channel, uint32_t Rank,
                             const std::array<bool, 4> &Present);
// Where a channel's command pins are best, as moves of their codes from the
// anchor (drive and slew in comp codes, the pad in its steps), and what the
// pins standing at Moves leave of the command windows.
struct CommandOptimum {
  double Drive = 0, Slew = 0, Pad = 0;
  bool operator==(const CommandOptimum &) const = default;
};
double CommandFactor(const std::array<int32_t, 3> &Moves, const CommandOptimum &Opt);
// What one slew cell moves the command slew code (CompEngineModel).
constexpr double kCommandSlewStep = 6;

// A seeded optimum for memory type Type, drawn from a seed stream (uniform
// numbers between its two arguments). The eye model takes the lane fields
// from its channel's stream and the DRAM fields from the DIMM's. LPDDR3
// devices terminate writes only where LpddrTermination says the processor
// and the data rate use their ODT; elsewhere they run unterminated, and off
// is their optimum.
using SeedStream = std::function<double(double, double)>;
ElectricalOptimum SeedOptimum(const SeedStream &Uniform, uint8_t Type, bool LpddrTermination = true);

}  // namespace Host
