/** @file
  Port and memory-mapped I/O through the simulated machine's router.
**/
#include <Library/IoLib.h>
#include <HostMachine.h>

extern "C" {

// Sends port and memory accesses to the machine's router, with the access width in bytes as a
// separate argument. Reads are cut to the width asked for, and writes return the value passed in
// without reading it back. The OR, AND and AND-then-OR helpers are built from one read and one
// write of the same width, so the router sees two accesses for each call.
UINT8 EFIAPI IoRead8(UINTN Port) { return UINT8(HostIoRead(UINT32(Port), 1)); }
UINT16 EFIAPI IoRead16(UINTN Port) { return UINT16(HostIoRead(UINT32(Port), 2)); }
UINT32 EFIAPI IoRead32(UINTN Port) { return HostIoRead(UINT32(Port), 4); }
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) { HostIoWrite(UINT32(Port), 1, Value); return Value; }
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) { HostIoWrite(UINT32(Port), 2, Value); return Value; }
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) { HostIoWrite(UINT32(Port), 4, Value); return Value; }
// The write happens even when the bits are already set, which matters for a register that reacts
// to being written. The cast is needed because C++ widens the operands to int for the OR.
UINT8 EFIAPI IoOr8(UINTN Port, UINT8 OrData) { return IoWrite8(Port, UINT8(IoRead8(Port) | OrData)); }
UINT16 EFIAPI IoOr16(UINTN Port, UINT16 OrData) { return IoWrite16(Port, UINT16(IoRead16(Port) | OrData)); }
UINT32 EFIAPI IoOr32(UINTN Port, UINT32 OrData) { return IoWrite32(Port, IoRead32(Port) | OrData); }
// AndData names the bits to keep: 0x0F with AndData 0xFE writes 0x0E.
UINT8 EFIAPI IoAnd8(UINTN Port, UINT8 AndData) { return IoWrite8(Port, UINT8(IoRead8(Port) & AndData)); }
UINT16 EFIAPI IoAnd16(UINTN Port, UINT16 AndData) { return IoWrite16(Port, UINT16(IoRead16(Port) & AndData)); }
UINT32 EFIAPI IoAnd32(UINTN Port, UINT32 AndData) { return IoWrite32(Port, IoRead32(Port) & AndData); }
// Replaces a field in one write: 0xA5 with AndData 0xF0 and OrData 0x0C becomes 0xA0, then 0xAC.
// OrData is not masked, so bits outside the cleared field are set too.
UINT8 EFIAPI IoAndThenOr8(UINTN Port, UINT8 AndData, UINT8 OrData) {
  return IoWrite8(Port, UINT8((IoRead8(Port) & AndData) | OrData));
}
UINT16 EFIAPI IoAndThenOr16(UINTN Port, UINT16 AndData, UINT16 OrData) {
  return IoWrite16(Port, UINT16((IoRead16(Port) & AndData) | OrData));
}
UINT32 EFIAPI IoAndThenOr32(UINTN Port, UINT32 AndData, UINT32 OrData) {
  return IoWrite32(Port, (IoRead32(Port) & AndData) | OrData);
}

// The address goes through at full UINTN width, while the port numbers above are narrowed to
// UINT32.
UINT8 EFIAPI MmioRead8(UINTN Address) { return UINT8(HostMmioRead(Address, 1)); }
UINT16 EFIAPI MmioRead16(UINTN Address) { return UINT16(HostMmioRead(Address, 2)); }
UINT32 EFIAPI MmioRead32(UINTN Address) { return UINT32(HostMmioRead(Address, 4)); }
UINT64 EFIAPI MmioRead64(UINTN Address) { return HostMmioRead(Address, 8); }
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) { HostMmioWrite(Address, 1, Value); return Value; }
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) { HostMmioWrite(Address, 2, Value); return Value; }
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) { HostMmioWrite(Address, 4, Value); return Value; }
// Goes out as a single 8-byte access, not as two 4-byte halves.
UINT64 EFIAPI MmioWrite64(UINTN Address, UINT64 Value) { HostMmioWrite(Address, 8, Value); return Value; }
UINT8 EFIAPI MmioOr8(UINTN Address, UINT8 OrData) { return MmioWrite8(Address, UINT8(MmioRead8(Address) | OrData)); }
UINT16 EFIAPI MmioOr16(UINTN Address, UINT16 OrData) {
  return MmioWrite16(Address, UINT16(MmioRead16(Address) | OrData));
}
UINT32 EFIAPI MmioOr32(UINTN Address, UINT32 OrData) { return MmioWrite32(Address, MmioRead32(Address) | OrData); }
// Returns the combined value that was written, not the old contents.
UINT64 EFIAPI MmioOr64(UINTN Address, UINT64 OrData) { return MmioWrite64(Address, MmioRead64(Address) | OrData); }
UINT8 EFIAPI MmioAnd8(UINTN Address, UINT8 AndData) {
  return MmioWrite8(Address, UINT8(MmioRead8(Address) & AndData));
}
UINT16 EFIAPI MmioAnd16(UINTN Address, UINT16 AndData) {
  return MmioWrite16(Address, UINT16(MmioRead16(Address) & AndData));
}
UINT32 EFIAPI MmioAnd32(UINTN Address, UINT32 AndData) { return MmioWrite32(Address, MmioRead32(Address) & AndData); }
UINT64 EFIAPI MmioAnd64(UINTN Address, UINT64 AndData) { return MmioWrite64(Address, MmioRead64(Address) & AndData); }
UINT8 EFIAPI MmioAndThenOr8(UINTN Address, UINT8 AndData, UINT8 OrData) {
  return MmioWrite8(Address, UINT8((MmioRead8(Address) & AndData) | OrData));
}
// With 0x1234 in the register, AndData 0xFF00 and OrData 0x0056 write and return 0x1256.
UINT16 EFIAPI MmioAndThenOr16(UINTN Address, UINT16 AndData, UINT16 OrData) {
  return MmioWrite16(Address, UINT16((MmioRead16(Address) & AndData) | OrData));
}
UINT32 EFIAPI MmioAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndData) | OrData);
}
// AndData must have ones in the upper half to keep it: a 32-bit unsigned mask widens with zeros
// and clears bits 32 to 63.
UINT64 EFIAPI MmioAndThenOr64(UINTN Address, UINT64 AndData, UINT64 OrData) {
  return MmioWrite64(Address, (MmioRead64(Address) & AndData) | OrData);
}

} // extern "C"
