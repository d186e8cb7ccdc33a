/** @file
  PCI configuration space through the memory-mapped window and through the
  0xCF8/0xCFC port pair, on top of the I/O library.
**/
#include <Library/PciExpressLib.h>
#include <Library/IoLib.h>
#include <Library/CpuLib.h>
#include <Register/AddressMap.h>

namespace {

// Buses the window decodes at most (256 buses of 1 MB).
constexpr UINTN kWindowSize = 0x10000000u;

// Address is an offset into the window: bus from bit 20, device from bit 15, function from bit 12
// and the register in the low 12 bits. Bus 1, device 2, function 0, register 0x10 is 0x110010.
UINTN WindowAddress(UINTN Address) {
  ASSERT(Address < kWindowSize);
  // Where ASSERT is compiled out, the mask still keeps the access inside the window: 0x10001000
  // wraps to 0x1000.
  return PCI_EXPRESS_BASE_ADDRESS + (Address & (kWindowSize - 1));
}

// The legacy mechanism: enable bit, bus, device, function, dword register.
UINT32 Cf8Address(UINTN Address) {
  // Bus, device and function each move down four bits, because this layout has no room for
  // register bits 8 to 11. The low two bits are dropped as well: 0x110012 gives 0x80011010, and
  // the callers pick the byte within the dword through the data port.
  return 0x80000000u | UINT32(((Address >> 20) & 0xFF) << 16) | UINT32(((Address >> 15) & 0x1F) << 11) |
         UINT32(((Address >> 12) & 0x07) << 8) | UINT32(Address & 0xFC);
}


// The address/data pair must not be interleaved with another user: keep
// interrupts off between the two accesses.
class Cf8Window {
public:
  // The initializer runs before the body, so interrupts are already off when the address port is
  // written. The caller must then make its data access while the object is alive.
  explicit Cf8Window(UINTN Address) : mInterrupts(SaveAndDisableInterrupts()) {
    IoWrite32(AddressMap::kPciConfigAddressPort, Cf8Address(Address));
  }
  // Puts back the saved state instead of enabling outright, so a caller that already had
  // interrupts off keeps them off.
  ~Cf8Window() { SetInterruptState(mInterrupts); }
  // A copy would restore the interrupt state a second time, possibly in the middle of another
  // access.
  Cf8Window(const Cf8Window &) = delete;
  Cf8Window &operator=(const Cf8Window &) = delete;

private:
  BOOLEAN mInterrupts;
};

// Tests register bits 8 to 11 only: 0xFC passes and 0x100 fails, whatever the bus, device and
// function are.
bool Cf8Reachable(UINTN Address) { return (Address & 0xF00) == 0; }

} // namespace

extern "C" {

UINTN EFIAPI PciExpressGetBase(VOID) { return PCI_EXPRESS_BASE_ADDRESS; }

UINT8 EFIAPI PciExpressRead8(UINTN Address) { return MmioRead8(WindowAddress(Address)); }
UINT16 EFIAPI PciExpressRead16(UINTN Address) { return MmioRead16(WindowAddress(Address)); }
UINT32 EFIAPI PciExpressRead32(UINTN Address) { return MmioRead32(WindowAddress(Address)); }
UINT8 EFIAPI PciExpressWrite8(UINTN Address, UINT8 Value) { return MmioWrite8(WindowAddress(Address), Value); }
UINT16 EFIAPI PciExpressWrite16(UINTN Address, UINT16 Value) { return MmioWrite16(WindowAddress(Address), Value); }
UINT32 EFIAPI PciExpressWrite32(UINTN Address, UINT32 Value) { return MmioWrite32(WindowAddress(Address), Value); }
// The Or, And and AndThenOr forms read the register and write all of it back, so a
// write-one-to-clear bit that reads as one is cleared along the way.
UINT8 EFIAPI PciExpressOr8(UINTN Address, UINT8 OrData) { return MmioOr8(WindowAddress(Address), OrData); }
UINT16 EFIAPI PciExpressOr16(UINTN Address, UINT16 OrData) { return MmioOr16(WindowAddress(Address), OrData); }
UINT32 EFIAPI PciExpressOr32(UINTN Address, UINT32 OrData) { return MmioOr32(WindowAddress(Address), OrData); }
UINT8 EFIAPI PciExpressAnd8(UINTN Address, UINT8 AndData) { return MmioAnd8(WindowAddress(Address), AndData); }
UINT16 EFIAPI PciExpressAnd16(UINTN Address, UINT16 AndData) { return MmioAnd16(WindowAddress(Address), AndData); }
UINT32 EFIAPI PciExpressAnd32(UINTN Address, UINT32 AndData) { return MmioAnd32(WindowAddress(Address), AndData); }
// AND is applied before OR, which replaces a field in one call: 0x3C with AndData 0xF0 and OrData
// 0x05 becomes 0x35.
UINT8 EFIAPI PciExpressAndThenOr8(UINTN Address, UINT8 AndData, UINT8 OrData) {
  return MmioAndThenOr8(WindowAddress(Address), AndData, OrData);
}
UINT16 EFIAPI PciExpressAndThenOr16(UINTN Address, UINT16 AndData, UINT16 OrData) {
  return MmioAndThenOr16(WindowAddress(Address), AndData, OrData);
}
UINT32 EFIAPI PciExpressAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData) {
  return MmioAndThenOr32(WindowAddress(Address), AndData, OrData);
}

// Registers above 0xFF are not reachable through 0xCF8: reads return all ones,
// writes are dropped (and asserted on, as a caller fault).
UINT8 EFIAPI PciCf8Read8(UINTN Address) {
  ASSERT(Cf8Reachable(Address));
  // Returning before the window is built means that an unreachable register touches neither port.
  if (!Cf8Reachable(Address)) return 0xFF;
  // Must be a named local: a temporary would be destroyed at the semicolon and restore interrupts
  // before the data access.
  Cf8Window Window(Address);
  // The low address bits choose the byte lane: register 0x3D selects dword 0x3C and reads the data
  // port plus 1.
  return IoRead8(AddressMap::kPciConfigDataPort + (Address & 3));
}
UINT16 EFIAPI PciCf8Read16(UINTN Address) {
  // Alignment is only asserted. Without assertions, bit 0 is ignored and 0x13 reads the word at
  // 0x12.
  ASSERT(Cf8Reachable(Address) && (Address & 1) == 0);
  if (!Cf8Reachable(Address)) return 0xFFFF;
  Cf8Window Window(Address);
  return IoRead16(AddressMap::kPciConfigDataPort + (Address & 2));
}
UINT32 EFIAPI PciCf8Read32(UINTN Address) {
  ASSERT(Cf8Reachable(Address) && (Address & 3) == 0);
  if (!Cf8Reachable(Address)) return 0xFFFFFFFFu;
  Cf8Window Window(Address);
  // The low two address bits play no part here, so the access covers the whole dword that holds
  // Address.
  return IoRead32(AddressMap::kPciConfigDataPort);
}
UINT8 EFIAPI PciCf8Write8(UINTN Address, UINT8 Value) {
  ASSERT(Cf8Reachable(Address));
  // A dropped write returns Value too, so the result does not tell the caller whether the register
  // was written.
  if (!Cf8Reachable(Address)) return Value;
  Cf8Window Window(Address);
  return IoWrite8(AddressMap::kPciConfigDataPort + (Address & 3), Value);
}
UINT16 EFIAPI PciCf8Write16(UINTN Address, UINT16 Value) {
  ASSERT(Cf8Reachable(Address) && (Address & 1) == 0);
  if (!Cf8Reachable(Address)) return Value;
  Cf8Window Window(Address);
  return IoWrite16(AddressMap::kPciConfigDataPort + (Address & 2), Value);
}
UINT32 EFIAPI PciCf8Write32(UINTN Address, UINT32 Value) {
  ASSERT(Cf8Reachable(Address) && (Address & 3) == 0);
  if (!Cf8Reachable(Address)) return Value;
  Cf8Window Window(Address);
  return IoWrite32(AddressMap::kPciConfigDataPort, Value);
}

} // extern "C"
