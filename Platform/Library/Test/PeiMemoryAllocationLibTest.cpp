// PEI allocation through the services: memory types, zeroing and copying,
// reallocation, and NULL on every failure.
#include "FakePeiServices.h"

#include <Library/MemoryAllocationLib.h>

namespace {

using PeiMemoryAllocationLib = FakePei;

TEST_F(PeiMemoryAllocationLib, PoolZeroAndCopy) {
  auto *Zero = static_cast<UINT8 *>(AllocateZeroPool(24));
  ASSERT_NE(Zero, nullptr);
  for (int Index = 0; Index < 24; Index++) {
    EXPECT_EQ(Zero[Index], 0) << "the fake fills pool with 0xA5";
  }
  const char Text[] = "copied";
  auto *Copy = static_cast<char *>(AllocateCopyPool(sizeof(Text), Text));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);
  EXPECT_EQ(AllocateCopyPool(4, nullptr), nullptr);
  // Two requests only: the copy from a null source was refused before it reached the service.
  // sizeof(Text) is 7, counting the NUL.
  EXPECT_EQ(PoolRequests, (std::vector<UINTN>{24, sizeof(Text)}));
  FreePool(Copy);  // nothing to do in PEI, and nothing breaks
}

TEST_F(PeiMemoryAllocationLib, ReallocateKeepsTheOldBytes) {
  auto *Old = static_cast<UINT8 *>(AllocatePool(4));
  std::memcpy(Old, "\x01\x02\x03\x04", 4);
  // The arguments are old size, new size and old buffer. The fake fills new pool with 0xA5, so the
  // four zeros after the old bytes must come from the library.
  auto *Grown = static_cast<UINT8 *>(ReallocatePool(4, 8, Old));
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(std::memcmp(Grown, "\x01\x02\x03\x04\0\0\0\0", 8), 0);
  // Copies the smaller of the two sizes, 2 of the 8 bytes, so shrinking does not write past the
  // new buffer.
  auto *Shrunk = static_cast<UINT8 *>(ReallocatePool(8, 2, Grown));
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_EQ(std::memcmp(Shrunk, "\x01\x02", 2), 0);
  // With no old buffer nothing is copied and the result is simply zeroed pool.
  auto *Fresh = static_cast<UINT8 *>(ReallocatePool(0, 3, nullptr));
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(std::memcmp(Fresh, "\0\0\0", 3), 0);
}

TEST_F(PeiMemoryAllocationLib, PagesCarryTheirMemoryType) {
  VOID *Boot = AllocatePages(2);
  VOID *Runtime = AllocateRuntimePages(1);
  VOID *Reserved = AllocateReservedPages(1);
  ASSERT_TRUE(Boot != nullptr && Runtime != nullptr && Reserved != nullptr);
  EXPECT_EQ((UINTN)Boot % EFI_PAGE_SIZE, 0u);
  ASSERT_EQ(PageRequests.size(), 3u);
  EXPECT_EQ(PageRequests[0], std::make_pair(EfiBootServicesData, (UINTN)2));
  EXPECT_EQ(PageRequests[1].first, EfiRuntimeServicesData);
  EXPECT_EQ(PageRequests[2].first, EfiReservedMemoryType);
  // Zero pages gives null without calling the service, which is why the request count stays at 3.
  EXPECT_EQ(AllocatePages(0), nullptr);
  EXPECT_EQ(PageRequests.size(), 3u);
  FreePages(Boot, 2);
  ASSERT_EQ(FreedPages.size(), 1u);
  EXPECT_EQ(FreedPages[0], std::make_pair((EFI_PHYSICAL_ADDRESS)(UINTN)Boot, (UINTN)2));
  // A null buffer is not passed on to the service, so the list keeps its one entry.
  FreePages(nullptr, 1);
  EXPECT_EQ(FreedPages.size(), 1u);
}

TEST_F(PeiMemoryAllocationLib, FailuresReturnNull) {
  auto *Old = static_cast<UINT8 *>(AllocatePool(4));
  ASSERT_NE(Old, nullptr);
  Old[0] = 0x42;
  FailAllocations = true;
  EXPECT_EQ(AllocatePool(16), nullptr);
  EXPECT_EQ(AllocateZeroPool(16), nullptr);
  EXPECT_EQ(AllocateCopyPool(4, Old), nullptr);
  EXPECT_EQ(ReallocatePool(4, 16, Old), nullptr);
  EXPECT_EQ(Old[0], 0x42);  // the old buffer is still the caller's
  EXPECT_EQ(AllocatePages(1), nullptr);
  // The failure switch is turned off again below, so the null result can only come from the
  // missing service entry.
  Table->AllocatePool = nullptr;
  FailAllocations = false;
  EXPECT_EQ(AllocatePool(16), nullptr);
}

}  // namespace
