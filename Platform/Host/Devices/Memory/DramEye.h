/** @file
  The DRAM eye behind the memory controller's test engine. Every bit lane of
  every rank has a true eye: an ellipse in (timing, Vref) for reads and for
  writes, a receive-enable window per byte, and a command-Vref window per
  rank. A test run looks at each lane where the registers put it (the per-rank
  lane timings, the training offsets of the rank the lane selects, the per-bit
  deskews, the receivers' offset settings, the read Vref field, MR6 per device
  or the Vref generator) and counts errors per loop: none deeper than about 2/3 step inside an edge,
  about 4 at the edge, eight times more per step beyond it. A read also fails
  when the lane hands its data over (at the round trip) before the burst is in. Seeded noise moves
  each edge by up to 0.2 step per run; the seed comes from the board name,
  the channel, the slot and the DIMM's SPD identity bytes, so a seed
  reproduces a boot.
**/
#pragma once
#include "ElectricalEye.h"
#include "Spd.h"

#include <Register/McCompRegs.h>
#include <Register/MchBarRegs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class MemoryControllerModel;

// The second control word (0x1218) times the control pins in three 7-bit
// fields: pin k (0-2) by field k, pin 3 together with pin 2 by field 2 (the
// firmware leaves bits 21-27 clear, and where the board gives pins 2 and 3 to
// different ranks it puts the mean of their values in field 2). The field
// that times a pin:
constexpr uint32_t ControlPinField(uint32_t Pin) { return Pin < 2 ? Pin : 2; }

// One bit lane's eyes (timing in the register's steps, Vref in offset steps).
struct BitEye {
  double ReadCentre = 0, ReadHalfWidth = 0;           // read strobe delay
  double ReadVrefCentre = 0, ReadVrefHalf = 0;         // 2 x read Vref field + offset
  double WriteCentre = 0, WriteHalfWidth = 0;          // write data delay - write strobe delay
  double WriteVrefCentre = 0, WriteVrefHalf = 0;       // MR6 offset (DDR4) or the generator field
};

struct RankEye {
  bool Present = false;
  std::array<std::array<BitEye, 8>, 9> Bit{};          // [byte][bit]
  // Receive enable (delay units, 4 per step): the middle of the preamble a read
  // opens its receiver in (a window of about 24 units either side); the
  // strobe arrives 64 units after it and toggles every 64 units for the
  // burst's four clocks.
  std::array<double, 9> RcvEnCentre{}, RcvEnHalf{};
  double CommandVrefCentre = 0, CommandVrefHalf = 0;    // generator target 2
  std::array<ElectricalOptimum, 9> Electrical{};        // per byte: where the electrical settings are best
  // Write launch per byte (delay units, one clock = 128): the coarse field of
  // 0x4278 x 128 + the transmit DQS, less the rank clock's move from 64, at
  // which a write lands in its clock; writes elsewhere fail. Leveling sees the
  // clock high while (DQS - clock move - (WriteLaunch - 64)) mod 128 is below 64.
  std::array<double, 9> WriteLaunch{};
  // The clock codes (0x180C per rank, less the command group 0x1408's move
  // from 64; circular 0-127) at which the rank takes commands; the command
  // Vref and timing windows narrow as the channel's command pins stand away
  // from their optimum (CommandOptimum of the channel).
  double CommandCodeCentre = 64, CommandCodeHalf = 64;
  // Where the clock (0x1408), rank-group control and the rank's control may
  // sit relative to the rank's own timing (0x180C), circular in 128. The
  // rank-group control is timed twice, by 0x1208 and by the first field of
  // 0x1A08, which the firmware writes alike: both must lie in the window. So
  // is the rank's control: by its field of 0x1C18 and, for each control pin
  // that carries the rank, by that pin's field of the second control word
  // (ControlPinField).
  std::array<double, 3> ClockControlCentre{}, ClockControlHalf{};
};

class DramEyeModel {
public:
  // The processor drives the LPDDR3 devices' ODT (group A, stepping class 10
  // or later): with devices of 2133 MT/s or faster their write termination
  // may be on, elsewhere it is off.
  bool LpddrOdtProcessor = false;
  // Builds the truth for the DIMMs (SMBus address 0x50 + 2 x channel + slot, image).
  void Seed(const std::string &Board, const std::vector<std::pair<uint8_t, SpdImage>> &Dimms);
  // Runs the programmed test on the enabled channels (Clear: counters and
  // failure bits first). Reach: steps deeper into every eye at which errors
  // already show (a sweep of a whole rank touches every cell many times more
  // than a training pattern, so a lane at the edge of its eye fails it).
  // The lanes' feedback register (0x60) tells what each byte saw when the
  // lane's test bits ask for it: the MPR pattern, or the read strobe's level.
  void Run(MemoryControllerModel &Mc, bool Clear, double Reach = 0);
  static constexpr double kWholeRankReach = 1.5;
  // Where a rank's byte opens its receiver, in the frame of RcvEnCentre: before
  // the first strobe-sampling test the delay field alone; from it on, the delay
  // plus 64 per round-trip unit (half a clock; less the IO latency) beyond the
  // data's arrival (DataArrival), less the move of the byte's clock, so moving
  // latency and delay together, or clock and delay together, keeps the
  // position, and a CAS latency the DRAMs were given that the round trip does
  // not match moves the data away from where training found it.
  double ReceivePosition(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte, double RcvEn);
  // The read FIFO: a byte hands its read data to the controller at the round
  // trip, kReadOutLead units after its receiver's zero point plus 64 per IO
  // latency step. Units to spare once the burst (four clocks of strobe after
  // the preamble) is in; negative: the read returns stale data and fails. No
  // value before the rank's first strobe-sampling test (no frame yet).
  std::optional<double> ReadOutSlack(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                                     double RcvEn);
  // Twelve IO steps: the receive-enable training leaves a rank's bytes near
  // delay 320 with an IO latency of 8-12, some nine round-trip clocks longer
  // than the data needs; shorter latencies than the training's stay free.
  static constexpr double kReadOutLead = 768;
  // The read latency of a rank's DRAMs in clocks, as their mode registers
  // hold it (MR0's CAS latency; LPDDR3: MR2's read latency).
  uint32_t ReadLatency(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const;
  // When a read's data reach the lane, in round-trip units (half clocks) from
  // the command: twice the read latency, the command and data paths of the
  // controller and board, and on LPDDR3 the devices' strobe delay (tDQSCK).
  double DataArrival(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const;
  static constexpr double kFlightHalfClocks = 31;
  static constexpr double kLpddrDqsckPs = 3200;
  void ResetLatencyReference() {
    LatencyReference = {};
    SubChannelClockAtReference = {};
  }

  std::array<std::array<RankEye, 4>, 2> Truth{};       // [channel][rank]
  // Where each channel's command pins are best (moves from the anchor). On a
  // group B processor with DDR4 the training tunes them and the optimum is
  // seeded a few codes off where the initialization leaves them; elsewhere
  // nothing moves them and they stand at their optimum.
  std::array<CommandOptimum, 2> Command{};
  bool CommandTuned = false;
  // The comp codes the settings are counted from: those of the first test run
  // after a comp cycle in this boot at the clock the controller runs (none
  // before). The firmware sets its comp targets for the clock (a slew target
  // counts cells of the unit interval) and compensates again after changing
  // it, and the optima lie where that leaves the codes at the clock the bus
  // runs at: a clock change (the two-pass mode's second pass) drops the
  // anchor until the next comp cycle.
  std::optional<CompCodes> CompAnchor;
  void ClockChanged(uint64_t CompCycles) {
    CompAnchor.reset();
    mAnchorAfterCycles = CompCycles;
    ForgetRegisters();
  }
  bool AnchorDue(uint64_t CompCycles) const { return !CompAnchor && CompCycles > mAnchorAfterCycles; }
  void ResetAnchor() {
    CompAnchor.reset();
    mAnchorAfterCycles = 0;
  }
  // The controller's hook for a write to its window: a write to a register the
  // lanes' electrical settings read (a lane's comp offsets, slew or receiver
  // control, the comp results or the command pins' comp registers) or a comp
  // update makes the cached comp codes and lane registers read again; so does
  // a reset of the window.
  void NoteWrite(uint64_t Offset, uint32_t Width) {
    auto Overlaps = [&](uint64_t First, uint64_t End) { return Offset < End && First < Offset + Width; };
    uint64_t Register = Offset & 0xFF;   // the lane's three words lie together
    bool LaneRegister = Offset < MchBarRegs::kDataLaneRegionEnd && Register < MchBarRegs::kDataLaneControl + 4 &&
                        MchBarRegs::kDataLaneCompOffsets < Register + Width;
    bool CommandPins = false;
    for (uint32_t Channel = 0; Channel < 2; Channel++) {
      for (uint32_t Register : {McCompRegs::CommandCompOffsetsA(Channel), McCompRegs::CommandPadA(Channel),
                                McCompRegs::CommandCompOffsetsB(Channel), McCompRegs::CommandPadB(Channel)}) {
        CommandPins = CommandPins || Overlaps(Register, Register + 4);
      }
    }
    bool Results = Overlaps(McCompRegs::kDataDriveResult, McCompRegs::kCommandResult + 4) ||
                   Offset == MchBarRegs::kMcUpdate;
    if (LaneRegister || CommandPins || Results) mElectricalWrites++;
  }
  void ForgetRegisters() { mElectricalWrites++; }
  // What a channel's command pins leave of its command windows now.
  double CommandFactorOf(const MemoryControllerModel &Mc, uint32_t Channel) const;
  double CommandFactorOf(const CompCodes &Now, uint32_t Channel) const;
  std::array<bool, 2> EccLane{};                        // the channel's DIMMs carry the ECC byte
  bool Ddr4 = true;

  // Knobs: every eye scaled; lanes closed (width 0; Bit 8 closes the whole byte);
  // errors added to a channel's every run; the test engine never reports done;
  // the controller never leaves the idle request.
  double EyeScale = 1.0;
  struct Closed { uint8_t Channel, Rank, Byte, Bit; };
  std::vector<Closed> ClosedLanes;
  // Knob: bytes whose strobe samples high whatever their receive enable (Bit unused).
  std::vector<Closed> StuckHighStrobes;
  std::array<uint32_t, 2> InjectedErrors{};
  bool DoneNeverSet = false;
  bool IdleStuck = false;
  // The electrical settings scale the eyes (off: the eyes are their truth whatever the settings).
  bool ElectricalSettings = false;
  // Where the read eye's middle sits against the read Vref: on processors whose
  // read receivers reference the supply (ReferencedToSupply, group B) it moves
  // with the termination the bus presents to a read: the rank's driver into the
  // controller's read termination (ReadTerminationOhms) in parallel with what
  // the other ranks terminate with, as their mode registers hold it now. The
  // move is twice the read Vref code of that eye's middle (steps of
  // SupplyMillivolts / 192 from 0.75 x the supply), so the truth's seeded
  // centre is its offset from there. Off: the read Vref truth is where it was
  // seeded, whatever the terminations.
  bool ReadVrefFollowsTermination = false;
  bool ReferencedToSupply = false;
  double ReadTerminationOhms = 120, SupplyMillivolts = 1200;
  // The move of rank Rank's read eye (read Vref units: 2 x the field + the training offset).
  double ReadVrefShift(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const;
  // The command bus: a rank fails every test while its clock or control
  // timings lie outside their windows; LPDDR3: a byte fails while the rank's
  // control or its clock sub-channel's CA timings lie outside the windows of
  // the CA model (LpddrCaModel). Off: the windows are not looked at.
  bool ClockControlWindows = false;
  // DDR4 with a command voltage per channel: channel 1's comes from the
  // generator's target 3 (bits 7-13) instead of the shared target 2.
  bool CommandVrefPerChannel = false;
  // What the engine did: test runs.
  uint64_t Runs = 0;
  // Round trip less IO latency at the first strobe-sampling test per channel and rank.
  std::array<std::array<std::optional<int32_t>, 4>, 2> LatencyReference{};
  // LPDDR3: the sub-channel clocks' moves at that test, from which its receive enable counts.
  std::array<std::array<std::array<double, 2>, 4>, 2> SubChannelClockAtReference{};
  // Receiver sampling (lane 0x70 in sampling mode, a lane 0x80 pulse): receiver
  // Bit of a byte (8 the strobe) reads 1 while its offset setting (lane 0x50
  // nibble, or lane 0x70 bits 9-12) lies below its threshold. The threshold is
  // ReceiverThreshold with the read Vref at the byte's centre and moves a
  // quarter setting per Vref step (2 x the read Vref field + the training offset).
  std::array<std::array<std::array<double, 9>, 9>, 2> ReceiverThreshold{};   // [channel][byte][bit]
  std::array<std::array<double, 9>, 2> ReceiverVrefCentre{};
  double ReceiverThresholdAt(uint32_t Channel, uint32_t Byte, uint32_t Bit, double ReadVref) const {
    return ReceiverThreshold[Channel][Byte][Bit] + (ReadVref - ReceiverVrefCentre[Channel][Byte]) / kVrefPerSetting;
  }
  static constexpr double kVrefPerSetting = 4;
  // The offset a receiver keeps in every read (the boards turn it on): a data
  // bit whose setting stands away from its threshold (at the receiver centre)
  // compares read data as if its read Vref stood kVrefPerSetting units higher
  // per setting above it, lower per setting below (a higher setting raises
  // the threshold, as the per-bit read Vref centring expects: it searches the
  // settings with the read Vref pushed off the eye). The receiver offset
  // training leaves the bits of a byte about the same offset (they differ by
  // the settings' rounding, up to 2 units either way), which the read Vref
  // training then takes up; settings left at 0 leave 24-40 units of it. Off:
  // the settings matter only while sampling.
  bool ReceiverOffsetsMatter = false;
  double ReceiverResidual(uint32_t Channel, uint32_t Byte, uint32_t Bit, uint32_t Setting) const {
    return kVrefPerSetting * (double(Setting) - ReceiverThreshold[Channel][Byte][Bit]);
  }
  // One sample of every byte of Channel that is in sampling mode into its lane 0x60.
  void SampleReceivers(MemoryControllerModel &Mc, uint32_t Channel);

  // Write leveling: when a channel's lane 0x80 asks for it, each byte's lane 0x60
  // tells whether the rank's devices (in leveling mode) saw the clock high.
  void Level(MemoryControllerModel &Mc, uint32_t Channel);
  // How far a write may launch from its truth and still land (delay units,
  // about a fifth of a clock): beyond it a write errs as it would beyond the
  // edge of its eye, a step per four units.
  static constexpr double kWriteLaunchTolerance = 24;
  // Writes fail outside their launch (off: the launch is not checked; the boards turn it on).
  bool WriteCycles = false;
  // LPDDR3: the devices take a write's data at the write latency their MR2
  // selects (the latency code and the set-B bit 6) plus tDQSS, one clock; the
  // controller sends them its CAS write latency after the command, its write
  // delay field (0x4070 bits 21-25) + 2 clocks. When the two differ, each write
  // misses the devices' window by whole clocks, far beyond what write training
  // moves, and every write of the rank fails as a colliding one does. Off:
  // not checked (the boards turn it on).
  bool WriteLatencyChecked = false;
  // The clock after a write command at which an LPDDR3 rank with this MR2
  // takes the data (WL + 1); 0 for a code without a write latency.
  static uint32_t LpddrWriteDataClock(uint8_t Mr2);
  // The same at which a channel's controller sends them (its LPDDR3 tCWL).
  static uint32_t ControllerWriteClock(const MemoryControllerModel &Mc, uint32_t Channel);
  // The rank's devices and its channel's controller disagree on it.
  bool WriteLatencyMissed(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const;
  // The DDR4 write-Vref truth's base (MR6 offset), before seeding.
  double Ddr4WriteVrefBase = -16;
  // The command window applies to DDR3 and DDR4 (LPDDR3 has its CA training model).
  bool Lpddr3 = false;
  // LPDDR3: the byte lanes each channel's second clock sub-channel times (the
  // rest follow the first), as the board wires the devices' bytes to the lanes.
  std::array<uint8_t, 2> SubChannel1Lanes{0xF0, 0xF0};
  uint32_t SubChannelOf(uint32_t Channel, uint32_t Byte) const { return (SubChannel1Lanes[Channel & 1] >> Byte) & 1; }
  // The DRAMs' own spacing rules (the boards turn them on): below the spacing
  // a turnaround field of the channel's controller allows, the accesses it
  // separates collide and the run's reads (read-to-read, write-to-read) or
  // writes (write-to-write, read-to-write) fail. The floors follow the JEDEC
  // rules from the DRAMs' CAS and CAS write latencies (MR0, MR2), the SPD's
  // tCCD_L and tWTR at the running clock, a burst of four clocks and the
  // board's bus turnaround (seeded, one or two clocks per channel; the ODT
  // hand-over of a write adds one); a longer spacing costs nothing here.
  // Same-rank fields count in every run, different-rank and different-DIMM
  // fields where the run maps two ranks of a DIMM or ranks of both. DDR3 and
  // DDR4 (LPDDR3's turnarounds are not trained and not modelled).
  bool TurnaroundsFromTimings = false;
  struct ChannelSpacing {
    bool Valid = false;
    double CcdLongNs = 0, WtrShortNs = 0, WtrLongNs = 0;   // 0: the type has none (DDR3: tCCD 4 clocks)
    uint32_t Bus = 1;
  };
  std::array<ChannelSpacing, 2> Spacing{};
  // The least each turnaround field of a channel allows now, in clocks ([kind][field], McTimingRegs order).
  std::array<std::array<uint32_t, 4>, 4> TurnaroundFloorsOf(const MemoryControllerModel &Mc, uint32_t Channel) const;
  // The running data rate (MT/s) the clock registers give (0 when none runs).
  static double RunningRate(const MemoryControllerModel &Mc);
  // How hard the programmed test pushes the lanes: the pattern generators
  // mixing pseudo-random data into the victim and aggressor patterns (the
  // address step word's third field) narrow the data eyes; the command-bus
  // pattern toggling the pins beside them narrows the command windows and,
  // a little, the data eyes.
  static constexpr double kRandomDataStress = 0.92, kCommandPatternStress = 0.9, kCommandNoiseStress = 0.97;
  // Knob: a minimum per turnaround field (register, shift, mask): below it
  // the channel's every test fails (the searches of the turnaround sweep).
  struct TurnaroundFloor { uint32_t Register, Shift, Mask, Minimum; };
  std::vector<TurnaroundFloor> TurnaroundFloors;

  // Errors per loop of one lane at a distance Excess (steps beyond the edge; negative inside).
  static double ErrorsPerLoop(double Excess);

private:
  bool IsClosed(uint8_t Channel, uint8_t Rank, uint8_t Byte, uint8_t Bit) const;
  bool IsStuckHigh(uint8_t Channel, uint8_t Rank, uint8_t Byte) const;
  // The move of the clock that times a rank's byte from its reset value 64.
  double ClockMove(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte);
  // The same for one field of the clock word (a rank, or an LPDDR3 sub-channel).
  double FieldMove(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Field);
  bool TakesCommands(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, double Factor);
  bool BelowTurnaroundFloor(MemoryControllerModel &Mc, uint32_t Channel);
  // Steps beyond the nearest edge of the rank's clock and control windows (negative inside).
  double ClockControlExcess(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, double CommandPins);
  void Feedback(MemoryControllerModel &Mc, uint32_t Channel, uint8_t Rank);
  // The parts of Run around its per-lane loop: a clearing start zeroes the
  // channel's counters and fail bits; after the lanes, the run's errors add
  // into the counters the channel's selections name and into the fail bits
  // (the channel's total error count is returned).
  void ClearChannelResults(MemoryControllerModel &Mc, uint32_t Channel);
  uint64_t PublishChannelErrors(MemoryControllerModel &Mc, uint32_t Channel, std::array<uint64_t, 9> &ByteErrors,
                                std::array<uint8_t, 9> &BitFails);
  // What a sampling lane reads on the strobe at Position, with the rank's
  // receive-enable eye centred at Centre.
  uint32_t StrobeSample(uint32_t Channel, uint8_t Rank, uint8_t Byte, double Position, double Centre) const;
  double Noise();
  // The run's noise on an excess (steps beyond an edge). A term more than
  // Depth inside its window makes no error whatever the draw, and a settled
  // term (a colliding access fails whatever the eye) takes no draw at all:
  // their draws are stepped over, not worked out, so every later draw still
  // lands on the term it always did.
  double Noisy(double Excess, double Depth);
  double Settled(double Excess);
  uint64_t mNoiseState = 0x9E3779B97F4A7C15ull;
  // The comp cycle count at the last clock change: the anchor waits for a cycle past it.
  uint64_t mAnchorAfterCycles = 0;
  // Each lane's electrical factors as last worked out, with what they were
  // worked out from: a run reuses them while the lane's inputs and optimum
  // stand (the timing sweeps leave them, and most runs are theirs).
  struct LaneFactorEntry {
    bool Valid = false;
    uint64_t Writes = 0;   // mElectricalWrites when In's lane registers were read
    LaneInputs In;
    ElectricalOptimum Optimum;
    ElectricalFactors Factors;
  };
  std::array<std::array<std::array<LaneFactorEntry, 9>, 4>, 2> mLaneFactors{};   // [channel][rank][byte]
  // Writes NoteWrite counted (it starts at 1: an entry at 0 was never read);
  // the comp codes as read at mCompWrites.
  uint64_t mElectricalWrites = 1;
  uint64_t mCompWrites = 0;
  CompCodes mComp;
  const CompCodes &CachedCompCodes(const MemoryControllerModel &Mc);
  // ReadOutSlack from the receiver's zero delay point (the receive position less the receive enable).
  double SlackFrom(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte, double ZeroPoint) const;
  double SlackFrom(int32_t Io, uint32_t Channel, uint32_t Rank, uint32_t Byte, double ZeroPoint) const;
  // What ReceivePosition reads of a rank's registers, the same for each of its
  // bytes: the IO latency, the round trip less the IO latency and the data's
  // arrival (units), the command rate's clocks (units) and the clock moves
  // (the rank's; LPDDR3: the two sub-channels').
  struct RankFrame {
    int32_t Io = 0;
    double Latency = 0, CommandRate = 0;
    std::array<double, 2> Clock{};
  };
  RankFrame FrameOf(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank);
  double PositionIn(const RankFrame &F, uint32_t Channel, uint32_t Rank, uint32_t Byte, double RcvEn) const;
  // ClockMove of a byte of the frame's rank, as the frame holds it.
  double ClockMoveIn(const RankFrame &F, uint32_t Channel, uint32_t Byte) const {
    return F.Clock[Lpddr3 ? SubChannelOf(Channel, Byte) : 0];
  }
  ElectricalFactors CachedLaneFactors(const MemoryControllerModel &Mc, const ElectricalOptimum &Opt, uint32_t Channel,
                                      uint32_t Rank, uint32_t Byte, const LaneCodeMoves &Moves, uint32_t Tx,
                                      uint32_t Rx);
};

}  // namespace Host
