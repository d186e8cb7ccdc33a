// Captures of the dialogs under QX_CAPTURE_DIR (PNG at 1024x768, and the
// 80x25 text screen as PNG and text): each dialog, the header placements,
// vertical and horizontal choices, hover, gray and coloured lines, TAB
// columns, a scrolled item list.
#include "DialogFixture.h"

#include <filesystem>

namespace {

std::filesystem::path CaptureFile(const std::string &Name) {
  std::filesystem::create_directories(QX_CAPTURE_DIR);
  return std::filesystem::path(QX_CAPTURE_DIR) / Name;
}

struct CaptureTest : DialogTest {
  // Saves the screen AtMs from now (inside the dialog's wait), then ESC.
  void CaptureAt(UINT64 AtMs, const std::string &Name) {
    Host::Machine::Get().clock().Schedule(Now() + AtMs * kMs, [this, Name] {
      Con->SavePng(CaptureFile(Name + ".png"));
      if (!Con->Config().Graphics) Con->SaveText(CaptureFile(Name + ".txt"));
    });
  }
  void CaptureNow(const std::string &Name) {
    Con->SavePng(CaptureFile(Name + ".png"));
    if (!Con->Config().Graphics) Con->SaveText(CaptureFile(Name + ".txt"));
  }
  // Runs Check AtMs from now, while the dialog is on the screen.
  void CheckAt(UINT64 AtMs, std::function<void()> Check) {
    Host::Machine::Get().clock().Schedule(Now() + AtMs * kMs, std::move(Check));
  }
  // The opaque pixels of Picture that the screen does not show at (Y, X);
  // Opaque counts them all, so that an empty picture proves nothing.
  size_t Unshown(const BLT_IMAGE *Picture, UINT32 Y, UINT32 X, size_t *Opaque = nullptr) {
    size_t Missing = 0, Count = 0;
    for (UINT32 R = 0; Picture != nullptr && R < Picture->Height; ++R) {
      for (UINT32 C = 0; C < Picture->Width; ++C) {
        UINT32 P = Picture->Pixels[size_t(R) * Picture->Width + C];
        if ((P >> 24) != 0xFF) continue;
        ++Count;
        Missing += (Con->Pixel(X + C, Y + R) & 0xFFFFFF) != (P & 0xFFFFFF) ? 1 : 0;
      }
    }
    if (Opaque != nullptr) *Opaque = Count;
    return Count == 0 ? 1 : Missing;  // nothing opaque to find counts as not shown
  }
  BLT_IMAGE *LinesPicture(DIALOG_LINE **List) {
    CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
    UINT32 Foreground = Colors->Foreground, Background = Colors->Background;
    return BuildLinesImage(List, &Foreground, &Background);
  }
  BLT_IMAGE *CountdownPicture(UINT16 Seconds) {
    CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
    UINT32 Foreground = Colors->Foreground, Background = Colors->Background;
    return BuildCountdownImage(Seconds, &Foreground, &Background);
  }
  static UINT32 Centred(const BLT_IMAGE *Picture) { return (DIALOG_BAND_WIDTH - Picture->Width) / 2 + DIALOG_BAND_X; }

  // A 140 x 180 picture: a blue frame around a warm gradient.
  BLT_IMAGE *Picture() {
    static std::vector<UINT32> Pixels(140 * 180);
    for (UINT32 Y = 0; Y < 140; ++Y)
      for (UINT32 X = 0; X < 180; ++X) {
        bool Frame = X < 4 || Y < 4 || X >= 176 || Y >= 136;
        Pixels[Y * 180 + X] = Frame ? 0xFF0096D6u : BLT_PIXEL(0xFF, 0xF0, 0x80 + Y / 2, 0x40 + X / 3);
      }
    static BLT_IMAGE Image;
    Image = {Pixels.data(), 140, 180};
    return &Image;
  }
};

}  // namespace

TEST_F(CaptureTest, MessageWithProgressAndPicture) {
  Start();
  DIALOG_HEADER Header = {DIALOG_HEADER_FORMAT_BLT, DIALOG_PLACEMENT_ABOVE, Picture(), 0};
  Lines Text({u"The drive is being erased.", u"Do not turn the computer off."});
  PROGRESS_LINE A = {0, const_cast<CHAR16 *>(u"Drive 0"), 50};
  PROGRESS_LINE B = {0, const_cast<CHAR16 *>(u"Drive 1"), 150};
  PROGRESS_LINE *Bars[] = {&A, &B, nullptr};
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Secure Erase"), &Header, Text.List(), Bars), EFI_SUCCESS);
  CaptureNow("DialogMessage");
  // The title; the picture above the lines, the bars under them: the first
  // half full, the second full (its 150 cut to 100 and written back).
  EXPECT_EQ(B.Percent, 100);
  BLT_IMAGE *TitleImage = BuildTitleImage(u"Secure Erase");
  BLT_IMAGE *LinesImage = LinesPicture(Text.List());
  BLT_IMAGE *BarsImage = BuildProgressImage(Bars);
  PROGRESS_LINE Full = A;
  Full.Percent = 100;
  PROGRESS_LINE *FullBars[] = {&Full, &B, nullptr};
  BLT_IMAGE *FullImage = BuildProgressImage(FullBars);
  const BLT_IMAGE *P = Picture();
  UINT32 Y = FirstContentRow(INT32(DIALOG_BAND_HEIGHT - P->Height - LinesImage->Height - BarsImage->Height));
  UINT32 BarsY = Y + P->Height + LinesImage->Height;
  EXPECT_EQ(Unshown(TitleImage, DIALOG_TITLE_Y, DIALOG_TITLE_X), 0u);
  EXPECT_EQ(Unshown(P, Y, DIALOG_BAND_X), 0u);
  EXPECT_EQ(Unshown(LinesImage, Y + P->Height, DIALOG_BAND_X), 0u);
  EXPECT_EQ(Unshown(BarsImage, BarsY, DIALOG_BAND_X), 0u);
  EXPECT_GT(Unshown(FullImage, BarsY, DIALOG_BAND_X), 0u);  // the first bar is not drawn full
  FreePicture(&TitleImage);
  FreePicture(&LinesImage);
  FreePicture(&BarsImage);
  FreePicture(&FullImage);
}

// Each placement puts the picture where the dialog geometry says and moves
// the text for the side placements; every element is checked on the screen.
TEST_F(CaptureTest, HeaderPlacements) {
  Start();
  Lines Text({u"A picture placed by the header's placement.", u"Second line of text."});
  Items List({u"Continue", u"Cancel"});
  CHAR16 *Title = const_cast<CHAR16 *>(u"Placement");
  for (UINT32 Placement = 1; Placement <= 4; ++Placement) {
    SCOPED_TRACE(Placement);
    DIALOG_HEADER Header = {DIALOG_HEADER_FORMAT_BLT, Placement, Picture(), 0};
    std::vector<size_t> Missing;
    CheckAt(20, [&] {
      BLT_IMAGE *TitleImage = BuildTitleImage(Title);
      BLT_IMAGE *LinesImage = LinesPicture(Text.List());
      const BLT_IMAGE *P = Picture();
      UINT32 Stacked = Placement <= 2 ? P->Height : 0;
      UINT32 *Positions = nullptr, WindowStart = 0;
      BLT_IMAGE *ItemsImage = BuildItemListImage(List.List(), TRUE, 0, DIALOG_MAX_LIST_HEIGHT - Stacked - LinesImage->Height,
                                                 &Positions, &WindowStart);
      UINT32 Y = FirstContentRow(INT32(DIALOG_BAND_HEIGHT - Stacked - LinesImage->Height - ItemsImage->Height));
      UINT32 TextX = Placement == 3 ? DIALOG_SIDE_TEXT_X : DIALOG_BAND_X;
      UINT32 SideRow = TitleImage->Height + DIALOG_BAND_TOP + (DIALOG_BAND_HEIGHT - P->Height - TitleImage->Height) / 2;
      UINT32 TextY = Placement == 1 ? Y + P->Height : Y;
      Missing.push_back(Unshown(LinesImage, TextY, TextX));
      Missing.push_back(Unshown(ItemsImage, TextY + LinesImage->Height, TextX));
      switch (Placement) {
        case 1: Missing.push_back(Unshown(P, Y, DIALOG_BAND_X)); break;
        case 2: Missing.push_back(Unshown(P, Y + LinesImage->Height + ItemsImage->Height, DIALOG_BAND_X)); break;
        case 3: Missing.push_back(Unshown(P, SideRow, DIALOG_BAND_X)); break;
        default: Missing.push_back(Unshown(P, SideRow, DIALOG_SIDE_TEXT_X)); break;
      }
      FreePool(Positions);
      FreePicture(&TitleImage);
      FreePicture(&LinesImage);
      FreePicture(&ItemsImage);
    });
    CaptureAt(20, "DialogPlacement" + std::to_string(Placement));
    Esc(40);
    UINT64 Value;
    EXPECT_EQ(Choose(Title, &Header, Text.List(), List.List(), TRUE, FALSE, 0, &Value, FALSE, 0), EFI_ABORTED);
    EXPECT_EQ(Missing, (std::vector<size_t>{0, 0, 0}));  // lines, items, picture
  }
}

TEST_F(CaptureTest, ColumnsAndLineLooks) {
  Start();
  Lines Head({u"System information"});
  Lines Left({u"Model", u"Serial number", u"Memory"});
  Lines Right({u"Business Desktop", u"CZC1234567", u"16 GB"});
  Lines Trailer({u"Press ESC to continue"});
  ASSERT_EQ(ShowColumns(const_cast<CHAR16 *>(u"Columns"), Head.List(), Left.List(), Right.List(), Trailer.List(), 2,
                        2, 40),
            EFI_SUCCESS);
  CaptureNow("DialogColumns");
  // The heading at the band's edge, the right column 40 pixels after the
  // left one, the trailer under the taller column.
  {
    BLT_IMAGE *HeadImage = LinesPicture(Head.List());
    BLT_IMAGE *LeftImage = LinesPicture(Left.List());
    BLT_IMAGE *RightImage = LinesPicture(Right.List());
    BLT_IMAGE *TrailerImage = LinesPicture(Trailer.List());
    UINT32 Taller = LeftImage->Height > RightImage->Height ? LeftImage->Height : RightImage->Height;
    UINT32 Y = FirstContentRow(INT32(DIALOG_BAND_HEIGHT - HeadImage->Height - Taller - TrailerImage->Height));
    UINT32 ColumnsY = Y + HeadImage->Height;
    EXPECT_EQ(Unshown(HeadImage, Y, DIALOG_BAND_X), 0u);
    EXPECT_EQ(Unshown(LeftImage, ColumnsY, DIALOG_BAND_X), 0u);
    EXPECT_EQ(Unshown(RightImage, ColumnsY, DIALOG_BAND_X + LeftImage->Width + 40), 0u);
    EXPECT_EQ(Unshown(TrailerImage, ColumnsY + Taller, DIALOG_BAND_X), 0u);
    FreePicture(&HeadImage);
    FreePicture(&LeftImage);
    FreePicture(&RightImage);
    FreePicture(&TrailerImage);
  }
  DIALOG_LINE Normal = {0, 0, const_cast<CHAR16 *>(u"Normal line")};
  DIALOG_LINE Gray = {1, 0, const_cast<CHAR16 *>(u"Grayed line")};
  DIALOG_LINE Red = {0, 0xFFE00000u, const_cast<CHAR16 *>(u"Coloured line")};
  DIALOG_LINE Tab1 = {0, 0, const_cast<CHAR16 *>(u"Name:\tValue one")};
  DIALOG_LINE Tab2 = {0, 0, const_cast<CHAR16 *>(u"Longer name:\tValue two\tThird")};
  DIALOG_LINE *Looks[] = {&Normal, &Gray, &Red, &Tab1, &Tab2, nullptr};
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Line looks"), nullptr, Looks, nullptr), EFI_SUCCESS);
  CaptureNow("DialogLines");
  // The lines as their looks and TAB columns draw them; the grayed one is
  // not drawn as a normal line would be.
  BLT_IMAGE *LooksImage = LinesPicture(Looks);
  UINT32 Y = FirstContentRow(INT32(DIALOG_BAND_HEIGHT - LooksImage->Height));
  EXPECT_EQ(Unshown(LooksImage, Y, DIALOG_BAND_X), 0u);
  DIALOG_LINE Ungrayed = Gray;
  Ungrayed.Grayed = 0;
  DIALOG_LINE *Plain[] = {&Normal, &Ungrayed, &Red, &Tab1, &Tab2, nullptr};
  BLT_IMAGE *PlainImage = LinesPicture(Plain);
  EXPECT_GT(Unshown(PlainImage, Y, DIALOG_BAND_X), 0u);
  FreePicture(&LooksImage);
  FreePicture(&PlainImage);
}

// The vertical choice centres its elements and counts down under its
// buttons; the side-by-side buttons stand 5 pixels apart; hover and a
// scrolled list are captured.
TEST_F(CaptureTest, ChoicesVerticalHorizontalHoverAndScrolled) {
  Start();
  Lines Text({u"Choose how to start the computer."});
  Items Six({u"Continue Startup", u"BIOS Setup (F10)", u"Boot Menu (F9)", u"System Information (F1)",
             u"Diagnostics (F2)", u"Network Boot (F12)"});
  UINT64 Value;
  UINT16 Hotkeys[] = {0, 0x14, 0x13, 0x0B, 0x0C, 0x16};
  // The countdown shows the seconds left: 9 at once, 8 after a second.
  std::vector<size_t> Countdown;
  auto CheckCountdown = [&](UINT16 Seconds) {
    BLT_IMAGE *LinesImage = LinesPicture(Text.List());
    BLT_IMAGE *Digits = CountdownPicture(Seconds);
    UINT32 *Positions = nullptr, WindowStart = 0;
    BLT_IMAGE *ItemsImage = BuildItemListImage(Six.List(), TRUE, 1,
                                               DIALOG_MAX_LIST_HEIGHT - LinesImage->Height - 2 * Digits->Height,
                                               &Positions, &WindowStart);
    UINT32 Y =
        FirstContentRow(INT32(DIALOG_BAND_HEIGHT - LinesImage->Height - ItemsImage->Height - 2 * Digits->Height));
    Countdown.push_back(Unshown(LinesImage, Y, Centred(LinesImage)));
    Countdown.push_back(Unshown(ItemsImage, Y + LinesImage->Height, Centred(ItemsImage)));
    Countdown.push_back(
        Unshown(Digits, Y + LinesImage->Height + ItemsImage->Height + Digits->Height, Centred(Digits)));
    FreePool(Positions);
    FreePicture(&LinesImage);
    FreePicture(&Digits);
    FreePicture(&ItemsImage);
  };
  CheckAt(20, [&] { CheckCountdown(9); });
  CaptureAt(20, "DialogChooseVertical");
  CheckAt(1500, [&] { CheckCountdown(8); });
  Esc(1600);
  EXPECT_EQ(ChooseWithHotkeys(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, Text.List(), Six.List(), Hotkeys, TRUE,
                              TRUE, 1, &Value, TRUE, 9),
            EFI_ABORTED);
  EXPECT_EQ(Countdown, (std::vector<size_t>(6, 0)));

  Items Two({u"Yes", u"No"});
  Lines Ask({u"Save the changes?"});
  size_t ItemsMissing = 1, GapInk = 1;
  UINT32 Gap = 0;
  CheckAt(20, [&] {
    BLT_IMAGE *LinesImage = LinesPicture(Ask.List());
    UINT32 *Positions = nullptr, WindowStart = 0;
    BLT_IMAGE *ItemsImage =
        BuildItemListImage(Two.List(), FALSE, 0, DIALOG_MAX_LIST_HEIGHT - LinesImage->Height, &Positions, &WindowStart);
    UINT32 Y = FirstContentRow(INT32(DIALOG_BAND_HEIGHT - LinesImage->Height - ItemsImage->Height));
    UINT32 Top = Y + LinesImage->Height;
    ItemsMissing = Unshown(ItemsImage, Top, DIALOG_BAND_X);
    // The first button ends where its opaque columns stop; the second starts
    // 5 columns later, and the page background shows between them.
    UINT32 FirstEnd = 0;
    for (UINT32 C = 0; C < Positions[1]; ++C)
      for (UINT32 R = 0; R < ItemsImage->Height; ++R)
        if ((ItemsImage->Pixels[size_t(R) * ItemsImage->Width + C] >> 24) == 0xFF) FirstEnd = C + 1;
    Gap = Positions[1] - FirstEnd;
    GapInk = 0;
    const BLT_IMAGE &Page = mScreen->PageBackground;
    for (UINT32 C = DIALOG_BAND_X + FirstEnd; C < DIALOG_BAND_X + Positions[1]; ++C)
      for (UINT32 R = Top; R < Top + ItemsImage->Height; ++R)
        GapInk += (Con->Pixel(C, R) & 0xFFFFFF) != (Page.Pixels[size_t(R) * Page.Width + C] & 0xFFFFFF) ? 1 : 0;
    FreePool(Positions);
    FreePicture(&LinesImage);
    FreePicture(&ItemsImage);
  });
  CaptureAt(20, "DialogChooseHorizontal");
  Esc(40);
  Choose(const_cast<CHAR16 *>(u"Exit"), nullptr, Ask.List(), Two.List(), FALSE, FALSE, 0, &Value, FALSE, 0);
  EXPECT_EQ(ItemsMissing, 0u);
  EXPECT_EQ(Gap, 5u);  // side-by-side buttons stand 5 pixels apart, whatever the code's constant says
  EXPECT_EQ(GapInk, 0u);

  // Hover: the pointer over the fourth button.
  MouseTo(10, 160, 368);
  CaptureAt(300, "DialogHover");
  Esc(320);
  Choose(const_cast<CHAR16 *>(u"Hover"), nullptr, nullptr, Six.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
  std::vector<std::u16string> Names;
  for (int K = 0; K < 30; ++K) Names.push_back(u"Boot option " + std::u16string(1, char16_t(u'A' + K % 26)));
  Items Thirty({Names[0], Names[1], Names[2], Names[3], Names[4], Names[5], Names[6], Names[7], Names[8], Names[9],
                Names[10], Names[11], Names[12], Names[13], Names[14], Names[15], Names[16], Names[17], Names[18],
                Names[19], Names[20], Names[21], Names[22], Names[23], Names[24]});
  CaptureAt(20, "DialogScrolledList");
  Esc(40);
  Choose(const_cast<CHAR16 *>(u"Boot Menu"), nullptr, Text.List(), Thirty.List(), TRUE, FALSE, 15, &Value, FALSE, 0);
}

TEST_F(CaptureTest, ListDialog) {
  Start();
  Items Disks({u"SATA 0: Drive A", u"SATA 1: Drive B", u"NVMe 0: Drive C"});
  Lines Text({u"Select the drive to erase."});
  Lines Trailer({u"ENTER selects, ESC cancels"});
  UINT16 Index = 1;
  UINT64 Value;
  EXPECT_EQ(ShowListDialog(const_cast<CHAR16 *>(u"Drives"), nullptr, Text.List(), Disks.List(), Trailer.List(),
                           &Index, &Value, FALSE),
            EFI_NOT_STARTED);
  CaptureNow("DialogList");
  // The title; the line, the drives' buttons with the second one chosen,
  // the trailer under them.
  BLT_IMAGE *TitleImage = BuildTitleImage(u"Drives");
  BLT_IMAGE *LinesImage = LinesPicture(Text.List());
  BLT_IMAGE *TrailerImage = LinesPicture(Trailer.List());
  UINT32 *Positions = nullptr, *FirstPositions = nullptr;
  BLT_IMAGE *Buttons = BuildButtonColumnImage(Disks.List(), 1, &Positions);
  BLT_IMAGE *FirstChosen = BuildButtonColumnImage(Disks.List(), 0, &FirstPositions);
  UINT32 Y = FirstContentRow(INT32(DIALOG_BAND_HEIGHT - LinesImage->Height - Buttons->Height - TrailerImage->Height));
  EXPECT_EQ(Unshown(TitleImage, DIALOG_TITLE_Y, DIALOG_TITLE_X), 0u);
  EXPECT_EQ(Unshown(LinesImage, Y, DIALOG_BAND_X), 0u);
  EXPECT_EQ(Unshown(Buttons, Y + LinesImage->Height, DIALOG_BAND_X), 0u);
  EXPECT_GT(Unshown(FirstChosen, Y + LinesImage->Height, DIALOG_BAND_X), 0u);
  EXPECT_EQ(Unshown(TrailerImage, Y + LinesImage->Height + Buttons->Height, DIALOG_BAND_X), 0u);
  FreePool(Positions);
  FreePool(FirstPositions);
  FreePicture(&TitleImage);
  FreePicture(&LinesImage);
  FreePicture(&TrailerImage);
  FreePicture(&Buttons);
  FreePicture(&FirstChosen);
}

TEST_F(CaptureTest, TextFrontEnd) {
  Text();
  // The row of the 80x25 screen that holds Text (-1 for none).
  auto RowWith = [this](const std::u16string &Text) {
    for (UINTN R = 0; R < Con->Rows(); ++R) {
      if (Row(R).find(Text) != std::u16string::npos) return int(R);
    }
    return -1;
  };
  Lines Text({u"The drive is being erased.", u"Do not turn the computer off."});
  PROGRESS_LINE A = {0, const_cast<CHAR16 *>(u"Drive 0"), 50};
  PROGRESS_LINE *Bars[] = {&A, nullptr};
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Secure Erase"), nullptr, Text.List(), Bars), EFI_SUCCESS);
  CaptureNow("DialogTextMessage");
  // The title, the lines in order, and the bar half full.
  EXPECT_EQ(Trim(Row(0)), u"Secure Erase");
  int First = RowWith(u"The drive is being erased."), Bar = RowWith(u"Drive 0");
  EXPECT_GT(First, 0);
  EXPECT_EQ(RowWith(u"Do not turn the computer off."), First + 1);
  ASSERT_GT(Bar, First + 1);
  EXPECT_NE(Row(Bar).find(u"[" + std::u16string(12, u'*') + std::u16string(13, u' ') + u"]"), std::u16string::npos)
      << std::string(Row(Bar).begin(), Row(Bar).end());

  Items Six({u"Continue Startup", u"BIOS Setup (F10)", u"Boot Menu (F9)", u"System Information (F1)",
             u"Diagnostics (F2)", u"Network Boot (F12)"});
  UINT64 Value;
  Key(10, 0x02);
  CaptureAt(20, "DialogTextChoose");
  // After DOWN the second item is the chosen one: its row is marked unlike the first's.
  int Items = -1;
  bool Marked = false;
  CheckAt(20, [&] {
    int Continue = RowWith(u"Continue Startup"), Setup = RowWith(u"BIOS Setup (F10)");
    Items = Continue;
    if (Continue < 0 || Setup != Continue + 1) return;
    size_t C = Row(Continue).find(u"Continue Startup"), S = Row(Setup).find(u"BIOS Setup (F10)");
    Marked = Row(Continue).substr(0, C) != Row(Setup).substr(0, S) ||
             Con->Cell(C, Continue).Attribute != Con->Cell(S, Setup).Attribute;
  });
  Esc(40);
  Choose(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, Text.List(), Six.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
  EXPECT_GT(Items, 0);
  EXPECT_TRUE(Marked);

  Lines Left({u"Model", u"Serial number"});
  Lines Right({u"Business Desktop", u"CZC1234567"});
  ASSERT_EQ(ShowColumns(const_cast<CHAR16 *>(u"System information"), nullptr, Left.List(), Right.List(), nullptr, 0,
                        0, 0),
            EFI_SUCCESS);
  CaptureNow("DialogTextColumns");
  // The right column five columns after the left one's widest row.
  EXPECT_EQ(Trim(Row(0)), u"System information");
  int Model = RowWith(u"Model");
  ASSERT_GT(Model, 0);
  EXPECT_EQ(Trim(Row(Model)), u"Model            Business Desktop");
  EXPECT_EQ(Trim(Row(Model + 1)), u"Serial number    CZC1234567");
}
