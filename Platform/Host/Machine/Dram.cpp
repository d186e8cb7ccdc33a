/** @file
  Sparse simulated DRAM and the 32-bit handle map.
**/
#include <Machine.h>

#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Host {

static constexpr uint64_t kDramPage = 0x1000;

// Returns how many bytes of DRAM follow from Address to the end of its range, or 0 when Address is
// not DRAM. With mBelow at 0x80000000, address 0x7FFFF000 gives 0x1000. Machine's physical
// accesses clip their chunks with this, since Read and Write do no range check of their own.
uint64_t Dram::RunLength(uint64_t Address) const {
  if (Address < mBelow) {
    return mBelow - Address;
  }
  if (Address >= 0x100000000ull && Address - 0x100000000ull < mAbove) {
    return mAbove - (Address - 0x100000000ull);
  }
  return 0;
}

// Looks pages up with find rather than operator[], so reading memory that was never written
// allocates nothing.
void Dram::Read(uint64_t Address, void *Buffer, size_t Length) const {
  auto *Out = static_cast<uint8_t *>(Buffer);
  while (Length != 0) {
    uint64_t Page = Address / kDramPage;
    size_t In = size_t(Address % kDramPage);
    // Stops each copy at the page end, because neighbouring pages are separate host buffers.
    // Reading 0x20 bytes at 0x1FF0 takes 0x10 from page 1 and 0x10 from page 2.
    size_t Chunk = std::min<size_t>(Length, kDramPage - In);
    auto It = mPages.find(Page);
    if (It == mPages.end()) {
      memset(Out, 0, Chunk);  // never written: reads zero
    } else {
      memcpy(Out, It->second.get() + In, Chunk);
    }
    Out += Chunk;
    Address += Chunk;
    Length -= Chunk;
  }
}

void Dram::Write(uint64_t Address, const void *Buffer, size_t Length) {
  auto *In = static_cast<const uint8_t *>(Buffer);
  while (Length != 0) {
    uint64_t Page = Address / kDramPage;
    size_t Offset = size_t(Address % kDramPage);
    size_t Chunk = std::min<size_t>(Length, kDramPage - Offset);
    // Creates an empty slot on the first write to a page; the buffer behind it is allocated just
    // below.
    auto &Slot = mPages[Page];
    if (!Slot) {
      Slot = std::make_unique<uint8_t[]>(kDramPage);  // value-initialised: zero
    }
    memcpy(Slot.get() + Offset, In, Chunk);
    In += Chunk;
    Address += Chunk;
    Length -= Chunk;
  }
}

void Dram::Fill(uint64_t Address, size_t Length, uint8_t Value) {
  uint8_t Block[256];
  memset(Block, Value, sizeof Block);
  while (Length != 0) {
    size_t Chunk = std::min(Length, sizeof Block);
    Write(Address, Block, Chunk);
    Address += Chunk;
    Length -= Chunk;
  }
}

// ---- 32-bit handles ---------------------------------------------------------------------------

static constexpr uint64_t kGranule = 0x10000;

// Carries the pointer into the dl_iterate_phdr callback and the page-aligned bounds back out. End
// stays 0 when no loaded object contains the pointer.
struct ObjectSearch {
  uint64_t Pointer;
  uint64_t Start = 0, End = 0;
};

// Spans an object from its lowest to its highest PT_LOAD segment, gaps included. Returning 1 ends
// the iteration at the first match, and Low < High rejects an object without such segments.
static int FindObject(struct dl_phdr_info *Info, size_t, void *Context) {
  auto *Search = static_cast<ObjectSearch *>(Context);
  uint64_t Low = ~0ull, High = 0;
  for (int I = 0; I < Info->dlpi_phnum; I++) {
    const auto &Ph = Info->dlpi_phdr[I];
    if (Ph.p_type != PT_LOAD) {
      continue;
    }
    uint64_t Start = Info->dlpi_addr + Ph.p_vaddr;
    Low = std::min(Low, Start);
    High = std::max(High, Start + Ph.p_memsz);
  }
  if (Low < High && Search->Pointer >= Low && Search->Pointer < High) {
    Search->Start = Low & ~(kDramPage - 1);
    Search->End = (High + kDramPage - 1) & ~(kDramPage - 1);
    return 1;
  }
  return 0;
}

uint32_t Addr32Map::ToAddr32(const void *Pointer) {
  uint64_t P = uint64_t(uintptr_t(Pointer));
  if (P < 0x100000000ull) {
    return uint32_t(P);  // arena memory, NULL and low addresses are their own 32-bit address
  }
  // upper_bound gives the first run that starts above P, so the run before it is the only one that
  // can contain P. Runs never overlap, which the clipping below maintains.
  auto It = mByHost.upper_bound(P);
  if (It != mByHost.begin()) {
    const Run &R = std::prev(It)->second;
    if (P - R.Host < R.Size) {
      return uint32_t(R.Handle + (P - R.Host));
    }
  }
  // A new run: the whole loaded image when P is inside one, else P's granule.
  ObjectSearch Search{P};
  dl_iterate_phdr(FindObject, &Search);
  // The fallback is the 64 KB block around P: 0x7F0000012345 gives 0x7F0000010000 up to
  // 0x7F0000020000.
  uint64_t Start = P & ~(kGranule - 1), End = Start + kGranule;
  if (Search.End != 0) {
    bool Overlaps = false;
    for (auto &[H, R] : mByHost) {
      if (R.Host < Search.End && Search.Start < R.Host + R.Size) {
        Overlaps = true;
        break;
      }
    }
    // The whole image is taken only if no existing run touches it. Otherwise part of it already
    // has handles, and those must keep their meaning.
    if (!Overlaps) {
      Start = Search.Start;
      End = Search.End;
    }
  }
  // A granule may touch an existing run: map only the part that is new.
  It = mByHost.upper_bound(P);
  if (It != mByHost.end() && It->first < End) {
    End = It->first;
  }
  if (It != mByHost.begin()) {
    const Run &Prev = std::prev(It)->second;
    if (Prev.Host + Prev.Size > Start) {
      Start = Prev.Host + Prev.Size;
    }
  }
  // P is still inside the clipped range, because the lookup above found no run that holds it.
  uint64_t Size = End - Start;
  if (mNextHandle + Size > kAddr32WindowBase + kAddr32WindowSize) {
    fprintf(stderr, "host machine: the 32-bit handle window is full\n");
    abort();
  }
  // The handle keeps Start's offset within its page, and mNextHandle moves on in whole pages, so
  // two runs never share a handle page.
  Run R{Start, Size, mNextHandle + (Start & (kDramPage - 1))};
  mNextHandle += (Size + (Start & (kDramPage - 1)) + kDramPage - 1) & ~(kDramPage - 1);
  mByHost[R.Host] = R;
  mByHandle[R.Handle] = R;
  return uint32_t(R.Handle + (P - R.Host));
}

void *Addr32Map::ToPointer(uint32_t Address) const {
  uint64_t A = Address;
  // The unsigned subtraction wraps for an address below the window, so one comparison rejects both
  // sides. Such addresses are returned unchanged, the inverse of the low-address case in ToAddr32.
  if (A - kAddr32WindowBase >= kAddr32WindowSize) {
    return reinterpret_cast<void *>(uintptr_t(A));
  }
  auto It = mByHandle.upper_bound(A);
  // Inside the window, an address that belongs to no run gives nullptr, both before the first run
  // and past the end of the nearest one.
  if (It == mByHandle.begin()) {
    return nullptr;
  }
  const Run &R = std::prev(It)->second;
  if (A - R.Handle >= R.Size) {
    return nullptr;
  }
  return reinterpret_cast<void *>(uintptr_t(R.Host + (A - R.Handle)));
}

} // namespace Host
