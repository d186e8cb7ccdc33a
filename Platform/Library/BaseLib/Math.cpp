/** @file
  64-bit arithmetic of the base library. On IA32 the compiler turns the 64-bit
  divisions into calls of the helpers the firmware face supplies.
**/
#include <Library/BaseLib.h>

// C++ leaves a shift by 64 or more undefined, so such counts are answered here: every bit has
// moved out and 0 remains.
UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand << Count; }

UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand >> Count; }

UINT64 EFIAPI ARShiftU64(UINT64 Operand, UINTN Count) {
  INT64 Signed = (INT64)Operand;
  if (Count >= 64) {
    // All bits are copies of the sign by now: -1 for a negative operand, 0 otherwise.
    return Signed < 0 ? MAX_UINT64 : 0;
  }
  return (UINT64)(Signed >> Count);
}

UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

UINT64 EFIAPI MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

INT64 EFIAPI MultS64x64(INT64 Multiplicand, INT64 Multiplier) {
  // Multiplying as unsigned wraps instead of hitting undefined signed overflow, and the low 64
  // bits are the same either way.
  return (INT64)((UINT64)Multiplicand * (UINT64)Multiplier);
}

UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  // A zero divisor gives quotient 0 and the dividend as remainder, so Quotient * Divisor +
  // Remainder still equals Dividend.
  if (Divisor == 0) {
    if (Remainder != NULL) {
      *Remainder = Dividend;
    }
    return 0;
  }
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

UINT64 EFIAPI DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  UINT64 Rest;
  UINT64 Quotient = DivU64x64Remainder(Dividend, Divisor, &Rest);
  // Rest is below a nonzero Divisor and so fits 32 bits; with Divisor 0 it is the dividend, of
  // which the cast keeps the low half.
  if (Remainder != NULL) {
    *Remainder = (UINT32)Rest;
  }
  return Quotient;
}

UINT64 EFIAPI DivU64x32(UINT64 Dividend, UINT32 Divisor) { return DivU64x64Remainder(Dividend, Divisor, NULL); }

UINT32 EFIAPI ModU64x32(UINT64 Dividend, UINT32 Divisor) {
  UINT32 Remainder;
  DivU64x32Remainder(Dividend, Divisor, &Remainder);
  return Remainder;
}

// __builtin_clz is undefined for 0, hence the separate -1 case. 0x50 has 25 leading zeros, giving
// bit 6.
INTN EFIAPI HighBitSet32(UINT32 Operand) { return Operand == 0 ? -1 : 31 - __builtin_clz(Operand); }

INTN EFIAPI HighBitSet64(UINT64 Operand) { return Operand == 0 ? -1 : 63 - __builtin_clzll(Operand); }

INTN EFIAPI LowBitSet32(UINT32 Operand) { return Operand == 0 ? -1 : __builtin_ctz(Operand); }

INTN EFIAPI LowBitSet64(UINT64 Operand) { return Operand == 0 ? -1 : __builtin_ctzll(Operand); }

// Rounds down to a power of two: 0x50 gives 0x40.
UINT32 EFIAPI GetPowerOfTwo32(UINT32 Operand) { return Operand == 0 ? 0 : 1u << HighBitSet32(Operand); }

UINT64 EFIAPI GetPowerOfTwo64(UINT64 Operand) { return Operand == 0 ? 0 : 1ull << HighBitSet64(Operand); }

UINT16 EFIAPI SwapBytes16(UINT16 Value) { return __builtin_bswap16(Value); }

UINT32 EFIAPI SwapBytes32(UINT32 Value) { return __builtin_bswap32(Value); }

UINT64 EFIAPI SwapBytes64(UINT64 Value) { return __builtin_bswap64(Value); }
