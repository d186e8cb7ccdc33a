/** @file
  Processor-side models (see CpuModels.h).
**/
#include "CpuModels.h"

#include <Boards/Board.h>

#include "../Hub/HubBoard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <Register/AddressMap.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/CpuMsr.h>
#include <Register/CpuStrapRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/LocalApicRegs.h>
#include <Register/MchBarRegs.h>
#include <Register/TxtRegs.h>

namespace Host {

using namespace CpuMailboxRegs;

namespace {
// Stands in for the processor-side hardware that firmware talks to: mailboxes, TXT registers,
// local APIC, early power-on bits, CPUID and MSR values. InstallCpuModels builds the devices from
// one settings structure, and most claim their MSRs or address windows as they are constructed.
// Accesses then reach their read and write methods, which finish each command at once. The local
// APIC reports started processors through the TXT registers, so those must exist first. OnReset
// decides what each device loses, and the TXT wake error can also pass to a later run through a
// state file.
constexpr const char *kTxtStateFile = "txt.bin";

// The local APIC's spurious-vector register as an x2APIC MSR. Like every
// x2APIC MSR it exists only while the APIC base MSR has both the enable and
// x2APIC bits on; in xAPIC mode an access is a #GP.
class X2ApicMsrs : public Device {
public:
  explicit X2ApicMsrs(Machine &M) : Device("x2apic-msrs"), mMachine(M) {
    M.router().ClaimMsr(CpuMsr::kX2ApicSpuriousVector, this);
  }
  uint64_t MsrRead(uint32_t Index) override {
    RequireX2Apic("rdmsr", Index);
    return mSpurious;
  }
  void MsrWrite(uint32_t Index, uint64_t Value) override {
    RequireX2Apic("wrmsr", Index);
    // Keeps the vector in bits 0-7 and the software-enable bit 8; other bits are dropped.
    mSpurious = Value & 0x1FF;
  }
  void OnReset(ResetKind) override { mSpurious = 0; }

private:
  // Both bits must be set, hence the comparison with the whole mask. Failing that, the boot ends
  // as a fault whose reason names the instruction and the MSR.
  void RequireX2Apic(const char *Instruction, uint32_t Index) {
    constexpr uint64_t kX2ApicOn = CpuMsr::kApicBaseEnable | CpuMsr::kApicBaseX2Apic;
    if ((mMachine.cpu().Msr(CpuMsr::kApicBase) & kX2ApicOn) == kX2ApicOn) return;
    char Reason[96];
    snprintf(Reason, sizeof Reason, "#GP: %s of x2APIC MSR 0x%X with the local APIC in xAPIC mode", Instruction,
             Index);
    mMachine.EndBoot(BootEndKind::Fault, Reason);
  }
  Machine &mMachine;
  uint64_t mSpurious = 0;
};
}  // namespace

// Tells MsrWrite whether to store the data or look it up. A command not listed here is handled as
// a read.
bool CpuMailboxes::IsOcWrite(uint32_t Command) {
  switch (Command) {
    case kOcCommand02: case kOcCommand03: case kOcWriteVoltageFrequency: case kOcWrite15: case kOcWrite19:
    case kOcWrite1B: return true;
    default: return false;
  }
}

// These three writes are numbered one above the read of the same setting, so subtracting 1 lets
// both share a key. Other commands, writes included, are keyed by their own number.
uint32_t CpuMailboxes::OcSettingCommand(uint32_t Command) {
  switch (Command) {
    case kOcWriteVoltageFrequency: case kOcWrite19: case kOcWrite1B: return Command - 1;
    default: return Command;
  }
}

// Reduces a command to the key of its setting and a direction, so that a write and its matching
// read meet at the same entry of mPcuValues.
void CpuMailboxes::PcuSetting(uint32_t Command, uint32_t *Key, bool *Write) {
  switch (Command & kPcuCommandMask) {
    case kPcuWriteBit: *Key = kPcuReadBit; *Write = true; return;
    case kPcuReadBit: *Key = kPcuReadBit; *Write = false; return;
    case kPcuValueRead: *Key = Command & 0xFFFF; *Write = false; return;
    // The low 16 bits hold the command and its index; a write is one above its read, so
    // subtracting 1 gives the key used in the case before.
    case kPcuValueWrite: *Key = (Command & 0xFFFF) - 1; *Write = true; return;
    // Command 0x105 writes setting 0x05, and command 0x05 reads it back.
    default:
      // Other commands: bit 8 selects a write of the setting named in bits 0-7.
      *Key = Command & 0xFF;
      *Write = (Command & 0x100) != 0;
      return;
  }
}

// ---- Mailboxes ------------------------------------------------------------------------
CpuMailboxes::CpuMailboxes(Machine &M, uint64_t MchBar) : Device("cpu-mailboxes"), mMachine(M) {
  M.router().ClaimMsr(kOcMailbox, this);
  M.router().ClaimMsr(kBiosMailboxInterface, this);
  M.router().ClaimMsr(kBiosMailboxData, this);
  // The window is fixed at the address given here; it is not claimed again if the base register is
  // rewritten later.
  M.router().ClaimMmio(MchBar + MchBarRegs::kPcuMailboxData, MchBarRegs::kPcuMailboxBytes, this);
}

uint64_t CpuMailboxes::MsrRead(uint32_t Index) {
  switch (Index) {
    // Commands are complete by the time MsrWrite returns, so busy is added only on request. The
    // stored reply stays intact beneath it.
    case kOcMailbox: return mOc | (mBusyForever[2] ? kOcRunBusy : 0);
    case kBiosMailboxInterface: return mBiosInterface | (mBusyForever[3] ? kBiosRunBusy : 0);
    default: return mBiosData;
  }
}

void CpuMailboxes::MsrWrite(uint32_t Index, uint64_t Value) {
  switch (Index) {
    case kOcMailbox: {
      // Without the run bit the value is only stored: no command runs and nothing is logged.
      if (!(Value & kOcRunBusy)) { mOc = Value; return; }
      // Bits 32-39 hold the command, bits 40-55 its parameters and bits 0-31 the data.
      uint32_t Command = uint32_t(Value >> 32) & 0xFF;
      uint32_t Param = uint32_t(Value >> 40) & 0xFFFF;
      uint32_t Data = uint32_t(Value);
      mCommands.push_back({2, uint32_t(Value >> 32) & 0x7FFFFFFF, Data});
      // Writes are kept under the command that reads the same setting back.
      uint64_t At = OcKey(OcSettingCommand(Command), Param);
      // A write echoes its data in the reply. A read of a setting never stored gives 0, and
      // testing with count avoids creating an entry for it.
      if (IsOcWrite(Command)) mOcValues[At] = Data;
      else Data = mOcValues.count(At) ? mOcValues[At] : 0;
      // The reply replaces the command, leaving the status and the data. A status set by SetStatus
      // does not stop a write from being stored.
      mOc = (uint64_t(mStatus[2] & 0xFF) << 32) | Data;
      return;
    }
    // BIOS commands are logged and answered with a status only; mBiosData stays as the caller left
    // it.
    case kBiosMailboxInterface:
      if (!(Value & kBiosRunBusy)) { mBiosInterface = Value; return; }
      mCommands.push_back({3, uint32_t(Value) & 0x7FFFFFFF, uint32_t(mBiosData)});
      mBiosInterface = mStatus[3] & 0xFF;
      return;
    default:
      mBiosData = Value;
      return;
  }
}

uint64_t CpuMailboxes::MmioRead(uint64_t Offset, uint32_t Width) {
  if (Offset == 0) return mPcuData;
  return mPcuInterface | (mBusyForever[1] ? MchBarRegs::kPcuMailboxRunBusy : 0);
}

// The data register must be written before the interface register, because setting the run bit
// there uses mPcuData at once.
void CpuMailboxes::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (Offset == 0) { mPcuData = uint32_t(Value); return; }
  uint32_t V = uint32_t(Value);
  if (!(V & MchBarRegs::kPcuMailboxRunBusy)) { mPcuInterface = V; return; }
  uint32_t Command = V & 0x7FFFFFFF;
  mCommands.push_back({1, Command, mPcuData});
  // Compared under the mask, so other bits of the command don't matter. The value waits in
  // mPendingMemorySetting, and mPcuValues keeps the earlier one until OnReset.
  if ((Command & kPcuCommandMask) == kPcuMemorySettingWrite) {
    // The memory setting changes at the next reset.
    mPendingMemorySetting = mPcuData;
    mPcuInterface = mStatus[1] & 0xFF;
    return;
  }
  // Must come before PcuSetting, which would take 0x20 as a read and 0x120 as a write of that same
  // key. Using the whole command keeps the reports apart.
  if (Command == kPcuDramPowerBudget0 || Command == kPcuDramPowerBudget1 || Command == kPcuSelfRefreshCycled) {
    // The DRAM engine's reports: the unit keeps the last value of each.
    mPcuValues[Command] = mPcuData;
    mPcuInterface = mStatus[1] & 0xFF;
    return;
  }
  uint32_t Key = 0;
  bool Write = false;
  PcuSetting(Command, &Key, &Write);
  // A read leaves its result in mPcuData, where the caller fetches it at offset 0; an unknown
  // setting reads as 0.
  if (Write) mPcuValues[Key] = mPcuData;
  else mPcuData = mPcuValues.count(Key) ? mPcuValues[Key] : 0;
  mPcuInterface = mStatus[1] & 0xFF;
}

void CpuMailboxes::OnReset(ResetKind Kind) {
  // Applied before the power-on clearing below, so a pending setting takes effect on a warm or
  // cold reset but is lost at power-on.
  if (mPendingMemorySetting) mPcuValues[kPcuMemorySettingRead] = *mPendingMemorySetting;
  mPendingMemorySetting.reset();
  mOc = 0;
  mBiosInterface = mBiosData = 0;
  mPcuInterface = mPcuData = 0;
  // A forced busy bit ends with any reset, while the statuses set by SetStatus and the command log
  // carry over.
  mBusyForever[1] = mBusyForever[2] = mBusyForever[3] = false;
  if (Kind == ResetKind::PowerOn) {
    mPcuValues.clear();
    mOcValues.clear();
  }
}

// ---- TXT public space ---------------------------------------------------------------------
TxtPublicSpace::TxtPublicSpace(Machine &M) : RegisterFile("txt-public", TxtRegs::kSpaceBytes), mMachine(M) {
  M.router().ClaimMmio(kBase, TxtRegs::kSpaceBytes, this);
}

// After a boot that ended in an ACM launch, the reset value itself is rewritten without the wake
// error; otherwise the next reset would bring the bit back.
void TxtPublicSpace::OnReset(ResetKind Kind) {
  bool Scrubbed = mMachine.LastBootEnd().Kind == BootEndKind::AcmLaunch;
  RegisterFile::OnReset(Kind);
  if (Scrubbed) {
    SetResetValue(TxtRegs::kExtendedStatus, 4, Get(TxtRegs::kExtendedStatus) & ~TxtRegs::kExtendedStatusWakeError);
    mWakeErrorRaised = false;
  }
}

void TxtPublicSpace::RaiseWakeError() {
  // Kept as the value every reset restores: only the scrub above clears it.
  SetResetValue(TxtRegs::kExtendedStatus, 4, Get(TxtRegs::kExtendedStatus) | TxtRegs::kExtendedStatusWakeError);
  mWakeErrorRaised = true;
}

// A run that ends with an ACM launch counts as scrubbed already, although the register shows the
// bit until the following reset.
bool TxtPublicSpace::WakeErrorKept() const {
  return mWakeErrorRaised && mMachine.LastBootEnd().Kind != BootEndKind::AcmLaunch;
}

void TxtPublicSpace::SaveState(StateFiles &Files) const {
  if (!WakeErrorKept()) {
    // Removing the file keeps a wake error saved by an earlier run from returning once it has been
    // cleared.
    Files.Remove(kTxtStateFile);
    return;
  }
  const uint32_t Kept = TxtRegs::kExtendedStatusWakeError;
  Files.Write(kTxtStateFile, &Kept, sizeof Kept);
}

void TxtPublicSpace::LoadState(StateFiles &Files) {
  const std::optional<std::vector<uint8_t>> Bytes = Files.Read(kTxtStateFile);
  if (!Bytes) return;
  // Starts at 0 so that the bytes a short file lacks count as clear; an empty file therefore holds
  // no wake error.
  uint32_t Kept = 0;
  std::memcpy(&Kept, Bytes->data(), std::min(Bytes->size(), sizeof Kept));
  if (Bytes->size() > sizeof Kept) {
    Files.NotOfItsKind(kTxtStateFile, "is " + std::to_string(Bytes->size()) +
                                          " bytes, more than the 4 of the TXT extended status");
    return;
  }
  // Any other bit rejects the whole file before RaiseWakeError is reached, leaving the registers
  // as configured.
  if ((Kept & ~TxtRegs::kExtendedStatusWakeError) != 0) {
    char Text[128];
    std::snprintf(Text, sizeof Text, "holds 0x%08x: no bit but the wake error (0x%08x) outlives power-on", Kept,
                  TxtRegs::kExtendedStatusWakeError);
    Files.NotOfItsKind(kTxtStateFile, Text);
    return;
  }
  // The wake error lies in the first byte: a file cut after it still says it.
  if (Kept != 0) RaiseWakeError();
  // Reported after the value has been used: a short file still counts, but is noted as damaged.
  if (Bytes->size() < sizeof Kept) {
    Files.Damaged(kTxtStateFile, "cut at byte " + std::to_string(Bytes->size()) + " of 4: " +
                                     (Kept != 0 ? "the wake error kept" : "no wake error in it"));
  }
}

// ---- Local APIC ---------------------------------------------------------------------------
LocalApic::LocalApic(Machine &M, TxtPublicSpace &Txt, uint32_t OtherProcessors)
    : Device("local-apic"), mTxt(Txt), mOthers(OtherProcessors) {
  M.router().ClaimMmio(kBase, LocalApicRegs::kWindowBytes, this);
}

uint64_t LocalApic::MmioRead(uint64_t Offset, uint32_t Width) {
  if (Offset == LocalApicRegs::kSpuriousVector) return mSpurious;
  if (Offset == LocalApicRegs::kIcrLow) {
    // Returns the latest command with its pending bit cleared, so a loop waiting for delivery ends
    // at its first read.
    return mIcr.empty() ? 0 : (mIcr.back() & ~LocalApicRegs::kIcrDeliveryPending);  // delivered at once
  }
  return 0;
}

void LocalApic::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (Offset == LocalApicRegs::kSpuriousVector) { mSpurious = uint32_t(Value); return; }
  // Only the low half of the command register acts; a destination written to the high half is
  // ignored.
  if (Offset != LocalApicRegs::kIcrLow) return;
  uint32_t V = uint32_t(Value);
  mIcr.push_back(V);
  // The first SIPI after an INIT starts the others; each checks in once.
  uint32_t Mode = V & LocalApicRegs::kIcrDeliveryModeMask;
  // In the sequence INIT, SIPI, SIPI only the first SIPI counts, as mCheckedIn blocks the second.
  // Silent processors never set it.
  if (Mode == LocalApicRegs::kIcrDeliveryStartup && !mCheckedIn && !mSilent) {
    mCheckedIn = true;
    // All the others are added in one step: with three of them the count goes from 0 to 3. It is
    // one byte wide, so it wraps past 255.
    uint64_t Count = mTxt.Get(TxtRegs::kMleJoinHigh, 1) + mOthers;
    mTxt.Set(TxtRegs::kMleJoinHigh, 1, Count & 0xFF);
  }
  // An INIT rearms the check-in, so the next SIPI adds the processors again on top of the current
  // count.
  if (Mode == LocalApicRegs::kIcrDeliveryInit) mCheckedIn = false;
}

// ---- Early power-on bits -------------------------------------------------------------------
EarlyPowerOnRegister::EarlyPowerOnRegister(Hub &H, uint32_t AtPowerOn)
    : Device("pwrm-early-power-on"), mValue(AtPowerOn & 3), mAtPowerOn(AtPowerOn & 3) {
  // Attached to the hub's PWRM window, so offsets here are relative to this register.
  H.pwrm().Attach(CpuStrapRegs::kPwrmEarlyPowerOn, 4, this);
}

void EarlyPowerOnRegister::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (Offset != 0) return;
  // Counted even when the register is stuck, so Writes() shows attempts and not changes.
  mWrites++;
  if (!mStuck) mValue = uint32_t(Value) & CpuStrapRegs::kEarlyPowerOnMask;
}

// ---- Processor profile ------------------------------------------------------------------
void CpuProfile::Apply() {
  const CpuModelSettings &S = mSettings;
  Processor &Cpu = mMachine.cpu();
  // APIC id 0 with 8 logical processors gives 0x00080800.
  uint32_t Ebx = (S.ApicId << Cpuid::kApicIdShift) | ((S.LogicalProcessors & 0xFF) << Cpuid::kLogicalCountShift) |
                 0x0800;
  uint32_t Ecx = (S.Smx ? Cpuid::kVersionEcxSmx : 0) | (S.Vmx ? Cpuid::kVersionEcxVmx : 0);
  uint32_t Edx = S.Sse2 ? Cpuid::kVersionEdxSse2 : 0;
  Cpu.SetCpuid({Cpuid::kLeafVersion, 0, true, S.Signature, Ebx, Ecx, Edx});
  // Reports threads per core here, not the total: 8 logical processors give 2 in this leaf but 8
  // in the version leaf.
  Cpu.SetCpuid({Cpuid::kLeafTopology, 0, false, 1, CpuThreadsPerCore(S), 0x100, S.ApicId});
  // Names the address-size leaf as the highest extended one, so callers that check the limit first
  // will go on to ask for it.
  Cpu.SetCpuid({Cpuid::kLeafExtendedMax, 0, true, Cpuid::kLeafAddressSizes, 0, 0, 0});
  // Physical width in bits 0-7 and linear width in bits 8-15: 39 and 48 give 0x3027.
  Cpu.SetCpuid({Cpuid::kLeafAddressSizes, 0, true, S.PhysicalAddressBits | (48u << 8), 0, 0, 0});
  Cpu.SetMsr(CpuMsr::kMtrrCap, S.MtrrCap);
  // The boot processor's xAPIC, enabled, at its fixed base.
  Cpu.SetMsr(CpuMsr::kApicBase, AddressMap::kLocalApicBase | CpuMsr::kApicBaseEnable | CpuMsr::kApicBaseBootProcessor);
  // The rest of the processor's MSRs the firmware uses, at their reset values
  // (any other MSR faults).
  for (uint32_t Index : {CpuMsr::kMicrocodeRevision, CpuMsr::kFeatureControl, CpuMsr::kFlexRatio,
                         CpuMsr::kNoEvictStatus, CpuMsr::kNoEvictMode, CpuMsr::kTxtMemoryUnlock,
                         CpuMsr::kTxtMemoryLockStatus, CpuMsr::kPrmrrBase, CpuMsr::kPrmrrMask, CpuMsr::kMtrrDefType,
                         CpuMsr::kRingRatioLimit, CpuMsr::kPlatformPowerLimit}) {
    Cpu.SetMsr(Index, 0);
  }
  // The number of pairs follows the capability value, so the two always agree: 0x1D0A ends in 0x0A
  // and defines pairs 0 to 9.
  for (uint32_t Pair = 0; Pair < (S.MtrrCap & CpuMsr::kMtrrCapVariableCount); Pair++) {
    Cpu.SetMsr(CpuMsr::MtrrPhysBase(Pair), 0);
    Cpu.SetMsr(CpuMsr::MtrrPhysMask(Pair), 0);
  }
  for (uint32_t Index = CpuMsr::kMcBankStatusFirst; Index <= CpuMsr::kMcBankStatusLast; Index += CpuMsr::kMcBankStride) {
    Cpu.SetMsr(Index, 0);
  }
  Cpu.GetSecCapabilities = S.GetSecCapabilities;
  // The revision MSR was zeroed above; executing CPUID leaf 1 is what loads this value into it.
  Cpu.MicrocodeRevision = S.MicrocodeRevision;
}

// ---- Installation -------------------------------------------------------------------------
void WriteAcm(Machine &M, uint64_t Base, uint32_t Bytes, bool DebugSigned) {
  std::vector<uint8_t> &Flash = M.flash().Data();
  uint64_t FlashBase = M.flash().Base();
  // The first test keeps the unsigned subtraction from wrapping. Only the header has to fit, and a
  // base outside flash is skipped silently.
  if (Base < FlashBase || Base - FlashBase + TxtAcmHeader::kHeaderBytes > Flash.size()) return;
  uint8_t *Header = &Flash[Base - FlashBase];
  std::memset(Header, 0, TxtAcmHeader::kHeaderBytes);
  Header[TxtAcmHeader::kModuleType] = TxtAcmHeader::kModuleTypeChipset;
  uint16_t Flags = DebugSigned ? TxtAcmHeader::kFlagsDebugSigned : 0;
  std::memcpy(Header + TxtAcmHeader::kFlags, &Flags, 2);
  // The header counts in 4-byte units, so 0x8000 bytes are stored as 0x2000.
  uint32_t Dwords = Bytes / 4;
  std::memcpy(Header + TxtAcmHeader::kSizeDwords, &Dwords, 4);
}

CpuModelSettings CpuSettingsFor(const std::string &HubProfileName) {
  const BoardDescription *Board = FindBoard(HubProfileName);
  // An unknown name falls back to the "default" entry, which the board table must therefore
  // contain.
  return Board != nullptr ? Board->Cpu : FindBoard("default")->Cpu;
}

CpuModels InstallCpuModels(Machine &M, Hub &H, const CpuModelSettings &S) {
  CpuModels Models;
  Models.Settings = S;
  M.AddDevice<CpuProfile>(M, S);
  // The 64-bit base is split over two registers, with the enable bit in the low one. The mailboxes
  // below claim their window from the same S.MchBar, so both must change together.
  H.hostBridge().SetResetValue(HostBridgeRegs::kMchBar, 4, uint32_t(S.MchBar) | HostBridgeRegs::kBarEnable);
  H.hostBridge().SetResetValue(HostBridgeRegs::kMchBarHigh, 4, uint32_t(S.MchBar >> 32));

  Models.Mailboxes = &M.AddDevice<CpuMailboxes>(M, S.MchBar);
  Models.Txt = &M.AddDevice<TxtPublicSpace>(M);
  // The wake error is held back here and raised through its own method, which also marks it for
  // saving. The other bits go in first because RaiseWakeError adds to the current value.
  Models.Txt->SetResetValue(TxtRegs::kExtendedStatus, 4, S.TxtExtendedStatus & ~TxtRegs::kExtendedStatusWakeError);
  if (S.TxtExtendedStatus & TxtRegs::kExtendedStatusWakeError) Models.Txt->RaiseWakeError();
  Models.Txt->SetResetValue(TxtRegs::kErrorCode, 4, S.TxtErrorCode);
  Models.Txt->SetResetValue(TxtRegs::kFuseStatus, 4, S.ProductionFused ? TxtRegs::kFuseStatusProduction : 0);
  Models.Txt->SetResetValue(TxtRegs::kTpmPollControl, 4, S.TxtTpmPollControl);
  // Takes the TXT device by reference, so that one is added first. The test keeps a count of 0
  // from wrapping to a huge number of others.
  Models.Apic = &M.AddDevice<LocalApic>(M, *Models.Txt, S.LogicalProcessors > 1 ? S.LogicalProcessors - 1 : 0);
  M.AddDevice<X2ApicMsrs>(M);
  Models.Tpm = &InstallTpm(M, S.Tpm);
  // Without this setting Models.EarlyPowerOn stays null, so users of the result must check it.
  if (S.ClaimPwrmEarlyPowerOn) {
    Models.EarlyPowerOn = &M.AddDevice<EarlyPowerOnRegister>(H, S.EarlyPowerOnAtPowerOn);
  }
  if (S.AcmBase != 0) WriteAcm(M, S.AcmBase, S.AcmBytes, S.AcmDebugSigned);
  Models.Threads = &M.AddDevice<CpuThreads>(M, ClassOneThreadProfile(S.Signature));
  return Models;
}

}  // namespace Host
