/** @file
  The platform's SMM CPU driver frame: relocation, rendezvous, save-state
  access and fatal errors, with the processor feature layer's hooks.
**/
#include "SmmCoreImpl.h"

#include <HostMachine.h>
#include <Reporters.h>
#include <SmmCpuFrame.h>
#include <Devices/Cpu/CpuThreads.h>
#include <Protocol/QxSmmCpuFrame.h>
#include <Register/SmmCpuMsr.h>

#include <RuleViolations.h>

#include <cstdio>

namespace Host {

namespace {

SmmCpuFrame *Frame() { return SmmCore::Exists() ? &SmmCore::Get().CpuFrame() : nullptr; }

EFI_STATUS EFIAPI FrameRegisterHooks(CONST SMM_CPU_FEATURE_HOOKS *Hooks) {
  SmmCpuFrame *F = Frame();
  return F == nullptr ? EFI_NOT_FOUND : F->Register(Hooks);
}

QX_SMM_CPU_FRAME_PROTOCOL gFrameProtocol = {FrameRegisterHooks};

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", (unsigned long long)Value);
  return Text;
}

}  // namespace

SmmCpuFrame::SmmCpuFrame(SmmCore &Core) : mCore(Core) {
  EFI_HANDLE Handle = nullptr;
  Core.impl().Install(&Handle, gQxSmmCpuFrameProtocolGuid, &gFrameProtocol);
  // Asks the core of the moment: this frame goes with its core, the section stays.
  MachineReporters().AddSection(SummaryOrder::kSmmCpus, "smm cpus", [](SummaryWriter &Out) {
    if (!SmmCore::Exists()) return;
    const std::vector<std::string> Lines = SmmCore::Get().CpuFrame().SummaryLines();
    if (Lines.empty()) return;
    Out.Line("  smm cpus:");
    for (const std::string &Line : Lines) Out.Line("    " + Line);
  });
  SmmCpuHooks Hooks;
  Hooks.ReadSaveState = [this](UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, void *Buffer) {
    return ReadSaveState(uint32_t(Cpu), Register, Width, Buffer);
  };
  Hooks.WriteSaveState = [this](UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, const void *Buffer) {
    return WriteSaveState(uint32_t(Cpu), Register, Width, Buffer);
  };
  Hooks.OnSmiEntry = [this](UINTN Cpu) { OnRendezvous(uint32_t(Cpu)); };
  Hooks.OnSmiExit = [this](UINTN Cpu) {
    if (Cpu + 1 == mCore.Config().NumberOfCpus) SelectCpu(0);
  };
  Hooks.SelectCpu = [this](UINTN Cpu) { SelectCpu(uint32_t(Cpu)); };
  Core.SetCpuHooks(std::move(Hooks));
}

bool SmmCpuFrame::Serves() const { return mHooks != nullptr && mHooks->ModelClass() <= 1; }

bool SmmCpuFrame::HasMsr(uint32_t Index) const { return Machine::Get().cpu().HasMsr(Index); }
uint64_t SmmCpuFrame::Msr(uint32_t Index) const { return Machine::Get().cpu().Msr(Index); }
void SmmCpuFrame::WriteMsr(uint32_t Index, uint64_t Value) { Machine::Get().router().MsrWrite(Index, Value); }

void SmmCpuFrame::SelectCpu(uint32_t Cpu) {
  if (CpuThreads *Threads = CpuThreads::Find()) Threads->Select(Cpu);
}

EFI_STATUS SmmCpuFrame::Register(const SMM_CPU_FEATURE_HOOKS *Hooks) {
  if (Hooks == nullptr || Hooks->Revision != kSmmCpuFeatureHooksRevision) return EFI_INVALID_PARAMETER;
  if (mHooks != nullptr) return EFI_ALREADY_STARTED;
  mHooks = Hooks;
  mCore.RunInsideSmi([&] {
    // SMRR covers all the SMRAM the firmware reserved, allocated regions too
    // (the layer grows it over the IED it places).
    mSmrrBase = uint32_t(mCore.SmramBase());
    mSmrrSize = uint32_t(mCore.SmramSpan());
    Relocate();
    AfterRelocation();
  });
  if (!mCore.Config().CpuProtocolAtStart) {
    EFI_HANDLE Handle = nullptr;
    mCore.impl().Install(&Handle, gEfiSmmCpuProtocolGuid, mCore.CpuProtocol());
  }
  return EFI_SUCCESS;
}

// Each processor in turn takes its first SMI at the default SMBASE; the
// layer moves it to its own SMBASE, and it resumes with what it was given.
void SmmCpuFrame::Relocate() {
  Machine &M = Machine::Get();
  mRelocations.clear();
  CpuThreads *Threads = CpuThreads::Find();
  auto **States = mCore.Smst()->CpuSaveState;
  for (uint32_t Cpu = 0; Cpu < mCore.Config().NumberOfCpus; Cpu++) {
    SelectCpu(Cpu);
    // The save state the first SMI leaves at the default SMBASE.
    uint64_t DefaultMap = SmmSaveState::kDefaultSmbase + SmmSaveState::kMapOffset;
    uint32_t Revision = SmmSaveState::kRevisionValue;
    uint32_t DefaultSmbase = uint32_t(SmmSaveState::kDefaultSmbase);
    M.PhysWrite(DefaultMap + SmmSaveState::kRevision, &Revision, 4);
    M.PhysWrite(DefaultMap + SmmSaveState::kSmbase, &DefaultSmbase, 4);
    uint32_t NewSmbase = uint32_t(uintptr_t(States[Cpu]) - SmmSaveState::kMapOffset);
    // Where this SMI keeps its save state is fixed when it is taken: by the
    // processor's own feature control (the layer finds the uncore's only
    // once it relocates the processor).
    uint64_t ControlAtEntry = Threads != nullptr ? Threads->SmmFeatureControl(Cpu) : Serves() ? mHooks->ReadFeatureRegister(Cpu, 0) : 0;
    bool MsrAtEntry = Serves() && (ControlAtEntry & SmmCpuMsr::kFeatureControlSaveStateInMsr) != 0;
    mHooks->InitializeProcessor(Cpu, NewSmbase, &mSmrrBase, &mSmrrSize);
    // A processor the layer does not serve is relocated the plain way.
    if (!Serves()) M.PhysWrite(SmmSaveState::kSmbaseField, &NewSmbase, 4);
    SmmCpuRelocation R;
    R.Cpu = Cpu;
    R.ApicId = Threads != nullptr ? Threads->ApicId(Cpu) : Cpu;
    R.MsrSaveState = Serves() && (mHooks->ReadFeatureRegister(Cpu, 0) & SmmCpuMsr::kFeatureControlSaveStateInMsr) != 0;
    // RSM: the processor takes the SMBASE from where its save state lives.
    uint32_t Taken = 0;
    if (MsrAtEntry && HasMsr(SmmCpuMsr::kSaveStateSmbase)) {
      Taken = uint32_t(Msr(SmmCpuMsr::kSaveStateSmbase));
    } else {
      M.PhysRead(SmmSaveState::kSmbaseField, &Taken, 4);
    }
    R.Smbase = Taken;
    if (Taken != NewSmbase) {
      HostTraceNote(("SMM CPU: cpu" + std::to_string(Cpu) + " kept SMBASE " + Hex(Taken) + ", not " + Hex(NewSmbase))
                        .c_str());
    }
    // The processor's own save-state map from now on: the core's buffer for it.
    auto *Map = static_cast<uint8_t *>(States[Cpu]);
    std::memcpy(Map + SmmSaveState::kRevision, &Revision, 4);
    std::memcpy(Map + SmmSaveState::kSmbase, &Taken, 4);
    mRelocations.push_back(R);
  }
  mIedBase = mHooks->IedBase();
  MemoryRange *Ied = M.arena().FindRange("IED");
  mIedReserved = mIedBase != 0xFFFFFFFFu && Ied != nullptr && Ied->Base() == uint64_t(mSmrrBase) + mCore.SmramSpan() &&
                 mIedBase == Ied->Base() && uint64_t(mSmrrBase) + mSmrrSize <= Ied->Base() + Ied->Size();
  if (mIedBase != 0xFFFFFFFFu && !mIedReserved) HostTraceNote("SMM CPU: the IED lies outside the reserved range");
}

// An S3 resume restarts every processor at the default SMBASE with its SMM
// ranges cleared, while SMRAM and the layer stay as the full boot left them.
// Each processor is relocated again to the same SMBASE and given the full
// boot's SMRR: the size as the layer grew it over its IED (the layer places
// the IED only once, so starting from SMRAM's own span again would leave the
// IED uncovered). The default SMBASE's save-state map lies in memory the
// operating system owns now: what the relocation writes there is put back.
// The relocation leaves SMRR without its valid bit, which only the
// rendezvous sets; the resume path does not leave that to whatever SMI comes
// next (there may be none before the operating system runs) and takes the
// first SMI on every processor itself.
void SmmCpuFrame::RelocateOnResume() {
  if (mHooks == nullptr) {
    CheckSmrrValid("when the resume's relocation ends");
    return;
  }
  Machine &M = Machine::Get();
  const uint64_t Map = SmmSaveState::kDefaultSmbase + SmmSaveState::kMapOffset;
  std::vector<uint8_t> Kept(0x10000 - SmmSaveState::kMapOffset);
  M.PhysRead(Map, Kept.data(), Kept.size());
  mCore.RunInsideSmi([&] {
    Relocate();
    AfterRelocation();
  });
  M.PhysWrite(Map, Kept.data(), Kept.size());
  FirstSmi();
  // Checked here, before any other SMI: the rendezvous of a later one (the
  // drive unlock's) would make SMRR valid as well and hide a first SMI that
  // never came.
  CheckSmrrValid("when the resume's relocation ends");
}

// Every processor enters SMM once at its new SMBASE and goes through the
// rendezvous, with no handler to dispatch: the SMM initialization a normal
// SMI does the first time on each processor.
void SmmCpuFrame::FirstSmi() {
  HostTraceNote("SMM CPU: first SMI on every processor at its new SMBASE");
  mCore.RunInsideSmi([&] {
    for (uint32_t Cpu = 0; Cpu < mCore.Config().NumberOfCpus; Cpu++) OnRendezvous(Cpu);
  });
  SelectCpu(0);
}

// The operating system takes over (after ExitBootServices, or at the end of
// an S3 resume): every processor the frame relocated must hold a valid SMRR
// by then, or SMRAM lies open to the operating system's code on it.
void SmmCpuFrame::CheckSmrrAtHandOff() { CheckSmrrValid("when the operating system takes over"); }

// A machine without SMRR has nothing to check; one with SMRR on which no
// processor was relocated has no SMRR over SMRAM on any of them.
void SmmCpuFrame::CheckSmrrValid(const std::string &When) {
  if (!HasMsr(SmmCpuMsr::kMtrrCap) || (Msr(SmmCpuMsr::kMtrrCap) & SmmCpuMsr::kMtrrCapSmrr) == 0) return;
  if (mHooks == nullptr || mRelocations.empty()) {
    ReportRuleViolation("SMRR not valid on any processor " + When + ": no processor was relocated");
    return;
  }
  for (const SmmCpuRelocation &R : mRelocations) {
    SelectCpu(R.Cpu);
    const uint64_t Base = Msr(SmmCpuMsr::kSmrrBase), Mask = Msr(SmmCpuMsr::kSmrrMask);
    if ((Mask & SmmCpuMsr::kRangeValid) != 0) continue;
    ReportRuleViolation("cpu" + std::to_string(R.Cpu) + ": SMRR " + Hex(Base) + "/" + Hex(Mask) + " not valid " + When);
  }
  SelectCpu(0);
}

void SmmCpuFrame::AfterRelocation() {
  bool Registers = Serves();
  for (SmmCpuRelocation &R : mRelocations) {
    SelectCpu(R.Cpu);
    R.SmrrBase = Msr(SmmCpuMsr::kSmrrBase);
    R.SmrrMask = Msr(SmmCpuMsr::kSmrrMask);
    if (!Registers || !HasMsr(SmmCpuMsr::kSmmMca) || (Msr(SmmCpuMsr::kSmmMca) & SmmCpuMsr::kSmmMcaRegistersExist) == 0)
      continue;
    uint64_t Control = mHooks->ReadFeatureRegister(R.Cpu, 0);
    constexpr uint64_t kBits = SmmCpuMsr::kFeatureControlLock | SmmCpuMsr::kFeatureControlCodeAccessCheck;
    if (LockFeatureControl && (Control & kBits) != kBits) {
      mHooks->WriteFeatureControl(R.Cpu, Control | kBits);
      Control = mHooks->ReadFeatureRegister(R.Cpu, 0);
    }
    R.FeatureControl = Control;
  }
  SelectCpu(0);
  CheckSmramProtection();
}

// What the processors were left with must protect the SMRAM the firmware
// reserved: each one's SMRR covers it (the valid bit follows at the first
// rendezvous), and its SMBASE, its entry point and its save-state map lie in it.
void SmmCpuFrame::CheckSmramProtection() {
  const uint64_t Base = mCore.SmramBase(), End = Base + mCore.SmramSpan();
  const std::string Reserved = "the SMRAM the firmware reserved (" + Hex(Base) + "-" + Hex(End) + ")";
  auto Inside = [&](uint64_t Address, uint64_t Length) { return Address >= Base && Address + Length <= End; };
  const bool HasSmrr = HasMsr(SmmCpuMsr::kMtrrCap) && (Msr(SmmCpuMsr::kMtrrCap) & SmmCpuMsr::kMtrrCapSmrr) != 0;
  for (const SmmCpuRelocation &R : mRelocations) {
    const std::string Cpu = "cpu" + std::to_string(R.Cpu);
    const uint64_t Mask = R.SmrrMask & SmmCpuMsr::kRangeAddressMask, From = R.SmrrBase & SmmCpuMsr::kRangeAddressMask;
    if (HasSmrr && (Mask == 0 || (Base & Mask) != From || ((End - 1) & Mask) != From)) {
      ReportRuleViolation(Cpu + ": SMRR " + Hex(R.SmrrBase) + "/" + Hex(R.SmrrMask) + " does not cover " + Reserved);
    }
    if (!Inside(R.Smbase, 1)) ReportRuleViolation(Cpu + ": SMBASE " + Hex(R.Smbase) + " lies outside " + Reserved);
    if (!Inside(uint64_t(R.Smbase) + 0x8000, 1))
      ReportRuleViolation(Cpu + ": the SMM entry at " + Hex(uint64_t(R.Smbase) + 0x8000) + " lies outside " + Reserved);
    if (!R.MsrSaveState && !Inside(uint64_t(R.Smbase) + SmmSaveState::kMapOffset, 0x10000 - SmmSaveState::kMapOffset))
      ReportRuleViolation(Cpu + ": the save-state map at " + Hex(uint64_t(R.Smbase) + SmmSaveState::kMapOffset) +
                          " lies outside " + Reserved);
  }
}

void SmmCpuFrame::OnRendezvous(uint32_t Cpu) {
  if (Cpu == 0) mLate.clear();
  if (!Serves()) return;
  SelectCpu(Cpu);
  if (LateCpus.count(Cpu) != 0) {
    // Not arrived: with the platform's flag the feature registers tell whether it is blocked or disabled.
    if (mHooks->FeatureFlag()) {
      SmmCpuLateState State = SmmCpuLateState::Missing;
      if (mHooks->IsFeatureSupported(Cpu, 3)) {
        State = SmmCpuLateState::Blocked;
      } else if (mHooks->IsFeatureSupported(Cpu, 1)) {
        State = SmmCpuLateState::Disabled;
      }
      mLate.push_back({Cpu, State});
    }
  } else {
    uint64_t Mask = HasMsr(SmmCpuMsr::kSmrrMask) ? Msr(SmmCpuMsr::kSmrrMask) : 0;
    if (Mask != 0 && (Mask & SmmCpuMsr::kRangeValid) == 0) WriteMsr(SmmCpuMsr::kSmrrMask, Mask | SmmCpuMsr::kRangeValid);
    if (mHooks->Smrr2InUse()) mHooks->ProgramSmrr2();
  }
  if (Cpu + 1 == mCore.Config().NumberOfCpus) SelectCpu(uint32_t(mCore.Smst()->CurrentlyExecutingCpu));
}

EFI_STATUS SmmCpuFrame::ReadSaveState(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, void *Buffer) {
  if (!Serves() || Register == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) return EFI_UNSUPPORTED;
  return mHooks->ReadSaveState(Cpu, Register, Width, Buffer);
}

EFI_STATUS SmmCpuFrame::WriteSaveState(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                       const void *Buffer) {
  if (!Serves() || Register == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) return EFI_UNSUPPORTED;
  return mHooks->WriteSaveState(Cpu, Register, Width, Buffer);
}

EFI_STATUS SmmCpuFrame::FatalError(const uint8_t Data[16]) {
  if (mHooks == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = EFI_ABORTED;
  mCore.RunInsideSmi([&] {
    if (mHooks->FeatureFlag()) Status = mHooks->ReportError(Data);
  });
  return Status;
}

std::vector<std::string> SmmCpuFrame::SummaryLines() const {
  std::vector<std::string> Lines;
  CpuThreads *Threads = CpuThreads::Find();
  for (const SmmCpuRelocation &R : mRelocations) {
    // SMRR as the processor holds it now (the rendezvous sets the valid bit).
    uint64_t Base = R.SmrrBase, Mask = R.SmrrMask;
    if (Threads != nullptr && R.Cpu < Threads->Count()) {
      Base = Threads->Msr(R.Cpu, SmmCpuMsr::kSmrrBase);
      Mask = Threads->Msr(R.Cpu, SmmCpuMsr::kSmrrMask);
    }
    Lines.push_back("cpu" + std::to_string(R.Cpu) + " apic " + Hex(R.ApicId) + ": SMBASE " + Hex(R.Smbase) +
                    " SMRR " + Hex(Base) + "/" + Hex(Mask) + " IED " + Hex(mIedBase) +
                    (R.MsrSaveState ? " msr-save-state" : "") + " feature-control " + Hex(R.FeatureControl));
  }
  return Lines;
}

}  // namespace Host
