/*
 * Stands in for the PEI core in the library tests. SetUp loads an IDT, fills a services table with
 * the functions below, publishes its pointer cell and lays out an empty HOB list. Library code
 * under test then finds the table and calls these functions, which reach the running fixture
 * through FakePei::Current. They read the failure switches a test has set and record requests in
 * the fixture's vectors, where the test inspects them afterwards. SetUp therefore has to run
 * before any service is called.
 */
#include "FakePeiServices.h"

#include <HostMachine.h>
#include <Library/CpuLib.h>
#include <Library/PeiServicesTablePointerLib.h>

FakePei *FakePei::Current = nullptr;

namespace {

// The services are plain function pointers with no fixture argument, so this is their way to the
// state of the running test.
FakePei &F() { return *FakePei::Current; }

EFI_STATUS EFIAPI FakeGetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  if (F().NoHobList) {
    return EFI_NOT_AVAILABLE_YET;
  }
  *HobList = F().HobStart;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  // Counted before any refusal, so zero calls means the library never got as far as the service.
  F().CreateHobCalls++;
  if (F().FailCreateHob != 0) {
    F().FailCreateHob--;
    return EFI_OUT_OF_RESOURCES;
  }
  // HOB lengths are multiples of 8: 24 + 5 = 29 becomes (29 + 7) & ~7 = 32.
  Length = (UINT16)((Length + 7) & ~7);
  // The new HOB is written over the current end HOB, and a fresh end HOB follows it.
  UINT8 *End = F().HobEnd();
  // The room check includes the end HOB, so a list that is nearly full keeps its terminator.
  if (End + Length + sizeof(EFI_HOB_GENERIC_HEADER) > F().HobStart + F().HobCapacity) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Garbage in the new HOB shows any field a builder forgets to write.
  std::memset(End, 0xA5, Length);
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End);
  Header->HobType = Type;
  Header->HobLength = Length;
  Header->Reserved = 0;
  auto *Last = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End + Length);
  *Last = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // HobEnd reads this field, so the next HOB would overwrite this one if it were not moved.
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(F().HobStart)->EfiEndOfHobList = (UINTN)Last;
  *Hob = End;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  for (auto &Entry : F().Ppis) {
    // Instance counts down on GUID matches alone, because && skips the decrement otherwise.
    // Instance 1 passes over the first match and returns the second.
    if (std::memcmp(&Entry.Guid, Guid, sizeof(EFI_GUID)) == 0 && Instance-- == 0) {
      *Ppi = Entry.Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeGetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  *BootMode = F().BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE BootMode) {
  F().BootMode = BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  // Recorded before the failure switch is looked at, so refused requests are listed too.
  F().PoolRequests.push_back(Size);
  if (F().FailAllocations) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = HostAllocatePool(Size == 0 ? 1 : Size);
  std::memset(*Buffer, 0xA5, Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FakeAllocatePages(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE Type, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
  F().PageRequests.push_back({Type, Pages});
  if (F().FailAllocations) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Buffer = HostAllocatePages(Pages);
  *Memory = (UINTN)Buffer;
  return Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FakeFreePages(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  // Only the request is recorded; the pages themselves are not released.
  F().FreedPages.push_back({Memory, Pages});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReportStatusCode(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                       CONST EFI_STATUS_CODE_DATA *Data) {
  FakePei::StatusCode Code = {Type, Value, Instance, CallerId, Data != nullptr, {}, {}};
  if (Data != nullptr) {
    Code.Header = *Data;
    // The payload starts HeaderSize bytes into the structure. It is copied, so a test can inspect
    // it after the caller's buffer is gone, whereas CallerId stays the caller's pointer.
    auto *Bytes = reinterpret_cast<const UINT8 *>(Data) + Data->HeaderSize;
    Code.Data.assign(Bytes, Bytes + Data->Size);
  }
  F().StatusCodes.push_back(Code);
  return EFI_SUCCESS;
}

}  // namespace

UINT8 *FakePei::HobEnd() {
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HobStart);
  return reinterpret_cast<UINT8 *>((UINTN)Phit->EfiEndOfHobList);
}

void FakePei::SetUp() {
  Current = this;

  // An IDT whose base sits inside an arena page, so the word below it is ordinary memory.
  Idt = HostAllocatePages(1);
  ASSERT_NE(Idt, nullptr);
  IA32_DESCRIPTOR Idtr = {};
  Idtr.Base = (UINTN)Idt + 0x100;
  Idtr.Limit = 0xFF;
  AsmWriteIdtr(&Idtr);

  Table = static_cast<EFI_PEI_SERVICES *>(HostAllocatePool(sizeof(EFI_PEI_SERVICES)));
  Cell = static_cast<CONST EFI_PEI_SERVICES **>(HostAllocatePool(sizeof(*Cell)));
  ASSERT_TRUE(Table != nullptr && Cell != nullptr);
  std::memset(Table, 0, sizeof(*Table));
  Table->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Table->GetHobList = FakeGetHobList;
  Table->CreateHob = FakeCreateHob;
  Table->LocatePpi = FakeLocatePpi;
  Table->GetBootMode = FakeGetBootMode;
  Table->SetBootMode = FakeSetBootMode;
  Table->AllocatePool = FakeAllocatePool;
  Table->AllocatePages = FakeAllocatePages;
  Table->FreePages = FakeFreePages;
  Table->ReportStatusCode = FakeReportStatusCode;
  *Cell = Table;
  // The IDT has to be loaded before this, since the cell's address is stored relative to its base.
  SetPeiServicesTablePointer(Cell);

  // Must match the two pages allocated next, as FakeCreateHob checks against it.
  HobCapacity = 2 * EFI_PAGE_SIZE;
  HobStart = static_cast<UINT8 *>(HostAllocatePages(2));
  ASSERT_NE(HobStart, nullptr);
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HobStart);
  std::memset(Phit, 0, sizeof(*Phit));
  Phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(*Phit), 0};
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  // Differs from the fixture's BootMode member, so a test can tell whether a boot mode came from
  // the HOB list or from the service.
  Phit->BootMode = BOOT_ON_S3_RESUME;
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(HobStart + sizeof(*Phit));
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Phit->EfiEndOfHobList = (UINTN)End;
}
