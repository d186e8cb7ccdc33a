/** @file
  Simulated physical addresses are real ones here: each access is a volatile
  operation on the address itself. A 32-bit image cannot name memory at or
  above 4 GB; reads from there return all ones, as an unclaimed bus would,
  and writes are dropped, instead of wrapping silently onto low memory.
**/
#include <Library/PhysMemLib.h>
#include "MemoryOps.h"

namespace {

// TRUE when the whole range [Address, Address + Length) is addressable.
inline bool Reachable(UINT64 Address, UINT64 Length) {
  if (Length == 0) {
    return true;
  }
  UINT64 Last = Address + Length - 1;
  return Last >= Address && Last <= (UINT64)MAX_UINTN;
}

template <typename T>
inline T Read(UINT64 Address) {
  if (!Reachable(Address, sizeof(T))) {
    return (T)~(T)0;
  }
  return *reinterpret_cast<volatile T *>((UINTN)Address);
}

template <typename T>
inline void Write(UINT64 Address, T Value) {
  if (Reachable(Address, sizeof(T))) {
    *reinterpret_cast<volatile T *>((UINTN)Address) = Value;
  }
}

}  // namespace

extern "C" {

UINT8 EFIAPI PhysRead8(UINT64 Address) { return Read<UINT8>(Address); }
UINT16 EFIAPI PhysRead16(UINT64 Address) { return Read<UINT16>(Address); }
UINT32 EFIAPI PhysRead32(UINT64 Address) { return Read<UINT32>(Address); }
UINT64 EFIAPI PhysRead64(UINT64 Address) { return Read<UINT64>(Address); }
VOID EFIAPI PhysWrite8(UINT64 Address, UINT8 Value) { Write<UINT8>(Address, Value); }
VOID EFIAPI PhysWrite16(UINT64 Address, UINT16 Value) { Write<UINT16>(Address, Value); }
VOID EFIAPI PhysWrite32(UINT64 Address, UINT32 Value) { Write<UINT32>(Address, Value); }
VOID EFIAPI PhysWrite64(UINT64 Address, UINT64 Value) { Write<UINT64>(Address, Value); }

VOID EFIAPI PhysCopyFrom(VOID *Destination, UINT64 Source, UINTN Length) {
  if (Reachable(Source, Length)) {
    QxFace::Move(Destination, (const VOID *)(UINTN)Source, Length);
  } else {
    QxFace::Fill(Destination, 0xFF, Length);
  }
}

VOID EFIAPI PhysCopyTo(UINT64 Destination, CONST VOID *Source, UINTN Length) {
  if (Reachable(Destination, Length)) {
    QxFace::Move((VOID *)(UINTN)Destination, Source, Length);
  }
}

VOID EFIAPI PhysSetMem(UINT64 Address, UINTN Length, UINT8 Value) {
  if (Reachable(Address, Length)) {
    QxFace::Fill((VOID *)(UINTN)Address, Value, Length);
  }
}

}  // extern "C"
