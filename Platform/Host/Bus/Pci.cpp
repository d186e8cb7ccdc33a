/** @file
  PCI enumeration over the machine's configuration-space models, PCI I/O on
  every function found and PCI Root Bridge I/O on the root bridge handle.

  Resources are taken as the models present them: the enumerator numbers
  buses but does not size or move BARs (the hub models react to BAR writes),
  so BAR accesses are bounded by the address space, not by a BAR size. An
  expansion ROM is read when a function presents a ROM address.
**/
#include "Pci.h"
#include "BusInternal.h"

#include <IndustryStandard/Pci.h>
#include <Machine.h>
#include <Protocol/DevicePath.h>

#include <cstring>

namespace Host {

// ---- shared access helpers ---------------------------------------------------------------------------
namespace BusAccess {

// The plain, FIFO and fill width groups each list 8, 16, 32 and 64 bits in that order, so the low
// two bits give the size: FIFO 32-bit is code 6, 6 & 3 = 2, 4 bytes.
uint32_t ElementSize(uint32_t Width) { return 1u << (Width & 3); }

// Splits an EFI_PCI_ADDRESS value: 0x00170010 is bus 0, device 0x17, function 0, register 0x10. A
// non-zero upper half replaces the low byte as the register, which is how registers above 255 are
// given. The fields are filled even when Valid comes back false, so a caller taking outside input
// has to test it.
PciFunction DecodePciAddress(uint64_t Address, uint32_t *Register, bool *Valid) {
  PciFunction F;
  uint32_t Dev = uint32_t(Address >> 16) & 0xFF, Func = uint32_t(Address >> 8) & 0xFF;
  F.Bus = uint8_t(Address >> 24);
  F.Device = uint8_t(Dev);
  F.Function = uint8_t(Func);
  uint32_t Extended = uint32_t(Address >> 32);
  *Register = Extended != 0 ? Extended : uint32_t(Address & 0xFF);
  *Valid = Dev <= PCI_MAX_DEVICE && Func <= PCI_MAX_FUNC;
  return F;
}

// Performs one bus cycle with no checks of its own; Access has already validated range, width and
// PCI location.
static uint64_t ReadOne(Space S, uint64_t Address, uint32_t Size) {
  Router &R = Machine::Get().router();
  switch (S) {
  case Space::Io:
    return R.IoRead(uint32_t(Address), Size);
  case Space::Mem:
    return R.MmioRead(Address, Size);
  case Space::Pci: {
    uint32_t Register;
    bool Valid;
    PciFunction F = DecodePciAddress(Address, &Register, &Valid);
    // Configuration cycles carry at most 4 bytes, so a 64-bit read is two cycles, the low half at
    // Register and the high half 4 bytes on.
    if (Size == 8) return R.PciRead(F, Register, 4) | uint64_t(R.PciRead(F, Register + 4, 4)) << 32;
    return R.PciRead(F, Register, Size);
  }
  }
  return ~0ull;
}

// The write counterpart of ReadOne, with the same reliance on Access for checking. A 64-bit
// configuration write goes out as the low half, then the high half.
static void WriteOne(Space S, uint64_t Address, uint32_t Size, uint64_t Value) {
  Router &R = Machine::Get().router();
  switch (S) {
  case Space::Io:
    R.IoWrite(uint32_t(Address), Size, uint32_t(Value));
    return;
  case Space::Mem:
    R.MmioWrite(Address, Size, Value);
    return;
  case Space::Pci: {
    uint32_t Register;
    bool Valid;
    PciFunction F = DecodePciAddress(Address, &Register, &Valid);
    if (Size == 8) {
      R.PciWrite(F, Register, 4, uint32_t(Value));
      R.PciWrite(F, Register + 4, 4, uint32_t(Value >> 32));
    } else {
      R.PciWrite(F, Register, Size, uint32_t(Value));
    }
    return;
  }
  }
}

// For PCI the address is in EFI_PCI_ADDRESS form; it steps by the register.
static uint64_t Step(Space S, uint64_t Address, uint32_t Size) {
  // Memory and port addresses are linear. A PCI address is not: adding to it directly would carry
  // from the register into the function number.
  if (S != Space::Pci) return Address + Size;
  uint32_t Register;
  bool Valid;
  DecodePciAddress(Address, &Register, &Valid);
  Register += Size;
  // Keeps bus, device and function and rebuilds the register part. Register 0xFC plus 4 gives
  // 0x100, which no longer fits the low byte and moves to the upper 32 bits, where
  // DecodePciAddress looks for it.
  uint64_t Base = Address & 0xFFFFFF00ull;
  return Register < 256 ? Base | Register : Base | (uint64_t(Register) << 32);
}

// The single path for the protocols' memory, port and configuration transfers. All checks come
// before the first cycle, so a rejected request has touched neither the device nor the buffer. A
// zero Count succeeds without looking at the address.
EFI_STATUS Access(Space S, uint32_t Width, uint64_t Address, UINTN Count, void *Buffer, bool Write) {
  if (Width >= EfiPciWidthMaximum || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t Size = ElementSize(Width);
  const bool Fifo = Width >= EfiPciWidthFifoUint8 && Width <= EfiPciWidthFifoUint64;
  // Fill is the last width group, and larger codes were refused above, so no upper bound is
  // needed.
  const bool Fill = Width >= EfiPciWidthFillUint8;
  if (Count == 0) return EFI_SUCCESS;
  // Keeps Count * Size below 2^60, so the span computed next cannot overflow.
  if (Count > (~0ull >> 4) / Size) return EFI_INVALID_PARAMETER;
  // A FIFO transfer stays on one address, so only one element has to fit in the address space
  // however large Count is.
  const uint64_t Span = Fifo ? Size : uint64_t(Count) * Size;
  switch (S) {
  case Space::Io:
    if (Size == 8) return EFI_INVALID_PARAMETER;  // no 64-bit port cycles
    // Written as a subtraction so it cannot overflow: at port 0xFFFE two bytes still fit, three or
    // more do not.
    if (Address > 0xFFFF || Span > 0x10000 - Address) return EFI_INVALID_PARAMETER;
    break;
  case Space::Mem:
    // ~Address is the number of bytes above Address. Span is at least 1 here, so Span - 1 cannot
    // underflow, and a transfer ending exactly at the top of the address space is allowed.
    if (Span - 1 > ~Address) return EFI_INVALID_PARAMETER;  // wraps
    break;
  case Space::Pci: {
    uint32_t Register;
    bool Valid;
    DecodePciAddress(Address, &Register, &Valid);
    // The transfer must stay inside the 4 KB of one function; Step would otherwise carry on past
    // the end of its configuration space.
    if (!Valid || Register >= PCI_EXP_CONFIG_SPACE_SIZE || Span > PCI_EXP_CONFIG_SPACE_SIZE - Register)
      return EFI_INVALID_PARAMETER;
    break;
  }
  }
  if (Address & (Size - 1)) return EFI_UNSUPPORTED;  // the hardware has no unaligned cycles
  auto *Bytes = static_cast<uint8_t *>(Buffer);
  for (UINTN I = 0; I < Count; ++I) {
    // With a fill width the buffer holds a single element: a write repeats it to successive
    // addresses, and a read leaves the last value there.
    uint8_t *Element = Fill ? Bytes : Bytes + I * Size;
    if (Write) {
      // Cleared first because the copy sets only the low Size bytes; the upper ones would
      // otherwise be garbage in the value written.
      uint64_t Value = 0;
      std::memcpy(&Value, Element, Size);
      WriteOne(S, Address, Size, Value);
    } else {
      uint64_t Value = ReadOne(S, Address, Size);
      std::memcpy(Element, &Value, Size);
    }
    if (!Fifo) Address = Step(S, Address, Size);
  }
  return EFI_SUCCESS;
}

// Reads until the masked value equals Value or the delay runs out. The last value read is left in
// Result in either case, so a caller can examine it after EFI_TIMEOUT.
EFI_STATUS Poll(Space S, uint32_t Width, uint64_t Address, uint64_t Mask, uint64_t Value, uint64_t Delay,
                uint64_t *Result) {
  // FIFO and fill widths make no sense for a single polled value, so only the four plain widths
  // pass.
  if (Result == nullptr || Width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  // Access stores just the element's bytes in the 64-bit Result. The mask below clears what the
  // caller had in the upper bytes, and they stay clear for the later reads.
  EFI_STATUS Status = Access(S, Width, Address, 1, Result, false);
  if (EFI_ERROR(Status)) return Status;
  *Result &= (Width == EfiPciWidthUint64) ? ~0ull : (1ull << (8 * ElementSize(Width))) - 1;
  // A zero Delay means one read and success, whether or not the value matched.
  if ((*Result & Mask) == Value || Delay == 0) return EFI_SUCCESS;
  // Delay is in 100 ns units; poll every 10 us of virtual time.
  while (Delay > 0) {
    // The last step is cut to what remains: a Delay of 250 waits 10 us, 10 us and 5 us.
    // Multiplying by 100 turns the 100 ns units into nanoseconds. Time has to be advanced here,
    // since the models would otherwise see none pass between reads.
    uint64_t Step100ns = Delay < 100 ? Delay : 100;
    HostAdvanceNs(Step100ns * 100);
    Delay -= Step100ns;
    // The status needs no check, because the same arguments already passed validation in the first
    // read.
    Access(S, Width, Address, 1, Result, false);
    if ((*Result & Mask) == Value) return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

// Reads the whole source before writing anything, so overlapping ranges copy correctly in either
// direction.
EFI_STATUS CopyMem(Space S, uint32_t Width, uint64_t Dest, uint64_t Src, UINTN Count) {
  if (Width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  if (Count == 0 || Dest == Src) return EFI_SUCCESS;
  const uint32_t Size = ElementSize(Width);
  // Bounds the staging buffer: 2^24 elements of 8 bytes are 128 MB.
  if (Count > (1u << 24)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Staging(size_t(Count) * Size);
  EFI_STATUS Status = Access(S, Width, Src, Count, Staging.data(), false);
  if (EFI_ERROR(Status)) return Status;
  return Access(S, Width, Dest, Count, Staging.data(), true);
}

// Shared by both protocols; Maximum is the calling protocol's own operation limit. Nothing is
// allocated or copied: the device address and the mapping token are both the host address, which
// is why the unmap functions have nothing to release. Memory outside the arena is refused.
EFI_STATUS MapIdentity(UINTN Operation, UINTN Maximum, VOID *HostAddress, UINTN *NumberOfBytes,
                       EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  if (Operation >= Maximum || HostAddress == nullptr || NumberOfBytes == nullptr || DeviceAddress == nullptr ||
      Mapping == nullptr)
    return EFI_INVALID_PARAMETER;
  // Allocated memory is real and below 4 GB: devices see it at the same address.
  if (!HostIsArenaRange(HostAddress, *NumberOfBytes)) return EFI_UNSUPPORTED;
  *DeviceAddress = uintptr_t(HostAddress);
  *Mapping = HostAddress;
  return EFI_SUCCESS;
}

// Shared by both protocols' buffer allocation. Only AllocateAnyPages and the two data memory types
// are accepted, and the permitted attributes are checked but do not change how the pages are
// obtained.
EFI_STATUS AllocateDmaBuffer(DxeCore &Core, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                             VOID **HostAddress, UINT64 Attributes) {
  if (HostAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (Type != AllocateAnyPages) return EFI_UNSUPPORTED;
  if (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  constexpr UINT64 kAllowed = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                              EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if (Attributes & ~kAllowed) return EFI_UNSUPPORTED;
  // In and out: it goes in as the highest allowed address, which keeps the buffer below 4 GB for
  // 32-bit devices, and comes back as the base of the pages.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFFull;
  EFI_STATUS Status = Core.AllocatePages(AllocateMaxAddress, MemoryType, Pages, &Address);
  if (EFI_ERROR(Status)) return Status;
  *HostAddress = reinterpret_cast<VOID *>(uintptr_t(Address));
  return EFI_SUCCESS;
}

}  // namespace BusAccess

using namespace BusAccess;

// ---- records -----------------------------------------------------------------------------------------
namespace {

// One PCI function. The installed protocols point into this record, at Io and at the bytes of
// Path, so it must neither move nor be freed while they are in use; that is why the enumeration
// holds it by unique_ptr.
struct PciFunctionRec {
  EFI_PCI_IO_PROTOCOL Io;  // first: the protocol pointer is the record
  DxeCore *Core;
  uint8_t Bus, Device, Function;
  // Selects the header layout: how many BARs exist and where the ROM register is.
  bool Bridge;
  // The enabled I/O, memory and bus master bits, taken from the command register during the scan
  // and kept in step by IoAttributes. A direct configuration write to that register does not
  // update it.
  UINT64 Attributes;
  std::vector<uint8_t> Path;
};

// The root bridge's counterpart of PciFunctionRec, with the same need for a stable address.
struct RootBridgeRec {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Io;  // first
  DxeCore *Core;
  std::vector<uint8_t> Path;
};

// The casts hold only while Io is the first member and This is the installed pointer itself; a
// client's copy of the protocol structure would lead to unrelated memory.
PciFunctionRec *Rec(EFI_PCI_IO_PROTOCOL *This) { return reinterpret_cast<PciFunctionRec *>(This); }
RootBridgeRec *Rec(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This) { return reinterpret_cast<RootBridgeRec *>(This); }

// Builds the address form that DecodePciAddress takes apart again.
uint64_t ConfigAddress(const PciFunctionRec &F, uint32_t Register) {
  return EFI_PCI_ADDRESS(F.Bus, F.Device, F.Function, Register);
}
uint32_t ConfigRead(const PciFunctionRec &F, uint32_t Register, uint32_t Size) {
  return Machine::Get().router().PciRead({F.Bus, F.Device, F.Function}, Register, Size);
}
void ConfigWrite(const PciFunctionRec &F, uint32_t Register, uint32_t Size, uint32_t Value) {
  Machine::Get().router().PciWrite({F.Bus, F.Device, F.Function}, Register, Size, Value);
}

// The address a BAR decodes (the models program BARs; nothing is moved here).
EFI_STATUS BarAddress(const PciFunctionRec &F, UINT8 BarIndex, bool Io, uint64_t Offset, uint64_t *Address) {
  // With the pass-through index the offset already is the absolute address, and no BAR is
  // consulted.
  if (BarIndex == EFI_PCI_IO_PASS_THROUGH_BAR) {
    *Address = Offset;
    return EFI_SUCCESS;
  }
  // A bridge header has two BARs where an ordinary function has six; the registers after them mean
  // something else.
  const uint32_t Bars = F.Bridge ? PCI_BRIDGE_MAX_BAR : PCI_MAX_BAR;
  if (BarIndex >= Bars) return EFI_INVALID_PARAMETER;
  uint32_t Bar = ConfigRead(F, PCI_BASE_ADDRESSREG_OFFSET + 4 * BarIndex, 4);
  // Zero is a BAR with no address assigned, and all ones is what an absent register reads as.
  if (Bar == 0 || Bar == 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;
  // A memory request on a port BAR, or the reverse, is refused, so the caller's address space
  // always matches the BAR's.
  if (((Bar & PCI_BAR_IO_SPACE) != 0) != Io) return EFI_INVALID_PARAMETER;
  uint64_t Base;
  if (Io) {
    Base = Bar & PCI_BAR_IO_ADDRESS_MASK;
  } else {
    Base = Bar & PCI_BAR_MEM_ADDRESS_MASK;
    // A 64-bit memory BAR keeps its upper half in the next register. The index test stops the last
    // BAR from taking a register beyond the BAR area as that half.
    if ((Bar & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64BIT && BarIndex + 1u < Bars)
      Base |= uint64_t(ConfigRead(F, PCI_BASE_ADDRESSREG_OFFSET + 4 * (BarIndex + 1), 4)) << 32;
  }
  // ~Base is the room left above the base, so this refuses offsets that would wrap around.
  if (Offset > ~Base) return EFI_INVALID_PARAMETER;
  *Address = Base + Offset;
  return EFI_SUCCESS;
}

// ---- EFI_PCI_IO_PROTOCOL -----------------------------------------------------------------------------
EFI_STATUS EFIAPI IoPollMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                            UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  // The cast to unsigned makes a negative enum value fail the range test too. Poll then narrows
  // the widths further, to the plain ones.
  if (This == nullptr || Result == nullptr || UINT32(Width) >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  uint64_t Address;
  EFI_STATUS Status = BarAddress(*Rec(This), BarIndex, false, Offset, &Address);
  return EFI_ERROR(Status) ? Status : Poll(Space::Mem, Width, Address, Mask, Value, Delay, Result);
}
EFI_STATUS EFIAPI IoPollIo(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                           UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  if (This == nullptr || Result == nullptr || UINT32(Width) >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  uint64_t Address;
  EFI_STATUS Status = BarAddress(*Rec(This), BarIndex, true, Offset, &Address);
  return EFI_ERROR(Status) ? Status : Poll(Space::Io, Width, Address, Mask, Value, Delay, Result);
}
// Common body of the four memory and port functions below. Io decides both which kind of BAR is
// acceptable and which address space the cycles go to.
EFI_STATUS BarAccess(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                     UINTN Count, VOID *Buffer, bool Io, bool Write) {
  if (This == nullptr || Buffer == nullptr || UINT32(Width) >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  uint64_t Address;
  EFI_STATUS Status = BarAddress(*Rec(This), BarIndex, Io, Offset, &Address);
  return EFI_ERROR(Status) ? Status : Access(Io ? Space::Io : Space::Mem, Width, Address, Count, Buffer, Write);
}
EFI_STATUS EFIAPI IoMemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                            UINTN Count, VOID *Buffer) {
  return BarAccess(This, Width, BarIndex, Offset, Count, Buffer, false, false);
}
EFI_STATUS EFIAPI IoMemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                             UINT64 Offset, UINTN Count, VOID *Buffer) {
  return BarAccess(This, Width, BarIndex, Offset, Count, Buffer, false, true);
}
EFI_STATUS EFIAPI IoIoRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                           UINTN Count, VOID *Buffer) {
  return BarAccess(This, Width, BarIndex, Offset, Count, Buffer, true, false);
}
EFI_STATUS EFIAPI IoIoWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                            UINTN Count, VOID *Buffer) {
  return BarAccess(This, Width, BarIndex, Offset, Count, Buffer, true, true);
}
// Uses an offset within the function's own space, unlike the root bridge functions, which take a
// full PCI address.
EFI_STATUS ConfigAccess(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                        VOID *Buffer, bool Write) {
  if (This == nullptr || Buffer == nullptr || UINT32(Width) >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  // A function's configuration space is 4 KB; beyond it is not this function.
  uint64_t Span = (Width >= EfiPciIoWidthFifoUint8 && Width <= EfiPciIoWidthFifoUint64) ? ElementSize(Width)
                                                                                          : uint64_t(Count) * ElementSize(Width);
  // Four bytes at 0xFFC just fit, eight do not. Checking here gives EFI_UNSUPPORTED for a range
  // outside the function, where Access alone would report EFI_INVALID_PARAMETER.
  if (Offset >= PCI_EXP_CONFIG_SPACE_SIZE || Span > PCI_EXP_CONFIG_SPACE_SIZE - Offset) return EFI_UNSUPPORTED;
  return Access(Space::Pci, Width, ConfigAddress(*Rec(This), Offset), Count, Buffer, Write);
}
EFI_STATUS EFIAPI IoPciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                            VOID *Buffer) {
  return ConfigAccess(This, Width, Offset, Count, Buffer, false);
}
EFI_STATUS EFIAPI IoPciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  return ConfigAccess(This, Width, Offset, Count, Buffer, true);
}
// Both ends must be memory BARs or pass-through addresses. The source is resolved only if the
// destination was, so the first failure is the one returned.
EFI_STATUS EFIAPI IoCopyMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                            UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count) {
  if (This == nullptr || UINT32(Width) > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  uint64_t Dest, Src;
  EFI_STATUS Status = BarAddress(*Rec(This), DestBarIndex, false, DestOffset, &Dest);
  if (!EFI_ERROR(Status)) Status = BarAddress(*Rec(This), SrcBarIndex, false, SrcOffset, &Src);
  return EFI_ERROR(Status) ? Status : CopyMem(Space::Mem, Width, Dest, Src, Count);
}
EFI_STATUS EFIAPI IoMap(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                        UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return MapIdentity(UINTN(Operation), EfiPciIoOperationMaximum, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}
// MapIdentity keeps no state, so there is nothing to undo and the token is only tested for null.
EFI_STATUS EFIAPI IoUnmap(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping) {
  return This == nullptr || Mapping == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI IoAllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                   UINTN Pages, VOID **HostAddress, UINT64 Attributes) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return AllocateDmaBuffer(*Rec(This)->Core, Type, MemoryType, Pages, HostAddress, Attributes);
}
EFI_STATUS EFIAPI IoFreeBuffer(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) {
  if (This == nullptr || HostAddress == nullptr) return EFI_INVALID_PARAMETER;
  return Rec(This)->Core->FreePages(uintptr_t(HostAddress), Pages);
}
// Accesses go to the router as they are made, so there are no posted writes to push out.
EFI_STATUS EFIAPI IoFlush(EFI_PCI_IO_PROTOCOL *This) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI IoGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                UINTN *Function) {
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = Rec(This)->Bus;
  *Device = Rec(This)->Device;
  *Function = Rec(This)->Function;
  return EFI_SUCCESS;
}

// I/O, memory and bus master enable: the attributes that have a command register bit in
// CommandBits.
constexpr UINT64 kSupportedAttributes = EFI_PCI_DEVICE_ENABLE;

// Translates protocol attributes into command register bits; ScanBus does the reverse when it
// fills Attributes.
uint16_t CommandBits(UINT64 Attributes) {
  uint16_t Command = 0;
  if (Attributes & EFI_PCI_IO_ATTRIBUTE_IO) Command |= EFI_PCI_COMMAND_IO_SPACE;
  if (Attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) Command |= EFI_PCI_COMMAND_MEMORY_SPACE;
  if (Attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) Command |= EFI_PCI_COMMAND_BUS_MASTER;
  return Command;
}

EFI_STATUS EFIAPI IoAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                               UINT64 Attributes, UINT64 *Result) {
  if (This == nullptr || UINT32(Operation) >= EfiPciIoAttributeOperationMaximum) return EFI_INVALID_PARAMETER;
  PciFunctionRec &F = *Rec(This);
  // The two queries answer through Result and ignore Attributes; the operations that change
  // something do the opposite and fall through to the code below.
  switch (Operation) {
  case EfiPciIoAttributeOperationGet:
  case EfiPciIoAttributeOperationSupported:
    if (Result == nullptr) return EFI_INVALID_PARAMETER;
    *Result = Operation == EfiPciIoAttributeOperationGet ? F.Attributes : kSupportedAttributes;
    return EFI_SUCCESS;
  default:
    break;
  }
  // Refused as a whole, before anything is written, if even one requested bit is unsupported. This
  // applies to disabling as well.
  if (Attributes & ~kSupportedAttributes) return EFI_UNSUPPORTED;
  UINT64 New = F.Attributes;
  if (Operation == EfiPciIoAttributeOperationSet) New = Attributes;
  else if (Operation == EfiPciIoAttributeOperationEnable) New |= Attributes;
  else New &= ~Attributes;
  // Only the three managed bits are replaced; the rest of the command register is written back as
  // read. Enabling bus master on a function with memory enabled turns 0x0402 into 0x0406.
  const uint16_t Mask = CommandBits(kSupportedAttributes);
  uint16_t Command = uint16_t(ConfigRead(F, PCI_COMMAND_OFFSET, 2));
  ConfigWrite(F, PCI_COMMAND_OFFSET, 2, uint16_t((Command & ~Mask) | CommandBits(New)));
  F.Attributes = New;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI IoGetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT8, UINT64 *Supports, VOID **Resources) {
  if (This == nullptr || (Supports == nullptr && Resources == nullptr)) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;  // BARs are not sized here (see the file comment)
}
// Refuses well-formed requests for the same reason as IoGetBarAttributes: no BAR is sized or
// moved.
EFI_STATUS EFIAPI IoSetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT64, UINT8, UINT64 *Offset, UINT64 *Length) {
  if (This == nullptr || Offset == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

// ---- EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL -----------------------------------------------------------------
EFI_STATUS EFIAPI RbPollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                            UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  // Root bridge addresses are absolute, so there is no BAR step; Poll checks the width and Result.
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Poll(Space::Mem, Width, Address, Mask, Value, Delay, Result);
}
EFI_STATUS EFIAPI RbPollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Poll(Space::Io, Width, Address, Mask, Value, Delay, Result);
}
// Generates the six root bridge access functions, which differ only in space and direction. Width,
// buffer and range checks are left to Access, and the PCI pair expects Address in EFI_PCI_ADDRESS
// form.
#define QX_RB_ACCESS(Name, S, W)                                                                              \
  EFI_STATUS EFIAPI Name(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, \
                         UINT64 Address, UINTN Count, VOID *Buffer) {                                         \
    if (This == nullptr) return EFI_INVALID_PARAMETER;                                                      \
    return Access(S, Width, Address, Count, Buffer, W);                                                     \
  }
QX_RB_ACCESS(RbMemRead, Space::Mem, false)
QX_RB_ACCESS(RbMemWrite, Space::Mem, true)
QX_RB_ACCESS(RbIoRead, Space::Io, false)
QX_RB_ACCESS(RbIoWrite, Space::Io, true)
QX_RB_ACCESS(RbPciRead, Space::Pci, false)
QX_RB_ACCESS(RbPciWrite, Space::Pci, true)
#undef QX_RB_ACCESS
EFI_STATUS EFIAPI RbCopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                            UINT64 Dest, UINT64 Src, UINTN Count) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return CopyMem(Space::Mem, Width, Dest, Src, Count);
}
EFI_STATUS EFIAPI RbMap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                        VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                        VOID **Mapping) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return MapIdentity(UINTN(Operation), EfiPciOperationMaximum, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}
EFI_STATUS EFIAPI RbUnmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID *Mapping) {
  return This == nullptr || Mapping == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI RbAllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress, UINT64 Attributes) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return AllocateDmaBuffer(*Rec(This)->Core, Type, MemoryType, Pages, HostAddress, Attributes);
}
EFI_STATUS EFIAPI RbFreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) {
  if (This == nullptr || HostAddress == nullptr) return EFI_INVALID_PARAMETER;
  return Rec(This)->Core->FreePages(uintptr_t(HostAddress), Pages);
}
EFI_STATUS EFIAPI RbFlush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
// No attributes are supported and none are set, which matches RbSetAttributes accepting nothing
// but 0. Either pointer may be null, but not both.
EFI_STATUS EFIAPI RbGetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports, UINT64 *Attributes) {
  if (This == nullptr || (Supports == nullptr && Attributes == nullptr)) return EFI_INVALID_PARAMETER;
  if (Supports) *Supports = 0;
  if (Attributes) *Attributes = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RbSetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 Attributes, UINT64 *, UINT64 *) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Attributes == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
// The root bridge's resources as ACPI descriptors: an empty list (an end tag);
// the simulated machine assigns no apertures.
const UINT8 kEmptyResources[2] = {0x79, 0x00};
// Hands out the shared static list, not a copy. The cast only satisfies the protocol's type, so
// the caller must neither modify nor free it.
EFI_STATUS EFIAPI RbConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  if (This == nullptr || Resources == nullptr) return EFI_INVALID_PARAMETER;
  *Resources = const_cast<UINT8 *>(kEmptyResources);
  return EFI_SUCCESS;
}

std::vector<uint8_t> NodeBytes(const void *Node, size_t Size) {
  auto *P = static_cast<const uint8_t *>(Node);
  return std::vector<uint8_t>(P, P + Size);
}

// The high length byte stays zero from the initialisation, which is right for a 6-byte node. The
// node alone is not a complete path; Append adds the end node.
std::vector<uint8_t> PciNode(uint8_t Device, uint8_t Function) {
  PCI_DEVICE_PATH Node{};
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_PCI_DP;
  Node.Header.Length[0] = sizeof(Node);
  Node.Device = Device;
  Node.Function = Function;
  return NodeBytes(&Node, sizeof(Node));
}

// Appends a node to a path that ends with an end node (or is empty).
std::vector<uint8_t> Append(const std::vector<uint8_t> &Path, const std::vector<uint8_t> &Node) {
  // Drops the old 4-byte end node, if there is one, before adding the new node and a fresh end.
  // The root path of 12 + 4 bytes plus a 6-byte PCI node becomes 22 bytes. The input is left
  // unchanged, so one parent path can serve many children.
  std::vector<uint8_t> Out(Path.begin(), Path.size() >= 4 ? Path.end() - 4 : Path.end());
  Out.insert(Out.end(), Node.begin(), Node.end());
  const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Out.insert(Out.end(), End, End + 4);
  return Out;
}

}  // namespace

// ---- enumeration ---------------------------------------------------------------------------------------
struct PciEnumeration::Impl {
  DxeCore *Core = nullptr;
  std::unique_ptr<RootBridgeRec> Root;
  // Parallel to the enumeration's mDevices: the same index means the same function, and
  // EnumeratePci relies on that when it installs the protocols.
  std::vector<std::unique_ptr<PciFunctionRec>> Functions;
  std::vector<VOID *> Roms;
  // The highest bus number given out so far. Bus 0 is the root bus, so the first bridge gets 1.
  uint8_t NextBus = 0;
};

namespace {
// Owns the current enumeration and with it the records behind the installed protocols. Replacing
// it frees them.
std::unique_ptr<PciEnumeration> gEnumeration;

// Copies the function's expansion ROM images into pool when it presents a ROM address.
void ReadExpansionRom(DxeCore &Core, PciFunctionRec &F) {
  // The ROM register sits at a different offset in a bridge header.
  const uint32_t RomRegister = F.Bridge ? PCI_BRIDGE_ROMBAR : PCI_EXPANSION_ROM_BASE;
  const uint32_t Original = ConfigRead(F, RomRegister, 4);
  // With no address assigned there is nowhere to read from, so the function is left without a ROM
  // image and its register is not touched.
  if ((Original & PCI_ROM_ADDRESS_MASK) == 0 || Original == 0xFFFFFFFFu) return;
  // Standard sizing probe: write ones to the address bits and see which stick. The enable bit is
  // left clear, so the ROM does not decode at the temporary address.
  ConfigWrite(F, RomRegister, 4, PCI_ROM_ADDRESS_MASK);
  const uint32_t Probe = ConfigRead(F, RomRegister, 4) & PCI_ROM_ADDRESS_MASK;
  // Puts the real address back with decoding on, which the byte reads below depend on.
  ConfigWrite(F, RomRegister, 4, Original | PCI_ROM_ENABLE);
  const uint64_t Base = Original & PCI_ROM_ADDRESS_MASK;
  // The bits that stayed zero give the size: a probe of 0xFFFF0000 means 0x10000 bytes. A probe of
  // zero gives size 0, and the image loop then never runs.
  const uint64_t Size = Probe ? uint64_t(~Probe) + 1 : 0;
  Router &R = Machine::Get().router();
  auto Byte = [&](uint64_t Offset) {
    // Starts as all ones, so a byte that the decode does not fill in reads as 0xFF, as on an empty
    // bus.
    uint64_t Value = 0xFF;
    R.DecodeMmioRead(Base + Offset, 1, &Value);
    return uint8_t(Value);
  };
  auto Word = [&](uint64_t Offset) { return uint16_t(Byte(Offset) | Byte(Offset + 1) << 8); };
  uint64_t Total = 0;
  // Walks the chain of ROM images. Total is the end of the last well-formed image, so a broken
  // header later in the chain ends the walk but keeps the images before it.
  for (uint64_t Offset = 0; Offset + sizeof(PCI_EXPANSION_ROM_HEADER) <= Size;) {
    if (Word(Offset) != PCI_EXPANSION_ROM_HEADER_SIGNATURE) break;
    // The 16-bit pointer at 0x18 is relative to the start of this image, not of the ROM.
    uint64_t Pcir = Offset + Word(Offset + 0x18);
    if (Pcir + sizeof(PCI_DATA_STRUCTURE) > Size) break;
    PCI_DATA_STRUCTURE Data;
    for (size_t I = 0; I < sizeof(Data); ++I) reinterpret_cast<uint8_t *>(&Data)[I] = Byte(Pcir + I);
    // A zero length must end the walk, since Offset would otherwise never advance.
    if (Data.Signature != PCI_DATA_STRUCTURE_SIGNATURE || Data.ImageLength == 0) break;
    uint64_t Length = uint64_t(Data.ImageLength) * PCI_ROM_IMAGE_UNIT;
    // An image that claims to reach past the ROM is cut off at the ROM's end.
    Total = Offset + Length > Size ? Size : Offset + Length;
    if (Data.Indicator & PCI_LAST_IMAGE_INDICATOR) break;
    Offset += Length;
  }
  if (Total != 0) {
    VOID *Copy = nullptr;
    // If the pool is exhausted the function is still published, just without a ROM image.
    if (!EFI_ERROR(Core.AllocatePool(EfiBootServicesData, UINTN(Total), &Copy))) {
      for (uint64_t I = 0; I < Total; ++I) static_cast<uint8_t *>(Copy)[I] = Byte(I);
      F.Io.RomImage = Copy;
      F.Io.RomSize = Total;
    }
  }
  // Restores the register exactly, including an enable bit that was off before.
  ConfigWrite(F, RomRegister, 4, Original);
}
}  // namespace

PciEnumeration::~PciEnumeration() = default;

// Returns null when nothing was found at that location. The pointer refers into this enumeration
// and is good only as long as it exists.
const PciDeviceInfo *PciEnumeration::Find(uint8_t Bus, uint8_t Device, uint8_t Function) const {
  for (auto &D : mDevices)
    if (D.Bus == Bus && D.Device == Device && D.Function == Function) return &D;
  return nullptr;
}

// PNP0A03 with UID 0 is the node shown as PciRoot(0). ScanBus starts from the same path, so paths
// built by PciDevicePath match those of enumerated functions.
std::vector<uint8_t> PciRootBridgePath() {
  ACPI_HID_DEVICE_PATH Node{};
  Node.Header.Type = ACPI_DEVICE_PATH;
  Node.Header.SubType = ACPI_DP;
  Node.Header.Length[0] = sizeof(Node);
  Node.HID = EISA_PNP_ID(0x0A03);
  Node.UID = 0;
  return Append({}, NodeBytes(&Node, sizeof(Node)));
}

// Each pair is one hop down from the root, bridges first and the function itself last: {{0x17, 0}}
// gives PciRoot(0)/Pci(0x17,0). An empty list gives the root bridge's own path.
std::vector<uint8_t> PciDevicePath(const std::vector<std::pair<uint8_t, uint8_t>> &Path) {
  std::vector<uint8_t> Out = PciRootBridgePath();
  for (auto &[Device, Function] : Path) Out = Append(Out, PciNode(Device, Function));
  return Out;
}

namespace {
// Scans one bus and recurses into each bridge as soon as it is found, so Devices ends up in
// depth-first order. It only collects records and numbers buses; EnumeratePci installs the
// protocols afterwards.
void ScanBus(PciEnumeration::Impl &I, std::vector<PciDeviceInfo> &Devices, uint8_t Bus,
             const std::vector<uint8_t> &ParentPath, int Depth) {
  Router &R = Machine::Get().router();
  for (uint8_t Device = 0; Device <= PCI_MAX_DEVICE; ++Device) {
    for (uint8_t Function = 0; Function <= PCI_MAX_FUNC; ++Function) {
      PciFunction Location{Bus, Device, Function};
      uint16_t Vendor = uint16_t(R.PciRead(Location, PCI_VENDOR_ID_OFFSET, 2));
      // All ones means nothing answered. Function 0 is mandatory, so its absence ends the device,
      // while the higher functions may have gaps.
      if (Vendor == 0xFFFF) {
        if (Function == 0) break;  // no function 0: no device
        continue;
      }
      uint8_t Header = uint8_t(R.PciRead(Location, PCI_HEADER_TYPE_OFFSET, 1));
      // Revision and class code share one register. Shifting the revision out turns 0x01060105
      // into 0x010601, which is split below into class 1, subclass 6 and interface 1.
      uint32_t Class = R.PciRead(Location, PCI_REVISION_ID_OFFSET, 4) >> 8;
      auto F = std::make_unique<PciFunctionRec>();
      F->Core = I.Core;
      F->Bus = Bus;
      F->Device = Device;
      F->Function = Function;
      // The multi-function flag shares this byte, so it is masked off before the layout is
      // compared.
      F->Bridge = (Header & HEADER_LAYOUT_CODE) == HEADER_TYPE_PCI_TO_PCI_BRIDGE;
      uint16_t Command = uint16_t(R.PciRead(Location, PCI_COMMAND_OFFSET, 2));
      F->Attributes = (Command & EFI_PCI_COMMAND_IO_SPACE ? EFI_PCI_IO_ATTRIBUTE_IO : 0) |
                      (Command & EFI_PCI_COMMAND_MEMORY_SPACE ? EFI_PCI_IO_ATTRIBUTE_MEMORY : 0) |
                      (Command & EFI_PCI_COMMAND_BUS_MASTER ? EFI_PCI_IO_ATTRIBUTE_BUS_MASTER : 0);
      F->Path = Append(ParentPath, PciNode(Device, Function));
      // Positional, so the order must follow the protocol's declaration. The closing 0 and nullptr
      // are the ROM size and image, which ReadExpansionRom may then set; filling the table after
      // that call would erase them.
      F->Io = {IoPollMem, IoPollIo, {IoMemRead, IoMemWrite}, {IoIoRead, IoIoWrite}, {IoPciRead, IoPciWrite},
               IoCopyMem, IoMap, IoUnmap, IoAllocateBuffer, IoFreeBuffer, IoFlush, IoGetLocation, IoAttributes,
               IoGetBarAttributes, IoSetBarAttributes, 0, nullptr};
      ReadExpansionRom(*I.Core, *F);
      // The handle stays null until EnumeratePci has installed the protocols.
      PciDeviceInfo Info{nullptr, Bus, Device, Function, Vendor, uint16_t(R.PciRead(Location, PCI_DEVICE_ID_OFFSET, 2)),
                         uint8_t(Class >> 16), uint8_t(Class >> 8), uint8_t(Class), F->Bridge, 0, &F->Io};
      // F is moved from on the next line. The record itself stays where it is, so Raw remains
      // usable while the recursion grows Functions.
      PciFunctionRec *Raw = F.get();
      I.Functions.push_back(std::move(F));
      // An index rather than a reference, because the recursive scan appends to Devices and may
      // reallocate it.
      size_t Index = Devices.size();
      Devices.push_back(Info);
      // A bridge gets the next bus number; everything below it is numbered
      // before its subordinate bus is closed, as a depth-first enumerator does.
      if (Raw->Bridge && I.NextBus < PCI_MAX_BUS && Depth < 32) {
        uint8_t Secondary = ++I.NextBus;
        R.PciWrite(Location, PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, 1, Bus);
        R.PciWrite(Location, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 1, Secondary);
        // Opened up to the highest bus number during the scan, so configuration cycles for buses
        // not yet numbered still pass through this bridge.
        R.PciWrite(Location, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 1, PCI_MAX_BUS);
        Devices[Index].SecondaryBus = Secondary;
        ScanBus(I, Devices, Secondary, Raw->Path, Depth + 1);
        // Now the last bus below the bridge is known: if its secondary bus is 1 and one bridge
        // there received 2, the range closes at 2.
        R.PciWrite(Location, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 1, I.NextBus);
      }
      // Checked only after function 0 is recorded. A single-function device may answer at all
      // eight function numbers and would otherwise be listed eight times.
      if (Function == 0 && (Header & HEADER_TYPE_MULTI_FUNCTION) == 0) break;
    }
  }
}
}  // namespace

// Enumerates once per core and returns the same result on later calls. When a new enumeration
// replaces the old one, references, device pointers and protocol pointers taken from the old one
// must no longer be used.
PciEnumeration &EnumeratePci(DxeCore &Core) {
  // The core's address alone is not proof, since a later core can be created at the same place.
  // The root bridge protocol must also still be installed on the recorded handle with the recorded
  // pointer.
  if (gEnumeration && gEnumeration->mImpl->Core == &Core) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(Core.HandleProtocol(gEnumeration->mRootHandle, &gEfiPciRootBridgeIoProtocolGuid, &Interface)) &&
        Interface == gEnumeration->mRootIo)
      return *gEnumeration;
  }
  gEnumeration.reset(new PciEnumeration());
  PciEnumeration &E = *gEnumeration;
  E.mImpl = std::make_unique<PciEnumeration::Impl>();
  E.mImpl->Core = &Core;
  HostTraceNote("PCI: enumerating");

  auto Root = std::make_unique<RootBridgeRec>();
  Root->Core = &Core;
  Root->Path = PciRootBridgePath();
  Root->Io = {nullptr,       RbPollMem,        RbPollIo,     {RbMemRead, RbMemWrite}, {RbIoRead, RbIoWrite},
              {RbPciRead, RbPciWrite}, RbCopyMem, RbMap, RbUnmap, RbAllocateBuffer, RbFreeBuffer, RbFlush,
              RbGetAttributes, RbSetAttributes, RbConfiguration, 0};
  EFI_HANDLE RootHandle = nullptr;
  if (EFI_ERROR(Core.InstallMultiple(&RootHandle, {{&gEfiDevicePathProtocolGuid, Root->Path.data()},
                                                   {&gEfiPciRootBridgeIoProtocolGuid, &Root->Io}})))
    throw std::runtime_error("EnumeratePci: root bridge install failed");
  // The handle exists only after the install, so this field is filled in late, through the record
  // the protocol already points to.
  Root->Io.ParentHandle = RootHandle;
  E.mRootHandle = RootHandle;
  E.mRootIo = &Root->Io;
  // Moving the unique_ptr does not move the record, so the installed pointers and mRootIo stay
  // correct.
  E.mImpl->Root = std::move(Root);

  ScanBus(*E.mImpl, E.mDevices, 0, E.mImpl->Root->Path, 0);
  E.mLastBus = E.mImpl->NextBus;
  // Runs after the complete scan, when the device list no longer grows and the bridges' bus ranges
  // are final, so whoever reacts to an install finds the configuration space already numbered.
  for (size_t Index = 0; Index < E.mDevices.size(); ++Index) {
    PciFunctionRec &F = *E.mImpl->Functions[Index];
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(Core.InstallMultiple(&Handle, {{&gEfiDevicePathProtocolGuid, F.Path.data()},
                                                 {&gEfiPciIoProtocolGuid, &F.Io}})))
      throw std::runtime_error("EnumeratePci: PCI I/O install failed");
    E.mDevices[Index].Handle = Handle;
  }
  return E;
}

}  // namespace Host
