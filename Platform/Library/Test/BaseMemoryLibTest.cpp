// Memory copy, fill, compare, scan and the GUID helpers.
#include <Library/BaseMemoryLib.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(BaseMemoryLib, CopyHandlesOverlapBothWays) {
  UINT8 Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The destination starts inside the source, so a plain ascending copy would overwrite 3, 4 and 5
  // before reading them.
  EXPECT_EQ(CopyMem(Bytes + 2, Bytes, 5), Bytes + 2);
  const UINT8 Forward[8] = {1, 2, 1, 2, 3, 4, 5, 8};
  EXPECT_EQ(std::memcmp(Bytes, Forward, 8), 0);
  // Now the destination lies below the source, where a descending copy would do the damage. Bytes
  // 3 to 7 hold 2, 3, 4, 5, 8 at this point.
  CopyMem(Bytes, Bytes + 3, 5);
  const UINT8 Backward[8] = {2, 3, 4, 5, 8, 4, 5, 8};
  EXPECT_EQ(std::memcmp(Bytes, Backward, 8), 0);
  EXPECT_EQ(CopyMem(nullptr, nullptr, 0), nullptr);
}

TEST(BaseMemoryLib, FillsWriteWholeElements) {
  alignas(8) UINT8 Bytes[17];
  std::memset(Bytes, 0xEE, sizeof(Bytes));
  // The length is in bytes, not elements: 6 bytes hold three little-endian values, each stored as
  // 34 12.
  SetMem16(Bytes, 6, 0x1234);
  EXPECT_EQ(Bytes[0], 0x34);
  EXPECT_EQ(Bytes[5], 0x12);
  EXPECT_EQ(Bytes[6], 0xEE);
  SetMem32(Bytes, 8, 0xA1B2C3D4u);
  EXPECT_EQ(Bytes[4], 0xD4);
  SetMem64(Bytes, 16, 0x0102030405060708ull);
  EXPECT_EQ(Bytes[15], 0x01);
  // The 17th byte lies past the 16 filled and still has its 0xEE, so the fill stopped at its
  // length.
  EXPECT_EQ(Bytes[16], 0xEE);
  SetMem(Bytes, 3, 0x5A);
  EXPECT_EQ(Bytes[2], 0x5A);
  ZeroMem(Bytes, sizeof(Bytes));
  EXPECT_TRUE(IsZeroBuffer(Bytes, sizeof(Bytes)));
  Bytes[16] = 1;
  EXPECT_FALSE(IsZeroBuffer(Bytes, sizeof(Bytes)));
  EXPECT_TRUE(IsZeroBuffer(Bytes, 0));
}

TEST(BaseMemoryLib, CompareAndScan) {
  const UINT8 A[] = {1, 2, 0x80};
  const UINT8 B[] = {1, 2, 0x01};
  EXPECT_GT(CompareMem(A, B, 3), 0);  // bytes compare as unsigned
  EXPECT_LT(CompareMem(B, A, 3), 0);
  EXPECT_EQ(CompareMem(A, B, 2), 0);
  EXPECT_EQ(CompareMem(A, B, 0), 0);
  const UINT16 Words[] = {0x1111, 0x2222, 0x3333};
  EXPECT_EQ(ScanMem16(Words, sizeof(Words), 0x3333), &Words[2]);
  // Four bytes cover the first two words, and the match is in the third.
  EXPECT_EQ(ScanMem16(Words, 4, 0x3333), nullptr);
  EXPECT_EQ(ScanMem8(A, 3, 0x80), &A[2]);
  const UINT32 Dwords[] = {5, 6};
  EXPECT_EQ(ScanMem32(Dwords, sizeof(Dwords), 6), &Dwords[1]);
  const UINT64 Qwords[] = {5, 6};
  EXPECT_EQ(ScanMem64(Qwords, sizeof(Qwords), 7), nullptr);
}

TEST(BaseMemoryLib, Guids) {
  GUID A = {0x12345679, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  GUID B = {};
  EXPECT_TRUE(IsZeroGuid(&B));
  EXPECT_EQ(CopyGuid(&B, &A), &B);
  EXPECT_TRUE(CompareGuid(&A, &B));
  // Changes just the last of the 16 bytes, so a comparison that stops early would still call the
  // two equal.
  B.Data4[7] = 9;
  EXPECT_FALSE(CompareGuid(&A, &B));
  EXPECT_FALSE(CompareGuid(&A, nullptr));
  EXPECT_FALSE(IsZeroGuid(&A));
  EXPECT_FALSE(IsZeroGuid(nullptr));
}

}  // namespace
