/** @file
  The processor's logical processors: per-thread SMM MSRs and APIC ids,
  switched into the one processor object by Select().
**/
#include "CpuThreads.h"

#include <Register/CpuMsr.h>
#include <Register/SmmCpuMsr.h>

namespace Host {

namespace {

// Runs several logical processors on one processor object by swapping register values in and out.
// Each thread has a map of MSR values; for the selected thread the processor holds the live
// values, and the map is stale until Park copies them back. Restart seeds every map from the
// profile and loads thread 0, both at construction and at each reset. Select then parks the
// running thread before loading another, while Msr and SetMsr reach any thread without switching.
CpuThreads *gThreads = nullptr;

// The SMM MSRs each logical processor has its own copy of.
constexpr uint32_t kThreadMsrs[] = {SmmCpuMsr::kSmmFeatureControl, SmmCpuMsr::kSmmFeatureControl + 1,
                                    SmmCpuMsr::kSmmFeatureControl + 2, SmmCpuMsr::kSmmFeatureControl + 3,
                                    SmmCpuMsr::kSmrrBase, SmmCpuMsr::kSmrrMask, SmmCpuMsr::kPrmrrPhysBase,
                                    SmmCpuMsr::kPrmrrPhysMask, SmmCpuMsr::kSmrr2Base, SmmCpuMsr::kSmrr2Mask,
                                    SmmCpuMsr::kPrmrrBase, SmmCpuMsr::kPrmrrMask, SmmCpuMsr::kSmmSaveControl,
                                    SmmCpuMsr::kThreadId};

// Uncore functions by group: the SMM registers and the IED register.
struct UncoreLayout {
  uint8_t Device, Function[2];
};
constexpr UncoreLayout kGroupALayout = {0x10, {6, 7}};
constexpr UncoreLayout kGroupBLayout = {0x08, {1, 2}};

}  // namespace

bool CpuThreads::IsThreadMsr(uint32_t Index) {
  if (Index >= SmmCpuMsr::kSaveStateBase && Index < SmmCpuMsr::kSaveStateBase + SmmCpuMsr::kSaveStateCount) return true;
  for (uint32_t Msr : kThreadMsrs) {
    if (Msr == Index) return true;
  }
  return false;
}

CpuThreadProfile ClassOneThreadProfile(uint32_t Signature) {
  CpuThreadProfile P;
  P.Signature = Signature;
  return P;
}

CpuThreadProfile ClassZeroThreadProfile() {
  CpuThreadProfile P;
  P.Name = "class0";
  P.Signature = 0x000306C3;
  P.SmmCapabilities = (1ull << 57) | (1ull << 58) | (1ull << 59);
  P.MtrrCap = 0x1D0A;
  P.PlatformInfoOr = SmmCpuMsr::kPlatformInfoSmmSaveControl;
  return P;
}

CpuThreadProfile GroupAThreadProfile() {
  // Starts from the class 0 profile, so its capability bits, MTRR value and platform-info bit
  // carry over; group B starts from the defaults instead.
  CpuThreadProfile P = ClassZeroThreadProfile();
  P.Name = "groupA";
  P.Signature = 0x000306F2;
  P.Group = UncoreGroup::A;
  P.UncoreIedValue = 0x7F8;
  return P;
}

CpuThreadProfile GroupBThreadProfile() {
  CpuThreadProfile P;
  P.Name = "groupB";
  P.Signature = 0x00050654;
  P.Group = UncoreGroup::B;
  P.UncoreIedValue = 0x7F8;
  return P;
}

CpuThreads::CpuThreads(Machine &M, const CpuThreadProfile &Profile)
    : Device("cpu-threads"), mMachine(M), mProfile(Profile) {
  // Restart loads thread 0 unconditionally, so at least one thread must exist.
  if (mProfile.Threads == 0) mProfile.Threads = 1;
  if (mProfile.Group != UncoreGroup::None) {
    const UncoreLayout &L = mProfile.Group == UncoreGroup::A ? kGroupALayout : kGroupBLayout;
    for (int I = 0; I < 2; I++) {
      mUncore[I] = &M.AddDevice<RegisterFile>("uncore-smm", 0x1000);
      M.router().ClaimPci({mProfile.UncoreBus, L.Device, L.Function[I]}, mUncore[I]);
    }
  }
  gThreads = this;
  // Must follow the uncore setup, because Restart stores the IED value in the second register
  // file.
  Restart();
}

CpuThreads::~CpuThreads() {
  // A newer instance may have replaced this one in the pointer, and it must stay findable.
  if (gThreads == this) gThreads = nullptr;
}

CpuThreads *CpuThreads::Find() { return gThreads; }

uint32_t CpuThreads::ApicId(uint32_t Thread) const {
  // A list shorter than the thread count is allowed: with {0, 1, 4, 5}, thread 2 gets id 4 and
  // thread 5 falls back to its own number, 5.
  if (Thread < mProfile.ApicIds.size()) return mProfile.ApicIds[Thread];
  return Thread;
}

RegisterFile *CpuThreads::Uncore(uint32_t Function) const { return Function < 2 ? mUncore[Function] : nullptr; }

// With an uncore group the register is shared, so Thread makes no difference, not even out of
// range.
uint64_t CpuThreads::SmmFeatureControl(uint32_t Thread) const {
  // The uncore models keep it in their first function: group A at 0x58, group B at 0x7C.
  if (mProfile.Group != UncoreGroup::None && mUncore[0] != nullptr)
    return mUncore[0]->Get(mProfile.Group == UncoreGroup::A ? 0x058 : 0x07C, 4);
  return Msr(Thread, SmmCpuMsr::kSmmFeatureControl);
}

void CpuThreads::Restart() {
  Processor &Cpu = mMachine.cpu();
  // What all threads share: the SMM capabilities, the range capabilities, the uncore bus.
  Cpu.SetMsr(SmmCpuMsr::kSmmMca, mProfile.SmmCapabilities);
  if (mProfile.MtrrCap != 0) Cpu.SetMsr(SmmCpuMsr::kMtrrCap, mProfile.MtrrCap);
  Cpu.SetMsr(SmmCpuMsr::kPlatformInfo, Cpu.Msr(SmmCpuMsr::kPlatformInfo) | mProfile.PlatformInfoOr);
  uint64_t Bus = 0;
  // Bus 0x3F gives 0x80003F00 for group A and 0x800000000000003F for group B; without a group the
  // MSR is written as 0.
  if (mProfile.Group == UncoreGroup::A) Bus = (uint64_t(mProfile.UncoreBus) << 8) | BIT31;
  if (mProfile.Group == UncoreGroup::B) Bus = mProfile.UncoreBus | (1ull << 63);
  Cpu.SetMsr(SmmCpuMsr::kCpuBusNumber, Bus);
  if (mUncore[1] != nullptr) {
    // The register file covers one 4 KB function, so only the low 12 bits select the register:
    // 0x6C for group A, 0xE8 for group B.
    uint32_t IedRegister = (mProfile.Group == UncoreGroup::A ? 0x8706C : 0x420E8) & 0xFFF;
    mUncore[1]->SetResetValue(IedRegister, 4, mProfile.UncoreIedValue);
  }
  mThreads.assign(mProfile.Threads, Thread{});
  // A shift of 2 gives mask 3, so APIC id 5 becomes thread id 1 within its package. The shift must
  // stay below 32.
  uint32_t Below = (1u << mProfile.PackageShift) - 1;
  for (uint32_t T = 0; T < mProfile.Threads; T++) {
    auto &Msrs = mThreads[T].Msrs;
    for (uint32_t Index : kThreadMsrs) Msrs[Index] = 0;
    for (uint32_t Index = SmmCpuMsr::kSaveStateBase; Index < SmmCpuMsr::kSaveStateBase + SmmCpuMsr::kSaveStateCount;
         Index++) {
      Msrs[Index] = 0;
    }
    Msrs[SmmCpuMsr::kThreadId] = ApicId(T) & Below;
    Msrs[SmmCpuMsr::kSaveStateRevision] = SmmSaveState::kRevisionValue;
    // Applied last so the profile overrides the values above. An index not yet in the map becomes
    // a per-thread MSR too.
    for (auto &[Index, Value] : mProfile.ThreadMsrs) Msrs[Index] = Value;
  }
  mSelected = 0;
  // Not Select(0): that would return early, as thread 0 is already marked selected.
  Load(0);
}

void CpuThreads::Park() {
  Processor &Cpu = mMachine.cpu();
  // Only indexes already in the map are saved; all other MSRs stay in the processor, shared by the
  // threads.
  for (auto &[Index, Value] : mThreads[mSelected].Msrs) Value = Cpu.Msr(Index);
}

void CpuThreads::Load(uint32_t T) {
  Processor &Cpu = mMachine.cpu();
  for (auto &[Index, Value] : mThreads[T].Msrs) Cpu.SetMsr(Index, Value);
  uint32_t Regs[4];
  // Leaf 1 is read first so that only the signature and the APIC id in EBX's top byte change; the
  // other fields are written back as read.
  Cpu.Cpuid(Cpuid::kLeafVersion, 0, Regs);
  uint32_t Apic = ApicId(T);
  uint32_t Ebx = (Regs[1] & 0x00FFFFFFu) | (Apic << Cpuid::kApicIdShift);
  Cpu.SetCpuid({Cpuid::kLeafVersion, 0, true, mProfile.Signature, Ebx, Regs[2], Regs[3]});
  Cpu.Cpuid(Cpuid::kLeafTopology, 0, Regs);
  Cpu.SetCpuid({Cpuid::kLeafTopology, 0, false, Regs[0], Regs[1], Regs[2], Apic});
  Cpu.SetCpuid({Cpuid::kLeafTopology, 1, false, mProfile.PackageShift, mProfile.Threads, 0x201, Apic});
  mSelected = T;
}

void CpuThreads::Select(uint32_t T) {
  if (T >= mThreads.size() || T == mSelected) return;
  Park();
  Load(T);
}

uint64_t CpuThreads::Msr(uint32_t T, uint32_t Index) const {
  if (T >= mThreads.size()) return 0;
  // The map copy of the running thread may be out of date, so its value comes from the processor.
  if (T == mSelected) return mMachine.cpu().Msr(Index);
  auto It = mThreads[T].Msrs.find(Index);
  return It == mThreads[T].Msrs.end() ? mMachine.cpu().Msr(Index) : It->second;
}

void CpuThreads::SetMsr(uint32_t T, uint32_t Index, uint64_t Value) {
  if (T >= mThreads.size()) return;
  bool Own = mThreads[T].Msrs.count(Index) != 0;
  // A shared MSR is written to the processor whichever thread is named, so all threads see it. A
  // parked thread's own MSR changes only in its map and reaches the processor at the next Load.
  if (T == mSelected || !Own) {
    mMachine.cpu().SetMsr(Index, Value);
    if (!Own) return;
  }
  mThreads[T].Msrs[Index] = Value;
}

// The processor object has just been rebuilt from the board (and the CPUID
// profile applied again): every thread starts over.
void CpuThreads::OnReset(ResetKind Kind) { Restart(); }

}  // namespace Host
