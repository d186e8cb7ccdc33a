/** @file
  The embedded-controller model (see EcModel.h).
**/
#include "EcModel.h"

#include <Devices/Sio/SioModel.h>

#include <algorithm>
#include <cstdio>

namespace Host {

namespace {
constexpr uint8_t kObf = 0x01, kIbf = 0x02, kCmd = 0x08, kBurst = 0x10, kSciEvt = 0x20;
constexpr uint8_t kAcpiRead = 0x80, kAcpiWrite = 0x81, kAcpiBurstEnable = 0x82, kAcpiBurstDisable = 0x83,
                  kAcpiQuery = 0x84;
constexpr uint8_t kMailboxCommand = 12, kMailboxAddress = 13, kMailboxData = 14;
constexpr uint8_t kMailboxClaim = 1, kMailboxReadRam = 7, kMailboxWriteRam = 8;
}  // namespace

EmbeddedController::EmbeddedController(Machine &M) : Device("embedded-controller"), mMachine(M) {
  mRam[kReadyByte] = kReadyBit;
  // Status bytes the host acknowledges by writing the set bits back: fan faults,
  // thermal alerts, the EC alert status.
  mWriteOneToClear = {0x18, 0x19, 0x1E, kAlertStatus, uint16_t(kAlertStatus + 1)};
  mTickEpochNs = M.clock().Now();
  mWindow = &M.AddDevice<FunctionDevice>(
      "ec-window",
      [this](uint64_t Offset, uint32_t Width) {
        uint64_t Value = 0;
        for (uint32_t I = 0; I < Width; I++) Value |= uint64_t(WindowRead(uint32_t(Offset + I))) << (8 * I);
        return Value;
      },
      [this](uint64_t Offset, uint32_t Width, uint64_t Value) {
        for (uint32_t I = 0; I < Width; I++) WindowWrite(uint32_t(Offset + I), uint8_t(Value >> (8 * I)));
      });
  mAcpiData = &M.AddDevice<FunctionDevice>(
      "ec-acpi-data", [this](uint64_t, uint32_t) -> uint64_t { return mPresent ? AcpiReadData() : 0xFF; },
      [this](uint64_t, uint32_t, uint64_t Value) {
        if (mPresent) AcpiWriteData(uint8_t(Value));
      });
  mAcpiCommand = &M.AddDevice<FunctionDevice>(
      "ec-acpi-command", [this](uint64_t, uint32_t) -> uint64_t { return mPresent ? AcpiStatus() : 0xFF; },
      [this](uint64_t, uint32_t, uint64_t Value) {
        if (mPresent) AcpiWriteCommand(uint8_t(Value));
      });
}

void EmbeddedController::OnReset(ResetKind Kind) {
  // The EC stays powered while the host resets: its RAM and counter go on; the
  // host-side transaction state does not survive the host's reset.
  mPage = 0;
  mSmbusBusyLeft = 0;
  mMailboxBusyLeft = 0;
  mMailbox[kMailboxCommand] = 0;
  mMailboxClaimed = mMailboxHeld = false;
  mAcpiState = AcpiState::Idle;
  mAcpiObf = mAcpiObfStuck;
  mAcpiCmdFlag = mAcpiBurst = false;
  mAcpiIbfLeft = 0;
  // The reset dropped a pending pass over the event slot; the EC makes it again.
  mPostScheduled = false;
  EvaluateAlert();
}

// ---- EC RAM -------------------------------------------------------------------------------
void EmbeddedController::SetRam(uint16_t Address, uint8_t Value) {
  mRam[Address & 0xFFF] = Value;
  EvaluateAlert();
}

void EmbeddedController::SetWriteOneToClear(uint16_t Address, bool On) {
  if (On) mWriteOneToClear.insert(Address & 0xFFF);
  else mWriteOneToClear.erase(Address & 0xFFF);
}

uint8_t EmbeddedController::HostReadRam(uint16_t Address) {
  Address &= 0xFFF;
  if (Address == kReadyByte) {
    if (mNeverReady) return uint8_t(mRam[Address] & ~kReadyBit);
    if (mReadyReadsLeft > 0) {
      mReadyReadsLeft--;
      return uint8_t(mRam[Address] & ~kReadyBit);
    }
  }
  if (Address == kSmbusControl) return ReadSmbusControl();
  for (auto &Listener : mHostReadListeners) Listener(Address);
  return mRam[Address];
}

void EmbeddedController::HostWriteRam(uint16_t Address, uint8_t Value, Via From) {
  Address &= 0xFFF;
  mRamWrites.push_back({Address, Value, From});
  if (Address == kReadyByte) return;  // the EC owns its ready byte
  if (Address == kSmbusControl) {
    if (Value & 1) StartSmbus();
    return;
  }
  if (mWriteOneToClear.count(Address)) {
    mRam[Address] &= uint8_t(~Value);
  } else {
    mRam[Address] = Value;
  }
  if (Address == kPowerOffByte && Value == kPowerOffValue) PowerRequest(false);
  if (Address == kResetByte && Value == kResetValue) PowerRequest(true);
  for (auto &Listener : mHostWriteListeners) Listener(Address);
  EvaluateAlert();
}

void EmbeddedController::PowerRequest(bool Reset) {
  (Reset ? mResetRequests : mPowerOffRequests)++;
  // The EC cuts or cycles the power a moment after the host asked; a reset the
  // host starts itself in the meantime (0xCF9) wins, and the machine drops
  // this event with every other scheduled one.
  mMachine.clock().ScheduleIn(kActionDelayNs, [this, Reset] {
    if (Reset) {
      mMachine.EndBoot(BootEndKind::ColdReset, "EC: reset request (EC RAM 0x5D <- 0x04)");
    }
    mMachine.EndBoot(BootEndKind::Shutdown, "EC: power-off request (EC RAM 0x50 <- 0x0C)");
  });
}

// ---- window ---------------------------------------------------------------------------------
uint8_t EmbeddedController::WindowRead(uint32_t Offset) {
  if (!mPresent) return 0xFF;
  if (Offset == 0xFF) return mPage;
  return HostReadRam(uint16_t((mPage << 8) | Offset));
}

void EmbeddedController::WindowWrite(uint32_t Offset, uint8_t Value) {
  if (!mPresent) return;
  if (Offset == 0xFF) {
    mPage = Value & 0x0F;
    return;
  }
  HostWriteRam(uint16_t((mPage << 8) | Offset), Value, Via::Window);
}

// ---- tick counter ---------------------------------------------------------------------------
uint32_t EmbeddedController::TickCounter() const {
  if (mTickStopped) return mTickBase;
  return uint32_t(mTickBase + (mMachine.clock().Now() - mTickEpochNs) / kTickNs);
}

void EmbeddedController::SetTickCounter(uint32_t Value) {
  mTickBase = Value;
  mTickEpochNs = mMachine.clock().Now();
}

void EmbeddedController::StopTickCounter(bool Stopped) {
  if (Stopped == mTickStopped) return;
  uint32_t Now = TickCounter();
  mTickStopped = Stopped;
  SetTickCounter(Now);
}

// ---- host-interface registers -------------------------------------------------------------------
uint32_t EmbeddedController::HostRead(uint32_t Offset, uint32_t Width) {
  if (!mPresent) return 0xFFFFFFFFu;
  if (Offset >= kHostTickCounter && Offset < kHostTickCounter + 4) {
    // A counter read takes the port access's time (the router charges it), so a poll on it always ends.
    uint64_t Counter = TickCounter();
    uint32_t Value = 0;
    for (uint32_t I = 0; I < Width; I++) {
      uint32_t Byte = Offset + I - kHostTickCounter;
      Value |= uint32_t(Byte < 4 ? uint8_t(Counter >> (8 * Byte)) : HostRegister(Offset + I)) << (8 * I);
    }
    return Value;
  }
  uint32_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) Value |= uint32_t(HostRegister(Offset + I)) << (8 * I);
  return Value;
}

void EmbeddedController::HostWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  if (!mPresent) return;
  for (uint32_t I = 0; I < Width; I++) {
    uint32_t Reg = Offset + I;
    // The restore page and the counter are the EC's.
    if (Reg == kHostRestorePage || (Reg >= kHostTickCounter && Reg < kHostTickCounter + 4)) continue;
    SetHostRegister(Reg, uint8_t(Value >> (8 * I)));
  }
}

// ---- SMBus mailbox ------------------------------------------------------------------------------
uint8_t EmbeddedController::ReadSmbusControl() {
  if (mSmbusStuck) return uint8_t(mRam[kSmbusControl] | 1);
  if (mSmbusBusyLeft > 0) {
    mSmbusBusyLeft--;
    return uint8_t(mRam[kSmbusControl] | 1);
  }
  return uint8_t(mRam[kSmbusControl] & ~1);
}

void EmbeddedController::StartSmbus() {
  if (mSmbusStuck || mSmbusBusyLeft > 0) {
    mSmbusOverruns++;  // a start while busy is lost
    return;
  }
  uint8_t WriteCount = mRam[kSmbusWriteCount], ReadCount = mRam[kSmbusReadCount];
  if (WriteCount > kSmbusDataSize || ReadCount > kSmbusDataSize) {
    mSmbusOverruns++;
    WriteCount = std::min<uint8_t>(WriteCount, kSmbusDataSize);
    ReadCount = std::min<uint8_t>(ReadCount, kSmbusDataSize);
  }
  SmbusTransaction T;
  T.Address7 = mRam[kSmbusAddress];
  T.ReadCount = ReadCount;
  for (uint32_t K = 0; K < WriteCount; K++) T.Written.push_back(mRam[kSmbusData + WriteCount - 1 - K]);
  auto Target = mTargets.find(T.Address7);
  T.Acknowledged = Target != mTargets.end();
  if (T.Acknowledged) {
    T.Read = Target->second(T.Written, ReadCount);
    T.Read.resize(ReadCount, 0xFF);
    for (uint32_t K = 0; K < ReadCount; K++) mRam[kSmbusData + ReadCount - 1 - K] = T.Read[K];
  }
  // An absent target moves no data and reports nothing: the mailbox knows only busy and idle.
  mTransactions.push_back(std::move(T));
  mSmbusBusyLeft = mSmbusBusyReads;
}

// ---- host mailbox ---------------------------------------------------------------------------------
bool EmbeddedController::MailboxRead(uint8_t Register, uint8_t *Value) {
  if (Register > 15) return false;
  if (!mPresent) {
    *Value = 0xFF;
    return true;
  }
  if (Register == kMailboxCommand && mMailbox[kMailboxCommand] != 0 && !mMailboxStuck) {
    if (mMailboxBusyLeft > 0) {
      mMailboxBusyLeft--;
    } else {
      RunMailboxCommand();
    }
  }
  *Value = mMailbox[Register];
  return true;
}

bool EmbeddedController::MailboxWrite(uint8_t Register, uint8_t Value) {
  if (Register > 15) return false;
  if (!mPresent) return true;
  mMailbox[Register] = Value;
  if (Register == kMailboxCommand && Value != 0) {
    mMailboxCommands.push_back(Value);
    mMailboxBusyLeft = mMailboxBusyReads;
    if (mMailboxBusyLeft == 0 && !mMailboxStuck) RunMailboxCommand();
  }
  return true;
}

void EmbeddedController::RunMailboxCommand() {
  uint8_t Command = mMailbox[kMailboxCommand];
  mMailbox[kMailboxCommand] = 0;
  switch (Command) {
    case kMailboxClaim:
      mMailboxClaimed = true;
      break;
    case kMailboxReadRam:
      mMailbox[kMailboxData] = mRam[mMailbox[kMailboxAddress]];
      break;
    case kMailboxWriteRam:
      HostWriteRam(mMailbox[kMailboxAddress], mMailbox[kMailboxData], Via::HostMailbox);
      break;
    default:
      break;  // unknown commands complete without effect
  }
}

bool EmbeddedController::AcquireMailbox() {
  if (mAcquireRefused || mMailboxHeld) return false;
  mMailboxHeld = true;
  mAcquires++;
  return true;
}

void EmbeddedController::ReleaseMailbox() {
  mReleases++;
  mMailboxHeld = false;
  mMailboxClaimed = false;
}

// ---- ACPI EC interface ---------------------------------------------------------------------------
uint8_t EmbeddedController::AcpiStatus() {
  bool Ibf = mAcpiIbfStuck;
  if (mAcpiIbfLeft > 0) {
    mAcpiIbfLeft--;
    Ibf = true;
  }
  return uint8_t((mAcpiObf ? kObf : 0) | (Ibf ? kIbf : 0) | (mAcpiCmdFlag ? kCmd : 0) | (mAcpiBurst ? kBurst : 0) |
                 (mQueries.empty() ? 0 : kSciEvt));
}

uint8_t EmbeddedController::AcpiReadData() {
  if (!mAcpiObfStuck) mAcpiObf = false;
  return mAcpiOut;
}

void EmbeddedController::AcpiOutput(uint8_t Value) {
  mAcpiOut = Value;
  mAcpiObf = true;
}

void EmbeddedController::AcpiWriteCommand(uint8_t Value) {
  mAcpiIbfLeft = mAcpiIbfReads;
  mAcpiCmdFlag = true;
  mAcpiCommands.push_back({Value, {}});
  switch (Value) {
    case kAcpiRead: mAcpiState = AcpiState::ReadAddress; break;
    case kAcpiWrite: mAcpiState = AcpiState::WriteAddress; break;
    case kAcpiBurstEnable:
      mAcpiBurst = true;
      mAcpiState = AcpiState::Idle;
      AcpiOutput(0x90);
      break;
    case kAcpiBurstDisable:
      mAcpiBurst = false;
      mAcpiState = AcpiState::Idle;
      break;
    case kAcpiQuery: {
      uint8_t Event = 0;
      if (!mQueries.empty()) {
        Event = mQueries.front();
        mQueries.erase(mQueries.begin());
      }
      mAcpiState = AcpiState::Idle;
      AcpiOutput(Event);
      break;
    }
    default: mAcpiState = AcpiState::Idle; break;
  }
}

void EmbeddedController::AcpiWriteData(uint8_t Value) {
  mAcpiIbfLeft = mAcpiIbfReads;
  mAcpiCmdFlag = false;
  if (!mAcpiCommands.empty()) mAcpiCommands.back().Data.push_back(Value);
  switch (mAcpiState) {
    case AcpiState::ReadAddress:
      mAcpiState = AcpiState::Idle;
      AcpiOutput(HostReadRam(Value));
      break;
    case AcpiState::WriteAddress:
      mAcpiAddress = Value;
      mAcpiState = AcpiState::WriteValue;
      break;
    case AcpiState::WriteValue:
      mAcpiState = AcpiState::Idle;
      HostWriteRam(mAcpiAddress, Value, Via::AcpiEc);
      break;
    default:
      break;  // data without a command is ignored
  }
}

void EmbeddedController::ClearLogs() {
  mRamWrites.clear();
  mTransactions.clear();
  mMailboxCommands.clear();
  mAcpiCommands.clear();
}

// ---- alert ----------------------------------------------------------------------------------------
bool EmbeddedController::AlertAsserted() const {
  if (!mPresent) return false;
  uint8_t Enable = mRam[kAlertEnable];
  bool EcAlert = (Enable & kAlertEnableAll) && (mRam[kAlertStatus] & Enable & uint8_t(~kAlertEnableAll));
  if ((Enable & kAlertEnableAll) && !EcAlert) {
    for (const auto &Source : mEnabledAlertSources) EcAlert = EcAlert || Source();
  }
  bool SioEvent = mSio != nullptr && (mSio->Latch() & 0xE0) != 0;
  if (EcAlert || SioEvent) return true;
  for (const auto &Source : mAlertSources) {
    if (Source()) return true;
  }
  return false;
}

std::string EmbeddedController::AlertState() const {
  // Only what the EC acts on: the enables that mask a status that is set (and
  // the one that gates EC alerts as a whole), whether the slot holds a kind,
  // and the counts of events the EC posted and saw taken. The slot's
  // controller and port, and the enables of statuses that are clear, are
  // bytes the EC ignores until it posts or a status rises.
  const uint8_t Status = mRam[kAlertStatus], Enable = mRam[kAlertEnable];
  const uint8_t Masking = uint8_t((Enable & kAlertEnableAll) | (Enable & Status & uint8_t(~kAlertEnableAll)));
  char Text[160];
  std::snprintf(Text, sizeof Text,
                "EC 0xCC0 %02x 0xCC1 %02x, enables in force %02x, event slot %s, latch %02x, %zu event(s) waiting, "
                "%u posted, %u taken",
                Status, mRam[kAlertStatus + 1], Masking, mRam[kEventSlot] != 0 ? "holds a kind" : "empty",
                mSio != nullptr ? mSio->Latch() : 0, mWaiting.size(), mEventsPosted, mEventsTaken);
  std::string State = Text;
  std::string Levels;
  for (const auto &Source : mEnabledAlertSources) Levels += Source() ? '1' : '0';
  for (const auto &Source : mAlertSources) Levels += Source() ? '1' : '0';
  if (!Levels.empty()) State += ", sources " + Levels;
  for (const auto &Detail : mAlertDetails) State += ", " + Detail();
  return State;
}

void EmbeddedController::EvaluateAlert() {
  // Every change of the slot's kind or of the latch comes through here. An
  // event is taken when the slot goes free after holding a posted event (a
  // kind with the latch bit behind it), whoever took it; a kind cleared and
  // written again with no latch behind it was never an event.
  if (mRam[kEventSlot] != 0 && (mSio == nullptr || (mSio->Latch() & SuperIo::kEventEc) != 0)) mSlotHeld = true;
  if (mSlotHeld && EventSlotFree()) {
    mSlotHeld = false;
    mEventsTaken++;
  }
  // The host took the event in the slot: the next waiting one follows on the EC's next pass.
  if (!mWaiting.empty() && !mPostScheduled && mPresent && EventSlotFree()) {
    mPostScheduled = true;
    mMachine.clock().ScheduleIn(kEventPostDelayNs, [this] {
      mPostScheduled = false;
      PostWaitingEvent();
    });
  }
  bool Level = AlertAsserted();
  if (Level == mAlert) return;
  mAlert = Level;
  for (auto &Listener : mAlertListeners) Listener(Level);
}

bool EmbeddedController::EventSlotFree() const {
  return mRam[kEventSlot] == 0 && (mSio == nullptr || (mSio->Latch() & SuperIo::kEventEc) == 0);
}

void EmbeddedController::RaiseEcEvent(uint8_t Kind, uint8_t Address7, uint8_t Port) {
  mWaiting.push_back({Kind, Address7, Port});
  // Behind events already waiting, or a slot the host has not emptied, it waits its turn.
  if (mWaiting.size() == 1 && EventSlotFree()) PostWaitingEvent();
  else EvaluateAlert();
}

void EmbeddedController::PostWaitingEvent() {
  if (mWaiting.empty() || !EventSlotFree()) return;
  const EcEvent Event = mWaiting.front();
  mWaiting.pop_front();
  mRam[kEventSlot] = Event.Kind;
  mEventsPosted++;
  if (Event.Kind == 3) {
    mRam[PdEcRegs::kEventAddress] = Event.Address7;
    mRam[PdEcRegs::kEventPort] = Event.Port;
  }
  if (mSio != nullptr) mSio->RaiseEcEvent();
  EvaluateAlert();
}

}  // namespace Host
