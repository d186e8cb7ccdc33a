// PEI services: HOB list bytes, memory, PCD and variable PPIs, the services
// pointer below the IDT, status codes and resets.
#include <PeiCore.h>
#include <Image.h>
#include <Machine.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Host;

namespace {

// Little-endian byte image of an expected HOB list.
struct Bytes {
  std::vector<UINT8> Data;
  Bytes &U8(UINT8 V) {
    Data.push_back(V);
    return *this;
  }
  // Copies the integer's bytes as the host holds them, so the image is little-endian only because
  // the host is.
  Bytes &U16(UINT16 V) { return Raw(&V, 2); }
  Bytes &U32(UINT32 V) { return Raw(&V, 4); }
  Bytes &U64(UINT64 V) { return Raw(&V, 8); }
  // A GUID goes in as its 16 bytes in memory: the first three fields are integers in host order,
  // the last eight plain bytes.
  Bytes &Guid(const EFI_GUID &G) { return Raw(&G, 16); }
  Bytes &Zeros(size_t N) {
    Data.insert(Data.end(), N, 0);
    return *this;
  }
  Bytes &Raw(const void *P, size_t N) {
    Data.insert(Data.end(), static_cast<const UINT8 *>(P), static_cast<const UINT8 *>(P) + N);
    return *this;
  }
  // The eight bytes that open each HOB: type, length of the whole HOB with this header, and a
  // reserved field that must be zero.
  Bytes &Header(UINT16 Type, UINT16 Length) { return U16(Type).U16(Length).U32(0); }
};

EFI_GUID gTestGuid = {0xA1B2C3D4, 0x1122, 0x3344, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
EFI_GUID gSpaceA = {0x0000001A, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
EFI_GUID gSpaceB = {0x0000001B, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

UINTN Addr(const void *P) { return reinterpret_cast<UINTN>(P); }

// An ASSERT macro needs a function returning void, so a failed lookup is only recorded here and
// the test goes on. Ppi starts out null, so a lookup that writes nothing hands null to the caller.
template <typename T>
T *Locate(PeiCore &Core, EFI_GUID *Guid) {
  VOID *Ppi = nullptr;
  EXPECT_EQ(Core.LocatePpi(Guid, 0, nullptr, &Ppi), EFI_SUCCESS);
  return static_cast<T *>(Ppi);
}

// Builds a small list through the services, then compares it byte for byte with a hand-made image.
// Fields, padding and lengths all count, so a change in the layout of one HOB shows up here.
TEST(PeiServices, HobListBytesAreExact) {
  PeiCore Core;
  CONST EFI_PEI_SERVICES **S = Core.Services();
  UINT8 *Start = static_cast<UINT8 *>(Core.HobList());
  VOID *List = nullptr;
  ASSERT_EQ((*S)->GetHobList(S, &List), EFI_SUCCESS);
  EXPECT_EQ(List, Start);

  // A GUID HOB with 5 data bytes: its length rounds up to 32.
  VOID *Raw = nullptr;
  ASSERT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 5, &Raw), EFI_SUCCESS);
  auto *Guid = static_cast<EFI_HOB_GUID_TYPE *>(Raw);
  Guid->Name = gTestGuid;
  // Guid + 1 is the first byte after the 24-byte GUID HOB header, where the payload starts.
  std::memcpy(Guid + 1, "\x01\x02\x03\x04\x05", 5);
  // A resource descriptor as a memory-init module builds one.
  ASSERT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &Raw),
            EFI_SUCCESS);
  // Owner is left unwritten, yet the image expects 16 zero bytes there, so CreateHob must hand out
  // zeroed memory.
  auto *Resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(Raw);
  Resource->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  Resource->ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
  Resource->PhysicalStart = 0x100000000ull;
  Resource->ResourceLength = 0x80000000ull;
  // Pages come with the core's own memory-allocation HOB.
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 2, &Pages), EFI_SUCCESS);

  // Before memory the hand-off table describes temporary RAM: the pages came
  // from its top, the HOBs grow from its bottom.
  UINTN Top = static_cast<UINTN>(Core.TemporaryRamBase()) + Core.TemporaryRamSize();
  // Sum of the HOBs in order: PHIT 56, GUID 32, resource 48, page allocation 48. The end HOB
  // therefore sits 184 bytes after Start.
  UINTN End = Addr(Start) + 56 + 32 + 48 + 48;
  // Two pages of 0x1000 bytes, taken downwards from the top of temporary RAM.
  EXPECT_EQ(Pages, Top - 0x2000);
  Bytes Expected;
  Expected.Header(EFI_HOB_TYPE_HANDOFF, 56).U32(EFI_HOB_HANDOFF_TABLE_VERSION).U32(BOOT_WITH_FULL_CONFIGURATION);
  // In PHIT order: memory top, memory bottom, free top, free bottom, end of list. Free memory
  // starts after the 8-byte end HOB, hence End + 8, while the end-of-list field points at the end
  // HOB itself.
  Expected.U64(Top).U64(Core.TemporaryRamBase()).U64(Pages).U64(End + 8).U64(End);
  // 24 header and GUID bytes plus 5 of data make 29; the three zeros are the padding up to 32.
  Expected.Header(EFI_HOB_TYPE_GUID_EXTENSION, 32).Guid(gTestGuid).U8(1).U8(2).U8(3).U8(4).U8(5).Zeros(3);
  // The 3 is PRESENT (1) combined with INITIALIZED (2).
  Expected.Header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48).Zeros(16).U32(EFI_RESOURCE_SYSTEM_MEMORY).U32(3);
  Expected.U64(0x100000000ull).U64(0x80000000ull);
  Expected.Header(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48).Zeros(16).U64(Pages).U64(0x2000).U32(EfiBootServicesData);
  Expected.Zeros(4);
  Expected.Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // The length comes from the expected image, 184 + 8 = 192 bytes, so the end HOB is compared too.
  std::vector<UINT8> Actual(Start, Start + Expected.Data.size());
  EXPECT_EQ(Actual, Expected.Data);
}

TEST(PeiServices, CreateHobRefusesWhatDoesNotFitAndInjectedFailures) {
  PeiCore::Config Config;
  Config.HobAreaSize = 4096;
  PeiCore Core(Config);
  CONST EFI_PEI_SERVICES **S = Core.Services();
  VOID *Hob = nullptr;
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 24, nullptr), EFI_INVALID_PARAMETER);
  // A length of 4 can't even hold the 8-byte generic header.
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 4, &Hob), EFI_INVALID_PARAMETER);

  // The injected failure must use up no space, or the byte count worked out below would no longer
  // fit.
  Core.CreateHobFailure.FailNext(1);
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 1024, &Hob), EFI_OUT_OF_RESOURCES);
  // 4096 bytes = PHIT 56 + three 1024-byte HOBs + 960 + end 8.
  for (int Index = 0; Index < 3; ++Index) {
    ASSERT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 1024, &Hob), EFI_SUCCESS) << Index;
  }
  // 56 + 3 * 1024 = 3128 bytes are in use; another 1024 and the end HOB would need 4160.
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 1024, &Hob), EFI_OUT_OF_RESOURCES);
  // Fits to the byte: 3128 + 960 + 8 = 4096. Room for the end HOB has to be counted in each
  // request.
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 960, &Hob), EFI_SUCCESS);
  EXPECT_EQ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 8, &Hob), EFI_OUT_OF_RESOURCES);

  // With no room for the allocation HOB, pages are refused and given back.
  size_t FreePages = Machine::Get().arena().Main().FreePageCount();
  EFI_PHYSICAL_ADDRESS Pages;
  // An allocation HOB takes 48 bytes and none are left. The free page count, sampled just before,
  // must come out the same.
  EXPECT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 1, &Pages), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Machine::Get().arena().Main().FreePageCount(), FreePages);

  // The list is still whole: PHIT, four GUID HOBs, end.
  EFI_PEI_HOB_POINTERS Walk;
  Walk.Raw = static_cast<UINT8 *>(Core.HobList());
  int Count = 0;
  while (!END_OF_HOB_LIST(Walk.Raw)) {
    ++Count;
    Walk.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Walk.Raw));
  }
  EXPECT_EQ(Count, 5);
  // Walk stopped on the end HOB, whose 8 bytes close the 4096-byte area exactly.
  EXPECT_EQ(Walk.Raw + 8, static_cast<UINT8 *>(Core.HobList()) + 4096);
  EXPECT_EQ(Core.Phit()->EfiEndOfHobList, Addr(Walk.Raw));
}

TEST(PeiServices, AllocatePoolChecksAndInjectedFailures) {
  PeiCore Core;
  CONST EFI_PEI_SERVICES **S = Core.Services();
  VOID *Buffer = nullptr;
  EXPECT_EQ((*S)->AllocatePool(S, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S)->AllocatePool(S, 0x10000, &Buffer), EFI_OUT_OF_RESOURCES);  // more than one HOB can hold
  // The two refusals are spent by the next two calls, so the third request succeeds again without
  // a reset of the hook.
  Core.AllocatePoolFailure.FailNext(2);
  EXPECT_EQ((*S)->AllocatePool(S, 16, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*S)->AllocatePool(S, 16, &Buffer), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ((*S)->AllocatePool(S, 100, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE(HostIsArenaRange(Buffer, 100));
  // The high half of the address is zero: pool memory lies below 4 GiB.
  EXPECT_EQ(Addr(Buffer) >> 32, 0u);
  (*S)->SetMem(Buffer, 100, 0xA5);
  EXPECT_EQ(static_cast<UINT8 *>(Buffer)[99], 0xA5);
  Core.AllocatePoolFailure.FailAll();
  EXPECT_EQ((*S)->AllocatePool(S, 16, &Buffer), EFI_OUT_OF_RESOURCES);
}

TEST(PeiServices, AllocateAndFreePages) {
  PeiCore Core;
  CONST EFI_PEI_SERVICES **S = Core.Services();
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EXPECT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  // Conventional memory is the type of free pages, so it can't be asked for as an allocation type.
  EXPECT_EQ((*S)->AllocatePages(S, EfiConventionalMemory, 1, &Memory), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S)->AllocatePages(S, static_cast<EFI_MEMORY_TYPE>(0x7000), 1, &Memory), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 0, &Memory), EFI_INVALID_PARAMETER);

  // The end HOB's address doubles as the address of the next HOB, since a new HOB is written over
  // the end marker. That is how the allocation HOB is found further down.
  UINT64 EndBefore = Core.Phit()->EfiEndOfHobList;
  Core.AllocatePagesFailure.FailNext(1);
  EXPECT_EQ((*S)->AllocatePages(S, EfiBootServicesData, 1, &Memory), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Core.Phit()->EfiEndOfHobList, EndBefore);  // no HOB for a failed allocation

  ASSERT_EQ((*S)->AllocatePages(S, EfiACPIMemoryNVS, 3, &Memory), EFI_SUCCESS);
  EXPECT_EQ(Memory & EFI_PAGE_MASK, 0u);
  EXPECT_TRUE(HostIsArenaRange(reinterpret_cast<VOID *>(Memory), 3 * EFI_PAGE_SIZE));
  auto *Hob = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(EndBefore);
  EXPECT_EQ(Hob->AllocDescriptor.MemoryType, static_cast<UINT32>(EfiACPIMemoryNVS));

  // A base off the page boundary is a bad parameter; an aligned one that matches no allocation is
  // merely not found.
  EXPECT_EQ((*S)->FreePages(S, Memory + 8, 3), EFI_INVALID_PARAMETER);
  // Base and page count must both match the allocation: freeing two of its three pages is refused,
  // not done in part.
  EXPECT_EQ((*S)->FreePages(S, Memory, 2), EFI_NOT_FOUND);
  EXPECT_EQ((*S)->FreePages(S, Memory + EFI_PAGE_SIZE * 100, 3), EFI_NOT_FOUND);
  EXPECT_EQ((*S)->FreePages(S, Memory, 3), EFI_SUCCESS);
  // The HOB stays in the list after the free and is only retagged as conventional memory, so the
  // pointer taken earlier remains usable.
  EXPECT_EQ(Hob->AllocDescriptor.MemoryType, static_cast<UINT32>(EfiConventionalMemory));
  EXPECT_EQ((*S)->FreePages(S, Memory, 3), EFI_NOT_FOUND);
}

TEST(PeiServices, ServicesPointerSitsBelowTheIdtBase) {
  PeiCore Core;
  UINT64 Base = 0;
  UINT16 Limit = 0;
  HostGetIdtr(&Base, &Limit);
  ASSERT_NE(Base, 0u);
  UINT32 Cell = 0;
  // The cell is the 4 bytes right below the IDT base. It holds a 32-bit address, which works only
  // while the services pointer lies below 4 GiB.
  std::memcpy(&Cell, reinterpret_cast<VOID *>(Base - 4), sizeof(Cell));
  EXPECT_EQ(static_cast<UINTN>(Cell), Addr(Core.Services()));
  // Two steps of indirection: the cell holds the address of a pointer, and that pointer leads to
  // the table.
  auto **Services = reinterpret_cast<EFI_PEI_SERVICES **>(static_cast<UINTN>(Cell));
  EXPECT_EQ((*Services)->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(Addr(*Services) >> 32, 0u);
}

TEST(PeiServices, BootModeLivesInThePhit) {
  PeiCore::Config Config;
  Config.BootMode = BOOT_ON_S3_RESUME;
  PeiCore Core(Config);
  CONST EFI_PEI_SERVICES **S = Core.Services();
  EFI_BOOT_MODE Mode = 0;
  EXPECT_EQ((*S)->GetBootMode(S, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ((*S)->GetBootMode(S, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, BOOT_ON_S3_RESUME);
  ASSERT_EQ((*S)->SetBootMode(S, BOOT_IN_RECOVERY_MODE), EFI_SUCCESS);
  // Set through the service but read straight from the PHIT, which shows that both use the same
  // field.
  EXPECT_EQ(Core.Phit()->BootMode, BOOT_IN_RECOVERY_MODE);
}

TEST(PeiServices, PcdByTokenAndByTokenSpace) {
  PcdDatabase &Db = PcdDatabase::Instance();
  // The database is shared by the tests and outlives each core, so definitions left by another
  // test have to go first.
  Db.Clear();
  // A null space is the one the plain calls such as Get32 and Set32 use. Token 5 is defined again
  // in gSpaceA to show that a number alone doesn't identify a token.
  Db.DefineValue(nullptr, 5, PcdDatabase::Kind::Uint32, 0x12345678);
  Db.DefineValue(&gSpaceA, 5, PcdDatabase::Kind::Uint8, 0x5A);
  // Current size 4, the text with its terminator, and a maximum of 8.
  Db.DefinePointer(&gSpaceA, 9, "abc", 4, 8);
  Db.DefineValue(&gSpaceB, 1, PcdDatabase::Kind::Bool, 1);
  PeiCore Core;
  auto *Pcd = Locate<PCD_PPI>(Core, &gPcdPpiGuid);
  ASSERT_NE(Pcd, nullptr);

  EXPECT_EQ(Pcd->Get32(5), 0x12345678u);
  EXPECT_EQ(Pcd->Get8Ex(&gSpaceA, 5), 0x5A);
  EXPECT_TRUE(Pcd->GetBoolEx(&gSpaceB, 1));
  EXPECT_EQ(Pcd->GetSizeEx(&gSpaceA, 9), 4u);
  EXPECT_STREQ(static_cast<const char *>(Pcd->GetPtrEx(&gSpaceA, 9)), "abc");
  // Unknown tokens read as nothing.
  EXPECT_EQ(Pcd->Get32(99), 0u);
  EXPECT_EQ(Pcd->GetPtr(99), nullptr);
  EXPECT_EQ(Pcd->GetSize(99), 0u);
  // Token 5 exists in gSpaceA and in the null space but not in gSpaceB; the lookup must not fall
  // back to either.
  EXPECT_EQ(Pcd->Get8Ex(&gSpaceB, 5), 0);

  EXPECT_EQ(Pcd->Set32(5, 7), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get32(5), 7u);
  EXPECT_EQ(Pcd->Set8(5, 1), EFI_INVALID_PARAMETER);  // the token is 32 bits wide
  EXPECT_EQ(Pcd->Set8(99, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd->Set8Ex(&gSpaceA, 5, 0x11), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get8Ex(&gSpaceA, 5), 0x11);
  EXPECT_EQ(Pcd->Get32(5), 7u);  // same number, other space: untouched

  UINTN Size = 9;
  char Long[9] = "12345678";
  // Nine bytes exceed the maximum of 8: the call writes 8 into Size and leaves the old value in
  // place.
  EXPECT_EQ(Pcd->SetPtrEx(&gSpaceA, 9, &Size, Long), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u);
  EXPECT_STREQ(static_cast<const char *>(Pcd->GetPtrEx(&gSpaceA, 9)), "abc");
  // Size is now 8 from the refused call, so the same buffer goes in cut to eight characters. No
  // terminator is stored, which is why only the size is checked afterwards.
  EXPECT_EQ(Pcd->SetPtrEx(&gSpaceA, 9, &Size, Long), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetSizeEx(&gSpaceA, 9), 8u);
  EXPECT_EQ(Pcd->SetPtrEx(&gSpaceA, 9, nullptr, Long), EFI_INVALID_PARAMETER);

  // Walks: tokens of one space, then the spaces.
  UINTN Token = PCD_INVALID_TOKEN_NUMBER;
  // Starting from the invalid token number gives the first token; each call then replaces Token
  // with the next, until EFI_NOT_FOUND.
  ASSERT_EQ(Pcd->GetNextToken(&gSpaceA, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 5u);
  ASSERT_EQ(Pcd->GetNextToken(&gSpaceA, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 9u);
  EXPECT_EQ(Pcd->GetNextToken(&gSpaceA, &Token), EFI_NOT_FOUND);
  CONST EFI_GUID *Space = nullptr;
  ASSERT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_SUCCESS);
  ASSERT_NE(Space, nullptr);
  EXPECT_TRUE(SameGuid(*Space, gSpaceA));
  ASSERT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(*Space, gSpaceB));
  // Unlike the token walk, the walk over spaces ends with EFI_SUCCESS and a null Space. The null
  // token space isn't among the results.
  ASSERT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_SUCCESS);
  EXPECT_EQ(Space, nullptr);
}

// A flat list with three entries per callback: token, size and the first data byte.
std::vector<UINTN> gPcdCallbacks;
VOID EFIAPI OnPcdSet(CONST EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  gPcdCallbacks.push_back(Token);
  gPcdCallbacks.push_back(Size);
  gPcdCallbacks.push_back(*static_cast<UINT8 *>(Data));
}

TEST(PeiServices, PcdCallbackOnSetAndTheValuesOutliveTheCore) {
  PcdDatabase &Db = PcdDatabase::Instance();
  Db.Clear();
  Db.DefineValue(&gSpaceA, 3, PcdDatabase::Kind::Uint8, 1);
  {
    PeiCore Core;
    auto *Pcd = Locate<PCD_PPI>(Core, &gPcdPpiGuid);
    // Token 4 was never defined, so there is nothing to attach a callback to.
    EXPECT_EQ(Pcd->CallbackOnSet(&gSpaceA, 4, OnPcdSet), EFI_NOT_FOUND);
    ASSERT_EQ(Pcd->CallbackOnSet(&gSpaceA, 3, OnPcdSet), EFI_SUCCESS);
    ASSERT_EQ(Pcd->Set8Ex(&gSpaceA, 3, 0x42), EFI_SUCCESS);
    ASSERT_EQ(Pcd->CancelCallback(&gSpaceA, 3, OnPcdSet), EFI_SUCCESS);
    ASSERT_EQ(Pcd->Set8Ex(&gSpaceA, 3, 0x43), EFI_SUCCESS);
  }
  // One triple, from the 0x42 write. The 0x43 write came after the cancel and adds nothing.
  EXPECT_EQ(gPcdCallbacks, (std::vector<UINTN>{3, 1, 0x42}));
  // The core is already destroyed here; the database still holds its last write.
  EXPECT_EQ(Db.GetValue(&gSpaceA, 3), 0x43u);
}

TEST(PeiServices, PcdDefaultsComeBackAtEachBootWithoutCallbacks) {
  PcdDatabase &Db = PcdDatabase::Instance();
  Db.Clear();
  Db.DefineValue(nullptr, 1, PcdDatabase::Kind::Uint16, 0x1234);
  Db.DefinePointer(nullptr, 2, "ab", 3, 3);
  // The snapshot covers the values as they stand now. The callback is added later, so the reset
  // has to drop it as well as restore 0x1234 and "ab".
  Db.SaveDefaults();
  ASSERT_EQ(Db.SetValue(nullptr, 1, 0x5555, 2), EFI_SUCCESS);
  ASSERT_EQ(Db.AddCallback(nullptr, 1, OnPcdSet), EFI_SUCCESS);
  UINTN Size = 3;
  ASSERT_EQ(Db.SetPointer(nullptr, 2, &Size, "xy"), EFI_SUCCESS);
  Db.ResetToDefaults();
  EXPECT_EQ(Db.GetValue(nullptr, 1), 0x1234u);
  EXPECT_STREQ(static_cast<const char *>(Db.GetPointer(nullptr, 2)), "ab");
  // Empties what earlier callbacks recorded, so that an entry after the next write could come only
  // from a callback that survived the reset.
  gPcdCallbacks.clear();
  ASSERT_EQ(Db.SetValue(nullptr, 1, 1, 2), EFI_SUCCESS);
  EXPECT_TRUE(gPcdCallbacks.empty());
}

TEST(PeiServices, ReadOnlyVariablesComeFromTheMachineStore) {
  Machine::Get().variables().Put(u"QxSetup", gTestGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                 {1, 2, 3, 4});
  PeiCore Core;
  auto *Variables = Locate<EFI_PEI_READ_ONLY_VARIABLE2_PPI>(Core, &gEfiPeiReadOnlyVariable2PpiGuid);
  ASSERT_NE(Variables, nullptr);
  UINT8 Data[8] = {};
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  // Size goes in as the buffer's capacity, 8, and comes back as the variable's length, 4.
  ASSERT_EQ(Variables->GetVariable(Variables, u"QxSetup", &gTestGuid, &Attributes, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(std::vector<UINT8>(Data, Data + 4), (std::vector<UINT8>{1, 2, 3, 4}));

  Size = 2;
  EXPECT_EQ(Variables->GetVariable(Variables, u"QxSetup", &gTestGuid, nullptr, &Size, Data), EFI_BUFFER_TOO_SMALL);
  // A refused read still reports the length needed, so a caller can retry with a large enough
  // buffer.
  EXPECT_EQ(Size, 4u);
  Size = sizeof(Data);
  EXPECT_EQ(Variables->GetVariable(Variables, u"QxOther", &gTestGuid, nullptr, &Size, Data), EFI_NOT_FOUND);
  EXPECT_EQ(Variables->GetVariable(Variables, nullptr, &gTestGuid, nullptr, &Size, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Variables->GetVariable(Variables, u"QxSetup", &gTestGuid, nullptr, nullptr, Data),
            EFI_INVALID_PARAMETER);

  // An empty name starts the enumeration. Name and Vendor then carry the position from call to
  // call and must not be changed in between.
  CHAR16 Name[64] = {};
  EFI_GUID Vendor = {};
  bool Seen = false;
  // The bound keeps an enumeration that never reports its end from hanging the test.
  for (int Guard = 0; Guard < 100; ++Guard) {
    // Set again on each round because the call may shrink it to the length of the name found, too
    // small for a longer one after it.
    UINTN NameSize = sizeof(Name);
    EFI_STATUS Status = Variables->NextVariableName(Variables, &NameSize, Name, &Vendor);
    if (Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(Status, EFI_SUCCESS);
    // The store may hold other variables, so the walk only has to come across this one, in
    // whatever order.
    Seen |= std::u16string(Name) == u"QxSetup" && SameGuid(Vendor, gTestGuid);
  }
  EXPECT_TRUE(Seen);
}

TEST(PeiServices, StatusCodesAreTracedUnlessUnavailable) {
  PeiCore Core;
  CONST EFI_PEI_SERVICES **S = Core.Services();
  // The trace belongs to the machine, not to this core, so it may already hold codes; only the
  // growth is checked.
  size_t Before = Machine::Get().trace().Select({TraceKind::StatusCode}).size();
  EXPECT_EQ((*S)->ReportStatusCode(S, EFI_PROGRESS_CODE, 0x03051001, 0, nullptr, nullptr), EFI_SUCCESS);
  Core.StatusCodeAvailable = false;
  EXPECT_EQ((*S)->ReportStatusCode(S, EFI_PROGRESS_CODE, 0x03051002, 0, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  auto Codes = Machine::Get().trace().Select({TraceKind::StatusCode});
  // Two codes were reported but just the first is traced; the one refused as unavailable leaves no
  // record.
  ASSERT_EQ(Codes.size(), Before + 1);
  EXPECT_EQ(Codes.back().Address, 0x03051001u);
}

// The arguments of one reset request, kept so the test can check them after the boot has ended.
struct ResetCall {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  UINTN DataSize;
};
std::vector<ResetCall> gResets;
VOID EFIAPI FakeReset2(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *) {
  // Recorded before HostEndBoot, since that call ends the boot and nothing after it can be counted
  // on.
  gResets.push_back({Type, Status, DataSize});
  HostEndBoot(HOST_BOOT_END_WARM_RESET, "test reset");
}

TEST(PeiServices, ResetSystem2GoesToTheInstalledResetPpi) {
  PeiCore Core;
  CONST EFI_PEI_SERVICES **S = Core.Services();
  EXPECT_EQ((*S)->ResetSystem(S), EFI_NOT_AVAILABLE_YET);
  // No reset PPI yet: the call comes back.
  (*S)->ResetSystem2(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  EXPECT_TRUE(gResets.empty());

  // Static, because the PPI database keeps pointers to the descriptor and its PPI instead of
  // copying them.
  static EFI_PEI_RESET2_PPI Reset2 = {FakeReset2};
  static EFI_PEI_PPI_DESCRIPTOR Desc = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        &gEfiPeiReset2PpiGuid, &Reset2};
  ASSERT_EQ(Core.InstallPpi(&Desc), EFI_SUCCESS);
  // RunBoot catches the end of the boot raised inside the lambda and returns a record of it, so
  // the test can go on after a reset that doesn't return to its caller.
  BootEndRecord End = Machine::Get().RunBoot([&] { (*S)->ResetSystem2(EfiResetWarm, EFI_ABORTED, 4, nullptr); });
  ASSERT_EQ(gResets.size(), 1u);
  EXPECT_EQ(gResets[0].Type, EfiResetWarm);
  EXPECT_EQ(gResets[0].Status, EFI_ABORTED);
  EXPECT_EQ(gResets[0].DataSize, 4u);
  EXPECT_EQ(End.Kind, BootEndKind::WarmReset);
}

}  // namespace
