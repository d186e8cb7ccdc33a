// The dialog element builders: TAB columns, the item list's positions and
// scroll window, progress bars, titles, the three-slice stretch, the 80x25
// rows, and a failed allocation leaving the element out.
#include "DialogFixture.h"

namespace {

struct BuilderTest : DialogTest {
  void SetUp() override {
    DialogTest::SetUp();
    Start();
    ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
    Fg = StatementColor(LOOK_NORMAL)->Foreground;
    Bg = StatementColor(LOOK_NORMAL)->Background;
  }
  // Columns of Picture's rows [Top, Bottom) that hold any ink.
  static std::vector<bool> InkColumns(const BLT_IMAGE *P, UINT32 Top, UINT32 Bottom) {
    std::vector<bool> Ink(P->Width, false);
    for (UINT32 Y = Top; Y < Bottom && Y < P->Height; ++Y)
      for (UINT32 X = 0; X < P->Width; ++X) Ink[X] = Ink[X] || BLT_ALPHA(P->Pixels[size_t(Y) * P->Width + X]) != 0;
    return Ink;
  }
  UINT32 Fg = 0, Bg = 0;
};

}  // namespace

TEST_F(BuilderTest, TabsMakeColumnsThatStartAfterTheWidestFirstPart) {
  Lines Left({u"Short", u"Much longer text"});
  BLT_IMAGE *LeftOnly = BuildLinesImage(Left.List(), &Fg, &Bg);
  ASSERT_NE(LeftOnly, nullptr);
  Lines Both({u"Short\tX", u"Much longer text\tY"});
  BLT_IMAGE *Block = BuildLinesImage(Both.List(), &Fg, &Bg);
  ASSERT_NE(Block, nullptr);
  EXPECT_GT(Block->Width, LeftOnly->Width);
  UINT32 LineHeight = LeftOnly->Height / 2;
  // On the first line nothing is drawn between "Short" and the second column.
  std::vector<bool> First = InkColumns(Block, 0, LineHeight);
  std::vector<bool> ShortOnly = InkColumns(LeftOnly, 0, LineHeight);
  UINT32 ShortEnd = 0;
  for (UINT32 X = 0; X < ShortOnly.size(); ++X)
    if (ShortOnly[X]) ShortEnd = X;
  for (UINT32 X = ShortEnd + 2; X + 1 < LeftOnly->Width; ++X) EXPECT_FALSE(First[X]) << X;
  bool SecondColumnInk = false;
  for (UINT32 X = LeftOnly->Width; X < Block->Width; ++X) SecondColumnInk |= First[X];
  EXPECT_TRUE(SecondColumnInk);
  FreePicture(&LeftOnly);
  FreePicture(&Block);
}

TEST_F(BuilderTest, GrayAndColouredLinesTakeTheirLook) {
  Lines Normal({u"Text"});
  Lines Red({u"Text"}, 0xFFFF0000u);
  Lines Gray({u"Text"}, 0, 1);
  BLT_IMAGE *A = BuildLinesImage(Normal.List(), &Fg, &Bg);
  BLT_IMAGE *B = BuildLinesImage(Red.List(), &Fg, &Bg);
  BLT_IMAGE *C = BuildLinesImage(Gray.List(), &Fg, &Bg);
  ASSERT_TRUE(A && B && C);
  auto Darkest = [](BLT_IMAGE *P) {
    UINT32 Best = 0;
    for (UINT32 K = 0; K < P->Width * P->Height; ++K)
      if (BLT_ALPHA(P->Pixels[K]) > BLT_ALPHA(Best)) Best = P->Pixels[K];
    return Best;
  };
  EXPECT_EQ(Darkest(A) & 0xFFFFFF, Fg & 0xFFFFFF);
  EXPECT_EQ(Darkest(B) & 0xFFFFFF, 0xFF0000u);
  EXPECT_LT(BLT_ALPHA(Darkest(C)), BLT_ALPHA(Darkest(A)));  // the gray look is half opaque
  FreePicture(&A);
  FreePicture(&B);
  FreePicture(&C);
}

TEST_F(BuilderTest, ItemListPositionsAndTheScrollWindow) {
  // An item without text takes a position but no room.
  Items Three({u"One", u"Two", u"Three"});
  Three.Records[1].Text = nullptr;
  UINT32 *Positions = nullptr;
  BLT_IMAGE *List = BuildItemListImage(Three.List(), TRUE, 0, 607, &Positions, nullptr);
  ASSERT_NE(List, nullptr);
  UINT32 Button = mScreen->ButtonPicture.Height;
  EXPECT_EQ(Positions[0], 0u);
  EXPECT_EQ(Positions[1], Button + 5);
  EXPECT_EQ(Positions[2], Button + 5);
  EXPECT_EQ(Positions[3], 0xFFFFFFFFu);
  EXPECT_EQ(List->Height, 2 * (Button + 5));
  EXPECT_EQ(PointedItem(Positions, 0), 0);
  EXPECT_EQ(PointedItem(Positions, Button + 6), 2);
  FreePicture(&List);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));

  // Twenty items in a window of 100 rows, the tenth selected: its top row
  // lies in the middle of the window.
  std::initializer_list<std::u16string> Many = {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j",
                                                u"k", u"l", u"m", u"n", u"o", u"p", u"q", u"r", u"s", u"t"};
  Items Twenty(Many);
  BLT_IMAGE *Full = BuildItemListImage(Twenty.List(), TRUE, 9, 10000, &Positions, nullptr);
  UINT32 Selected = Positions[9];
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));
  UINT32 Start = 0;
  BLT_IMAGE *Window = BuildItemListImage(Twenty.List(), TRUE, 9, 100, &Positions, &Start);
  ASSERT_TRUE(Full && Window);
  EXPECT_EQ(Window->Height, 100u);
  EXPECT_EQ(Start, Selected - 50);
  for (UINT32 X = 0; X < Window->Width; ++X)
    ASSERT_EQ(Window->Pixels[50 * Window->Width + X], Full->Pixels[size_t(Selected) * Full->Width + X]);
  FreePicture(&Full);
  FreePicture(&Window);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));

  // Horizontal: side by side, 5 columns apart.
  Items Two({u"Yes", u"No"});
  BLT_IMAGE *Row = BuildItemListImage(Two.List(), FALSE, 0, 607, &Positions, nullptr);
  ASSERT_NE(Row, nullptr);
  EXPECT_EQ(Row->Height, Button);
  EXPECT_GT(Positions[1], 0u);
  EXPECT_EQ(Row->Width, 2 * (Positions[1]));  // equal widths (the widest text), 5 apart
  FreePicture(&Row);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));
}

TEST_F(BuilderTest, ProgressBarsAndTitles) {
  PROGRESS_LINE Half = {0, const_cast<CHAR16 *>(u"Half"), 50};
  PROGRESS_LINE Over = {0, const_cast<CHAR16 *>(u"Over"), 150};
  PROGRESS_LINE *Bars[] = {&Half, &Over, nullptr};
  BLT_IMAGE *Block = BuildProgressImage(Bars);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Over.Percent, 100);
  BLT_IMAGE *Label = RenderTextPicture(u"Half", Fg, Bg, TEXT_FACTOR_BODY);
  BLT_IMAGE *Label2 = RenderTextPicture(u"Over", Fg, Bg, TEXT_FACTOR_BODY);
  UINT32 M = std::max(Label->Width, Label2->Width);
  EXPECT_EQ(Block->Width, M + 365);
  // The fill of 50 % ends 150 pixels after the fill picture's own width.
  UINT32 FillEnd = mScreen->BarFill.Width + 150;
  UINT32 Y = mScreen->BarFill.Height / 2;
  EXPECT_EQ(Block->Pixels[size_t(Y) * Block->Width + FillEnd - 1],
            mScreen->BarFill.Pixels[size_t(Y) * mScreen->BarFill.Width + mScreen->BarFill.Width - 1]);
  FreePicture(&Label);
  FreePicture(&Label2);
  FreePicture(&Block);
  // The title is twice the size of body text.
  BLT_IMAGE *Title = BuildTitleImage(u"Title");
  BLT_IMAGE *Body = RenderTextPicture(u"Title", Fg, Bg, TEXT_FACTOR_BODY);
  ASSERT_TRUE(Title && Body);
  EXPECT_NEAR(double(Title->Height) / Body->Height, 2.0, 0.2);
  EXPECT_EQ(BuildTitleImage(u""), nullptr);
  FreePicture(&Title);
  FreePicture(&Body);
}

TEST_F(BuilderTest, StretchKeepsTheEndsAndRepeatsTheMiddleColumn) {
  UINT32 Pixels[3 * 2] = {1, 2, 3, 4, 5, 6};
  BLT_IMAGE Small = {Pixels, 2, 3};
  BLT_IMAGE *Wide = StretchImage(&Small, 7);
  ASSERT_NE(Wide, nullptr);
  std::vector<UINT32> Got(Wide->Pixels, Wide->Pixels + 14);
  EXPECT_EQ(Got, (std::vector<UINT32>{1, 2, 2, 2, 2, 2, 3, 4, 5, 5, 5, 5, 5, 6}));
  FreePicture(&Wide);
}

TEST_F(BuilderTest, HeaderPicturesComeFromBltOrACheckedBmp) {
  UINT32 Pixels[4] = {0x80FF0000u, 0x80FF0000u, 0x80FF0000u, 0x80FF0000u};
  BLT_IMAGE Given = {Pixels, 2, 2};
  DIALOG_HEADER Blt = {DIALOG_HEADER_FORMAT_BLT, DIALOG_PLACEMENT_ABOVE, &Given, 0};
  BLT_IMAGE *Copy = BuildHeaderImage(&Blt);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Copy->Pixels[3], 0x80FF0000u);  // alpha kept
  FreePicture(&Copy);
  // A BMP whose header lies about its size is no picture (an empty one).
  std::vector<UINT8> Bad(60, 0);
  Bad[0] = 'B';
  Bad[1] = 'M';
  Bad[10] = 54;
  Bad[14] = 40;
  Bad[18] = 0xFF;  // 255 x 255 pixels in 6 bytes
  Bad[22] = 0xFF;
  Bad[26] = 1;
  Bad[28] = 24;
  DIALOG_HEADER Bmp = {DIALOG_HEADER_FORMAT_BMP, DIALOG_PLACEMENT_ABOVE, Bad.data(), Bad.size()};
  BLT_IMAGE *None = BuildHeaderImage(&Bmp);
  ASSERT_NE(None, nullptr);
  EXPECT_EQ(None->Height * None->Width, 0u);
  FreePicture(&None);
  DIALOG_HEADER Other = {7, 1, Pixels, 0};
  EXPECT_EQ(BuildHeaderImage(&Other), nullptr);
}

TEST_F(BuilderTest, AFailedAllocationLeavesTheElementOut) {
  Lines Text({u"Text"});
  Core->AllocatePoolFailure.FailAll();
  EXPECT_EQ(BuildLinesImage(Text.List(), &Fg, &Bg), nullptr);
  EXPECT_EQ(BuildTitleImage(u"Title"), nullptr);
  EXPECT_EQ(BuildLineRows(Text.List()), nullptr);
  Core->AllocatePoolFailure.Clear();
  // The message is shown without what could not be built; nothing faults.
  Core->AllocatePoolFailure.FailNext(3);
  EXPECT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Title"), nullptr, Text.List(), nullptr), EFI_SUCCESS);
  Core->AllocatePoolFailure.Clear();
}

// A dialog line wider than a 76-character row goes on in the rows below it,
// broken between words; a blank-free identifier breaks after a hyphen, only
// a word wider than the row is cut, an indented line keeps its indent, and a
// line's CR and trailing blanks take no room.
TEST_F(BuilderTest, TextRowsWrapBetweenWordsAt76Characters) {
  const std::u16string Words =
      u"The SMART hard disk check has detected an imminent failure.  To ensure no data loss, \r";
  const std::u16string Address = u"For more information, please visit:  https://support.example/post-messages/index";
  const std::u16string Identifier = u"0123456789-0123456789-0123456789-0123456789-0123456789-0123456789-0123456789";
  struct Case {
    std::u16string Line;
    std::vector<std::u16string> Rows;
  } Cases[] = {
      {u"Short", {u"Short"}},
      {u"", {u""}},
      {Words, {u"The SMART hard disk check has detected an imminent failure.  To ensure no", u"data loss,"}},
      {Address, {u"For more information, please visit:", u"https://support.example/post-messages/index"}},
      {Identifier + u"-0123",
       {u"0123456789-0123456789-0123456789-0123456789-0123456789-0123456789-", u"0123456789-0123"}},
      {std::u16string(100, u'x'), {std::u16string(76, u'x'), std::u16string(24, u'x')}},
      {u"  " + std::u16string(80, u'z'), {u"  " + std::u16string(74, u'z'), u"  " + std::u16string(6, u'z')}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Host::Utf16ToUtf8(C.Line));
    Lines Text({C.Line, u"after"});
    TEXT_ROWS_RECORD *Rows = BuildLineRows(Text.List());
    ASSERT_NE(Rows, nullptr);
    std::vector<std::u16string> Got;
    for (UINT32 K = 0; K < Rows->Count; ++K) {
      std::u16string Row(reinterpret_cast<char16_t *>(RowOf(Rows, K)), DIALOG_ROW_CHARS);
      while (!Row.empty() && (Row.back() == u' ' || Row.back() == u'\r')) Row.pop_back();
      Got.push_back(Row);
    }
    std::vector<std::u16string> Expected = C.Rows;
    Expected.push_back(u"after");  // the next line starts on the next row
    EXPECT_EQ(Got, Expected);
    FreePoolAndNull(reinterpret_cast<VOID **>(&Rows));
  }
  EXPECT_EQ(BuildLineRows(nullptr), nullptr);
  // An item stays one row, cut at 76: the highlight marks one row per item.
  Items Long({std::u16string(100, u'y')});
  TEXT_ROWS_RECORD *ItemRows = BuildItemRows(Long.List());
  ASSERT_NE(ItemRows, nullptr);
  EXPECT_EQ(ItemRows->Count, 1u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(ItemRows->Rows), DIALOG_ROW_CHARS),
            std::u16string(76, u'y') + u"  ");
  FreePoolAndNull(reinterpret_cast<VOID **>(&ItemRows));
}
