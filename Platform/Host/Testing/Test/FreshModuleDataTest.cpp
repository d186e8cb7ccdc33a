// The counter fixtures' code linked into this program, entered by every case
// on a machine of its own: whichever case runs second (in the framework's
// order, shuffled or not) finds the module's globals at their initial values
// again, as each machine's load of the module is a new one; so does the boot
// after a reset, but for the SMM driver resident in SMRAM over an S3 resume.
#include "FreshModuleData.h"

#include <Machine.h>
#include <PeiCore.h>
#include <QxTestDxeFixtures.h>
#include <QxTestFixtures.h>
#include <SmmCore.h>

#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

EFI_STATUS EFIAPI CounterPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI SmmDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using namespace Host;

EFI_STATUS Enter(PeiCore &Core) { return Core.RunPeim({"QxTestCounterPeim", gQxTestCounterPeimFileGuid, CounterPeimEntry}); }

UINT32 Entries(PeiCore &Core) {
  VOID *Ppi = nullptr;
  if (Core.LocatePpi(&gQxTestCounterPpiGuid, 0, nullptr, &Ppi) != EFI_SUCCESS) return 0;
  return static_cast<QX_TEST_COUNTER_PPI *>(Ppi)->GetCount();
}

class FreshModuleData : public ::testing::TestWithParam<int> {};

TEST_P(FreshModuleData, EachMachineFindsTheLinkedModuleAsFreshlyLoaded) {
  ASSERT_GT(ModuleDataSize(), 0u);
  Machine::Create(BoardProfile::Default());
  EXPECT_EQ(gBS, nullptr);
  {
    PeiCore Core;
    ASSERT_EQ(Enter(Core), EFI_SUCCESS);
    EXPECT_EQ(Entries(Core), 1u);
    // The same load entered again keeps what it wrote.
    ASSERT_EQ(Enter(Core), EFI_SUCCESS);
    EXPECT_EQ(Entries(Core), 2u);
  }
  // A library the module code links starts over with it: a case's service
  // table pointer does not outlive its machine.
  static EFI_BOOT_SERVICES Services;
  gBS = &Services;
  Machine::Create(BoardProfile::Default());
  EXPECT_EQ(gBS, nullptr);
  PeiCore Core;
  ASSERT_EQ(Enter(Core), EFI_SUCCESS);
  EXPECT_EQ(Entries(Core), 1u);
  // Left behind for the next case, which must not see it.
  ASSERT_EQ(Enter(Core), EFI_SUCCESS);
  gBS = &Services;
}

INSTANTIATE_TEST_SUITE_P(TwoCases, FreshModuleData, ::testing::Values(1, 2));

// How many of the fixture's software SMIs the SMM driver's copy answered
// (0 when it is not loaded).
UINT32 SmisAnswered(SmmCore &Smm) {
  VOID *Interface = nullptr;
  if (Smm.Smst()->SmmLocateProtocol(&gQxTestSmmCounterProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) return 0;
  return static_cast<QX_TEST_SMM_COUNTER_PROTOCOL *>(Interface)->GetCount();
}

EFI_STATUS LoadSmmDriver(SmmCore &Smm) {
  gSmst = Smm.Smst();
  return Smm.RunDriverEntry([] { return SmmDriverEntry(nullptr, nullptr); });
}

class FreshAfterReset : public ::testing::TestWithParam<ResetKind> {};

// Boot 1 enters the PEIM twice and has the SMM driver answer two SMIs. Every
// reset runs the PEIM again from a fresh copy; every reset but an S3 resume
// loads the SMM driver and its libraries afresh too, while an S3 resume finds
// them as the sleep left them in SMRAM.
TEST_P(FreshAfterReset, TheNextBootLoadsItsModulesAgainWhileSmramKeepsItsDrivers) {
  const ResetKind Kind = GetParam();
  Machine &M = Machine::Create(BoardProfile::Default());
  SmmCore *Smm = &SmmCore::Create();
  ASSERT_EQ(LoadSmmDriver(*Smm), EFI_SUCCESS);
  Smm->SoftwareSmi(QX_TEST_SW_SMI_COMMAND, 0);
  Smm->SoftwareSmi(QX_TEST_SW_SMI_COMMAND, 0);
  ASSERT_EQ(SmisAnswered(*Smm), 2u);
  {
    PeiCore Core;
    ASSERT_EQ(Enter(Core), EFI_SUCCESS);
    ASSERT_EQ(Enter(Core), EFI_SUCCESS);
    ASSERT_EQ(Entries(Core), 2u);
  }

  M.Reset(Kind);
  PeiCore Core;
  ASSERT_EQ(Enter(Core), EFI_SUCCESS);
  EXPECT_EQ(Entries(Core), 1u);
  if (Kind == ResetKind::S3Resume) {
    Smm->ResumeResident();
    EXPECT_EQ(gSmst, Smm->Smst());  // the SMM drivers' libraries stay too
    Smm->SoftwareSmi(QX_TEST_SW_SMI_COMMAND, 0);
    EXPECT_EQ(SmisAnswered(*Smm), 3u);
  } else {
    EXPECT_EQ(gSmst, nullptr);  // the library's global is back at its initial value
    Smm = &SmmCore::Restart(Kind);
    ASSERT_EQ(LoadSmmDriver(*Smm), EFI_SUCCESS);
    Smm->SoftwareSmi(QX_TEST_SW_SMI_COMMAND, 0);
    EXPECT_EQ(SmisAnswered(*Smm), 1u);
  }
  SmmCore::Destroy();
}

INSTANTIATE_TEST_SUITE_P(EachReset, FreshAfterReset,
                         ::testing::Values(ResetKind::PowerOn, ResetKind::Cold, ResetKind::Global, ResetKind::Warm,
                                           ResetKind::S3Resume),
                         [](const ::testing::TestParamInfo<ResetKind> &Info) {
                           std::string Name = ResetName(Info.param);
                           std::erase(Name, '-');
                           return Name;
                         });

}  // namespace
