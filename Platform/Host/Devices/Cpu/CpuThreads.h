/** @file
  The processor's logical processors as the SMM CPU driver sees them: each
  thread has its own APIC id (CPUID leaves 1 and 0x0B) and its own copy of
  the SMM MSRs (SMM feature registers, the MSR-based save state, SMRR,
  SMRR2, PRMRR, MSRs 0x3E and 0x53). The machine has one processor object;
  Select() makes a thread the one that executes: it parks the running
  thread's MSRs and CPUID identity and loads the chosen one's.

  Profiles: the boards' processors (class 1, SMM registers in MSRs, save
  state in SMRAM), a class-0 processor with MSR-based save state, and the
  models that keep their SMM registers on the uncore bus (group A on bus
  MSR 0x300 bits 8-15, group B on bits 0-7), with that bus's register file.

  Every thread restarts from its profile at every reset.
**/
#pragma once
#include <Machine.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Host {

enum class UncoreGroup { None, A, B };

struct CpuThreadProfile {
  std::string Name = "class1";
  uint32_t Signature = 0x000906EA;  // CPUID leaf 1 EAX
  uint32_t Threads = 4;
  uint32_t PackageShift = 2;        // CPUID leaf 0x0B sub-leaf 1 EAX: APIC id bits below the package
  std::vector<uint32_t> ApicIds;    // one per thread (empty: 0, 1, 2, ...)
  uint64_t SmmCapabilities = (1ull << 56) | (1ull << 58) | (1ull << 59);  // MSR 0x17D
  uint64_t MtrrCap = 0;             // 0: keep the board's
  uint64_t PlatformInfoOr = 0;      // bits ORed into MSR 0xCE
  UncoreGroup Group = UncoreGroup::None;
  uint8_t UncoreBus = 0x3F;
  uint32_t UncoreIedValue = 0;      // the uncore's IED register (group A 0x8706C, group B 0x420E8)
  std::map<uint32_t, uint64_t> ThreadMsrs;  // per-thread start values beyond zero
};

// The boards' processors: class 1, SMM registers in MSRs.
CpuThreadProfile ClassOneThreadProfile(uint32_t Signature = 0x000906EA);
// Class 0, MSR-based save state available (0x306C3).
CpuThreadProfile ClassZeroThreadProfile();
// Class 0, group A: SMM registers on the uncore bus (0x306F2).
CpuThreadProfile GroupAThreadProfile();
// Class 1, group B (0x50654).
CpuThreadProfile GroupBThreadProfile();

class CpuThreads : public Device {
public:
  CpuThreads(Machine &M, const CpuThreadProfile &Profile);
  ~CpuThreads() override;
  // The instance on the current machine (nullptr when none was installed).
  static CpuThreads *Find();

  const CpuThreadProfile &Profile() const { return mProfile; }
  uint32_t Count() const { return uint32_t(mThreads.size()); }
  uint32_t Selected() const { return mSelected; }
  // Makes Thread the one that executes (out of range: ignored).
  void Select(uint32_t Thread);
  uint32_t ApicId(uint32_t Thread) const;
  // A thread's MSR, whether it runs or not.
  uint64_t Msr(uint32_t Thread, uint32_t Index) const;
  void SetMsr(uint32_t Thread, uint32_t Index, uint64_t Value);
  // The uncore bus's SMM registers (nullptr without a group).
  RegisterFile *Uncore(uint32_t Function) const;
  // SMM feature control as the processor holds it: MSR 0x4E0 of the thread,
  // or the uncore's control register on the models that keep it there.
  uint64_t SmmFeatureControl(uint32_t Thread) const;
  void OnReset(ResetKind Kind) override;

  static bool IsThreadMsr(uint32_t Index);

private:
  struct Thread {
    std::map<uint32_t, uint64_t> Msrs;
  };
  void Restart();
  void Load(uint32_t Thread);
  void Park();

  Machine &mMachine;
  CpuThreadProfile mProfile;
  std::vector<Thread> mThreads;
  uint32_t mSelected = 0;
  RegisterFile *mUncore[2] = {};
};

}  // namespace Host
