// TXT pre-memory checks, the TXT information HOB, the end-of-PEI DPR copy and
// the BIOS ACM launch.
#include "CpuFixture.h"

#include <Library/HobLib.h>
#include <Library/PciExpressLib.h>
#include <Register/PchPciDevices.h>
#include <Register/PmcRegs.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

namespace {

constexpr uint64_t kAcmBase = 0xFFF00000ull;  // in the flash below 4 GB
constexpr uint32_t kApStartup = 0x0009F000;

std::vector<uint8_t> TxtFields(uint64_t AcmBase = kAcmBase, uint32_t AcmSize = 0x10000, uint64_t Ap = kApStartup) {
  std::vector<uint8_t> F(64, 0);  // block offsets minus the 28-byte header
  auto Put = [&](size_t Offset, const void *V, size_t N) { std::memcpy(&F[Offset - 28], V, N); };
  uint32_t Dpr = 0x400000;
  uint64_t DprBase = 0x12345000, Value48 = 0x48, Value56 = 0x56;
  uint32_t Value28 = 0x28, Value32 = 0x32, Value84 = 0x84;
  Put(28, &Value28, 4); Put(32, &Value32, 4); Put(36, &Dpr, 4); Put(40, &DprBase, 8);
  Put(48, &Value48, 8); Put(56, &Value56, 8); Put(64, &Ap, 8); Put(72, &AcmBase, 8);
  Put(80, &AcmSize, 4); Put(84, &Value84, 4);
  return F;
}

class TxtTest : public CpuFixture {
protected:
  void BootTxt(std::function<void(Host::CpuModelSettings &)> Adjust) {
    BootBoard("default", [&](Host::CpuModelSettings &S) {
      S.AcmBase = kAcmBase;
      S.AcmBytes = 0x8800;
      if (Adjust) Adjust(S);
    });
  }
  // Policy, module, then the TPM's PPIs (TpmInitialized unless told not to).
  Host::BootEndRecord RunToTpmDone(bool TpmInitialized = true, uint32_t MemoryFlags = BIT2) {
    InstallPolicy(PolicyWith(kMatchingFlags, 0, TxtFields(), MemoryFlags));
    Host::BootEndRecord End = RunEntry();
    if (End.Kind != Host::BootEndKind::None) return End;
    if (TpmInitialized) StandIn("TpmInitialized");
    return StandIn("TpmInitializationDone");
  }
  TXT_INFO_DATA *Info() { return GuidHob<TXT_INFO_DATA>(&gTxtInfoHobGuid); }
  bool Installed(EFI_GUID *Guid) { return Locate<VOID>(Guid) != nullptr || HasPpi(Guid); }
  bool HasPpi(EFI_GUID *Guid) {
    for (const auto &R : Core->Ppis()) if (SameGuid(*R.Descriptor->Guid, *Guid)) return true;
    return false;
  }
};

TEST_F(TxtTest, NoTpmUnlocksMemoryAndCopiesDprAtEndOfPei) {
  BootTxt([](Host::CpuModelSettings &S) { S.Tpm.Kind = Host::TpmModel::Interface::None; });
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  EXPECT_EQ(MsrWrites(CpuMsr::kTxtMemoryUnlock), std::vector<uint64_t>{0});
  EXPECT_TRUE(HasPpi(&gTxtPreMemStartPpiGuid));
  EXPECT_TRUE(HasPpi(&gTxtPreMemDonePpiGuid));
  TXT_INFO_DATA *D = Info();
  ASSERT_NE(D, nullptr);
  EXPECT_EQ(D->Flags & 0xFFFF, 0x1800u);
  EXPECT_EQ(D->Flags & (TXT_INFO_FLAG_CHIPSET_TXT | TXT_INFO_FLAG_SMX | TXT_INFO_FLAG_TXT_ENABLED),
            TXT_INFO_FLAG_CHIPSET_TXT | TXT_INFO_FLAG_SMX | TXT_INFO_FLAG_TXT_ENABLED);
  EXPECT_EQ(D->BiosAcmSize, 0x8800u);
  EXPECT_EQ(D->ApStartupAddress, kApStartup);
  EXPECT_EQ(D->DprSize, 0x400000u);
  EXPECT_EQ(D->PolicyValue48, 0x48u);
  EXPECT_EQ(D->PolicyValue84, 0x84u);
  EXPECT_EQ(D->DprBase, 0x12345000u);

  // Records of types 2 and 1: the DPR base comes from the second.
  SA_RESERVED_REGIONS_DATA Regions{};
  Regions.Regions[0] = {SA_RESERVED_REGION_PRMRR, 64, 0x7C000000, {0, 0}};
  Regions.Regions[1] = {SA_RESERVED_REGION_DPR, 4, 0x7BC00000, {0, 0}};
  Run([&] { BuildGuidDataHob(&gSaReservedRegionsHobGuid, &Regions, sizeof(Regions)); });
  Core->SignalEndOfPei();
  EXPECT_EQ(Info()->DprBase, 0x7BC00000u);
}

TEST_F(TxtTest, ProductionChipsetRefusesDebugModule) {
  BootTxt([](Host::CpuModelSettings &S) { S.AcmDebugSigned = true; });
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  EXPECT_EQ(Info()->Flags & TXT_INFO_FLAG_TXT_ENABLED, 0u);
  EXPECT_EQ(MsrWrites(CpuMsr::kTxtMemoryUnlock), std::vector<uint64_t>{0});  // through the error path
  EXPECT_TRUE(HasPpi(&gTxtPreMemDonePpiGuid));
}

TEST_F(TxtTest, TpmNotInitializedMarksStatus) {
  BootTxt({});
  ASSERT_EQ(RunToTpmDone(false).Kind, Host::BootEndKind::None);
  EXPECT_EQ(Info()->Status & TXT_INFO_STATUS_TPM_NOT_INITIALIZED, TXT_INFO_STATUS_TPM_NOT_INITIALIZED);
  EXPECT_EQ(Info()->Flags & TXT_INFO_FLAG_TXT_ENABLED, 0u);
}

TEST_F(TxtTest, ProcessorWithoutSmxBuildsHobAndWritesNoTxtMsr) {
  BootTxt([](Host::CpuModelSettings &S) { S.Smx = false; });
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  EXPECT_EQ(Info()->Flags & (TXT_INFO_FLAG_CHIPSET_TXT | TXT_INFO_FLAG_SMX), 0u);
  EXPECT_TRUE(MsrWrites(CpuMsr::kTxtMemoryUnlock).empty());
  EXPECT_TRUE(HasPpi(&gTxtPreMemDonePpiGuid));
}

TEST_F(TxtTest, WakeErrorWithValidModuleLaunchesTheScrub) {
  BootTxt([](Host::CpuModelSettings &S) {
    S.Tpm.Established = true;
    S.TxtExtendedStatus = BIT6;
  });
  Host::BootEndRecord End = RunToTpmDone();
  ASSERT_EQ(End.Kind, Host::BootEndKind::AcmLaunch);
  // Hand-over registers, the 32-bit post code, the MTRR pairs of a 0x8800-byte module.
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kAcmBaseScratch), uint32_t(kAcmBase));
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kMleJoinLow), kApStartup);
  bool Post = false;
  for (const auto &W : M->port80().Writes()) Post |= W.Width == 4 && (W.Value & 0xFFFFFF00u) == 0x1111A000u;
  EXPECT_TRUE(Post);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::MtrrPhysBase(0)), kAcmBase | 6);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::MtrrPhysMask(0)), 0x7FFFFF8800ull);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::MtrrPhysBase(1)), (kAcmBase + 0x8000) | 6);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::MtrrPhysMask(1)), 0x7FFFFFF800ull);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::MtrrPhysBase(2)), 0u);
  // The other processors were started and checked in (11 of 12).
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kMleJoinHigh, 1), 11u);
  // A state folder saved now no longer keeps the wake error (the TPM's
  // record of the launch stays), and the next boot sees it cleared.
  const std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("qx-txt-scrub-" + std::to_string(getpid()));
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  std::ofstream(Folder / "txt.bin", std::ios::binary) << std::string("\x40\0\0\0", 4);
  M->SaveState(Folder);
  EXPECT_FALSE(std::filesystem::exists(Folder / "txt.bin"));
  EXPECT_TRUE(std::filesystem::exists(Folder / "tpm.bin"));
  std::filesystem::remove_all(Folder);
  Reboot();
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kExtendedStatus) & BIT6, 0u);
}

TEST_F(TxtTest, WakeErrorWithResetStatusTakesGlobalReset) {
  BootTxt([](Host::CpuModelSettings &S) {
    S.Tpm.Established = true;
    S.TxtExtendedStatus = BIT6 | BIT0;
  });
  EXPECT_EQ(RunToTpmDone().Kind, Host::BootEndKind::GlobalReset);
}

TEST_F(TxtTest, Function7NeedsTheErrorCodeOrThePolicyBit) {
  BootTxt({});
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Run([&] { Status = RunTxtAcmFunction7(); }).Kind, Host::BootEndKind::None);
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  Cpu.Txt->Set(TxtRegs::kErrorCode, 4, 0xC00040B0u);
  EXPECT_EQ(Run([&] { RunTxtAcmFunction7(); }).Kind, Host::BootEndKind::AcmLaunch);
}

TEST_F(TxtTest, OversizedModuleIsRefused) {
  BootTxt([](Host::CpuModelSettings &S) { S.AcmBytes = 0x20000; });  // above the policy's 64 KB
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  EXPECT_EQ(Info()->Flags & TXT_INFO_FLAG_TXT_ENABLED, 0u);
}

TEST_F(TxtTest, ModuleOutsideTheFlashWindowIsRefused) {
  BootTxt({});
  InstallPolicy(PolicyWith(kMatchingFlags, 0, TxtFields(0x7F000000ull), BIT2));
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  StandIn("TpmInitialized");
  ASSERT_EQ(StandIn("TpmInitializationDone").Kind, Host::BootEndKind::None);
  EXPECT_EQ(Info()->Flags & TXT_INFO_FLAG_TXT_ENABLED, 0u);
}

// The launch itself: what reaches GETSEC[ENTERACCS], its waits, and the way out
// when the module gives control back.
class AcmLaunchTest : public TxtTest {
protected:
  void BootWakeError(std::function<void(Host::CpuModelSettings &)> Adjust = {}) {
    BootTxt([&](Host::CpuModelSettings &S) {
      S.Tpm.Established = true;
      S.TxtExtendedStatus = BIT6;
      if (Adjust) Adjust(S);
    });
    Entered = 0;
    M->cpu().GetSecHook = [this](uint32_t *R) {
      if (R[0] != 2) return false;
      std::copy(R, R + 6, Enter);
      Entered++;
      return Returns;
    };
  }
  bool Returns = false;  // ENTERACCS gives control back
  uint32_t Enter[6] = {};
  int Entered = 0;
  bool IcrWritten() const { return !Cpu.Apic->IcrWrites().empty(); }
};

TEST_F(AcmLaunchTest, EnterAccsThatReturnsEndsInGlobalReset) {
  BootWakeError();
  Returns = true;
  EXPECT_EQ(RunToTpmDone().Kind, Host::BootEndKind::GlobalReset);
  ASSERT_EQ(Entered, 1);
  EXPECT_EQ(Enter[1], uint32_t(kAcmBase));
  EXPECT_EQ(Enter[2], 0x8800u);
  EXPECT_EQ(Enter[3], 0u);
  EXPECT_EQ(Enter[4], 0u);  // function 0, the scrub
  EXPECT_EQ(Enter[5], 0u);
  EXPECT_TRUE(H->pmc().GlobalResetEnabled());
  std::vector<uint32_t> Cf9;
  for (const auto &E : M->trace().Events()) {
    if (E.Kind == Host::TraceKind::Io && E.Write && E.Address == 0xCF9) Cf9.push_back(uint32_t(E.Value));
  }
  EXPECT_EQ(Cf9, (std::vector<uint32_t>{0x00, 0x0E}));
}

TEST_F(AcmLaunchTest, Function7WaitsOnThePmTimerAndPassesItsNumberInEsi) {
  BootWakeError([](Host::CpuModelSettings &S) { S.TxtExtendedStatus = 0; });
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  Cpu.Txt->Set(TxtRegs::kErrorCode, 4, 0xC00040B0u);
  M->trace().Clear();
  uint64_t Before = M->clock().Now();
  EXPECT_EQ(Run([&] { RunTxtAcmFunction7(); }).Kind, Host::BootEndKind::AcmLaunch);
  ASSERT_EQ(Entered, 1);
  EXPECT_EQ(Enter[4], 7u);
  bool Post = false;
  for (const auto &W : M->port80().Writes()) Post |= W.Width == 4 && (W.Value & 0xFFFFFF00u) == 0x1111A700u;
  EXPECT_TRUE(Post);
  size_t TimerReads = 0;
  for (const auto &E : M->trace().Events()) {
    TimerReads += E.Kind == Host::TraceKind::Io && !E.Write && E.Address == 0x1808;
  }
  EXPECT_GT(TimerReads, 0u);
  // Two INITs with 10,000 units each (4 ticks of 3.579545 MHz a unit) at the least,
  // and the check-in wait ended early (the processors answered).
  uint64_t Elapsed = M->clock().Now() - Before;
  EXPECT_GE(Elapsed, 2ull * 10000 * 4 * 1'000'000'000ull / 3'579'545);
  EXPECT_LT(Elapsed, 40'000'000ull);
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kMleJoinHigh, 1), 11u);
}

// A wake error whose scrub the launch refuses (one variable pair, a
// 0x8800-byte module needs two): memory is still locked, so the boot stops
// with the error code instead of going on to memory init; both ways to the
// scrub, with the checks passed and through the error path (TPM not
// initialized).
TEST_F(AcmLaunchTest, RefusedScrubStopsTheBootOverLockedMemory) {
  for (bool TpmInitialized : {true, false}) {
    SCOPED_TRACE(TpmInitialized ? "checks passed" : "error path");
    BootWakeError([](Host::CpuModelSettings &S) { S.MtrrCap = 0x1D01; });
    EXPECT_EQ(RunToTpmDone(TpmInitialized).Kind, Host::BootEndKind::Hang);
    EXPECT_EQ(Entered, 0);
    EXPECT_FALSE(IcrWritten());
    EXPECT_TRUE(MsrWrites(CpuMsr::kMtrrDefType).empty());  // the caches were never touched
    EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kAcmBaseScratch), uint32_t(kAcmBase));
    EXPECT_TRUE(HasStatusCode(TXT_SCRUB_REFUSED_CODE));
    EXPECT_TRUE(MsrWrites(CpuMsr::kTxtMemoryUnlock).empty());
    EXPECT_FALSE(HasPpi(&gTxtPreMemDonePpiGuid));  // memory init never starts
  }
}

// A wake error with a measured launch behind it leaves memory locked until
// the scrub runs. Every way to that point on which the scrub cannot run
// (the checks refuse the module or find none, or the launch refuses it)
// stops the boot there with the error code and its post code: no launch,
// no unlock, memory init never starts. The wake error stays, so the next
// boot stops the same way.
TEST_F(AcmLaunchTest, EveryWakeErrorWayThatCannotScrubStopsTheBoot) {
  const struct {
    const char *Way;
    uint64_t AcmBase;
    uint64_t Ap;
    std::function<void(Host::CpuModelSettings &)> Adjust;
  } kWays[] = {
      {"no ACM base", 0, kApStartup, {}},
      {"module outside the flash window", 0x7F000000ull, kApStartup, {}},
      {"module larger than the policy allows", kAcmBase, kApStartup,
       [](Host::CpuModelSettings &S) { S.AcmBytes = 0x20000; }},
      {"base not 4 KB aligned", kAcmBase + 0x800, kApStartup, {}},
      {"header size of 0", kAcmBase, kApStartup, [](Host::CpuModelSettings &S) { S.AcmBytes = 0; }},
      {"debug module on a production chipset", kAcmBase, kApStartup,
       [](Host::CpuModelSettings &S) { S.AcmDebugSigned = true; }},
      {"production module on a debug chipset", kAcmBase, kApStartup,
       [](Host::CpuModelSettings &S) { S.ProductionFused = false; }},
      {"no start-up address", kAcmBase, 0, {}},
      {"launch refused (one MTRR pair)", kAcmBase, kApStartup,
       [](Host::CpuModelSettings &S) { S.MtrrCap = 0x1D01; }},
  };
  for (const auto &W : kWays) {
    SCOPED_TRACE(W.Way);
    BootWakeError(W.Adjust);
    InstallPolicy(PolicyWith(kMatchingFlags, 0, TxtFields(W.AcmBase, 0x10000, W.Ap), BIT2));
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    StandIn("TpmInitialized");
    for (int Boot = 0; Boot < 2; Boot++) {
      SCOPED_TRACE(Boot == 0 ? "first boot" : "after the reset");
      if (Boot == 1) {
        M->trace().Clear();
        Reboot();
        InstallPolicy(PolicyWith(kMatchingFlags, 0, TxtFields(W.AcmBase, 0x10000, W.Ap), BIT2));
        ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
        StandIn("TpmInitialized");
      }
      const size_t PostCodesBefore = PostCodes().size();
      EXPECT_EQ(StandIn("TpmInitializationDone").Kind, Host::BootEndKind::Hang);
      EXPECT_EQ(Entered, 0);
      EXPECT_TRUE(HasStatusCode(TXT_SCRUB_REFUSED_CODE));
      ASSERT_EQ(PostCodes().size(), PostCodesBefore + 1);  // the stop's own code, left on the port
      EXPECT_EQ(PostCodes().back(), "16:0ca0");
      EXPECT_TRUE(MsrWrites(CpuMsr::kTxtMemoryUnlock).empty());
      EXPECT_FALSE(HasPpi(&gTxtPreMemDonePpiGuid));
    }
  }
}

// A TPM whose access register never reports valid leaves it unknown whether
// a measured launch ran: after its 750 reads the processor halts, on the way
// with the checks passed and on the error path alike, wake error or not. No
// unlock, no launch, memory init never starts.
TEST_F(AcmLaunchTest, TpmThatNeverTurnsValidHaltsTheProcessor) {
  const struct {
    const char *Way;
    bool WakeError;
    bool TpmInitialized;  // false marks an error: the error path asks the TPM
  } kWays[] = {
      {"wake error, checks passed", true, true},
      {"no wake error, checks passed", false, true},
      {"wake error, error marked", true, false},
      {"no wake error, error marked", false, false},
  };
  for (const auto &W : kWays) {
    SCOPED_TRACE(W.Way);
    BootWakeError([&](Host::CpuModelSettings &S) {
      S.Tpm.NeverValid = true;
      if (!W.WakeError) S.TxtExtendedStatus = 0;
    });
    InstallPolicy(PolicyWith(kMatchingFlags, 0, TxtFields(), BIT2));
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    if (W.TpmInitialized) StandIn("TpmInitialized");
    const size_t PostCodesBefore = PostCodes().size();
    EXPECT_EQ(StandIn("TpmInitializationDone").Kind, Host::BootEndKind::Halt);
    EXPECT_EQ(Cpu.Tpm->AccessReads(), uint64_t(TPM_VALID_POLLS));
    ASSERT_FALSE(Core->StatusCodes().empty());
    EXPECT_EQ(Core->StatusCodes().back().Type, EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED);
    EXPECT_EQ(Core->StatusCodes().back().Value, TXT_TPM_TIMEOUT_CODE);
    EXPECT_EQ(PostCodes().size(), PostCodesBefore + 1);  // the halt's own code, left on the port
    EXPECT_EQ(PostCodes().back(), "16:0ca1");
    EXPECT_EQ(Entered, 0);
    EXPECT_TRUE(MsrWrites(CpuMsr::kTxtMemoryUnlock).empty());
    EXPECT_FALSE(HasPpi(&gTxtPreMemDonePpiGuid));
  }
}

// The launch's waits read the power-management timer where the hub decodes
// the ACPI block, the base the TXT information HOB carries.
TEST_F(AcmLaunchTest, WaitsReadThePmTimerOfTheAcpiBlockInTheHob) {
  BootWakeError([](Host::CpuModelSettings &S) { S.TxtExtendedStatus = 0; });
  InstallPolicy(PolicyWith(kMatchingFlags, 0, TxtFields(), BIT2));
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  Run([] { PciExpressWrite32(PchPci::kPmc + PmcRegs::kAcpiBase, 0x1000 | 1); });
  StandIn("TpmInitialized");
  ASSERT_EQ(StandIn("TpmInitializationDone").Kind, Host::BootEndKind::None);
  ASSERT_EQ(Info()->Flags & 0xFFFF, 0x1000u);
  Cpu.Txt->Set(TxtRegs::kErrorCode, 4, 0xC00040B0u);
  M->trace().Clear();
  EXPECT_EQ(Run([&] { RunTxtAcmFunction7(); }).Kind, Host::BootEndKind::AcmLaunch);
  std::map<uint64_t, size_t> TimerReads;
  for (const auto &E : M->trace().Events()) {
    if (E.Kind == Host::TraceKind::Io && !E.Write && (E.Address == 0x1008 || E.Address == 0x1808))
      TimerReads[E.Address]++;
  }
  EXPECT_GT(TimerReads[0x1008], 0u);
  EXPECT_EQ(TimerReads.count(0x1808), 0u);
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kMleJoinHigh, 1), 11u);  // the check-in wait ran on a timer that moves
}

TEST_F(AcmLaunchTest, SingleThreadedProcessorSendsNoIpiAndOtherFunctionsOnlyHandOver) {
  BootWakeError([](Host::CpuModelSettings &S) { S.LogicalProcessors = 1; });
  EXPECT_EQ(RunToTpmDone().Kind, Host::BootEndKind::AcmLaunch);
  EXPECT_EQ(Entered, 1);
  EXPECT_FALSE(IcrWritten());

  BootWakeError([](Host::CpuModelSettings &S) { S.TxtExtendedStatus = 0; });
  ASSERT_EQ(RunToTpmDone().Kind, Host::BootEndKind::None);
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(Run([&] {
              TXT_CONTEXT Context{};
              ASSERT_EQ(TxtInitContext(&Context), EFI_SUCCESS);
              Status = LaunchBiosAcm(&Context, 4);
            }).Kind,
            Host::BootEndKind::None);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Entered, 0);
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kAcmBaseScratch), uint32_t(kAcmBase));
  EXPECT_EQ(Cpu.Txt->Get(TxtRegs::kMleJoinLow), kApStartup);
}

}  // namespace
