/** @file
  Arena pages kept across resets and zeroed in place (see ArenaRecycler.h).
**/
#include <ArenaRecycler.h>
#include <Machine.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__clang__)
#define QX_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define QX_NO_COVERAGE
#endif

namespace Host {

namespace {

constexpr uint64_t kPage = 0x1000;
int gRecyclers = 0;

void HandBack() { madvise(reinterpret_cast<void *>(kArenaBase), kArenaSize, MADV_DONTNEED); }

}  // namespace

bool ArenaPagesKept() { return gRecyclers > 0; }

ArenaRecycler::ArenaRecycler(Machine &M, size_t KeepLimit)
    : mMachine(M), mResident(std::min<uint64_t>(std::max<uint64_t>(KeepLimit, kPage), kArenaSize) / kPage) {
  gRecyclers++;
  M.arena().CloseFreePages(false);
}

ArenaRecycler::~ArenaRecycler() {
  if (--gRecyclers == 0) {
    mMachine.arena().CloseFreePages(true);
    HandBack();
  }
}

// Not traced for a fuzzer's coverage: the scan is the recycler's, not the
// code under test's, and tracing its quarter million compares would cost more
// than the boot it cleans up after.
QX_NO_COVERAGE size_t ArenaRecycler::Scrub() {
  MemoryRange &Main = mMachine.arena().Main();
  if (Main.LivePoolAllocations() != 0 || Main.FreePageCount() * kPage != Main.Size()) {
    throw std::logic_error("the arena is scrubbed while it holds allocations");
  }
  // Above the kept window the pages go back to the host as without a
  // recycler: that walk skips what was never mapped, where mincore would
  // report every page of the gigabyte one by one.
  const uint64_t Window = mResident.size() * kPage;
  if (Window < kArenaSize) {
    madvise(reinterpret_cast<void *>(kArenaBase + Window), kArenaSize - Window, MADV_DONTNEED);
  }
  if (mincore(reinterpret_cast<void *>(kArenaBase), Window, mResident.data()) != 0) {
    HandBack();
    return 0;
  }
  // Runs of mapped pages, found eight pages at a time: a boot touches a few
  // hundred kilobytes of the window.
  mRuns.clear();
  size_t Mapped = 0;
  const size_t Pages = mResident.size();
  for (size_t Page = 0; Page < Pages;) {
    uint64_t Eight;
    if (Page % 8 == 0 && Page + 8 <= Pages) {
      std::memcpy(&Eight, &mResident[Page], 8);
      if ((Eight & 0x0101010101010101ull) == 0) {
        Page += 8;
        continue;
      }
    }
    if ((mResident[Page] & 1) == 0) {
      Page++;
      continue;
    }
    size_t End = Page + 1;
    while (End < Pages && (mResident[End] & 1) != 0) End++;
    mRuns.emplace_back(Page, End);
    Mapped += (End - Page) * kPage;
    Page = End;
  }
  for (const auto &[First, End] : mRuns) mMachine.arena().ZeroFree(kArenaBase + First * kPage, (End - First) * kPage);
  return Mapped;
}

}  // namespace Host
