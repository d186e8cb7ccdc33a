// Text over the platform font the build generates: the help balloon's wrap
// at 800 pixels, and a capture of five languages at both reduction factors,
// wrapped in a frame (QX_CAPTURE_DIR/TextLanguages.png).
#include "TextFixture.h"

#include <FormPanelTextTestFont.h>

#include <filesystem>

namespace {

struct PlatformFontTest : TextTest {
  void SetUp() override {
    TextTest::SetUp();
    InstallFont(std::vector<uint8_t>(FormPanelTextTestFont, FormPanelTextTestFont + FormPanelTextTestFont_SIZE));
    BuildGlyphIndex();
    ASSERT_NE(GetGlyphFontHeader(), nullptr);
    LineHeight = (GetGlyphFontHeader()->Height + 3) / 4;
  }
  UINT32 LineHeight = 0;
};

// The first column of band Line (LineHeight rows) that is not Background, or
// the width when the band is empty.
UINT32 FirstInk(const BLT_IMAGE &I, UINT32 Line, UINT32 LineHeight, UINT32 Background) {
  UINT32 First = I.Width;
  for (UINT32 Y = Line * LineHeight; Y < (Line + 1) * LineHeight && Y < I.Height; Y++)
    for (UINT32 X = 0; X < First; X++)
      if (I.Pixels[size_t(Y) * I.Width + X] != Background) First = X;
  return First;
}

TEST_F(PlatformFontTest, HelpBalloonTextWrapsWithin800Pixels) {
  UINT32 Fg = 0xFF000000, Bg = 0xFFFFFFE1;
  ScopedStringImage S(
      u"Select the order in which the computer looks for a device to start from. Devices higher in the list are "
      u"tried first; a device that is disabled is never tried, even when it holds a bootable system.\n"
      u"Press F10 to save your changes and leave setup.");
  ASSERT_EQ(WrapStringImage(&S.Image, &Fg, &Bg, 800, 40), EFI_SUCCESS);
  const BLT_IMAGE &I = S.Image.Image;
  ASSERT_NE(I.Pixels, nullptr);
  EXPECT_EQ(I.Width, 800u);
  ASSERT_EQ(I.Height % LineHeight, 0u);
  const UINT32 Lines = I.Height / LineHeight;
  ASSERT_GE(Lines, 3u);
  // Line 0 starts a paragraph at column 0, the continuation lines of the
  // first paragraph at the indent, the last line (second paragraph) at 0.
  EXPECT_LT(FirstInk(I, 0, LineHeight, Bg), 10u);
  for (UINT32 L = 1; L + 1 < Lines; L++) {
    SCOPED_TRACE(L);
    EXPECT_GE(FirstInk(I, L, LineHeight, Bg), 40u);
    EXPECT_LT(FirstInk(I, L, LineHeight, Bg), 50u);
  }
  EXPECT_LT(FirstInk(I, Lines - 1, LineHeight, Bg), 10u);
  // Nothing is cut: every line ends before the right edge.
  for (UINT32 Y = 0; Y < I.Height; Y++) EXPECT_EQ(I.Pixels[size_t(Y) * I.Width + I.Width - 1], Bg);
}

struct Sample {
  const char *Language;
  const char16_t *Title;
  const char16_t *Line;
  const char16_t *Help;
};

const Sample kSamples[] = {
    {"en-US", u"Security", u"Save changes and exit? Press F10 to continue.",
     u"Select the order in which the computer looks for a device to start from. Devices higher in the list "
     u"are tried first.\nPress F10 to save your changes."},
    {"de-DE", u"Sicherheit", u"Änderungen speichern und beenden? Drücken Sie F10.",
     u"Änderungen speichern und beenden? Drücken Sie F10, um fortzufahren. Über die Pfeiltasten wählen Sie "
     u"einen Eintrag."},
    {"ru-RU", u"Безопасность", u"Сохранить изменения и выйти? Нажмите F10.",
     u"Сохранить изменения и выйти? Нажмите F10, чтобы продолжить. Клавиши со стрелками выбирают пункт меню."},
    {"ja-JP", u"変更を保存", u"変更を保存して終了しますか？",
     u"変更を保存して終了しますか？ 続行するには F10 キーを押してください。 矢印キーで項目を選択します。"},
    {"zh-CN", u"保存更改", u"保存更改并退出吗？请按 F10 键继续。",
     u"保存更改并退出吗？ 请按 F10 键继续。 使用箭头键选择菜单项目。 按 Esc 键返回上一页。"},
};

TEST_F(PlatformFontTest, FiveLanguagesAtBothFactorsWrappedInAFrameCapture) {
  Host::ConsoleConfig Config;
  Config.GopStartMode = 2;
  Host::Console Screen(*Core, Config);
  BLT_IMAGE Page;
  ASSERT_EQ(CreateImage(&Page, 768, 1024, 0xFFFFFFFF), EFI_SUCCESS);

  // The frame of the wrapped blocks: a 1-pixel border with 3-pixel corners.
  std::vector<UINT32> EdgePixels(4, 0xFF767676), CornerPixels(9, 0xFF0096D6);
  BLT_IMAGE Edge = {EdgePixels.data(), 1, 1}, Corner = {CornerPixels.data(), 3, 3};
  FRAME_PIECES Frame = {&Edge, &Edge, &Edge, &Edge, &Corner, &Corner, &Corner, &Corner};

  UINT32 Black = 0xFF000000, Blue = 0xFF0096D6, Clear = 0x00FFFFFF, Balloon = 0xFFFFFFE1;
  UINT32 Y = 8;
  for (const Sample &S : kSamples) {
    SCOPED_TRACE(S.Language);
    ScopedStringImage Title(S.Title), Line(S.Line), Help(S.Help);
    ASSERT_EQ(RenderStringImage(&Title.Image, &Blue, &Clear, nullptr, FALSE, 2), EFI_SUCCESS);
    ASSERT_EQ(RenderStringImage(&Line.Image, &Black, &Clear, nullptr, FALSE, 4), EFI_SUCCESS);
    ASSERT_EQ(WrapStringImage(&Help.Image, &Black, &Balloon, 560, 16), EFI_SUCCESS);
    BLT_IMAGE Framed = {};
    ASSERT_EQ(ComposeFrame(&Framed, &Help.Image.Image, &Frame, TRUE), EFI_SUCCESS);
    EXPECT_GT(Title.Image.Image.Width, 0u);
    EXPECT_GT(Help.Image.Image.Height, LineHeight);  // every sample wraps

    AlphaBlit(&Page, &Title.Image.Image, Y, 16);
    AlphaBlit(&Page, &Line.Image.Image, Y + Title.Image.Image.Height + 2, 16);
    AlphaBlit(&Page, &Framed, Y, 440);
    const UINT32 Left = Title.Image.Image.Height + 2 + Line.Image.Image.Height;
    Y += (Left > Framed.Height ? Left : Framed.Height) + 14;
    FreeImage(&Framed);
  }
  ASSERT_LE(Y, 768u);

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = Screen.Gop();
  ASSERT_EQ(Gop->Blt(Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Page.Pixels), EfiBltBufferToVideo, 0, 0,
                     0, 0, 1024, 768, 0),
            EFI_SUCCESS);
  std::filesystem::create_directories(QX_CAPTURE_DIR);
  Screen.SavePng(std::filesystem::path(QX_CAPTURE_DIR) / "TextLanguages.png");
  FreeImage(&Page);
}

}  // namespace
