// Building and walking HOBs over a hand-built list: exact fields, GUID lookups,
// the end of the list, a damaged list, and CreateHob failures.
#include "FakePeiServices.h"

#include <Guid/MemoryAllocationHob.h>
#include <Library/HobLib.h>

namespace {

using PeiHobLib = FakePei;

EFI_GUID kGuidA = {0xA1B2C3D6, 0x1122, 0x3344, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
EFI_GUID kGuidB = {0x0BADF00D, 0x1122, 0x3344, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCD}};

// A byte comparison is enough because the GUID's fields, 4 + 2 + 2 + 8 bytes, leave no padding.
bool Same(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

TEST_F(PeiHobLib, GuidHobRoundTrip) {
  const UINT8 Payload[5] = {1, 2, 3, 4, 5};
  auto *Data = static_cast<UINT8 *>(BuildGuidDataHob(&kGuidA, Payload, sizeof(Payload)));
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(std::memcmp(Data, Payload, 5), 0);

  VOID *Hob = GetFirstGuidHob(&kGuidA);
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(GET_GUID_HOB_DATA(Hob), Data);
  auto *Guid = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  EXPECT_EQ(Guid->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Guid->Header.HobLength, 32);  // 24 + 5, rounded up to 8
  // The size is derived from the HOB length, 32 - 24 = 8, so it includes the padding. A reader
  // cannot recover the original 5 from the HOB.
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(Hob), 8);
  EXPECT_TRUE(Same(Guid->Name, kGuidA));
  EXPECT_EQ((UINTN)Data % 8, 0u);
  EXPECT_EQ(GetFirstGuidHob(&kGuidB), nullptr);
}

// A CPU HOB and a kGuidB HOB sit between the two kGuidA ones, so the walk has to pass over both
// another HOB type and another name.
TEST_F(PeiHobLib, NextGuidHobSkipsOtherNamesAndFindsEveryInstance) {
  *(UINT32 *)BuildGuidHob(&kGuidA, 4) = 1;
  BuildCpuHob(39, 16);
  *(UINT32 *)BuildGuidHob(&kGuidB, 4) = 2;
  *(UINT32 *)BuildGuidHob(&kGuidA, 4) = 3;

  std::vector<UINT32> Found;
  // The search includes the HOB it is given, so the loop must step on with GET_NEXT_HOB first.
  // Passing Hob itself would return the same instance again.
  for (VOID *Hob = GetFirstGuidHob(&kGuidA); Hob != nullptr; Hob = GetNextGuidHob(&kGuidA, GET_NEXT_HOB(Hob))) {
    Found.push_back(*(UINT32 *)GET_GUID_HOB_DATA(Hob));
  }
  EXPECT_EQ(Found, (std::vector<UINT32>{1, 3}));
  VOID *B = GetFirstGuidHob(&kGuidB);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(*(UINT32 *)GET_GUID_HOB_DATA(B), 2u);
}

TEST_F(PeiHobLib, CreateHobFailureBuildsNothing) {
  UINTN Used = HobBytesUsed();
  FailCreateHob = 1;
  EXPECT_EQ(BuildGuidHob(&kGuidA, 16), nullptr);
  // FakeCreateHob counts the switch down with each refusal, so it has to be set again for the
  // second builder.
  FailCreateHob = 1;
  const UINT8 Payload[4] = {};
  EXPECT_EQ(BuildGuidDataHob(&kGuidA, Payload, sizeof(Payload)), nullptr);
  // The builders without a result return quietly.
  FailCreateHob = 8;
  BuildCpuHob(39, 16);
  BuildFvHob(0xFF800000, 0x800000);
  BuildStackHob(0x80000, 0x10000);
  BuildMemoryAllocationHob(0x100000, 0x1000, EfiBootServicesData);
  BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0, 0x1000);
  BuildModuleHob(&kGuidA, 0x200000, 0x1000, 0x200400);
  // The end of the list has not moved, so the builders left no partly written HOB behind.
  EXPECT_EQ(HobBytesUsed(), Used);
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
  // A list that is out of room fails the same way.
  EXPECT_EQ(BuildGuidHob(&kGuidA, 3 * EFI_PAGE_SIZE), nullptr);
}

// The largest payload is 0xFFF8 - 24 = 0xFFE0 bytes. One more gives 0xFFF9, which rounds up to
// 0x10000 and no longer fits the 16-bit length field.
TEST_F(PeiHobLib, OversizedGuidHobNeverReachesTheCore) {
  // 0xFFF8 is the largest HOB; its header takes 24 bytes.
  EXPECT_EQ(BuildGuidHob(&kGuidA, 0xFFF8 - 24 + 1), nullptr);
  // Cut to 16 bits, 0x10000 + 24 would look like a valid HOB of 24 bytes, so the check has to come
  // before the narrowing.
  EXPECT_EQ(BuildGuidHob(&kGuidA, 0x10000), nullptr);
  // FakeCreateHob also counts calls it refuses, so zero shows that the library itself turned both
  // sizes down.
  EXPECT_EQ(CreateHobCalls, 0u);
  EXPECT_EQ(BuildGuidHob(nullptr, 4), nullptr);
  EXPECT_EQ(BuildGuidDataHob(&kGuidA, nullptr, 4), nullptr);
}

// FakeCreateHob fills new HOBs with 0xA5, so every zero expected below must have been written by a
// builder. The lookups depend on the order of the calls here: HOBs of one type are found in the
// order they were built.
TEST_F(PeiHobLib, BuildersWriteEveryField) {
  BuildResourceDescriptorWithOwnerHob(EFI_RESOURCE_MEMORY_RESERVED, EFI_RESOURCE_ATTRIBUTE_PRESENT,
                                      0x100000000ull, 0x80000000ull, &kGuidB);
  BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_TESTED, 0x100000, 0x7FF00000);
  BuildFvHob(0xFF800000, 0x800000);
  BuildCpuHob(39, 16);
  BuildStackHob(0x80000, 0x10000);
  BuildMemoryAllocationHob(0x300000, 0x2000, EfiACPIMemoryNVS);
  BuildModuleHob(&kGuidA, 0x200000, 0x1000, 0x200400);

  auto *Resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR));
  ASSERT_NE(Resource, nullptr);
  EXPECT_EQ(Resource->Header.HobLength, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  EXPECT_TRUE(Same(Resource->Owner, kGuidB));
  EXPECT_EQ(Resource->ResourceType, (UINT32)EFI_RESOURCE_MEMORY_RESERVED);
  EXPECT_EQ(Resource->ResourceAttribute, (UINT32)EFI_RESOURCE_ATTRIBUTE_PRESENT);
  // 4 GB needs more than 32 bits, so a builder that truncated the address would store 0 here.
  EXPECT_EQ(Resource->PhysicalStart, 0x100000000ull);
  EXPECT_EQ(Resource->ResourceLength, 0x80000000ull);
  Resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Resource)));
  ASSERT_NE(Resource, nullptr);
  EFI_GUID Zero = {};
  // The form without an owner has to write a zero GUID rather than leave the field as it was.
  EXPECT_TRUE(Same(Resource->Owner, Zero));
  EXPECT_EQ(Resource->ResourceAttribute, (UINT32)EFI_RESOURCE_ATTRIBUTE_TESTED);

  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(GetFirstHob(EFI_HOB_TYPE_FV));
  ASSERT_NE(Fv, nullptr);
  EXPECT_EQ(Fv->BaseAddress, 0xFF800000u);
  EXPECT_EQ(Fv->Length, 0x800000u);

  auto *Cpu = static_cast<EFI_HOB_CPU *>(GetFirstHob(EFI_HOB_TYPE_CPU));
  ASSERT_NE(Cpu, nullptr);
  EXPECT_EQ(Cpu->SizeOfMemorySpace, 39);
  EXPECT_EQ(Cpu->SizeOfIoSpace, 16);
  for (UINT8 Byte : Cpu->Reserved) {
    EXPECT_EQ(Byte, 0);
  }

  // Memory allocations: the stack, a plain one, then the module.
  auto *Stack = static_cast<EFI_HOB_MEMORY_ALLOCATION_STACK *>(GetFirstHob(EFI_HOB_TYPE_MEMORY_ALLOCATION));
  ASSERT_NE(Stack, nullptr);
  EXPECT_TRUE(Same(Stack->AllocDescriptor.Name, gEfiHobMemoryAllocStackGuid));
  EXPECT_EQ(Stack->AllocDescriptor.MemoryBaseAddress, 0x80000u);
  EXPECT_EQ(Stack->AllocDescriptor.MemoryLength, 0x10000u);
  // BuildStackHob takes no memory type, so this one is set by the builder.
  EXPECT_EQ(Stack->AllocDescriptor.MemoryType, (UINT32)EfiBootServicesData);
  auto *Plain = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(
      GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, GET_NEXT_HOB(Stack)));
  ASSERT_NE(Plain, nullptr);
  EXPECT_TRUE(Same(Plain->AllocDescriptor.Name, Zero));
  EXPECT_EQ(Plain->AllocDescriptor.MemoryType, (UINT32)EfiACPIMemoryNVS);
  for (UINT8 Byte : Plain->AllocDescriptor.Reserved) {
    EXPECT_EQ(Byte, 0);
  }
  // The stack, plain and module allocations share one HOB type and are told apart by the Name in
  // their descriptor. The module HOB is longer, as it adds a module name and an entry point.
  auto *Module = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE *>(
      GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, GET_NEXT_HOB(Plain)));
  ASSERT_NE(Module, nullptr);
  EXPECT_EQ(Module->Header.HobLength, sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE));
  EXPECT_TRUE(Same(Module->MemoryAllocationHeader.Name, gEfiHobMemoryAllocModuleGuid));
  EXPECT_TRUE(Same(Module->ModuleName, kGuidA));
  EXPECT_EQ(Module->MemoryAllocationHeader.MemoryBaseAddress, 0x200000u);
  EXPECT_EQ(Module->EntryPoint, 0x200400u);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, GET_NEXT_HOB(Module)), nullptr);
}

TEST_F(PeiHobLib, BootModeAndListStart) {
  EXPECT_EQ(GetHobList(), HobStart);
  // SetUp puts S3 resume in the hand-off table while the fixture's BootMode is full configuration,
  // so this value can only come from the list.
  EXPECT_EQ(GetBootModeHob(), (EFI_BOOT_MODE)BOOT_ON_S3_RESUME);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), HobStart);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV), nullptr);
}

TEST_F(PeiHobLib, NoListFindsNothing) {
  // Makes FakeGetHobList return an error without writing its output pointer.
  NoHobList = true;
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
  // With no list to read, the mode falls back to full configuration, even though the table in
  // memory still says S3 resume.
  EXPECT_EQ(GetBootModeHob(), (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_CPU, nullptr), nullptr);
}

TEST_F(PeiHobLib, DamagedListEndsTheWalk) {
  // The CPU HOB has to be built first: the walk stops there, which puts the GUID HOB out of reach.
  BuildCpuHob(39, 16);
  BuildGuidHob(&kGuidA, 8);
  // A zero length would otherwise hold the walk on the same HOB for ever.
  static_cast<EFI_HOB_GENERIC_HEADER *>(GetFirstHob(EFI_HOB_TYPE_CPU))->HobLength = 0;
  // The GUID HOB is still intact in memory, so the null result shows that the walk ended at the
  // damaged HOB before it.
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV), nullptr);
}

}  // namespace
