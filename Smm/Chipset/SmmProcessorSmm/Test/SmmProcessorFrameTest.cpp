// The processor SMM layer plugged into the platform's SMM CPU frame: SMBASE
// relocation of every CPU on class-1, class-0 and uncore (group A/B)
// processors, the rendezvous, save-state access through the SMM CPU
// protocol (SMRAM and MSR-based save state), and fatal-error reports.
#include "SmmProcessorSmm.h"

#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Cpu/CpuThreads.h>
#include <Devices/Hub/HubBoard.h>
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/PhysMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmCpu.h>
#include <Services/SmmCpuPolicyStandIns.h>
#include <RuleViolations.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr uint64_t kSmramSize = 8ull << 20;

class SmmFrameTest : public ::testing::Test {
protected:
  void SetUp() override { Boot(Host::ClassOneThreadProfile()); }
  void TearDown() override {
    gSmst = nullptr;
    Host::SmmCore::Destroy();
  }
  // A fresh machine with these processors and an SMM core whose CPU protocol waits for the layer.
  void Boot(const Host::CpuThreadProfile &Profile, uint64_t IedReserve = 0) {
    gSmst = nullptr;
    Host::SmmCore::Destroy();
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    M->cpu().SetMsr(0xFE, (1ull << 11) | (1ull << 12));
    M->cpu().SetMsr(0xCE, 0);
    Threads = &M->AddDevice<Host::CpuThreads>(*M, Profile);
    Host::SmmConfig Setup;
    Setup.NumberOfCpus = 4;
    Setup.SmramSize = kSmramSize;
    Setup.CpuProtocolAtStart = false;
    Setup.IedReserve = IedReserve;
    Core = &Host::SmmCore::Create(Setup);
    gSmst = Core->Smst();
    Config = {};
    Config.SaveStateWidth = 64;
    Config.IedSize = uint32_t(IedReserve);
  }
  void Start() {
    ConfigureSmmProcessor(&Config);
    ResetSmmCpuFeatureFlag();
    ASSERT_EQ(Core->RunDriverEntry([] { return RegisterSmmCpuFeatureHooks(SmmProcessorHooks()); }), EFI_SUCCESS);
  }
  uint32_t Smbase(uint32_t Cpu) const { return uint32_t(uintptr_t(gSmst->CpuSaveState[Cpu]) - 0xFC00); }
  std::vector<uint64_t> Writes(Host::TraceKind Kind, uint64_t Address) const {
    std::vector<uint64_t> V;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind == Kind && E.Write && E.Address == Address) V.push_back(E.Value);
    }
    return V;
  }
  // Runs Body inside one SMI raised on CPU 0.
  template <class F> void InSmi(F Body) {
    Host::SmiSource Source;
    Source.Reason = "test";
    static std::function<void()> Run;
    Run = Body;
    EFI_HANDLE Handle = nullptr;
    gSmst->SmiHandlerRegister(
        [](EFI_HANDLE, const void *, void *, UINTN *) -> EFI_STATUS {
          Run();
          return EFI_SUCCESS;
        },
        nullptr, &Handle);
    Core->RaiseSmi(Source);
    gSmst->SmiHandlerUnRegister(Handle);
  }
  EFI_STATUS Read(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, void *Buffer) {
    EFI_SMM_CPU_PROTOCOL *Cpus = Core->CpuProtocol();
    return Cpus->ReadSaveState(Cpus, Width, Register, Cpu, Buffer);
  }
  EFI_STATUS Write(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width, const void *Buffer) {
    EFI_SMM_CPU_PROTOCOL *Cpus = Core->CpuProtocol();
    return Cpus->WriteSaveState(Cpus, Width, Register, Cpu, Buffer);
  }

  Host::Machine *M = nullptr;
  Host::CpuThreads *Threads = nullptr;
  Host::SmmCore *Core = nullptr;
  SMM_PROCESSOR_CONFIG Config{};
};

TEST_F(SmmFrameTest, Class1RelocatesEveryCpuThroughTheSaveState) {
  EXPECT_FALSE(Core->ProtocolInstalled(gEfiSmmCpuProtocolGuid));
  Start();
  EXPECT_TRUE(Core->ProtocolInstalled(gEfiSmmCpuProtocolGuid));
  const auto &R = Core->CpuFrame().Relocations();
  ASSERT_EQ(R.size(), 4u);
  uint64_t SmramBase = Core->Smram().Base();
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(R[Cpu].Smbase, Smbase(Cpu));
    EXPECT_EQ(R[Cpu].ApicId, Cpu);
    EXPECT_FALSE(R[Cpu].MsrSaveState);
    // Each thread's own SMRR, valid bit left to the rendezvous; feature control locked with bit 2.
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F2), SmramBase | 6);
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F3), ~(kSmramSize - 1) & 0xFFFFF000ull);
    EXPECT_EQ(Threads->Msr(Cpu, 0x4E0), 5u);
    EXPECT_EQ(R[Cpu].FeatureControl, 5u);
  }
  // Every CPU's new SMBASE went through the save state at the default SMBASE; no MSR 0xC20.
  std::vector<uint64_t> Moved, Expected;
  for (uint64_t Value : Writes(Host::TraceKind::Mem, 0x3FEF8)) {
    if (Value != 0x30000) Moved.push_back(Value);
  }
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) Expected.push_back(Smbase(Cpu));
  EXPECT_EQ(Moved, Expected);
  EXPECT_TRUE(Writes(Host::TraceKind::Msr, 0xC20).empty());
  EXPECT_TRUE(Writes(Host::TraceKind::Io, 0x80).empty());
  EXPECT_EQ(Core->CpuFrame().SummaryLines().size(), 4u);
  EXPECT_NE(Core->CpuFrame().SummaryLines()[1].find("cpu1 apic 0x1: SMBASE "), std::string::npos);
  // A second layer is refused, and so are tables the driver cannot read.
  EXPECT_EQ(RegisterSmmCpuFeatureHooks(SmmProcessorHooks()), EFI_ALREADY_STARTED);
  EXPECT_EQ(RegisterSmmCpuFeatureHooks(nullptr), EFI_INVALID_PARAMETER);
  SMM_CPU_FEATURE_HOOKS Other = *SmmProcessorHooks();
  Other.Revision = 2;
  EXPECT_EQ(RegisterSmmCpuFeatureHooks(&Other), EFI_INVALID_PARAMETER);
  gSmst = nullptr;
  EXPECT_EQ(RegisterSmmCpuFeatureHooks(SmmProcessorHooks()), EFI_NOT_FOUND);
  gSmst = Core->Smst();
}

TEST_F(SmmFrameTest, FeatureControlAloneWhenTheDriverDoesNotAsk) {
  Core->CpuFrame().LockFeatureControl = false;
  Start();
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) EXPECT_EQ(Threads->Msr(Cpu, 0x4E0), 0u);
}

TEST_F(SmmFrameTest, Class0MsrSaveStateWithIedAndPrmrrPerPackage) {
  Host::CpuThreadProfile P = Host::ClassZeroThreadProfile();
  P.ApicIds = {0, 1, 4, 5};  // CPUs 2 and 3 in the second package
  P.ThreadMsrs[0x4E0] = 2;   // MSR save state already on
  Boot(P, kSmramSize);
  Start();
  const auto &Frame = Core->CpuFrame();
  uint64_t SmramBase = Core->Smram().Base();
  uint64_t Ied = SmramBase + kSmramSize;
  EXPECT_EQ(Frame.SmrrSize(), 2 * kSmramSize);
  EXPECT_EQ(Frame.IedBase(), Ied);
  EXPECT_TRUE(Frame.IedReserved());
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(Frame.Relocations()[Cpu].Smbase, Smbase(Cpu)) << Cpu;
    EXPECT_TRUE(Frame.Relocations()[Cpu].MsrSaveState);
    EXPECT_EQ(Threads->Msr(Cpu, 0xC20), Smbase(Cpu));
    EXPECT_EQ(Threads->Msr(Cpu, 0xC22), Ied << 32);
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F3), ~(2 * kSmramSize - 1) & 0xFFFFF000ull);
    uint64_t PrmrrBase = Ied + (Cpu < 2 ? 0x200000 : 0x300000);
    EXPECT_EQ(Threads->Msr(Cpu, 0x2F4), PrmrrBase) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F4), PrmrrBase | 6) << Cpu;
  }
  EXPECT_EQ(Writes(Host::TraceKind::Io, 0x80), std::vector<uint64_t>(4, 0xE1E1E1E1u));
  // The header once, by the first CPU.
  char Text[11] = {};
  PhysCopyFrom(Text, Ied, 10);
  EXPECT_STREQ(Text, "INTEL RSVD");
  EXPECT_EQ(Writes(Host::TraceKind::Mem, Ied + 10).size(), 1u);
}

// The uncore models: feature control, the thread position and the IED
// header value come from the uncore bus; group B uses its own registers.
TEST_F(SmmFrameTest, UncoreGroupsUseTheirBusRegisters) {
  struct Case {
    Host::CpuThreadProfile Profile;
    Host::PciFunction Control;
    uint32_t ControlRegister;
  } Cases[] = {{Host::GroupAThreadProfile(), {0x3F, 0x10, 6}, 0x058}, {Host::GroupBThreadProfile(), {0x3F, 0x08, 1}, 0x07C}};
  for (Case &C : Cases) {
    Boot(C.Profile, kSmramSize);
    Config.Feature3Enable = TRUE;
    Start();
    EXPECT_EQ(M->router().PciRead(C.Control, C.ControlRegister, 4), 5u) << C.Profile.Name;
    // No SMM feature-control MSR is touched on these models.
    EXPECT_TRUE(Writes(Host::TraceKind::Msr, 0x4E0).empty()) << C.Profile.Name;
    uint64_t Ied = Core->Smram().Base() + kSmramSize;
    EXPECT_EQ(PhysRead64(Ied + 0x10), uint64_t(0x7F8) << 20) << C.Profile.Name;
    // Thread position from MSR 0x53 (APIC id 3: position 3).
    EXPECT_EQ(SmmProcessorFeatures(3)->ThreadMask, 1ull << 3) << C.Profile.Name;
    EXPECT_TRUE(SmmProcessorUncoreLockFree());
  }
}

// Nobody programs SMRR on a model the layer does not serve, and the machine
// says so: SMRAM without SMRR is a rule violation per processor.
TEST_F(SmmFrameTest, InertModelIsRelocatedByTheFrameAlone) {
  Host::CpuThreadProfile P = Host::ClassOneThreadProfile(0x00591);
  Boot(P);
  Start();
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(Core->CpuFrame().Relocations()[Cpu].Smbase, Smbase(Cpu));
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F3), 0u);
    EXPECT_EQ(Threads->Msr(Cpu, 0x4E0), 0u);
  }
  EXPECT_TRUE(Writes(Host::TraceKind::Msr, 0x1F3).empty());
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 4u);
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(Got[Cpu].rfind("cpu" + std::to_string(Cpu) + ": SMRR 0x0/0x0 does not cover the SMRAM the firmware reserved", 0), 0u)
        << Got[Cpu];
  }
}

// SMRR over the SMRAM the firmware reserved and every SMBASE, entry point and
// save-state map inside it: after a relocation that went as it should, no
// violation; a processor that kept its default SMBASE (the save state at
// 0x30000 drops the new one) has all three outside, each named.
TEST_F(SmmFrameTest, SmbaseOutsideSmramIsARuleViolation) {
  Start();
  EXPECT_TRUE(Host::RuleViolations().empty());
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    uint64_t Base = Core->SmramBase();
    EXPECT_GE(Smbase(Cpu), Base);
    EXPECT_LE(Smbase(Cpu) + 0x10000ull, Base + Core->SmramSpan());
    EXPECT_EQ(Smbase(Cpu) % 0x2000, 0u);
  }

  Boot(Host::ClassOneThreadProfile());
  auto &Stuck = M->AddDevice<Host::FunctionDevice>(
      "save state that drops the new SMBASE",
      [](uint64_t Offset, uint32_t) -> uint64_t { return Offset == 0xEF8 ? 0x30000 : 0; },
      [](uint64_t, uint32_t, uint64_t) {});
  M->router().ClaimMmio(0x3F000, 0x1000, &Stuck);
  Start();
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 12u);
  for (const char *What : {"cpu0: SMBASE 0x30000 lies outside the SMRAM the firmware reserved",
                           "cpu3: the SMM entry at 0x38000 lies outside", "cpu1: the save-state map at 0x3FC00 lies outside"}) {
    EXPECT_TRUE(std::any_of(Got.begin(), Got.end(), [&](const std::string &G) { return G.rfind(What, 0) == 0; }))
        << What;
  }
}

// An S3 resume restarts every processor at the default SMBASE with no SMRR;
// the SMM CPU driver's resume path relocates each one again to its SMBASE
// with the full boot's SMRR, grown over the IED the layer placed once (its
// header is not written again), valid after the first SMI the path takes on
// every processor, and feature control as after the full boot. The
// operating system's bytes at the default SMBASE's save state stay.
TEST_F(SmmFrameTest, ResumeRelocatesEveryCpuWithTheFullBootsSmrr) {
  Host::CpuThreadProfile P = Host::ClassZeroThreadProfile();
  P.ThreadMsrs[0x4E0] = 2;
  Boot(P, kSmramSize);
  Start();
  const uint64_t Ied = Core->Smram().Base() + kSmramSize;
  const uint64_t GrownMask = ~(2 * kSmramSize - 1) & 0xFFFFF000ull;
  const uint64_t MtrrCap = M->cpu().Msr(0xFE);
  M->Reset(Host::ResetKind::S3Resume);
  M->cpu().SetMsr(0xFE, MtrrCap);
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) EXPECT_EQ(Threads->Msr(Cpu, 0x1F3), 0u) << "the reset clears SMRR";
  const uint32_t OsBytes = 0x4F53;
  PhysWrite32(0x3FEF8, OsBytes);
  Core->ResumeResident();
  Core->CpuFrame().RelocateOnResume();
  EXPECT_EQ(Core->CpuFrame().SmrrSize(), 2 * kSmramSize);
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(Core->CpuFrame().Relocations()[Cpu].Smbase, Smbase(Cpu)) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0xC20), Smbase(Cpu)) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0xC22), Ied << 32) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F2), Core->Smram().Base() | 6) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F3), GrownMask | 0x800) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0x4E0), 7u) << Cpu;
  }
  EXPECT_EQ(Writes(Host::TraceKind::Mem, Ied + 10).size(), 1u) << "the IED header once, at the full boot";
  EXPECT_EQ(PhysRead32(0x3FEF8), OsBytes);
  EXPECT_TRUE(Host::RuleViolations().empty()) << Host::RuleViolations().front();
}

// The resume hands the processors to the operating system with SMRR valid
// even when no SMI runs between the relocation and the hand-off; the
// hand-off's check names every processor whose valid bit is withheld.
TEST_F(SmmFrameTest, ResumeHandsOffValidSmrrWithNoSmiBefore) {
  Start();
  const uint64_t MtrrCap = M->cpu().Msr(0xFE);
  M->Reset(Host::ResetKind::S3Resume);
  M->cpu().SetMsr(0xFE, MtrrCap);
  Core->ResumeResident();
  const uint64_t Smis = Core->SmiCount();
  Core->CpuFrame().RelocateOnResume();
  Core->CpuFrame().CheckSmrrAtHandOff();
  EXPECT_EQ(Core->SmiCount(), Smis) << "no SMI raised";
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) EXPECT_NE(Threads->Msr(Cpu, 0x1F3) & 0x800, 0u) << Cpu;
  EXPECT_TRUE(Host::RuleViolations().empty()) << Host::RuleViolations().front();

  const uint64_t Mask = Threads->Msr(1, 0x1F3) & ~0x800ull;
  for (uint32_t Cpu : {1u, 3u}) Threads->SetMsr(Cpu, 0x1F3, Mask);
  Core->CpuFrame().CheckSmrrAtHandOff();
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 2u);
  char Expected[128];
  for (size_t K = 0; K < 2; K++) {
    const unsigned Cpu = K == 0 ? 1 : 3;
    std::snprintf(Expected, sizeof Expected, "cpu%u: SMRR 0x%llX/0x%llX not valid when the operating system takes over",
                  Cpu, (unsigned long long)Threads->Msr(Cpu, 0x1F2), (unsigned long long)Mask);
    EXPECT_EQ(Got[K], Expected);
  }
}

// The resume's own first SMI makes SMRR valid: a resume whose processors
// miss it is named when its relocation ends, though a later SMI (the drive
// unlock's, say) makes SMRR valid before the hand-off.
TEST_F(SmmFrameTest, ResumeWithoutItsFirstSmiIsNamedThoughALaterSmiFollows) {
  Start();
  const uint64_t MtrrCap = M->cpu().Msr(0xFE);
  M->Reset(Host::ResetKind::S3Resume);
  M->cpu().SetMsr(0xFE, MtrrCap);
  Core->ResumeResident();
  Core->CpuFrame().LateCpus = {0, 1, 2, 3};  // no processor takes the first SMI
  Core->CpuFrame().RelocateOnResume();
  Core->CpuFrame().LateCpus.clear();
  InSmi([] {});
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) EXPECT_NE(Threads->Msr(Cpu, 0x1F3) & 0x800, 0u) << "the later SMI" << Cpu;
  Core->CpuFrame().CheckSmrrAtHandOff();
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 4u);
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(Got[Cpu].rfind("cpu" + std::to_string(Cpu) + ": SMRR ", 0), 0u) << Got[Cpu];
    EXPECT_NE(Got[Cpu].find(" not valid when the resume's relocation ends"), std::string::npos) << Got[Cpu];
  }
}

// A machine with SMRR whose processors nobody relocated (no processor layer
// handed its hooks to the frame) has no SMRR over SMRAM: the check names
// that, at the hand-off and at a resume, instead of passing with nothing
// checked. A machine without SMRR has nothing to check.
TEST_F(SmmFrameTest, SmrrOnNoProcessorCheckedIsNamed) {
  Core->SignalExitBootServices();
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0], "SMRR not valid on any processor when the operating system takes over: no processor was relocated");
  const uint64_t MtrrCap = M->cpu().Msr(0xFE);
  M->Reset(Host::ResetKind::S3Resume);
  M->cpu().SetMsr(0xFE, MtrrCap);
  Core->ResumeResident();
  Core->CpuFrame().RelocateOnResume();
  Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0], "SMRR not valid on any processor when the resume's relocation ends: no processor was relocated");

  M->cpu().SetMsr(0xFE, MtrrCap & ~(1ull << 11));
  Core->CpuFrame().RelocateOnResume();
  Core->CpuFrame().CheckSmrrAtHandOff();
  EXPECT_TRUE(Host::RuleViolations().empty()) << Host::RuleViolations().front();
}

// At a full boot's hand-off (ExitBootServices) the SMIs of the boot have made
// SMRR valid; a processor that never arrived at a rendezvous is named.
TEST_F(SmmFrameTest, ExitBootServicesNamesAProcessorWhoseSmrrIsNotValid) {
  Start();
  Core->CpuFrame().LateCpus = {2};
  Core->SignalExitBootServices();
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].rfind("cpu2: SMRR ", 0), 0u) << Got[0];
  EXPECT_NE(Got[0].find(" not valid when the operating system takes over"), std::string::npos) << Got[0];
  for (uint32_t Cpu : {0u, 1u, 3u}) EXPECT_NE(Threads->Msr(Cpu, 0x1F3) & 0x800, 0u) << Cpu;
}

// The SMRAM protection is checked after every resume: a resume path that
// leaves the processors as the reset left them (no SMRR) is named per processor.
bool gResumeSkipsLayer = false;
VOID EFIAPI InitializeUnlessResuming(UINTN Cpu, UINT32 NewSmbase, UINT32 *SmrrBase, UINT32 *SmrrSize) {
  if (gResumeSkipsLayer) {
    PhysWrite32(0x3FEF8, NewSmbase);
    return;
  }
  SmmProcessorHooks()->InitializeProcessor(Cpu, NewSmbase, SmrrBase, SmrrSize);
}

TEST_F(SmmFrameTest, ResumeWithoutSmrrIsARuleViolation) {
  static SMM_CPU_FEATURE_HOOKS Hooks;
  Hooks = *SmmProcessorHooks();
  Hooks.InitializeProcessor = InitializeUnlessResuming;
  gResumeSkipsLayer = false;
  ConfigureSmmProcessor(&Config);
  ResetSmmCpuFeatureFlag();
  ASSERT_EQ(Core->RunDriverEntry([] { return RegisterSmmCpuFeatureHooks(&Hooks); }), EFI_SUCCESS);
  EXPECT_TRUE(Host::RuleViolations().empty());
  const uint64_t MtrrCap = M->cpu().Msr(0xFE);
  M->Reset(Host::ResetKind::S3Resume);
  M->cpu().SetMsr(0xFE, MtrrCap);
  Core->ResumeResident();
  gResumeSkipsLayer = true;
  Core->CpuFrame().RelocateOnResume();
  gResumeSkipsLayer = false;
  std::vector<std::string> Got = Host::TakeRuleViolations();
  // Each processor: no SMRR over SMRAM after the relocation, and none valid after the first SMI.
  ASSERT_EQ(Got.size(), 8u);
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ(Got[Cpu].rfind("cpu" + std::to_string(Cpu) + ": SMRR 0x0/0x0 does not cover the SMRAM the firmware reserved", 0), 0u)
        << Got[Cpu];
    EXPECT_EQ(Got[4 + Cpu], "cpu" + std::to_string(Cpu) + ": SMRR 0x0/0x0 not valid when the resume's relocation ends");
  }
}

TEST_F(SmmFrameTest, RendezvousValidatesSmrrAndProgramsSmrr2OnEveryCpu) {
  M->cpu().SetMsr(0xFE, (1ull << 11) | (1ull << 13));
  Config.Smrr2Base = 0x7E000000;
  Config.Smrr2Size = 0x100000;
  Config.Smrr2Type = 5;
  Start();
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) Threads->SetMsr(Cpu, 0x1F7, 0);
  InSmi([] {});
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_NE(Threads->Msr(Cpu, 0x1F3) & 0x800, 0u) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F6), 0x7E000005u) << Cpu;
    EXPECT_EQ(Threads->Msr(Cpu, 0x1F7), 0xFFF00800u) << Cpu;
  }
}

// A CPU that does not arrive is blocked (feature 3) or disabled (feature 1),
// asked only with the platform's flag set.
TEST_F(SmmFrameTest, LateCpusSortedByTheFeatureRegisters) {
  Host::InstallSmmCpuPolicyStandIns(*Core, Host::StandInAnswer::True, Host::StandInAnswer::True);
  Config.Feature1Enable = Config.Feature3Enable = TRUE;
  Start();
  Core->CpuFrame().LateCpus = {1, 2, 3};
  Threads->SetMsr(1, 0x4E3, 1ull << 1);  // CPU 1's own bit: blocked
  Threads->SetMsr(2, 0x4E1, 1ull << 2);  // CPU 2's own bit: disabled
  Threads->SetMsr(3, 0x4E3, 1ull << 1);  // another thread's bit
  InSmi([] {});
  using S = Host::SmmCpuLateState;
  std::vector<std::pair<uint32_t, S>> Expected = {{1, S::Blocked}, {2, S::Disabled}, {3, S::Missing}};
  EXPECT_EQ(Core->CpuFrame().LateDecisions(), Expected);
}

TEST_F(SmmFrameTest, SaveStateBytesAreTheCoresViewToo) {
  Start();
  Core->SetSaveStateRegister(2, EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 0x1122334455667788ull);
  Core->SetSaveStateRegister(2, EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xABCD);
  InSmi([this] {
    uint64_t Value = 0;
    EXPECT_EQ(Read(2, EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 8, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, 0x1122334455667788ull);
    auto *Map = static_cast<uint8_t *>(gSmst->CpuSaveState[2]);
    uint32_t Low = 0, High = 0;
    std::memcpy(&Low, Map + 0x28C, 4);
    std::memcpy(&High, Map + 0x1D0, 4);
    EXPECT_EQ(Low, 0x55667788u);
    EXPECT_EQ(High, 0x11223344u);
    Value = 0;
    EXPECT_EQ(Read(2, EFI_SMM_SAVE_STATE_REGISTER_RBX, 2, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, 0xABCDu);
    uint64_t Rip = 0x1000;
    EXPECT_EQ(Write(2, EFI_SMM_SAVE_STATE_REGISTER_RIP, 8, &Rip), EFI_SUCCESS);
    EXPECT_EQ(Write(2, EFI_SMM_SAVE_STATE_REGISTER_CR0, 8, &Rip), EFI_UNSUPPORTED);
    // Still the core's own answer for what the layer does not map.
    uint64_t Id = 99;
    EXPECT_EQ(Read(3, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, 8, &Id), EFI_SUCCESS);
    EXPECT_EQ(Id, 3u);
  });
  EXPECT_EQ(Core->SaveStateRegister(2, EFI_SMM_SAVE_STATE_REGISTER_RIP), 0x1000u);
}

TEST_F(SmmFrameTest, SoftwareSmiIoThroughTheLayer) {
  Start();
  static EFI_SMM_SAVE_STATE_IO_INFO Io;
  static EFI_STATUS Status;
  EFI_HANDLE Handle = nullptr;
  gSmst->SmiHandlerRegister(
      [](EFI_HANDLE, const void *, void *, UINTN *) -> EFI_STATUS {
        EFI_SMM_CPU_PROTOCOL *Cpus = Host::SmmCore::Get().CpuProtocol();
        Status = Cpus->ReadSaveState(Cpus, sizeof Io, EFI_SMM_SAVE_STATE_REGISTER_IO, 1, &Io);
        return EFI_SUCCESS;
      },
      nullptr, &Handle);
  Core->SoftwareSmi(0x42, 1);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Io.IoPort, 0xB2);
  EXPECT_EQ(Io.IoData, 0x42u);
  EXPECT_EQ(Io.IoWidth, EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8);
  EXPECT_EQ(Io.IoType, EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT);
}

class MsrSaveStateTest : public SmmFrameTest {
protected:
  void SetUp() override {
    Host::CpuThreadProfile P = Host::ClassZeroThreadProfile();
    P.ThreadMsrs[0x4E0] = 2;
    Boot(P);
    Start();
  }
};

TEST_F(MsrSaveStateTest, RegistersOfAnyCpuThroughItsMsrs) {
  ASSERT_TRUE(SmmProcessorMsrSaveState());
  Threads->SetMsr(2, 0xC14, 0x1111222233334444ull);  // RAX
  Threads->SetMsr(2, 0xC07, 0x0000001000000008ull);  // ES 8, CS 0x10
  Threads->SetMsr(1, 0xC02, 0x2);
  InSmi([this] {
    uint64_t Value = 0;
    EXPECT_EQ(Read(2, EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, 0x1111222233334444ull);
    uint32_t Cs = 0;
    EXPECT_EQ(Read(2, EFI_SMM_SAVE_STATE_REGISTER_CS, 4, &Cs), EFI_SUCCESS);
    EXPECT_EQ(Cs, 0x10u);
    // RFLAGS of CPU 1: bit 1 cleared before MSR 0xC02 is written.
    uint64_t Flags = 0x246;
    EXPECT_EQ(Write(1, EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, 8, &Flags), EFI_SUCCESS);
    uint16_t Low = 0x1234;
    EXPECT_EQ(Write(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, 2, &Low), EFI_SUCCESS);
  });
  EXPECT_EQ(Threads->Msr(1, 0xC02), 0x244u);
  EXPECT_EQ(Threads->Msr(0, 0xC11), 0x1234u);
  // The access to CPU 2 ran on CPU 2: the processor was switched to it and back.
  EXPECT_EQ(Threads->Selected(), 0u);
}

// LMA, I/O and the map's refusals, in the MSR-based save state.
TEST_F(MsrSaveStateTest, SpecialRegistersAndRefusals) {
  Threads->SetMsr(3, 0xC0B, 0x00600013ull);  // valid, 1 byte, input, port 0x60
  Threads->SetMsr(3, 0xC14, 0xAB55);
  Threads->SetMsr(2, 0xC0B, 0x00700003ull | (5u << 4));  // type 5: no such kind
  InSmi([this] {
    uint8_t Lma = 0;
    EXPECT_EQ(Read(0, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, &Lma), EFI_SUCCESS);
    EXPECT_EQ(Lma, 64);
    uint16_t Wide = 0;
    EXPECT_EQ(Read(0, EFI_SMM_SAVE_STATE_REGISTER_LMA, 2, &Wide), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Write(0, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, &Lma), EFI_SUCCESS);
    EFI_SMM_SAVE_STATE_IO_INFO Io{};
    EXPECT_EQ(Read(3, EFI_SMM_SAVE_STATE_REGISTER_IO, sizeof Io, &Io), EFI_SUCCESS);
    EXPECT_EQ(Io.IoPort, 0x60);
    EXPECT_EQ(Io.IoData, 0x55u);
    EXPECT_EQ(Io.IoType, EFI_SMM_SAVE_STATE_IO_TYPE_INPUT);
    EXPECT_EQ(Read(2, EFI_SMM_SAVE_STATE_REGISTER_IO, sizeof Io, &Io), EFI_NOT_FOUND);
    EXPECT_EQ(Read(1, EFI_SMM_SAVE_STATE_REGISTER_IO, sizeof Io, &Io), EFI_NOT_FOUND);  // no I/O this SMI
    EXPECT_EQ(Read(3, EFI_SMM_SAVE_STATE_REGISTER_IO, 8, &Io), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Write(3, EFI_SMM_SAVE_STATE_REGISTER_IO, sizeof Io, &Io), EFI_NOT_FOUND);
    uint64_t Value = 0;
    EXPECT_EQ(Read(0, EFI_SMM_SAVE_STATE_REGISTER_ES, 8, &Value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Read(0, EFI_SMM_SAVE_STATE_REGISTER_GDTLIMIT, 4, &Value), EFI_NOT_FOUND);
    EXPECT_EQ(Read(0, EFI_SMM_SAVE_STATE_REGISTER(15), 4, &Value), EFI_NOT_FOUND);
    EXPECT_EQ(Write(0, EFI_SMM_SAVE_STATE_REGISTER_CR3, 8, &Value), EFI_UNSUPPORTED);
  });
}

// A target that never answers: the wait ends after 1 s with EFI_TIMEOUT.
TEST_F(MsrSaveStateTest, SilentTargetTimesOut) {
  Host::InstallHub(*M, Host::HubProfile::Named("default"));  // the timer the wait counts with
  InSmi([this] {
    auto Saved = gSmst->SmmStartupThisAp;
    gSmst->SmmStartupThisAp = [](EFI_AP_PROCEDURE, UINTN, VOID *) -> EFI_STATUS { return EFI_SUCCESS; };
    uint64_t Start = M->clock().Now();
    uint64_t Value = 0;
    EXPECT_EQ(Read(1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, &Value), EFI_TIMEOUT);
    EXPECT_GE(M->clock().Now() - Start, 1'000'000'000ull);
    gSmst->SmmStartupThisAp = Saved;
  });
}

TEST_F(SmmFrameTest, ThirtyTwoBitMap) {
  Config.SaveStateWidth = 32;
  Start();
  InSmi([this] {
    auto *Map = static_cast<uint8_t *>(gSmst->CpuSaveState[1]);
    uint32_t Eax = 0xCAFE;
    std::memcpy(Map + 0x3D0, &Eax, 4);
    uint32_t Value = 0;
    EXPECT_EQ(ReadSaveStateRegisterMsr(1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 4, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, 0xCAFEu);
    uint64_t Wide = 0;
    EXPECT_EQ(ReadSaveStateRegisterMsr(1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, &Wide), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ReadSaveStateRegisterMsr(1, EFI_SMM_SAVE_STATE_REGISTER_R8, 4, &Value), EFI_NOT_FOUND);
    uint8_t Lma = 0;
    EXPECT_EQ(ReadSaveStateRegisterMsr(1, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, &Lma), EFI_SUCCESS);
    EXPECT_EQ(Lma, 32);
  });
}

TEST_F(SmmFrameTest, ReportSmmCpuErrorFollowsThePolicy) {
  const uint8_t Data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    Host::StandInAnswer Policy;
    bool NullData;
    EFI_STATUS Expected;
    size_t Codes;
  } Cases[] = {{Host::StandInAnswer::Absent, false, EFI_UNSUPPORTED, 0},
               {Host::StandInAnswer::False, false, EFI_SUCCESS, 0},
               {Host::StandInAnswer::True, true, EFI_INVALID_PARAMETER, 0},
               {Host::StandInAnswer::True, false, EFI_SUCCESS, 1}};
  for (const Case &C : Cases) {
    Boot(Host::ClassOneThreadProfile());
    Host::InstallSmmCpuPolicyStandIns(*Core, C.Policy, Host::StandInAnswer::Absent);
    EFI_STATUS Status = EFI_ABORTED;
    Core->RunInsideSmi([&] { Status = ReportSmmCpuError(C.NullData ? nullptr : Data); });
    EXPECT_EQ(Status, C.Expected);
    ASSERT_EQ(Core->StatusCodes().size(), C.Codes);
    if (C.Policy != Host::StandInAnswer::Absent) {
      EXPECT_EQ(Host::SmmCpuPolicy().PolicyQuestions, (std::vector<std::vector<uint32_t>>{{2, 0, 0}}));
    }
    if (C.Codes == 0) continue;
    const Host::SmmStatusCodeRecord &R = Core->StatusCodes()[0];
    EXPECT_EQ(R.Type, 0x40000001u);
    EXPECT_EQ(R.Value, 0xF0870000u);
    ASSERT_EQ(R.Data.size(), 36u);
    EXPECT_EQ(R.Data[0] | R.Data[1] << 8, 0x14);
    EXPECT_EQ(R.Data[2] | R.Data[3] << 8, 0x10);
    EXPECT_EQ(std::memcmp(R.Data.data() + 4, &gEfiStatusCodeSpecificDataGuid, 16), 0);
    EXPECT_EQ(std::memcmp(R.Data.data() + 20, Data, 16), 0);
  }
}

// The flag is asked once; absent or failing counts as FALSE. The frame's
// fatal-error path reports only with the flag set.
TEST_F(SmmFrameTest, FeatureFlagGatesTheFatalErrorReport) {
  const uint8_t Data[16] = {};
  struct Case {
    Host::StandInAnswer Flag;
    bool Value;
  } Cases[] = {{Host::StandInAnswer::Absent, false},
               {Host::StandInAnswer::Error, false},
               {Host::StandInAnswer::False, false},
               {Host::StandInAnswer::True, true}};
  for (const Case &C : Cases) {
    Boot(Host::ClassOneThreadProfile());
    Host::InstallSmmCpuPolicyStandIns(*Core, Host::StandInAnswer::True, C.Flag);
    Start();
    EXPECT_EQ(Core->CpuFrame().FatalError(Data), C.Value ? EFI_SUCCESS : EFI_ABORTED);
    EXPECT_EQ(Core->StatusCodes().size(), C.Value ? 1u : 0u);
    EXPECT_EQ(SmmCpuFeatureFlag(), C.Value);
    EXPECT_EQ(Host::SmmCpuPolicy().FlagCalls, C.Flag == Host::StandInAnswer::Absent ? 0u : 1u);
  }
}

}  // namespace
