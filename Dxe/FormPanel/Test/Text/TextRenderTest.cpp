// Glyph runs, rendering, frames and wrap over a small hand-made font whose
// bits the tests know exactly, including glyphs that lie about their place.
#include "TextFixture.h"

#include <Library/MemoryAllocationLib.h>

namespace {

// Height 8, baseline at row 6, no negative bearing, box 12 wide (8 drawn).
constexpr QX_GLYPH_FONT_BLOB_METRICS kMetrics{12, 8, 0, -2};

const GlyphList kGlyphs = {
    {{u'A', 4, 4, 4, 0, 0}, {0xF0, 0xF0, 0xF0, 0xF0}},  // a 4x4 block on the baseline (rows 2-5)
    {{u'H', 4, 4, 4, 0, 0}, {0xC0, 0xC0, 0xC0, 0xC0}},  // its left half
    {{u' ', 3, 0, 0, 0, 0}, {}},
    // Lies: 16 pixels wide on a 2-pixel advance, one row above the run.
    {{u'W', 2, 16, 2, 0, 5}, {0xFF, 0xFF, 0xFF, 0xFF}},
    // Lies: every row below the run.
    {{u'L', 4, 4, 2, 0, -5}, {0xF0, 0xF0}},
    // Lies: starts 10 pixels left of the run.
    {{u'N', 4, 4, 1, -10, 0}, {0x90}},
    // Junk bits past its 3-pixel width.
    {{u'J', 4, 3, 1, 0, 0}, {0xFF}},
};

struct TinyFontTest : TextTest {
  void SetUp() override {
    TextTest::SetUp();
    InstallFont(MakeFontBlob(kMetrics, kGlyphs));
  }
  // The run of Text, row by row.
  std::vector<std::vector<uint8_t>> Run(const char16_t *Text, UINT32 *Width = nullptr) {
    ScopedStringImage S(Text);
    EXPECT_EQ(BuildGlyphRun(&S.Image), EFI_SUCCESS);
    if (Width != nullptr) *Width = S.Image.GlyphWidth;
    std::vector<std::vector<uint8_t>> Rows;
    const size_t RowBytes = (S.Image.GlyphWidth + 7) / 8;
    for (UINT32 R = 0; R < S.Image.GlyphHeight; R++)
      Rows.emplace_back(S.Image.GlyphBits + R * RowBytes, S.Image.GlyphBits + (R + 1) * RowBytes);
    return Rows;
  }
};

using Rows = std::vector<std::vector<uint8_t>>;

TEST_F(TinyFontTest, GlyphsSitOnTheBaselineAtTheirPen) {
  UINT32 Width = 0;
  EXPECT_EQ(Run(u"AA", &Width), (Rows{{0}, {0}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0}, {0}}));
  EXPECT_EQ(Width, 8u);
}

// The font comes from outside: whatever it claims, the run holds only the
// bits that fall inside it, and the bits past the run's width stay clear.
struct LyingGlyphCase {
  const char16_t *Text;
  UINT32 Width;
  Rows Expected;
};

TEST_F(TinyFontTest, GlyphsThatLieAreClippedToTheRun) {
  const LyingGlyphCase Cases[] = {
      // W: one row above the run (dropped), 16 columns on a 2-column advance (cut at the run's end).
      {u"AW", 6, {{0x0C}, {0}, {0xF0}, {0xF0}, {0xF0}, {0xF0}, {0}, {0}}},
      // L: every row below the run.
      {u"LA", 8, {{0}, {0}, {0x0F}, {0x0F}, {0x0F}, {0x0F}, {0}, {0}}},
      // N starts left of the run (taken from column 0); J's junk bits are ignored.
      {u"NJ", 8, {{0}, {0}, {0}, {0}, {0}, {0x9E}, {0}, {0}}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Text, C.Text + 2));
    UINT32 Width = 0;
    EXPECT_EQ(Run(C.Text, &Width), C.Expected);
    EXPECT_EQ(Width, C.Width);
  }
}

TEST_F(TinyFontTest, GridGlyphsStayOnTheGridAfterANarrowSpace) {
  UINT32 Width = 0;
  // The space moves the pen 3; the next 4-wide glyph starts at column 8, not
  // 7, so that it reduces to whole pixels.
  EXPECT_EQ(Run(u"A A", &Width), (Rows{{0, 0}, {0, 0}, {0xF0, 0xF0}, {0xF0, 0xF0}, {0xF0, 0xF0}, {0xF0, 0xF0},
                                         {0, 0}, {0, 0}}));
  EXPECT_EQ(Width, 12u);
}

TEST_F(TinyFontTest, MissingCharacterIsASolidBoxOfWholeBytes) {
  UINT32 Width = 0;
  // Default advance 12: the box is 8 wide and the pen moves 12.
  EXPECT_EQ(Run(u"Z", &Width), Rows(8, {0xFF, 0x00}));
  EXPECT_EQ(Width, 12u);
}

TEST_F(TinyFontTest, EmptyTextHasNoColumnsButKeepsItsLineHeight) {
  ScopedStringImage S(u"");
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  EXPECT_EQ(S.Image.GlyphWidth, 0u);
  EXPECT_EQ(S.Image.GlyphHeight, 8u);
  EXPECT_EQ(S.Image.Image.Width, 0u);
  EXPECT_EQ(S.Image.Image.Height, 2u);
}

TEST_F(TinyFontTest, EachPixelTakesTheRampStepOfItsSetSubpixels) {
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  {
    // Factor 4: a half-set block gives step 8 of 16 in every byte, alpha included.
    ScopedStringImage S(u"A");
    ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
    ASSERT_EQ(S.Image.Image.Height, 2u);
    ASSERT_EQ(S.Image.Image.Width, 1u);
    EXPECT_EQ(S.Image.Image.Pixels[0], 0x7F7F7F7Fu);
    EXPECT_EQ(S.Image.Image.Pixels[1], 0x7F7F7F7Fu);
  }
  {
    // A quarter-set block: step 4.
    ScopedStringImage S(u"H");
    ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
    EXPECT_EQ(S.Image.Image.Pixels[0], 0x3FBFBFBFu);
  }
  {
    // Factor 2: blocks of four subpixels, all clear or all set.
    ScopedStringImage S(u"A");
    ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 2), EFI_SUCCESS);
    ASSERT_EQ(S.Image.Image.Height, 4u);
    ASSERT_EQ(S.Image.Image.Width, 2u);
    const UINT32 Want[] = {Bg, Bg, Fg, Fg, Fg, Fg, Bg, Bg};
    EXPECT_EQ(std::memcmp(S.Image.Image.Pixels, Want, sizeof(Want)), 0);
  }
  {
    ScopedStringImage S(u"A");
    EXPECT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 3), EFI_INVALID_PARAMETER);
  }
}

TEST_F(TinyFontTest, ARenderReusesThePictureOfTheSameSizeAndResetFreesIt) {
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  ScopedStringImage S(u"AA");
  ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  UINT32 *Pixels = S.Image.Image.Pixels;
  UINT8 *Bits = S.Image.GlyphBits;
  const size_t Live = Core->LiveAllocations().size();
  ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  EXPECT_EQ(S.Image.Image.Pixels, Pixels);
  EXPECT_EQ(S.Image.GlyphBits, Bits);
  EXPECT_EQ(Core->LiveAllocations().size(), Live);
  ASSERT_EQ(ResetStringImage(&S.Image), EFI_SUCCESS);
  EXPECT_EQ(S.Image.GlyphBits, nullptr);
  EXPECT_EQ(S.Image.Image.Pixels, nullptr);
  EXPECT_EQ(Core->LiveAllocations().size(), Live - 2);
  EXPECT_NE(S.Image.Text, nullptr);
}

// ---- frames ----

struct Piece {
  Piece(UINT32 H, UINT32 W, UINT32 Colour) : Pixels(size_t(H) * W, Colour), Image{Pixels.data(), H, W} {}
  std::vector<UINT32> Pixels;
  BLT_IMAGE Image;
};

TEST_F(TinyFontTest, FramePiecesSurroundTheContentAndCornersWin) {
  Piece Content(2, 5, 0xCC), Top(1, 3, 0x7), Bottom(1, 3, 0xB), Left(1, 2, 0x1), Right(1, 2, 0x2), Tl(1, 2, 0xA1),
      Tr(1, 2, 0xA2), Bl(1, 2, 0xA3), Br(1, 2, 0xA4);
  FRAME_PIECES Frame = {&Left.Image, &Right.Image, &Top.Image, &Bottom.Image,
                        &Tl.Image,   &Tr.Image,    &Bl.Image,  &Br.Image};
  BLT_IMAGE Out = {};
  ASSERT_EQ(ComposeFrame(&Out, &Content.Image, &Frame, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Out.Height, 4u);
  ASSERT_EQ(Out.Width, 9u);
  const UINT32 Want[4][9] = {
      {0xA1, 0xA1, 0x7, 0x7, 0x7, 0x7, 0x7, 0xA2, 0xA2},
      {0x1, 0x1, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x2, 0x2},
      {0x1, 0x1, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x2, 0x2},
      {0xA3, 0xA3, 0xB, 0xB, 0xB, 0xB, 0xB, 0xA4, 0xA4},
  };
  EXPECT_EQ(std::memcmp(Out.Pixels, Want, sizeof(Want)), 0);
  FreeImage(&Out);

  // Without DrawFrame only the top and bottom margins are added, empty.
  ASSERT_EQ(ComposeFrame(&Out, &Content.Image, &Frame, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Out.Height, 4u);
  ASSERT_EQ(Out.Width, 5u);
  for (UINT32 X = 0; X < 5; X++) {
    EXPECT_EQ(Out.Pixels[X], 0u);
    EXPECT_EQ(Out.Pixels[5 + X], 0xCCu);
    EXPECT_EQ(Out.Pixels[15 + X], 0u);
  }
  FreeImage(&Out);

  // Absent pieces draw nothing and take no room.
  FRAME_PIECES Partial = {nullptr, nullptr, &Top.Image, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(ComposeFrame(&Out, &Content.Image, &Partial, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Out.Height, 3u);
  EXPECT_EQ(Out.Width, 5u);
  EXPECT_EQ(Out.Pixels[4], 0x7u);  // the second tile, cut at the picture's edge
  FreeImage(&Out);
}

TEST_F(TinyFontTest, RenderWithAFrameReplacesThePictureByTheFramedOne) {
  Piece Top(1, 1, 0xFF00FF00);
  FRAME_PIECES Frame = {nullptr, nullptr, &Top.Image, nullptr, nullptr, nullptr, nullptr, nullptr};
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  ScopedStringImage S(u"AA");
  ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, &Frame, TRUE, 4), EFI_SUCCESS);
  EXPECT_EQ(S.Image.Image.Height, 3u);
  EXPECT_EQ(S.Image.Image.Width, 2u);
  EXPECT_EQ(S.Image.Image.Pixels[0], 0xFF00FF00u);
  EXPECT_EQ(S.Image.Image.Pixels[2], 0x7F7F7F7Fu);
}

// ---- word wrap ----

// Pixel columns of each rendered "A" pair: 4-pixel glyphs at factor 4 give
// one column each; a space is 3 run pixels.
TEST_F(TinyFontTest, WrapContinuesAtTheIndentAndStartsParagraphsAtColumnZero) {
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  const UINT32 Ink = 0x7F7F7F7F;  // a column of "A" at factor 4
  {
    ScopedStringImage S(u"AA AA AA");
    ASSERT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 2), EFI_SUCCESS);
    // "AA AA" (5 columns) fits below 6; "AA" continues at column 2.
    ASSERT_EQ(S.Image.Image.Height, 4u);
    ASSERT_EQ(S.Image.Image.Width, 6u);
    const UINT32 *Row2 = S.Image.Image.Pixels + 2 * 6;
    const UINT32 Want[6] = {Bg, Bg, Ink, Ink, Bg, Bg};
    EXPECT_EQ(std::memcmp(Row2, Want, sizeof(Want)), 0);
    EXPECT_EQ(S.Image.Image.Pixels[0], Ink);
  }
  {
    ScopedStringImage S(u"AA\nAA");
    ASSERT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 2), EFI_SUCCESS);
    ASSERT_EQ(S.Image.Image.Height, 4u);
    ASSERT_EQ(S.Image.Image.Width, 2u);
    EXPECT_EQ(S.Image.Image.Pixels[0], Ink);
    EXPECT_EQ(S.Image.Image.Pixels[2 * 2], Ink);  // the second paragraph at column 0
  }
  {
    // One word wider than the block is cut at its width.
    ScopedStringImage S(u"AAAAAAAAAA");
    ASSERT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 2), EFI_SUCCESS);
    EXPECT_EQ(S.Image.Image.Height, 2u);
    EXPECT_EQ(S.Image.Image.Width, 6u);
  }
}

TEST_F(TinyFontTest, WrapRefusesAnIndentWithoutRoomForText) {
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  ScopedStringImage S(u"AA AA AA");
  EXPECT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 6), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 7), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S.Image.Image.Pixels, nullptr);
  EXPECT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 5), EFI_SUCCESS);
}

// ---- memory ----

TEST_F(TinyFontTest, FailedAllocationsAreReportedAndLeaveNothingBehind) {
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  BuildGlyphIndex();
  const size_t Live = Core->LiveAllocations().size();
  {
    ScopedStringImage S(u"AA");
    Core->AllocatePoolFailure.FailNext(1);  // the glyph run
    EXPECT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(S.Image.GlyphBits, nullptr);
    EXPECT_EQ(S.Image.Image.Pixels, nullptr);
    ASSERT_EQ(BuildGlyphRun(&S.Image), EFI_SUCCESS);
    Core->AllocatePoolFailure.FailNext(1);  // the picture
    EXPECT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(S.Image.Image.Pixels, nullptr);
    // Memory is back: the same image renders.
    EXPECT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
    BLT_IMAGE Out = {};
    Core->AllocatePoolFailure.FailNext(1);
    EXPECT_EQ(ComposeFrame(&Out, &S.Image.Image, nullptr, FALSE), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Out.Pixels, nullptr);
  }
  {
    ScopedStringImage S(u"AA AA AA");
    Core->AllocatePoolFailure.FailNext(1);
    EXPECT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 6, 2), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(S.Image.Image.Pixels, nullptr);
  }
  EXPECT_EQ(Core->LiveAllocations().size(), Live);
}

// ---- no font ----

TEST_F(TextTest, WithoutAFontTextRendersAsNothing) {
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  ScopedStringImage S(u"Hello");
  ASSERT_EQ(RenderStringImage(&S.Image, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  EXPECT_EQ(S.Image.Image.Width, 0u);
  EXPECT_EQ(S.Image.Image.Height, 0u);
  EXPECT_EQ(GetGlyphFontHeader(), nullptr);
  EXPECT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 800, 0), EFI_SUCCESS);
  EXPECT_EQ(S.Image.Image.Pixels, nullptr);
}

}  // namespace
