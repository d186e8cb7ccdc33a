/** @file
  The controller hub's SMI logic: summary bits that follow their leaves, EOS
  and GBL_SMI_EN gating, the software-SMI port, the TCO I/O block, GPIO SMI
  status and enable registers, the four I/O-trap slots of sideband port 0x89,
  and the two periodic SMI timers on virtual time. Install after InstallHub.

  An I/O-trap slot claims the ports it decodes (a dword slot only the bytes of
  its byte-enable mask), in front of the port-0x61 register (NMI status and
  control), which answers whenever no enabled slot covers it. A trapped cycle
  raises the SMI with the I/O information of the processor that ran it; a
  trapped read completes with what the handlers left in that processor's
  saved RAX (all ones when no SMI ran).
**/
#pragma once
#include "HubBoard.h"

#include <Protocol/SmmCpu.h>
#include <RuleViolations.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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
  void SleepRequested(uint32_t SleepType) override;
  void OnReset(ResetKind Kind) override;

  // The S3 invariant: after a resume, by the time the operating system runs
  // again, SMI_EN (EOS aside) reads what the operating system's S3 request
  // found, and the lock and asynchronous-SMI enables of both BIOS controls
  // (0:31.5 and 0:31.0 0xDC, bits 1 and 11) that the request found read set
  // again. One the resume sets beyond what the sleep found (the boot script
  // puts back the full boot's registrations) is more protection, no fault.
  // Each difference is recorded as a rule violation. Call once the resume
  // path is done (the simulator does, after the boot script and the resume's
  // SMIs). Nothing is checked when no S3 request preceded the resume.
  void CheckS3Restore();

  // The write-protect rule: while the operating system runs, the BIOS region
  // is not writable from outside SMM. Broken by a BIOS control (0:31.5 or
  // 0:31.0 0xDC) that reads its write enable (bit 0) set with SMM-only writes
  // (bit 5) clear, recorded once until it no longer does, and by a flash
  // write or erase cycle from outside SMM that changed the flash since the
  // last check; each is recorded as a rule violation naming the register or
  // the cycles and After (what the operating system had just done). Call
  // OsTakesOver whenever the operating system gets the machine (the flash
  // changes before it are the firmware's own), then this at once and after
  // every step it takes (the simulator does).
  void OsTakesOver();
  void CheckBiosWriteProtect(const std::string &After);

  // The lock-down audit: each item of the platform's lock-down that does not
  // hold is recorded as a rule violation naming it and When ("at the
  // hand-off", "after the S3 resume"): both BIOS controls (0:31.5 and 0:31.0
  // 0xDC) with the lock enable (bit 1) and SMM-only writes (bit 5) set;
  // SMI_EN with GBL_SMI_EN (bit 0) and TCO_EN (bit 13) set, held by the TCO
  // lock (TCO1_CNT bit 12) and the global SMI lock (0:31.2 0xA0 bit 4); the
  // decode lock (sideband DMI 0x2234 bit 31); SMRAM control (0:0.0 0x88)
  // locked (D_LCK, bit 4) with D_OPEN (bit 6) clear. (SMRR is the SMM CPU
  // frame's own check.) Call when the operating system takes over and at the
  // end of every resume, where a platform locks down.
  void AuditLockDown(const std::string &When);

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
  // An I/O cycle seen by the trap slots (the claimed ranges call this too);
  // TRUE when a slot trapped it.
  bool TrapCycle(uint32_t Port, uint32_t Width, bool Write, uint32_t Data);
  // A write the trap slots claimed: trapped, or passed to the register under the slot.
  void TrapWrite(uint32_t Port, uint32_t Width, uint32_t Value);
  // A read the trap slots claimed: the trap, then the value the SMI left in saved RAX.
  uint32_t TrapRead(uint32_t Port, uint32_t Width);
  // The port-0x61 register's bits 0-3 as last written (bits 4-7 read 0: no refresh toggle).
  uint8_t Port61() const { return mPort61Value; }

  uint16_t Tco(uint32_t Offset) const { return TcoRead(Offset); }
  // The TCO lock (TCO1_CNT bit 12): TCO_EN keeps its value until a reset.
  bool TcoLocked() const { return (TcoRead(TcoRegs::kTco1Control) & TcoRegs::kTcoLock) != 0; }
  uint64_t RaisedSmis() const { return mRaised; }
  // SMIs not raised because an uncleared source kept asking with no handler
  // making progress (a storm, recorded as a rule violation).
  uint64_t SuppressedSmis() const { return mSuppressed; }

  // I/O-trap device of one slot (claims the slot's range while it is enabled).
  class TrapRange;

private:
  uint16_t TcoRead(uint32_t Offset) const;
  void TcoWrite(uint32_t Offset, uint16_t Value);
  void Raise(const std::string &Reason);
  void ProgramTraps();
  void ProgramSlot(uint32_t Slot, uint32_t Low, uint32_t High);
  // Devices a trap slot may cover: released while a slot claims their ports.
  void ReleaseCovered(uint32_t First, uint32_t Count);
  void ReclaimUncovered();
  // The covered device decoding Port (nullptr when none); *Offset gets the port's offset in it.
  Device *CoveredAt(uint32_t Port, uint32_t *Offset);
  void StartClass0();
  void StartClass1();
  uint32_t GpioSummary();
  // The status bits behind the SMI, as text (what a storm is judged on:
  // enables are left out, so flipping one is no progress).
  std::string PendingState();

  Machine &mMachine;
  Hub &mHub;
  std::array<uint8_t, 32> mTco{};  // the TCO registers
  Device *mTcoDevice = nullptr;
  std::vector<std::pair<uint8_t, uint32_t>> mGpiStatusRegs;  // {port, status offset}; enable at + 0x20
  std::array<TrapRange *, 4> mTraps{};
  uint64_t mClass0Event = 0, mClass1Event = 0;
  uint64_t mRaised = 0, mSuppressed = 0;
  uint64_t mLastSmiCount = 0;
  SmiStormWatch mStorm{"the hub's SMI"};
  uint16_t mTcoStuck = 0;
  std::vector<std::pair<uint32_t, std::function<bool()>>> mSummaries;
  // EOS holds SMI# back only once SMI# has been asserted since the last reset:
  // after an S3 resume the first SMI comes with SMI_EN as the boot script left it.
  bool mAssertedSinceReset = false;
  // The I/O of the trapped cycle, for the save state of the SMI it raises.
  std::optional<EFI_SMM_SAVE_STATE_IO_INFO> mTrapIo;
  struct Covered {
    uint32_t First, Count;
    Device *Dev;
    bool Claimed;
  };
  std::vector<Covered> mCovered;
  uint8_t mPort61Value = 0;
  // What the operating system's last S3 request found, for CheckS3Restore.
  struct S3Expectation {
    uint32_t SmiEnable;
    uint32_t SpiBiosControl;
    uint32_t LpcBiosControl;
  };
  // The BIOS controls' lock and asynchronous-SMI enables (bits 1 and 11).
  static constexpr uint32_t kBiosControlEnables = SpiRegs::kBiosLockEnable | (1u << SpiRegs::kAsyncSmiEnableBit);
  std::optional<S3Expectation> mS3Expected;
  // Write enables already reported as set (SPI, LPC), for CheckBiosWriteProtect.
  std::array<bool, 2> mWriteEnableReported{};
  S3Expectation S3Snapshot();
  // The two BIOS controls (SPI, LPC) as they read now, with their bits.
  struct BiosControlBits {
    const char *Register;
    uint32_t Value;
    uint32_t WriteEnable, LockEnable, SmmWriteOnly;
  };
  std::array<BiosControlBits, 2> BiosControls();
  bool EosAllows(uint32_t Enable) const { return (Enable & 2) != 0 || !mAssertedSinceReset; }
};

HubSmi &InstallHubSmi(Machine &M, Hub &H);

}  // namespace Host
