/** @file
  The controller hub's SMI logic: summary bits that follow their leaves, EOS
  and GBL_SMI_EN gating, the software-SMI port, the TCO I/O block, GPIO SMI
  status and enable registers, the four I/O-trap slots of sideband port 0x89,
  and the two periodic SMI timers on virtual time. Install after InstallHub.
**/
#pragma once
#include "HubBoard.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Host {

class HubSmi : public Device, public SmiSink {
public:
  static constexpr uint16_t kTcoBase = AddressMap::kPchTcoBaseDefault;
  HubSmi(Machine &M, Hub &H);
  ~HubSmi() override;

  // SmiSink
  uint32_t SummaryStatus() override;
  void Evaluate() override;
  void SmiEnableChanged(uint32_t Old, uint32_t New) override;
  void OnReset(ResetKind Kind) override;

  // Installs the software-SMI port gate on the running SMM core (done at
  // construction when a core exists; call again after making a new core).
  void AttachSmmCore();

  // ---- hardware events (tests) ----
  void PressPowerButton() { mHub.acpi().SetPm1StatusBits(1u << 8); }
  void SetTcoStatus(uint16_t Tco1Bits, uint16_t Tco2Bits = 0);
  // TCO1_STS bits that writes cannot clear (a status stuck at 1).
  void SetTcoStuck(uint16_t Tco1Bits) { mTcoStuck = Tco1Bits; }
  void SetGpiStatus(uint8_t Pid, uint32_t Offset, uint32_t Bits);
  // A blocked BIOS write: the BIOS-write status of LPC 0xDC (TCO_STS follows while bit 1 is set).
  void BiosWriteAttempt();
  // An SMI_STS summary bit that follows a leaf outside these models (root ports, eSPI...).
  void AddSummary(uint32_t Bit, std::function<bool()> Pending) { mSummaries.push_back({Bit, std::move(Pending)}); }
  // An I/O cycle seen by the trap slots (the claimed ranges call this too).
  void TrapCycle(uint32_t Port, uint32_t Width, bool Write, uint32_t Data);

  uint16_t Tco(uint32_t Offset) const { return TcoRead(Offset); }
  uint64_t RaisedSmis() const { return mRaised; }
  // SMIs not raised because an uncleared source kept asking (a storm).
  uint64_t SuppressedSmis() const { return mSuppressed; }

  // I/O-trap device of one slot (claims the slot's range while it is enabled).
  class TrapRange;

private:
  uint16_t TcoRead(uint32_t Offset) const;
  void TcoWrite(uint32_t Offset, uint16_t Value);
  void Raise(const std::string &Reason);
  void ProgramTraps();
  void ProgramSlot(uint32_t Slot, uint32_t Low);
  void StartClass0();
  void StartClass1();
  uint32_t GpioSummary();

  Machine &mMachine;
  Hub &mHub;
  std::array<uint8_t, 32> mTco{};  // the TCO registers
  Device *mTcoDevice = nullptr;
  std::vector<std::pair<uint8_t, uint32_t>> mGpiStatusRegs;  // {port, status offset}; enable at + 0x20
  std::array<TrapRange *, 4> mTraps{};
  uint64_t mClass0Event = 0, mClass1Event = 0;
  uint64_t mRaised = 0, mSuppressed = 0;
  uint64_t mLastSmiCount = 0;
  uint32_t mChain = 0;
  uint16_t mTcoStuck = 0;
  std::vector<std::pair<uint32_t, std::function<bool()>>> mSummaries;
  // EOS holds SMI# back only once SMI# has been asserted since the last reset:
  // after an S3 resume the first SMI comes with SMI_EN as the boot script left it.
  bool mAssertedSinceReset = false;
  bool EosAllows(uint32_t Enable) const { return (Enable & 2) != 0 || !mAssertedSinceReset; }
};

HubSmi &InstallHubSmi(Machine &M, Hub &H);

}  // namespace Host
