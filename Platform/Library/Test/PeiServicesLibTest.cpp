// The services pointer below the IDT, and the service wrappers: arguments pass
// through, and a missing table or service is a status, not a fault.
#include "FakePeiServices.h"

#include <Machine.h>
#include <Library/CpuLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>

namespace {

using PeiServicesLib = FakePei;

// A PPI GUID no one else installs.
const EFI_GUID kTestPpiGuid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST_F(PeiServicesLib, PointerIsTheWordBelowTheIdt) {
  IA32_DESCRIPTOR Idtr = {};
  AsmReadIdtr(&Idtr);
  // The slot below the IDT is four bytes wide, so the pointer is cut to 32 bits for the
  // comparison.
  EXPECT_EQ(*(UINT32 *)(Idtr.Base - 4), (UINT32)(UINTN)Cell);
  EXPECT_EQ(GetPeiServicesTablePointer(), Cell);

  // Another table published later is the one found.
  auto **Other = static_cast<CONST EFI_PEI_SERVICES **>(HostAllocatePool(sizeof(VOID *)));
  *Other = Table;
  // Publishing rewrites the same slot: the IDT base read at the start is still used for the last
  // check.
  SetPeiServicesTablePointer(Other);
  EXPECT_EQ(GetPeiServicesTablePointer(), Other);
  EXPECT_EQ(*(UINT32 *)(Idtr.Base - 4), (UINT32)(UINTN)Other);
}

// A plain TEST without the fixture, so that no table is set up first. With an all-zero IDT
// descriptor the pointer lookup yields null, and the wrappers turn that into EFI_NOT_READY instead
// of reading through it.
TEST(PeiServicesTablePointer, NoIdtMeansNoTable) {
  IA32_DESCRIPTOR Idtr = {};
  AsmWriteIdtr(&Idtr);
  EXPECT_EQ(GetPeiServicesTablePointer(), nullptr);
  EFI_BOOT_MODE Mode = 0;
  EXPECT_EQ(PeiServicesGetBootMode(&Mode), EFI_NOT_READY);
  EFI_GUID Guid = kTestPpiGuid;
  VOID *Ppi = nullptr;
  EXPECT_EQ(PeiServicesLocatePpi(&Guid, 0, nullptr, &Ppi), EFI_NOT_READY);
}

// Each wrapper is checked by what the fake recorded or handed back, not by its status alone.
TEST_F(PeiServicesLib, WrappersPassArgumentsThrough) {
  EXPECT_EQ(PeiServicesSetBootMode(BOOT_ON_FLASH_UPDATE), EFI_SUCCESS);
  EFI_BOOT_MODE Mode = 0;
  EXPECT_EQ(PeiServicesGetBootMode(&Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, (EFI_BOOT_MODE)BOOT_ON_FLASH_UPDATE);

  EFI_GUID Guid = kTestPpiGuid;
  int First = 0, Second = 0;
  AddPpi(Guid, &First);
  AddPpi(Guid, &Second);
  VOID *Ppi = nullptr;
  // Instances count from 0 among PPIs with the same GUID: 1 selects the second one added, and 2 is
  // past the end.
  EXPECT_EQ(PeiServicesLocatePpi(&Guid, 1, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Second);
  EXPECT_EQ(PeiServicesLocatePpi(&Guid, 2, nullptr, &Ppi), EFI_NOT_FOUND);

  EFI_PHYSICAL_ADDRESS Memory = 0;
  EXPECT_EQ(PeiServicesAllocatePages(EfiACPIMemoryNVS, 3, &Memory), EFI_SUCCESS);
  // The fake logs the memory type and page count as a pair; the size check guards the indexing
  // that follows.
  ASSERT_EQ(PageRequests.size(), 1u);
  EXPECT_EQ(PageRequests[0].first, EfiACPIMemoryNVS);
  EXPECT_EQ(PageRequests[0].second, 3u);
  EXPECT_EQ(PeiServicesFreePages(Memory, 3), EFI_SUCCESS);
  ASSERT_EQ(FreedPages.size(), 1u);
  EXPECT_EQ(FreedPages[0].first, Memory);
}

TEST_F(PeiServicesLib, MissingServiceIsUnsupported) {
  // An older core has no FreePages and no InstallPpi in this table.
  EXPECT_EQ(PeiServicesFreePages(0x100000, 1), EFI_SUCCESS);
  // The same call has just succeeded, so the cleared pointer alone accounts for the new status.
  Table->FreePages = nullptr;
  EXPECT_EQ(PeiServicesFreePages(0x100000, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(PeiServicesInstallPpi(nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(PeiServicesInstallPeiMemory(0x100000, 0x100000), EFI_UNSUPPORTED);
}

// Carries the reset arguments out of the fake service as an exception, because a reset is not
// expected to return to its caller.
struct ResetRequested {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  UINTN DataSize;
};

TEST_F(PeiServicesLib, ResetGoesToResetSystem2) {
  // The table holds a plain function pointer, so the lambda cannot capture anything; throwing is
  // how it passes the arguments back to the test.
  Table->ResetSystem2 = [](EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *) {
    throw ResetRequested{Type, Status, DataSize};
  };
  try {
    PeiServicesResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    // Reached only if the wrapper comes back normally instead of letting the exception through.
    FAIL() << "the reset returned";
  } catch (const ResetRequested &Reset) {
    EXPECT_EQ(Reset.Type, EfiResetWarm);
    EXPECT_EQ(Reset.Status, EFI_SUCCESS);
  }
}

// Here the service does return, and the wrapper must still not: it ends in a hang, which the host
// reports by throwing BootEnded.
TEST_F(PeiServicesLib, ResetThatReturnsEndsInADeadLoop) {
  // Static, so that the lambda can count without a capture.
  static int Calls = 0;
  Table->ResetSystem2 = [](EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) { Calls++; };
  try {
    PeiServicesResetSystem2(EfiResetCold, EFI_DEVICE_ERROR, 0, nullptr);
    FAIL() << "returned after a failed reset";
  } catch (const Host::BootEnded &End) {
    EXPECT_EQ(End.Kind, Host::BootEndKind::Hang);
  }
  // Exactly one call means that a reset which returns is not tried again.
  EXPECT_EQ(Calls, 1);
}

}  // namespace
