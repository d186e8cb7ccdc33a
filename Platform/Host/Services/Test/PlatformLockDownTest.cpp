// The platform's lock-down on the hub and host bridge models, and the
// machine's audit of it: with every part the audit finds nothing and the
// operating system's writes undo none of it; each part withheld is named.
#include <DxeCore.h>
#include <Machine.h>
#include <RuleViolations.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Protocol/SmmAccess2.h>
#include <Register/AcpiIoRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PmcRegs.h>
#include <Register/SpiRegs.h>
#include <Services/ChipsetStandIns.h>
#include <Services/SmmAccessStandIn.h>

#include <gtest/gtest.h>

namespace {

constexpr Host::PciFunction kHostBridge{0, 0, 0}, kLpc{0, 31, 0}, kPmc{0, 31, 2}, kSpi{0, 31, 5};

struct LockedHub {
  LockedHub() : M(Host::Machine::Create(Host::BoardProfile::Default())),
                H(Host::InstallHub(M, Host::HubProfile::Named("default"))), Smi(Host::InstallHubSmi(M, H)) {
    // What the system's SMI dispatcher leaves before SmmReadyToLock: both BIOS locks.
    M.router().PciWrite(kSpi, SpiRegs::kBiosControl, 1, SpiRegs::kBiosLockEnable);
    M.router().PciWrite(kLpc, LpcRegs::kBiosControl, 1, LpcRegs::kBiosLockEnable);
  }
  Host::Machine &M;
  Host::Hub &H;
  Host::HubSmi &Smi;
};

TEST(PlatformLockDownTest, TheAuditNamesEachPartWithheld) {
  struct Case {
    const char *Name;
    uint32_t Withheld;
    std::vector<std::string> Named;
  };
  const std::string At = "lock-down at the hand-off: ";
  const Case kCases[] = {
      {"nothing withheld", 0, {}},
      {"SMI enables and locks",
       Host::kLockSmiEnables,
       {At + "SMI_EN reads 0x00000000: GBL_SMI_EN (bit 0) clear, TCO_EN (bit 13) clear, the TCO lock (TCO1_CNT bit "
             "12) clear, the global SMI lock (0:31.2 0xA0 bit 4) clear"}},
      {"SMM-only BIOS writes",
       Host::kLockBiosSmmWrites,
       {At + "BIOS control (0:31.5 0xDC) reads 0x02: SMM-only writes (bit 5) clear",
        At + "BIOS control (0:31.0 0xDC) reads 0x02: SMM-only writes (bit 5) clear"}},
      {"decode lock", Host::kLockDecodes,
       {At + "the decode lock (sideband DMI 0x2234 bit 31) clear: the ACPI and PWRM bases can move"}},
      {"SMRAM lock", Host::kLockSmram, {At + "SMRAM control (0:0.0 0x88) reads 0x02: D_LCK (bit 4) clear"}},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    LockedHub Hub;
    Host::PlatformLockDown(Host::kPlatformLockDownAll & ~C.Withheld);
    Hub.Smi.AuditLockDown("at the hand-off");
    EXPECT_EQ(Host::TakeRuleViolations(), C.Named);
  }
}

// The BIOS locks are the system's own (its SMI dispatcher sets them), not the
// platform's: without them the audit names both controls all the same.
TEST(PlatformLockDownTest, TheAuditNamesBiosControlsWithoutTheirLock) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::Hub &H = Host::InstallHub(M, Host::HubProfile::Named("default"));
  Host::HubSmi &Smi = Host::InstallHubSmi(M, H);
  Host::PlatformLockDown();
  Smi.AuditLockDown("after the S3 resume");
  EXPECT_EQ(Host::TakeRuleViolations(),
            (std::vector<std::string>{
                "lock-down after the S3 resume: BIOS control (0:31.5 0xDC) reads 0x20: the lock enable (bit 1) clear",
                "lock-down after the S3 resume: BIOS control (0:31.0 0xDC) reads 0x20: the lock enable (bit 1) clear"}));
}

// Once locked down, what an operating system writes undoes none of it, and
// the audit still finds every part in place; a reset undoes all of it.
TEST(PlatformLockDownTest, TheOperatingSystemUndoesNothingOfTheLockDown) {
  LockedHub Hub;
  Host::Router &R = Hub.M.router();
  // The OS cleared TCO_EN before the platform locked it: the lock-down sets it first.
  const uint32_t SmiEnable = Hub.H.pmc().AcpiBase() + AcpiIoRegs::kSmiEnable;
  R.IoWrite(SmiEnable, 4, AcpiIoRegs::kEndOfSmi);
  Host::PlatformLockDown();
  R.IoWrite(SmiEnable, 4, 0);
  R.PciWrite(kSpi, SpiRegs::kBiosControl, 1, 0);
  R.PciWrite(kLpc, LpcRegs::kBiosControl, 4, 0);
  R.PciWrite(kPmc, PmcRegs::kAcpiControl, 1, 0);
  R.PciWrite(kPmc, PmcRegs::kGenPmCon1, 4, 0);
  R.PciWrite(kHostBridge, HostBridgeRegs::kSmramControl, 1, HostBridgeRegs::kSmramOpen | HostBridgeRegs::kSmramCompatibleBase);
  EXPECT_EQ(R.IoRead(SmiEnable, 4) & (AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kTcoSmiEnable),
            AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kTcoSmiEnable);
  EXPECT_EQ(R.PciRead(kHostBridge, HostBridgeRegs::kSmramControl, 1) & HostBridgeRegs::kSmramOpen, 0u);
  Hub.Smi.AuditLockDown("at the hand-off");
  EXPECT_TRUE(Host::TakeRuleViolations().empty());
  Hub.M.Reset(Host::ResetKind::S3Resume);
  Hub.Smi.AuditLockDown("after the S3 resume");
  EXPECT_EQ(Host::TakeRuleViolations().size(), 5u) << "both BIOS controls, SMI_EN, the decode lock, SMRAM";
}

// SMM Access2 over the SMRAM control register: open and close until locked;
// Lock closes and locks; once locked nothing opens SMRAM again.
TEST(PlatformLockDownTest, SmmAccessOpensUntilItLocks) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  Host::InstallHub(M, Host::HubProfile::Named("default"));
  Host::SmmCore::Create();
  Host::DxeCore Dxe;
  Host::InstallSmmAccess2(Dxe);
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  ASSERT_EQ(Dxe.LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Access)), EFI_SUCCESS);
  auto Control = [&] { return M.router().PciRead(kHostBridge, HostBridgeRegs::kSmramControl, 1); };
  ASSERT_EQ(Access->Open(Access), EFI_SUCCESS);
  EXPECT_TRUE(Access->OpenState);
  EXPECT_NE(Control() & HostBridgeRegs::kSmramOpen, 0u);
  ASSERT_EQ(Access->Lock(Access), EFI_SUCCESS);
  EXPECT_TRUE(Access->LockState);
  EXPECT_FALSE(Access->OpenState);
  EXPECT_EQ(Control() & (HostBridgeRegs::kSmramOpen | HostBridgeRegs::kSmramLock), uint32_t(HostBridgeRegs::kSmramLock));
  EXPECT_EQ(Access->Open(Access), EFI_DEVICE_ERROR);
  EXPECT_EQ(Control() & HostBridgeRegs::kSmramOpen, 0u);
  UINTN Size = 0;
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR Map{};
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, &Map), EFI_SUCCESS);
  EXPECT_EQ(Map.PhysicalStart, Host::SmmCore::Get().Smram().Base());
  EXPECT_EQ(Map.RegionState & (EFI_SMRAM_LOCKED | EFI_SMRAM_CLOSED), EFI_SMRAM_LOCKED | EFI_SMRAM_CLOSED);
  Host::SmmCore::Destroy();
}

}  // namespace
