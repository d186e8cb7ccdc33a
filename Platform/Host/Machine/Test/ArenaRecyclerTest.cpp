// Arena pages kept across resets and zeroed in place for the next boot.
#include <ArenaRecycler.h>
#include <Machine.h>
#include <Library/Addr32Lib.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

using namespace Host;

namespace {

bool Mapped(const void *Page) {
  unsigned char Resident = 0;
  void *Aligned = reinterpret_cast<void *>(uintptr_t(Page) & ~uintptr_t(0xFFF));
  return mincore(Aligned, 0x1000, &Resident) == 0 && (Resident & 1) != 0;
}

// Allocates Pages pages, fills them with Value and returns them.
uint8_t *Filled(size_t Pages, uint8_t Value) {
  auto *P = static_cast<uint8_t *>(HostAllocatePages(Pages));
  if (P != nullptr) std::memset(P, Value, Pages * 0x1000);
  return P;
}

// True when the host may read the byte: a write(2) of it from a closed page
// fails with EFAULT instead of faulting. The raw call keeps the sanitizer's
// interceptor from checking the byte's poisoning first.
bool Readable(const void *Byte) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return false;
  long Written = syscall(SYS_write, Pipe[1], Byte, 1);
  close(Pipe[0]);
  close(Pipe[1]);
  return Written == 1;
}

}  // namespace

TEST(ArenaRecycler, KeepsThePagesAndZeroesThemForTheNextBoot) {
  Machine &M = Machine::Create(BoardProfile::Default());
  uint8_t *First = nullptr;
  {
    ArenaRecycler Recycler(M);
    EXPECT_TRUE(ArenaPagesKept());
    First = Filled(8, 0x5A);
    ASSERT_NE(First, nullptr);
    M.Reset(ResetKind::PowerOn);
    EXPECT_TRUE(Mapped(First)) << "the reset handed the page back";
    EXPECT_GE(Recycler.Scrub(), 8 * 0x1000u);
    // The next boot gets the same pages, zeroed as a fresh machine's.
    uint8_t *Again = static_cast<uint8_t *>(HostAllocatePages(8));
    ASSERT_EQ(Again, First);
    for (size_t I = 0; I < 8 * 0x1000; I++) ASSERT_EQ(Again[I], 0) << "byte " << I;
    EXPECT_TRUE(Mapped(Again));
    // Scrubbing with an allocation live would wipe memory in use.
    EXPECT_THROW(Recycler.Scrub(), std::logic_error);
    M.Reset(ResetKind::PowerOn);
  }
  // Without a recycler the reset hands the pages back, as before.
  EXPECT_FALSE(ArenaPagesKept());
  EXPECT_FALSE(Mapped(First));
  ASSERT_EQ(Filled(1, 0x77), First);
  M.Reset(ResetKind::PowerOn);
  EXPECT_FALSE(Mapped(First));
}

TEST(ArenaRecycler, HandsBackThePagesAboveTheLimit) {
  Machine &M = Machine::Create(BoardProfile::Default());
  ArenaRecycler Recycler(M, 4 * 0x1000);
  uint8_t *Big = Filled(16, 0x33);
  ASSERT_NE(Big, nullptr);
  M.Reset(ResetKind::PowerOn);
  EXPECT_EQ(Recycler.Scrub(), 4 * 0x1000u);
  EXPECT_TRUE(Mapped(Big + 3 * 0x1000));
  EXPECT_FALSE(Mapped(Big + 4 * 0x1000));
  EXPECT_FALSE(Mapped(Big + 15 * 0x1000));
  // Above the window the memory reads zero again too.
  ASSERT_EQ(HostAllocatePages(16), Big);
  for (size_t Page = 0; Page < 16; Page++) EXPECT_EQ(Big[Page * 0x1000 + 7], 0) << "page " << Page;
  M.Reset(ResetKind::PowerOn);
}

// Free pages are closed in an arena without a recycler; a recycler leaves them
// open (poisoned in the sanitizer build) while it keeps them, since changing
// the protection of every page a boot hands out and takes back would cost more
// than the boot, and closes them again when it ends.
TEST(ArenaRecycler, FreePagesStayOpenWhileItKeepsThemAndCloseWhenItEnds) {
  Machine &M = Machine::Create(BoardProfile::Default());
  uint8_t *Page = Filled(1, 0x11);
  ASSERT_NE(Page, nullptr);
  HostFreePages(Page, 1);
  EXPECT_FALSE(Readable(Page)) << "a freed page of the arena is closed";
  {
    ArenaRecycler Recycler(M);
    EXPECT_TRUE(Readable(Page)) << "the recycler leaves free pages open";
    ASSERT_EQ(Filled(1, 0x22), Page);
    HostFreePages(Page, 1);
    EXPECT_TRUE(Readable(Page)) << "a page freed under the recycler stays open";
    M.Reset(ResetKind::PowerOn);
    Recycler.Scrub();
    EXPECT_TRUE(Readable(Page));
  }
  EXPECT_FALSE(Readable(Page)) << "without the recycler free pages are closed again";
  ASSERT_EQ(Filled(1, 0x33), Page);
  EXPECT_TRUE(Readable(Page));
  M.Reset(ResetKind::PowerOn);
}
