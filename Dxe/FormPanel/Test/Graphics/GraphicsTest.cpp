// The blend table, the blit and copies (with clipping at every edge), the
// grayed look and the column trim.
#include "GraphicsFixture.h"

#include <Library/MemoryAllocationLib.h>

#include <cstring>

namespace {

UINT8 Rule(UINT32 D, UINT32 S, UINT32 A) { return A == 255 ? UINT8(S) : UINT8(((256 - A) * D + A * S) >> 8); }

using GraphicsTest = DrawingTest;

TEST_F(GraphicsTest, BlendTableHoldsTheRuleForEveryAlphaAndChannelPair) {
  ASSERT_EQ(EnsureBlendTable(), EFI_SUCCESS);
  const UINT8 *Table = GetBlendTable();
  ASSERT_NE(Table, nullptr);
  size_t Wrong = 0;
  for (UINT32 D = 0; D < 256; D++)
    for (UINT32 S = 0; S < 256; S++)
      for (UINT32 A = 1; A < 256; A++) Wrong += Table[(D << 16) | (S << 8) | A] != Rule(D, S, A);
  EXPECT_EQ(Wrong, 0u);
  // The worked examples: white over black.
  EXPECT_EQ(Table[BLEND_TABLE_INDEX(0, 255, 128)], 127);
  EXPECT_EQ(Table[BLEND_TABLE_INDEX(0, 255, 64)], 63);
  EXPECT_EQ(Table[BLEND_TABLE_INDEX(17, 200, 255)], 200);
  // A second call keeps the same table.
  EXPECT_EQ(EnsureBlendTable(), EFI_SUCCESS);
  EXPECT_EQ(GetBlendTable(), Table);
}

// Opaque source pixels replace the colour exactly, transparent ones leave the
// destination alone, and the destination's alpha byte never changes.
void ExpectBlits(BLT_IMAGE *Dst) {
  UINT32 Src[4] = {0xFF123456, 0x00FFFFFF, 0x80FFFFFF, 0x40FFFFFF};
  BLT_IMAGE S = {Src, 1, 4};
  EXPECT_EQ(AlphaBlit(Dst, &S, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Dst->Pixels[0], 0x7F123456u);
  EXPECT_EQ(Dst->Pixels[1], 0x7F000000u);
  EXPECT_EQ(Dst->Pixels[2], 0x7F7F7F7Fu);
  EXPECT_EQ(Dst->Pixels[3], 0x7F3F3F3Fu);
}

TEST_F(GraphicsTest, AlphaBlitBlendsWithTheTable) {
  UINT32 Black[4] = {0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000};
  BLT_IMAGE D = {Black, 1, 4};
  ExpectBlits(&D);
  EXPECT_NE(GetBlendTable(), nullptr);
}

TEST_F(GraphicsTest, AlphaBlitWithoutTheTableComputesTheSameBlend) {
  Core->AllocatePoolFailure.FailNext(1);  // the 16 MiB table
  UINT32 Black[4] = {0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000};
  BLT_IMAGE D = {Black, 1, 4};
  ExpectBlits(&D);
  EXPECT_EQ(GetBlendTable(), nullptr);
  // The table comes once memory is there again.
  EXPECT_EQ(EnsureBlendTable(), EFI_SUCCESS);
  EXPECT_NE(GetBlendTable(), nullptr);
}

// Every copy placed at and across the destination's edges writes only inside
// it, and exactly the overlapping part.
struct ClipCase {
  const char *Name;
  UINT32 DstH, DstW, SrcH, SrcW, Y, X;
};
constexpr ClipCase kClipCases[] = {
    {"inside", 20, 30, 5, 6, 3, 4},
    {"right edge", 20, 30, 5, 6, 3, 27},
    {"bottom edge", 20, 30, 5, 6, 18, 4},
    {"corner", 20, 30, 5, 6, 18, 27},
    {"origin row = height", 20, 30, 5, 6, 20, 0},
    {"origin column = width", 20, 30, 5, 6, 0, 30},
    {"far outside", 20, 30, 5, 6, 0xFFFFFFF0u, 0xFFFFFFF0u},
    {"larger than destination", 20, 30, 50, 60, 0, 0},
    {"full screen onto 800x600", 600, 800, 768, 1024, 0, 0},
    {"cursor at the last pixel", 600, 800, 24, 12, 599, 799},
};

class ClipTest : public DrawingTest, public ::testing::WithParamInterface<ClipCase> {};

UINT32 SourcePixel(UINT32 R, UINT32 C) { return 0xFF000000u | (R << 12) | C; }

TEST_P(ClipTest, BlitAndCopyWriteOnlyTheOverlap) {
  const ClipCase &K = GetParam();
  GuardedImage Src(K.SrcH, K.SrcW, 0);
  for (UINT32 R = 0; R < K.SrcH; R++)
    for (UINT32 C = 0; C < K.SrcW; C++) Src.Image.Pixels[size_t(R) * K.SrcW + C] = SourcePixel(R, C);
  for (int Op = 0; Op < 3; Op++) {
    SCOPED_TRACE(Op == 0 ? "AlphaBlit" : Op == 1 ? "CopyImage" : "CopyImageByValue");
    GuardedImage Dst(K.DstH, K.DstW, 0x11223344);
    if (Op == 0) AlphaBlit(&Dst.Image, &Src.Image, K.Y, K.X);
    if (Op == 1) CopyImage(&Dst.Image, &Src.Image, K.Y, K.X);
    if (Op == 2) CopyImageByValue(Dst.Image, Src.Image, K.Y, K.X);
    ASSERT_TRUE(Dst.GuardsIntact());
    size_t Wrong = 0;
    for (UINT32 R = 0; R < K.DstH; R++)
      for (UINT32 C = 0; C < K.DstW; C++) {
        const bool Inside = R >= K.Y && C >= K.X && uint64_t(R) - K.Y < K.SrcH && uint64_t(C) - K.X < K.SrcW;
        UINT32 Want = Inside ? SourcePixel(R - K.Y, C - K.X) : 0x11223344u;
        if (Inside && Op == 0) Want = (Want & 0x00FFFFFF) | 0x11000000;  // the blit keeps the alpha
        Wrong += Dst.At(R, C) != Want;
      }
    EXPECT_EQ(Wrong, 0u);
  }
}

// The region of the source past its edges reads as transparent, never as the
// memory behind the source.
TEST_P(ClipTest, RegionReadsOnlyInsideTheSource) {
  const ClipCase &K = GetParam();
  // Here the "source" of the case is the region asked for.
  GuardedImage Src(K.DstH, K.DstW, 0);
  for (UINT32 R = 0; R < K.DstH; R++)
    for (UINT32 C = 0; C < K.DstW; C++) Src.Image.Pixels[size_t(R) * K.DstW + C] = SourcePixel(R, C);
  GuardedImage Region(K.SrcH, K.SrcW, 0x55555555);
  EXPECT_EQ(CopyImageRegion(&Region.Image, &Src.Image, K.Y, K.X), EFI_SUCCESS);
  ASSERT_TRUE(Region.GuardsIntact());
  size_t Wrong = 0;
  for (UINT32 R = 0; R < K.SrcH; R++)
    for (UINT32 C = 0; C < K.SrcW; C++) {
      const bool Inside = uint64_t(K.Y) + R < K.DstH && uint64_t(K.X) + C < K.DstW;
      Wrong += Region.At(R, C) != (Inside ? SourcePixel(K.Y + R, K.X + C) : 0u);
    }
  EXPECT_EQ(Wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Edges, ClipTest, ::testing::ValuesIn(kClipCases),
                         [](const ::testing::TestParamInfo<ClipCase> &Info) {
                           std::string Name = Info.param.Name;
                           for (char &C : Name)
                             if (!isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

TEST_F(GraphicsTest, NullPicturesChangeNothing) {
  UINT32 P = 0x12345678;
  BLT_IMAGE One = {&P, 1, 1};
  BLT_IMAGE Empty = {nullptr, 5, 5};
  EXPECT_EQ(AlphaBlit(nullptr, &One, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(AlphaBlit(&One, nullptr, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(CopyImage(&One, &Empty, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(CopyImageRegion(&One, nullptr, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(P, 0u);  // a region without a source is transparent
}

// Looks[0..3]: normal, focus, hover, gray.
struct Looks {
  BLT_IMAGE L[4] = {};
};

TEST_F(GraphicsTest, GrayLookAveragesTheColourAtHalfTheOpacity) {
  Looks K;
  ASSERT_EQ(CreateImage(&K.L[0], 1, 3, 0), EFI_SUCCESS);
  K.L[0].Pixels[0] = 0xFF102030;
  K.L[0].Pixels[1] = 0x00FFFFFF;
  K.L[0].Pixels[2] = 0x80FFFFFF;
  ASSERT_EQ(MakeGrayImage(K.L), EFI_SUCCESS);
  ASSERT_NE(K.L[3].Pixels, nullptr);
  EXPECT_EQ(K.L[3].Height, 1u);
  EXPECT_EQ(K.L[3].Width, 3u);
  EXPECT_EQ(K.L[3].Pixels[0], 0x7F202020u);
  EXPECT_EQ(K.L[3].Pixels[1], 0u);
  EXPECT_EQ(K.L[3].Pixels[2], 0x40FFFFFFu);
  // Same size: the buffer is reused.
  UINT32 *Kept = K.L[3].Pixels;
  ASSERT_EQ(MakeGrayImage(K.L), EFI_SUCCESS);
  EXPECT_EQ(K.L[3].Pixels, Kept);
  FreeImage(&K.L[0]);
  FreeImage(&K.L[3]);
}

TEST_F(GraphicsTest, GrayLookOfANewSizeFreesTheOldBufferOnceAndSurvivesAFailedAllocation) {
  Looks K;
  ASSERT_EQ(CreateImage(&K.L[0], 2, 2, 0xFF808080), EFI_SUCCESS);
  ASSERT_EQ(MakeGrayImage(K.L), EFI_SUCCESS);
  const size_t Live = Core->LiveAllocations().size();
  FreeImage(&K.L[0]);
  ASSERT_EQ(CreateImage(&K.L[0], 3, 5, 0xFF808080), EFI_SUCCESS);
  // The replacement cannot be allocated: the old buffer is gone and the slot
  // is empty, not left pointing at freed memory.
  Core->AllocatePoolFailure.FailNext(1);
  EXPECT_EQ(MakeGrayImage(K.L), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(K.L[3].Pixels, nullptr);
  EXPECT_EQ(K.L[3].Height, 0u);
  EXPECT_EQ(Core->LiveAllocations().size(), Live - 1);
  // The next call builds it.
  ASSERT_EQ(MakeGrayImage(K.L), EFI_SUCCESS);
  EXPECT_EQ(K.L[3].Height, 3u);
  EXPECT_EQ(K.L[3].Width, 5u);
  EXPECT_EQ(K.L[3].Pixels[14], 0x7F808080u);
  FreeImage(&K.L[0]);
  FreeImage(&K.L[3]);
  EXPECT_EQ(Core->LiveAllocations().size(), Live - 2);
}

TEST_F(GraphicsTest, TrimCutsBackgroundColumnsOnBothSides) {
  UINT32 Bg = 0x00FFFFFF;
  BLT_IMAGE I;
  ASSERT_EQ(CreateImage(&I, 2, 7, Bg), EFI_SUCCESS);
  I.Pixels[2] = 0xFF000001;      // row 0, column 2
  I.Pixels[7 + 4] = 0xFF000002;  // row 1, column 4
  ASSERT_EQ(TrimImageColumns(&I, &Bg), EFI_SUCCESS);
  ASSERT_EQ(I.Width, 3u);
  ASSERT_EQ(I.Height, 2u);
  const UINT32 Want[] = {0xFF000001, Bg, Bg, Bg, Bg, 0xFF000002};
  EXPECT_EQ(std::memcmp(I.Pixels, Want, sizeof(Want)), 0);
  FreeImage(&I);
}

TEST_F(GraphicsTest, TrimKeepsAnAllBackgroundPictureAndOneThatCannotBeNarrowed) {
  UINT32 Bg = 0x00FFFFFF;
  BLT_IMAGE I;
  ASSERT_EQ(CreateImage(&I, 2, 4, Bg), EFI_SUCCESS);
  UINT32 *Pixels = I.Pixels;
  ASSERT_EQ(TrimImageColumns(&I, &Bg), EFI_SUCCESS);
  EXPECT_EQ(I.Width, 4u);
  EXPECT_EQ(I.Pixels, Pixels);
  I.Pixels[1] = 0xFF000000;
  Core->AllocatePoolFailure.FailNext(1);
  EXPECT_EQ(TrimImageColumns(&I, &Bg), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(I.Width, 4u);
  EXPECT_EQ(I.Pixels, Pixels);
  ASSERT_EQ(TrimImageColumns(&I, &Bg), EFI_SUCCESS);
  EXPECT_EQ(I.Width, 1u);
  EXPECT_EQ(I.Pixels[0], 0xFF000000u);
  FreeImage(&I);
}

}  // namespace
