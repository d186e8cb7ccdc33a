// The screen layout and its presentation: mode choice, background and page
// background, the navigation pictures taken from the background, tabs, the
// help strip, hit words, clipping on a small display, and the text screen.
#include "PresentationFixture.h"

#include <set>

namespace {

// Graphics Output Blt requests that reach outside the mode (or outside the
// caller's buffer rows) are counted here before the real Blt runs.
struct BltGuard {
  static inline EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Real = nullptr;
  static inline int Outside = 0;
  static inline int Calls = 0;
  static EFI_STATUS EFIAPI Hook(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX, UINTN SourceY,
                                UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
    ++Calls;
    const UINTN ModeWidth = This->Mode->Info->HorizontalResolution;
    const UINTN ModeHeight = This->Mode->Info->VerticalResolution;
    const UINTN RowPixels = Delta != 0 ? Delta / 4 : Width;
    if (DestinationX + Width > ModeWidth || DestinationY + Height > ModeHeight || SourceX + Width > RowPixels)
      ++Outside;
    return Real(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
  }
  static void Install(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
    Real = Gop->Blt;
    Outside = Calls = 0;
    Gop->Blt = Hook;
  }
};

bool IsWhite(UINT32 P) { return (P & 0xFFFFFF) == 0xFFFFFF; }

}  // namespace

struct ModeCase {
  const char *Name;
  std::vector<Host::GopModeSpec> Modes;
  UINT32 Start;
  UINT32 ExpectMode;
  UINT32 ExpectWidth, ExpectHeight;
};

void PrintTo(const ModeCase &C, std::ostream *Out) { *Out << C.Name; }

struct ModeChoiceTest : PresentationTest, ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeChoiceTest, TakesTheFirst1024x768ModeOrKeepsTheCurrentOne) {
  const ModeCase &C = GetParam();
  Host::ConsoleConfig Config;
  Config.GopModes = C.Modes;
  Config.GopStartMode = C.Start;
  MakeConsole(Config);
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  EXPECT_EQ(Con->Gop()->Mode->Mode, C.ExpectMode);
  EXPECT_EQ(mScreen->Screen.Width, C.ExpectWidth);
  EXPECT_EQ(mScreen->Screen.Height, C.ExpectHeight);
  EXPECT_EQ(mScreen->HitPlane.Width, C.ExpectWidth);
  EXPECT_EQ(mScreen->HitPlane.Height, C.ExpectHeight);
  EXPECT_EQ(InitScreen(), EFI_ALREADY_STARTED);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeChoiceTest,
    ::testing::Values(ModeCase{"FirstOfTwo", {{800, 600}, {1024, 768}, {1024, 768}}, 0, 1, 1024, 768},
                      ModeCase{"FromALargerMode", {{1280, 1024}, {1024, 768}}, 0, 1, 1024, 768},
                      ModeCase{"NoneKeepsTheCurrent", {{800, 600}, {640, 480}}, 1, 1, 640, 480},
                      ModeCase{"AlreadyThere", {{1024, 768}, {800, 600}}, 0, 0, 1024, 768}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PresentationTest, NoGraphicsOutputGivesAnEmptyLayout) {
  Host::ConsoleConfig Config;
  Config.Graphics = false;
  MakeConsole(Config);
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  ASSERT_NE(mScreen, nullptr);
  EXPECT_EQ(mScreen->Screen.Pixels, nullptr);
  UINT32 Pixels[4] = {};
  EXPECT_EQ(PresentScreen(FALSE, Pixels, 0, 0, 0, 0, 2, 2, 0), EFI_NOT_READY);  // nothing ever presented
}

TEST_F(PresentationTest, BackgroundPageAndNavigationPictures) {
  MakeConsole();
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  const BLT_IMAGE &Bg = mScreen->Background;
  ASSERT_EQ(Bg.Width, 1024u);
  ASSERT_EQ(Bg.Height, 768u);
  for (UINT32 X : {0u, 500u, 1023u}) {
    EXPECT_EQ(Pixel(Bg, X, 0), 0xFF000000u);  // top row opaque black
    EXPECT_EQ(ScreenPixel(X, 0), 0xFF000000u);
  }
  // The page: rows 115-721 white, the rows around them as drawn.
  for (UINT32 X = 0; X < 1024; X += 7) {
    EXPECT_EQ(ScreenPixel(X, 115), 0xFFFFFFFFu);
    EXPECT_EQ(ScreenPixel(X, 721), 0xFFFFFFFFu);
    EXPECT_EQ(ScreenPixel(X, 114), Pixel(Bg, X, 114));
    EXPECT_EQ(ScreenPixel(X, 722), Pixel(Bg, X, 722));
  }
  EXPECT_EQ(ScreenPixel(46 + 19, 198 + 16), 0xFFFFFFFFu);  // no arrow on the page itself

  // The back arrow and the scroll column come from the background as drawn.
  auto SameAsBackground = [&](const BLT_IMAGE &Piece, UINT32 X0, UINT32 Y0) {
    int Ink = 0;
    for (UINT32 Y = 0; Y < Piece.Height; ++Y)
      for (UINT32 X = 0; X < Piece.Width; ++X) {
        EXPECT_EQ(Pixel(Piece, X, Y), Pixel(Bg, X0 + X, Y0 + Y));
        Ink += !IsWhite(Pixel(Piece, X, Y));
      }
    return Ink;
  };
  const SCREEN_BUTTON &Back = mScreen->BackButton;
  ASSERT_EQ(Back.Picture.Width, 38u);
  ASSERT_EQ(Back.Picture.Height, 32u);
  EXPECT_GT(SameAsBackground(Back.Picture, 46, 198), 100);  // the arrow is there
  EXPECT_GT(SameAsBackground(mScreen->ScrollUpButton.Picture, 873, 185), 10);
  EXPECT_GT(SameAsBackground(mScreen->ScrollDownButton.Picture, 873, 631), 10);
  ASSERT_EQ(mScreen->ScrollColumnSaved.Height, 463u);
  SameAsBackground(mScreen->ScrollColumnSaved, 873, 185);
  SameAsBackground(mScreen->TrackSaved, 873, 202);
  for (UINT32 Y = 0; Y < 32; ++Y)
    for (UINT32 X = 0; X < 38; ++X) ASSERT_EQ(Pixel(Back.Blank, X, Y), 0xFFFFFFFFu);

  // Buttons and regions are registered with the words the page drawing uses.
  EXPECT_EQ(Back.HitWord & 0xFF, 0x84u);
  EXPECT_EQ(LookupHitObject(Back.HitWord), &Back);
  EXPECT_EQ(Pixel(Back.Hit, 5, 5), Back.HitWord);
  EXPECT_EQ(mScreen->Thumb.HitWord & 0xFF, 0x90u);
  EXPECT_EQ(LookupHitObject(mScreen->Thumb.HitWord), &mScreen->Thumb);
  EXPECT_EQ(mScreen->TrackAbove.HitWord & 0xFF, 0x84u);
  EXPECT_EQ(mScreen->Thumb.Picture.Width, 17u);
  EXPECT_EQ(Pixel(mScreen->ThumbRow, 16, 0), 0x30000000u);
  // Nothing of the page is hit-active but the help button.
  EXPECT_EQ(HitAt(46 + 10, 198 + 10), 0u);
  EXPECT_EQ(HitAt(873 + 10, 185 + 5), 0u);
}

TEST_F(PresentationTest, MissingBackgroundLeavesABlackScreenWithEveryPartInPlace) {
  SetPictureAsset(PICTURE_BACKGROUND, nullptr, 0);
  MakeConsole();
  EXPECT_EQ(InitScreen(), EFI_SUCCESS);
  EXPECT_EQ(mScreen->Background.Width, 1024u);
  EXPECT_EQ(ScreenPixel(10, 50), 0xFF000000u);
  EXPECT_EQ(ScreenPixel(10, 300), 0xFFFFFFFFu);  // the page rows are still white
  EXPECT_EQ(mScreen->BackButton.Picture.Width, 38u);
  // A picture that lies about itself is refused, and the screen carries on.
  static const UINT8 Lying[60] = {'B', 'M', 60, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                  0, 4, 0, 0, 0, 3, 0, 0, 1, 0, 24, 0};
  BLT_IMAGE P{};
  EXPECT_NE(LoadBmpPicture(Lying, sizeof(Lying), &P), EFI_SUCCESS);
  EXPECT_EQ(P.Pixels, nullptr);
  EXPECT_EQ(LoadBmpPicture(Lying, 53, &P), EFI_INVALID_PARAMETER);
}

TEST_F(PresentationTest, FullPresentBlendsTheCursorAndPartialPresentCopiesTheRectangle) {
  MakeConsole();
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  mPointerEvent.X = 400;
  mPointerEvent.Y = 300;
  mPointerEvent.CursorShown = TRUE;
  ASSERT_EQ(PresentWholeScreen(), EFI_SUCCESS);
  EXPECT_EQ(Con->Pixel(400, 300), 0x000000u);       // the cursor's tip outline
  EXPECT_EQ(Con->Pixel(401, 302), 0xFFFFFFu);       // its white body
  EXPECT_EQ(Con->Pixel(500, 500), ScreenPixel(500, 500) & 0xFFFFFF);
  EXPECT_EQ(ScreenPixel(400, 300), 0xFFFFFFFFu);  // the composed screen keeps no cursor

  // Touch: no cursor.
  mPointerEvent.IsTouch = TRUE;
  ASSERT_EQ(PresentWholeScreen(), EFI_SUCCESS);
  EXPECT_EQ(Con->Pixel(400, 300), 0xFFFFFFu);

  // A part: exactly the rectangle, from the caller's rows.
  std::vector<UINT32> Patch(30 * 20, 0xFF123456u);
  ASSERT_EQ(PresentScreen(FALSE, Patch.data(), 0, 0, 100, 600, 30, 20, 0), EFI_SUCCESS);
  EXPECT_EQ(Con->Pixel(100, 600), 0x123456u);
  EXPECT_EQ(Con->Pixel(129, 619), 0x123456u);
  EXPECT_EQ(Con->Pixel(130, 619), ScreenPixel(130, 619) & 0xFFFFFF);
  EXPECT_FALSE(mPresentInProgress);
}

namespace Host {
void PrintTo(const GopModeSpec &M, std::ostream *Out) { *Out << M.Width << "x" << M.Height; }
}  // namespace Host

struct SmallDisplayTest : PresentationTest, ::testing::WithParamInterface<Host::GopModeSpec> {};

TEST_P(SmallDisplayTest, IsDrawnWithoutAnyWriteOutsideTheFrameBuffer) {
  const Host::GopModeSpec Mode = GetParam();
  Host::ConsoleConfig Config;
  Config.GopModes = {Mode};
  MakeConsole(Config);
  InstallFont();
  Host::InstallSetupUiStrings(*Core);
  SetLanguage("en-US");
  ASSERT_EQ(LoadUiStrings(), EFI_SUCCESS);
  MakeTabs({u"Main", u"Security", u"Advanced", u"UEFI Drivers", u"Fifth tab far to the right"});
  BltGuard::Install(Con->Gop());
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  ASSERT_EQ(mScreen->Screen.Width, Mode.Width);
  ASSERT_EQ(mScreen->Screen.Height, Mode.Height);
  DrawTabBar(TabPointers[0], TabPointers[4]);
  DrawHelpStrip();  // the strip reaches column 906, beyond this screen
  mPointerEvent.X = Mode.Width - 1;  // cursor at the corner: cut at both edges
  mPointerEvent.Y = Mode.Height - 1;
  mPointerEvent.CursorShown = TRUE;
  EXPECT_EQ(PresentWholeScreen(), EFI_SUCCESS);
  // The screen shown is the composed one (the cursor aside).
  for (UINT32 Y = 0; Y < Mode.Height - 30; Y += 13)
    for (UINT32 X = 0; X < Mode.Width; X += 11) ASSERT_EQ(Con->Pixel(X, Y), ScreenPixel(X, Y) & 0xFFFFFF);
  // Parts at and beyond the edges, as the pointer code asks for them.
  std::vector<UINT32> Patch(40 * 40, 0xFF00FF00u);
  EXPECT_EQ(PresentScreen(FALSE, Patch.data(), 0, 0, Mode.Width - 12, Mode.Height - 24, 40, 40, 0), EFI_SUCCESS);
  EXPECT_EQ(PresentScreen(FALSE, Patch.data(), 0, 0, Mode.Width, 0, 40, 40, 0), EFI_SUCCESS);
  EXPECT_EQ(PresentScreen(FALSE, Patch.data(), 0, 0, 0, Mode.Height + 5, 40, 40, 0), EFI_SUCCESS);
  EXPECT_GE(BltGuard::Calls, 2);
  EXPECT_EQ(BltGuard::Outside, 0);
  EXPECT_EQ(Con->Pixel(Mode.Width - 1, Mode.Height - 1), 0x00FF00u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SmallDisplayTest,
                         ::testing::Values(Host::GopModeSpec{800, 600}, Host::GopModeSpec{640, 480}),
                         [](const auto &Info) {
                           return std::to_string(Info.param.Width) + "x" + std::to_string(Info.param.Height);
                         });

TEST_F(PresentationTest, TabsArePlacedAlongTheMenuBarAndOnlyOtherTabsTakeClicks) {
  MakeConsole();
  InstallFont();
  MakeTabs({u"Main", u"Security", u"Advanced"});
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  ASSERT_EQ(mScreen->TabCount, 3u);
  const TAB_RECORD *T = mScreen->Tabs;
  EXPECT_EQ(T[0].X, 120u);
  for (int K = 0; K < 3; ++K) {
    SCOPED_TRACE(K);
    EXPECT_EQ(T[K].Y, 69u);
    EXPECT_EQ(T[K].Normal.Height, 41u);
    EXPECT_EQ(T[K].Selected.Width, T[K].Normal.Width);
    EXPECT_EQ(T[K].HitWord & 0xFF, 0x47u);
    EXPECT_EQ(LookupHitObject(T[K].HitWord), FormSets[K].get());
    // Normal look: gray line before the last column (not in the lowest 5
    // rows) and a transparent last column; the selected look is white there.
    const UINT32 W = T[K].Normal.Width;
    EXPECT_EQ(Pixel(T[K].Normal, W - 2, 10), 0xFF767676u);
    EXPECT_EQ(Pixel(T[K].Normal, W - 2, 38), 0xFFFFFFFFu);
    EXPECT_EQ(Pixel(T[K].Normal, W - 1, 10) >> 24, 0u);
    EXPECT_EQ(Pixel(T[K].Selected, W - 1, 10), 0xFFFFFFFFu);
    EXPECT_EQ(Pixel(T[K].Selected, 0, 10), 0xFFFFFFFFu);
    if (K > 0) EXPECT_EQ(T[K].X, T[K - 1].X + T[K - 1].Normal.Width + 5);
  }
  // The title is drawn in the look's colour: black ink only when selected.
  auto Darkest = [](const BLT_IMAGE &I) {
    UINT32 Min = 0xFF;
    for (UINT32 K = 0; K < I.Width * I.Height; ++K)
      if ((I.Pixels[K] >> 24) == 0xFF) Min = std::min<UINT32>(Min, (I.Pixels[K] >> 8) & 0xFF);
    return Min;
  };
  EXPECT_LT(Darkest(T[0].Selected), 0x20u);
  EXPECT_GE(Darkest(T[0].Normal), 0x70u);

  DrawTabBar(FormSets[0].get(), FormSets[1].get());
  EXPECT_EQ(HitAt(T[0].X + 5, T[0].Y + 5), 0u);  // the current tab takes no click
  EXPECT_EQ(HitAt(T[1].X + 5, T[1].Y + 5), T[1].HitWord);
  EXPECT_EQ(HitAt(T[2].X + 5, T[2].Y + 40), T[2].HitWord);
  EXPECT_EQ(ScreenPixel(T[1].X + 3, T[1].Y + 3), Pixel(T[1].Hover, 3, 3));

  // Rebuilding keeps the ids: the hit table does not grow with redraws.
  const UINT32 Before = T[1].HitWord;
  ASSERT_EQ(BuildTabPictures(), EFI_SUCCESS);
  EXPECT_EQ(mScreen->Tabs[1].HitWord, Before);
}

TEST_F(PresentationTest, HelpStripCarriesTheCaptionButtonAtItsRightEnd) {
  MakeConsole();
  InstallFont();
  Host::SetupUiStringsInstall Strings = Host::InstallSetupUiStrings(*Core);
  SetLanguage("de-DE");
  ASSERT_EQ(LoadUiStrings(), EFI_SUCCESS);
  ASSERT_NE(mUiTexts.HelpCaption, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(mUiTexts.HelpCaption)), u"Hilfe");
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  const SCREEN_BUTTON &Help = mScreen->HelpButton;
  ASSERT_NE(Help.Picture.Pixels, nullptr);
  EXPECT_EQ(Help.Picture.Height, 25u);  // 23 rows and the transparent margin
  EXPECT_GE(Help.Picture.Width, 82u);
  EXPECT_EQ(Help.X + Help.Picture.Width, 906u);
  EXPECT_EQ(Help.Y, 655u);
  EXPECT_EQ(Help.Picture.Pixels[0] >> 24, 0u);  // the margin
  EXPECT_EQ(Help.Hover.Width, Help.Picture.Width);
  EXPECT_EQ(Help.HitWord & 0xFF, 0x86u);  // it has a hover picture
  EXPECT_EQ(HitAt(Help.X + 10, Help.Y + 10), Help.HitWord);
  EXPECT_EQ(HitAt(Help.X - 10, Help.Y + 10), 0u);
  EXPECT_EQ(LookupHitObject(Help.HitWord), &Help);
  // White caption ink on the button's blue, away from its rounded ends.
  auto Ink = [](const BLT_IMAGE &P) {
    int N = 0;
    for (UINT32 X = 8; X + 8 < P.Width; ++X)
      for (UINT32 Y = 4; Y < 21; ++Y) N += ((Pixel(P, X, Y) >> 16) & 0xFF) > 0x80;
    return N;
  };
  EXPECT_GT(Ink(Help.Picture), 40);
  EXPECT_GT(Ink(Help.Hover), 40);
  EXPECT_EQ(ScreenPixel(200, 680), 0xFFFFFFFFu);  // the strip is white

  // A second build reuses the button's id.
  const UINT32 Word = Help.HitWord;
  ASSERT_EQ(DrawHelpStrip(), EFI_SUCCESS);
  EXPECT_EQ(mScreen->HelpButton.HitWord, Word);
  (void)Strings;
}

TEST_F(PresentationTest, WithoutThePlatformStringsTheHelpButtonHasNoCaption) {
  MakeConsole();
  InstallFont();
  Host::InstallSetupUiStrings(*Core, /*WithPackage=*/false);
  ASSERT_EQ(LoadUiStrings(), EFI_SUCCESS);
  EXPECT_EQ(mUiTexts.HelpCaption, nullptr);
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  const SCREEN_BUTTON &Help = mScreen->HelpButton;
  EXPECT_EQ(Help.Picture.Width, 82u);  // the narrowest button, blank
  for (UINT32 X = 8; X + 8 < Help.Picture.Width; ++X)
    for (UINT32 Y = 4; Y < 21; ++Y) ASSERT_LE((Pixel(Help.Picture, X, Y) >> 16) & 0xFF, 0x10u);
}

TEST_F(PresentationTest, HitIdsStayResolvableAcrossPageBoundaries) {
  std::vector<int> Objects(70000);
  for (size_t K = 0; K < Objects.size(); ++K) ASSERT_EQ(RegisterHitObject(&Objects[K]), UINT32(K + 1));
  for (UINT32 Id : {1u, 255u, 256u, 257u, 511u, 65535u, 65536u, 65537u, 70000u}) {
    SCOPED_TRACE(Id);
    EXPECT_EQ(LookupHitObject(HIT_WORD(Id, 0x26)), &Objects[Id - 1]);
    EXPECT_EQ(LookupHitObject(HIT_WORD(Id, 0x01)), nullptr);  // no kind bits: nothing
  }
  EXPECT_EQ(LookupHitObject(HIT_WORD(70001, 0x84)), nullptr);
  EXPECT_EQ(LookupHitObject(HIT_WORD(0x800000, 0x84)), nullptr);
}

TEST_F(PresentationTest, StatementMarkerGoesIntoTheLookOfItsTypeAndItsHitArea) {
  MakeConsole();
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  STATEMENT S{};
  for (BLT_IMAGE *L : {&S.Bitmap, &S.FocusBitmap, &S.HoverBitmap}) ASSERT_EQ(CreateImage(L, 18, 754, 0), EFI_SUCCESS);
  ASSERT_EQ(CreateImage(&S.HitMask, 18, 754, 0x00000526u), EFI_SUCCESS);
  struct {
    UINT32 Type;
    BLT_IMAGE *Look;
    const BLT_IMAGE *Marker;
  } Cases[] = {{0, &S.Bitmap, &mScreen->Markers[0]},
               {1, &S.FocusBitmap, &mScreen->Markers[1]},
               {2, &S.HoverBitmap, &mScreen->Markers[1]}};
  for (auto &C : Cases) {
    SCOPED_TRACE(C.Type);
    DrawStatementMarker(&S, u"Some help", C.Type, C.Type == 0 ? 0x0000052Eu : 0, 700, 9);
    ASSERT_EQ(C.Marker->Height, 16u);
    // Centred on row 9: rows 1-16; the look holds the marker's opaque pixels.
    EXPECT_EQ(Pixel(*C.Look, 707, 9), Pixel(*C.Marker, 7, 8));
    EXPECT_EQ(Pixel(*C.Look, 699, 9), 0u);
  }
  EXPECT_EQ(Pixel(S.HitMask, 700, 1), 0x0000052Eu);
  EXPECT_EQ(Pixel(S.HitMask, 714, 16), 0x0000052Eu);
  EXPECT_EQ(Pixel(S.HitMask, 715, 16), 0x00000526u);
  EXPECT_EQ(Pixel(S.HitMask, 700, 0), 0x00000526u);
  // A blank or missing help text draws nothing.
  std::vector<UINT32> Before(S.Bitmap.Pixels, S.Bitmap.Pixels + 18 * 754);
  DrawStatementMarker(&S, u"   ", 0, 0x0000052Eu, 100, 9);
  DrawStatementMarker(&S, nullptr, 0, 0x0000052Eu, 100, 9);
  EXPECT_TRUE(std::equal(Before.begin(), Before.end(), S.Bitmap.Pixels));
  for (BLT_IMAGE *L : {&S.Bitmap, &S.FocusBitmap, &S.HoverBitmap, &S.HitMask}) FreeImage(L);
}

TEST_F(PresentationTest, PictureHelpersGrowMaskAndCut) {
  MakeConsole();
  // Grow a 2 x 4 picture to 8 rows, centred and at the bottom.
  for (bool Centred : {true, false}) {
    BLT_IMAGE P{};
    ASSERT_EQ(CreateImage(&P, 4, 2, 0xFF112233u), EFI_SUCCESS);
    ASSERT_EQ(Centred ? GrowPictureCentred(&P, 8) : GrowPictureBottom(&P, 8), EFI_SUCCESS);
    ASSERT_EQ(P.Height, 8u);
    const UINT32 Top = Centred ? 2 : 4;
    for (UINT32 Y = 0; Y < 8; ++Y) EXPECT_EQ(Pixel(P, 1, Y), (Y >= Top && Y < Top + 4) ? 0xFF112233u : 0u);
    ASSERT_EQ(GrowPictureCentred(&P, 5), EFI_SUCCESS);  // never shrinks
    EXPECT_EQ(P.Height, 8u);
    FreeImage(&P);
  }
  // The markers: colour picture with the 4-bit alpha.
  PICTURE_ASSET Colour = GetPictureAsset(PICTURE_MARKERS), Alpha = GetPictureAsset(PICTURE_MARKERS_ALPHA);
  BLT_IMAGE M{};
  ASSERT_EQ(LoadMaskedPicture(Colour.Data, Colour.Size, Alpha.Data, Alpha.Size, &M), EFI_SUCCESS);
  EXPECT_EQ(M.Width, 15u);
  EXPECT_EQ(M.Height, 48u);
  EXPECT_EQ(Pixel(M, 0, 0) >> 24, 0u);      // outside the disc
  EXPECT_EQ(Pixel(M, 7, 8) >> 24, 0xFFu);   // its middle
  BLT_IMAGE Mask{};
  ASSERT_EQ(LoadBmpMask(Alpha.Data, Alpha.Size, 0xFF0096D6u, &Mask), EFI_SUCCESS);
  EXPECT_EQ(Pixel(Mask, 7, 8), 0xFF0096D6u);
  EXPECT_EQ(Pixel(Mask, 0, 0), 0x000096D6u);
  // A mask of another size is refused, not half applied.
  PICTURE_ASSET Other = GetPictureAsset(PICTURE_ARROWS_MASK);
  BLT_IMAGE Bad{};
  EXPECT_EQ(LoadMaskedPicture(Colour.Data, Colour.Size, Other.Data, Other.Size, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bad.Pixels, nullptr);
  FreeImage(&M);
  FreeImage(&Mask);
}

TEST_F(PresentationTest, LayoutPicturesAndFrameSets) {
  MakeConsole();
  InstallFont();
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  const UINT32 Line = BodyLineHeight();
  ASSERT_GT(Line, 16u);
  const SCREEN_LAYOUT &L = *mScreen;
  EXPECT_EQ(L.ButtonPicture.Width, 11u);
  EXPECT_EQ(L.ButtonPicture.Height, 23u);
  EXPECT_EQ(L.ButtonSelectedPicture.Width, 11u);
  EXPECT_EQ(L.TabHeight, 41u);
  EXPECT_EQ(L.InputBox.Width, 14u);
  EXPECT_EQ(L.BarTrack.Height, 9u);
  EXPECT_EQ(L.AcceptButton.Picture.Height, 18u);
  EXPECT_EQ(L.CancelButton.Hover.Width, 14u);
  // Link sets: left edge grown to the line at the bottom, corner, the fixed bottom edge.
  for (int K = 0; K < 2; ++K) {
    const FRAME_PIECES &F = L.FrameSets[FRAME_SET_LINK + K];
    ASSERT_NE(F.Left, nullptr);
    EXPECT_EQ(F.Left->Height, std::max(17u, Line));
    EXPECT_EQ(Pixel(*F.Left, 0, 0) >> 24, Line > 17 ? 0u : 0xFFu);
    ASSERT_NE(F.BottomLeft, nullptr);
    EXPECT_EQ(F.BottomLeft->Height, 2u);
    ASSERT_NE(F.Bottom, nullptr);
    const UINT32 Ink = K == 0 ? 0xFF000000u : 0xFF0096D6u;
    const UINT32 Expect[5] = {Ink, Ink, 0, 0, 0};
    for (UINT32 Y = 0; Y < 5; ++Y) EXPECT_EQ(Pixel(*F.Bottom, 0, Y), Expect[Y]);
    EXPECT_EQ(F.Right, nullptr);
    EXPECT_EQ(F.Top, nullptr);
    EXPECT_EQ(F.TopLeft, nullptr);
  }
  // Arrows and check boxes: the first entry of their sets, centred on the line.
  for (int K : {FRAME_SET_UP_ARROW, FRAME_SET_DOWN_ARROW, FRAME_SET_CHECK_OFF, FRAME_SET_CHECK_ON}) {
    SCOPED_TRACE(K);
    const FRAME_PIECES &F = L.FrameSets[K];
    ASSERT_NE(F.Left, nullptr);
    EXPECT_EQ(F.Left->Height, std::max(K >= FRAME_SET_CHECK_OFF ? 15u : 8u, Line));
    EXPECT_EQ(F.Bottom, nullptr);
  }
}

TEST_F(PresentationTest, TextFrontEndScreenAndTabsNeverTouchRow24) {
  Host::ConsoleConfig Config;
  Config.Graphics = false;
  MakeConsole(Config);
  SetTextFrontEnd(TRUE);
  static int BadWrites;
  static EFI_TEXT_STRING RealOutput;
  BadWrites = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  RealOutput = Out->OutputString;
  Out->OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) -> EFI_STATUS {
    size_t Length = std::u16string(reinterpret_cast<char16_t *>(String)).size();
    if (This->Mode->CursorRow >= 24 || This->Mode->CursorColumn + Length > 80 ||
        (This->Mode->CursorRow == 23 && This->Mode->CursorColumn + Length > 80))
      ++BadWrites;
    return RealOutput(This, String);
  };
  MakeTabs({u"Main", u"Security settings of this machine", u"Advanced", u"UEFI Drivers", u"Fifth"});
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  DrawTabBar(FormSets[1].get(), nullptr);
  UINT32 Unused = 0;
  EXPECT_EQ(PresentScreen(TRUE, &Unused, 5, 5, 5, 5, 1, 1, 0), EFI_SUCCESS);  // pixels ignored
  Out->OutputString = RealOutput;
  EXPECT_EQ(BadWrites, 0);

  auto Row = [&](UINTN R) {
    std::u16string S;
    for (UINTN C = 0; C < 80; ++C) S += char16_t(Con->Cell(C, R).Char);
    return S;
  };
  // Row 0: the tabs from columns 2, 21, 40, 59, each cut two before the next
  // start, the last at column 78; ">" before the current one.
  const std::u16string R0 = Row(0);
  EXPECT_EQ(R0.substr(0, 6), u"  Main");
  EXPECT_EQ(R0.substr(20, 19), u">Security settings ");
  EXPECT_EQ(R0.substr(38, 2), u"  ");  // cut at 40 - 2
  EXPECT_EQ(R0.substr(40, 8), u"Advanced");
  EXPECT_EQ(R0.substr(59, 12), u"UEFI Drivers");
  EXPECT_EQ(R0.find(u"Fifth"), std::u16string::npos);  // four places only
  EXPECT_EQ(Con->Cell(2, 0).Attribute, 0x1F);
  for (UINTN C = 0; C < 79; ++C) {
    EXPECT_EQ(Con->Cell(C, 1).Char, 0x2500);
    EXPECT_EQ(Con->Cell(C, 22).Char, 0x2500);
  }
  EXPECT_EQ(Con->Cell(79, 1).Char, u' ');
  EXPECT_EQ(Con->Cell(10, 5).Attribute, 0x70);
  const std::u16string R23 = Row(23);
  EXPECT_EQ(R23.substr(1, 17), u"\x2191\x2193 = Change Items");
  EXPECT_EQ(R23.substr(21, 18), u"\x2190\x2192 = Change Window");
  EXPECT_EQ(R23.substr(42, 19), u"ENTER = Select Item");
  EXPECT_EQ(R23.substr(64, 15), u"ESC = Back/Exit");
  EXPECT_EQ(Con->Cell(42, 23).Attribute, 0x78);
  for (UINTN C = 0; C < 80; ++C) ASSERT_EQ(Con->Cell(C, 24).Char, u' ');
  EXPECT_LE(gST->ConOut->Mode->CursorRow, 24);
  // A current tab past the fourth: the bar shows the four tabs ending with
  // it, and marks it; back on the first tab the bar starts at the first.
  DrawTabBar(FormSets[4].get(), nullptr);
  const std::u16string Fifth = Row(0);
  EXPECT_EQ(Fifth.substr(0, 20), u"  Security settings ");
  EXPECT_EQ(Fifth.substr(40, 12), u"UEFI Drivers");
  EXPECT_EQ(Fifth.substr(58, 6), u">Fifth");
  DrawTabBar(FormSets[0].get(), nullptr);
  EXPECT_EQ(Row(0).substr(0, 6), u" >Main");
}

TEST_F(PresentationTest, LanguageChangeFreesTheOldPicturesOnceAndTheNextRenderUsesTheNewText) {
  MakeConsole();
  InstallFont();
  Host::SetupUiStringsInstall Strings = Host::InstallSetupUiStrings(*Core);
  SetLanguage("en-US");
  STRING_IMAGE Label{};
  Label.StringId = Strings.Protocol->HelpCaption;
  ASSERT_EQ(RefreshTextLabel(Strings.HiiHandle, &Label, nullptr), EFI_SUCCESS);
  ASSERT_EQ(std::u16string(reinterpret_cast<char16_t *>(Label.Text)), u"Help");
  UINT32 Fg = 0xFF000000u, Bg = 0x00000000u;
  ASSERT_EQ(RenderStringImage(&Label, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  const UINT32 EnglishWidth = Label.Image.Width;
  STATEMENT Looks{};
  for (BLT_IMAGE *L : {&Looks.Bitmap, &Looks.FocusBitmap, &Looks.HoverBitmap, &Looks.GrayBitmap, &Looks.HitMask})
    ASSERT_EQ(CreateImage(L, 2, 2, 0), EFI_SUCCESS);
  Looks.TextLine = static_cast<CHAR16 *>(AllocateZeroPool(160));

  // The same language again: nothing is freed or rebuilt.
  RecordFrees();
  const void *OldText = Label.Text;
  ASSERT_EQ(RefreshTextLabel(Strings.HiiHandle, &Label, &Looks), EFI_SUCCESS);
  EXPECT_EQ(Label.Text, OldText);
  EXPECT_NE(Label.Image.Pixels, nullptr);
  EXPECT_NE(Looks.Bitmap.Pixels, nullptr);

  std::set<const void *> Old = {OldText, Label.GlyphBits, Label.Image.Pixels, Looks.Bitmap.Pixels,
                                Looks.FocusBitmap.Pixels, Looks.HoverBitmap.Pixels, Looks.GrayBitmap.Pixels,
                                Looks.HitMask.Pixels, Looks.TextLine};
  FreeRecorder::Frees.clear();
  SetLanguage("de-DE");
  ASSERT_EQ(RefreshTextLabel(Strings.HiiHandle, &Label, &Looks), EFI_SUCCESS);
  for (const void *P : Old) {
    SCOPED_TRACE(P);
    EXPECT_EQ(FreeRecorder::Frees[P], 1);
  }
  EXPECT_EQ(FreeRecorder::Refused, 0);
  EXPECT_EQ(Label.Image.Pixels, nullptr);
  EXPECT_EQ(Label.GlyphBits, nullptr);
  EXPECT_EQ(Looks.Bitmap.Pixels, nullptr);
  EXPECT_EQ(Looks.HitMask.Pixels, nullptr);
  EXPECT_EQ(Looks.TextLine, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Label.Text)), u"Hilfe");

  // The next render lays out the new text.
  ASSERT_EQ(RenderStringImage(&Label, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  STRING_IMAGE Fresh{};
  Fresh.Text = const_cast<CHAR16 *>(u"Hilfe");
  ASSERT_EQ(RenderStringImage(&Fresh, &Fg, &Bg, nullptr, FALSE, 4), EFI_SUCCESS);
  EXPECT_EQ(Label.Image.Width, Fresh.Image.Width);
  EXPECT_NE(Label.Image.Width, EnglishWidth);
  EXPECT_EQ(std::memcmp(Label.Image.Pixels, Fresh.Image.Pixels, size_t(Fresh.Image.Width) * Fresh.Image.Height * 4), 0);
  Fresh.Text = nullptr;
  ResetStringImage(&Fresh);
  ResetStringImage(&Label);
  FreePool(Label.Text);

  // Argument checks and a string the package lacks.
  STRING_IMAGE NoId{};
  EXPECT_EQ(RefreshTextLabel(Strings.HiiHandle, &NoId, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RefreshTextLabel(Strings.HiiHandle, nullptr, nullptr), EFI_INVALID_PARAMETER);
  STRING_IMAGE Missing{};
  Missing.StringId = 200;
  EXPECT_EQ(RefreshTextLabel(Strings.HiiHandle, &Missing, nullptr), EFI_NOT_FOUND);
}

TEST_F(PresentationTest, RefreshStringTakesThePlatformLanguageOnly) {
  MakeConsole();
  Host::SetupUiStringsInstall Strings = Host::InstallSetupUiStrings(*Core);
  CHAR16 *Text = nullptr;
  SetLanguage("fr-FR");
  ASSERT_EQ(RefreshString(Strings.HiiHandle, Strings.Protocol->HelpCaption, &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Text)), u"Aide");
  // No French general help: not found, and the string held stays (no en-US retry).
  CHAR16 *Held = Text;
  EXPECT_EQ(RefreshString(Strings.HiiHandle, Strings.Protocol->GeneralHelp, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(Text, Held);
  RecordFrees();
  SetLanguage("ru-RU");
  ASSERT_EQ(RefreshString(Strings.HiiHandle, Strings.Protocol->HelpCaption, &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Text)), u"Справка");
  EXPECT_EQ(FreeRecorder::Frees[Held], 1);
  EXPECT_EQ(RefreshString(Strings.HiiHandle, 1, nullptr), EFI_INVALID_PARAMETER);
  FreePool(Text);
}

TEST_F(PresentationTest, HitRectanglesAndBandsAreCutAtThePlaneEdges) {
  BLT_IMAGE Plane{};
  ASSERT_EQ(CreateImage(&Plane, 20, 30, 0x11111184u), EFI_SUCCESS);
  ClearHitRect(&Plane, 25, 15, 100, 100);  // reaches past both edges
  EXPECT_EQ(Pixel(Plane, 24, 15), 0x11111184u);
  EXPECT_EQ(Pixel(Plane, 25, 14), 0x11111184u);
  EXPECT_EQ(Pixel(Plane, 25, 15), 0u);
  EXPECT_EQ(Pixel(Plane, 29, 19), 0u);
  ClearHitRect(&Plane, 30, 0, 5, 5);  // starts outside: nothing
  ClearHitRect(&Plane, 0, 20, 5, 5);
  EXPECT_EQ(Pixel(Plane, 0, 19), 0x11111184u);

  BLT_IMAGE Band{nullptr, 0, 17};
  ASSERT_EQ(FillHitBand(&Plane, &Band, 0x00000790u, 20, 5, 40), EFI_SUCCESS);
  EXPECT_EQ(Band.Height, 35u);
  EXPECT_EQ(Band.Width, 17u);
  EXPECT_EQ(Pixel(Plane, 20, 5), 0x00000790u);
  EXPECT_EQ(Pixel(Plane, 29, 19), 0x00000790u);
  EXPECT_EQ(Pixel(Plane, 19, 5), 0x11111184u);
  EXPECT_EQ(Pixel(Plane, 20, 4), 0x11111184u);
  ASSERT_EQ(FillHitBand(&Plane, &Band, 0x00000884u, 20, 10, 10), EFI_SUCCESS);  // empty band
  EXPECT_EQ(Band.Height, 0u);
  EXPECT_EQ(FillHitBand(&Plane, nullptr, 1, 0, 0, 1), EFI_INVALID_PARAMETER);
  FreeImage(&Band);
  FreeImage(&Plane);
}

TEST_F(PresentationTest, DisplaySwitchedToASmallerModeGetsThePartThatFitsAndIsSwitchedBack) {
  MakeConsole();
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  ASSERT_EQ(Con->Gop()->Mode->Mode, 2u);
  ASSERT_EQ(Con->Gop()->SetMode(Con->Gop(), 1), EFI_SUCCESS);  // 800x600 behind the layout's back
  BltGuard::Install(Con->Gop());
  mPointerEvent.CursorShown = TRUE;
  mPointerEvent.X = 1000;
  mPointerEvent.Y = 700;
  EXPECT_EQ(PresentWholeScreen(), EFI_SUCCESS);
  EXPECT_EQ(BltGuard::Outside, 0);
  EXPECT_EQ(Con->Pixel(799, 599), ScreenPixel(799, 599) & 0xFFFFFF);
  // The next screen set-up puts the display back to 1024x768.
  EXPECT_EQ(InitScreen(), EFI_ALREADY_STARTED);
  EXPECT_EQ(Con->Gop()->Mode->Mode, 2u);
}
