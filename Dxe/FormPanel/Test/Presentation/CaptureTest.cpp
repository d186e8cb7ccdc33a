// Captures of the presentation layer under QX_CAPTURE_DIR: the graphics
// screen (background, tabs, back and scroll arrows, help strip, cursor), the
// background picture as drawn, and the 80x25 text screen.
#include "PresentationFixture.h"

#include <filesystem>

namespace {

std::filesystem::path CaptureFile(const char *Name) {
  std::filesystem::create_directories(QX_CAPTURE_DIR);
  return std::filesystem::path(QX_CAPTURE_DIR) / Name;
}

}  // namespace

TEST_F(PresentationTest, CaptureGraphicsScreen) {
  MakeConsole();
  InstallFont();
  Host::InstallSetupUiStrings(*Core);
  SetLanguage("en-US");
  ASSERT_EQ(LoadUiStrings(), EFI_SUCCESS);
  MakeTabs({u"Main", u"Security", u"Advanced", u"UEFI Drivers"});
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  DrawTabBar(FormSets[0].get(), FormSets[2].get());
  // What the page drawing shows on a sub-form of a long form: the back
  // button and the scroll column with a thumb.
  DrawButton(&mScreen->BackButton, FALSE);
  CopyImage(&mScreen->Screen, &mScreen->ScrollColumnSaved, 185, 873);
  for (UINT32 Row = 260; Row < 420; ++Row) AlphaBlit(&mScreen->Screen, &mScreen->ThumbRow, Row, 880);
  mPointerEvent.X = 520;
  mPointerEvent.Y = 400;
  mPointerEvent.CursorShown = TRUE;
  ASSERT_EQ(PresentWholeScreen(), EFI_SUCCESS);
  Con->SavePng(CaptureFile("PresentationScreen.png"));
  // The arrows on screen are the background's, ink included.
  int Ink = 0;
  for (UINT32 Y = 185; Y < 202; ++Y)
    for (UINT32 X = 873; X < 906; ++X) {
      ASSERT_EQ(Con->Pixel(X, Y), Pixel(mScreen->Background, X, Y) & 0xFFFFFF);
      Ink += (Con->Pixel(X, Y) & 0xFF) < 0xA0;
    }
  EXPECT_GT(Ink, 8);

  // The background picture itself, as the generator drew it.
  std::vector<UINT32> Bg(mScreen->Background.Pixels, mScreen->Background.Pixels + 1024 * 768);
  ASSERT_EQ(PresentScreen(FALSE, Bg.data(), 0, 0, 0, 0, 1024, 768, 0), EFI_SUCCESS);
  Con->SavePng(CaptureFile("PresentationBackground.png"));
}

TEST_F(PresentationTest, CaptureTextScreen) {
  Host::ConsoleConfig Config;
  Config.Graphics = false;
  MakeConsole(Config);
  SetTextFrontEnd(TRUE);
  MakeTabs({u"Main", u"Security", u"Advanced", u"UEFI Drivers"});
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  DrawTabBar(FormSets[0].get(), nullptr);
  Con->SavePng(CaptureFile("PresentationText.png"));
  Con->SaveText(CaptureFile("PresentationText.txt"));
  auto Row = [this](UINTN R) {
    std::u16string Out;
    for (UINTN C = 0; C < Con->Columns(); ++C) Out.push_back(Con->Cell(C, R).Char);
    return Out;
  };
  // The tabs in their order, the current one marked; the frame's lines; the keys' legend.
  std::u16string Tabs = Row(0);
  size_t Main = Tabs.find(u">Main"), Security = Tabs.find(u"Security"), Advanced = Tabs.find(u"Advanced"),
         Drivers = Tabs.find(u"UEFI Drivers");
  EXPECT_NE(Main, std::u16string::npos) << std::string(Tabs.begin(), Tabs.end());
  EXPECT_TRUE(Main < Security && Security < Advanced && Advanced < Drivers && Drivers != std::u16string::npos);
  EXPECT_EQ(Row(1).substr(0, 79), std::u16string(79, TEXT_LINE_CHAR));
  EXPECT_EQ(Row(22).substr(0, 79), std::u16string(79, TEXT_LINE_CHAR));
  EXPECT_NE(Row(23).find(u"ENTER = Select Item"), std::u16string::npos);
}

// The layout's small pictures, enlarged six times on a light gray sheet.
TEST_F(PresentationTest, CapturePictures) {
  MakeConsole();
  InstallFont();
  ASSERT_EQ(InitScreen(), EFI_SUCCESS);
  BLT_IMAGE Sheet{};
  ASSERT_EQ(CreateImage(&Sheet, 768, 1024, 0xFFE6E6E6u), EFI_SUCCESS);
  const SCREEN_LAYOUT &L = *mScreen;
  const BLT_IMAGE *Pictures[] = {&L.ButtonPicture, &L.ButtonSelectedPicture, &L.InputBox,    &L.BarFill,
                                 &L.BarTrack,      &L.Markers[0],            &L.Markers[1],  &L.Markers[2],
                                 &L.LinkLeft[0],   &L.LinkLeft[1],           &L.LinkCorner[0], &L.LinkBottom[1],
                                 &L.UpArrow,       &L.DownArrow,             &L.CheckOff,    &L.CheckOn,
                                 &L.AcceptButton.Picture, &L.AcceptButton.Hover, &L.CancelButton.Picture,
                                 &L.CancelButton.Hover,   CursorPicture()};
  constexpr UINT32 Scale = 6;
  UINT32 X = 10, Y = 10, RowHeight = 0;
  for (const BLT_IMAGE *P : Pictures) {
    ASSERT_NE(P->Pixels, nullptr);
    BLT_IMAGE Big{};
    ASSERT_EQ(CreateImage(&Big, P->Height * Scale, P->Width * Scale, 0), EFI_SUCCESS);
    for (UINT32 R = 0; R < Big.Height; ++R)
      for (UINT32 C = 0; C < Big.Width; ++C) Big.Pixels[R * Big.Width + C] = Pixel(*P, C / Scale, R / Scale);
    if (X + Big.Width > 1014) {
      X = 10;
      Y += RowHeight + 10;
      RowHeight = 0;
    }
    AlphaBlit(&Sheet, &Big, Y, X);
    X += Big.Width + 10;
    RowHeight = std::max(RowHeight, Big.Height);
    FreeImage(&Big);
  }
  ASSERT_EQ(PresentScreen(FALSE, Sheet.Pixels, 0, 0, 0, 0, 1024, 768, 0), EFI_SUCCESS);
  Con->SavePng(CaptureFile("PresentationPictures.png"));
  FreeImage(&Sheet);
}
