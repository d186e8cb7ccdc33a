/** @file
  The PCIe graphics ports' links as the training code sees them: per port a
  card (id, link capabilities, with or without a PCI Express capability) that
  trains to the narrowest and slowest of what both ends and the port's
  programming allow; link disable, retrain and the training window; the lane
  enable mask; equalization complete; the port power-down state; and the slot
  reset through its GPIO pad, which drops the cards while asserted.

  Per lane a margin model: the board gives each lane a margin for each
  endpoint transmitter preset, and the preset is what the code programmed
  (coefficients through the window at 0x384 or the preset fields of the lane
  equalization control). The link-error counters (0:7.0, BAR at
  AddressMap::kPegErrorCounterBase) count errors over virtual time, rising
  steeply once a lane's offset (the offset step fields) or its analog codes
  pass its margin. A preset without margin does not reach the third speed; a
  large offset drops the link to the second speed until it is retrained.
**/
#pragma once
#include "PciFunctionModel.h"

#include <array>
#include <string>

namespace Host {

class SidebandWindow;

struct PegEndpointSpec {
  bool PcieCapability = true;   // without one the port's link status tells its speed and width
  uint8_t MaxSpeed = 3;
  uint8_t MaxWidth = 16;
};

// What can go wrong on one port.
struct PegPortKnobs {
  uint8_t NarrowTo = 0;                 // trains no wider than this (0: no limit)
  uint8_t SlowTo = 0;                   // trains no faster than this (0: no limit)
  bool NoLinkUntilToggled = false;      // no link until the link is disabled and enabled again (or a slot reset)
  uint8_t StuckGen3Training = 0;        // this third-speed training of the boot (1 = the first) sticks at
                                        // the second speed, through retrains, until a slot reset (0: none)
};

constexpr size_t kPegLanes = 16;
constexpr size_t kPegPresets = 10;

struct PegBoardSettings {
  uint8_t Bifurcation = 3;              // 0:1.0 0x504 bits 17:16
  bool LanesReversed = false;           // 0:1.0 0xD0C bit 20
  PegEndpointSpec Endpoint[3];
  PegPortKnobs Knobs[3];
  // Margin of each physical lane under each endpoint transmitter preset, in
  // offset units (one step of the offset table is 100).
  std::array<std::array<int16_t, kPegPresets>, kPegLanes> LaneMargin = DefaultLaneMargins();
  // Stress each lane always sees, in offset units (a lane with more than its margin makes errors unshifted).
  std::array<int16_t, kPegLanes> LaneStress{};
  int16_t AnalogMargin = 300;           // weight a lane's analog codes may move before errors
  uint16_t CodeA = 0x8A0, CodeB = 0x8C4;  // each lane's analog codes after reset
  uint8_t FullSwing = 48;
  // The slot-reset line: the sideband port and pad-configuration register of its GPIO pad.
  uint8_t ResetPid = 0;                 // 0: no slot-reset line
  uint32_t ResetPadConfig = 0;
  bool ResetActiveHigh = false;

  // Presets 7 and 8 best on every lane, 4 without margin (it does not reach the third speed).
  static std::array<std::array<int16_t, kPegPresets>, kPegLanes> DefaultLaneMargins();
};

class PegComplexModel : public Device {
public:
  static constexpr uint64_t kTrainingNs = 20'000;       // the training bit after a retrain
  static constexpr uint64_t kCounterSize = 0x1000;
  static constexpr int kDegradeExcess = 600;            // offset past the margin that drops the speed

  // Cards[P]: a card sits in port P's slot.
  PegComplexModel(Machine &M, const PegBoardSettings &S, PciFunctionModel *Ports[3], const bool Cards[3],
                  SidebandWindow &Sideband);
  ~PegComplexModel() override;
  // The model of the machine built last (nullptr when none).
  static PegComplexModel *Current();
  void OnReset(ResetKind Kind) override;
  // One line on the links and on the preset search's error counting this boot.
  std::string Summary() const;
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;    // the error counters
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;

  // The card behind port P answers only while its link is up.
  bool LinkUp(int P) const { return mLink[P].Up; }
  uint8_t Speed(int P) const { return mLink[P].Speed; }
  uint8_t Width(int P) const { return mLink[P].Width; }
  bool SlotResetAsserted() const { return mSlotReset; }
  uint32_t Retrains(int P) const { return mLink[P].Retrains; }
  uint32_t SlotResets() const { return mSlotResets; }
  // The endpoint transmitter preset each physical lane runs with.
  uint8_t LanePreset(int Lane) const { return mLanePreset[Lane]; }
  // Errors counted so far by the counter of port function C (settled to now).
  uint32_t CounterValue(int C);
  // Virtual time the counters ran this boot (ns).
  uint64_t CountingNs() const { return mCountingNs; }
  PegBoardSettings &Settings() { return mS; }
  // Installs the counter device 0:7.0 (hidden unless the host bridge enables it).
  void InstallCounterDevice(std::function<bool()> Hidden);

private:
  struct LinkState {
    bool Up = false;
    uint8_t Speed = 1, Width = 0;
    uint64_t TrainingUntil = 0;
    bool Toggled = false;
    bool Degraded = false;
    bool Stuck = false;         // stuck at the second speed until a slot reset
    uint32_t Gen3Trainings = 0;
    uint32_t Retrains = 0;
  };
  void Before(int P, uint32_t Register, uint32_t Width, bool Write);
  void After(int P, uint32_t Register, uint32_t Width, uint32_t Value);
  void Train(int P);
  void Refresh(int P);
  void Settle();
  bool Training(int P) const;
  int PortWidth(int P) const;
  int FirstLane(int P) const;
  int Physical(int Logical) const;
  int OffsetUnits(int Logical) const;
  int LaneExcess(int P, int Physical) const;
  double ErrorRatePerMs(int P) const;
  void SetSlotReset(bool Asserted);
  uint8_t PresetOfCoefficients(uint8_t Pre, uint8_t Cursor, uint8_t Post) const;

  Machine &mMachine;
  PegBoardSettings mS;
  PciFunctionModel *mPorts[3];
  bool mCards[3] = {false, false, false};
  bool mWasDisabled[3] = {false, false, false};
  LinkState mLink[3];
  std::array<uint8_t, kPegLanes> mLanePreset{};
  std::array<uint16_t, kPegLanes> mCodeA{}, mCodeB{};
  bool mSlotReset = false;
  uint32_t mSlotResets = 0;
  // Counters: control, event, limit, value; fractional errors not yet counted.
  std::array<std::array<uint32_t, 4>, 4> mCounter{};
  std::array<double, 4> mFraction{};
  uint64_t mSettledAt = 0;
  uint64_t mCountingNs = 0;
  PciFunctionModel *mCounterDevice = nullptr;
  bool mCounterPlaced = false;
};

}  // namespace Host
