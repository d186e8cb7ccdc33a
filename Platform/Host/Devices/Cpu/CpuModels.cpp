/** @file
  Processor-side models (see CpuModels.h).
**/
#include "CpuModels.h"

#include <Boards/Board.h>

#include "../Hub/HubBoard.h"

#include <cstdio>
#include <cstring>

namespace Host {

namespace {
constexpr uint32_t kPcuData = 0x5DA0, kPcuInterface = 0x5DA4;

// The local APIC's spurious-vector register as x2APIC MSR 0x80F. Like every
// x2APIC MSR it exists only while MSR 0x1B has x2APIC mode on (bits 10 and
// 11); in xAPIC mode an access is a #GP.
class X2ApicMsrs : public Device {
public:
  explicit X2ApicMsrs(Machine &M) : Device("x2apic-msrs"), mMachine(M) { M.router().ClaimMsr(0x80F, this); }
  uint64_t MsrRead(uint32_t Index) override {
    RequireX2Apic("rdmsr", Index);
    return mSpurious;
  }
  void MsrWrite(uint32_t Index, uint64_t Value) override {
    RequireX2Apic("wrmsr", Index);
    mSpurious = Value & 0x1FF;
  }
  void OnReset(ResetKind) override { mSpurious = 0; }

private:
  void RequireX2Apic(const char *Instruction, uint32_t Index) {
    if ((mMachine.cpu().Msr(0x1B) & 0xC00) == 0xC00) return;
    char Reason[96];
    snprintf(Reason, sizeof Reason, "#GP: %s of x2APIC MSR 0x%X with the local APIC in xAPIC mode", Instruction,
             Index);
    mMachine.EndBoot(BootEndKind::Hang, Reason);
  }
  Machine &mMachine;
  uint64_t mSpurious = 0;
};
}  // namespace

bool CpuMailboxes::IsOcWrite(uint32_t Command) {
  switch (Command) {
    case 0x02: case 0x03: case 0x11: case 0x15: case 0x19: case 0x1B: return true;
    default: return false;
  }
}

uint32_t CpuMailboxes::OcSettingCommand(uint32_t Command) {
  switch (Command) {
    case 0x11: case 0x19: case 0x1B: return Command - 1;
    default: return Command;
  }
}

void CpuMailboxes::PcuSetting(uint32_t Command, uint32_t *Key, bool *Write) {
  switch (Command & 0xFF) {
    case 0x0A: *Key = 0x0B; *Write = true; return;
    case 0x0B: *Key = 0x0B; *Write = false; return;
    case 0x2C: *Key = Command & 0xFFFF; *Write = false; return;
    case 0x2D: *Key = (Command & 0xFFFF) - 1; *Write = true; return;
    default:
      // Other commands: bit 8 selects a write of the setting named in bits 0-7.
      *Key = Command & 0xFF;
      *Write = (Command & 0x100) != 0;
      return;
  }
}

// ---- Mailboxes ------------------------------------------------------------------------
CpuMailboxes::CpuMailboxes(Machine &M, uint64_t MchBar) : Device("cpu-mailboxes"), mMachine(M) {
  M.router().ClaimMsr(0x150, this);
  M.router().ClaimMsr(0x607, this);
  M.router().ClaimMsr(0x608, this);
  M.router().ClaimMmio(MchBar + kPcuData, 8, this);
}

uint64_t CpuMailboxes::MsrRead(uint32_t Index) {
  switch (Index) {
    case 0x150: return mOc | (mBusyForever[2] ? (1ull << 63) : 0);
    case 0x607: return mBiosInterface | (mBusyForever[3] ? (1ull << 31) : 0);
    default: return mBiosData;
  }
}

void CpuMailboxes::MsrWrite(uint32_t Index, uint64_t Value) {
  switch (Index) {
    case 0x150: {
      if (!(Value & (1ull << 63))) { mOc = Value; return; }
      uint32_t Command = uint32_t(Value >> 32) & 0xFF;
      uint32_t Param = uint32_t(Value >> 40) & 0xFFFF;
      uint32_t Data = uint32_t(Value);
      mCommands.push_back({2, uint32_t(Value >> 32) & 0x7FFFFFFF, Data});
      // Writes are kept under the command that reads the same setting back.
      uint64_t At = OcKey(OcSettingCommand(Command), Param);
      if (IsOcWrite(Command)) mOcValues[At] = Data;
      else Data = mOcValues.count(At) ? mOcValues[At] : 0;
      mOc = (uint64_t(mStatus[2] & 0xFF) << 32) | Data;
      return;
    }
    case 0x607:
      if (!(Value & (1u << 31))) { mBiosInterface = Value; return; }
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
  return mPcuInterface | (mBusyForever[1] ? (1u << 31) : 0);
}

void CpuMailboxes::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (Offset == 0) { mPcuData = uint32_t(Value); return; }
  uint32_t V = uint32_t(Value);
  if (!(V & (1u << 31))) { mPcuInterface = V; return; }
  uint32_t Command = V & 0x7FFFFFFF;
  mCommands.push_back({1, Command, mPcuData});
  uint32_t Key = 0;
  bool Write = false;
  PcuSetting(Command, &Key, &Write);
  if (Write) mPcuValues[Key] = mPcuData;
  else mPcuData = mPcuValues.count(Key) ? mPcuValues[Key] : 0;
  mPcuInterface = mStatus[1] & 0xFF;
}

void CpuMailboxes::OnReset(ResetKind Kind) {
  mOc = 0;
  mBiosInterface = mBiosData = 0;
  mPcuInterface = mPcuData = 0;
  mBusyForever[1] = mBusyForever[2] = mBusyForever[3] = false;
  if (Kind == ResetKind::PowerOn) {
    mPcuValues.clear();
    mOcValues.clear();
  }
}

// ---- TXT public space ---------------------------------------------------------------------
TxtPublicSpace::TxtPublicSpace(Machine &M) : RegisterFile("txt-public", 0x10000), mMachine(M) {
  M.router().ClaimMmio(kBase, 0x10000, this);
}

void TxtPublicSpace::OnReset(ResetKind Kind) {
  bool Scrubbed = mMachine.LastBootEnd().Kind == BootEndKind::AcmLaunch;
  RegisterFile::OnReset(Kind);
  if (Scrubbed) SetResetValue(0x008, 4, Get(0x008) & ~(1u << 6));
}

// ---- Local APIC ---------------------------------------------------------------------------
LocalApic::LocalApic(Machine &M, TxtPublicSpace &Txt, uint32_t OtherProcessors)
    : Device("local-apic"), mTxt(Txt), mOthers(OtherProcessors) {
  M.router().ClaimMmio(kBase, 0x1000, this);
}

uint64_t LocalApic::MmioRead(uint64_t Offset, uint32_t Width) {
  if (Offset == 0xF0) return mSpurious;
  if (Offset == 0x300) return mIcr.empty() ? 0 : (mIcr.back() & ~(1u << 12));  // delivered at once
  if (Offset == 0x20) return 0;
  return 0;
}

void LocalApic::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (Offset == 0xF0) { mSpurious = uint32_t(Value); return; }
  if (Offset != 0x300) return;
  uint32_t V = uint32_t(Value);
  mIcr.push_back(V);
  // The first SIPI after an INIT starts the others; each checks in once.
  if ((V & 0x700) == 0x600 && !mCheckedIn && !mSilent) {
    mCheckedIn = true;
    uint64_t Count = mTxt.Get(0x294, 1) + mOthers;
    mTxt.Set(0x294, 1, Count & 0xFF);
  }
  if ((V & 0x700) == 0x500) mCheckedIn = false;
}

// ---- Early power-on bits -------------------------------------------------------------------
EarlyPowerOnRegister::EarlyPowerOnRegister(Machine &M, uint32_t AtPowerOn)
    : Device("pwrm-early-power-on"), mValue(AtPowerOn & 3), mAtPowerOn(AtPowerOn & 3) {
  M.router().ClaimMmio(0xFE0000ECull, 4, this);
}

void EarlyPowerOnRegister::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (Offset != 0) return;
  mWrites++;
  if (!mStuck) mValue = uint32_t(Value) & 3;
}

// ---- Processor profile ------------------------------------------------------------------
void CpuProfile::Apply() {
  const CpuModelSettings &S = mSettings;
  Processor &Cpu = mMachine.cpu();
  uint32_t Ebx = (S.ApicId << 24) | ((S.LogicalProcessors & 0xFF) << 16) | 0x0800;
  uint32_t Ecx = (S.Smx ? (1u << 6) : 0) | (S.Vmx ? (1u << 5) : 0);
  uint32_t Edx = S.Sse2 ? (1u << 26) : 0;
  Cpu.SetCpuid({1, 0, true, S.Signature, Ebx, Ecx, Edx});
  Cpu.SetCpuid({0x0B, 0, false, 1, S.LogicalProcessors > 1 ? 2u : 1u, 0x100, S.ApicId});
  Cpu.SetCpuid({0x80000000u, 0, true, 0x80000008u, 0, 0, 0});
  Cpu.SetCpuid({0x80000008u, 0, true, S.PhysicalAddressBits | (48u << 8), 0, 0, 0});
  Cpu.SetMsr(0xFE, S.MtrrCap);
  Cpu.SetMsr(0x1B, 0xFEE00900ull);
  // The rest of the processor's MSRs the firmware uses, at their reset values
  // (any other MSR faults): microcode revision, feature control, flex ratio,
  // SMRR/PRMRR-range and no-evict controls, TXT memory lock and unlock, the
  // variable MTRRs and their default type, machine-check banks 0-4, the ring
  // ratio limit.
  for (uint32_t Index : {0x8Bu, 0x3Au, 0x194u, 0x1F4u, 0x1F5u, 0x2E0u, 0x2E6u, 0x2E7u, 0x2F4u, 0x2F5u, 0x2FFu,
                         0x620u}) {
    Cpu.SetMsr(Index, 0);
  }
  for (uint32_t Pair = 0; Pair < (S.MtrrCap & 0xFF); Pair++) {
    Cpu.SetMsr(0x200 + 2 * Pair, 0);
    Cpu.SetMsr(0x201 + 2 * Pair, 0);
  }
  for (uint32_t Index = 0x400; Index < 0x414; Index++) Cpu.SetMsr(Index, 0);
  Cpu.GetSecCapabilities = S.GetSecCapabilities;
}

// ---- Installation -------------------------------------------------------------------------
void WriteAcm(Machine &M, uint64_t Base, uint32_t Bytes, bool DebugSigned) {
  std::vector<uint8_t> &Flash = M.flash().Data();
  uint64_t FlashBase = M.flash().Base();
  if (Base < FlashBase || Base - FlashBase + 32 > Flash.size()) return;
  uint8_t *Header = &Flash[Base - FlashBase];
  std::memset(Header, 0, 32);
  Header[0] = 2;  // module type: chipset ACM
  uint16_t Flags = DebugSigned ? 0x8000 : 0;
  std::memcpy(Header + 14, &Flags, 2);
  uint32_t Dwords = Bytes / 4;
  std::memcpy(Header + 24, &Dwords, 4);
}

CpuModelSettings CpuSettingsFor(const std::string &HubProfileName) {
  const BoardDescription *Board = FindBoard(HubProfileName);
  return Board != nullptr ? Board->Cpu : FindBoard("default")->Cpu;
}

CpuModels InstallCpuModels(Machine &M, Hub &H, const CpuModelSettings &S) {
  CpuModels Models;
  Models.Settings = S;
  M.AddDevice<CpuProfile>(M, S);
  H.hostBridge().SetResetValue(0x48, 4, uint32_t(S.MchBar) | 1);
  H.hostBridge().SetResetValue(0x4C, 4, uint32_t(S.MchBar >> 32));

  Models.Mailboxes = &M.AddDevice<CpuMailboxes>(M, S.MchBar);
  Models.Txt = &M.AddDevice<TxtPublicSpace>(M);
  Models.Txt->SetResetValue(0x008, 4, S.TxtExtendedStatus);
  Models.Txt->SetResetValue(0x030, 4, S.TxtErrorCode);
  Models.Txt->SetResetValue(0x200, 4, S.ProductionFused ? 0x80000000u : 0);
  Models.Txt->SetResetValue(0x800, 4, S.TxtTpmPollControl);
  Models.Apic = &M.AddDevice<LocalApic>(M, *Models.Txt, S.LogicalProcessors > 1 ? S.LogicalProcessors - 1 : 0);
  M.AddDevice<X2ApicMsrs>(M);
  Models.Tpm = &InstallTpm(M, S.Tpm);
  if (S.ClaimPwrmEarlyPowerOn) {
    Models.EarlyPowerOn = &M.AddDevice<EarlyPowerOnRegister>(M, S.EarlyPowerOnAtPowerOn);
  }
  if (S.AcmBase != 0) WriteAcm(M, S.AcmBase, S.AcmBytes, S.AcmDebugSigned);
  return Models;
}

}  // namespace Host
