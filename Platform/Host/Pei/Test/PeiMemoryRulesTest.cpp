// What code running before memory may not do: write its own data (it runs in
// place from flash), keep a pointer into temporary RAM across the switch to
// permanent memory, or use more temporary RAM than the board has.
#include <PeiCore.h>
#include <Image.h>
#include <Machine.h>
#include <MemoryGuard.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Host;

namespace {

constexpr UINTN kRulesPpiLast = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

DispatchItem InstallMemory() {
  return {"MemoryInit", {}, [](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **S) {
            return (*S)->InstallPeiMemory(S, 0x7A000000, 0x4000000);
          }};
}

bool TraceHas(const std::string &Text) {
  for (const TraceEvent &E : Machine::Get().trace().Events()) {
    if (E.Text.find(Text) != std::string::npos) return true;
  }
  return false;
}

TEST(PeiMemoryRules, FixturePeimBeforeAndAfterMemory) {
  struct Case {
    const char *What;
    UINT32 Mode;
    bool BeforeMemory;
    const char *Fault;         // in the boot end's reason; nullptr: the boot runs on
    EFI_STATUS Status;         // the fixture's own result when the boot runs on
  } Cases[] = {
      {"writes a global", QxTestWriteGlobal, true, "write to", 0},
      {"writes a global", QxTestWriteGlobal, false, nullptr, EFI_SUCCESS},
      {"keeps a HOB pointer", QxTestKeepHobPointer, true, "temporary RAM", 0},
      {"keeps a HOB pointer", QxTestKeepHobPointer, false, nullptr, EFI_SUCCESS},
      {"allocates past temporary RAM", QxTestAllocateTooMuch, true, nullptr, EFI_OUT_OF_RESOURCES},
      {"allocates past temporary RAM", QxTestAllocateTooMuch, false, nullptr, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.What) + (C.BeforeMemory ? ", before memory" : ", after memory"));
    Machine &M = Machine::Create(BoardProfile::Default());
    FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
    std::unique_ptr<LoadedImage> Image;
    ASSERT_EQ(LoadImage(Volume, gQxTestPreMemoryPeimFileGuid, Image), EFI_SUCCESS);
    BootEndRecord End;
    std::vector<PeiCore::DispatchRecord> Log;
    QX_TEST_PRE_MEMORY_MODE_PPI Mode = {C.Mode, 2 * kDefaultTemporaryRamSize / EFI_PAGE_SIZE, 0};
    {
      PeiCore Core;
      EFI_PEI_PPI_DESCRIPTOR ModePpi = {kRulesPpiLast, &gQxTestPreMemoryModePpiGuid, &Mode};
      ASSERT_EQ(Core.InstallPpi(&ModePpi), EFI_SUCCESS);
      DispatchItem Fixture = {"QxTestPreMemoryPeim", gQxTestPreMemoryPeimFileGuid,
                              Image->EntryAs<EFI_PEIM_ENTRY_POINT2>(), Image.get()};
      std::vector<DispatchItem> Items = {InstallMemory(), Fixture};
      if (C.BeforeMemory) std::swap(Items[0], Items[1]);
      End = M.RunBoot([&] { Core.Dispatch(Items); });
      Log = Core.DispatchLog();
    }
    if (C.Fault != nullptr) {
      EXPECT_EQ(End.Kind, BootEndKind::Fault);
      EXPECT_NE(End.Reason.find(C.Fault), std::string::npos) << End.Reason;
      EXPECT_NE(End.Reason.find("PEIM "), std::string::npos) << End.Reason;
      continue;
    }
    EXPECT_EQ(End.Kind, BootEndKind::None) << End.Reason;
    bool Found = false;
    for (const auto &Record : Log) {
      if (Record.Name != "QxTestPreMemoryPeim") continue;
      Found = true;
      EXPECT_EQ(Record.Status, C.Status);
    }
    EXPECT_TRUE(Found);
    if (C.Mode == QxTestKeepHobPointer) EXPECT_EQ(Mode.HobValue, 0x600DCAFEu);
    if (C.Status == EFI_OUT_OF_RESOURCES) EXPECT_TRUE(TraceHas("PEI temporary RAM exhausted: QxTestPreMemoryPeim"));
  }
  Machine::Create(BoardProfile::Default());
}

TEST(PeiMemoryRules, WritableDataIsReadOnlyFromTheFirstPreMemoryDispatchOn) {
  Machine::Create(BoardProfile::Default());
  FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  std::unique_ptr<LoadedImage> Image;
  ASSERT_EQ(LoadImage(Volume, gQxTestPreMemoryPeimFileGuid, Image), EFI_SUCCESS);
  auto Data = Image->WritableData();
  ASSERT_FALSE(Data.empty());
  EXPECT_FALSE(MemoryGuard::Get().Guards(Data[0].Base));
  QX_TEST_PRE_MEMORY_MODE_PPI Mode = {0, 0, 0};  // no mode: the entry returns at once
  {
    PeiCore Core;
    EFI_PEI_PPI_DESCRIPTOR ModePpi = {kRulesPpiLast, &gQxTestPreMemoryModePpiGuid, &Mode};
    ASSERT_EQ(Core.InstallPpi(&ModePpi), EFI_SUCCESS);
    Core.RunPeim({"QxTestPreMemoryPeim", gQxTestPreMemoryPeimFileGuid, Image->EntryAs<EFI_PEIM_ENTRY_POINT2>(),
                  Image.get()});
    Core.RunPeim(InstallMemory());
  }
  // Still read-only after memory is installed and the core is gone: the image lives on in flash.
  EXPECT_TRUE(Image->DataProtected());
  EXPECT_TRUE(MemoryGuard::Get().Guards(Data[0].Base));
  Image.reset();
  EXPECT_FALSE(MemoryGuard::Get().Guards(Data[0].Base));
}

TEST(PeiMemoryRules, TemporaryRamIsTheBoardsSizeForPoolPagesAndHobs) {
  Machine::Create(BoardProfile::Default());
  PeiCore::Config Config;
  Config.TemporaryRamSize = 64 * 1024;
  Config.HobAreaSize = 16 * 1024;
  PeiCore Core(Config);
  CONST EFI_PEI_SERVICES **S = Core.Services();
  EXPECT_EQ(Core.TemporaryRamSize(), 64u * 1024);
  UINTN Free = Core.TemporaryRamFree();
  VOID *Pool = nullptr;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  // The core's records take two pages; the rest is shared by pool, pages and HOBs.
  EXPECT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 16, &Pages), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 8, &Pages), EFI_SUCCESS);
  EXPECT_TRUE(Pages >= Core.TemporaryRamBase() && Pages < Core.TemporaryRamBase() + Core.TemporaryRamSize());
  EXPECT_EQ((*S)->AllocatePool(S, 32 * 1024, &Pool), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ((*S)->AllocatePool(S, 16 * 1024, &Pool), EFI_SUCCESS);
  EXPECT_LT(Core.TemporaryRamFree(), Free - 48 * 1024);
  // Pool taken from the top leaves the HOB list less room than its own limit.
  while ((*S)->AllocatePool(S, 1024, &Pool) == EFI_SUCCESS) {
  }
  VOID *Hob = nullptr;
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 1024, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Core.Phit()->EfiFreeMemoryTop, reinterpret_cast<UINTN>(Pool));

  // Permanent memory is not bounded by it.
  Core.RunPeim(InstallMemory());
  S = Core.Services();
  EXPECT_EQ((*S)->AllocatePool(S, 32 * 1024, &Pool), EFI_SUCCESS);
  EXPECT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 64, &Pages), EFI_SUCCESS);
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 1024, &Hob), EFI_SUCCESS);
}

// Pre-memory data the core knows about moves with it: the HOB list (with the
// pages its allocation HOBs describe), PPI descriptors and interfaces in pool,
// the services table the IDT points at. The old copies read as a fault.
TEST(PeiMemoryRules, SwitchMovesTheHobListAndPoisonsTemporaryRam) {
  Machine::Create(BoardProfile::Default());
  static EFI_GUID Guid = {0x3a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
  PeiCore Core;
  CONST EFI_PEI_SERVICES **S = Core.Services();
  VOID *Pool = nullptr;
  ASSERT_EQ((*S)->AllocatePool(S, sizeof(EFI_PEI_PPI_DESCRIPTOR) + 4, &Pool), EFI_SUCCESS);
  auto *Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Pool);
  *Descriptor = {kRulesPpiLast, &Guid, Descriptor + 1};
  std::memcpy(Descriptor + 1, "ppi", 4);
  ASSERT_EQ((*S)->InstallPpi(S, Descriptor), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 1, &Pages), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void *>(static_cast<UINTN>(Pages)), "page", 5);
  VOID *OldHobs = Core.HobList();
  CONST EFI_PEI_SERVICES **OldServices = S;

  Core.RunPeim(InstallMemory());
  ASSERT_TRUE(Core.SwitchedToPermanentMemory());
  S = Core.Services();
  EXPECT_NE(S, OldServices);
  EXPECT_NE(Core.HobList(), OldHobs);
  VOID *HobList = nullptr;
  ASSERT_EQ((*S)->GetHobList(S, &HobList), EFI_SUCCESS);
  EXPECT_EQ(HobList, Core.HobList());

  EFI_PEI_PPI_DESCRIPTOR *Found = nullptr;
  VOID *Interface = nullptr;
  ASSERT_EQ((*S)->LocatePpi(S, &Guid, 0, &Found, &Interface), EFI_SUCCESS);
  EXPECT_NE(Found, Descriptor);
  EXPECT_STREQ(static_cast<const char *>(Interface), "ppi");

  // The allocation HOB now names the moved page.
  const EFI_HOB_MEMORY_ALLOCATION *Allocation = nullptr;
  for (auto *Hob = static_cast<EFI_HOB_GENERIC_HEADER *>(Core.HobList()); Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(Hob) + Hob->HobLength)) {
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) Allocation = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob);
  }
  ASSERT_NE(Allocation, nullptr);
  EXPECT_NE(Allocation->AllocDescriptor.MemoryBaseAddress, Pages);
  EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<UINTN>(Allocation->AllocDescriptor.MemoryBaseAddress)),
               "page");
  EXPECT_EQ((*S)->FreePages(S, Allocation->AllocDescriptor.MemoryBaseAddress, 1), EFI_SUCCESS);

  // Every old copy is out of reach: HOBs, pool, pages, the services table.
  for (UINTN Old : {reinterpret_cast<UINTN>(OldHobs), reinterpret_cast<UINTN>(Descriptor), static_cast<UINTN>(Pages),
                    reinterpret_cast<UINTN>(OldServices)}) {
    auto Fault = MemoryGuard::Get().Catch([&] { (void)*reinterpret_cast<volatile UINT8 *>(Old); });
    ASSERT_TRUE(Fault.has_value()) << std::hex << Old;
    EXPECT_FALSE(Fault->Write);
    EXPECT_EQ(Fault->Address, Old);
    EXPECT_NE(Fault->Description.find("temporary RAM"), std::string::npos);
  }
}

}  // namespace
