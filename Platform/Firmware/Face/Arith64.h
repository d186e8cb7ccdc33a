/** @file
  64-bit division and remainder for 32-bit code, built only from 32-bit
  divide instructions, shifts, compares and subtractions, none of which makes
  the IA-32 compiler call a helper (so the helpers built on this cannot
  recurse into themselves). Header-only so that a host test runs the same code.
**/
#pragma once
#include <Base.h>

namespace QxFace {

// Unsigned quotient; the remainder goes to *Remainder when it is not NULL.
// A zero divisor faults exactly as the divide instruction does.
inline UINT64 DivModU64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  UINT32 DividendHigh = (UINT32)(Dividend >> 32);
  UINT32 DivisorHigh = (UINT32)(Divisor >> 32);
  UINT32 DivisorLow = (UINT32)Divisor;

  if (DivisorHigh == 0) {
    // Schoolbook division by a 32-bit divisor: each step's running remainder
    // is below the divisor, so the 64/32 DIV never overflows.
    UINT32 QuotientHigh = DividendHigh / DivisorLow;
    UINT32 Partial = DividendHigh % DivisorLow;
    UINT32 QuotientLow = (UINT32)Dividend;
    __asm__("divl %2" : "+a"(QuotientLow), "+d"(Partial) : "rm"(DivisorLow) : "cc");
    if (Remainder != NULL) {
      *Remainder = Partial;
    }
    return ((UINT64)QuotientHigh << 32) | QuotientLow;
  }

  // Divisor of 2^32 or more: the quotient fits in 32 bits.
  if (Dividend < Divisor) {
    if (Remainder != NULL) {
      *Remainder = Dividend;
    }
    return 0;
  }
  // Align the divisor's top bit with the dividend's, then shift-subtract.
  unsigned Shift = (unsigned)(__builtin_clz(DivisorHigh) - __builtin_clz(DividendHigh));
  UINT64 Shifted = Divisor << Shift;
  UINT32 Quotient = 0;
  for (unsigned Step = 0; Step <= Shift; Step++) {
    Quotient <<= 1;
    if (Dividend >= Shifted) {
      Dividend -= Shifted;
      Quotient |= 1;
    }
    Shifted >>= 1;
  }
  if (Remainder != NULL) {
    *Remainder = Dividend;
  }
  return Quotient;
}

// Signed: the quotient truncates toward zero, the remainder takes the
// dividend's sign (the C rules).
inline INT64 DivModS64(INT64 Dividend, INT64 Divisor, INT64 *Remainder) {
  UINT64 Magnitude = Dividend < 0 ? 0 - (UINT64)Dividend : (UINT64)Dividend;
  UINT64 DivisorMagnitude = Divisor < 0 ? 0 - (UINT64)Divisor : (UINT64)Divisor;
  UINT64 Rest;
  UINT64 Quotient = DivModU64(Magnitude, DivisorMagnitude, &Rest);
  if ((Dividend < 0) != (Divisor < 0)) {
    Quotient = 0 - Quotient;
  }
  if (Dividend < 0) {
    Rest = 0 - Rest;
  }
  if (Remainder != NULL) {
    *Remainder = (INT64)Rest;
  }
  return (INT64)Quotient;
}

// Low 64 bits of the product from three 32x32 multiplies.
inline UINT64 MulU64(UINT64 Left, UINT64 Right) {
  UINT32 LeftLow = (UINT32)Left;
  UINT32 RightLow = (UINT32)Right;
  UINT64 Product = (UINT64)LeftLow * RightLow;
  UINT32 Cross = LeftLow * (UINT32)(Right >> 32) + (UINT32)(Left >> 32) * RightLow;
  return Product + ((UINT64)Cross << 32);
}

}  // namespace QxFace
