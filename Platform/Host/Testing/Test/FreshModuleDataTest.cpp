// The counter fixture's code linked into this program, entered by every case
// on a machine of its own: whichever case runs second (in the framework's
// order, shuffled or not) finds the module's globals at their initial values
// again, as each machine's load of the module is a new one.
#include "FreshModuleData.h"

#include <Machine.h>
#include <PeiCore.h>
#include <QxTestFixtures.h>

#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

EFI_STATUS EFIAPI CounterPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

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

}  // namespace
