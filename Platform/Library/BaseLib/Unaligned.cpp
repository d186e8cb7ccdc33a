/** @file
  Unaligned little-endian loads and stores, byte by byte so that they are
  safe at any address on any processor.
**/
#include <Library/BaseLib.h>

namespace {

// Reads and writes 16-, 24-, 32- and 64-bit integers one byte at a time, lowest byte first, so
// neither alignment nor the processor's byte order affects the result. The exported functions only
// choose the type and byte count for the two templates.
template <typename T>
T Load(CONST VOID *Buffer, UINTN Bytes) {
  CONST UINT8 *Byte = (CONST UINT8 *)Buffer;
  T Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    // Widening before the shift keeps the high bytes: 34 12 gives 0x34 | 0x1200 = 0x1234.
    Value |= (T)((T)Byte[Index] << (8 * Index));
  }
  return Value;
}

template <typename T>
T Store(VOID *Buffer, UINTN Bytes, T Value) {
  UINT8 *Byte = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Byte[Index] = (UINT8)(Value >> (8 * Index));
  }
  return Value;
}

}  // namespace

UINT16 EFIAPI ReadUnaligned16(CONST UINT16 *Buffer) { return Load<UINT16>(Buffer, 2); }
UINT16 EFIAPI WriteUnaligned16(UINT16 *Buffer, UINT16 Value) { return Store<UINT16>(Buffer, 2, Value); }
UINT32 EFIAPI ReadUnaligned24(CONST UINT32 *Buffer) { return Load<UINT32>(Buffer, 3); }
// The top byte is not stored but is still returned: 0xAABBCCDD writes DD CC BB and returns
// 0xAABBCCDD.
UINT32 EFIAPI WriteUnaligned24(UINT32 *Buffer, UINT32 Value) {
  Store<UINT32>(Buffer, 3, Value);
  return Value;
}
UINT32 EFIAPI ReadUnaligned32(CONST UINT32 *Buffer) { return Load<UINT32>(Buffer, 4); }
UINT32 EFIAPI WriteUnaligned32(UINT32 *Buffer, UINT32 Value) { return Store<UINT32>(Buffer, 4, Value); }
UINT64 EFIAPI ReadUnaligned64(CONST UINT64 *Buffer) { return Load<UINT64>(Buffer, 8); }
UINT64 EFIAPI WriteUnaligned64(UINT64 *Buffer, UINT64 Value) { return Store<UINT64>(Buffer, 8, Value); }
