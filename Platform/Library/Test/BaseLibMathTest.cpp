// 64-bit arithmetic, bit fields, unaligned access, sums and CRC-32.
#include <Library/BaseLib.h>

#include <gtest/gtest.h>

namespace {

// Pins down the arithmetic and byte-level helpers with fixed inputs and expected results. Many
// cases sit at the edges: shifts by the full width, zero divisors, empty or reversed bit fields,
// odd addresses, sums that wrap, and NULL data. The tests share no state, so each can run alone
// and in any order.
TEST(BaseLibMath, ShiftsSaturateBeyondTheWidth) {
  EXPECT_EQ(LShiftU64(1, 63), 0x8000000000000000ull);
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  EXPECT_EQ(RShiftU64(0x8000000000000000ull, 63), 1u);
  EXPECT_EQ(RShiftU64(~0ull, 64), 0u);
  // The arithmetic shift copies the sign bit into the vacated places; the next case has it clear
  // and gets zeros.
  EXPECT_EQ(ARShiftU64(0x8000000000000000ull, 4), 0xF800000000000000ull);
  EXPECT_EQ(ARShiftU64(0x4000000000000000ull, 4), 0x0400000000000000ull);
  // Past the width only copies of the sign bit remain, hence all ones.
  EXPECT_EQ(ARShiftU64(0x8000000000000000ull, 100), ~0ull);
}

TEST(BaseLibMath, MultiplyAndDivide) {
  EXPECT_EQ(MultU64x32(0x100000000ull, 3), 0x300000000ull);
  EXPECT_EQ(MultU64x64(0x123456789ull, 0x10), 0x1234567890ull);
  EXPECT_EQ(MultS64x64(-3, 7), -21);
  UINT32 Remainder32 = 0;
  EXPECT_EQ(DivU64x32Remainder(0x1000000005ull, 0x10, &Remainder32), 0x100000000ull);
  EXPECT_EQ(Remainder32, 5u);
  EXPECT_EQ(DivU64x32(1000000000000ull, 1000), 1000000000ull);
  EXPECT_EQ(ModU64x32(1000000000007ull, 1000), 7u);
  UINT64 Remainder64 = 0;
  // The divisor is wider than 32 bits, so the remainder can fill 32 bits: both halves of the
  // dividend are 0xFFFFFFFF, one becoming the quotient and the other the remainder.
  EXPECT_EQ(DivU64x64Remainder(~0ull, 0x100000000ull, &Remainder64), 0xFFFFFFFFull);
  EXPECT_EQ(Remainder64, 0xFFFFFFFFull);
  // The remainder pointer is optional.
  EXPECT_EQ(DivU64x64Remainder(10, 3, nullptr), 3u);
  // A zero divisor is answered, not trapped.
  EXPECT_EQ(DivU64x32Remainder(77, 0, &Remainder32), 0u);
  // With a zero divisor the whole dividend comes back as the remainder.
  EXPECT_EQ(Remainder32, 77u);
  EXPECT_EQ(DivU64x64Remainder(77, 0, &Remainder64), 0u);
  EXPECT_EQ(Remainder64, 77u);
}

TEST(BaseLibMath, BitScansAndPowers) {
  // Bit 0 is a valid answer, so "no bit set" needs -1.
  EXPECT_EQ(HighBitSet32(0), -1);
  EXPECT_EQ(HighBitSet32(1), 0);
  EXPECT_EQ(HighBitSet32(0x80000001u), 31);
  EXPECT_EQ(HighBitSet64(0x100000000ull), 32);
  EXPECT_EQ(LowBitSet32(0), -1);
  EXPECT_EQ(LowBitSet32(0x80000000u), 31);
  EXPECT_EQ(LowBitSet64(0x300000000ull), 32);
  EXPECT_EQ(GetPowerOfTwo32(0), 0u);
  // Rounds down to the highest set bit: 0x3000 is 0x2000 + 0x1000.
  EXPECT_EQ(GetPowerOfTwo32(0x3000), 0x2000u);
  EXPECT_EQ(GetPowerOfTwo64(0xFFFFFFFFFFull), 0x8000000000ull);
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(BaseLibMath, BitFields) {
  EXPECT_EQ(BitFieldRead32(0xABCD1234u, 8, 15), 0x12u);
  EXPECT_EQ(BitFieldWrite32(0xFFFFFFFFu, 4, 7, 0x5), 0xFFFFFF5Fu);
  // A value wider than the field keeps only the field's bits.
  EXPECT_EQ(BitFieldWrite32(0, 4, 7, 0x1F), 0xF0u);
  EXPECT_EQ(BitFieldOr16(0x0100, 0, 3, 0x3), 0x0103);
  // The AND reaches only bits 2 to 5: the field 0xF & 0x5 leaves 0x14 in place, and the untouched
  // bits 0xC3 bring it to 0xD7.
  EXPECT_EQ(BitFieldAnd8(0xFF, 2, 5, 0x5), 0xD7);
  // The AND comes first: 0xF & 0x3 = 0x3, then | 0x8 = 0xB in bits 4 to 7.
  EXPECT_EQ(BitFieldAndThenOr32(0x000000F0u, 4, 7, 0x3, 0x8), 0x000000B0u);
  // A field of all 64 bits needs care in the mask, as shifting by 64 is undefined in C.
  EXPECT_EQ(BitFieldRead64(0x8000000000000000ull, 0, 63), 0x8000000000000000ull);
  EXPECT_EQ(BitFieldWrite64(0, 32, 63, 0xFFFFFFFFull), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(BitFieldRead8(0xA5, 7, 7), 1);
  // Reversed or out-of-range fields read 0 and leave the operand alone.
  EXPECT_EQ(BitFieldRead32(0xFFFFFFFFu, 8, 4), 0u);
  // Bit 16 does not exist in a 16-bit operand, so the value returns unchanged.
  EXPECT_EQ(BitFieldWrite16(0x1234, 8, 16, 0), 0x1234);
}

TEST(BaseLibMath, UnalignedAccessIsLittleEndianAndExact) {
  alignas(8) UINT8 Bytes[12] = {};
  // The 0xEE filler makes a store that runs too far visible.
  for (UINT8 &B : Bytes) {
    B = 0xEE;
  }
  UINT8 *Odd = Bytes + 1;
  EXPECT_EQ(WriteUnaligned32((UINT32 *)Odd, 0x11223344u), 0x11223344u);
  EXPECT_EQ(Odd[0], 0x44);
  EXPECT_EQ(Odd[3], 0x11);
  EXPECT_EQ(ReadUnaligned32((CONST UINT32 *)Odd), 0x11223344u);
  // Memory holds 44 33 22 11, so reading from the second byte gives 33 22, or 0x2233.
  EXPECT_EQ(ReadUnaligned16((CONST UINT16 *)(Odd + 1)), 0x2233);
  // The 24-bit store leaves the fourth byte alone.
  EXPECT_EQ(WriteUnaligned24((UINT32 *)Odd, 0xAABBCCDDu), 0xAABBCCDDu);
  EXPECT_EQ(Odd[3], 0x11);
  EXPECT_EQ(ReadUnaligned24((CONST UINT32 *)Odd), 0xBBCCDDu);
  WriteUnaligned64((UINT64 *)(Bytes + 3), 0x0102030405060708ull);
  EXPECT_EQ(Bytes[3], 0x08);
  EXPECT_EQ(Bytes[10], 0x01);
  // The 8-byte store covers Bytes[3] to Bytes[10], so the filler after it must survive.
  EXPECT_EQ(Bytes[11], 0xEE);
  EXPECT_EQ(ReadUnaligned64((CONST UINT64 *)(Bytes + 3)), 0x0102030405060708ull);
  WriteUnaligned16((UINT16 *)(Bytes + 7), 0xBEEF);
  EXPECT_EQ(Bytes[7], 0xEF);
}

TEST(BaseLibChecksum, SumsAndChecksumsBalance) {
  UINT8 Bytes[] = {0x10, 0x20, 0xF0, 0x05};
  // The bytes add up to 0x125, and the carry out of 8 bits is dropped.
  EXPECT_EQ(CalculateSum8(Bytes, sizeof(Bytes)), 0x25);
  UINT8 Check = CalculateCheckSum8(Bytes, sizeof(Bytes));
  EXPECT_EQ((UINT8)(CalculateSum8(Bytes, sizeof(Bytes)) + Check), 0);
  UINT16 Words[] = {0xFFFF, 0x0002, 0x1000};
  // The length is given in bytes, not elements. 0xFFFF + 2 wraps to 1, and 0x1000 more gives
  // 0x1001.
  EXPECT_EQ(CalculateSum16(Words, sizeof(Words)), 0x1001);
  EXPECT_EQ((UINT16)(CalculateSum16(Words, sizeof(Words)) + CalculateCheckSum16(Words, sizeof(Words))), 0);
  UINT32 Dwords[] = {0xFFFFFFFFu, 2u};
  EXPECT_EQ(CalculateSum32(Dwords, sizeof(Dwords)), 1u);
  // The checksum is the two's complement of the sum: the sum is 1, so 0xFFFFFFFF brings it to 0.
  EXPECT_EQ(CalculateCheckSum32(Dwords, sizeof(Dwords)), 0xFFFFFFFFu);
}

TEST(BaseLibChecksum, Crc32) {
  // The well-known check value of the standard CRC-32.
  EXPECT_EQ(CalculateCrc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(CalculateCrc32("", 0), 0u);
  EXPECT_EQ(CalculateCrc32("a", 1), 0xE8B7BE43u);
  // NULL data yields 0 whatever the length, the same result as for empty input.
  EXPECT_EQ(CalculateCrc32(nullptr, 5), 0u);
  // A change anywhere in a large record changes the CRC.
  static UINT8 Record[6238];
  for (UINTN Index = 0; Index < sizeof(Record); Index++) {
    Record[Index] = (UINT8)(Index * 7);
  }
  UINT32 Before = CalculateCrc32(Record, sizeof(Record));
  // Flips a single bit near the end, which a CRC that stopped early would miss.
  Record[6000] ^= 0x01;
  EXPECT_NE(CalculateCrc32(Record, sizeof(Record)), Before);
}

}  // namespace
