// The question classes without their editors: records from the IFR, looks
// and layouts, text lines, stepping and digit counts, the day limit, the
// box pictures.
#include "QuestionFixture.h"

#include <Guid/FactoryData.h>
#include <Library/PcdLib.h>
#include <PcdTokens.h>

using namespace qfix;

namespace {

// Row comes before column here, the reverse of the usual X, Y order, and neither is checked, so
// callers must stay inside the image.
UINT32 Pixel(const BLT_IMAGE &Image, UINT32 Row, UINT32 Column) { return Image.Pixels[(UINTN)Row * Image.Width + Column]; }

// Takes the row's last pixel as the background colour, so it only works on images whose last
// column is blank in that row. From is inclusive, To is exclusive, and a To past the image is
// clipped to its width.
bool RowHasInk(const BLT_IMAGE &Image, UINT32 Row, UINT32 From, UINT32 To) {
  for (UINT32 C = From; C < To && C < Image.Width; ++C)
    if (Pixel(Image, Row, C) != Pixel(Image, Row, Image.Width - 1)) return true;
  return false;
}

// A statement with no text line yet gives an empty string, which keeps the string constructor from
// reading through a null pointer.
std::u16string Line(STATEMENT *S) { return S->TextLine != nullptr ? std::u16string(S->TextLine) : u""; }

}  // namespace

// The parameter goes straight to Load as its Text argument: false runs the graphics front end,
// true the text one.
struct FrontEnds : QuestionTest, ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Both, FrontEnds, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Text" : "Graphics"; });

// Adds a numeric four bytes wide to the form. The parser must drop it, which shows as Question
// finding no statement with its prompt.
TEST_F(QuestionTest, OnlyNumericsItCanStoreBackWholeMakeStatements) {
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         b.Numeric({.Prompt = 0x28, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 40}, {.Width = 4, .Max = 9, .Step = 1});
       }));
  EXPECT_EQ(Question(0x28), nullptr);
  auto *Byte = reinterpret_cast<NUMERIC_STATEMENT *>(Question(0x22));
  ASSERT_NE(Byte, nullptr);
  // A one-byte numeric packs its minimum, maximum and step as the bytes 0, 200, 50. Read as 16-bit
  // words, the minimum would come out as 0xC800.
  EXPECT_EQ(Byte->ValueWidth, 1);
  EXPECT_EQ(Byte->Minimum, 0);
  EXPECT_EQ(Byte->Maximum, 200);  // read from its own bytes, not the 16-bit layout past its opcode
  EXPECT_EQ(Byte->Step, 50);
  auto *Word = reinterpret_cast<NUMERIC_STATEMENT *>(Question(0x21));
  EXPECT_EQ(Word->ValueWidth, 2);
  EXPECT_EQ(Word->Maximum, 10);
  for (UINT8 Opcode : {EFI_IFR_CHECKBOX_OP, EFI_IFR_NUMERIC_OP, EFI_IFR_ONE_OF_OP, EFI_IFR_DATE_OP, EFI_IFR_TIME_OP,
                       EFI_IFR_ORDERED_LIST_OP}) {
    // Has to be an ASSERT, since the next line dereferences the class.
    ASSERT_NE(ClassOf(Opcode), nullptr);
    EXPECT_NE(ClassOf(Opcode)->Activate, nullptr) << int(Opcode);
  }
  // The month and year decide how many days a date may have, so a date needs a hook that runs when
  // a field changes. The fields of a time do not limit each other.
  EXPECT_NE(ClassOf(EFI_IFR_DATE_OP)->FieldChanged, nullptr);
  EXPECT_EQ(ClassOf(EFI_IFR_TIME_OP)->FieldChanged, nullptr);
}

// The store starts with 2 in the checkbox byte, so this covers a checked value that the browser
// would not write itself: the first toggle gives 0, and the second gives 1, not the old 2.
TEST_P(FrontEnds, CheckboxStoredAsTwoShowsCheckedAndTogglesToZero) {
  Load(GetParam());
  STATEMENT *S = Question(0x20);
  ASSERT_NE(S, nullptr);
  auto *Box = reinterpret_cast<CHECKBOX_STATEMENT *>(S);
  ASSERT_EQ(ClassOf(S->Opcode)->Render(S), EFI_SUCCESS);
  if (GetParam()) {
    EXPECT_EQ(Line(S).substr(TEXT_VALUE_COLUMN, 3), u"[X]");
  } else {
    EXPECT_EQ(Box->CurrentSet, UINT32(CHECKBOX_SET_CHECKED));
    // The comparison below takes its length from the statement's bitmap, so equal heights are
    // required first to keep it within the other picture.
    ASSERT_EQ(S->Bitmap.Height, Box->CheckedNormal.Height);
    EXPECT_EQ(std::memcmp(S->Bitmap.Pixels, Box->CheckedNormal.Pixels, S->Bitmap.Height * S->Bitmap.Width * 4), 0);
    // The row clicks the question; its help marker opens the help.
    UINT32 Word = Pixel(S->HitMask, 1, 1);
    EXPECT_EQ(Word & 0xFF, 0x26u);
    // The marker's word carries the same statement id as the row's and differs only in the low
    // part, which tells a click on the help marker from a click on the question.
    EXPECT_EQ(Pixel(S->HitMask, Box->MarkerRow + 2, Box->MarkerColumn + 2), HIT_WORD(HIT_WORD_ID(Word), 0x2E));
  }
  // Toggling also redraws: the text line and the pictures are checked below without another
  // Render. The callback is recorded because the checkbox is declared with EFI_IFR_FLAG_CALLBACK.
  ASSERT_EQ(ToggleCheckbox(S), EFI_SUCCESS);
  EXPECT_EQ(Store()[kCheckboxAt], 0);
  EXPECT_EQ(Driver->Callbacks, std::vector<UINT16>{kCheckboxId});
  if (GetParam()) {
    EXPECT_EQ(Line(S).substr(TEXT_VALUE_COLUMN, 3), u"[ ]");
  } else {
    EXPECT_EQ(Box->CurrentSet, UINT32(CHECKBOX_SET_UNCHECKED));
    EXPECT_EQ(std::memcmp(S->FocusBitmap.Pixels, Box->UncheckedFocus.Pixels, S->FocusBitmap.Height * S->FocusBitmap.Width * 4), 0);
  }
  ToggleCheckbox(S);
  EXPECT_EQ(Store()[kCheckboxAt], 1);
}

// Steps stop at the limits instead of passing them or wrapping: 9 + 3 gives 10, 7 - 3 with a
// minimum of 5 gives 5, and 0x180 - 0x200, which is below zero, gives 0x100. No browser is
// started, as both functions work from their arguments alone.
TEST(NumericSteps, StepAtTheLimitsAndCountDigits) {
  struct {
    UINT16 Min, Max, Step, From;
    bool Up;
    UINT16 To;
  } Cases[] = {
      {0, 10, 3, 9, true, 10},           {0, 10, 3, 10, true, 10},          {0, 10, 3, 1, false, 0},
      {0, 10, 3, 0, false, 0},           {5, 10, 3, 7, false, 5},           {0, 10, 3, 4, true, 7},
      {0, 0xFFFF, 0x10, 0xFFF8, true, 0xFFFF},  // a 16-bit sum would wrap to 8
      {0x100, 0xFFFF, 0x200, 0x180, false, 0x100},
  };
  for (auto &C : Cases) {
    NUMERIC_STATEMENT N = {};
    N.Minimum = C.Min, N.Maximum = C.Max, N.Step = C.Step;
    EXPECT_EQ(StepNumeric(&N, C.From, C.Up), C.To) << C.From << (C.Up ? " up" : " down");
  }
  struct {
    UINT16 Value, Max;
    std::u16string Text;
  } Digits[] = {{7, 99, u" 7"}, {7, 100, u"  7"}, {7, 999, u"  7"}, {7, 1000, u"   7"}, {12345, 1000, u"12345"}};
  // The field is as wide as the maximum has digits, with spaces on the left: 99 gives two places,
  // 100 gives three. A value longer than that is printed whole, so 12345 keeps five digits where a
  // maximum of 1000 asks for four.
  for (auto &D : Digits) {
    // Room for the five digits of the largest UINT16 and the terminator.
    CHAR16 Out[8];
    FormatNumericValue(D.Value, D.Max, Out, 8);
    EXPECT_EQ(std::u16string(Out), D.Text) << D.Max;
  }
}

TEST_F(QuestionTest, WidePromptsPutTheValueOnASecondLine) {
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         // The added questions use store bytes from 20 on, clear of the ordered list that starts
         // at 12, so they read zero.
         b.Numeric({.Prompt = 0x27, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 20}, {.Width = 2, .Max = 999, .Step = 1});
         b.BeginOneOf({.Prompt = 0x28, .Id = 0x1011, .VarStoreId = 1, .VarOffset = 22}, {.Width = 1});
         b.Option(0x30, Value::U8(0));
         b.Option(0x36, Value::U8(1));
         b.End();
       }));
  UINT32 U = BodyLineHeight();
  STATEMENT *Short = Question(0x21);
  STATEMENT *Wide = Question(0x27);
  ASSERT_EQ(RenderNumeric(Short, LOOK_NORMAL), EFI_SUCCESS);
  ASSERT_EQ(RenderNumeric(Wide, LOOK_NORMAL), EFI_SUCCESS);
  auto *WideRecord = reinterpret_cast<NUMERIC_STATEMENT *>(Wide);
  ASSERT_GT(WideRecord->Prompt.Image.Width, UINT32(QUESTION_WIDE_PROMPT));
  UINT32 PromptHeight = WideRecord->Prompt.Image.Height;
  // The second line adds 25 rows: a one-line numeric is its prompt plus 2, this one its prompt
  // plus 27. The value moves down equally, from row 1 to row 26.
  EXPECT_EQ(Wide->Bitmap.Height, PromptHeight + 27);
  EXPECT_EQ(Short->Bitmap.Height, reinterpret_cast<NUMERIC_STATEMENT *>(Short)->Prompt.Image.Height + 2);
  // The wide one's value sits at row 26 from column 40, nothing in the value column of its first line.
  EXPECT_TRUE(RowHasInk(Wide->Bitmap, 26 + PromptHeight / 2, 40, 80));
  // Starts two columns past the prompt so that the prompt's own ink is not counted.
  EXPECT_FALSE(RowHasInk(Wide->Bitmap, 1 + PromptHeight / 2, WideRecord->Prompt.Image.Width + 2, FORM_AREA_WIDTH));
  // The hit rows cover both lines.
  EXPECT_NE(Pixel(Wide->HitMask, 1 + PromptHeight + 20, 10), 0u);

  // One-of: short prompt and narrow options on one line; an option past 406 pixels takes two.
  STATEMENT *OneLine = Question(0x23);
  STATEMENT *TwoLine = Question(0x28);
  ASSERT_EQ(RenderOneOf(OneLine, LOOK_NORMAL), EFI_SUCCESS);
  ASSERT_EQ(RenderOneOf(TwoLine, LOOK_NORMAL), EFI_SUCCESS);
  EXPECT_EQ(OneLine->Bitmap.Height, U + 22);
  // The stored value 0 selects the short "Legacy", so the box is sized by the widest option and
  // not by the one chosen.
  EXPECT_GE(reinterpret_cast<ONE_OF_STATEMENT *>(TwoLine)->BoxWidth, 421u);
  EXPECT_EQ(TwoLine->Bitmap.Height, U + 47);
  // The hit id stays the statement's however often it is drawn.
  UINT32 Id = HIT_WORD_ID(Pixel(OneLine->HitMask, 11, 0));
  // Without this check, two empty hit masks would satisfy the comparison at the end.
  EXPECT_NE(Id, 0u);
  RenderOneOf(OneLine, LOOK_FOCUS);
  RenderOneOf(OneLine, LOOK_HOVER);
  EXPECT_EQ(HIT_WORD_ID(Pixel(OneLine->HitMask, 11, 0)), Id);
}

TEST_P(FrontEnds, OneOfWithoutAMatchingOptionShowsItsPromptAlone) {
  std::vector<UINT8> Bytes = InitialStore();
  // The options hold 1, 2 and 3, so 9 matches none of them.
  Bytes[kOneOfAt] = 9;
  Load(GetParam(), QuestionForms(), Bytes);
  STATEMENT *S = Question(0x23);
  ASSERT_EQ(RenderOneOf(S, LOOK_NORMAL), EFI_SUCCESS);
  if (GetParam()) {
    // "Boot mode" is 9 characters, and 71 spaces fill the line to 80.
    EXPECT_EQ(Line(S), u"Boot mode" + std::u16string(71, u' '));
  } else {
    EXPECT_EQ(S->HitMask.Pixels, nullptr);  // no hit area, no marker
    EXPECT_FALSE(RowHasInk(S->Bitmap, 11 + BodyLineHeight() / 2, FORM_AREA_WIDTH * 40 / 100, FORM_AREA_WIDTH));
  }
  Bytes[kOneOfAt] = 3;
  // Written straight into the browser's buffer: the next render must look up the option afresh,
  // with no reload.
  Store()[kOneOfAt] = 3;
  ASSERT_EQ(RenderOneOf(S, LOOK_NORMAL), EFI_SUCCESS);
  if (GetParam()) EXPECT_EQ(Line(S).substr(TEXT_VALUE_COLUMN, 7), u"[Mixed]");
  else EXPECT_NE(S->HitMask.Pixels, nullptr);
}

TEST_F(QuestionTest, TextLinesAreCutAtEightyColumns) {
  Load(true, QuestionForms([](FormPackageBuilder &b) {
         b.Numeric({.Prompt = 0x2B, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 20}, {.Width = 1, .Max = 9, .Step = 1});
       }));
  // A prompt past 80 characters: the line ends at 80, the value still at column 44.
  STATEMENT *Long = Question(0x2B);
  ASSERT_EQ(RenderNumeric(Long, LOOK_NORMAL), EFI_SUCCESS);
  EXPECT_EQ(Line(Long).size(), 80u);
  EXPECT_EQ(Line(Long).substr(TEXT_VALUE_COLUMN, 3), u"[0]");
  // Its editor writes the prompt on row 0 only, cut at the row's end.
  Key(10, SCAN_ESC);
  // The editor runs inside Activate until a key ends it, so the Esc has to be queued before the
  // call.
  ASSERT_EQ(ClassOf(EFI_IFR_NUMERIC_OP)->Activate(Long), EFI_SUCCESS);
  for (UINT16 Prompt : {0x20, 0x21, 0x23, 0x24, 0x25, 0x26}) {
    STATEMENT *S = Question(Prompt);
    ASSERT_NE(S, nullptr) << Prompt;
    ASSERT_EQ(ClassOf(S->Opcode)->Render(S), EFI_SUCCESS) << Prompt;
    EXPECT_EQ(Line(S).size(), 80u) << Prompt;
  }
  // The line shows the number without padding, although FormatNumericValue would reserve two
  // places for a maximum of 10.
  EXPECT_EQ(Line(Question(0x21)).substr(TEXT_VALUE_COLUMN, 3), u"[1]");
  EXPECT_EQ(Line(Question(0x24)).substr(TEXT_VALUE_COLUMN, 12), u"[06/15/2024]");  // the IFR default took the empty date
  EXPECT_EQ(Line(Question(0x26)).substr(TEXT_VALUE_COLUMN, 5), u"[...]");
  // Activating a date or time is for the graphics front end only.
  EXPECT_EQ(ClassOf(EFI_IFR_TIME_OP)->Activate(Question(0x25)), EFI_UNSUPPORTED);
}

// A single zero part makes the whole value count as empty. The time 10:00:30 is replaced in all
// three bytes by 07:08:09, not just in its minute, while the complete date keeps its stored value.
TEST_F(QuestionTest, DefaultsFillOnlyDatesAndTimesWithAnEmptyPart) {
  std::vector<UINT8> Bytes = InitialStore();
  Bytes[16] = 10, Bytes[17] = 0, Bytes[18] = 30;  // 10:00:30 has an empty part
  Bytes[20] = 0xE0, Bytes[21] = 0x07, Bytes[22] = 3, Bytes[23] = 4;  // 2016-03-04 is whole
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         b.BeginTime({.Prompt = 0x29, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 16});
         b.Default(0, Value::Time(7, 8, 9));
         b.End();
         b.BeginDate({.Prompt = 0x28, .Id = 0x1011, .VarStoreId = 1, .VarOffset = 20});
         b.Default(0, Value::Date(2030, 1, 2));
         b.End();
       }),
       Bytes);
  EXPECT_EQ(std::vector<UINT8>(Store() + 16, Store() + 19), (std::vector<UINT8>{7, 8, 9}));
  EXPECT_EQ(std::vector<UINT8>(Store() + 20, Store() + 24), (std::vector<UINT8>{0xE0, 0x07, 3, 4}));
  // The form's own date starts as four zero bytes and takes its default. The year is stored low
  // byte first: 0xE8, 0x07 is 0x07E8, or 2024.
  EXPECT_EQ(std::vector<UINT8>(Store() + kDateAt, Store() + kDateAt + 4), (std::vector<UINT8>{0xE8, 0x07, 6, 15}));
}

TEST_F(QuestionTest, SuppressedFieldsLeaveTheirSeparators) {
  std::vector<UINT8> Bytes = InitialStore();
  Bytes[16] = 10, Bytes[17] = 20, Bytes[18] = 30;
  Load(true, QuestionForms([](FormPackageBuilder &b) {
         b.Time({.Prompt = 0x29, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 16}, 0x01);  // no hour
         b.Time({.Prompt = 0x28, .Id = 0x1011, .VarStoreId = 1, .VarOffset = 16}, 0x02);  // no minute
       }),
       Bytes);
  STATEMENT *NoHour = Question(0x29);
  STATEMENT *NoMinute = Question(0x28);
  ASSERT_EQ(ClassOf(EFI_IFR_TIME_OP)->Render(NoHour), EFI_SUCCESS);
  ASSERT_EQ(ClassOf(EFI_IFR_TIME_OP)->Render(NoMinute), EFI_SUCCESS);
  // A separator belongs to the field after it. Without the hour, both colons remain, giving
  // ":20:30"; without the minute, its colon goes too, giving "10:30". The seven characters
  // compared here stop before the closing bracket.
  EXPECT_EQ(Line(NoHour).substr(TEXT_VALUE_COLUMN, 7), u"[:20:30");
  EXPECT_EQ(Line(NoMinute).substr(TEXT_VALUE_COLUMN, 7), u"[10:30]");
}

TEST_F(QuestionTest, DayLimitFollowsTheMonthAndLeapYears) {
  Load();
  STATEMENT *S = Question(0x24);
  auto *Date = reinterpret_cast<DATE_TIME_STATEMENT *>(S);
  struct {
    UINT16 Year;
    UINT8 Month;
    UINT16 Days;
  } Cases[] = {{2100, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28}, {2023, 4, 30},
               {2023, 11, 30}, {2023, 12, 31}, {2023, 13, 31}, {2023, 0, 31}};
  // 2100 divides by 100 but not by 400, so February has 28 days; 2000 divides by 400 and has 29.
  // Months outside 1 to 12 fall back to 31.
  for (auto &C : Cases) {
    UINT8 *V = Store() + kDateAt;
    V[0] = UINT8(C.Year), V[1] = UINT8(C.Year >> 8), V[2] = C.Month, V[3] = 31;
    AdjustDayLimit(S);
    // Fields follow the displayed order of month, day, year, so index 1 is the day.
    EXPECT_EQ(Date->Fields[1].Maximum, C.Days) << C.Year << "-" << int(C.Month);
    EXPECT_EQ(V[3], 31);  // the day itself is left alone
  }
}

TEST_F(QuestionTest, OrderedListComparesOnlyThePositionsItsValueHolds) {
  std::vector<UINT8> Bytes = InitialStore();
  Bytes[20] = 2, Bytes[21] = 1, Bytes[22] = 0xEE;  // two containers, then a neighbour
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         // Four options but only two containers: the value holds two bytes, and the rows drawn
         // follow the containers, not the options.
         b.BeginOrderedList({.Prompt = 0x2A, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 20}, 2);
         for (UINT8 K = 1; K <= 4; ++K) b.Option(EFI_STRING_ID(0x40 + K), Value::U8(K));
         b.End();
       }),
       Bytes);
  auto *List = reinterpret_cast<ORDERED_LIST_STATEMENT *>(Question(0x2A));
  ASSERT_NE(List, nullptr);
  ASSERT_EQ(RenderOrderedList(&List->Base, LOOK_NORMAL), EFI_SUCCESS);
  EXPECT_EQ(List->OptionCount, 4);
  EXPECT_EQ(OrderedListPositions(List), 2);
  // Two rows under the prompt: (U + 5) * 3 + 17.
  EXPECT_EQ(List->Base.Bitmap.Height, (BodyLineHeight() + 5) * 3 + 17);
  Store()[22] = 0x11;  // past the containers: no change of the list
  ASSERT_EQ(RenderOrderedList(&List->Base, LOOK_NORMAL), EFI_SUCCESS);
  EXPECT_NE(List->Base.Bitmap.Pixels, nullptr);
  Store()[21] = 3;
  // Draws the focus look, yet it is the normal picture that must be gone. A changed order drops
  // the pictures of the other looks too, or a later redraw would show the old order.
  ASSERT_EQ(RenderOrderedList(&List->Base, LOOK_FOCUS), EFI_SUCCESS);
  EXPECT_EQ(List->Base.Bitmap.Pixels, nullptr);  // the order changed: every look is built again
}

TEST_F(QuestionTest, RoundCornersAndCappedBoxes) {
  UINT32 Pixels[9];
  BLT_IMAGE Small = {Pixels, 3, 3};
  for (UINT32 &P : Pixels) P = 0xFF123456u;
  // With no edge colour, the cut pixels become 0 and the rest keep their own. In a 3 by 3 image,
  // every pixel but the centre falls in some corner's cut.
  RoundCorners(&Small, TRUE, TRUE, TRUE, TRUE, nullptr);
  for (UINT32 K = 0; K < 9; ++K) EXPECT_EQ(Pixels[K], K == 4 ? 0xFF123456u : 0u) << K;
  for (UINT32 &P : Pixels) P = 0xFF123456u;
  UINT32 Edge = 0xFF00FF00u;
  // Given an edge colour, the pixel just inside each cut takes it, and here the four corners share
  // the centre.
  RoundCorners(&Small, TRUE, TRUE, TRUE, TRUE, &Edge);
  for (UINT32 K = 0; K < 9; ++K) EXPECT_EQ(Pixels[K], K == 4 ? Edge : 0u) << K;

  // A capped box taller than its ends: white in the middle, the ends' gradient at the bottom.
  std::vector<UINT32> Tall(60 * 60);
  BLT_IMAGE Box = {Tall.data(), 60, 60};
  DrawBox(&Box, TRUE, nullptr, nullptr);
  // Needs the box already drawn, since it reworks the bottom rows that DrawBox left.
  StretchBoxBottom(&Box);
  EXPECT_EQ(Tall[(UINTN)30 * 60 + 30], 0xFFFFFFFFu);  // below the ends, above the stretched bottom
  // The end pictures are 5 pixels wide, so 22 * 5 + 4 is row 22, column 4. The box's bottom row
  // takes row 22, and four rows higher it takes row 19, only three up, because the art is
  // stretched. The middle repeats the left end's last column.
  EXPECT_EQ(Tall[(UINTN)59 * 60 + 30], mDropDownLeftEnd[22 * 5 + 4]);  // the border row
  EXPECT_EQ(Tall[(UINTN)55 * 60 + 30], mDropDownLeftEnd[19 * 5 + 4]);  // the gradient
  EXPECT_EQ(Tall[(UINTN)59 * 60 + 0], mDropDownLeftEnd[22 * 5 + 0]);
  EXPECT_EQ(Tall[(UINTN)59 * 60 + 59], mDropDownRightEnd[22 * 5 + 4]);

  // A plain box: the border colour round a filled inside, corners cut.
  std::vector<UINT32> Plain(10 * 12);
  // BLT_IMAGE takes height before width: this is 10 rows of 12 pixels, which is why the indexes
  // below step by 12.
  BLT_IMAGE Framed = {Plain.data(), 10, 12};
  UINT32 Fill = 0xFFF8F8F8u, Border = 0xFF000000u;
  DrawBox(&Framed, FALSE, &Fill, &Border);
  EXPECT_EQ(Plain[0], 0u);
  // The corner pixel is cut away, so the border turns the corner one pixel in, at row 1, column 1.
  EXPECT_EQ(Plain[12 + 1], Border);
  EXPECT_EQ(Plain[5 * 12 + 0], Border);
  EXPECT_EQ(Plain[5 * 12 + 6], Fill);
}

TEST_F(QuestionTest, OrderedListPointerHintsNeedTheFactoryByteAndTheSwitch) {
  Load();
  struct {
    int Size;  // of "FactoryConfigFlags"; 0: absent
    UINT8 Byte19;
    BOOLEAN Switch;
    BOOLEAN Hints;
  } Cases[] = {{0, 0, TRUE, FALSE}, {24, 0, TRUE, FALSE}, {24, 1, FALSE, FALSE},
               {24, 1, TRUE, TRUE},  {19, 1, TRUE, FALSE}};
  for (auto &C : Cases) {
    std::vector<UINT8> Flags(24, 0);
    Flags[19] = C.Byte19;
    // Size 0 deletes what the previous case left. The result is not checked because the first case
    // may have nothing to delete.
    gRT->SetVariable(const_cast<CHAR16 *>(u"FactoryConfigFlags"), &gFactoryDataVariableGuid, 0, 0, nullptr);
    if (C.Size != 0) {
      // A size of 19 stores bytes 0 to 18 only, so byte 19 is absent even though the local array
      // has it set.
      ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"FactoryConfigFlags"), &gFactoryDataVariableGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE, C.Size, Flags.data()),
                EFI_SUCCESS);
    }
    LibPcdSetBoolS(_PCD_TOKEN_PcdPostErrorPointerModeSwitch, C.Switch);
    EXPECT_EQ(OrderedListPointerHints(), C.Hints) << C.Size << " " << int(C.Byte19) << " " << int(C.Switch);
  }
  // The two flags do not simply add up: the first alone moves the offset by 6, the second alone by
  // 4, but both together by 8.
  EXPECT_EQ(OrderedListHintOffset(FALSE, FALSE), 40u);
  EXPECT_EQ(OrderedListHintOffset(TRUE, FALSE), 46u);
  EXPECT_EQ(OrderedListHintOffset(FALSE, TRUE), 44u);
  EXPECT_EQ(OrderedListHintOffset(TRUE, TRUE), 48u);
}
