/** @file
  The platform's SMM CPU driver frame: what the SMM core does on the
  processors' side of SMM, with the processor feature layer plugged in
  through SmmCpuFeatureHookLib.

  When a layer hands over its hooks, the frame relocates every processor:
  each one takes a first SMI at the default SMBASE (its save state at
  0x3FC00 in simulated memory), the layer's InitializeProcessor sets the
  new SMBASE (in that save state or through MSR 0xC20) and the processor's
  SMM ranges, and the processor resumes with the SMBASE it was given. Each
  CPU's SMBASE puts its save-state map exactly on the core's CpuSaveState
  buffer for it. After relocation the frame writes feature control (bits 0
  and 2) where the layer's model has the SMM registers, and installs
  EFI_SMM_CPU_PROTOCOL when the core deferred it, which lets the drivers
  that depend on it dispatch.

  On an S3 resume the SMM CPU driver's resume path (RelocateOnResume, which
  the platform's resume code calls before the boot script runs) relocates
  every processor again with the full boot's SMRR base and size, writes
  feature control again and checks the SMRAM protection as after the full
  boot; then every processor takes its first SMI at its new SMBASE, whose
  rendezvous makes SMRR valid before the operating system runs, whether or
  not the resume raises any SMI of its own. Right after that first SMI, before
  any other, every processor whose SMRR is not valid is named.

  When the operating system takes over (ExitBootServices, the end of a
  resume), CheckSmrrAtHandOff names every processor whose SMRR is not valid.
  On a machine with SMRR, both checks name the machine when no processor was
  relocated.

  In every SMI rendezvous the frame sets the SMRR valid bit and programs
  SMRR2 through the layer; with the platform's feature flag set, processors
  that did not arrive are sorted through the layer's feature checks. A fatal
  SMM error goes to the layer's report when the flag is set.

  The processors are the machine's CpuThreads when installed (per-CPU MSRs
  and APIC ids), else the one processor stands in for all.
**/
#pragma once

#include <Library/SmmCpuFeatureHookLib.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Host {

class SmmCore;

struct SmmCpuRelocation {
  uint32_t Cpu = 0;
  uint32_t ApicId = 0;
  uint32_t Smbase = 0;         // as the processor took it
  bool MsrSaveState = false;   // feature control bit 1 after relocation
  uint64_t SmrrBase = 0, SmrrMask = 0;
  uint64_t FeatureControl = 0; // after the post-relocation write
};

// What the synchronization decided for a processor that did not arrive.
enum class SmmCpuLateState { Blocked, Disabled, Missing };

class SmmCpuFrame {
public:
  explicit SmmCpuFrame(SmmCore &Core);

  // SmmCpuFeatureHookLib's way in (through the frame's protocol).
  EFI_STATUS Register(const SMM_CPU_FEATURE_HOOKS *Hooks);
  // The S3 resume path: relocation of every processor again and its first
  // SMI, then the SMRR check below, before any other SMI can run.
  void RelocateOnResume();
  // The hand-off invariant: a rule violation for each processor whose SMRR
  // mask lacks its valid bit, or one for the machine when it has SMRR and no
  // processor was relocated (nothing to check on a machine without SMRR).
  void CheckSmrrAtHandOff();
  bool Registered() const { return mHooks != nullptr; }
  const std::vector<SmmCpuRelocation> &Relocations() const { return mRelocations; }
  uint32_t SmrrBase() const { return mSmrrBase; }
  uint32_t SmrrSize() const { return mSmrrSize; }
  uint32_t IedBase() const { return mIedBase; }
  // The IED lies in the range the core reserved right after SMRAM.
  bool IedReserved() const { return mIedReserved; }

  // The driver's own configuration: feature control gets bits 0 and 2 after relocation.
  bool LockFeatureControl = true;
  // Processors that do not arrive at the rendezvous (tests).
  std::set<uint32_t> LateCpus;
  const std::vector<std::pair<uint32_t, SmmCpuLateState>> &LateDecisions() const { return mLate; }

  // The core's points.
  void SelectCpu(uint32_t Cpu);
  void OnRendezvous(uint32_t Cpu);
  void AfterRendezvous();
  EFI_STATUS ReadSaveState(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, void *Buffer);
  EFI_STATUS WriteSaveState(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, const void *Buffer);
  // A fatal SMM error with its 16 bytes of data: reported through the layer
  // when the platform's flag is set (EFI_NOT_STARTED: no layer; EFI_ABORTED: flag clear).
  EFI_STATUS FatalError(const uint8_t Data[16]);

  // One line per CPU for the boot summary.
  std::vector<std::string> SummaryLines() const;

private:
  bool Serves() const;
  void Relocate();
  void AfterRelocation();
  void FirstSmi();
  void CheckSmrrValid(const std::string &When);
  void CheckSmramProtection();  // rule violations for SMRR, SMBASE, entry and map outside SMRAM
  uint64_t Msr(uint32_t Index) const;
  bool HasMsr(uint32_t Index) const;
  void WriteMsr(uint32_t Index, uint64_t Value);

  SmmCore &mCore;
  const SMM_CPU_FEATURE_HOOKS *mHooks = nullptr;
  std::vector<SmmCpuRelocation> mRelocations;
  std::vector<std::pair<uint32_t, SmmCpuLateState>> mLate;
  uint32_t mSmrrBase = 0, mSmrrSize = 0, mIedBase = 0xFFFFFFFFu;
  bool mIedReserved = false;
};

}  // namespace Host
