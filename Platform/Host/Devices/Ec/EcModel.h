/** @file
  The board's embedded controller, at register level:
  - 4 KB of EC RAM behind the paged host window (0x900-0x9FE data, 0x9FF page;
    EC RAM 0x004 bit 2 reports the window ready);
  - the ACPI embedded-controller interface (data 0x62, command/status 0x66)
    with its command set (read, write, burst enable/disable, query) over EC
    RAM 0x000-0x0FF;
  - the SMBus mailbox in EC RAM 0xA8-0xC4, which runs one transaction against
    the targets attached by 7-bit address (a transfer of n bytes sits in the
    data area last byte first);
  - the host mailbox of sixteen registers that the platform's EC mailbox
    service drives (12 command/status, 13 address, 14 data; command 1 claims,
    7 reads and 8 writes an EC RAM byte), with its ownership for Acquire/Release;
  - the host-interface registers of 0xA00-0xA1F and 0xA40-0xA4F (restore page
    at 0xA03, the free-running 32-bit tick counter at 0xA14, one tick per
    microsecond of virtual time);
  - the effect of the power-off byte (EC RAM 0x50 <- 0x0C) and the reset byte
    (EC RAM 0x5D <- 0x04): the EC ends the boot a moment later (kActionDelayNs),
    as a shutdown and as a cold reset, unless the boot ended before;
  - the alert line to SMM: asserted while an enabled EC alert status bit is set
    (0xCC4 bit 7 and 0xCC0 & 0xCC4, or a source added behind that enable:
    AddEnabledAlertSource), the Super-I/O event latch holds a bit, or a further
    source of the EC firmware holds (AddAlertSource);
  - the power-delivery event slot (kind 0xFF8, controller 0xFFA, port 0xFFB)
    with the EC's own events behind it: an event the EC raises while the slot
    is taken (a kind in it, or the Super-I/O latch's EC bit still set) waits
    in the EC, in order, and goes into the slot a moment after the host has
    taken the one before (cleared the kind and the latch bit).
**/
#pragma once
#include <Machine.h>
#include <Register/PdControllerRegs.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Host {

class SuperIo;

class EmbeddedController : public Device {
public:
  static constexpr uint32_t kRamSize = 0x1000;
  static constexpr uint16_t kReadyByte = 0x004, kReadyBit = 0x04;
  static constexpr uint16_t kSmbusControl = 0xA8, kSmbusAddress = 0xA9, kSmbusReadCount = 0xAA,
                            kSmbusWriteCount = 0xAB, kSmbusData = 0xB0;
  static constexpr uint32_t kSmbusDataSize = 21;
  static constexpr uint16_t kPowerOffByte = 0x50, kResetByte = 0x5D;
  static constexpr uint8_t kPowerOffValue = 0x0C, kResetValue = 0x04;
  static constexpr uint16_t kAlertStatus = 0xCC0, kAlertEnable = 0xCC4;
  static constexpr uint8_t kAlertEnableAll = 0x80;  // 0xCC4 bit 7: EC alerts reach SMM at all
  static constexpr uint16_t kEventSlot = PdEcRegs::kEventKind;  // the power-delivery event the EC or the host posts
  static constexpr uint64_t kActionDelayNs = 1'000'000;  // the EC acts on power requests after 1 ms
  // The EC fills a freed event slot on its next pass, well after the SMI that
  // freed it has returned.
  static constexpr uint64_t kEventPostDelayNs = 1'000'000;
  static constexpr uint64_t kTickNs = 1000;
  // Host-interface offsets (from 0xA00).
  static constexpr uint32_t kHostRestorePage = 0x03, kHostTickCounter = 0x14;

  explicit EmbeddedController(Machine &M);
  void OnReset(ResetKind Kind) override;

  // Who wrote an EC RAM byte.
  enum class Via { Window, AcpiEc, HostMailbox, Ec };
  struct RamWrite {
    uint16_t Address;
    uint8_t Value;
    Via From;
  };
  struct SmbusTransaction {
    uint8_t Address7;
    std::vector<uint8_t> Written;  // in bus order
    uint8_t ReadCount;
    std::vector<uint8_t> Read;     // in bus order
    bool Acknowledged;             // a target answered at that address
  };
  // A device behind the EC's SMBus: gets the bytes written (bus order) and
  // returns ReadCount bytes (fewer are padded with 0xFF).
  using SmbusTarget = std::function<std::vector<uint8_t>(const std::vector<uint8_t> &Written, uint8_t ReadCount)>;

  // ---- EC RAM (the EC side: no host effects, but the alert follows) ----
  uint8_t Ram(uint16_t Address) const { return mRam[Address & 0xFFF]; }
  void SetRam(uint16_t Address, uint8_t Value);
  // Host-side write with the EC's reaction (what the window, the ACPI EC
  // interface and the host mailbox do).
  void HostWriteRam(uint16_t Address, uint8_t Value, Via From);
  uint8_t HostReadRam(uint16_t Address);
  const std::vector<RamWrite> &RamWrites() const { return mRamWrites; }
  void ClearRamWrites() { mRamWrites.clear(); }
  // Forgets what the host did so far (RAM writes, SMBus transactions, mailbox
  // and ACPI commands): a harness that runs the EC for ever keeps its logs
  // bounded.
  void ClearLogs();
  // Bytes whose host writes clear the bits written as 1 (alert status registers).
  void SetWriteOneToClear(uint16_t Address, bool On = true);
  // Called after each host write to EC RAM has taken effect and before the
  // alert line is re-evaluated (EC firmware that reacts to host writes).
  void OnHostWrite(std::function<void(uint16_t Address)> Listener) { mHostWriteListeners.push_back(std::move(Listener)); }
  // Called before each host read of EC RAM is answered (EC firmware whose
  // answer depends on being asked, such as a fan that spins up).
  void OnHostRead(std::function<void(uint16_t Address)> Listener) { mHostReadListeners.push_back(std::move(Listener)); }

  // ---- presence and readiness ----
  // An absent EC: every port reads all ones and writes are dropped.
  void SetPresent(bool On) { mPresent = On; }
  bool Present() const { return mPresent; }
  // The window reports ready only after this many reads of EC RAM 0x004 (0: at once).
  void SetReadyAfterReads(uint64_t Reads) { mReadyReadsLeft = Reads; }
  void SetNeverReady(bool On) { mNeverReady = On; }
  uint8_t Page() const { return mPage; }
  // What 0xA03 reports (low four bits: the page the host window should hold).
  void SetRestorePage(uint8_t Value) { mHost[kHostRestorePage] = Value; }

  // ---- tick counter ----
  uint32_t TickCounter() const;
  void SetTickCounter(uint32_t Value);
  void StopTickCounter(bool Stopped);

  // ---- SMBus mailbox ----
  void AttachSmbusTarget(uint8_t Address7, SmbusTarget Target) { mTargets[Address7] = std::move(Target); }
  void DetachSmbusTarget(uint8_t Address7) { mTargets.erase(Address7); }
  const std::vector<SmbusTransaction> &SmbusTransactions() const { return mTransactions; }
  // The control byte reads busy for this many reads after each start (default 1).
  void SetSmbusBusyReads(uint64_t Reads) { mSmbusBusyReads = Reads; }
  // The mailbox never becomes idle (busy before and after every transaction).
  void SetSmbusStuck(bool On) { mSmbusStuck = On; }
  // Starts while busy, and counts that did not fit the data area (the EC clamps them).
  uint32_t SmbusOverruns() const { return mSmbusOverruns; }

  // ---- host mailbox (for the platform's EC mailbox service) ----
  // Register > 15 -> false.
  bool MailboxRead(uint8_t Register, uint8_t *Value);
  bool MailboxWrite(uint8_t Register, uint8_t Value);
  uint8_t MailboxRegister(uint8_t Register) const { return mMailbox[Register & 15]; }
  void SetMailboxRegister(uint8_t Register, uint8_t Value) { mMailbox[Register & 15] = Value; }
  // Register 12 reads the command back for this many reads before the EC runs it (default 1).
  void SetMailboxBusyReads(uint64_t Reads) { mMailboxBusyReads = Reads; }
  // Commands are never taken: register 12 never returns to 0.
  void SetMailboxStuck(bool On) { mMailboxStuck = On; }
  const std::vector<uint8_t> &MailboxCommands() const { return mMailboxCommands; }
  bool MailboxClaimed() const { return mMailboxClaimed; }
  // Ownership for Acquire/Release: Acquire succeeds when nobody holds it and
  // acquiring is allowed; tests may make every Acquire fail.
  bool AcquireMailbox();
  void ReleaseMailbox();
  void SetAcquireRefused(bool On) { mAcquireRefused = On; }
  bool MailboxHeld() const { return mMailboxHeld; }
  uint32_t Acquires() const { return mAcquires; }
  uint32_t Releases() const { return mReleases; }

  // ---- ACPI EC interface ----
  // Status reads during which IBF stays set after each host write (default 1).
  void SetAcpiInputBusyReads(uint64_t Reads) { mAcpiIbfReads = Reads; }
  void SetAcpiInputStuck(bool On) { mAcpiIbfStuck = On; }
  // OBF stays set (reading 0x62 does not empty it).
  void SetAcpiOutputStuck(bool On) { mAcpiObfStuck = On; if (On) mAcpiObf = true; }
  // Queues a query event number for command 0x84 (sets SCI_EVT).
  void QueueQueryEvent(uint8_t Event) { mQueries.push_back(Event); }
  struct AcpiCommand {
    uint8_t Command;
    std::vector<uint8_t> Data;  // bytes the host wrote after the command
  };
  const std::vector<AcpiCommand> &AcpiCommands() const { return mAcpiCommands; }

  // ---- host-interface registers 0xA00-0xA1F, 0xA40-0xA4F ----
  uint8_t HostRegister(uint32_t Offset) const { return Offset < mHost.size() ? mHost[Offset] : 0xFF; }
  void SetHostRegister(uint32_t Offset, uint8_t Value) { if (Offset < mHost.size()) mHost[Offset] = Value; }
  uint32_t HostRead(uint32_t Offset, uint32_t Width);
  void HostWrite(uint32_t Offset, uint32_t Width, uint32_t Value);

  // ---- power requests ----
  uint32_t PowerOffRequests() const { return mPowerOffRequests; }
  uint32_t ResetRequests() const { return mResetRequests; }

  // ---- alert ----
  void AttachSuperIo(SuperIo *Sio) { mSio = Sio; }
  bool AlertAsserted() const;
  // More of the EC firmware's alert conditions (the hardware monitor's
  // statuses): while one holds, the line is asserted as long as 0xCC4 bit 7
  // lets EC alerts reach SMM.
  void AddEnabledAlertSource(std::function<bool()> Source) { mEnabledAlertSources.push_back(std::move(Source)); }
  // Called with the new level whenever the alert line changes.
  void OnAlertChanged(std::function<void(bool)> Listener) { mAlertListeners.push_back(std::move(Listener)); }
  // A further condition of the EC's firmware that asserts the line while it
  // holds (the USB-C alert, say); the line is re-evaluated on every EC RAM change.
  void AddAlertSource(std::function<bool()> Source) { mAlertSources.push_back(std::move(Source)); }
  // What the EC acts on now, as one line of text: the alert statuses, the
  // enables that mask a status that is set and the one that gates EC alerts
  // as a whole, whether the event slot holds a kind, the Super-I/O latch,
  // the EC's events still waiting, how many events the EC posted into the
  // slot and how many were taken from it (the slot went free after holding
  // a kind with the latch bit behind it, so the EC posts the next), each
  // further source's level and
  // what AddAlertDetail adds. Bytes the EC ignores (the slot's controller and
  // port, the enables of statuses that are clear) are not in it. An alert SMI
  // after which none of it changed made no progress, whatever else the
  // handler wrote; one that took the event, acknowledged a status, cleared
  // the latch or masked an asserting source did, and so did one in which the
  // EC posted an event.
  std::string AlertState() const;
  // More of the state behind the line (the power-delivery controllers' interrupts).
  void AddAlertDetail(std::function<std::string()> Detail) { mAlertDetails.push_back(std::move(Detail)); }
  // Sets EC RAM alert status bits (EC side) and re-evaluates the line.
  void SetAlertStatus(uint8_t Bits) { SetRam(kAlertStatus, uint8_t(Ram(kAlertStatus) | Bits)); }
  // An EC-raised power-delivery event: EC RAM 0xFF8 <- Kind (0xFFA/0xFFB for
  // kind 3), and the Super-I/O latch bit 7; at once when the slot is free,
  // else once the host has taken the events before it.
  void RaiseEcEvent(uint8_t Kind, uint8_t Address7 = 0, uint8_t Port = 0);
  // The EC's events not yet in the slot.
  size_t WaitingEvents() const { return mWaiting.size(); }
  void EvaluateAlert();

  // Port devices (claimed by the install function).
  Device &WindowPorts() { return *mWindow; }
  Device &AcpiDataPort() { return *mAcpiData; }
  Device &AcpiCommandPort() { return *mAcpiCommand; }

private:
  uint8_t WindowRead(uint32_t Offset);
  void WindowWrite(uint32_t Offset, uint8_t Value);
  uint8_t AcpiStatus();
  uint8_t AcpiReadData();
  void AcpiWriteData(uint8_t Value);
  void AcpiWriteCommand(uint8_t Value);
  void AcpiOutput(uint8_t Value);
  void StartSmbus();
  uint8_t ReadSmbusControl();
  void RunMailboxCommand();
  void PowerRequest(bool Reset);
  bool EventSlotFree() const;
  void PostWaitingEvent();

  Machine &mMachine;
  std::array<uint8_t, kRamSize> mRam{};
  std::set<uint16_t> mWriteOneToClear;
  std::vector<RamWrite> mRamWrites;
  struct EcEvent {
    uint8_t Kind, Address7, Port;
  };
  std::deque<EcEvent> mWaiting;  // raised while the slot was taken, oldest first
  bool mSlotHeld = false;         // a posted event in the slot since it was last free
  uint32_t mEventsPosted = 0, mEventsTaken = 0;
  bool mPostScheduled = false;
  bool mPresent = true;
  uint8_t mPage = 0;
  uint64_t mReadyReadsLeft = 0;
  bool mNeverReady = false;

  // tick counter: value = mTickBase + (now - mTickEpochNs) / kTickNs unless stopped
  uint32_t mTickBase = 0;
  uint64_t mTickEpochNs = 0;
  bool mTickStopped = false;

  std::map<uint8_t, SmbusTarget> mTargets;
  std::vector<SmbusTransaction> mTransactions;
  uint64_t mSmbusBusyReads = 1, mSmbusBusyLeft = 0;
  bool mSmbusStuck = false;
  uint32_t mSmbusOverruns = 0;

  std::array<uint8_t, 16> mMailbox{};
  uint64_t mMailboxBusyReads = 1, mMailboxBusyLeft = 0;
  bool mMailboxStuck = false, mMailboxClaimed = false, mMailboxHeld = false, mAcquireRefused = false;
  uint32_t mAcquires = 0, mReleases = 0;
  std::vector<uint8_t> mMailboxCommands;

  // ACPI EC
  enum class AcpiState { Idle, ReadAddress, WriteAddress, WriteValue };
  AcpiState mAcpiState = AcpiState::Idle;
  uint8_t mAcpiAddress = 0, mAcpiOut = 0;
  bool mAcpiObf = false, mAcpiCmdFlag = false, mAcpiBurst = false, mAcpiIbfStuck = false, mAcpiObfStuck = false;
  uint64_t mAcpiIbfReads = 1, mAcpiIbfLeft = 0;
  std::vector<uint8_t> mQueries;
  std::vector<AcpiCommand> mAcpiCommands;

  std::array<uint8_t, 0x50> mHost{};
  uint32_t mPowerOffRequests = 0, mResetRequests = 0;

  SuperIo *mSio = nullptr;
  bool mAlert = false;
  std::vector<std::function<void(bool)>> mAlertListeners;
  std::vector<std::function<void(uint16_t)>> mHostWriteListeners;
  std::vector<std::function<void(uint16_t)>> mHostReadListeners;
  std::vector<std::function<bool()>> mAlertSources;
  std::vector<std::function<bool()>> mEnabledAlertSources;
  std::vector<std::function<std::string()>> mAlertDetails;

  Device *mWindow = nullptr, *mAcpiData = nullptr, *mAcpiCommand = nullptr;
};

}  // namespace Host
