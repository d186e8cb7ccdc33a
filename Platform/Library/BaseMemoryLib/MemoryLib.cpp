/** @file
  Memory routines over ordinary memory. The bulk operations use the compiler's
  memmove/memset/memcmp, which the host C library or the firmware face
  supplies; neither of those calls back into this library.
**/
#include <Library/BaseMemoryLib.h>

namespace {

// Copies, fills, compares and scans memory, with the GUID helpers built on those operations.
// Copying and byte fills go to compiler builtins, while wider fills, scans and comparisons are
// loops here. Lengths are in bytes throughout; the templates turn them into element counts.
template <typename T>
VOID *Fill(VOID *Buffer, UINTN Length, T Value) {
  T *Element = (T *)Buffer;
  // The division rounds down, so a partial element at the end stays untouched: Length 10 with
  // UINT32 fills 8 bytes.
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    Element[Index] = Value;
  }
  return Buffer;
}

// Returns the address of the first match, or NULL. As in Fill, bytes after the last whole element
// are not looked at.
template <typename T>
VOID *Scan(CONST VOID *Buffer, UINTN Length, T Value) {
  if (Buffer == NULL) {
    return NULL;
  }
  CONST T *Element = (CONST T *)Buffer;
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    if (Element[Index] == Value) {
      return (VOID *)&Element[Index];
    }
  }
  return NULL;
}

}  // namespace

VOID *EFIAPI CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  // With a zero Length the pointers never reach memmove, so they may be NULL then. Overlapping
  // buffers are fine, since memmove allows them.
  if (Length != 0 && DestinationBuffer != SourceBuffer) {
    __builtin_memmove(DestinationBuffer, SourceBuffer, Length);
  }
  return DestinationBuffer;
}

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) {
    __builtin_memset(Buffer, Value, Length);
  }
  return Buffer;
}

VOID *EFIAPI SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) { return Fill<UINT16>(Buffer, Length, Value); }
VOID *EFIAPI SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) { return Fill<UINT32>(Buffer, Length, Value); }
VOID *EFIAPI SetMem64(VOID *Buffer, UINTN Length, UINT64 Value) { return Fill<UINT64>(Buffer, Length, Value); }

VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

// The sign comes from the first differing byte, taken as unsigned: 0x01 against 0xFF gives -254.
INTN EFIAPI CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return 0;
  }
  CONST UINT8 *Left = (CONST UINT8 *)DestinationBuffer;
  CONST UINT8 *Right = (CONST UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}

VOID *EFIAPI ScanMem8(CONST VOID *Buffer, UINTN Length, UINT8 Value) { return Scan<UINT8>(Buffer, Length, Value); }
VOID *EFIAPI ScanMem16(CONST VOID *Buffer, UINTN Length, UINT16 Value) { return Scan<UINT16>(Buffer, Length, Value); }
VOID *EFIAPI ScanMem32(CONST VOID *Buffer, UINTN Length, UINT32 Value) { return Scan<UINT32>(Buffer, Length, Value); }
VOID *EFIAPI ScanMem64(CONST VOID *Buffer, UINTN Length, UINT64 Value) { return Scan<UINT64>(Buffer, Length, Value); }

GUID *EFIAPI CopyGuid(GUID *DestinationGuid, CONST GUID *SourceGuid) {
  CopyMem(DestinationGuid, SourceGuid, sizeof(GUID));
  return DestinationGuid;
}

BOOLEAN EFIAPI CompareGuid(CONST GUID *Guid1, CONST GUID *Guid2) {
  // NULL equals nothing here, not even another NULL. Without this test CompareMem would report two
  // NULL pointers as equal.
  if (Guid1 == NULL || Guid2 == NULL) {
    return FALSE;
  }
  return CompareMem(Guid1, Guid2, sizeof(GUID)) == 0;
}

// An empty range counts as zero, and Buffer is not read then.
BOOLEAN EFIAPI IsZeroBuffer(CONST VOID *Buffer, UINTN Length) {
  CONST UINT8 *Byte = (CONST UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Byte[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN EFIAPI IsZeroGuid(CONST GUID *Guid) { return Guid != NULL && IsZeroBuffer(Guid, sizeof(GUID)); }
