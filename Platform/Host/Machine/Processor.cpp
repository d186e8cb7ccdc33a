/** @file
  The simulated processor: MSRs, CPUID profile, control registers, TSC.
**/
#include <Register/CpuMsr.h>
#include <Machine.h>

namespace Host {

void Processor::Configure(const BoardProfile &Board) {
  mBoard = &Board;
  mMsrs = Board.Msrs;
  mCpuid.clear();
  mCpuidAny.clear();
  for (const CpuidEntry &E : Board.Cpuid) {
    SetCpuid(E);
  }
  mCr[0] = Board.Cr0;
  mCr[2] = 0;
  mCr[3] = Board.Cr3;
  mCr[4] = Board.Cr4;
  GetSecCapabilities = Board.GetSecCapabilities;
  TscHz = Board.TscHz;
  IdtrBase = 0;
  IdtrLimit = 0;
  InterruptsEnabled = false;
}

uint64_t Processor::Msr(uint32_t Index) const {
  auto It = mMsrs.find(Index);
  return It == mMsrs.end() ? 0 : It->second;
}

void Processor::SetCpuid(const CpuidEntry &Entry) {
  if (Entry.AnySubLeaf) {
    mCpuidAny[Entry.Leaf] = Entry;
  } else {
    mCpuid[(uint64_t(Entry.Leaf) << 32) | Entry.SubLeaf] = Entry;
  }
}

void Processor::Cpuid(uint32_t Leaf, uint32_t SubLeaf, uint32_t Regs[4]) const {
  // CPUID leaf 1 loads the running microcode's revision into the upper half
  // of the revision MSR (software writes 0 to it first).
  if (Leaf == 1 && HasMsr(CpuMsr::kMicrocodeRevision))
    mMsrs[CpuMsr::kMicrocodeRevision] = uint64_t(MicrocodeRevision) << 32;
  const CpuidEntry *E = nullptr;
  auto It = mCpuid.find((uint64_t(Leaf) << 32) | SubLeaf);
  if (It != mCpuid.end()) {
    E = &It->second;
  } else {
    auto Any = mCpuidAny.find(Leaf);
    if (Any != mCpuidAny.end()) {
      E = &Any->second;
    }
  }
  if (E == nullptr) {
    Regs[0] = Regs[1] = Regs[2] = Regs[3] = 0;
    return;
  }
  Regs[0] = E->Eax;
  Regs[1] = E->Ebx;
  Regs[2] = E->Ecx;
  Regs[3] = E->Edx;
}

uint64_t Processor::Tsc(uint64_t NowNs) const {
  unsigned __int128 Ticks = (unsigned __int128)(NowNs - TscEpochNs) * TscHz / 1'000'000'000u;
  return uint64_t(Ticks);
}

void Processor::OnReset(ResetKind Kind, uint64_t NowNs) {
  // Architectural state restarts on every reset; MSRs marked sticky by the
  // board keep their value across warm reset and S3.
  std::map<uint32_t, uint64_t> Kept;
  if (mBoard != nullptr && (Kind == ResetKind::Warm || Kind == ResetKind::S3Resume)) {
    for (uint32_t Index : mBoard->StickyMsrs) {
      auto It = mMsrs.find(Index);
      if (It != mMsrs.end()) {
        Kept[Index] = It->second;
      }
    }
  }
  if (mBoard != nullptr) {
    std::map<uint32_t, uint64_t> Saved = std::move(Kept);
    Configure(*mBoard);
    for (auto &[Index, Value] : Saved) {
      mMsrs[Index] = Value;
    }
  }
  TscEpochNs = NowNs;
}

} // namespace Host
