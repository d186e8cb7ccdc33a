// The allocation arena, failure injection, sub-ranges, and the 32-bit address map.
#include <Machine.h>
#include <Library/Addr32Lib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace Host;

TEST(MachineArena, PagesAndPoolAreRealLowMemory) {
  Machine &M = Machine::Create(BoardProfile::Default());
  void *Pages = HostAllocatePages(3);
  ASSERT_NE(Pages, nullptr);
  EXPECT_EQ(uintptr_t(Pages) % 0x1000, 0u);
  EXPECT_LT(uintptr_t(Pages), 0x80000000u);
  EXPECT_TRUE(HostIsArenaRange(Pages, 3 * 0x1000));
  memset(Pages, 0x11, 3 * 0x1000);

  std::vector<void *> Pool;
  for (size_t Size : {1u, 7u, 8u, 13u, 100u, 4096u, 70000u}) {
    void *P = HostAllocatePool(Size);
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(uintptr_t(P) % 8, 0u);
    EXPECT_TRUE(HostIsArenaRange(P, Size));
    memset(P, 0x22, Size);
    Pool.push_back(P);
  }
  // Allocations never overlap: each still holds its own pattern.
  EXPECT_EQ(static_cast<uint8_t *>(Pages)[3 * 0x1000 - 1], 0x11);
  for (void *P : Pool) {
    HostFreePool(P);
  }
  EXPECT_EQ(M.arena().Main().LivePoolAllocations(), 0u);

  int Local = 0;
  EXPECT_FALSE(HostIsArenaRange(&Local, sizeof Local));
  EXPECT_FALSE(HostIsArenaRange(Pages, kArenaSize + 1));
  // Bad frees are refused, not crashes.
  EXPECT_FALSE(M.arena().Main().FreePool(static_cast<uint8_t *>(Pages) + 8));
  EXPECT_FALSE(M.arena().Main().FreePages(static_cast<uint8_t *>(Pages) + 0x100, 1));
  EXPECT_FALSE(M.arena().Main().FreePages(Pages, 4));
  EXPECT_TRUE(M.arena().Main().FreePages(static_cast<uint8_t *>(Pages) + 0x1000, 1));  // a middle page
  EXPECT_FALSE(M.arena().Main().FreePages(Pages, 2));
  EXPECT_TRUE(M.arena().Main().FreePages(Pages, 1));
  EXPECT_TRUE(M.arena().Main().FreePages(static_cast<uint8_t *>(Pages) + 0x2000, 1));
}

TEST(MachineArena, FailureInjection) {
  MemoryRange &A = Machine::Create(BoardProfile::Default()).arena().Main();
  A.FailNthPageAllocation(2);
  EXPECT_NE(HostAllocatePages(1), nullptr);
  EXPECT_EQ(HostAllocatePages(1), nullptr);
  EXPECT_NE(HostAllocatePages(1), nullptr);
  // Pool and pages are switched separately; the pool's own page use is not counted.
  A.FailAllPageAllocations(true);
  EXPECT_EQ(HostAllocatePages(1), nullptr);
  EXPECT_NE(HostAllocatePool(16), nullptr);
  EXPECT_NE(HostAllocatePool(100000), nullptr);
  A.FailAllPageAllocations(false);
  A.FailNthPoolAllocation(1);
  EXPECT_EQ(HostAllocatePool(16), nullptr);
  EXPECT_NE(HostAllocatePool(16), nullptr);
  A.FailAllPoolAllocations(true);
  EXPECT_EQ(HostAllocatePool(1), nullptr);
  EXPECT_NE(HostAllocatePages(1), nullptr);
  // Exhaustion is a NULL, not a crash.
  A.FailAllPoolAllocations(false);
  EXPECT_EQ(HostAllocatePages(kArenaSize / 0x1000 + 1), nullptr);
}

TEST(MachineArena, NamedSubRangeHasItsOwnPool) {
  Arena &A = Machine::Create(BoardProfile::Default()).arena();
  MemoryRange &Smram = A.CreateRange("SMRAM", 0x800000);
  EXPECT_EQ(&A.CreateRange("SMRAM", 0x1000), &Smram);
  void *Inside = Smram.AllocatePool(64);
  void *Outside = HostAllocatePool(64);
  EXPECT_TRUE(Smram.Contains(Inside, 64));
  EXPECT_FALSE(Smram.Contains(Outside, 64));
  EXPECT_TRUE(HostIsArenaRange(Inside, 64));
  // A buffer straddling the SMRAM edge is not inside it.
  EXPECT_FALSE(Smram.Contains(reinterpret_cast<uint8_t *>(Smram.Base()) - 8, 16));
  // The ordinary pool never hands out SMRAM.
  for (int I = 0; I < 100; I++) {
    EXPECT_FALSE(Smram.Contains(HostAllocatePages(16), 1));
  }
  EXPECT_FALSE(Machine::Get().arena().Main().FreePool(Inside));
  EXPECT_TRUE(Smram.FreePool(Inside));
}

// A free page of the arena is closed in every build: whoever touches one
// (read or write; freed, never handed out, or freed by a reset) is stopped
// there, named as a use of free memory. Handed out again, it is usable.
TEST(MachineArena, ATouchOfAFreePageIsAUseOfFreeMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Machine &M = Machine::Create(BoardProfile::Default());
  auto *Freed = static_cast<volatile uint8_t *>(HostAllocatePages(2));
  auto *Kept = static_cast<uint8_t *>(HostAllocatePool(16));
  ASSERT_TRUE(Freed != nullptr && Kept != nullptr);
  HostFreePages((void *)Freed, 2);
  auto *Never = reinterpret_cast<volatile uint8_t *>(kArenaBase + kArenaSize - 0x1000);
  ASSERT_TRUE(M.arena().Main().IsFree(uintptr_t(Never)));
  struct Case {
    const char *Name;
    volatile uint8_t *Address;
    bool Write;
  } Cases[] = {
      {"a read of a freed page", Freed + 0x10, false},
      {"a write to a freed page", Freed + 0x1010, true},
      {"a page never handed out", Never + 0x10, false},
  };
  for (const Case &C : Cases) {
    char Report[160];
    std::snprintf(Report, sizeof Report, "%s 0x%llx, a free page of the allocation arena: a use of free memory",
                  C.Write ? "write to" : "read of", (unsigned long long)uintptr_t(C.Address));
    EXPECT_DEATH(C.Write ? (void)(*C.Address = 1) : (void)*C.Address, Report) << C.Name;
  }
  auto *Again = static_cast<uint8_t *>(HostAllocatePages(2));
  ASSERT_EQ(Again, (const uint8_t *)Freed);
  memset(Again, 7, 2 * 0x1000);
  // A reset frees everything, pool chunks as well.
  M.Reset(ResetKind::Cold);
  EXPECT_DEATH((void)*(volatile uint8_t *)Kept, "a free page of the allocation arena: a use of free memory");
  EXPECT_DEATH(Again[0] = 1, "a free page of the allocation arena: a use of free memory");
}

static const char kStaticData[64] = "static data of an image";
static int StaticFunction() { return 42; }

// Pages carry the memory type the memory map gives them: pool of one type
// never shares a page with another type (freed blocks go back to their own
// type's space), pages freed lose their type, untyped allocations are the
// platform's boot-services data until the hand-over and nobody's after, and
// a power cycle starts over.
TEST(MachineArena, PagesKeepOneMemoryTypeEach) {
  Machine &M = Machine::Create(BoardProfile::Default());
  MemoryRange &Main = M.arena().Main();
  constexpr uint32_t kBootData = EfiBootServicesData, kRuntimeData = EfiRuntimeServicesData;
  auto Page = [](void *P) { return uintptr_t(P) & ~uintptr_t(0xFFF); };
  void *Boot = Main.AllocatePool(40, kBootData);
  void *Runtime = Main.AllocatePool(40, kRuntimeData);
  void *Untyped = HostAllocatePool(40);
  ASSERT_TRUE(Boot != nullptr && Runtime != nullptr && Untyped != nullptr);
  EXPECT_NE(Page(Boot), Page(Runtime));
  EXPECT_EQ(Main.PageType(uintptr_t(Boot)), kBootData);
  EXPECT_EQ(Main.PageType(uintptr_t(Runtime)), kRuntimeData);
  EXPECT_EQ(Main.PageType(uintptr_t(Untyped)), kBootData);
  void *Big = Main.AllocatePool(0x9000, kRuntimeData);
  EXPECT_EQ(Main.PageType(uintptr_t(Big) + 0x8000), kRuntimeData);
  // A freed block is reused by its own type only.
  ASSERT_TRUE(Main.FreePool(Runtime));
  void *Other = Main.AllocatePool(40, kBootData);
  EXPECT_NE(Other, Runtime);
  EXPECT_EQ(Main.AllocatePool(40, kRuntimeData), Runtime);
  // Typed pages, retyped in part, freed in part.
  void *Pages = Main.AllocatePages(4);
  Main.SetPageType(uintptr_t(Pages) + 0x1000, 2, EfiACPIMemoryNVS);
  EXPECT_EQ(Main.PageType(uintptr_t(Pages)), kBootData);
  EXPECT_EQ(Main.PageType(uintptr_t(Pages) + 0x2FFF), uint32_t(EfiACPIMemoryNVS));
  EXPECT_EQ(Main.PageType(uintptr_t(Pages) + 0x3000), kBootData);
  ASSERT_TRUE(Main.FreePages(static_cast<uint8_t *>(Pages) + 0x2000, 2));
  EXPECT_EQ(Main.PageType(uintptr_t(Pages) + 0x1000), uint32_t(EfiACPIMemoryNVS));
  EXPECT_EQ(Main.PageType(uintptr_t(Pages) + 0x2000), MemoryRange::kUntyped);
  EXPECT_EQ(Main.PageType(uintptr_t(Pages) + 0x3000), MemoryRange::kUntyped);

  M.arena().HandOverToOs();
  EXPECT_EQ(Main.PageType(uintptr_t(HostAllocatePool(40))), MemoryRange::kUntyped);
  void *Late = HostAllocatePages(1);
  M.arena().SetBootPageType(Late, 1, kBootData);
  EXPECT_EQ(Main.PageType(uintptr_t(Late)), MemoryRange::kUntyped);
  EXPECT_EQ(Main.PageType(uintptr_t(Boot)), kBootData);  // the boot's types stay

  M.Reset(ResetKind::Cold);
  EXPECT_FALSE(M.arena().OsOwnsBootMemory());
  EXPECT_EQ(Main.PageType(uintptr_t(Boot)), MemoryRange::kUntyped);
  EXPECT_EQ(Main.PageType(uintptr_t(HostAllocatePool(40))), kBootData);
}

TEST(MachineAddr32, RoundTrip) {
  // Arena memory and NULL map to themselves.
  void *Pool = HostAllocatePool(16);
  EXPECT_EQ(PtrToAddr32(Pool), uint32_t(uintptr_t(Pool)));
  EXPECT_EQ(Addr32ToPtr(PtrToAddr32(Pool)), Pool);
  EXPECT_EQ(PtrToAddr32(nullptr), 0u);
  EXPECT_EQ(Addr32ToPtr(0), nullptr);

  // Image data and code above 4 GB get stable handles in the reserved window.
  ASSERT_GT(uintptr_t(kStaticData), 0xFFFFFFFFull);
  UINT32 Data = PtrToAddr32(kStaticData);
  EXPECT_GE(Data, kAddr32WindowBase);
  EXPECT_LT(Data, kAddr32WindowBase + kAddr32WindowSize);
  EXPECT_EQ(PtrToAddr32(kStaticData), Data);
  EXPECT_EQ(Addr32ToPtr(Data), kStaticData);
  EXPECT_EQ(Addr32ToPtr(Data + 10), kStaticData + 10);
  UINT32 Code = PtrToAddr32(reinterpret_cast<const void *>(&StaticFunction));
  auto Fn = reinterpret_cast<int (*)()>(Addr32ToPtr(Code));
  EXPECT_EQ(Fn(), 42);
  // Code and data of one image keep their distance in 32-bit space.
  EXPECT_EQ(int64_t(Code) - int64_t(Data),
            int64_t(uintptr_t(&StaticFunction)) - int64_t(uintptr_t(kStaticData)));
  // A heap pointer (not in an image) works too.
  auto Heap = std::make_unique<int>(7);
  EXPECT_EQ(*static_cast<int *>(Addr32ToPtr(PtrToAddr32(Heap.get()))), 7);
  // A handle never given out maps to nothing.
  EXPECT_EQ(Addr32ToPtr(uint32_t(kAddr32WindowBase + kAddr32WindowSize - 0x1000)), nullptr);
}
