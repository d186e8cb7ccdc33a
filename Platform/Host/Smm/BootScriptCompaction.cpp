/** @file
  The boot-script store keeps the script as long as one sleep needs it.

  The modules record their restores at every S3 entry (the S3 saves of the
  chipset, a changed SMI enable, each link-power request), so without help the
  script grows by a sleep's worth of entries each time and a long run of
  sleeps without a full boot would outgrow the reserved area. An entry
  appended after an earlier one with the same opcode, width and address
  replaces it wherever the replay's effect stays the same:

  - a run of entries (the one just appended and those right before it) that
    repeats, entry for entry, the run ending at an earlier identical entry is
    dropped, the earlier run keeping its place, when nothing between the two
    runs touches what the earlier run wrote: replaying the earlier run already
    left those registers as the new run would;
  - an entry that overrides the latest earlier one with its key (a write of
    the same bytes, or a read-modify-write whose masks leave nothing of the
    earlier one's effect) takes its place, when nothing between them depends
    on the order.

  "Touches" is judged by device, not only by address, since registers of one
  device may depend on each other (an index and its data, a bridge's bus
  numbers, a function's command register and its BARs): the I/O ports of one
  256-port block, the bytes of one 4 KB page of memory, and the configuration
  space of one PCI function (through the PCI opcodes or the memory-mapped
  window alike) count as one device; a write to a bridge's bus numbers
  touches every function below bus 0, and one to the configuration ports
  0xCF8-0xCFF every function. Across address
  spaces only a configuration entry next to an I/O entry outside 0xCF8-0xCFF
  is taken as independent, and only where the configuration entry stays in
  place (dropping its repeat); code dispatched by the script could touch
  anything, and a poll waits on what was written before it. Entries whose
  position a caller holds (inserted or labelled) are never dropped.
**/
#include "SmmCoreImpl.h"

#include <Machine.h>

#include <algorithm>
#include <cstring>

namespace Host {

namespace {

enum class Space { None, Io, Memory, Config };

struct Footprint {
  Space In = Space::None;
  uint64_t First = 0, Last = 0;  // bytes touched (Config: register offsets)
  uint64_t Device = 0;           // port block, page or bus/device/function
  bool BusNumbers = false;       // a bridge's bus-number registers (0x18-0x1B)
  bool ConfigPorts = false;      // the configuration ports 0xCF8-0xCFF
};

bool IsWrite(uint32_t OpCode) {
  switch (OpCode) {
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE:
    return true;
  default:
    return false;
  }
}

bool IsPoll(uint32_t OpCode) {
  return OpCode == EFI_BOOT_SCRIPT_IO_POLL_OPCODE || OpCode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE ||
         OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE;
}

// Entries that change no register: time passing and notes.
bool IsInert(uint32_t OpCode) {
  return OpCode == EFI_BOOT_SCRIPT_STALL_OPCODE || OpCode == EFI_BOOT_SCRIPT_INFORMATION_OPCODE;
}

bool IsReadWrite(uint32_t OpCode) {
  return OpCode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE || OpCode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE ||
         OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
}

uint64_t ElementBytes(uint32_t Width) { return 1ull << (Width & 3); }
bool RepeatsOneAddress(uint32_t Width) { return Width >= EfiBootScriptWidthFifoUint8; }  // FIFO and fill

Footprint ConfigFootprint(uint64_t Bus, uint64_t Device, uint64_t Function, uint64_t Register, uint64_t Bytes) {
  Footprint F;
  F.In = Space::Config;
  F.First = Register;
  F.Last = Register + Bytes - 1;
  F.Device = Bus << 8 | Device << 3 | Function;
  F.BusNumbers = F.First <= 0x1B && F.Last >= 0x18;
  return F;
}

Footprint FootprintOf(const QX_BOOT_SCRIPT_ENTRY &E) {
  Footprint F;
  if (!IsWrite(E.OpCode) && !IsPoll(E.OpCode)) return F;
  uint64_t Bytes = ElementBytes(E.Width);
  if (E.OpCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || E.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE ||
      E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
    if (!RepeatsOneAddress(E.Width)) Bytes *= E.Count == 0 ? 1 : E.Count;
  }
  switch (E.OpCode) {
  case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE:
    return ConfigFootprint((E.Address >> 24) & 0xFF, (E.Address >> 16) & 0x1F, (E.Address >> 8) & 7,
                           (E.Address & 0xFF) | ((E.Address >> 32) & 0xFFF), Bytes);
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_IO_POLL_OPCODE:
    F.In = Space::Io;
    F.First = E.Address;
    F.Last = E.Address + Bytes - 1;
    F.Device = E.Address >> 8;
    F.ConfigPorts = F.First <= 0xCFF && F.Last >= 0xCF8;
    return F;
  default: {
    // Memory, through the configuration window or not.
    const Router &R = Machine::Get().router();
    const uint64_t Window = R.PciExpressBase();
    if (E.Address >= Window && E.Address - Window < R.PciExpressSize()) {
      const uint64_t Offset = E.Address - Window;
      return ConfigFootprint(Offset >> 20, (Offset >> 15) & 0x1F, (Offset >> 12) & 7, Offset & 0xFFF, Bytes);
    }
    F.In = Space::Memory;
    F.First = E.Address;
    F.Last = E.Address + Bytes - 1;
    F.Device = E.Address >> 12;
    return F;
  }
  }
}

uint64_t BusOf(const Footprint &F) { return F.Device >> 8; }

bool SameDevice(const Footprint &A, const Footprint &B) {
  if (A.In != B.In) return false;
  if (A.Device == B.Device) return true;
  // A bridge's bus numbers decide which function an address below it names.
  return A.In == Space::Config && ((A.BusNumbers && BusOf(B) != 0) || (B.BusNumbers && BusOf(A) != 0));
}

// Whether Between, replayed after Kept, may change what Kept wrote or what
// Kept's device makes of it: then a second copy of Kept after Between is not
// the same as none.
bool Disturbs(const QX_BOOT_SCRIPT_ENTRY &Between, const Footprint &Kept) {
  if (IsInert(Between.OpCode) || IsPoll(Between.OpCode)) return false;
  if (!IsWrite(Between.OpCode)) return true;  // dispatched code, or an opcode of unknown effect
  const Footprint Q = FootprintOf(Between);
  if (Q.In == Kept.In) return SameDevice(Q, Kept);
  // Another space: I/O reaches configuration space only through the
  // configuration ports; anything else may move where I/O and memory
  // addresses decode, or hide a function (the hub's sideband registers).
  if (Kept.In == Space::Config) return Q.In == Space::Io ? Q.ConfigPorts : true;
  return true;
}

// Whether Moved may be replayed before Between instead of after it.
bool Commutes(const QX_BOOT_SCRIPT_ENTRY &Between, const Footprint &Moved) {
  if (IsInert(Between.OpCode)) return true;
  if (!IsWrite(Between.OpCode)) return false;  // polls wait on what is written before them
  const Footprint Q = FootprintOf(Between);
  return Q.In == Moved.In && !SameDevice(Q, Moved);
}

bool Identical(const BootScriptEntry &A, const BootScriptEntry &B) {
  return std::memcmp(&A.Header, &B.Header, sizeof A.Header) == 0 && A.Data == B.Data;
}

bool SameKey(const QX_BOOT_SCRIPT_ENTRY &A, const QX_BOOT_SCRIPT_ENTRY &B) {
  return A.OpCode == B.OpCode && A.Width == B.Width && A.Address == B.Address;
}

uint64_t SizeMask(uint32_t Width) {
  const uint64_t Bytes = ElementBytes(Width);
  return Bytes >= 8 ? ~0ull : (1ull << (8 * Bytes)) - 1;
}

// Later applied after Earlier leaves what Later alone leaves.
bool Overrides(const QX_BOOT_SCRIPT_ENTRY &Later, const QX_BOOT_SCRIPT_ENTRY &Earlier) {
  if (IsReadWrite(Later.OpCode)) {
    // (x AND Mask) OR Value: a bit Later keeps from x must be one Earlier kept and did not set.
    const uint64_t Size = SizeMask(Later.Width);
    const uint64_t Kept = Later.Mask & ~Later.Value & Size;
    return (Kept & (~Earlier.Mask | Earlier.Value) & Size) == 0;
  }
  // A FIFO write pushes every element: nothing of the earlier one is undone.
  if (Later.Width >= EfiBootScriptWidthFifoUint8 && Later.Width <= EfiBootScriptWidthFifoUint64) return false;
  return Later.Count == Earlier.Count;
}

bool Removable(const SmmS3State &S, size_t Index) {
  const uint32_t OpCode = S.BootScript[Index].Header.OpCode;
  if (!IsWrite(OpCode) && !IsPoll(OpCode) && OpCode != EFI_BOOT_SCRIPT_STALL_OPCODE) return false;
  return Index >= S.EntryIds.size() || S.Positions.count(S.EntryIds[Index]) == 0;
}

void Erase(SmmS3State &S, size_t From, size_t To) {
  S.BootScript.erase(S.BootScript.begin() + From, S.BootScript.begin() + To);
  if (From < S.EntryIds.size()) S.EntryIds.erase(S.EntryIds.begin() + From, S.EntryIds.begin() + std::min(To, S.EntryIds.size()));
}

// The run just appended repeats one that ends at an earlier identical entry.
bool DropRepeatedRun(SmmS3State &S) {
  const size_t End = S.BootScript.size(), Last = End - 1;
  size_t Earlier = Last;
  while (Earlier-- > 0) {
    if (Identical(S.BootScript[Earlier], S.BootScript[Last])) break;
  }
  if (Earlier == size_t(-1)) return false;
  for (size_t Length = 1; Length <= Earlier + 1 && Earlier < End - Length; Length++) {
    const size_t Repeat = End - Length, Original = Earlier + 1 - Length;
    if (!Removable(S, Repeat) || !Identical(S.BootScript[Original], S.BootScript[Repeat])) return false;
    bool Undisturbed = true;
    for (size_t K = Original; K <= Earlier && Undisturbed; K++) {
      const Footprint Kept = FootprintOf(S.BootScript[K].Header);
      if (Kept.In == Space::None) continue;
      for (size_t Q = Earlier + 1; Q < Repeat && Undisturbed; Q++) Undisturbed = !Disturbs(S.BootScript[Q].Header, Kept);
    }
    if (!Undisturbed) continue;
    Erase(S, Repeat, End);
    return true;
  }
  return false;
}

// The entry just appended overrides the latest earlier one with its key.
bool ReplaceOverridden(SmmS3State &S) {
  const size_t Last = S.BootScript.size() - 1;
  const QX_BOOT_SCRIPT_ENTRY &New = S.BootScript[Last].Header;
  if (!IsWrite(New.OpCode) || !Removable(S, Last)) return false;
  size_t Earlier = Last;
  while (Earlier-- > 0) {
    if (SameKey(S.BootScript[Earlier].Header, New)) break;
  }
  if (Earlier == size_t(-1) || !Overrides(New, S.BootScript[Earlier].Header)) return false;
  const Footprint Moved = FootprintOf(New);
  for (size_t Q = Earlier + 1; Q < Last; Q++) {
    if (!Commutes(S.BootScript[Q].Header, Moved)) return false;
  }
  S.BootScript[Earlier] = std::move(S.BootScript[Last]);
  Erase(S, Last, Last + 1);
  return true;
}

}  // namespace

void CompactBootScriptTail(SmmS3State &S) {
  if (S.BootScript.empty() || !IsWrite(S.BootScript.back().Header.OpCode)) return;
  if (!DropRepeatedRun(S)) ReplaceOverridden(S);
}

}  // namespace Host
