/** @file
  The allocation arena: host memory mapped at fixed addresses below 2 GB so
  that pool and page allocations have real 32-bit addresses; a page allocator
  with an 8-byte-aligned pool on top, named sub-ranges (SMRAM) and failure
  injection.

  The main range's free pages are inaccessible in every build: a touch of one
  is a use of free memory, stopped where it happens (see the memory guard).
  In the sanitizer build the arena also tells the sanitizer which bytes a
  module may touch inside pages it owns: free pool space, freed blocks and a
  red zone on each side of every pool block are poisoned, as are the free
  pages of the named sub-ranges, so an overflow of a pool block or a use
  after free is reported where it happens. The layout of pool blocks changes
  only in that build (the red zones take space).

  Pages carry the memory types a real memory map gives them (pool of one
  type on pages of its own). Once the firmware hands memory over to the
  operating system, its boot-services and loader memory is watched with the
  free pages while an SMI runs: an SMM write into it is named.
**/
#include <ArenaRecycler.h>
#include <Image.h>
#include <Machine.h>
#include <MemoryGuard.h>

#include <RuleViolations.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QX_ARENA_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ARENA_POISONING 1
#endif
#endif

#ifdef QX_ARENA_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace Host {

#ifdef QX_ARENA_POISONING
static constexpr uint64_t kRedZone = 16;  // before and after every pool block
static void Poison(uint64_t Address, uint64_t Bytes) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(Address), Bytes);
}
static void Unpoison(uint64_t Address, uint64_t Bytes) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(Address), Bytes);
}
#else
static constexpr uint64_t kRedZone = 0;
static void Poison(uint64_t, uint64_t) {}
static void Unpoison(uint64_t, uint64_t) {}
#endif
// In a sub-range, free space just past the highest page handed out is
// poisoned ahead of use, so running off the end of the last allocation is
// caught too; the range beyond has never been touched and is left alone
// (poisoning a whole range up front would cost every test its shadow). Kept
// per range base: how far the poisoning reaches only grows while the range
// lives, and poisoning free memory is always right.
static constexpr uint64_t kPoisonAhead = 0x100000;
static std::map<uint64_t, uint64_t> gPoisonedTo;

static constexpr uint64_t kPage = 0x1000;
// What a real platform gives the memory it uses itself and names no type for
// (its cores' records, the HOB list, PEI memory): boot-services data.
static constexpr uint32_t kBootMemoryType = EfiBootServicesData;

// ---- Free pages of the main range -------------------------------------------------------------
// The main range keeps its free pages PROT_NONE: allocating a run opens it,
// freeing it closes it again, so that the cost is the allocation's, never the
// free memory's. The sanitizer's poisoning is not used for them (its check of
// a poisoned byte would come before the protection).
// While an SMI runs the free pages are watched (Arena::WatchFreeWrites): a
// read opens a page for reads, a write is noted (SMM wrote free memory) and
// opens it; at the end of the SMI the pages it touched that are still free
// close again. A page SMM wrote stays readable then, so that what was written
// can still be looked at; the next write to it faults again.
static const MemoryRange *gFreeGuarded = nullptr;
static bool gWatching = false;
// The free pages SMM wrote, left readable; a reset closes them with the rest.
// Past the bound a reset closes the whole range instead.
static constexpr size_t kMaxLeftReadable = 1024;
static std::vector<uint64_t> gLeftReadable;
static bool gLeftReadableOverflowed = false;
// How far the main range's pool chunks reach (the poisoning a reset takes back).
static uint64_t gMainPoolTo = 0;

// Memory types (EFI_MEMORY_TYPE) that belong to the operating system once
// the firmware handed memory over: loader and boot-services code and data.
static bool OsOwnedType(uint32_t Type) {
  return Type == EfiLoaderCode || Type == EfiLoaderData || Type == EfiBootServicesCode || Type == EfiBootServicesData;
}
static const char *OsOwnedTypeName(uint32_t Type) {
  switch (Type) {
    case EfiLoaderCode: return "loader code";
    case EfiLoaderData: return "loader data";
    case EfiBootServicesCode: return "boot-services code";
    case EfiBootServicesData: return "boot-services data";
    default: return "memory";
  }
}

// While an SMI runs after the hand-over, the main range's memory the
// operating system owns is read-only and claimed with the free pages, so
// that a write is let through and noted as theirs are.
static const MemoryRange *gOsGuarded = nullptr;

static bool FreePageClaim(uint64_t Address) {
  const MemoryRange *Range = gFreeGuarded;
  if (Range != nullptr && Range->IsFree(Address)) return true;
  return gOsGuarded != nullptr && OsOwnedType(gOsGuarded->PageType(Address));
}

static void ProtectPages(uint64_t Address, uint64_t Bytes, int Protection) {
  if (mprotect(reinterpret_cast<void *>(Address), Bytes, Protection) != 0) {
    fprintf(stderr, "host machine: cannot change the protection of the arena at 0x%llx (0x%llx bytes)\n",
            (unsigned long long)Address, (unsigned long long)Bytes);
    abort();
  }
}

static void PoisonAhead(uint64_t Base, uint64_t Size, uint64_t End) {
  uint64_t &To = gPoisonedTo.try_emplace(Base, Base).first->second;
  To = std::min(std::max(To, Base), Base + Size);
  if (End <= To) {
    return;
  }
  uint64_t Target = std::min(End + kPoisonAhead, Base + Size);
  Poison(To, Target - To);
  To = Target;
}

// A sub-range going away leaves no poisoning behind: its memory is free pages
// of the main range (or unmapped) again.
static void ForgetPoison(uint64_t Base, uint64_t Size) {
  auto Reach = gPoisonedTo.find(Base);
  if (Reach == gPoisonedTo.end()) return;
  if (Reach->second > Base) Unpoison(Base, std::min(Reach->second, Base + Size) - Base);
  gPoisonedTo.erase(Reach);
}

// The main range's poisoning inside pages it handed out (pool chunks, red
// zones, what a test poisoned in its own pages), taken back before those
// pages become free pages, which are never poisoned.
static void UnpoisonOwned(uint64_t Base, uint64_t Size, const std::map<uint64_t, uint64_t> &Allocated,
                          const std::map<uint64_t, uint64_t> &PoolBig) {
  if (gMainPoolTo > Base) Unpoison(Base, std::min(gMainPoolTo, Base + Size) - Base);
  gMainPoolTo = Base;
  for (auto &[Address, Pages] : Allocated) Unpoison(Address, Pages * kPage);
  for (auto &[Address, Pages] : PoolBig) Unpoison(Address, Pages * kPage);
}

static constexpr uint64_t kPoolChunkPages = 16;       // pool grows by 64 KB
static constexpr uint64_t kPoolBigThreshold = 0x8000; // larger pool requests take whole pages
static constexpr uint8_t kFreedPattern = 0xAF;        // freed memory is poisoned

MemoryRange::MemoryRange(std::string Name, uint64_t Base, uint64_t Size)
    : mName(std::move(Name)), mBase(Base), mSize(Size) {
  Reset();
}

void MemoryRange::Reset() {
  // Everything handed out so far is free again.
  if (gFreeGuarded == this) {
    if (gWatching) {
      MemoryGuard::Get().WatchFreePages(false);
      gWatching = false;
    }
    MemoryGuard::Get().TakeTouchedPages();
    UnpoisonOwned(mBase, mSize, mAllocated, mPoolBig);
    CloseOpenPages();
  } else {
    auto Reach = gPoisonedTo.find(mBase);
    if (Reach != gPoisonedTo.end() && Reach->second > mBase) {
      Poison(mBase, std::min(Reach->second, mBase + mSize) - mBase);
    }
  }
  mFree.clear();
  mAllocated.clear();
  mPoolFree.clear();
  mPoolChunks.clear();
  mTypes.clear();
  mPoolLive.clear();
  mPoolBig.clear();
  mFree[mBase] = mSize / kPage;
  mPageFailAt = mPoolFailAt = 0;
  mPageFailAll = mPoolFailAll = false;
}

// Closes what is open of the main range before it is all free again: the
// pages between its free runs (everything handed out) and the free pages SMM
// left readable. Only those: protecting the whole gigabyte would cost every
// reset a walk of every page the host ever mapped there.
void MemoryRange::CloseOpenPages() {
  if (gLeftReadableOverflowed) {
    ProtectPages(mBase, mSize, PROT_NONE);
  } else {
    uint64_t At = mBase;
    for (auto &[Address, Pages] : mFree) {
      if (Address > At) ProtectPages(At, Address - At, PROT_NONE);
      At = Address + Pages * kPage;
    }
    if (At < mBase + mSize) ProtectPages(At, mBase + mSize - At, PROT_NONE);
    for (uint64_t Page : gLeftReadable) {
      if (IsFree(Page)) ProtectPages(Page, kPage, PROT_NONE);
    }
  }
  gLeftReadable.clear();
  gLeftReadableOverflowed = false;
}

bool MemoryRange::Contains(const void *Buffer, size_t Length) const {
  uint64_t A = uint64_t(uintptr_t(Buffer));
  return A >= mBase && Length <= mSize && A - mBase <= mSize - Length;
}

bool MemoryRange::InjectPageFailure() {
  if (mPageFailAll) {
    return true;
  }
  if (mPageFailAt != 0 && --mPageFailAt == 0) {
    return true;
  }
  return false;
}

bool MemoryRange::InjectPoolFailure() {
  if (mPoolFailAll) {
    return true;
  }
  if (mPoolFailAt != 0 && --mPoolFailAt == 0) {
    return true;
  }
  return false;
}

uint64_t MemoryRange::TakePages(size_t Pages) {
  for (auto It = mFree.begin(); It != mFree.end(); ++It) {
    if (It->second >= Pages) {
      uint64_t Address = It->first;
      uint64_t Left = It->second - Pages;
      mFree.erase(It);
      if (Left != 0) {
        mFree[Address + Pages * kPage] = Left;
      }
      if (gFreeGuarded == this) {
        ProtectPages(Address, Pages * kPage, PROT_READ | PROT_WRITE);
      } else {
        PoisonAhead(mBase, mSize, Address + Pages * kPage);
      }
      return Address;
    }
  }
  return 0;
}

void MemoryRange::GivePages(uint64_t Address, size_t Pages) {
  SetPageType(Address, Pages, kUntyped);
  Unpoison(Address, Pages * kPage);
  memset(reinterpret_cast<void *>(Address), kFreedPattern, Pages * kPage);
  if (gFreeGuarded == this) {
    ProtectPages(Address, Pages * kPage, PROT_NONE);
  } else {
    Poison(Address, Pages * kPage);
  }
  auto [It, Inserted] = mFree.emplace(Address, Pages);
  // Merge with the following and the preceding free run.
  auto Next = std::next(It);
  if (Next != mFree.end() && It->first + It->second * kPage == Next->first) {
    It->second += Next->second;
    mFree.erase(Next);
  }
  if (It != mFree.begin()) {
    auto Prev = std::prev(It);
    if (Prev->first + Prev->second * kPage == It->first) {
      Prev->second += It->second;
      mFree.erase(It);
    }
  }
}

void *MemoryRange::AllocatePages(size_t Pages) {
  if (Pages == 0 || Pages > mSize / kPage || InjectPageFailure()) {
    return nullptr;
  }
  uint64_t Address = TakePages(Pages);
  if (Address == 0) {
    return nullptr;
  }
  mAllocated[Address] = Pages;
  Unpoison(Address, Pages * kPage);
  SetPageType(Address, Pages, mDefaultType);
  return reinterpret_cast<void *>(Address);
}

void *MemoryRange::AllocatePagesAt(uint64_t Address, size_t Pages) {
  if (InjectPageFailure()) {
    return nullptr;
  }
  void *Memory = CarveAt(Address, Pages);
  if (Memory != nullptr) SetPageType(Address, Pages, mDefaultType);
  return Memory;
}

void MemoryRange::SetPageType(uint64_t Address, size_t Pages, uint32_t Type) {
  const uint64_t End = Address + Pages * kPage;
  // Cut the runs that overlap [Address, End), keeping their parts outside it.
  auto It = mTypes.lower_bound(Address);
  if (It != mTypes.begin()) {
    auto Before = std::prev(It);
    const uint64_t BeforeEnd = Before->first + Before->second.first * kPage;
    if (BeforeEnd > Address) {
      Before->second.first = (Address - Before->first) / kPage;
      if (BeforeEnd > End) mTypes[End] = {(BeforeEnd - End) / kPage, Before->second.second};
      if (Before->second.first == 0) mTypes.erase(Before);
    }
  }
  for (It = mTypes.lower_bound(Address); It != mTypes.end() && It->first < End;) {
    const uint64_t RunEnd = It->first + It->second.first * kPage;
    const uint32_t RunType = It->second.second;
    It = mTypes.erase(It);
    if (RunEnd > End) {
      mTypes[End] = {(RunEnd - End) / kPage, RunType};
      break;
    }
  }
  if (Type != kUntyped && Pages != 0) mTypes[Address] = {Pages, Type};
}

uint32_t MemoryRange::PageType(uint64_t Address) const {
  auto It = mTypes.upper_bound(Address);
  if (It == mTypes.begin()) return kUntyped;
  --It;
  return Address - It->first < It->second.first * kPage ? It->second.second : kUntyped;
}

std::vector<MemoryRange::TypedRun> MemoryRange::TypedRuns() const {
  std::vector<TypedRun> Runs;
  Runs.reserve(mTypes.size());
  for (auto &[Address, Run] : mTypes) Runs.push_back({Address, Run.first, Run.second});
  return Runs;
}

uint32_t MemoryRange::PoolTypeOf(uint64_t Address) const {
  auto It = mPoolChunks.upper_bound(Address);
  if (It == mPoolChunks.begin()) return kUntyped;
  --It;
  return Address - It->first < kPoolChunkPages * kPage ? It->second : kUntyped;
}

void *MemoryRange::CarveAt(uint64_t Address, size_t Pages) {
  if (Pages == 0 || (Address & (kPage - 1)) != 0 || Address < mBase || Pages > mSize / kPage ||
      Address - mBase > mSize - Pages * kPage) {
    return nullptr;
  }
  auto It = mFree.upper_bound(Address);
  if (It == mFree.begin()) {
    return nullptr;
  }
  --It;
  uint64_t RunStart = It->first, RunPages = It->second;
  uint64_t End = Address + Pages * kPage;
  if (End > RunStart + RunPages * kPage) {
    return nullptr;
  }
  mFree.erase(It);
  if (Address > RunStart) {
    mFree[RunStart] = (Address - RunStart) / kPage;
  }
  if (RunStart + RunPages * kPage > End) {
    mFree[End] = (RunStart + RunPages * kPage - End) / kPage;
  }
  mAllocated[Address] = Pages;
  // Free space up to the run is poisoned first, so that the poisoning ahead
  // of later allocations never reaches back over this run.
  if (gFreeGuarded == this) {
    ProtectPages(Address, Pages * kPage, PROT_READ | PROT_WRITE);
  } else {
    PoisonAhead(mBase, mSize, End);
  }
  Unpoison(Address, Pages * kPage);
  return reinterpret_cast<void *>(Address);
}

bool MemoryRange::FreePages(void *Memory, size_t Pages) {
  uint64_t Address = uint64_t(uintptr_t(Memory));
  if (Pages == 0 || (Address & (kPage - 1)) != 0 || !Contains(Memory, Pages * kPage)) {
    return false;
  }
  uint64_t End = Address + Pages * kPage;
  // The range must be covered by allocated runs without gaps (a part of a run may be freed).
  auto It = mAllocated.upper_bound(Address);
  if (It == mAllocated.begin()) {
    return false;
  }
  --It;
  uint64_t Cursor = Address;
  for (auto Scan = It; Cursor < End; ++Scan) {
    if (Scan == mAllocated.end() || Scan->first > Cursor || Scan->first + Scan->second * kPage <= Cursor) {
      return false;
    }
    Cursor = Scan->first + Scan->second * kPage;
  }
  // Cut the runs.
  while (It != mAllocated.end() && It->first < End) {
    uint64_t RunStart = It->first, RunEnd = It->first + It->second * kPage;
    It = mAllocated.erase(It);
    if (RunStart < Address) {
      mAllocated[RunStart] = (Address - RunStart) / kPage;
    }
    if (RunEnd > End) {
      mAllocated[End] = (RunEnd - End) / kPage;
    }
  }
  GivePages(Address, Pages);
  return true;
}

void *MemoryRange::AllocatePool(size_t Size) { return AllocatePool(Size, mDefaultType); }

void *MemoryRange::AllocatePool(size_t Size, uint32_t Type) {
  if (Size > mSize || InjectPoolFailure()) {
    return nullptr;
  }
  uint64_t Bytes = Size == 0 ? 8 : (uint64_t(Size) + 7) & ~7ull;
  if (Bytes > kPoolBigThreshold) {
    // Whole pages, page aligned; the red zone is the rest of the last page
    // (and one more page when the block fills its pages).
    uint64_t Pages = (Bytes + kRedZone + kPage - 1) / kPage;
    uint64_t Address = TakePages(Pages);
    if (Address == 0) {
      return nullptr;
    }
    mPoolBig[Address] = Pages;
    mPoolLive[Address] = Bytes;
    SetPageType(Address, Pages, Type);
    Poison(Address, Pages * kPage);
    Unpoison(Address, Size);
    return reinterpret_cast<void *>(Address);
  }
  uint64_t Block = Bytes + 2 * kRedZone;
  std::map<uint64_t, uint64_t> &PoolFree = mPoolFree[Type];
  auto Fit = PoolFree.end();
  for (auto It = PoolFree.begin(); It != PoolFree.end(); ++It) {
    if (It->second >= Block && (Fit == PoolFree.end() || It->second < Fit->second)) {
      Fit = It;
      if (It->second == Block) {
        break;
      }
    }
  }
  if (Fit == PoolFree.end()) {
    uint64_t Chunk = TakePages(kPoolChunkPages);
    if (Chunk == 0) {
      return nullptr;
    }
    Poison(Chunk, kPoolChunkPages * kPage);
    if (gFreeGuarded == this) gMainPoolTo = std::max(gMainPoolTo, Chunk + kPoolChunkPages * kPage);
    mPoolChunks[Chunk] = Type;
    SetPageType(Chunk, kPoolChunkPages, Type);
    Fit = PoolFree.emplace(Chunk, kPoolChunkPages * kPage).first;
  }
  uint64_t Start = Fit->first;
  uint64_t Left = Fit->second - Block;
  PoolFree.erase(Fit);
  if (Left != 0) {
    PoolFree[Start + Block] = Left;
  }
  uint64_t Address = Start + kRedZone;
  mPoolLive[Address] = Bytes;
  // Exactly the bytes asked for: one byte past the request is already an overflow.
  Unpoison(Address, Size);
  return reinterpret_cast<void *>(Address);
}

bool MemoryRange::FreePool(void *Buffer) {
  uint64_t Address = uint64_t(uintptr_t(Buffer));
  auto Live = mPoolLive.find(Address);
  if (Live == mPoolLive.end()) {
    return false;
  }
  uint64_t Bytes = Live->second;
  mPoolLive.erase(Live);
  auto Big = mPoolBig.find(Address);
  if (Big != mPoolBig.end()) {
    uint64_t Pages = Big->second;
    mPoolBig.erase(Big);
    GivePages(Address, Pages);
    return true;
  }
  Unpoison(Address, Bytes);
  memset(Buffer, kFreedPattern, Bytes);
  Poison(Address - kRedZone, Bytes + 2 * kRedZone);
  // Back into the free space of its chunk's type; chunks of one type may
  // lie side by side, and their free space merges as one chunk's does.
  std::map<uint64_t, uint64_t> &PoolFree = mPoolFree[PoolTypeOf(Address)];
  auto [It, Inserted] = PoolFree.emplace(Address - kRedZone, Bytes + 2 * kRedZone);
  auto Next = std::next(It);
  if (Next != PoolFree.end() && It->first + It->second == Next->first) {
    It->second += Next->second;
    PoolFree.erase(Next);
  }
  if (It != PoolFree.begin()) {
    auto Prev = std::prev(It);
    if (Prev->first + Prev->second == It->first) {
      Prev->second += It->second;
      PoolFree.erase(It);
    }
  }
  return true;
}

size_t MemoryRange::PoolSize(const void *Buffer) const {
  auto It = mPoolLive.find(uint64_t(uintptr_t(Buffer)));
  return It == mPoolLive.end() ? 0 : size_t(It->second);
}

bool MemoryRange::IsFree(uint64_t Address) const {
  auto It = mFree.upper_bound(Address);
  if (It == mFree.begin()) return false;
  --It;
  return Address - It->first < It->second * kPage;
}

size_t MemoryRange::FreePageCount() const {
  size_t Count = 0;
  for (auto &[Address, Pages] : mFree) {
    Count += Pages;
  }
  return Count;
}

// ---- Arena --------------------------------------------------------------------------------

static void MapFixed(uint64_t Base, uint64_t Size, int Protection, const char *What) {
  void *P = mmap(reinterpret_cast<void *>(Base), Size, Protection,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (P == MAP_FAILED || P != reinterpret_cast<void *>(Base)) {
    fprintf(stderr, "host machine: cannot map the %s at 0x%llx (size 0x%llx): the range is taken\n", What,
            (unsigned long long)Base, (unsigned long long)Size);
    abort();
  }
}

Arena::Arena() {
  // Free pages are never accessible: the whole arena starts closed.
  MapFixed(kArenaBase, kArenaSize, PROT_NONE, "allocation arena");
  // The handle window is never memory; reserving it keeps host objects out.
  MapFixed(kAddr32WindowBase, kAddr32WindowSize, PROT_NONE, "32-bit handle window");
  mMain = std::make_unique<MemoryRange>("arena", kArenaBase, kArenaSize);
  mMain->SetDefaultType(kBootMemoryType);
  gFreeGuarded = mMain.get();
  gMainPoolTo = kArenaBase;
  MemoryGuard::Get().GuardFreePages(FreePageClaim);
}

Arena::~Arena() {
  MemoryGuard &Guard = MemoryGuard::Get();
  Guard.WatchFreePages(false);
  gWatching = false;
  gOsGuarded = nullptr;
  Guard.GuardFreePages(nullptr);
  Guard.TakeTouchedPages();
  while (!mMapped.empty()) Unmap(mMapped.begin()->first);
  // The next arena at this place starts with no poisoning.
  for (auto &[Name, Range] : mRanges) ForgetPoison(Range->Base(), Range->Size());
  UnpoisonOwned(mMain->mBase, mMain->mSize, mMain->mAllocated, mMain->mPoolBig);
  ForgetPoison(mMain->mBase, mMain->mSize);
  gFreeGuarded = nullptr;
  munmap(reinterpret_cast<void *>(kArenaBase), kArenaSize);
  munmap(reinterpret_cast<void *>(kAddr32WindowBase), kAddr32WindowSize);
}

MemoryRange &Arena::CreateRange(const std::string &Name, uint64_t Size) {
  auto It = mRanges.find(Name);
  if (It != mRanges.end()) {
    return *It->second;
  }
  uint64_t Pages = (Size + kPage - 1) / kPage;
  // Sub-ranges come from the top of the arena, away from ordinary allocations.
  uint64_t Top = kArenaBase + kArenaSize;
  for (auto &[N, R] : mRanges) {
    if (mMapped.count(N) == 0) Top = std::min(Top, R->Base());
  }
  void *Memory = Pages * kPage < Top - kArenaBase ? mMain->CarveAt(Top - Pages * kPage, Pages) : nullptr;
  if (Memory == nullptr) {
    fprintf(stderr, "host machine: cannot carve the %s range (0x%llx bytes) out of the arena\n", Name.c_str(),
            (unsigned long long)Size);
    abort();
  }
  auto Range = std::make_unique<MemoryRange>(Name, uint64_t(uintptr_t(Memory)), Pages * kPage);
  MemoryRange &Ref = *Range;
  mRanges[Name] = std::move(Range);
  return Ref;
}

MemoryRange *Arena::MapRange(const std::string &Name, uint64_t Base, uint64_t Size) {
  auto Known = mMapped.find(Name);
  if (Known != mMapped.end()) {
    MemoryRange &R = *mRanges.at(Name);
    if (R.Base() == Base && R.Size() == std::min(Size, kHostMemoryTop - std::min(Base, kHostMemoryTop))) return &R;
    Unmap(Name);
  } else if (mRanges.count(Name) != 0) {
    return nullptr;  // a sub-range of the main range has that name
  }
  if ((Base & (kPage - 1)) != 0 || (Size & (kPage - 1)) != 0 || Size == 0 || Base >= kHostMemoryTop) return nullptr;
  uint64_t End = std::min(Base + Size, kHostMemoryTop);
  auto Overlaps = [&](uint64_t OtherBase, uint64_t OtherSize) { return Base < OtherBase + OtherSize && OtherBase < End; };
  if (Overlaps(kArenaBase, kArenaSize) || Overlaps(kAddr32WindowBase, kAddr32WindowSize)) return nullptr;
  for (auto &[N, Place] : mMapped) {
    if (Overlaps(Place.first, Place.second)) return nullptr;
  }
  void *P = mmap(reinterpret_cast<void *>(Base), End - Base, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (P == MAP_FAILED) return nullptr;
  if (P != reinterpret_cast<void *>(Base)) {
    munmap(P, End - Base);
    return nullptr;
  }
  mMapped[Name] = {Base, End - Base};
  auto Range = std::make_unique<MemoryRange>(Name, Base, End - Base);
  MemoryRange *Made = Range.get();
  mRanges[Name] = std::move(Range);
  return Made;
}

void Arena::Unmap(const std::string &Name) {
  auto It = mMapped.find(Name);
  if (It == mMapped.end()) return;
  auto [Base, Size] = It->second;
  MemoryGuard::Get().ReleaseWithin(Base, Size);
  // Leave no poisoning behind for whatever the host maps there next.
  Unpoison(Base, Size);
  gPoisonedTo.erase(Base);
  mRanges.erase(Name);
  mMapped.erase(It);
  munmap(reinterpret_cast<void *>(Base), Size);
}

void Arena::ReleaseGuards() {
  MemoryGuard::Get().ReleaseWithin(kArenaBase, kArenaSize);
  for (auto &[Name, Place] : mMapped) MemoryGuard::Get().ReleaseWithin(Place.first, Place.second);
}

MemoryRange *Arena::FindRange(const std::string &Name) {
  auto It = mRanges.find(Name);
  return It == mRanges.end() ? nullptr : It->second.get();
}

bool Arena::Contains(const void *Buffer, size_t Length) const { return mMain->Contains(Buffer, Length); }

// Changes the protection of the main range's memory the operating system
// owns (adjacent runs at once).
static void ProtectOsOwned(const MemoryRange &Main, int Protection) {
  uint64_t From = 0, To = 0;
  for (const MemoryRange::TypedRun &Run : Main.TypedRuns()) {
    if (!OsOwnedType(Run.Type)) continue;
    if (Run.Address != To) {
      if (To > From) ProtectPages(From, To - From, Protection);
      From = Run.Address;
    }
    To = Run.Address + Run.Pages * kPage;
  }
  if (To > From) ProtectPages(From, To - From, Protection);
}

void Arena::WatchFreeWrites(bool On) {
  MemoryGuard &Guard = MemoryGuard::Get();
  if (On) {
    if (mWatchDepth++ > 0 || gWatching) return;
    gWatching = true;
    Guard.WatchFreePages(true);
    if (mHandedOver) {
      ProtectOsOwned(*mMain, PROT_READ);
      gOsGuarded = mMain.get();
    }
    return;
  }
  if (mWatchDepth == 0 || --mWatchDepth > 0 || !gWatching) return;
  Guard.WatchFreePages(false);
  gWatching = false;
  if (gOsGuarded != nullptr) {
    gOsGuarded = nullptr;
    ProtectOsOwned(*mMain, PROT_READ | PROT_WRITE);
  }
  // Close what the watch opened (a page allocated meanwhile is no longer free).
  bool Overflowed = false;
  for (uint64_t Touched : Guard.TakeTouchedPages(&Overflowed)) {
    uint64_t Page = Touched & ~(kPage - 1);
    if (!mMain->IsFree(Page)) continue;
    bool Written = (Touched & 1) != 0;
    ProtectPages(Page, kPage, Written ? PROT_READ : PROT_NONE);
    if (!Written) continue;
    if (gLeftReadable.size() < kMaxLeftReadable) {
      gLeftReadable.push_back(Page);
    } else {
      gLeftReadableOverflowed = true;
    }
  }
  if (Overflowed) {
    for (auto &[Address, Pages] : mMain->mFree) ProtectPages(Address, Pages * kPage, PROT_NONE);
  }
}

void Arena::CloseFreePages(bool Close) {
  MemoryRange &Main = *mMain;
  if (Close == (gFreeGuarded == &Main)) return;
  uint64_t Reach = Main.mBase;
  if (!Close) {
    // Poisoned as far as the highest page handed out and a little beyond,
    // as PoisonAhead keeps it from here on.
    for (auto &[Address, Pages] : Main.mAllocated) Reach = std::max(Reach, Address + Pages * kPage);
    for (auto &[Address, Pages] : Main.mPoolBig) Reach = std::max(Reach, Address + Pages * kPage);
    Reach = std::min(Reach + kPoisonAhead, Main.mBase + Main.mSize);
    MemoryGuard::Get().GuardFreePages(nullptr);
    gFreeGuarded = nullptr;
    gPoisonedTo[Main.mBase] = Reach;
  } else {
    auto Poisoned = gPoisonedTo.find(Main.mBase);
    if (Poisoned != gPoisonedTo.end()) Reach = Poisoned->second;
  }
  for (auto &[Address, Pages] : Main.mFree) {
    uint64_t Below = Address < Reach ? std::min(Pages * kPage, Reach - Address) : 0;
    if (Close) {
      Unpoison(Address, Below);
      ProtectPages(Address, Pages * kPage, PROT_NONE);
    } else {
      ProtectPages(Address, Pages * kPage, PROT_READ | PROT_WRITE);
      Poison(Address, Below);
    }
  }
  if (Close) {
    gPoisonedTo.erase(Main.mBase);
    gFreeGuarded = &Main;
    MemoryGuard::Get().GuardFreePages(FreePageClaim);
  }
}

void Arena::ZeroFree(uint64_t Address, uint64_t Bytes) {
  // Only a recycled arena zeroes its free pages, and it keeps them open.
  Unpoison(Address, Bytes);
  memset(reinterpret_cast<void *>(Address), 0, Bytes);
  Poison(Address, Bytes);
}

std::vector<uint64_t> Arena::TakeFreeWrites(size_t *Dropped) {
  std::vector<uint64_t> From;
  std::vector<uint64_t> Writes = MemoryGuard::Get().TakeWatchedWrites(Dropped, &From);
  std::vector<uint64_t> Free;
  for (size_t Index = 0; Index < Writes.size(); ++Index) {
    const uint64_t Address = Writes[Index];
    const uint32_t Type = mMain->PageType(Address);
    if (!mHandedOver || !OsOwnedType(Type)) {
      Free.push_back(Address);
      continue;
    }
    // Who wrote: the image whose code made the store, when it is one.
    std::string By;
    Dl_info Info{};
    if (From[Index] != 0 && dladdr(reinterpret_cast<void *>(From[Index]), &Info) != 0 && Info.dli_fname != nullptr) {
      // A loaded image by its module's name (its object is a copy with no name of its own).
      std::string Name = LoadedImageNameAt(reinterpret_cast<void *>(From[Index]));
      if (Name.empty()) {
        const char *Slash = std::strrchr(Info.dli_fname, '/');
        Name = Slash != nullptr ? Slash + 1 : Info.dli_fname;
        Name = Name.substr(0, Name.find('.'));
      }
      By = " (by code in " + Name + ")";
    }
    char Text[160];
    std::snprintf(Text, sizeof Text, "SMM wrote %s at 0x%llX after ExitBootServices: memory the operating system owns",
                  OsOwnedTypeName(Type), static_cast<unsigned long long>(Address));
    ReportRuleViolation(Text + By);
  }
  return Free;
}

void Arena::HandOverToOs() {
  mHandedOver = true;
  mMain->SetDefaultType(MemoryRange::kUntyped);
}

void Arena::SetBootPageType(const void *Address, size_t Pages, uint32_t Type) {
  if (!mHandedOver) mMain->SetPageType(uint64_t(uintptr_t(Address)), Pages, Type);
}

void Arena::Reset() {
  while (!mMapped.empty()) Unmap(mMapped.begin()->first);
  for (auto &[Name, Range] : mRanges) ForgetPoison(Range->Base(), Range->Size());
  mRanges.clear();
  mWatchDepth = 0;
  mHandedOver = false;
  mMain->Reset();
  mMain->SetDefaultType(kBootMemoryType);
  // Give the memory back to the host; it reads zero when touched again.
  if (!ArenaPagesKept()) madvise(reinterpret_cast<void *>(kArenaBase), kArenaSize, MADV_DONTNEED);
}

} // namespace Host
