/** @file
  Simulated physical addresses, reached through the machine's backing models.
**/
#include <Library/PhysMemLib.h>
#include <HostMachine.h>

extern "C" {

// The access width is the size of the local variable, so PhysRead8 asks the machine for 1 byte and
// PhysRead64 for 8, each as a single request.
UINT8 EFIAPI PhysRead8(UINT64 Address) { UINT8 V; HostPhysRead(Address, &V, sizeof V); return V; }
UINT16 EFIAPI PhysRead16(UINT64 Address) { UINT16 V; HostPhysRead(Address, &V, sizeof V); return V; }
UINT32 EFIAPI PhysRead32(UINT64 Address) { UINT32 V; HostPhysRead(Address, &V, sizeof V); return V; }
UINT64 EFIAPI PhysRead64(UINT64 Address) { UINT64 V; HostPhysRead(Address, &V, sizeof V); return V; }
// Value is the function's own copy, so its address can be handed on as the source buffer, and
// sizeof Value gives the width.
VOID EFIAPI PhysWrite8(UINT64 Address, UINT8 Value) { HostPhysWrite(Address, &Value, sizeof Value); }
VOID EFIAPI PhysWrite16(UINT64 Address, UINT16 Value) { HostPhysWrite(Address, &Value, sizeof Value); }
VOID EFIAPI PhysWrite32(UINT64 Address, UINT32 Value) { HostPhysWrite(Address, &Value, sizeof Value); }
VOID EFIAPI PhysWrite64(UINT64 Address, UINT64 Value) { HostPhysWrite(Address, &Value, sizeof Value); }
VOID EFIAPI PhysCopyFrom(VOID *Destination, UINT64 Source, UINTN Length) {
  // A zero length returns before the machine is reached, so neither the address nor the pointer is
  // used.
  if (Length != 0) {
    HostPhysRead(Source, Destination, Length);
  }
}
VOID EFIAPI PhysCopyTo(UINT64 Destination, CONST VOID *Source, UINTN Length) {
  if (Length != 0) {
    HostPhysWrite(Destination, Source, Length);
  }
}
VOID EFIAPI PhysSetMem(UINT64 Address, UINTN Length, UINT8 Value) {
  if (Length != 0) {
    HostPhysSet(Address, Length, Value);
  }
}

} // extern "C"
