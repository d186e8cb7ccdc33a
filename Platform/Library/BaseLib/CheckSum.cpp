/** @file
  Sums, two's-complement checksums and CRC-32.
**/
#include <Library/BaseLib.h>

namespace {

template <typename T>
T Sum(CONST T *Buffer, UINTN Length) {
  T Total = 0;
  if (Buffer == NULL) {
    return 0;
  }
  // Length counts bytes, so a trailing partial element is left out: 7 bytes of UINT16 data sum 3
  // elements. The total wraps at the width of T.
  for (UINTN Index = 0; Index < Length / sizeof(T); Index++) {
    Total = (T)(Total + Buffer[Index]);
  }
  return Total;
}

struct Crc32Table {
  UINT32 Entry[256];
};

// Each entry is the CRC effect of one byte value, worked bit by bit, low bit first; being
// constexpr, the table can be checked at compile time below.
constexpr Crc32Table MakeCrc32Table() {
  Crc32Table Table{};
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Value = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
    }
    Table.Entry[Index] = Value;
  }
  return Table;
}

constexpr Crc32Table mCrc32Table = MakeCrc32Table();
static_assert(mCrc32Table.Entry[1] == 0x77073096u, "CRC-32 table of the reflected polynomial");

}  // namespace

UINT8 EFIAPI CalculateSum8(CONST UINT8 *Buffer, UINTN Length) { return Sum(Buffer, Length); }
// Adding the checksum to the sum gives 0 modulo 256: bytes 0xF0 and 0x20 sum to 0x10, so the
// result is 0xF0.
UINT8 EFIAPI CalculateCheckSum8(CONST UINT8 *Buffer, UINTN Length) { return (UINT8)(0 - Sum(Buffer, Length)); }
UINT16 EFIAPI CalculateSum16(CONST UINT16 *Buffer, UINTN Length) { return Sum(Buffer, Length); }
UINT16 EFIAPI CalculateCheckSum16(CONST UINT16 *Buffer, UINTN Length) { return (UINT16)(0 - Sum(Buffer, Length)); }
UINT32 EFIAPI CalculateSum32(CONST UINT32 *Buffer, UINTN Length) { return Sum(Buffer, Length); }
UINT32 EFIAPI CalculateCheckSum32(CONST UINT32 *Buffer, UINTN Length) { return 0u - Sum(Buffer, Length); }

UINT32 EFIAPI CalculateCrc32(CONST VOID *Buffer, UINTN Length) {
  if (Buffer == NULL) {
    return 0;
  }
  CONST UINT8 *Byte = (CONST UINT8 *)Buffer;
  // With Length 0 the result is 0, since this initial value and the final inversion cancel.
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = mCrc32Table.Entry[(Crc ^ Byte[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}
