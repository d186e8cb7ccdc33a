/** @file
  The controller-hub models (see HubModels.h).
**/
#include "HubModels.h"

#include <SmmCore.h>
#include <IndustryStandard/Pci.h>
#include <Register/P2sbRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchSidebandPorts.h>

#include <algorithm>
#include <cstring>

namespace Host {

// ---- Sideband window ------------------------------------------------------------------
SidebandWindow::SidebandWindow(Machine &M) : Device("sideband") { M.router().ClaimMmio(kBase, kSize, this); }

// Gives the stored dword without calling a read hook; a register not yet written reads 0.
uint32_t SidebandWindow::Get(uint8_t Pid, uint32_t Offset) const {
  auto It = mRegs.find(Address(Pid, Offset & ~3u));
  return It == mRegs.end() ? 0 : It->second;
}

// The value takes effect at once and is also remembered for resets.
void SidebandWindow::SetResetValue(uint8_t Pid, uint32_t Offset, uint32_t Value) {
  mResetRegs[Address(Pid, Offset & ~3u)] = Value;
  mRegs[Address(Pid, Offset & ~3u)] = Value;
}

uint8_t SidebandWindow::ReadByte(uint64_t WindowOffset) const {
  auto It = mRegs.find(WindowOffset & ~3ull);
  uint32_t Dword = It == mRegs.end() ? 0 : It->second;
  return uint8_t(Dword >> (8 * (WindowOffset & 3)));
}

void SidebandWindow::WriteByte(uint64_t WindowOffset, uint8_t Value) {
  uint32_t &Dword = mRegs[WindowOffset & ~3ull];
  uint32_t Shift = 8 * (WindowOffset & 3);
  Dword = (Dword & ~(0xFFu << Shift)) | (uint32_t(Value) << Shift);
}

// A read hook may answer with something other than the stored value; the store itself is not
// changed.
uint32_t SidebandWindow::ReadDword(uint64_t WindowOffset) const {
  uint64_t Aligned = WindowOffset & ~3ull;
  auto It = mRegs.find(Aligned);
  uint32_t Stored = It == mRegs.end() ? 0 : It->second;
  auto Hooked = mHooks.find(Aligned);
  if (Hooked != mHooks.end() && Hooked->second.Read) return Hooked->second.Read(Stored);
  return Stored;
}

// The dword is fetched once for each byte, so a 4-byte read calls a read hook four times; the hook
// has to give the same answer each time for the bytes to fit together.
uint64_t SidebandWindow::MmioRead(uint64_t Offset, uint32_t Width) {
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint64_t Byte = Offset + I;
    Value |= uint64_t(uint8_t(ReadDword(Byte) >> (8 * (Byte & 3)))) << (8 * I);
  }
  return Value;
}

// Bytes without a write hook are stored one by one, while those of a hooked dword are gathered
// into one call. A 4-byte write at offset 2 of a hooked dword reaches its hook with mask
// 0xFFFF0000, and the remaining two bytes go to the next dword.
void SidebandWindow::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  uint32_t I = 0;
  while (I < Width) {
    uint64_t Aligned = (Offset + I) & ~3ull;
    auto Hooked = mHooks.find(Aligned);
    if (Hooked == mHooks.end() || !Hooked->second.Write) {
      WriteByte(Offset + I, uint8_t(Value >> (8 * I)));
      I++;
      continue;
    }
    // Every byte of this dword that the access covers goes to the hook at once.
    uint32_t &Stored = mRegs[Aligned];
    uint32_t Written = Stored, Mask = 0;
    for (; I < Width && ((Offset + I) & ~3ull) == Aligned; I++) {
      uint32_t Shift = 8 * ((Offset + I) & 3);
      Written = (Written & ~(0xFFu << Shift)) | (uint32_t(uint8_t(Value >> (8 * I))) << Shift);
      Mask |= 0xFFu << Shift;
    }
    // The hook sees the old value, the merged value and the mask of written bits; what it returns
    // is stored, so it can refuse or hold bits.
    uint32_t Result = Hooked->second.Write(Stored, Written, Mask);
    mRegs[Aligned] = Result;
  }
}

// ---- LPC ------------------------------------------------------------------------------
LpcModel::LpcModel(Machine &M, uint16_t DeviceId, uint8_t Revision) : RegisterFile("lpc", 0x1000) {
  SetResetValue(PCI_VENDOR_ID_OFFSET, 2, 0x8086);
  SetResetValue(LpcRegs::kDeviceId, 2, DeviceId);
  SetResetValue(LpcRegs::kRevision, 1, Revision);
  SetResetValue(PCI_CLASSCODE_OFFSET + 1, 2, 0x0601);  // ISA bridge
  // Four bytes from the vendor id cover the device id too, as four from the revision cover the
  // class code.
  SetReadOnlyMask(PCI_VENDOR_ID_OFFSET, 4, 0xFFFFFFFF);
  SetReadOnlyMask(PCI_REVISION_ID_OFFSET, 4, 0xFFFFFFFF);
  M.router().ClaimPci(kFunction, this);
}

// The base class stores the write as plain data, then the special bits are repaired from the value
// saved before it.
void LpcModel::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  constexpr uint32_t kBiosControl = LpcRegs::kBiosControl, kWriteOneToClear = LpcRegs::kBiosControlWriteOneToClear;
  bool Covers = Register <= kBiosControl + 1 && Register + Width > kBiosControl + 1;
  uint32_t Old = uint32_t(Get(kBiosControl, 4));
  RegisterFile::PciWrite(Function, Register, Width, Value);
  // A status bit stays only if it was set and is written 0. The test for the byte is needed: on a
  // write elsewhere the bit reads back as 1 and would be taken for a clear.
  if (Covers) {
    uint32_t New = uint32_t(Get(kBiosControl, 4));
    Set(kBiosControl, 4, (New & ~kWriteOneToClear) | (Old & kWriteOneToClear & ~New));
  }
  // Software sets the lock enable and SMM-only writes; only a reset clears them.
  constexpr uint32_t kSetOnce = LpcRegs::kBiosLockEnable | LpcRegs::kSmmWriteOnly;
  // Only bits set before this write are forced back, so the write that first sets a lock is stored
  // as it comes.
  if (Old & kSetOnce) Set(kBiosControl, 1, Get(kBiosControl, 1) | (Old & kSetOnce));
  // Looks at bit 0 of the control byte within the written value: for a write starting two bytes
  // lower that is bit 16.
  bool WriteEnable = Register <= kBiosControl && Register + Width > kBiosControl &&
                     ((Value >> (8 * (kBiosControl - Register))) & 1) != 0;
  // The lock is read after the write, so one that sets lock and write enable together is reported
  // too, and so is a repeat with the enable already set.
  if (WriteEnable && (Get(kBiosControl, 4) & LpcRegs::kBiosLockEnable) && OnLockedWriteEnable) OnLockedWriteEnable();
}

// ---- P2SB -----------------------------------------------------------------------------
namespace {
constexpr uint32_t kSbiAddr = P2sbRegs::kSbiAddress, kSbiData = P2sbRegs::kSbiData, kSbiStat = P2sbRegs::kSbiStatus,
                   kSbiRid = P2sbRegs::kSbiRouting, kSbiExtAddr = P2sbRegs::kSbiExtendedAddress,
                   kHide = P2sbRegs::kHide;
bool Covers(uint32_t Register, uint32_t Width, uint32_t Target) {
  return Target >= Register && Target < Register + Width;
}
}  // namespace

// The gate takes the function over from the machine's own P2SB model, which keeps the registers.
// The old claim is released before the new one so that configuration accesses pass through here.
P2sbGate::P2sbGate(Machine &M, SidebandWindow &Sideband, bool HiddenAtReset)
    : Device("p2sb-gate"), mMachine(M), mSideband(Sideband), mRegs(M.p2sb()), mHiddenAtReset(HiddenAtReset) {
  mRegs.SetResetValue(PCI_VENDOR_ID_OFFSET, 2, 0x8086);
  mRegs.SetResetValue(PCI_DEVICE_ID_OFFSET, 2, 0xA2A0);
  mRegs.SetResetValue(kHide, 1, HiddenAtReset ? 1 : 0);
  M.router().Release(&mRegs);
  M.router().ClaimPci(P2sb::kFunction, this);
}

bool P2sbGate::Hidden() const { return (mRegs.Get(kHide, 1) & 1) != 0; }

uint32_t P2sbGate::PciRead(PciFunction Function, uint32_t Register, uint32_t Width) {
  // All ones is what a configuration read of an absent function returns.
  if (Hidden()) return 0xFFFFFFFFu;
  uint32_t Value = mRegs.PciRead(Function, Register, Width);
  if (Covers(Register, Width, kSbiStat)) {
    uint32_t Shift = 8 * (kSbiStat - Register);
    // The busy bit is added only to the value returned, not to the register. With two busy reads
    // per message, two status reads show busy and the third shows it clear.
    if (mBusyForever) {
      Value |= 1u << Shift;
    } else if (mBusyReadsLeft != 0) {
      mBusyReadsLeft--;
      Value |= 1u << Shift;
    }
  }
  return Value;
}

void P2sbGate::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  // A hidden P2SB still takes configuration writes (that is how it is unhidden).
  mRegs.PciWrite(Function, Register, Width, Value);
  // A message starts when the low status byte is written and busy is then set, so address, data
  // and routing must be written before it. The transfer is finished within this write.
  if (Covers(Register, Width, kSbiStat) && (mRegs.Get(kSbiStat, 2) & 1)) Execute();
}

void P2sbGate::Execute() {
  uint32_t Address = uint32_t(mRegs.Get(kSbiAddr, 4));
  uint32_t Status = uint32_t(mRegs.Get(kSbiStat, 2));
  Message Msg;
  // The address register holds the port in its top byte and the offset in its low 16 bits:
  // 0xC7001234 is port 0xC7, offset 0x1234.
  Msg.Pid = uint8_t(Address >> 24);
  Msg.Opcode = uint8_t(Status >> 8);
  Msg.Fid = uint8_t(mRegs.Get(kSbiRid, 2));
  Msg.Offset = (uint64_t(mRegs.Get(kSbiExtAddr, 4)) << 16) | (Address & 0xFFFF);
  Msg.Data = uint32_t(mRegs.Get(kSbiData, 4));
  // Only the low 16 bits of the offset reach the window; the recorded message keeps the extended
  // part as well.
  uint64_t Window = SidebandWindow::Address(Msg.Pid, uint32_t(Msg.Offset & 0xFFFF));
  switch (Msg.Opcode) {
    case P2sbRegs::kSbiMemoryRead: case P2sbRegs::kSbiPrivateControlRead:
      // Going through the window's MMIO path makes its hooks act on messages as on direct
      // accesses.
      mRegs.Set(kSbiData, 4, mSideband.MmioRead(Window & ~3ull, 4));
      break;
    case P2sbRegs::kSbiMemoryWrite: case P2sbRegs::kSbiPrivateControlWrite:
      mSideband.MmioWrite(Window & ~3ull, 4, Msg.Data);
      break;
    // Configuration space is kept apart from the window, by port, function and offset.
    case P2sbRegs::kSbiConfigRead:
      mRegs.Set(kSbiData, 4, Config(Msg.Pid, Msg.Fid, uint32_t(Msg.Offset)));
      break;
    case P2sbRegs::kSbiConfigWrite:
      Config(Msg.Pid, Msg.Fid, uint32_t(Msg.Offset)) = Msg.Data;
      break;
    default:
      break;
  }
  // An unknown opcode moves no data but is recorded and completed as well. For a read, the
  // recorded data is what the register held before the transfer.
  mMessages.push_back(Msg);
  // Done: busy clear (unless the engine is told to stay busy), response in bits 1-2.
  mRegs.Set(kSbiStat, 2, (Status & ~0x7u) | (uint32_t(mResponse) << 1));
  mBusyReadsLeft = mBusyReadsPerMessage;
}

void P2sbGate::OnReset(ResetKind Kind) {
  // Only the count of pending busy reads is dropped; the recorded messages stay.
  mBusyReadsLeft = 0;
  // The machine's P2sb resets itself (it is one of its devices).
}

// ---- ACPI I/O block ---------------------------------------------------------------------
AcpiIoBlock::AcpiIoBlock(Machine &M) : Device("acpi-io"), mMachine(M) {}

uint32_t AcpiIoBlock::Reg32(uint32_t Offset) const {
  uint32_t Value = 0;
  std::memcpy(&Value, &mRegs[Offset], 4);
  return Value;
}

void AcpiIoBlock::SetReg32(uint32_t Offset, uint32_t Value) { std::memcpy(&mRegs[Offset], &Value, 4); }

uint32_t AcpiIoBlock::IoRead(uint32_t Offset, uint32_t Width) {
  // The timer is worked out from the clock on each read and wraps at 24 bits, so it needs no state
  // or event of its own.
  if (Offset >= kPmTimer && Offset < kPmTimer + 4) {
    // The read costs the port access the router charges, and nothing more.
    // Whole seconds and the rest apart: Now() * kPmTimerHz would overflow
    // 64 bits after about 86 minutes of virtual time.
    uint64_t Now = mMachine.clock().Now();
    uint64_t Ticks = ((Now / 1'000'000'000ull) * kPmTimerHz + (Now % 1'000'000'000ull) * kPmTimerHz / 1'000'000'000ull) &
                     0xFFFFFF;
    return uint32_t(Ticks >> (8 * (Offset - kPmTimer)));
  }
  if (Offset >= kWatchdog && Offset < kWatchdog + 4) return mWatchdog >> (8 * (Offset - kWatchdog));
  uint32_t Value = 0;
  // The status is computed once for the whole access, because its summary bits follow other
  // registers and are not in mRegs.
  uint32_t Status = (Offset < kSmiStatus + 4 && Offset + Width > kSmiStatus) ? SmiStatus() : 0;
  for (uint32_t I = 0; I < Width && Offset + I < kSize; I++) {
    uint32_t Reg = Offset + I;
    uint8_t Byte = (Reg >= kSmiStatus && Reg < kSmiStatus + 4) ? uint8_t(Status >> (8 * (Reg - kSmiStatus))) : mRegs[Reg];
    Value |= uint32_t(Byte) << (8 * I);
  }
  return Value;
}

namespace {
// Write-one-to-clear status registers of the block: PM1_STS, SMI_STS, the extra SMI status and GPE0_STS.
bool IsWriteOneToClear(uint32_t Reg) {
  return Reg < 2 || (Reg >= AcpiIoBlock::kSmiStatus && Reg < AcpiIoBlock::kSmiStatus + 4) ||
         (Reg >= AcpiIoBlock::kExtraSmiStatus && Reg < AcpiIoBlock::kExtraSmiStatus + 2) ||
         (Reg >= AcpiIoBlock::kGpe0Status && Reg < AcpiIoBlock::kGpe0Status + 4);
}
// SMI_STS bits whose enable is the same SMI_EN bit, and summaries that are enabled at their leaves.
constexpr uint32_t kSmiGatedByEnable = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 11) | (1u << 13) |
                                       (1u << 14) | (1u << 27) | (1u << 28) | (1u << 31);
constexpr uint32_t kSmiUngated = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 15) | (1u << 16) | (1u << 20) |
                                 (1u << 21) | (1u << 26);
constexpr uint16_t kPm1SmiSources = (1u << 0) | (1u << 8) | (1u << 10);  // timer overflow, power button, RTC
}  // namespace

// Bits 8 and 9 are summaries, so whatever is stored there is masked off and they are derived anew.
// A PM1 source counts only when its status and its enable are both set: the power button needs bit
// 8 in each. Clearing the source thus clears the summary.
uint32_t AcpiIoBlock::SmiStatus() {
  uint32_t Status = Reg32(kSmiStatus) & ~((1u << 8) | (1u << 9));
  if (!SciEnabled()) {
    // With SCI_EN set these events go to the operating system's SCI instead.
    uint16_t Pm1 = uint16_t(mRegs[0] | (mRegs[1] << 8)) & uint16_t(mRegs[2] | (mRegs[3] << 8));
    if (Pm1 & kPm1SmiSources) Status |= 1u << 8;
    if (Reg32(kGpe0Status) & Reg32(kGpe0Enable)) Status |= 1u << 9;
  }
  if (mSmi) Status |= mSmi->SummaryStatus();
  return Status;
}

// The first group needs its own SMI_EN bit. The second counts by its status alone, as its enables
// sit at the sources. SMI_EN bit 0 is not looked at here.
bool AcpiIoBlock::SmiPending() {
  uint32_t Status = SmiStatus();
  return (Status & Reg32(kSmiEnable) & kSmiGatedByEnable) != 0 || (Status & kSmiUngated) != 0;
}

void AcpiIoBlock::SetSmiStatusBits(uint32_t Bits) {
  SetReg32(kSmiStatus, Reg32(kSmiStatus) | Bits);
  // Raising a status has to trigger a new look at the SMI line; with no SMI model attached the
  // bits are simply stored.
  if (mSmi) mSmi->Evaluate();
}

void AcpiIoBlock::SetPm1StatusBits(uint16_t Bits) {
  mRegs[0] |= uint8_t(Bits);
  mRegs[1] |= uint8_t(Bits >> 8);
  if (mSmi) mSmi->Evaluate();
}

void AcpiIoBlock::SetGpe0StatusBits(uint32_t Bits) {
  SetReg32(kGpe0Status, Reg32(kGpe0Status) | Bits);
  if (mSmi) mSmi->Evaluate();
}

void AcpiIoBlock::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  if (Offset == kWatchdog && Width == 4) {
    WriteWatchdog(Value);
    return;
  }
  if (Offset >= kPmTimer && Offset < kPmTimer + 4) return;  // read-only
  // Taken before the bytes are stored, for the locks to restore from and for the change test at
  // the end.
  uint32_t OldEnable = Reg32(kSmiEnable);
  for (uint32_t I = 0; I < Width && Offset + I < kSize; I++) {
    uint32_t Reg = Offset + I;
    uint8_t Byte = uint8_t(Value >> (8 * I));
    if (IsWriteOneToClear(Reg)) {
      // Writing 1 clears a status bit and writing 0 leaves it, so software cannot set one this
      // way.
      mRegs[Reg] &= uint8_t(~Byte);
    } else {
      mRegs[Reg] = Byte;
    }
  }
  if (Offset < kSmiEnable + 4 && Offset + Width > kSmiEnable) {
    uint32_t Held = 0;
    // Each lock returns the bits it holds at this moment. Held bits get their old value back,
    // whether the write would have set or cleared them.
    for (const auto &Lock : mSmiEnableLocks) Held |= Lock();
    SetReg32(kSmiEnable, (Reg32(kSmiEnable) & ~Held) | (OldEnable & Held));
  }
  // Sleep enable is bit 13, in the second byte, so a write of the low byte alone does not start a
  // sleep.
  if (Offset <= kPm1Control + 1 && Offset + Width > kPm1Control + 1) WriteControl(Reg32(kPm1Control));
  if (mSmi) {
    uint32_t NewEnable = Reg32(kSmiEnable);
    // Compared after the locks have acted, so a write they undid is not reported as a change. The
    // line is evaluated in either case, since a status may have been cleared.
    if (NewEnable != OldEnable) mSmi->SmiEnableChanged(OldEnable, NewEnable);
    mSmi->Evaluate();
  }
}

void AcpiIoBlock::WriteControl(uint32_t Control) {
  if ((Control & AcpiIoRegs::kSleepEnable) == 0) return;
  // Dropping the bit keeps a later read-modify-write of PM1 control from asking for the sleep
  // again.
  SetReg32(kPm1Control, Control & ~AcpiIoRegs::kSleepEnable);  // sleep enable is not kept
  if (mSmi) mSmi->SleepRequested(AcpiIoRegs::SleepTypeOf(Control));
  uint32_t Enable = Reg32(kSmiEnable);
  // Both SMI_EN bit 0 and the sleep SMI's bit 4 must be set for the trap. IoWrite evaluates the
  // line after this returns; a second write with bit 4 disabled goes on to EnterSleep.
  if (mSmi && (Enable & 1) && (Enable & (1u << 4))) {
    // The sleep SMI is enabled: the write is trapped and the SMI handler decides.
    SetReg32(kSmiStatus, Reg32(kSmiStatus) | (1u << 4));
    return;
  }
  EnterSleep(AcpiIoRegs::SleepTypeOf(Control));
}

void AcpiIoBlock::EnterSleep(uint32_t SleepType) {
  if (SleepType == AcpiIoRegs::kSleepS1) {
    // S1 is left at once: the wake status lets the code that entered it go on.
    mRegs[1] |= 0x80;
    return;
  }
  // Other sleep types, such as that of the working state, are ignored.
  if (SleepType != AcpiIoRegs::kSleepS3 && SleepType != AcpiIoRegs::kSleepS4 && SleepType != AcpiIoRegs::kSleepS5) return;
  // Wake status is set before EndBoot because OnReset carries it into an S3 resume. S5 sets none.
  // The cases have no break: were EndBoot to return, S5 would run on into the S3 case.
  auto PowerOff = [this, SleepType] {
    switch (SleepType) {
      case 7: mMachine.EndBoot(BootEndKind::Shutdown, "PM1 control: sleep type 7 (S5)");
      case 5: mRegs[1] |= 0x80; mMachine.EndBoot(BootEndKind::SleepS3, "PM1 control: sleep type 5 (S3)");
      default: mRegs[1] |= 0x80; mMachine.EndBoot(BootEndKind::SleepS4, "PM1 control: sleep type 6 (S4)");
    }
  };
  if (SmmCore::Exists() && SmmCore::Get().InSmi()) {
    // The SMI handler goes on to its post code and its wait; the power goes
    // while it waits. The supply takes a moment to drop, longer than the few
    // port accesses the handler makes before it waits.
    constexpr uint64_t kPowerDownNs = 100'000;
    // The lambda is copied into the clock's event, so it holds the sleep type after this method
    // has returned.
    mMachine.clock().ScheduleIn(kPowerDownNs, PowerOff);
    return;
  }
  PowerOff();
}

// Status bits are write one to clear and the reload bit is not stored. The countdown itself is a
// clock event, cancelled when the running bit goes away and replaced on a reload.
void AcpiIoBlock::WriteWatchdog(uint32_t Value) {
  constexpr uint32_t kStatus = AcpiIoRegs::kWatchdogExpiryStatus;
  uint32_t Old = mWatchdog;
  mWatchdog = (Value & ~kStatus & ~AcpiIoRegs::kWatchdogReload) | (Old & kStatus & ~Value);
  bool Running = mWatchdog & AcpiIoRegs::kWatchdogRunning;
  if (!Running) {
    if (mWatchdogEvent) mMachine.clock().Cancel(mWatchdogEvent);
    mWatchdogEvent = 0;
    return;
  }
  // Without a reload a countdown already under way keeps its deadline, and none is started. A
  // timeout field of 9 gives 10 seconds, and 0 still gives one.
  if (Value & AcpiIoRegs::kWatchdogReload) {
    if (mWatchdogEvent) mMachine.clock().Cancel(mWatchdogEvent);
    uint64_t Seconds = (mWatchdog & AcpiIoRegs::kWatchdogTimeoutMask) + 1;
    mWatchdogEvent = mMachine.clock().ScheduleIn(Seconds * 1'000'000'000ull, [this] { Expire(); });
  }
}

void AcpiIoBlock::Expire() {
  // The event has fired, so its handle is forgotten. The register is brought up to date before
  // EndBoot because the reset that follows keeps its sticky bits.
  mWatchdogEvent = 0;
  mWatchdog |= AcpiIoRegs::kWatchdogExpired;
  mWatchdog &= ~(AcpiIoRegs::kWatchdogStarted | AcpiIoRegs::kWatchdogRunning | AcpiIoRegs::kWatchdogArmed);
  mMachine.EndBoot(BootEndKind::ColdReset, "watchdog expired");
}

void AcpiIoBlock::OnReset(ResetKind Kind) {
  mWatchdogEvent = 0;  // the machine drops scheduled events on reset
  // Power-on clears the watchdog register; other resets keep its sticky bits, and no countdown is
  // left running.
  mWatchdog = Kind == ResetKind::PowerOn ? 0 : (mWatchdog & kWatchdogSticky);
  if (Kind == ResetKind::S3Resume) {
    // Wake status and the sleep type stay for the resume path to see.
    uint32_t Status = mRegs[0] | (mRegs[1] << 8);
    uint32_t Control = Reg32(kPm1Control);
    // The enables are cleared too, so SMI and wake sources have to be enabled again after a
    // resume.
    mRegs.fill(0);
    mRegs[0] = uint8_t(Status);
    mRegs[1] = uint8_t(Status >> 8);
    SetReg32(kPm1Control, Control);
  } else {
    mRegs.fill(0);
  }
}

// ---- PWRM -----------------------------------------------------------------------------------
void PwrmWindow::Attach(uint32_t Offset, uint32_t Size, Device *Dev) {
  mParts.push_back({Offset, Size, Dev});
  const uint64_t Base = mWanted;
  // No window is asked for at this value, so PlaceAt cannot take the unchanged base as a reason to
  // return early.
  mWanted = ~0ull;  // placed again, with the new block
  PlaceAt(Base);
}

// Base 0 turns the window off. If the router refuses a place, mPlaced is 0 while mWanted keeps the
// base, and the difference lets the next call try again.
void PwrmWindow::PlaceAt(uint64_t Base) {
  // Written again at the same place, a window that did not decode tries again.
  if (Base == mWanted && Base == mPlaced) return;
  mWanted = Base;
  for (const Router::MmioPart &P : mParts) mMachine.router().ReleaseMmio(P.Dev);
  mPlaced = Base != 0 && mMachine.router().PlaceMmioParts(Base, kSize, *this, mParts) ? Base : 0;
}

// ---- PMC ----------------------------------------------------------------------------------
PmcModel::PmcModel(Machine &M, AcpiIoBlock &Acpi, SidebandWindow &Sideband, PwrmWindow &Pwrm, uint16_t AcpiBase)
    : RegisterFile("pmc", 0x1000), mMachine(M), mAcpi(Acpi), mSideband(Sideband), mPwrm(Pwrm) {
  using namespace PmcRegs;
  SetResetValue(PCI_VENDOR_ID_OFFSET, 2, 0x8086);
  SetResetValue(PCI_DEVICE_ID_OFFSET, 2, 0xA2A1);
  SetReadOnlyMask(PCI_VENDOR_ID_OFFSET, 4, 0xFFFFFFFF);
  SetResetValue(kAcpiBase, 4, uint32_t(AcpiBase) | 1);   // I/O space indicator in bit 0
  SetReadOnlyMask(kAcpiBase, 1, kAcpiBaseKeep);
  SetResetValue(kAcpiControl, 4, kAcpiDecodeEnable | kPwrmDecodeEnable);
  SetResetValue(kPwrmBase, 4, AddressMap::kPchPwrmBase);
  SetResetValue(kGenPmCon1, 4, 0);
  SetResetValue(kGenPmCon3, 4, 0);
  SetResetValue(kGlobalResetControl, 4, 0);
  // Either the base or the decode enable can move the block, so a write to each places it again.
  for (uint32_t Offset : {kAcpiBase, kAcpiControl}) {
    OnWrite(Offset, [this](uint64_t, uint32_t, uint64_t) { PlaceAcpi(); });
  }
  // Asked on each write of SMI_EN: once the SMI lock is set, the global enable keeps the value it
  // has.
  Acpi.AddSmiEnableLock([this] {
    return (Get(kGenPmCon1, 4) & kGlobalSmiLock) != 0 ? AcpiIoRegs::kGlobalSmiEnable : 0u;
  });
  // The decode lock: set by software, kept until a reset (the window's reset values clear it).
  Sideband.Hook(PchPid::kDmi, PchDmiRegs::kDecodeLock,
                {nullptr, [](uint32_t Stored, uint32_t Written, uint32_t) {
                   // The locked bit is carried over from the stored value, while the other bits
                   // follow the write.
                   return Written | (Stored & PchDmiRegs::kDecodeLocked);
                 }});
  M.router().ClaimPci(kFunction, this);
  // Both windows are placed only now, as their bases and enables come from the reset values above.
  PlaceAcpi();
  PlacePwrm();
}

void PmcModel::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  using namespace PmcRegs;
  // Read before the write, so that it can set a lock but not clear one already there.
  const uint64_t Locks = Get(kGenPmCon1, 4) & kLocks;
  const bool DecodeLocked = (mSideband.Get(PchPid::kDmi, PchDmiRegs::kDecodeLock) & PchDmiRegs::kDecodeLocked) != 0;
  // The PWRM base is held with them (a choice of the model: the firmware gives
  // setting it the same lock test), so that once the platform is locked down
  // the operating system cannot move PWRM away from where the SMI code finds
  // its registers.
  if (DecodeLocked) {
    // The registers are made read-only just for this one write. The lock itself lives in the
    // sideband register, so nothing has to be undone here when a reset clears it.
    SetReadOnlyMask(kAcpiBase, 4, 0xFFFFFFFFu);
    SetReadOnlyMask(kAcpiControl, 4, 0xFFFFFFFFu);
    SetReadOnlyMask(kPwrmBase, 4, 0xFFFFFFFFu);
  }
  RegisterFile::PciWrite(Function, Register, Width, Value);
  if (DecodeLocked) {
    // These masks must match the ones the constructor set up; the ACPI base still has its fixed
    // bits.
    SetReadOnlyMask(kAcpiBase, 4, kAcpiBaseKeep);
    SetReadOnlyMask(kAcpiControl, 4, 0);
    SetReadOnlyMask(kPwrmBase, 4, 0);
  }
  // The SMI locks, once set by software, stay until a reset.
  if (Locks != 0) Set(kGenPmCon1, 4, Get(kGenPmCon1, 4) | Locks);
  // Any write of a byte of the decodes or of the PWRM base places PWRM again.
  if (Register < kPwrmBase + 4 && Register + Width > kAcpiControl) PlacePwrm();
}

void PmcModel::PlaceAcpi() {
  // Released first in each case, so a cleared enable or a base of 0 leaves the block undecoded.
  mMachine.router().Release(&mAcpi);
  if ((Get(PmcRegs::kAcpiControl, 1) & PmcRegs::kAcpiDecodeEnable) && AcpiBase() != 0)
    mMachine.router().PlaceIo(AcpiBase(), AcpiIoBlock::kSize, &mAcpi);
}

void PmcModel::PlacePwrm() {
  const bool Decoded = (Get(PmcRegs::kAcpiControl, 2) & PmcRegs::kPwrmDecodeEnable) != 0;
  // Passing 0 when decoding is off makes the window and its blocks disappear together.
  mPwrm.PlaceAt(Decoded ? PwrmBase() : 0);
}

void PmcModel::OnReset(ResetKind Kind) {
  // The bases and enables return to their reset values here, and the two placements at the end
  // move the blocks back to them.
  RegisterFile::OnReset(Kind);
  // The boot-flow bits of 0xA0 may survive a warm reset or S3 (the memory
  // models keep them); the locks beside them never do.
  Set(PmcRegs::kGenPmCon1, 4, Get(PmcRegs::kGenPmCon1, 4) & ~uint64_t(kLocks));
  PlaceAcpi();
  PlacePwrm();
}

// ---- SPI controller -----------------------------------------------------------------------
namespace {
constexpr uint32_t kDescriptorSignature = SpiRegs::kDescriptorSignature;
}

SpiController::SpiController(Machine &M, const Settings &S) : Device("spi"), mMachine(M), mSettings(S) {
  M.router().ClaimPci(kFunction, this);
  mSfdp.assign(256, 0xFF);
  const uint8_t Header[] = {'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF};
  // Only the header is filled in; the rest of the table reads as erased flash.
  std::memcpy(mSfdp.data(), Header, sizeof Header);
  // The same code sets the first state and that after a power-on, identity bytes included.
  OnReset(ResetKind::PowerOn);
}

// Cycles work on the machine's own flash image, the one that holds the descriptor
// WriteFlashDescriptor writes.
std::vector<uint8_t> &SpiController::Flash() { return mMachine.flash().Data(); }

uint32_t SpiController::PciRead(PciFunction, uint32_t Register, uint32_t Width) {
  uint32_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint32_t R = Register + I;
    Value |= uint32_t(R < mConfig.size() ? mConfig[R] : 0) << (8 * I);
  }
  return Value;
}

// Each byte is filtered by its own rule before it is stored, so the rules hold for any access
// width.
void SpiController::PciWrite(PciFunction, uint32_t Register, uint32_t Width, uint32_t Value) {
  for (uint32_t I = 0; I < Width; I++) {
    uint32_t R = Register + I;
    uint8_t Byte = uint8_t(Value >> (8 * I));
    // Identity is read-only.
    if (R < PCI_COMMAND_OFFSET || (R >= PCI_REVISION_ID_OFFSET && R < SpiRegs::kBar0) || R >= mConfig.size()) continue;
    // Writing all ones to size the BAR reads back 0xFFFFF000.
    if (R == SpiRegs::kBar0) Byte &= 0x00;            // 4 KB BAR: low bits read 0
    if (R == SpiRegs::kBar0 + 1) Byte &= 0xF0;
    if (R == SpiRegs::kBiosControl) {
      // Software sets the lock enable, SMM-only writes and the interface lock-down; only a reset clears them.
      Byte |= mConfig[R] & (SpiRegs::kBiosLockEnable | SpiRegs::kSmmWriteOnly | SpiRegs::kBiosInterfaceLockDown);
    }
    // The BIOS-write and asynchronous-SMI status bits (8 and 10) are write one to clear.
    if (R == SpiRegs::kBiosControl + 1) Byte = uint8_t((Byte & ~0x05u) | (mConfig[R] & 0x05u & ~Byte));
    mConfig[R] = Byte;
  }
  uint8_t &Control = mConfig[SpiRegs::kBiosControl];
  // Tested on the stored byte, after the loop, so a write that sets both the lock and the write
  // enable counts as well. Bit 8 then records the attempt until software writes 1 to it.
  if (Register <= SpiRegs::kBiosControl && Register + Width > SpiRegs::kBiosControl && (Control & 1) &&
      (Control & SpiRegs::kBiosLockEnable)) {
    mConfig[SpiRegs::kBiosControl + 1] |= 1;
    if (OnLockedWriteEnable) OnLockedWriteEnable();
  }
  // A write from the command register up to the BAR's last byte may change the decoding; Place
  // does nothing if it did not.
  if (Register <= SpiRegs::kBar0 + 3 && Register + Width > PCI_COMMAND_OFFSET) Place();
}

void SpiController::Place() {
  uint32_t Bar = uint32_t(PciRead({}, SpiRegs::kBar0, 4)) & SpiRegs::kBarMask;
  bool Decode = mConfig[PCI_COMMAND_OFFSET] & EFI_PCI_COMMAND_MEMORY_SPACE;
  uint64_t Want = (Decode && Bar != 0) ? Bar : 0;
  if (Want == mPlacedAt) return;
  mMachine.router().ReleaseMmio(this);
  // A refused placement is remembered as 0, so the next call tries again.
  mPlacedAt = Want != 0 && mMachine.router().PlaceMmio(Want, SpiRegs::kBarSize, this) ? Want : 0;
}

uint32_t SpiController::DescriptorAt(uint32_t Offset) {
  auto &F = Flash();
  // Past the end of the image it reads all ones, as erased flash does.
  if (Offset + 4 > F.size()) return 0xFFFFFFFF;
  uint32_t Value;
  std::memcpy(&Value, &F[Offset], 4);
  return Value;
}

// Sections are the header, components, regions and masters. With Map0 0x05040003, section 2 starts
// at 4 << 4 = 0x40 and its index 1 is the dword at 0x44. The signature is tested on each call, so
// a change to the flash shows at once.
uint32_t SpiController::Descriptor(uint32_t Section, uint32_t Index) {
  if (DescriptorAt(0x10) != kDescriptorSignature) return 0xFFFFFFFF;
  uint32_t Map0 = DescriptorAt(0x14), Map1 = DescriptorAt(0x18);
  uint32_t Base;
  switch (Section) {
    case 0: Base = 0x10; break;
    case 1: Base = (Map0 & 0xFF) << 4; break;
    case 2: Base = ((Map0 >> 16) & 0xFF) << 4; break;
    case 3: Base = (Map1 & 0xFF) << 4; break;
    default: return 0xFFFFFFFF;
  }
  return DescriptorAt(Base + 4 * Index);
}

uint32_t SpiController::Region(uint32_t Index) {
  // Without a valid descriptor each region reads as absent.
  uint32_t Value = Descriptor(2, Index);
  return Value == 0xFFFFFFFF ? SpiRegs::kRegionAbsent : Value;
}

uint64_t SpiController::MmioRead(uint64_t Offset, uint32_t Width) {
  auto Reg32 = [&](uint64_t Aligned) -> uint32_t {
    using namespace SpiRegs;
    // The lock-down bit comes from the settings and is only added on reads, so no write can clear
    // it.
    if (Aligned == kHsfsc) return mHsfs | (mSettings.LockedDown ? kLockedDown : 0);
    if (Aligned == kFaddr) return mFaddr;
    if (Aligned >= kFdata && Aligned < kFdata + kFdataSize) {
      uint32_t V;
      std::memcpy(&V, &mData[Aligned - kFdata], 4);
      return V;
    }
    if (Aligned >= kFreg0 && Aligned < kFreg0 + 4 * kRegionCount) return Region(uint32_t(Aligned - kFreg0) / 4);
    if (Aligned == kFdoc) return mFdoc;
    // The address register selects a section in bits 14:12 and a dword in bits 11:2: 0x2004 is
    // section 2, dword 1.
    if (Aligned == kFdod) return Descriptor((mFdoc >> 12) & 7, (mFdoc >> 2) & 0x3FF);
    if (Aligned == kComponent0Caps) return mSettings.Component0Caps;
    if (Aligned == kComponent1Caps) return mSettings.Component1Caps;
    if (Aligned == kStrapLock) return mStrapLock;
    if (Aligned == kStrapOverrideControl) return mStrapControl;
    if (Aligned == kStrapOverrideValue) return mStrapValue;
    return 0;
  };
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint64_t At = Offset + I;
    Value |= uint64_t((Reg32(At & ~3ull) >> (8 * (At & 3))) & 0xFF) << (8 * I);
  }
  return Value;
}

void SpiController::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  using namespace SpiRegs;
  if (Offset >= kFdata && Offset + Width <= kFdata + kFdataSize) {
    for (uint32_t I = 0; I < Width; I++) mData[Offset - kFdata + I] = uint8_t(Value >> (8 * I));
    return;
  }
  if (Offset >= kHsfsc && Offset < kHsfsc + 4) {
    // Status half: bits 0 (done) and 1 (error) are write-one-to-clear.
    uint32_t Shifted = uint32_t(Value << (8 * (Offset - kHsfsc)));
    // Shifted and Mask bring a narrow write to its place in the dword. Two bytes written at kHsfsc
    // + 2 give mask 0xFFFF0000, so the status bits below are left alone.
    uint32_t Mask = Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1) << (8 * (Offset - kHsfsc));
    if (Mask & 0xFF) mHsfs &= ~(Shifted & (kCycleDone | kCycleError));
    if (Mask & 0xFFFF0000u) {
      uint32_t Control = Shifted & 0xFFFF0000u;
      // The go bit is not stored. The cycle runs to its end inside this write, so address and data
      // must be set before it.
      mHsfs = (mHsfs & 0xFFFF) | (Control & ~kGo);
      if (Control & kGo) Run(Control);
    }
    return;
  }
  uint32_t V = uint32_t(Value);
  switch (Offset) {
    case kFaddr: mFaddr = V & kFaddrMask; break;
    case kFdoc: mFdoc = V & kFdocMask; break;
    // The lock can be set here but not cleared; from then on writes to the override control and
    // value are ignored.
    case kStrapLock: mStrapLock |= V & 1; break;
    case kStrapOverrideControl: if (!(mStrapLock & 1)) mStrapControl = V & 1; break;
    case kStrapOverrideValue: if (!(mStrapLock & 1)) mStrapValue = V & 0xFFFF; break;
    default: break;
  }
}

void SpiController::Run(uint32_t Control) {
  uint8_t Type = (Control >> SpiRegs::kCycleShift) & SpiRegs::kCycleMask;
  // The field holds the count less one, so 0 moves 1 byte and 15 moves 16.
  uint32_t Count = ((Control >> SpiRegs::kCountShift) & SpiRegs::kCountMask) + 1;
  uint32_t Address = mFaddr;
  mCycles.push_back({Type, Address, Count});
  auto &F = Flash();
  bool Error = false;
  const uint8_t BiosControl = mConfig[SpiRegs::kBiosControl];
  const bool InSmm = SmmCore::Exists() && SmmCore::Get().InSmi();
  // Programming and erasing need the write enable and, if SMM-only writes are set, a running SMI.
  // Other cycles do not look at this.
  const bool WriteEnabled = (BiosControl & SpiRegs::kWriteProtectDisable) != 0 &&
                            ((BiosControl & SpiRegs::kSmmWriteOnly) == 0 || InSmm);
  uint32_t Changed = 0;
  switch (Type) {
    case SpiRegs::kCycleRead:
      // The sum is made in 64 bits so that an address near 4 GB cannot wrap around and pass the
      // test.
      if (Address + uint64_t(Count) > F.size()) { Error = true; break; }
      std::memcpy(mData.data(), &F[Address], Count);
      break;
    case SpiRegs::kCycleWrite:  // programming only clears bits
      if (!WriteEnabled || Address + uint64_t(Count) > F.size()) { Error = true; break; }
      for (uint32_t I = 0; I < Count; I++) {
        // Counts bytes that really change: 0xF0 programmed with 0x3C becomes 0x30 and counts,
        // while 0xF0 programmed with 0xFF does not.
        Changed += (F[Address + I] & mData[I]) != F[Address + I];
        F[Address + I] &= mData[I];
      }
      break;
    case SpiRegs::kCycleErase4K: case SpiRegs::kCycleErase64K: {
      uint32_t Block = Type == SpiRegs::kCycleErase4K ? 0x1000 : 0x10000;
      // The address must lie on a block boundary; it is not rounded down.
      if (!WriteEnabled || Address % Block || Address + uint64_t(Block) > F.size()) { Error = true; break; }
      // Counted before the fill, as only bytes that are not yet 0xFF change.
      Changed = uint32_t(std::count_if(F.begin() + Address, F.begin() + Address + Block, [](uint8_t B) { return B != 0xFF; }));
      std::fill(F.begin() + Address, F.begin() + Address + Block, 0xFF);
      break;
    }
    case SpiRegs::kCycleReadSfdp:  // per component; one table for every part
      for (uint32_t I = 0; I < Count; I++) {
        uint32_t At = (Address + I) & 0xFF;
        mData[I] = At < mSfdp.size() ? mSfdp[At] : 0xFF;
      }
      break;
    case SpiRegs::kCycleReadJedecId:
      for (uint32_t I = 0; I < Count; I++) mData[I] = I < mSettings.JedecId.size() ? mSettings.JedecId[I] : 0;
      break;
    case SpiRegs::kCycleWriteStatus:
      // The buffer grows to the longest status written; reads beyond it give 0.
      if (mStatus.size() < Count) mStatus.resize(Count);
      std::memcpy(mStatus.data(), mData.data(), Count);
      break;
    case SpiRegs::kCycleReadStatus:
      for (uint32_t I = 0; I < Count; I++) mData[I] = I < mStatus.size() ? mStatus[I] : 0;
      break;
    default: Error = true; break;
  }
  if (Changed != 0 && !InSmm) {
    // The address is kept from the first such cycle only, while cycles and bytes add up. A refused
    // cycle has changed nothing and is not counted.
    if (mChangesOutsideSmm.Cycles++ == 0) mChangesOutsideSmm.FirstAddress = Address;
    mChangesOutsideSmm.Bytes += Changed;
  }
  // A requested failure is reported after the cycle has done its work, so the flash may have
  // changed even though the error bit is set.
  if (mFailCycles) {
    mFailCycles--;
    Error = true;
  }
  // The cycle stays in progress and done is not set, so software polling for it runs into its own
  // timeout.
  if (mBusyForever) {
    mHsfs |= SpiRegs::kCycleInProgress;
    return;
  }
  mHsfs = (mHsfs & ~SpiRegs::kCycleInProgress) | SpiRegs::kCycleDone | (Error ? SpiRegs::kCycleError : 0u);
}

void SpiController::OnReset(ResetKind Kind) {
  mConfig.fill(0);
  mConfig[PCI_VENDOR_ID_OFFSET] = 0x86; mConfig[PCI_VENDOR_ID_OFFSET + 1] = 0x80;
  mConfig[PCI_DEVICE_ID_OFFSET] = 0x24; mConfig[PCI_DEVICE_ID_OFFSET + 1] = 0xA3;
  mConfig[PCI_CLASSCODE_OFFSET + 1] = 0x80; mConfig[PCI_CLASSCODE_OFFSET + 2] = 0x0C;  // serial bus controller
  mConfig[SpiRegs::kBiosControl] = 0x00;
  mHsfs = 0;
  mFaddr = 0;
  mFdoc = 0;
  mData.fill(0);
  // Requested faults end with the reset. The cycle log, the changes counted outside SMM and the
  // status register bytes are kept.
  mBusyForever = false;
  mFailCycles = 0;
  // The strap override value survives a reset; its lock does not.
  mStrapLock = 0;
  if (Kind == ResetKind::PowerOn) {
    mStrapControl = 0;
    mStrapValue = 0;
  }
  // The BAR and command register are now 0, so this takes the registers off the bus until software
  // sets them up again.
  Place();
}

}  // namespace Host
