/** @file
  The PCIe graphics ports' links, lane margins and link-error counters.
**/
#include "PegModels.h"

#include <Devices/Hub/HubModels.h>
#include <Register/AddressMap.h>
#include <Register/GpioRegs.h>
#include <Register/LinkPhyRegs.h>
#include <Register/PegPortRegs.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace Host {

using namespace PegPortRegs;

namespace {

// The offset fields each step of the lane offset table sets: {A, B, C}.
struct OffsetFields {
  uint8_t A, B, C;
};
// Row K stands for (K + 1) * 100 offset units, so the order of the rows carries meaning: {123, 5,
// 0} at index 4 is 500 units. A alone does not identify a row, since 168 appears at index 6 and
// again at index 14.
constexpr OffsetFields kOffsetSteps[24] = {
    {40, 1, 0},   {60, 2, 0},   {68, 3, 0},   {104, 4, 0},  {123, 5, 0},  {144, 7, 0},  {168, 8, 0},  {187, 8, 0},
    {213, 11, 0}, {221, 12, 0}, {238, 11, 0}, {134, 15, 1}, {147, 17, 1}, {153, 14, 1}, {168, 17, 1}, {177, 16, 1},
    {191, 20, 1}, {198, 19, 1}, {205, 20, 1}, {216, 22, 1}, {227, 24, 1}, {243, 29, 1}, {246, 24, 1}, {248, 23, 1},
};

// Transmitter presets P0-P9: pre- and post-cursor in thousandths of the full swing.
constexpr std::pair<int, int> kPresetRatios[kPegPresets] = {{0, 250}, {0, 167}, {0, 200}, {0, 125}, {0, 0},
                                                           {100, 0}, {125, 0}, {100, 200}, {125, 125}, {166, 0}};
// Used twice: OnReset gives it to every lane, and PresetOfCoefficients starts its search from it.
constexpr uint8_t kResetPreset = 7;

// Rounds halves up in integer arithmetic, for inputs that are not negative. A full swing of 48
// with 167 thousandths gives 8016 and so 8; with 166 it gives 7968, which rounds up to 8 as well.
int Rounded(int FullSwing, int Thousandths) {
  int Product = FullSwing * Thousandths;
  return Product / 1000 + (Product % 1000 >= 500 ? 1 : 0);
}

// Turns a code into a signed weight so that two codes can be compared by distance. For 0x8A0 the
// fields are 2 and 1 and the low nibble is 0, so the weight is (2 + 2 * 1) * 40 = 160. The same
// code without bit 11 weighs -160.
int CodeWeight(uint16_t Code) {
  int W = (((Code >> 4) & 7) + 2 * ((Code >> 7) & 0xF)) * 40 + (Code & 0xF) * 15;
  return (Code & 0x800) ? W : -W;
}

// Treats both ranges as half-open, so ranges that merely touch do not overlap. A four-byte access
// at 0x10 overlaps a two-byte register at 0x12, but not one at 0x14.
bool Overlaps(uint32_t Register, uint32_t Width, uint32_t Target, uint32_t TargetWidth) {
  return Register < Target + TargetWidth && Target < Register + Width;
}

// The highest enable bit decides and the bits below it are ignored: 0x0F and 0x08 both give eight
// lanes. An empty mask gives 0, which Train turns into a link that is down.
uint8_t WidthOfMask(uint32_t Mask) {
  Mask &= kLaneEnableAll;
  if (Mask & 0x10) return 16;
  if (Mask & 0x08) return 8;
  if (Mask & 0x04) return 4;
  if (Mask & 0x02) return 2;
  return Mask ? 1 : 0;
}

PegComplexModel *gCurrentPeg = nullptr;

}  // namespace

PegComplexModel *PegComplexModel::Current() { return gCurrentPeg; }

PegComplexModel::~PegComplexModel() {
  // A model built later may have taken the pointer over; the test keeps the end of an older model
  // from clearing it.
  if (gCurrentPeg == this) gCurrentPeg = nullptr;
}

// Shows the speed from the last training, not the lower one that Refresh reports for a degraded
// link. The counting time reaches up to the last Settle, which a const method cannot call.
std::string PegComplexModel::Summary() const {
  std::string Text = "PEG links:";
  for (int P = 0; P < 3; P++) {
    if (PortWidth(P) == 0) continue;
    Text += " port " + std::to_string(P) + " ";
    Text += mLink[P].Up ? "x" + std::to_string(mLink[P].Width) + " gen " + std::to_string(mLink[P].Speed) : "down";
    Text += ",";
  }
  Text += " error counters ran " + std::to_string(mCountingNs / 1000000) + " ms";
  return Text;
}

std::array<std::array<int16_t, kPegPresets>, kPegLanes> PegBoardSettings::DefaultLaneMargins() {
  std::array<std::array<int16_t, kPegPresets>, kPegLanes> M{};
  for (size_t L = 0; L < kPegLanes; L++) {
    // The formula spreads the ordinary presets over 400 to 600 units: lane 0 with preset 1 gets
    // 400 + 50 * 3 = 550. The three assignments below then overwrite presets 7, 8 and 4.
    for (size_t P = 0; P < kPegPresets; P++) M[L][P] = int16_t(400 + 50 * ((P * 3 + L) % 5));
    // Presets 7 and 8 vary with different periods, so the better one depends on the lane: lane 0
    // has 900 against 1000, while lane 11 has 940 against 910.
    M[L][7] = int16_t(900 + 20 * (L % 3));
    M[L][8] = int16_t(1000 - 30 * (L % 4));
    M[L][4] = 0;
  }
  return M;
}

PegComplexModel::PegComplexModel(Machine &M, const PegBoardSettings &S, PciFunctionModel *Ports[3],
                                 const bool Cards[3], SidebandWindow &Sideband)
    : Device("peg-links"), mMachine(M), mS(S) {
  gCurrentPeg = this;
  for (int P = 0; P < 3; P++) {
    mPorts[P] = Ports[P];
    mCards[P] = Cards[P];
    PciFunctionModel *Port = Ports[P];
    Port->SetResetRegister(kLinkCapabilities, 4, 3u | (uint32_t(PortWidth(P)) << kLinkWidthShift));
    Port->SetResetRegister(kLinkControl2, 2, 1);
    Port->SetResetRegister(kLaneEnableMask, 4, kLaneEnableAll);
    // P is captured by value, so each port's hooks keep their own index after the loop ends.
    // Before sees an access ahead of its effect, and After works on the value already stored.
    Port->SetHooks({[this, P](uint32_t R, uint32_t W, bool Write) { Before(P, R, W, Write); },
                    [this, P](uint32_t R, uint32_t W, uint32_t V) { After(P, R, W, V); }});
  }
  Ports[0]->SetResetRegister(kBifurcation, 4, uint32_t(S.Bifurcation & 3) << kBifurcationShift);
  Ports[0]->SetResetRegister(kLaneSelectControl, 4, S.LanesReversed ? kLaneReversed : 0);
  // One byte per port with the value 1, the same encoding Refresh writes for a port that is not
  // powered down.
  Ports[0]->SetResetRegister(kPortPowerState, 4, 0x00010101u);
  if (S.ResetPid != 0) {
    Sideband.Hook(S.ResetPid, S.ResetPadConfig,
                  {[](uint32_t Stored) { return Stored; },
                   [this](uint32_t, uint32_t Written, uint32_t) {
                     // The pad's level becomes an assertion by comparing it with the active level.
                     // With ResetActiveHigh false, a low pad gives false == false and so asserts
                     // the reset.
                     bool High = (Written & GpioRegs::kDw0TxState) != 0;
                     SetSlotReset(High == mS.ResetActiveHigh);
                     return Written;
                   }});
  }
  // Comes last because OnReset trains the links, and Train reads the port registers and the card
  // flags set above.
  OnReset(ResetKind::PowerOn);
}

void PegComplexModel::InstallCounterDevice(std::function<bool()> Hidden) {
  PciFunctionSpec Spec;
  Spec.Name = "peg-error-counters";
  Spec.Device = kErrorCounterDevice;
  Spec.DeviceId = 0x1911;   // our choice
  Spec.ClassCode = 0x088000;
  Spec.Bars = {{kBar0, kCounterSize, PciBarSpec::Kind::Mem64, false}};
  mCounterDevice = InstallPciFunction(mMachine, Spec).Top();
  mCounterDevice->SetHidden(std::move(Hidden));
  mCounterDevice->SetHooks({{}, [this](uint32_t, uint32_t, uint32_t) {
                              // The low BAR bits hold flags rather than address, so they are
                              // masked off before the base is tested or placed.
                              uint64_t Bar = mCounterDevice->Get(kBar0, 4) & ~0xFFFull;
                              bool On = (mCounterDevice->Get(kCommand, 2) & kCommandMemory) && Bar != 0;
                              // The old window goes before the decision whether to place a new
                              // one, so moving the BAR or clearing the memory bit leaves nothing
                              // at the former address.
                              if (mCounterPlaced) mMachine.router().ReleaseMmio(this);
                              mCounterPlaced = false;
                              if (!On) return;
                              mCounterPlaced = mMachine.router().PlaceMmio(Bar, kCounterSize, this);
                            }});
}

void PegComplexModel::OnReset(ResetKind) {
  mLanePreset.fill(kResetPreset);
  mCodeA.fill(mS.CodeA);
  mCodeB.fill(mS.CodeB);
  // Must be cleared before the loop below, because Train leaves a link down while the slot reset
  // is asserted.
  mSlotReset = false;
  for (auto &C : mCounter) C.fill(0);
  mFraction.fill(0);
  // Starts the accounting at the present time, so that the time before the reset is not charged to
  // the cleared counters.
  mSettledAt = mMachine.clock().Now();
  mCountingNs = 0;
  mSlotResets = 0;
  if (mCounterPlaced) mMachine.router().ReleaseMmio(this);
  mCounterPlaced = false;
  for (int P = 0; P < 3; P++) {
    mLink[P] = LinkState{};
    mWasDisabled[P] = false;
    // Out of reset a card trains at the first speed.
    Train(P);
    // Train has just opened a training window and counted a retrain. Both are undone, so the links
    // are ready at once and Retrains counts from zero.
    mLink[P].TrainingUntil = 0;
    mLink[P].Retrains = 0;
  }
}

int PegComplexModel::PortWidth(int P) const {
  // The row is the bifurcation field: 0 splits the lanes 8/4/4, 2 splits them 8/8, and 1 and 3
  // give all sixteen to port 0. A width of 0 means that the port has no lanes and Train keeps it
  // down.
  static constexpr int kWidths[4][3] = {{8, 4, 4}, {16, 0, 0}, {8, 8, 0}, {16, 0, 0}};
  return kWidths[mS.Bifurcation & 3][P];
}

int PegComplexModel::FirstLane(int P) const { return P == 0 ? 0 : (P == 1 ? 8 : 12); }

// The mapping is its own inverse (0 and 15 swap, as do 3 and 12), so it also turns a physical lane
// into a logical one, as LaneExcess uses it.
int PegComplexModel::Physical(int Logical) const { return mS.LanesReversed ? 15 - Logical : Logical; }

bool PegComplexModel::Training(int P) const { return mMachine.clock().Now() < mLink[P].TrainingUntil; }

// Settles the outcome immediately; the training window only delays when Refresh reports the link
// as ready. Retrains and the window advance even if the link ends up down.
void PegComplexModel::Train(int P) {
  LinkState &L = mLink[P];
  L.Retrains++;
  L.TrainingUntil = mMachine.clock().Now() + kTrainingNs;
  L.Degraded = false;
  PciFunctionModel *Port = mPorts[P];
  bool Disabled = (Port->Get(kLinkControl, 2) & kLinkDisable) != 0;
  bool Card = mCards[P] && mS.Endpoint[P].MaxWidth != 0;
  if (!Card || Disabled || mSlotReset || PortWidth(P) == 0 || (mS.Knobs[P].NoLinkUntilToggled && !L.Toggled)) {
    L.Up = false;
    L.Width = 0;
    return;
  }
  // Each limit can only narrow the link: a sixteen-lane port with an eight-lane card and a lane
  // mask of 0x04 trains to four lanes.
  int Width = std::min<int>(PortWidth(P), mS.Endpoint[P].MaxWidth);
  Width = std::min<int>(Width, WidthOfMask(uint32_t(Port->Get(kLaneEnableMask, 4))));
  if (mS.Knobs[P].NarrowTo != 0) Width = std::min<int>(Width, mS.Knobs[P].NarrowTo);
  int Target = int(Port->Get(kLinkControl2, 2) & kLinkSpeedMask);
  int Speed = std::min<int>(Target == 0 ? 1 : Target, mS.Endpoint[P].MaxSpeed);
  if (mS.Knobs[P].SlowTo != 0) Speed = std::min<int>(Speed, mS.Knobs[P].SlowTo);
  if (Speed >= 3) {
    // The count is raised before the comparison, so 1 means the first third-speed training, and a
    // knob of 0 does not match it. Once Stuck is set, the count stops and later trainings fall
    // back to the second speed.
    if (!L.Stuck && ++L.Gen3Trainings == mS.Knobs[P].StuckGen3Training) L.Stuck = true;
    if (L.Stuck) Speed = 2;
    for (int Lane = FirstLane(P); Lane < FirstLane(P) + Width && Lane < int(kPegLanes); Lane++) {
      // One lane without margin holds the whole link at the second speed. The preset field is four
      // bits wide, so the remainder keeps values such as 12 inside the table of ten.
      if (mS.LaneMargin[Lane][mLanePreset[Lane] % kPegPresets] <= 0) Speed = 2;
    }
  }
  L.Up = Width > 0;
  L.Width = uint8_t(Width);
  L.Speed = uint8_t(Speed);
}

void PegComplexModel::SetSlotReset(bool Asserted) {
  if (Asserted == mSlotReset) return;
  // The time up to now must be charged while the links are still in their old state, before the
  // loop takes them down.
  Settle();
  mSlotReset = Asserted;
  if (Asserted) {
    mSlotResets++;
    for (LinkState &L : mLink) {
      L.Up = false;
      L.Width = 0;
      L.Stuck = false;
      L.Toggled = true;
    }
    return;
  }
  // mSlotReset is already false here, as Train requires. Each port then trains from its current
  // register values.
  for (int P = 0; P < 3; P++) Train(P);
}

// The enable bit belongs to one lane, but the offset fields are shared by a bundle of two. They
// are read from port 0 for every lane, whichever port the lane serves.
int PegComplexModel::OffsetUnits(int Logical) const {
  PciFunctionModel *Port0 = mPorts[0];
  if (!(Port0->Get(kLaneOffsetControl + kLaneStride * Logical, 4) & kLaneOffsetEnable)) return 0;
  int Bundle = Logical / 2;
  uint32_t F900 = uint32_t(Port0->Get(kLaneOffsetAC + kBundleStride * Bundle, 4));
  uint32_t F90C = uint32_t(Port0->Get(kLaneOffsetB + kBundleStride * Bundle, 4));
  uint8_t A = uint8_t(F900 >> kLaneOffsetAShift), C = uint8_t((F900 >> kLaneOffsetCShift) & 1);
  uint8_t B = uint8_t((F90C >> kLaneOffsetBShift) & 0x3F);
  for (int K = 0; K < 24; K++) {
    // All three fields must match a row: 60, 2 and 0 give 200 units. A combination outside the
    // table counts as no offset.
    if (kOffsetSteps[K].A == A && kOffsetSteps[K].B == B && kOffsetSteps[K].C == C) return (K + 1) * 100;
  }
  return 0;
}

// A positive result is the distance past the margin. Registers and analog codes are indexed by
// logical lane, but margin, preset and stress by physical lane, hence the conversion first.
int PegComplexModel::LaneExcess(int, int Lane) const {
  int Logical = Physical(Lane);
  int Margin = mS.LaneMargin[Lane][mLanePreset[Lane] % kPegPresets];
  int Offset = OffsetUnits(Logical) + mS.LaneStress[Lane] - Margin;
  // Measures how far the codes have moved from their reset values. Moving code A from 0x8A0 to
  // 0x0A0 changes the weight from 160 to -160, a move of 320, which is 20 past the default margin
  // of 300.
  int Analog = std::max(std::abs(CodeWeight(mCodeA[Logical]) - CodeWeight(mS.CodeA)),
                        std::abs(CodeWeight(mCodeB[Logical]) - CodeWeight(mS.CodeB))) -
               mS.AnalogMargin;
  return std::max(Offset, Analog);
}

double PegComplexModel::ErrorRatePerMs(int P) const {
  const LinkState &L = mLink[P];
  if (!L.Up) return 0;
  double Rate = 0;
  for (int Lane = FirstLane(P); Lane < FirstLane(P) + L.Width && Lane < int(kPegLanes); Lane++) {
    int Excess = LaneExcess(P, Lane);
    // Errors double with every 25 units: an excess of 100 gives 16 per millisecond, and 0 or less
    // gives none. The cap applies to each lane and keeps the power from growing without bound.
    if (Excess > 0) Rate += std::min(std::pow(2.0, Excess / 25.0), 1e6);
  }
  return Rate;
}

// Charges the time since the last call at the current error rate. It therefore has to run before
// anything that alters the rate, such as a register write, a counter write or a slot reset;
// otherwise the past would be charged at the new rate.
void PegComplexModel::Settle() {
  uint64_t Now = mMachine.clock().Now();
  uint64_t Elapsed = Now - mSettledAt;
  mSettledAt = Now;
  if (Elapsed == 0) return;
  bool Counting = false;
  for (int C = 0; C < 3; C++) {
    // A counter runs only while its control register holds the run value plus its own index, and
    // it then counts the errors of the port with that index.
    if (mCounter[C][0] != kCounterControlRun + uint32_t(C)) continue;
    Counting = true;
    // The fraction carries over between calls. At 16 errors per millisecond, 50,000 ns add 0.8 and
    // count nothing; another 50,000 ns make 1.6, so one error is counted and 0.6 remains.
    mFraction[C] += ErrorRatePerMs(C) * double(Elapsed) / 1e6;
    double Whole = std::floor(mFraction[C]);
    mFraction[C] -= Whole;
    // The limit keeps the floating-point value within 32 bits before the conversion; the counter
    // itself wraps.
    mCounter[C][3] += uint32_t(std::min(Whole, 4e9));
  }
  if (Counting) mCountingNs += Elapsed;
}

uint32_t PegComplexModel::CounterValue(int C) {
  Settle();
  return mCounter[C][3];
}

uint64_t PegComplexModel::MmioRead(uint64_t Offset, uint32_t Width) {
  Settle();
  if (Offset >= 0x40 || Width != 4) return 0;
  // Each counter takes 16 bytes of four registers, so offset 0x1C is register 3, the value, of
  // counter 1.
  return mCounter[Offset / 16][(Offset % 16) / 4];
}

void PegComplexModel::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  // Precedes the store so that the elapsed time is counted under the old control value.
  Settle();
  if (Offset >= 0x40 || Width != 4) return;
  size_t C = Offset / 16, R = (Offset % 16) / 4;
  mCounter[C][R] = uint32_t(Value);
  if (R == 0 && Value == kCounterControlReset) {
    mCounter[C][3] = 0;
    mFraction[C] = 0;
  }
}

void PegComplexModel::Refresh(int P) {
  LinkState &L = mLink[P];
  PciFunctionModel *Port = mPorts[P];
  bool Up = L.Up && !Training(P);
  // Degraded is sticky: once a lane has gone far enough past its margin, removing the offset does
  // not restore the speed, because Train is what clears the flag.
  if (L.Up && !L.Degraded && L.Speed >= 3) {
    for (int Lane = FirstLane(P); Lane < FirstLane(P) + L.Width && Lane < int(kPegLanes); Lane++) {
      if (LaneExcess(P, Lane) >= kDegradeExcess) L.Degraded = true;
    }
  }
  uint8_t Speed = L.Up ? (L.Degraded ? std::min<uint8_t>(L.Speed, 2) : L.Speed) : 1;
  // During training the status already carries the new speed and width along with the training
  // flag. The ready indications below use Up, which stays false until the window ends.
  uint16_t Status = uint16_t(Speed | (uint16_t(L.Up ? L.Width : 0) << kLinkWidthShift) |
                             (Training(P) ? kLinkTraining : 0));
  Port->Set(kLinkStatus, 2, Status);
  Port->Set(kLinkInactive, 2, (Port->Get(kLinkInactive, 2) & ~uint64_t(kLinkInactiveBit)) | (Up ? 0 : kLinkInactiveBit));
  Port->Set(kLinkStatus2, 2, (Port->Get(kLinkStatus2, 2) & ~uint64_t(kEqualizationComplete)) |
                                 (Up && Speed >= 3 ? kEqualizationComplete : 0));
  Port->Set(kLinkState, 4, (Port->Get(kLinkState, 4) & ~uint64_t(kLinkStateMask)) |
                               (uint64_t(Up ? kLinkStateUp : 1) << kLinkStateShift));
  if (P == 0) {
    uint32_t States = 0;
    for (int Q = 0; Q < 3; Q++) {
      // A port counts as powered down when both its power-down bit and its link disable are set.
      // With port 1 alone in that state the register reads 0x00010201.
      bool Down = (mPorts[Q]->Get(kPortPowerDown, 4) & kPortPowerDownBit) &&
                  (mPorts[Q]->Get(kLinkControl, 2) & kLinkDisable);
      States |= uint32_t(Down ? 2 : 1) << (8 * Q);
    }
    Port->Set(kPortPowerState, 4, States);
  }
}

void PegComplexModel::Before(int P, uint32_t Register, uint32_t Width, bool Write) {
  if (Write) {
    // Lane offsets are read live from the registers, so the error time must be settled before this
    // write changes them.
    Settle();
    return;
  }
  if (Overlaps(Register, Width, kLinkStatus, 2) || Overlaps(Register, Width, kLinkInactive, 2) ||
      Overlaps(Register, Width, kLinkStatus2, 2) || Overlaps(Register, Width, kLinkState, 4) ||
      (P == 0 && Overlaps(Register, Width, kPortPowerState, 4))) {
    Refresh(P);
  }
}

uint8_t PegComplexModel::PresetOfCoefficients(uint8_t Pre, uint8_t Cursor, uint8_t Post) const {
  uint8_t Best = kResetPreset;
  int BestDistance = 1 << 30;
  for (uint8_t P = 0; P < kPegPresets; P++) {
    int EPre = Rounded(mS.FullSwing, kPresetRatios[P].first), EPost = Rounded(mS.FullSwing, kPresetRatios[P].second);
    int ECursor = mS.FullSwing - EPre - EPost;
    // Picks the preset with the smallest summed distance; the strict comparison leaves a tie with
    // the lower number. With a full swing of 48, preset 7 expects 5, 33 and 10, so exactly those
    // coefficients have distance 0.
    int Distance = std::abs(EPre - Pre) + std::abs(EPost - Post) + std::abs(ECursor - Cursor);
    if (Distance < BestDistance) {
      BestDistance = Distance;
      Best = P;
    }
  }
  return Best;
}

void PegComplexModel::After(int P, uint32_t Register, uint32_t Width, uint32_t Value) {
  PciFunctionModel *Port = mPorts[P];
  LinkState &L = mLink[P];
  if (Overlaps(Register, Width, kLinkControl, 2)) {
    uint16_t Control = uint16_t(Port->Get(kLinkControl, 2));
    bool Disabled = (Control & kLinkDisable) != 0;
    if (Control & kLinkRetrain) {
      // The retrain bit reads back as zero after use. A retrain request is handled ahead of the
      // disable cases, and Train itself checks the disable bit.
      Port->Set(kLinkControl, 2, Control & ~kLinkRetrain);
      Train(P);
    } else if (Disabled && L.Up) {
      L.Up = false;
      L.Width = 0;
      L.Toggled = true;
    } else if (!Disabled && !L.Up && mWasDisabled[P]) {
      Train(P);
    }
    // Updated after the tests above, which need the previous state to recognise a link being
    // enabled again.
    mWasDisabled[P] = Disabled;
  }
  if (Register >= LinkPhyRegs::kLaneEqControl && Register < LinkPhyRegs::kLaneEqControl + 32) {
    uint32_t Pair = (Register - LinkPhyRegs::kLaneEqControl) / 4;
    // The whole dword is read back, so a narrower write to one lane's half still yields correct
    // fields for both lanes of the pair.
    uint32_t Dword = uint32_t(Port->Get(LinkPhyRegs::kLaneEqControl + 4 * Pair, 4));
    for (uint32_t Half = 0; Half < 2; Half++) {
      int Relative = int(2 * Pair + Half);
      int Lane = FirstLane(P) + Relative;
      // Lanes past the port's width are skipped, so port 0 in an 8/4/4 split cannot overwrite the
      // presets of lanes 8 to 15, which belong to the other ports.
      if (Relative < PortWidth(P) && Lane < int(kPegLanes)) {
        mLanePreset[Lane] = uint8_t((Dword >> (LinkPhyRegs::kLaneEqUpstreamShift + 16 * Half)) & 0xF);
      }
    }
  }
  if (P != 0 || Width != 4) return;
  if (Register == LinkPhyRegs::kCoefficientWindow) {
    using namespace LinkPhyRegs;
    uint32_t Lane = (Value & kCoefLaneMask) >> kCoefLaneShift;
    if ((Value & ~kCoefLaneMask) == kCoefReadFullSwing) {
      // The answer appears in the window itself, so the code reads the full swing back from the
      // register it wrote.
      Port->Set(kCoefficientWindow, 4, Value | (uint32_t(mS.FullSwing & kCoefFieldMask) << kFullSwingShift));
    } else if (Value & kCoefWrite) {
      // The new preset affects the error rate at once, but the link's speed is not decided again
      // until the next training.
      mLanePreset[Lane] = PresetOfCoefficients(uint8_t((Value >> kCoefPreShift) & kCoefFieldMask),
                                               uint8_t((Value >> kCoefCursorShift) & kCoefFieldMask),
                                               uint8_t(Value & kCoefFieldMask));
    }
    return;
  }
  if (Register >= kAnalogCodes && Register < kAnalogCodes + kBundleStride * kBundleCount &&
      (Register - kAnalogCodes) % kBundleStride == 0) {
    int Bundle = int((Register - kAnalogCodes) / kBundleStride);
    // A bundle register serves two lanes, and a bit in the written value picks the odd one: bundle
    // 3 reaches lane 6 or lane 7.
    int Lane = 2 * Bundle + ((Value & kAnalogOddLane) ? 1 : 0);
    if ((Value & 0xFFE00000u) == (kAnalogWriteA << 1)) {
      mCodeA[Lane] = uint16_t((Value >> 1) & kAnalogCodeMask);
    } else if ((Value & 0xFFE00000u) == (kAnalogWriteB << 1)) {
      mCodeB[Lane] = uint16_t((Value >> 1) & kAnalogCodeMask);
    } else if ((Value & 0xF8008000u) == (kAnalogRead & 0xF8008000u)) {
      uint32_t Select = (Value >> kAnalogSelectShift) & kAnalogSelectMask;
      uint16_t Code = Select == kAnalogSelectA ? mCodeA[Lane] : (Select == kAnalogSelectB ? mCodeB[Lane] : 0);
      // A read command is answered in place, with the code from bit 1 upwards as in the write
      // commands. An unknown selector yields 0.
      Port->Set(Register, 4, (Value & ~kAnalogKeep) | (uint32_t(Code) << 1));
    }
  }
}

}  // namespace Host
