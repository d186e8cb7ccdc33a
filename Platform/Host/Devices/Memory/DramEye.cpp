#include "DramEye.h"

#include "MemoryModels.h"

#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

#include <algorithm>
#include <cmath>

namespace Host {

using namespace McTestRegs;

namespace {
// The generator's state moves by this for every draw, whatever the draw.
constexpr uint64_t kSplitMixIncrement = 0x9E3779B97F4A7C15ull;
uint64_t SplitMix(uint64_t &State) {
  uint64_t Z = (State += kSplitMixIncrement);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return Z ^ (Z >> 31);
}
double Uniform(uint64_t &State, double Low, double High) {
  return Low + (High - Low) * double(SplitMix(State) >> 11) / double(1ull << 53);
}
uint64_t Hash(uint64_t H, uint64_t Value) { return (H ^ Value) * 0x100000001B3ull; }
// A difference of two 7-bit circular values, -64..63.
int32_t Circular(int32_t Difference) { return ((Difference + 64) % 128 + 128) % 128 - 64; }
int32_t Signed(uint64_t Value, uint32_t Bits) {
  int32_t V = int32_t(Value & ((1u << Bits) - 1));
  return V >= int32_t(1u << (Bits - 1)) ? V - int32_t(1u << Bits) : V;
}
// The DRAM's VrefDQ offset of an MR6 code (range bit 6).
double Mr6Offset(uint32_t Code) { return (Code & 0x40) ? double(Code & 0x3F) - 36.0 : double(Code & 0x3F) - 13.0; }

// The excess of a point on neither the centre nor deeper than the early-out
// below: R less the edge's distance along the ray through the point.
[[gnu::noinline]] double RayExcess(double X, double Y, double A, double B, double R2) {
  double R = std::sqrt(R2);
  double Ux = X / R, Uy = Y / R;
  double Edge = 1.0 / std::sqrt((Ux / A) * (Ux / A) + (Uy / B) * (Uy / B));
  return R - Edge;
}
// Steps beyond the edge of an ellipse with half axes A (x) and B (y), measured
// along the ray from the centre through the point; negative inside. A point
// more than Depth steps inside answers -Depth: its callers look no deeper, and
// most points of a sweep lie there, so they take no square root (and, inlined
// in the test engine's bit loop, no call).
inline double EllipseExcess(double X, double Y, double A, double B, double Depth) {
  if (A <= 0 || B <= 0) return 1e3;
  double R2 = X * X + Y * Y;
  if (R2 == 0) return -std::min(A, B);
  // The ellipse holds the circle of its shorter half axis: a point that deep
  // inside the circle lies deeper than Depth along every ray (no division).
  const double Inner = std::min(A, B) - Depth;
  if (Inner > 0 && R2 <= Inner * Inner) return -Depth;
  // With Q = (X/A)^2 + (Y/B)^2 the excess is R (1 - 1/sqrt(Q)), at most -Depth
  // when R (1 - sqrt(Q)) >= sqrt(Q) Depth; squared twice, with both sides
  // kept non-negative, that reads as below.
  double Qx = X / A, Qy = Y / B;
  double Q = Qx * Qx + Qy * Qy;
  if (Q < 1) {
    double L = (1 + Q) * R2 - Q * Depth * Depth;
    if (L >= 0 && L * L >= 4 * Q * R2 * R2) return -Depth;
  }
  return RayExcess(X, Y, A, B, R2);
}
// Deeper inside than this no noise brings a lane to its first error (errors
// start 2/3 step inside the edge, the noise moves it 0.2 step at most), and
// the margin keeps rounding away from that decision.
constexpr double kErrorFreeDepth = 0.9;
// Errors per loop stop growing this many steps beyond an edge (4 x 8^12, exact).
constexpr double kSaturatedExcess = 12;
constexpr double kSaturatedErrors = 4.0 * 68719476736.0;
// A lane's error count of a run: its errors per loop over the loops, rounded, up to what a counter holds.
uint64_t ErrorCount(double PerLoop, uint32_t Loops) {
  return uint64_t(std::min(PerLoop * Loops + 0.5, double(kErrorCountMask)));
}
}  // namespace

double DramEyeModel::ErrorsPerLoop(double Excess) {
  if (Excess <= -2.0 / 3.0) return 0;
  if (Excess >= kSaturatedExcess) return kSaturatedErrors;
  return 4.0 * std::pow(8.0, Excess);
}

ElectricalFactors DramEyeModel::CachedLaneFactors(const MemoryControllerModel &Mc, const ElectricalOptimum &Opt,
                                                  uint32_t Channel, uint32_t Rank, uint32_t Byte,
                                                  const LaneCodeMoves &Moves, uint32_t Tx, uint32_t Rx) {
  LaneFactorEntry &Entry = mLaneFactors[Channel][Rank][Byte];
  // The lane's own registers are read again only after a write to them.
  const bool WordsStand = Entry.Valid && Entry.Writes == mElectricalWrites;
  LaneInputs In = WordsStand ? Entry.In : ReadLaneWords(Mc, Channel, Byte);
  SetRankInputs(In, Mc.Dram[Channel][Rank], Tx, Rx, Moves);
  if (!Entry.Valid || !(Entry.In == In) || !(Entry.Optimum == Opt)) {
    Entry.Factors = FactorsOf(SettingsOf(In, Opt.Type), Opt);
    Entry.In = In;
    Entry.Optimum = Opt;
    Entry.Valid = true;
  }
  Entry.Writes = mElectricalWrites;
  return Entry.Factors;
}

const CompCodes &DramEyeModel::CachedCompCodes(const MemoryControllerModel &Mc) {
  if (mCompWrites != mElectricalWrites) {
    mComp = ReadCompCodes(Mc);
    mCompWrites = mElectricalWrites;
  }
  return mComp;
}

double DramEyeModel::Noise() { return Uniform(mNoiseState, -0.2, 0.2); }

double DramEyeModel::Settled(double Excess) {
  mNoiseState += kSplitMixIncrement;
  return Excess;
}

double DramEyeModel::Noisy(double Excess, double Depth) { return Excess <= -Depth ? Settled(Excess) : Excess + Noise(); }

bool DramEyeModel::IsStuckHigh(uint8_t Channel, uint8_t Rank, uint8_t Byte) const {
  for (const Closed &C : StuckHighStrobes) {
    if (C.Channel == Channel && C.Rank == Rank && C.Byte == Byte) return true;
  }
  return false;
}

bool DramEyeModel::IsClosed(uint8_t Channel, uint8_t Rank, uint8_t Byte, uint8_t Bit) const {
  for (const Closed &C : ClosedLanes) {
    if (C.Channel == Channel && C.Rank == Rank && C.Byte == Byte && (C.Bit == Bit || C.Bit >= 8)) return true;
  }
  return false;
}

double DramEyeModel::ClockMove(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte) {
  // LPDDR3 clocks each byte with the field of the sub-channel its lane is wired to.
  return FieldMove(Mc, Channel, Lpddr3 ? SubChannelOf(Channel, Byte) : Rank);
}

double DramEyeModel::FieldMove(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Field) {
  uint32_t Word = uint32_t(Mc.Get(kClockTiming + McTestRegs::kTimingChannelStride * Channel, 4));
  // The code is a phase within one clock: a move through 0 or 127 wraps to
  // the same clock edges, one whole clock over. The move is counted as the
  // phase from the command group (0x1408, out of reset at 64) plus that
  // group's own move, so a code and the group moved together, or a code moved
  // through the wrap, keep the data timings that move with them in step.
  int32_t Code = int32_t((Word >> (7 * Field)) & 0x7F);
  int32_t Group = int32_t(Mc.Get(kCommandTiming1 + McTestRegs::kTimingChannelStride * Channel, 4) & 0x7F);
  return double(Group - 64 + Circular(Code - Group));
}

double DramEyeModel::CommandFactorOf(const MemoryControllerModel &Mc, uint32_t Channel) const {
  if (!ElectricalSettings || !CompAnchor) return 1;
  return CommandFactorOf(ReadCompCodes(Mc), Channel);
}

double DramEyeModel::CommandFactorOf(const CompCodes &Now, uint32_t Channel) const {
  if (!ElectricalSettings || !CompAnchor) return 1;
  // A command is taken right only when every pin of it is: the set further
  // from the optimum decides.
  double Factor = 1;
  for (uint32_t Set = kCommandSetA; Set <= kCommandSetB; Set++) {
    std::array<int32_t, 3> Moves{};
    for (size_t K = 0; K < Moves.size(); K++) {
      Moves[K] = Now.Command[Channel][Set][K] - CompAnchor->Command[Channel][Set][K];
    }
    Factor = std::min(Factor, CommandFactor(Moves, Command[Channel]));
  }
  return Factor;
}

bool DramEyeModel::TakesCommands(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, double Factor) {
  if (Lpddr3) return true;
  const RankEye &E = Truth[Channel][Rank];
  uint32_t Word = uint32_t(Mc.Get(kClockTiming + McTestRegs::kTimingChannelStride * Channel, 4));
  // The code counts against the command group (0x1408, out of reset at 64):
  // moving both together keeps the rank taking commands.
  uint32_t Group = uint32_t(Mc.Get(kCommandTiming1 + McTestRegs::kTimingChannelStride * Channel, 4)) & 0x7F;
  double Code = double((Word >> (7 * Rank)) & 0x7F) - (double(Group) - 64);
  double Distance = std::fabs(std::fmod(Code - E.CommandCodeCentre + 320.0, 128.0) - 64);
  return Distance <= E.CommandCodeHalf * Factor;
}

bool DramEyeModel::BelowTurnaroundFloor(MemoryControllerModel &Mc, uint32_t Channel) {
  for (const TurnaroundFloor &F : TurnaroundFloors) {
    if (((Mc.Get(F.Register + kChannelStride * Channel, 4) >> F.Shift) & F.Mask) < F.Minimum) return true;
  }
  return false;
}

void DramEyeModel::Level(MemoryControllerModel &Mc, uint32_t Channel) {
  uint32_t Train = uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, 0, MchBarRegs::kDataLaneTrainControl), 4));
  uint32_t Rank = (Train >> McTrainingRegs::kLevelingRankShift) & 3;
  const RankEye &E = Truth[Channel][Rank];
  const DramRankModel &D = Mc.Dram[Channel][Rank];
  bool Leveling = E.Present && (Lpddr3 ? (D.LpddrMr[2] & 0x80) != 0 : (D.Mr[1] & 0x80) != 0);
  for (uint32_t Byte = 0; Byte < 9; Byte++) {
    if (Byte == 8 && !EccLane[Channel]) continue;
    uint32_t Value = 0;
    if (Leveling && !IsClosed(uint8_t(Channel), uint8_t(Rank), uint8_t(Byte), 8)) {
      uint32_t Tx = uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, Byte, TxRankTiming(Rank)), 4));
      double Strobe = double((Tx >> kTxStrobeShift) & kTxDelayMask) - ClockMove(Mc, Channel, Rank, Byte);
      double Phase = std::fmod(Strobe - (E.WriteLaunch[Byte] - 64) + 1280.0, 128.0);
      Value = Phase < 64 ? McTrainingRegs::kLevelingHigh + 8 : McTrainingRegs::kLevelingHigh / 4;
    }
    Mc.Set(MchBarRegs::DataLane(Channel, Byte, McTrainingRegs::kLaneFeedback), 4, Value);
  }
}

uint32_t DramEyeModel::ReadLatency(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const {
  const DramRankModel &Dram = Mc.Dram[Channel][Rank];
  if (Lpddr3) {
    // MR2 bits 3:0, the read and write latency set.
    static constexpr uint8_t kRead[16] = {0, 3, 0, 0, 6, 0, 8, 9, 10, 11, 12, 0, 14, 0, 16, 0};
    return kRead[Dram.LpddrMr[2] & 0xF];
  }
  uint32_t Mr0 = Dram.Mr[0];
  if (Ddr4) {
    // A12, A6-A4 and A2 of MR0.
    static constexpr uint8_t kCas[32] = {9,  10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 23, 17, 19, 21,
                                         25, 26, 27, 28, 29, 30, 31, 32, 0,  0,  0,  0,  0,  0,  0,  0};
    uint32_t Code = ((Mr0 >> 2) & 1) | ((Mr0 >> 4) & 7) << 1 | ((Mr0 >> 12) & 1) << 4;
    return kCas[Code];
  }
  // DDR3: A6-A4 with A2 choosing the upper half (5-11, then 12-16).
  uint32_t Low = (Mr0 >> 4) & 7;
  return (Mr0 & 4) ? 12 + Low : 4 + Low;
}

uint32_t DramEyeModel::LpddrWriteDataClock(uint8_t Mr2) {
  // MR2 bits 3:0 name the read and write latency pair; bit 6 picks the
  // second, longer write latency of the codes that have one.
  static constexpr uint8_t kSetA[16] = {0, 1, 0, 0, 3, 0, 4, 5, 6, 6, 6, 0, 8, 0, 8, 0};
  static constexpr uint8_t kSetB[16] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 9, 9, 0, 11, 0, 13, 0};
  uint32_t Wl = ((Mr2 & 0x40) ? kSetB : kSetA)[Mr2 & 0xF];
  return Wl == 0 ? 0 : Wl + 1;
}

uint32_t DramEyeModel::ControllerWriteClock(const MemoryControllerModel &Mc, uint32_t Channel) {
  uint32_t Word = uint32_t(Mc.Get(McTimingRegs::Ch(McTimingRegs::kReadWriteTiming, Channel), 4));
  return ((Word & McTimingRegs::kWriteDelayMask) >> McTimingRegs::kWriteDelayShift) + 2;
}

bool DramEyeModel::WriteLatencyMissed(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const {
  if (!WriteLatencyChecked || !Lpddr3 || !Truth[Channel][Rank].Present) return false;
  // Devices whose MR2 was never written (or lost to a reset) name no latency to miss.
  uint32_t Device = LpddrWriteDataClock(Mc.Dram[Channel][Rank].LpddrMr[2]);
  return Device != 0 && Device != ControllerWriteClock(Mc, Channel);
}

double DramEyeModel::DataArrival(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const {
  double Arrival = 2.0 * ReadLatency(Mc, Channel, Rank) + kFlightHalfClocks;
  if (Lpddr3) {
    // LPDDR3 devices send their strobe tDQSCK after the clock: whole clocks of it at the running rate.
    double Rate = RunningRate(Mc);
    if (Rate > 0) Arrival += 2.0 * std::round(kLpddrDqsckPs * Rate / 2e6);
  }
  return Arrival;
}

double DramEyeModel::RunningRate(const MemoryControllerModel &Mc) {
  uint64_t Clock = Mc.Get(MchBarRegs::kClockCurrent, 4);
  double Ratio = double((Clock & MchBarRegs::kClockRatioMask) | ((Clock & MchBarRegs::kClockRatioHigh) ? 0x10 : 0));
  double Reference = ((Clock >> MchBarRegs::kClockReferenceShift) & 1) ? 200.0 : 800.0 / 3;
  if (Clock & MchBarRegs::kClockHalfStep) Ratio = Ratio + 0.5;
  return Ratio * Reference;
}

std::array<std::array<uint32_t, 4>, 4> DramEyeModel::TurnaroundFloorsOf(const MemoryControllerModel &Mc,
                                                                         uint32_t Channel) const {
  const ChannelSpacing &S = Spacing[Channel];
  double Rate = RunningRate(Mc);
  double TckNs = Rate > 0 ? 2000.0 / Rate : 1;
  auto Clocks = [&](double Ns) { return uint32_t(std::ceil(Ns / TckNs - 1e-9)); };
  uint32_t Rank = 0;
  while (Rank < 3 && !Truth[Channel][Rank].Present) Rank++;
  const DramRankModel &Dram = Mc.Dram[Channel][Rank];
  int32_t Cl = int32_t(ReadLatency(Mc, Channel, Rank));
  uint32_t CwlCode = (Dram.Mr[2] >> 3) & 7;
  int32_t Cwl = Ddr4 ? int32_t(CwlCode < 4 ? 9 + CwlCode : 14 + 2 * (CwlCode - 4)) : int32_t(5 + CwlCode);
  constexpr int32_t kBurst = 4;
  int32_t Bus = int32_t(S.Bus);
  uint32_t Ccd = Ddr4 ? std::max<uint32_t>(4, Clocks(S.CcdLongNs)) : 4;
  int32_t WtrShort = int32_t(Clocks(Ddr4 ? S.WtrShortNs : S.WtrLongNs)), WtrLong = int32_t(Clocks(S.WtrLongNs));
  auto AtLeast1 = [](int32_t V) { return uint32_t(std::max(1, V)); };
  uint32_t ReadToWrite = AtLeast1(Cl - Cwl + kBurst + Bus + 1), WriteToRead = AtLeast1(Cwl - Cl + kBurst + Bus);
  std::array<std::array<uint32_t, 4>, 4> F{};
  F[McTimingRegs::kReadToRead] = {Ccd, 4, uint32_t(kBurst + Bus), uint32_t(kBurst + Bus + 1)};
  F[McTimingRegs::kReadToWrite] = {ReadToWrite, ReadToWrite, ReadToWrite, ReadToWrite + 1};
  F[McTimingRegs::kWriteToRead] = {AtLeast1(Cwl + kBurst + WtrLong), AtLeast1(Cwl + kBurst + WtrShort), WriteToRead, WriteToRead};
  F[McTimingRegs::kWriteToWrite] = {Ccd, 4, uint32_t(kBurst + Bus + 1), uint32_t(kBurst + Bus + 1)};
  return F;
}

DramEyeModel::RankFrame DramEyeModel::FrameOf(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) {
  RankFrame F;
  int32_t RoundTrip = int32_t((Mc.Get(McTimingRegs::kRoundTripLatency + kChannelStride * Channel, 4) >> (8 * Rank)) & 0x7F);
  F.Io = int32_t((Mc.Get(McTimingRegs::kIoLatency + kChannelStride * Channel, 4) >> (4 * Rank)) & 0xF);
  // Each clock the command rate takes off the three of the training (1N, 2N;
  // field 3 is the 1N option) brings the data one clock (128 units) earlier.
  uint32_t RateField = uint32_t((Mc.Get(McTimingRegs::kDimmAttributes + kChannelStride * Channel, 4) &
                                 McTimingRegs::kCommandRateMask) >> McTimingRegs::kCommandRateShift);
  double Rate = RateField == 3 ? 1 : RateField + 1;
  F.Latency = 64.0 * (RoundTrip - F.Io - DataArrival(Mc, Channel, Rank));
  F.CommandRate = 128.0 * (3 - Rate);
  if (Lpddr3) {
    for (uint32_t Sub = 0; Sub < 2; Sub++) F.Clock[Sub] = FieldMove(Mc, Channel, Sub);
  } else {
    F.Clock[0] = ClockMove(Mc, Channel, Rank, 0);
  }
  return F;
}

double DramEyeModel::PositionIn(const RankFrame &F, uint32_t Channel, uint32_t Rank, uint32_t Byte, double RcvEn) const {
  // Before the first strobe-sampling test the receive enable alone (the
  // coarse search's frame); from then on counted against when the data come.
  if (!LatencyReference[Channel][Rank]) return RcvEn;
  // The training frame starts two latency units (one clock) ahead, so the
  // strobe's first high phase lies where the coarse sweeps look for it.
  // The receive enable counts from the rank's clock (DDR3/DDR4: a clock move
  // shifts the data timings with it). LPDDR3 counts from its byte's
  // sub-channel clock as it stood at the first strobe-sampling test: the
  // command/address training has moved those clocks before the receive
  // enable is trained, and later moves shift the data with them.
  uint32_t Sub = SubChannelOf(Channel, Byte);
  double Clock = Lpddr3 ? F.Clock[Sub] - SubChannelClockAtReference[Channel][Rank][Sub] : F.Clock[0];
  return RcvEn - Clock + F.Latency + F.CommandRate + 128.0;
}

double DramEyeModel::ReceivePosition(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                                     double RcvEn) {
  if (!LatencyReference[Channel][Rank]) return RcvEn;
  return PositionIn(FrameOf(Mc, Channel, Rank), Channel, Rank, Byte, RcvEn);
}

std::optional<double> DramEyeModel::ReadOutSlack(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank,
                                                 uint32_t Byte, double RcvEn) {
  if (!LatencyReference[Channel][Rank]) return std::nullopt;
  return SlackFrom(Mc, Channel, Rank, Byte, ReceivePosition(Mc, Channel, Rank, Byte, RcvEn) - RcvEn);
}

double DramEyeModel::SlackFrom(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, uint32_t Byte,
                               double ZeroPoint) const {
  int32_t Io = int32_t((Mc.Get(McTimingRegs::kIoLatency + kChannelStride * Channel, 4) >> (4 * Rank)) & 0xF);
  return SlackFrom(Io, Channel, Rank, Byte, ZeroPoint);
}

double DramEyeModel::SlackFrom(int32_t Io, uint32_t Channel, uint32_t Rank, uint32_t Byte, double ZeroPoint) const {
  // ZeroPoint is the receiver's zero delay point, in the frame of RcvEnCentre:
  // the round trip less the IO latency. The FIFO hands the data over the IO
  // latency (64 units each) and a fixed lead after it, that is at the round trip.
  double ReadOut = ZeroPoint + 64.0 * Io + kReadOutLead;
  // The burst is in once its four clocks of strobe (from 64 after the preamble's middle) have arrived.
  double BurstEnd = Truth[Channel][Rank].RcvEnCentre[Byte] + 64 + 512;
  return ReadOut - BurstEnd;
}

double DramEyeModel::ClockControlExcess(MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank, double CommandPins) {
  const RankEye &E = Truth[Channel][Rank];
  int32_t Own = int32_t(ClockMove(Mc, Channel, Rank, 0)) + 64;
  uint32_t Base = McTestRegs::kTimingChannelStride * Channel;
  auto Field = [&](uint32_t Register, uint32_t Index) { return int32_t((Mc.Get(Register + Base, 4) >> (7 * Index)) & 0x7F); };
  // Each window with every register that times it: the clock; the rank-group
  // control's two; the rank's control and its pin (DDR3 and DDR4: pin k carries rank k).
  struct Timed { size_t Window; int32_t Value; };
  const Timed Values[5] = {{0, Field(kCommandTiming1, 0)},
                           {1, Field(kCommandTiming2, 0)},
                           {1, Field(kCommandTiming2Pair, 0)},
                           {2, Field(kControlTiming, Rank)},
                           {2, Field(kControlTimingB, ControlPinField(Rank))}};
  double Excess = -1e3;
  for (const Timed &T : Values) {
    // The clock against the rank's commands is the command pins' window too.
    double Half = E.ClockControlHalf[T.Window] * EyeScale * (T.Window == 0 ? CommandPins : 1);
    double Distance = std::fabs(Circular(T.Value - Own) - E.ClockControlCentre[T.Window]) - Half;
    Excess = std::max(Excess, Distance);
  }
  return Excess;
}

double DramEyeModel::ReadVrefShift(const MemoryControllerModel &Mc, uint32_t Channel, uint32_t Rank) const {
  if (!ReadVrefFollowsTermination || !ReferencedToSupply) return 0;
  std::array<bool, 4> Present{};
  for (uint32_t R = 0; R < 4; R++) Present[R] = Truth[Channel][R].Present;
  uint8_t Type = Truth[Channel][Rank].Electrical[0].Type;
  double Others = OtherRanksTermination(Mc, Type, Channel, Rank, Present);
  double T = Others > 0 ? ReadTerminationOhms * Others / (ReadTerminationOhms + Others) : ReadTerminationOhms;
  double V = SupplyMillivolts;
  double Middle = V * (T + 98) / (T + 49) / 2;
  return 2 * (768 * Middle - 576 * V) / (4 * V);
}

void DramEyeModel::Seed(const std::string &Board, const std::vector<std::pair<uint8_t, SpdImage>> &Dimms) {
  Truth = {};
  EccLane = {};
  ReceiverVrefCentre = {};
  std::array<bool, 2> ReceiverCentred{};
  // The receivers' thresholds draw from a stream of their own per channel, so the eyes keep their seeds.
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    uint64_t ReceiverState = Hash(Hash(0xCBF29CE484222325ull, Channel), 0x5A3B);
    for (char C : Board) ReceiverState = Hash(ReceiverState, uint8_t(C));
    for (auto &Byte : ReceiverThreshold[Channel]) {
      for (double &T : Byte) T = Uniform(ReceiverState, 6, 10);
    }
  }
  uint64_t BoardHash = 0xCBF29CE484222325ull;
  for (char C : Board) BoardHash = Hash(BoardHash, uint8_t(C));
  mNoiseState = BoardHash;
  Command = {};
  CommandTuned = false;
  Spacing = {};
  for (const auto &[Address, Image] : Dimms) {
    if (Address < 0x50 || Address > 0x53) continue;
    uint8_t Channel = uint8_t((Address - 0x50) / 2), Slot = uint8_t((Address - 0x50) % 2);
    bool Ddr3 = Image[2] == 0x0B || Image[2] == 0xF1;
    Ddr4 = Image[2] == 0x0C;
    // Identity: manufacturer, date, serial and part number.
    size_t First = Ddr3 ? 117 : 320, Last = Ddr3 ? 145 : 348;
    uint64_t H = Hash(Hash(BoardHash, Channel), Slot);
    for (size_t I = First; I <= Last; I++) H = Hash(H, Image[I]);
    uint8_t Ranks = uint8_t(((Image[Ddr3 ? 7 : 12] >> 3) & 7) + 1);
    if ((Image[Ddr3 ? 8 : 13] >> 3) & 1) EccLane[Channel] = true;
    uint64_t State = H;
    // The electrical optima draw from streams of their own, so the eyes keep
    // their seeds: the DRAM side's from the DIMM's, the lanes' from the
    // channel's (the same whichever DIMMs the channel holds).
    uint64_t ElectricalState = Hash(H, 0xE1EC);
    SeedStream Electrical = [&](double Low, double High) { return Uniform(ElectricalState, Low, High); };
    uint8_t Type = Ddr4 ? 0 : Image[2] == 0x0B ? 1 : 2;
    Lpddr3 = Type == 2;
    SupplyMillivolts = Type == 1 ? 1350 : 1200;
    // The command pins of a channel, from a stream of their own: a step or
    // two of their sweeps either way of where the initialization leaves them
    // (a drive reference step moves the code by two, a slew cell by six), the
    // pad control a step either way.
    if (Ddr4 && ReferencedToSupply) {
      uint64_t CommandState = Hash(Hash(BoardHash, Channel), 0xC0DE);
      Command[Channel].Drive = 2 * std::round(Uniform(CommandState, -2, 1));
      Command[Channel].Slew = kCommandSlewStep * std::round(Uniform(CommandState, -1, 1));
      Command[Channel].Pad = std::round(Uniform(CommandState, -1, 1));
      CommandTuned = true;
    }
    uint64_t LaneState = Hash(Hash(BoardHash, Channel), 0xE1EC);
    SeedStream LaneStream = [&](double Low, double High) { return Uniform(LaneState, Low, High); };
    std::array<ElectricalOptimum, 9> LaneOptimum;
    for (ElectricalOptimum &O : LaneOptimum) O = SeedOptimum(LaneStream, Type);
    // The DRAMs' spacing rules from the SPD, and the board's bus turnaround (a stream of its own).
    if (Type != 2) {
      ChannelSpacing &Sp = Spacing[Channel];
      Sp.Valid = true;
      if (Ddr4) {
        Sp.CcdLongNs = 0.125 * Image[40] + 0.001 * int8_t(Image[117]);
        Sp.WtrShortNs = 0.125 * (((Image[43] & 0xF) << 8) | Image[44]);
        Sp.WtrLongNs = 0.125 * (((Image[43] >> 4) << 8) | Image[45]);
      } else {
        double Mtb = Image[11] != 0 ? double(Image[10]) / Image[11] : 0.125;
        Sp.WtrShortNs = Sp.WtrLongNs = Mtb * Image[26];
      }
      uint64_t BusState = Hash(Hash(BoardHash, Channel), 0xB05);
      Sp.Bus = Uniform(BusState, 0, 1) < 0.5 ? 1 : 2;
    }
    // Write launches and command windows draw from streams of their own too.
    uint64_t LaunchState = Hash(H, 0x1A0C);
    // The DRAM-side optima belong to the DIMM, the processor-side ones to each byte lane.
    // LPDDR3 terminates writes at 2133 MT/s and faster, on a processor that
    // drives its ODT (the devices' fastest rate: SPD tCKmin, 125 ps units
    // with a signed fine correction in ps).
    double TckPs = 125.0 * Image[18] + int8_t(Image[125]);
    bool LpddrTermination = LpddrOdtProcessor && TckPs > 0 && TckPs <= 938;
    ElectricalOptimum Dimm = SeedOptimum(Electrical, Type, LpddrTermination);
    // The read Vref sits at the controller, one per byte for every rank: the
    // ranks' centres differ a little. The bytes' centres lie close enough for
    // the one read Vref per channel of the early training to serve every byte
    // with the receivers' residual offsets on top.
    std::array<double, 9> ReadVrefOfByte{};
    for (double &V : ReadVrefOfByte) V = Uniform(State, -4, 4);
    // The receivers sit in the controller's lanes: their best read Vref is the channel's first DIMM's.
    if (!ReceiverCentred[Channel]) ReceiverVrefCentre[Channel] = ReadVrefOfByte;
    ReceiverCentred[Channel] = true;
    for (uint8_t R = 0; R < Ranks && 2 * Slot + R < 4; R++) {
      RankEye &E = Truth[Channel][2 * Slot + R];
      E.Present = true;
      E.CommandVrefCentre = Uniform(State, -8, 8);
      E.CommandVrefHalf = Uniform(State, 26, 34);
      // Fly-by: each byte launches a little later than the one before; the
      // leveling edge of a byte can fall in the next clock.
      double Launch = Uniform(LaunchState, 150, 330), Skew = Uniform(LaunchState, 2, 10);
      for (uint8_t Byte = 0; Byte < 9; Byte++) E.WriteLaunch[Byte] = Launch + Skew * Byte;
      E.CommandCodeCentre = 64 + Uniform(LaunchState, -8, 8);
      E.CommandCodeHalf = Uniform(LaunchState, 24, 32);
      // The clock and control windows draw from a stream of their own, so the eyes keep their seeds.
      uint64_t WindowState = Hash(Hash(H, 0xC10C), R);
      for (size_t K = 0; K < 3; K++) {
        E.ClockControlCentre[K] = Uniform(WindowState, -10, 10);
        E.ClockControlHalf[K] = Uniform(WindowState, 16, 22);
      }
      for (uint8_t Byte = 0; Byte < 9; Byte++) {
        double ReadCentre = 32 + Uniform(State, -6, 6), ReadHalf = 11 + Uniform(State, -2, 2);
        double ReadVref = ReadVrefOfByte[Byte] + Uniform(State, -1, 1), ReadVrefHalf = 24 + Uniform(State, -4, 4);
        double WriteCentre = 32 + Uniform(State, -6, 6), WriteHalf = 11 + Uniform(State, -2, 2);
        // DDR4 devices want their VrefDQ near what the first initialization
        // derives from the boards' termination (MR6 offset -16).
        double WriteVref = (Ddr4 ? Ddr4WriteVrefBase : 0) + Uniform(State, -6, 6), WriteVrefHalf = (Ddr4 ? 18 : 24) + Uniform(State, -3, 3);
        ElectricalOptimum &O = E.Electrical[Byte];
        O = LaneOptimum[Byte];
        O.RttWrite = Dimm.RttWrite;
        O.RttNom = Dimm.RttNom;
        O.RttPark = Dimm.RttPark;
        O.DramDriver = Dimm.DramDriver;
        E.RcvEnCentre[Byte] = 160 + Uniform(State, -40, 40);
        E.RcvEnHalf[Byte] = 24 + Uniform(State, -4, 4);
        for (uint8_t Bit = 0; Bit < 8; Bit++) {
          BitEye &L = E.Bit[Byte][Bit];
          L.ReadCentre = ReadCentre + Uniform(State, -2, 2);
          L.ReadHalfWidth = ReadHalf;
          L.ReadVrefCentre = ReadVref;
          L.ReadVrefHalf = ReadVrefHalf;
          L.WriteCentre = WriteCentre + Uniform(State, -2, 2);
          L.WriteHalfWidth = WriteHalf;
          L.WriteVrefCentre = WriteVref;
          L.WriteVrefHalf = WriteVrefHalf;
        }
      }
    }
  }
  // A channel with one DIMM leaves RTT_NOM off (nothing else terminates its
  // bus nominally): its DIMM wants it off.
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    bool Slot[2] = {Truth[Channel][0].Present || Truth[Channel][1].Present,
                    Truth[Channel][2].Present || Truth[Channel][3].Present};
    if (Slot[0] && Slot[1]) continue;
    for (RankEye &E : Truth[Channel]) {
      for (ElectricalOptimum &O : E.Electrical) O.RttNom = 400;
    }
  }
}

void DramEyeModel::SampleReceivers(MemoryControllerModel &Mc, uint32_t Channel) {
  for (uint32_t Byte = 0; Byte < 9; Byte++) {
    auto Lane = [&](uint32_t Register) { return uint32_t(Mc.Get(MchBarRegs::DataLane(Channel, Byte, Register), 4)); };
    uint32_t Control = Lane(McTimingRegs::kLaneControl);
    if ((Control & McTrainingRegs::kLaneSamplingMode) != McTrainingRegs::kLaneSamplingMode) continue;
    uint32_t Train = Lane(kLaneTrainControl);
    uint32_t Rank = (Train >> McTrainingRegs::kSampleRankShift) & 3;
    bool Offsets = (Train & McTrainingRegs::kSampleRead) != 0;
    // Sampling reads no DRAM data: where the terminations put the read eye's
    // middle (ReadVrefShift) plays no part. Counting it here would train its
    // value into the settings, which then carry it into every read on top of
    // the read's own shift.
    double ReadVref = 2.0 * Signed(Lane(RxRankTiming(Rank)) >> kRxVrefShift, 6) +
                      (Offsets ? Signed(Lane(kLaneTrainOffsets) >> kOffReadVrefShift, 7) : 0);
    uint32_t Settings = Lane(MchBarRegs::DataLaneRxPerBit(Rank)), Value = 0;
    for (uint32_t Bit = 0; Bit < 9; Bit++) {
      uint32_t Setting = Bit < 8 ? (Settings >> (4 * Bit)) & 0xF
                                 : (Control & McTrainingRegs::kLaneStrobeOffsetMask) >> McTrainingRegs::kLaneStrobeOffsetShift;
      if (double(Setting) < ReceiverThresholdAt(Channel, Byte, Bit, ReadVref)) Value |= 1u << Bit;
    }
    Mc.Set(MchBarRegs::DataLane(Channel, Byte, McTrainingRegs::kLaneFeedback), 4, Value);
  }
}

void DramEyeModel::ClearChannelResults(MemoryControllerModel &Mc, uint32_t Channel) {
  for (uint32_t N = 0; N < 9; N++) Mc.Set(ErrorCounter(Channel, N), 4, 0);
  Mc.Set(Ch(kLaneFailLow, Channel), 4, 0);
  Mc.Set(Ch(kLaneFailHigh, Channel), 4, 0);
  Mc.Set(Ch(kLaneFailEcc, Channel), 8, 0);
}

uint32_t DramEyeModel::StrobeSample(uint32_t Channel, uint8_t Rank, uint8_t Byte, double Position, double Centre) const {
  if (IsClosed(uint8_t(Channel), Rank, Byte, 8)) return 0;
  // The strobe arrives 64 units after the preamble's middle and is high
  // for the first half of each of the burst's four clocks.
  double Since = Position - (Centre + 64);
  bool High = (Since >= 0 && Since < 512 && std::fmod(Since, 128.0) < 64) || IsStuckHigh(uint8_t(Channel), Rank, Byte);
  return High ? 2 * McTrainingRegs::kFeedbackHigh : McTrainingRegs::kFeedbackHigh / 4;
}

uint64_t DramEyeModel::PublishChannelErrors(MemoryControllerModel &Mc, uint32_t Channel,
                                            std::array<uint64_t, 9> &ByteErrors, std::array<uint8_t, 9> &BitFails) {
  if (InjectedErrors[Channel] != 0) {
    ByteErrors[0] += InjectedErrors[Channel];
    BitFails[0] |= 1;
  }
  uint64_t Total = 0;
  for (uint64_t E : ByteErrors) Total += E;
  for (uint32_t N = 0; N < 9; N++) {
    uint32_t Selection = uint32_t(Mc.Get(ErrorCounterSelect(Channel, N)));
    uint64_t Add = 0;
    if (Selection & kErrorSelectLaneOnly) {
      uint32_t Byte = Selection & 0x7F;
      Add = Byte < 9 ? ByteErrors[Byte] : 0;
    } else if (N == 0) {
      Add = Total;
    }
    uint64_t Count = std::min<uint64_t>((Mc.Get(ErrorCounter(Channel, N)) & kErrorCountMask) + Add, kErrorCountMask);
    Mc.Set(ErrorCounter(Channel, N), 4, Count);
  }
  uint32_t Low = 0, High = 0, ByteFail = 0;
  for (uint32_t Byte = 0; Byte < 8; Byte++) (Byte < 4 ? Low : High) |= uint32_t(BitFails[Byte]) << (8 * (Byte % 4));
  for (uint32_t Byte = 0; Byte < 9; Byte++) ByteFail |= BitFails[Byte] ? 1u << Byte : 0;
  Mc.Set(Ch(kLaneFailLow, Channel), 4, Mc.Get(Ch(kLaneFailLow, Channel)) | Low);
  Mc.Set(Ch(kLaneFailHigh, Channel), 4, Mc.Get(Ch(kLaneFailHigh, Channel)) | High);
  uint64_t Ecc = Mc.Get(Ch(kLaneFailEcc, Channel), 8) | BitFails[8] | (uint64_t(ByteFail) << kByteFailShift);
  Mc.Set(Ch(kLaneFailEcc, Channel), 8, Ecc);
  return Total;
}

void DramEyeModel::Run(MemoryControllerModel &Mc, bool Clear, double Reach) {
  Runs++;
  // Every lane of the run reads the same comp codes.
  const CompCodes Comp = CachedCompCodes(Mc);
  if (AnchorDue(Mc.Comp.Cycles)) CompAnchor = Comp;
  auto Reg = [&](uint64_t Offset, uint32_t Width = 4) { return Mc.Get(Offset, Width); };
  // Error flags accumulate like the counters until a clearing start; done flags are per run.
  uint32_t Status = uint32_t(Reg(kTestStatus)) & (Clear ? ~0x30003u : ~0x30000u);
  const LaneCodeMoves CodeMoves = CodeMovesOf(Mc, Comp);
  // Deeper inside its window than this an eye's term makes no error whatever the noise.
  const double Depth = kErrorFreeDepth + Reach;
  // Closed lanes are a test's knob: most runs have none to look up per bit.
  const bool AnyClosed = !ClosedLanes.empty();
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    if (Clear) ClearChannelResults(Mc, Channel);
    if ((Reg(TestControl(Channel)) & kTestControlEnable) == 0) continue;
    if (!DoneNeverSet) Status |= 1u << (kTestDoneShift + Channel);
    uint32_t Loops = uint32_t(Reg(TestLoopCount(Channel)));
    if (Loops == 0) Loops = 1;
    uint32_t Map = uint32_t(Reg(TestRankMap(Channel)));
    uint32_t Slots = uint32_t((Reg(TestWrapAddress(Channel), 8) >> kRankSlotShift) & 7) + 1;
    std::array<uint64_t, 9> ByteErrors{};
    std::array<uint8_t, 9> BitFails{};
    uint32_t Generator = uint32_t(Reg(kVrefGenerator));
    uint32_t CommandField = (CommandVrefPerChannel && Channel == 1 ? Generator >> 7 : Generator) & 0x7F;
    bool Floored = !TurnaroundFloors.empty() && BelowTurnaroundFloor(Mc, Channel);
    // The turnarounds the run's traffic crosses: same rank always, a second
    // rank of a DIMM or a rank of the other DIMM when the map holds one.
    bool ReadsCollide = false, WritesCollide = false;
    if (TurnaroundsFromTimings && Spacing[Channel].Valid && !Lpddr3) {
      uint32_t DimmRanks[2] = {0, 0};
      for (uint32_t Slot = 0; Slot < Slots; Slot++) DimmRanks[((Map >> (4 * Slot)) & 3) / 2] |= 1u << ((Map >> (4 * Slot)) & 1);
      bool OtherRank = DimmRanks[0] == 3 || DimmRanks[1] == 3, OtherDimm = DimmRanks[0] != 0 && DimmRanks[1] != 0;
      std::array<std::array<uint32_t, 4>, 4> Floor = TurnaroundFloorsOf(Mc, Channel);
      for (uint32_t Kind = 0; Kind < 4; Kind++) {
        uint32_t Word = uint32_t(Reg(McTimingRegs::Turnaround(Kind) + kChannelStride * Channel));
        bool Short = false;
        for (uint32_t Field = 0; Field < 4; Field++) {
          if ((Field == 2 && !OtherRank) || (Field == 3 && !OtherDimm)) continue;
          uint32_t Mask = Kind == McTimingRegs::kWriteToRead && Field == 0 ? McTimingRegs::kWriteToReadSameGroupMask
                                                                           : McTimingRegs::kTurnaroundFieldMask;
          Short = Short || ((Word >> (8 * Field)) & Mask) < Floor[Kind][Field];
        }
        if (!Short) continue;
        if (Kind == McTimingRegs::kReadToRead || Kind == McTimingRegs::kWriteToRead) ReadsCollide = true;
        else WritesCollide = true;
      }
    }
    // The test's stress on the data eyes and the command windows.
    double DataStress = ((Reg(Ch(kAddressStep, Channel)) >> 16) & 0x3F) != 0 ? kRandomDataStress : 1;
    double CommandStress = 1;
    if (Reg(Ch(kCommandPatternEnable, Channel)) & 1) {
      DataStress *= kCommandNoiseStress;
      CommandStress = kCommandPatternStress;
    }
    uint32_t Coarse = uint32_t(Reg(McTimingRegs::kOdtPattern + kChannelStride * Channel));
    const double CommandPins = CommandFactorOf(Comp, Channel) * CommandStress;
    for (uint32_t Slot = 0; Slot < Slots; Slot++) {
      uint8_t Rank = uint8_t((Map >> (4 * Slot)) & 3);
      const RankEye &E = Truth[Channel][Rank];
      // A rank that cannot take commands answers nothing.
      bool Live = E.Present && TakesCommands(Mc, Channel, Rank, CommandPins);
      double CommandExcess = E.Present ? Noisy(std::fabs(Signed(CommandField, 7) - E.CommandVrefCentre) -
                                                   E.CommandVrefHalf * EyeScale * CommandPins,
                                               Depth)
                                       : 1e3;
      double ControlExcess =
          ClockControlWindows && E.Present && !Lpddr3 ? Noisy(ClockControlExcess(Mc, Channel, Rank, CommandPins), Depth) : -1e3;
      double VrefShift = E.Present ? ReadVrefShift(Mc, Channel, Rank) : 0;
      // The rank's read frame, the same for each of its bytes.
      const RankFrame Frame = FrameOf(Mc, Channel, Rank);
      const bool WritesLost = WritesCollide || WriteLatencyMissed(Mc, Channel, Rank);
      for (uint8_t Byte = 0; Byte < 9; Byte++) {
        if (Byte == 8 && !EccLane[Channel]) continue;
        auto Lane = [&](uint32_t Register) { return uint32_t(Reg(MchBarRegs::DataLane(Channel, Byte, Register))); };
        uint32_t Rx = Lane(RxRankTiming(Rank)), Tx = Lane(TxRankTiming(Rank));
        uint32_t Offsets = Lane(kLaneTrainOffsets), Select = (Lane(kLaneTrainControl) >> kLaneRankSelectShift) & 0xF;
        bool ForRank = ((Select >> 2) & 3) == Rank;
        bool ReadOffsets = ForRank && (Select & 1), WriteOffsets = ForRank && (Select & 2);
        double RcvEn = double(Rx & kRxRcvEnMask) + (ReadOffsets ? Signed(Offsets >> kOffRcvEnShift, 6) : 0);
        double Strobe = (double((Rx >> kRxStrobeAShift) & 0x3F) + double((Rx >> kRxStrobeBShift) & 0x3F)) / 2 +
                        (ReadOffsets ? Signed(Offsets >> kOffReadShift, 6) : 0);
        // The read Vref is the lane's, whichever rank is read: its training
        // offset applies to every rank while the lane's read offsets are on.
        double ReadVref = 2.0 * Signed(Rx >> kRxVrefShift, 6) + ((Select & 1) ? Signed(Offsets >> kOffReadVrefShift, 7) : 0);
        double WriteDelay = double(Tx & kTxDelayMask) - double((Tx >> kTxStrobeShift) & kTxDelayMask) +
                            (WriteOffsets ? Signed(Offsets >> kOffWriteShift, 6) - Signed(Offsets >> kOffStrobeShift, 6) : 0);
        // The strobe launches with its training offset, as DQ does: moving both
        // keeps the write's data centred on its strobe but not the strobe on
        // the DRAM's clock.
        double Launch = 128.0 * ((Coarse >> (2 * Rank)) & 3) + double((Tx >> kTxStrobeShift) & kTxDelayMask) +
                        (WriteOffsets ? Signed(Offsets >> kOffStrobeShift, 6) : 0) - ClockMoveIn(Frame, Channel, Byte);
        double LaunchExcess = WriteCycles ? (std::fabs(Launch - E.WriteLaunch[Byte]) - kWriteLaunchTolerance) / 4 : -1e3;
        double WriteVref = Ddr4 ? Mr6Offset(Mc.Dram[Channel][Rank].VrefCode[Byte])
                                : Signed(Generator >> (Channel == 0 ? 14 : 7), 7);
        uint32_t RxBits = Lane(RxRankPerBit(Rank)), TxBits = Lane(TxRankPerBit(Rank));
        const uint32_t ReceiverSettings = ReceiverOffsetsMatter ? Lane(PerBit3(Rank)) : 0;
        ElectricalFactors F;
        if (ElectricalSettings && Live) F = CachedLaneFactors(Mc, E.Electrical[Byte], Channel, Rank, Byte, CodeMoves, Tx, Rx);
        F.Read *= DataStress;
        F.Write *= DataStress;
        uint32_t Control = Lane(McTimingRegs::kLaneControl);
        bool Sample = (Control & McTrainingRegs::kLaneSampleStrobe) != 0;
        bool Compare = (Control & McTrainingRegs::kLaneComparePattern) != 0;
        if (Slot == 0 && Sample && !Compare && Live && !LatencyReference[Channel][Rank]) {
          int32_t RoundTrip = int32_t((Reg(McTimingRegs::kRoundTripLatency + kChannelStride * Channel) >> (8 * Rank)) & 0x7F);
          int32_t Io = int32_t((Reg(McTimingRegs::kIoLatency + kChannelStride * Channel) >> (4 * Rank)) & 0xF);
          LatencyReference[Channel][Rank] = RoundTrip - Io;
          for (uint32_t Sub = 0; Sub < 2; Sub++) SubChannelClockAtReference[Channel][Rank][Sub] = FieldMove(Mc, Channel, Sub);
        }
        double Position = PositionIn(Frame, Channel, Rank, Byte, RcvEn);
        // A read handed over before its burst is in returns the FIFO's stale entries.
        bool Stale = LatencyReference[Channel][Rank] && SlackFrom(Frame.Io, Channel, Rank, Byte, Position - RcvEn) < 0;
        // LPDDR3: the byte's devices take commands while the rank's control and
        // the byte's clock sub-channel's CA timings lie inside their windows.
        double LaneControlExcess = ClockControlWindows && Lpddr3 && E.Present ? Noisy(Mc.Ca.Excess(Mc, Channel, Rank, Byte), Depth)
                                                                             : ControlExcess;
        double RcvExcess = Live ? Noisy((std::fabs(Position - E.RcvEnCentre[Byte]) - E.RcvEnHalf[Byte] * EyeScale) / 4, Depth)
                                : 1e3;
        bool PatternSeen = Live && (Reg(McTrainingRegs::Ch(McTrainingRegs::kMprControl, Channel)) &
                                         McTrainingRegs::kMprMode) != 0;
        // The byte's own terms, the same for each of its bits.
        const double RcvErrors = ErrorsPerLoop(RcvExcess + Reach), CommandErrors = ErrorsPerLoop(CommandExcess + Reach),
                     ControlErrors = ErrorsPerLoop(LaneControlExcess + Reach);
        // What each bit's eyes share: their heights' factors and the read Vref
        // against the rank's move; and what a bit whose own eyes make no error
        // counts, the byte's terms alone (most bits of most runs).
        const double ReadHeight = HeightFactor(F.Read), WriteHeight = HeightFactor(F.Write);
        const double ReadVrefAt = ReadVref - VrefShift;
        const uint64_t ByteTermsCount = ErrorCount(RcvErrors + CommandErrors + ControlErrors, Loops);
        for (uint8_t Bit = 0; Bit < 8; Bit++) {
          const BitEye &L = E.Bit[Byte][Bit];
          uint64_t Count = 0;
          const bool LaneClosed = AnyClosed && IsClosed(uint8_t(Channel), Rank, Byte, Bit);
          if (!Live || Floored || LaneClosed) {
            Count = ErrorCount(ErrorsPerLoop(40), Loops);
          } else {
            double RxDeskew = 8.0 - double((RxBits >> (4 * Bit)) & 0xF);
            double TxDeskew = double((TxBits >> (4 * Bit)) & 0xF) - 8.0;
            const double Receiver =
                ReceiverOffsetsMatter ? ReceiverResidual(Channel, Byte, Bit, (ReceiverSettings >> (4 * Bit)) & 0xF) : 0;
            // Colliding accesses, and LPDDR3 writes sent at a write latency the
            // devices do not expect, fail whatever the eye.
            double Read = ReadsCollide ? Settled(40)
                                       : Noisy(EllipseExcess(Strobe + RxDeskew - L.ReadCentre, ReadVrefAt + Receiver - L.ReadVrefCentre,
                                                             L.ReadHalfWidth * EyeScale * F.Read,
                                                             L.ReadVrefHalf * EyeScale * ReadHeight, Depth),
                                               Depth);
            double Write = WritesLost ? Settled(40)
                                      : Noisy(EllipseExcess(WriteDelay + TxDeskew - L.WriteCentre, WriteVref - L.WriteVrefCentre,
                                                            L.WriteHalfWidth * EyeScale * F.Write,
                                                            L.WriteVrefHalf * EyeScale * WriteHeight, Depth),
                                              Depth);
            Write = std::max(Write, LaunchExcess);
            if (WritesLost) Write = 40;
            // Stale data reaches the controller's checker; the lane's own MPR
            // compare (below) looks at the bits as they are sampled.
            const double ReadErrors = ErrorsPerLoop((Stale ? 40 : Read) + Reach), WriteErrors = ErrorsPerLoop(Write + Reach);
            Count = ReadErrors == 0 && WriteErrors == 0
                        ? ByteTermsCount
                        : ErrorCount(ReadErrors + WriteErrors + RcvErrors + CommandErrors + ControlErrors, Loops);
            // The MPR pattern comes back through the read path alone.
            if (Read >= 0) PatternSeen = false;
          }
          if (!Live || LaneClosed) PatternSeen = false;
          if (Count != 0) {
            ByteErrors[Byte] += Count;
            BitFails[Byte] |= uint8_t(1u << Bit);
          }
        }
        if (Slot == 0 && Sample) {
          const uint32_t Value = Compare ? (PatternSeen ? 1 : 0)
                                         : Live ? StrobeSample(Channel, Rank, Byte, Position, E.RcvEnCentre[Byte]) : 0;
          Mc.Set(MchBarRegs::DataLane(Channel, Byte, McTrainingRegs::kLaneFeedback), 4, Value);
        }
      }
    }
    if (PublishChannelErrors(Mc, Channel, ByteErrors, BitFails) != 0) Status |= 1u << Channel;
  }
  Mc.Set(kTestStatus, 4, Status);
}

}  // namespace Host
