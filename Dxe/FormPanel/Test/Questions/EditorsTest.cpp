// The question editors driven through the main loop: keys and pointer
// clicks, Esc and Enter, callbacks per front end, limits, the hold-off, and
// captures of each editor.
#include "QuestionFixture.h"

using namespace qfix;

namespace {

// Copies the bytes out, so a snapshot keeps its values when the store changes later in the script.
std::vector<UINT8> Bytes(UINT8 *From, UINTN Count) { return std::vector<UINT8>(From, From + Count); }

// Fields not given, such as the nanoseconds, stay zero.
EFI_TIME ClockAt(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second) {
  EFI_TIME T = {};
  T.Year = Year, T.Month = Month, T.Day = Day, T.Hour = Hour, T.Minute = Minute, T.Second = Second;
  T.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return T;
}

// Width of a text at the body size, through the renderer.
UINT32 TextWidth(CONST CHAR16 *Text) {
  STRING_IMAGE Label = {};
  Label.Text = const_cast<CHAR16 *>(Text);
  UINT32 Black = COLOR_BLACK, Clear = COLOR_CLEAR;
  RenderStringImage(&Label, &Black, &Clear, nullptr, FALSE, TEXT_FACTOR_BODY);
  UINT32 Width = Label.Image.Width;
  // The text belongs to the caller, so it is detached before the reset clears the label.
  Label.Text = nullptr;
  ResetStringImage(&Label);
  return Width;
}

}  // namespace

// Runs one key script against both front ends; the parameter is true for the text one and goes
// straight to Load.
struct EditorFrontEnds : QuestionTest, ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Both, EditorFrontEnds, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Text" : "Graphics"; });

// As in the other tests here, the keys and snapshots are queued with times first and nothing
// happens until Loop() runs. The lambdas fill locals by reference, so those must live past Loop(),
// and the expectations come after it.
TEST_P(EditorFrontEnds, NumericEscRestoresWithoutCallbackAndEnterCallsOnceAfterTheLastStep) {
  Load(GetParam());
  std::string Name = GetParam() ? "QuestionNumericEditorText" : "QuestionNumericEditor";
  UINT64 T = FocusOn(50, AtNumeric);
  Enter(T);
  Key(T + 50, SCAN_UP);       // 1 -> 4
  Key(T + 100, 0, u'+');      // 7
  Key(T + 150, 0, u'=');      // 10
  Key(T + 200, SCAN_UP);      // stays 10
  std::vector<UINT8> During;
  // Taken before Esc, to show that a step reaches the store at once and not just on acceptance.
  // Esc therefore has to write the old value back.
  At(T + 240, [&] { During = Bytes(Store() + kNumericAt, 2); });
  Capture(T + 245, Name);
  Esc(T + 250);
  std::vector<UINT8> AfterEsc;
  std::vector<UINT16> CallbacksAfterEsc;
  At(T + 290, [&] {
    AfterEsc = Bytes(Store() + kNumericAt, 2);
    CallbacksAfterEsc = Driver->Callbacks;
  });
  Enter(T + 300);
  Key(T + 350, SCAN_UP);  // 4
  Key(T + 400, 0, u'-');  // 1
  // A step of 3 from 1 would go below the minimum, so the value is cut to 0 instead of being
  // refused or wrapping round.
  Key(T + 450, 0, u'_');  // 0
  Key(T + 500, SCAN_DOWN);  // stays 0
  // Ends on 3, which differs from the initial 1 and from both limits, so the accepted value can't
  // be mistaken for a restored or cut one.
  Key(T + 550, SCAN_UP);  // 3
  Enter(T + 600);
  std::vector<UINT8> AfterEnter;
  At(T + 650, [&] { AfterEnter = Bytes(Store() + kNumericAt, 2); });
  SaveAndExit(T + 700);
  Loop();
  EXPECT_EQ(During, (std::vector<UINT8>{10, 0}));
  EXPECT_EQ(AfterEsc, (std::vector<UINT8>{1, 0}));
  EXPECT_TRUE(CallbacksAfterEsc.empty());
  EXPECT_EQ(AfterEnter, (std::vector<UINT8>{3, 0}));
  // One call for five keys: stepping does not call back, accepting does, and the cancelled edit
  // before it added nothing.
  EXPECT_EQ(Driver->Callbacks, std::vector<UINT16>{kNumericId});
  EXPECT_EQ(Driver->Stores[0].Bytes[kNumericAt], 3);  // saved
}

TEST_P(EditorFrontEnds, AByteNumericStepsWithinOneByte) {
  Load(GetParam());
  UINT64 T = FocusOn(50, AtByteNumeric);
  Enter(T);
  Key(T + 50, SCAN_UP);    // 100 -> 150
  Key(T + 100, SCAN_UP);   // 200
  Key(T + 150, SCAN_UP);   // stays 200
  Enter(T + 200);
  std::vector<UINT8> After;
  // Reads one byte more than the question owns. The neighbour must still be 0x5A, which a two-byte
  // write of 200 would have cleared.
  At(T + 250, [&] { After = Bytes(Store() + kByteNumericAt, 2); });
  SaveAndExit(T + 300);
  Loop();
  EXPECT_EQ(After, (std::vector<UINT8>{200, 0x5A}));
  EXPECT_TRUE(Driver->Callbacks.empty());  // no callback flag
}

TEST_F(QuestionTest, NumericArrowsAndButtonsAreClickedAndKeysWaitForTheHoldOff) {
  Load();
  // The rows and bitmap sizes read below exist only once the page is laid out, and the script
  // needs its click positions before the loop starts.
  LayoutPage(Form);
  STATEMENT *S = Question(0x21);
  UINT32 L = FORM_AREA_X, Y = FORM_AREA_Y + S->Row;
  UINT32 ValueColumn = L + FORM_AREA_WIDTH * 40 / 100;
  BLT_IMAGE &Up = mScreen->UpArrow, &Down = mScreen->DownArrow;
  // The arrows sit left of the value column, counted from right to left: a gap of 5, the down
  // arrow, another gap of 5, the up arrow. These sums repeat the editor's own layout and must
  // follow it if it moves.
  UINT32 UpX = ValueColumn - 5 - Down.Width - 5 - Up.Width;
  UINT32 DownX = UpX + Up.Width + 5;
  UINT32 ArrowY = Y + 5 + Up.Height / 2;
  CHAR16 *Hint = LoadUiString(UI_STRING_NUMERIC_HINT);
  ASSERT_NE(Hint, nullptr);
  // The buttons follow the hint text, so their column depends on the string's rendered width and
  // is measured instead of fixed.
  UINT32 CancelX = L + 50 + TextWidth(Hint);
  FreePool(Hint);
  UINT32 AcceptX = CancelX + mScreen->CancelButton.Picture.Width + 3;
  // The hint strip adds one body line below the statement's own bitmap.
  UINT32 StripBottom = Y + S->Bitmap.Height + BodyLineHeight();
  // The half height is taken off twice, not the whole once, which differs for an odd height: 17
  // gives 8 + 8 = 16. Adding one half back leaves ButtonMid at StripBottom - 2 - 8.
  UINT32 ButtonY = StripBottom - 2 - mScreen->CancelButton.Picture.Height / 2 - mScreen->CancelButton.Picture.Height / 2;
  UINT32 ButtonMid = ButtonY + mScreen->CancelButton.Picture.Height / 2;

  UINT64 T = FocusOn(50, AtNumeric);
  Enter(T);
  // Aims two columns inside the arrow. The clicks are 300 ms apart, so the editor has taken one
  // before the next arrives.
  Click(T + 300, INT32(UpX + 2), INT32(ArrowY));     // 1 -> 4
  Click(T + 600, INT32(UpX + 2), INT32(ArrowY));     // 7
  Click(T + 900, INT32(DownX + 2), INT32(ArrowY));   // 4
  // A key right after a pointer event waits for the hold-off.
  Key(T + 930, 0, u'+');
  std::vector<UINT8> InHoldoff, AfterHoldoff;
  // 60 ms after the click the queued plus has not been read and the value is still 4. By T + 1300
  // it has been applied, so the key is delayed, not dropped.
  At(T + 960, [&] { InHoldoff = Bytes(Store() + kNumericAt, 1); });
  At(T + 1300, [&] { AfterHoldoff = Bytes(Store() + kNumericAt, 1); });  // 7
  // Moves onto the button without pressing, so the capture shows its hover look before the click.
  PointTo(T + 1400, INT32(AcceptX + 4), INT32(ButtonMid));
  Capture(T + 1450, "QuestionNumericEditorAcceptHover");
  Click(T + 1500, INT32(AcceptX + 4), INT32(ButtonMid));
  std::vector<UINT8> Accepted;
  At(T + 1800, [&] { Accepted = Bytes(Store() + kNumericAt, 1); });
  Enter(T + 1900);
  // Steps 7 to 10, so that the cancel button has something to undo; 7 must come back.
  Click(T + 2200, INT32(UpX + 2), INT32(ArrowY));  // 10
  Click(T + 2500, INT32(CancelX + 4), INT32(ButtonMid));
  std::vector<UINT8> Cancelled;
  At(T + 2800, [&] { Cancelled = Bytes(Store() + kNumericAt, 1); });
  SaveAndExit(T + 2900);
  Loop();
  EXPECT_EQ(InHoldoff, std::vector<UINT8>{4});
  EXPECT_EQ(AfterHoldoff, std::vector<UINT8>{7});
  EXPECT_EQ(Accepted, std::vector<UINT8>{7});
  EXPECT_EQ(Cancelled, std::vector<UINT8>{7});
  // The accept button calls back once, as Enter does; the edit ended by the cancel button does
  // not.
  EXPECT_EQ(Driver->Callbacks, std::vector<UINT16>{kNumericId});
}

TEST_F(QuestionTest, OneOfPopupStopsAtItsEndsAndAnOutsideClickRestores) {
  std::vector<UINT8> Start = InitialStore();
  // Starts on the first option, so one Up tests the upper end and three Downs go 2, 3 and then
  // stay at 3.
  Start[kOneOfAt] = 1;
  Load(false, QuestionForms(), Start);
  UINT64 T = FocusOn(50, AtOneOf);
  Enter(T);
  Key(T + 50, SCAN_UP);  // first: stays Legacy
  std::vector<UINT8> AtFirst;
  At(T + 90, [&] { AtFirst = Bytes(Store() + kOneOfAt, 1); });
  Key(T + 100, SCAN_DOWN);
  Key(T + 150, SCAN_DOWN);
  Key(T + 200, SCAN_DOWN);  // last: stays Mixed
  std::vector<UINT8> AtLast;
  // The store follows the highlighted option while the popup is open, so leaving by an outside
  // click has to put 1 back.
  At(T + 240, [&] { AtLast = Bytes(Store() + kOneOfAt, 1); });
  Capture(T + 245, "QuestionOneOfPopupBelow");
  Click(T + 300, 20, 20);  // outside: as Esc
  std::vector<UINT8> Outside;
  At(T + 600, [&] { Outside = Bytes(Store() + kOneOfAt, 1); });
  Enter(T + 700);
  Key(T + 750, SCAN_DOWN);
  Enter(T + 800);  // Legacy -> UEFI, the question's callback
  std::vector<UINT8> Chosen;
  At(T + 850, [&] { Chosen = Bytes(Store() + kOneOfAt, 1); });
  Enter(T + 900);
  Enter(T + 950);  // UEFI kept: a question id makes Enter call back again
  SaveAndExit(T + 1000);
  Loop();
  EXPECT_EQ(AtFirst, std::vector<UINT8>{1});
  EXPECT_EQ(AtLast, std::vector<UINT8>{3});
  EXPECT_EQ(Outside, std::vector<UINT8>{1});
  EXPECT_EQ(Chosen, std::vector<UINT8>{2});
  // One call for the change to UEFI and one for confirming it unchanged; the popup left by the
  // outside click made none.
  EXPECT_EQ(Driver->Callbacks, (std::vector<UINT16>{kOneOfId, kOneOfId}));
}

TEST_F(QuestionTest, OneOfTextChoiceCallsBackOnlyForInteractiveOptions) {
  Load(true);
  UINT64 T = FocusOn(50, AtOneOf);
  // Counted from UEFI, so one Down reaches Mixed and, after that is stored, one Up returns to
  // UEFI.
  Enter(T);  // the choice dialog starts on UEFI, the current option
  Capture(T + 40, "QuestionOneOfChoiceText");
  Key(T + 50, SCAN_DOWN);
  Enter(T + 100);  // Mixed: no callback
  std::vector<UINT8> First;
  std::vector<UINT16> CallbacksFirst;
  At(T + 150, [&] {
    First = Bytes(Store() + kOneOfAt, 1);
    // Copied at this moment because the later choice of UEFI adds to the same list.
    CallbacksFirst = Driver->Callbacks;
  });
  Enter(T + 200);
  Key(T + 250, SCAN_UP);
  Enter(T + 300);  // UEFI: flagged, calls back with the question id
  std::vector<UINT8> Second;
  At(T + 350, [&] { Second = Bytes(Store() + kOneOfAt, 1); });
  Enter(T + 400);
  Esc(T + 450);  // cancelled: nothing changes
  SaveAndExit(T + 550);
  Loop();
  EXPECT_EQ(First, std::vector<UINT8>{3});
  EXPECT_TRUE(CallbacksFirst.empty());
  EXPECT_EQ(Second, std::vector<UINT8>{2});
  EXPECT_EQ(Driver->Callbacks, std::vector<UINT16>{kOneOfId});
  EXPECT_EQ(Driver->Stores[0].Bytes[kOneOfAt], 2);
}

// The extra question comes after the fixture's own, so its focus position is AtOrder + 1. Enter
// must return to the main loop without opening anything.
TEST_P(EditorFrontEnds, AOneOfWithoutOptionsDoesNothing) {
  Load(GetParam(), QuestionForms([](FormPackageBuilder &b) {
         b.BeginOneOf({.Prompt = 0x28, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 30}, {.Width = 1});
         b.End();
       }));
  STATEMENT *Empty = Question(0x28);
  ASSERT_NE(Empty, nullptr);
  UINT64 T = FocusOn(50, AtOrder + 1);
  STATEMENT *Focused = nullptr;
  At(T, [&] { Focused = FocusedStatement(); });
  Enter(T + 10);
  // Tells whether an editor was opened: an open one would take the Up key for itself and the focus
  // would stay on this question.
  Key(T + 60, SCAN_UP);  // read by the main loop: the focus moves
  STATEMENT *After = nullptr;
  At(T + 100, [&] { After = FocusedStatement(); });
  SaveAndExit(T + 200);
  Loop();
  EXPECT_EQ(Focused, Empty);
  EXPECT_NE(After, Empty);
  EXPECT_EQ(Driver->Stores[0].Bytes[30], 0);
}

TEST_F(QuestionTest, OneOfNearTheAreaBottomOpensUpwards) {
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         // Fourteen lines of text push the question down to the bottom of the area. They take no
         // focus, so the question is still the next stop after the ordered list.
         for (UINT32 K = 0; K < 14; ++K) b.Text(EFI_STRING_ID(0x40 + K));
         b.BeginOneOf({.Prompt = 0x28, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 30}, {.Width = 1});
         b.Option(0x30, Value::U8(0));
         b.Option(0x31, Value::U8(1));
         b.Option(0x32, Value::U8(2));
         b.End();
       }));
  UINT64 T = FocusOn(50, AtOrder + 1);
  Enter(T + 50);
  UINT32 PopupBottomRow = 0, StatementY = 0;
  At(T + 150, [&] {
    // Read while the loop runs, since moving the focus this far down may scroll the page and
    // change mNav.Offset.
    STATEMENT *S = FocusedStatement();
    StatementY = FORM_AREA_Y + S->Row - mNav.Offset;
    // The last popup row: the popup's border colour right under the box's left edge.
    for (UINT32 Y = StatementY + 40; Y > 0; --Y) {
      // Scanning upwards from 40 rows below the statement's top makes the first match the lowest
      // border row. The mask drops the unused top byte of the pixel. Without a match the row stays
      // 0, which the first expectation rejects.
      if ((Con->Pixel(FORM_AREA_X + FORM_AREA_WIDTH * 40 / 100 + 10, Y) & 0x00FFFFFFu) == (DROP_DOWN_BORDER & 0x00FFFFFFu)) {
        PopupBottomRow = Y;
        break;
      }
    }
  });
  Capture(T + 160, "QuestionOneOfPopupAbove");
  Esc(T + 200);
  SaveAndExit(T + 300);
  Loop();
  EXPECT_GT(PopupBottomRow, 0u);
  // The popup's bottom may reach no lower than the end of the value's own line: 12 rows, one body
  // line and one row of tolerance.
  EXPECT_LT(PopupBottomRow, StatementY + 12 + BodyLineHeight() + 1);
}

TEST_F(QuestionTest, DateFieldsStopAtTheirLimitsAndFollowTheMonth) {
  std::vector<UINT8> Start = InitialStore();
  // The year is stored low byte first: 0x07DA is 2010. Month and year both start at a limit, so
  // the first step on either must change nothing.
  Start[kDateAt] = 0xDA, Start[kDateAt + 1] = 0x07, Start[kDateAt + 2] = 12, Start[kDateAt + 3] = 31;  // 2010-12-31
  Load(false, QuestionForms(), Start);
  UINT64 T = FocusOn(50, AtDate);
  Enter(T);  // month
  Key(T + 50, SCAN_UP);  // stays 12
  // Tab and Right both go one field on, from month to day to year, and from the year round to the
  // month.
  Key(T + 100, 0, CHAR_TAB);  // day
  Key(T + 150, SCAN_RIGHT);  // year
  Key(T + 200, SCAN_DOWN);  // stays 2010
  Capture(T + 240, "QuestionDateEditor");
  Key(T + 250, SCAN_RIGHT);  // back round to the month
  Key(T + 300, SCAN_DOWN);
  // Going from 12 to 10 passes November with its 30 days, yet the stored day stays 31.
  Key(T + 350, SCAN_DOWN);  // 10
  UINT16 DayLimitBeforeMove = 0;
  // Fields are in screen order, month, day, year, so index 1 is the day. The store's order is
  // year, month, day.
  At(T + 390, [&] { DayLimitBeforeMove = reinterpret_cast<DATE_TIME_STATEMENT *>(Question(0x24))->Fields[1].Maximum; });
  Key(T + 400, SCAN_LEFT);  // year: the day limit follows the month now
  UINT16 DayLimit = 0;
  At(T + 440, [&] { DayLimit = reinterpret_cast<DATE_TIME_STATEMENT *>(Question(0x24))->Fields[1].Maximum; });
  Enter(T + 450);
  std::vector<UINT8> Date;
  At(T + 500, [&] { Date = Bytes(Store() + kDateAt, 4); });
  Enter(T + 600);
  // Steps the month to 9 and cancels, so the date saved at the end must still say 10.
  Key(T + 650, SCAN_DOWN);
  Esc(T + 700);  // cancelled: the date stays
  SaveAndExit(T + 800);
  Loop();
  EXPECT_EQ(DayLimitBeforeMove, 31);
  EXPECT_EQ(DayLimit, 31);  // October
  EXPECT_EQ(Date, (std::vector<UINT8>{0xDA, 0x07, 10, 31}));  // the day above no limit is kept
  EXPECT_EQ(Bytes(Driver->Stores[0].Bytes.data() + kDateAt, 4), (std::vector<UINT8>{0xDA, 0x07, 10, 31}));
}

// This question's value lives in the machine's clock and not in the form's store, so it is set and
// read back through the runtime services.
TEST_F(QuestionTest, AClockBackedTimeWritesOnlyItsOwnFieldsBack) {
  Load();
  EFI_TIME Set = ClockAt(2026, 12, 15, 10, 20, 5);
  ASSERT_EQ(gRT->SetTime(&Set), EFI_SUCCESS);
  UINT64 T = FocusOn(50, AtTime);
  Enter(T);  // hour
  // From 10:20 the hour goes up to 11 and the minute down to 19, so both edited fields differ from
  // the start.
  Key(T + 50, SCAN_UP);
  Key(T + 100, SCAN_RIGHT);  // minute
  Key(T + 150, SCAN_DOWN);
  Capture(T + 190, "QuestionTimeEditor");
  Enter(T + 200);
  EFI_TIME Accepted = {};
  At(T + 250, [&] { gRT->GetTime(&Accepted, nullptr); });
  Enter(T + 300);
  Key(T + 350, SCAN_UP);
  Esc(T + 400);  // the clock is left alone
  EFI_TIME Cancelled = {};
  At(T + 450, [&] { gRT->GetTime(&Cancelled, nullptr); });
  SaveAndExit(T + 500);
  Loop();
  EXPECT_EQ(Accepted.Hour, 11);
  EXPECT_EQ(Accepted.Minute, 19);
  // SetTime takes a whole EFI_TIME, so the editor must carry the date over from the clock; writing
  // the time fields alone would lose it.
  EXPECT_EQ(Accepted.Year, 2026);
  EXPECT_EQ(Accepted.Month, 12);
  EXPECT_EQ(Accepted.Day, 15);
  // The second edit stepped the hour to 12 before Esc, and the clock must not have taken it.
  EXPECT_EQ(Cancelled.Hour, 11);
}

TEST_F(QuestionTest, AClockBackedDateKeepsTheTimeOfDay) {
  // No variable store is named, which makes the clock the source of this date.
  Load(false, QuestionForms([](FormPackageBuilder &b) { b.Date({.Prompt = 0x28, .Id = 0x1010}); }));
  EFI_TIME Set = ClockAt(2026, 2, 27, 23, 40, 0);
  ASSERT_EQ(gRT->SetTime(&Set), EFI_SUCCESS);
  UINT64 T = FocusOn(50, AtOrder + 1);
  Enter(T);
  Key(T + 50, SCAN_RIGHT);  // day
  // 27 goes to 28, the last day of February 2026, so the step is still within the month.
  Key(T + 100, SCAN_UP);
  Enter(T + 150);
  EFI_TIME After = {};
  At(T + 200, [&] { gRT->GetTime(&After, nullptr); });
  SaveAndExit(T + 300);
  Loop();
  EXPECT_EQ(After.Day, 28);
  EXPECT_EQ(After.Month, 2);
  // The reverse of the time editor's case: accepting a date must write back the hour and minute
  // already on the clock.
  EXPECT_EQ(After.Hour, 23);
  EXPECT_EQ(After.Minute, 40);
}

TEST_F(QuestionTest, TimeFieldMovesSkipASuppressedMinute) {
  std::vector<UINT8> Start = InitialStore();
  // Hour, minute and second, a byte each. The three values differ, so a step on the wrong field
  // shows up in the result.
  Start[16] = 10, Start[17] = 20, Start[18] = 30;
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         // The flag suppresses the minute, so Right goes from the hour straight to the second and
         // Left comes straight back.
         b.Time({.Prompt = 0x29, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 16}, 0x02);
       }),
       Start);
  UINT64 T = FocusOn(50, AtOrder + 1);
  Enter(T);                  // hour
  Key(T + 50, SCAN_RIGHT);   // second
  Key(T + 100, SCAN_UP);
  Key(T + 150, SCAN_LEFT);   // hour
  Key(T + 200, SCAN_DOWN);
  Enter(T + 250);
  std::vector<UINT8> After;
  At(T + 300, [&] { After = Bytes(Store() + 16, 3); });
  SaveAndExit(T + 400);
  Loop();
  // The hour went from 10 to 9 and the second from 30 to 31; the hidden minute keeps its 20.
  EXPECT_EQ(After, (std::vector<UINT8>{9, 20, 31}));
}

// The graphics list has two modes. In select mode the keys move just the cursor; in move mode they
// carry the entry under it. Enter goes from the first to the second, and Esc steps back one level
// at a time.
TEST_F(QuestionTest, OrderedListMovesInMoveModeAndEscUndoesTheMove) {
  Load();
  UINT64 T = FocusOn(50, AtOrder);
  Enter(T);                     // select mode, cursor on position 0
  Key(T + 50, SCAN_UP);         // nothing above the first
  Key(T + 100, SCAN_DOWN);      // cursor on position 1 (value 2)
  Capture(T + 140, "QuestionOrderSelect");
  Enter(T + 150);               // move mode
  Key(T + 200, SCAN_PAGE_UP);   // 2, 1, 3; cursor 0
  std::vector<UINT8> Moved;
  // The swap is already in the store while move mode is open, so Esc has to reverse it there as
  // well as on the screen.
  At(T + 240, [&] { Moved = Bytes(Store() + kOrderAt, 3); });
  Capture(T + 245, "QuestionOrderMove");
  Esc(T + 250);                 // back to 1, 2, 3; cursor 1; select mode
  std::vector<UINT8> Undone;
  At(T + 290, [&] { Undone = Bytes(Store() + kOrderAt, 3); });
  // Esc put the cursor back on position 1 together with the order, so this picks up value 2 again.
  Enter(T + 300);               // move mode from position 1 again
  Key(T + 350, 0, u'-');        // 1, 3, 2
  Key(T + 400, SCAN_DOWN);      // nothing below the last
  // Space accepts the move and returns to select mode, so the Esc that follows leaves the list
  // without undoing anything.
  Key(T + 450, 0, u' ');        // keep it
  Esc(T + 500);                 // leave
  SaveAndExit(T + 600);
  Loop();
  EXPECT_EQ(Moved, (std::vector<UINT8>{2, 1, 3}));
  EXPECT_EQ(Undone, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(Bytes(Driver->Stores[0].Bytes.data() + kOrderAt, 3), (std::vector<UINT8>{1, 3, 2}));
}

// The text list has no modes: the arrows move the cursor, while plus and minus carry the entry at
// once. Its Esc therefore undoes the whole session, not a single move.
TEST_F(QuestionTest, OrderedListTextMovesAtOnceAndEscRestores) {
  Load(true);
  UINT64 T = FocusOn(50, AtOrder);
  Enter(T);
  Key(T + 50, SCAN_UP);       // nothing above
  Key(T + 100, SCAN_DOWN);
  Key(T + 150, SCAN_DOWN);
  Key(T + 200, SCAN_DOWN);    // nothing below
  // Value 3, under the cursor at the bottom, rises one place with each of these two keys, and the
  // cursor goes with it.
  Key(T + 250, 0, u'+');      // 1, 3, 2
  Key(T + 300, 0, u'=');      // 3, 1, 2
  std::vector<UINT8> Moved;
  At(T + 340, [&] { Moved = Bytes(Store() + kOrderAt, 3); });
  Capture(T + 345, "QuestionOrderText");
  Esc(T + 350);
  std::vector<UINT8> Restored;
  At(T + 390, [&] { Restored = Bytes(Store() + kOrderAt, 3); });
  Enter(T + 400);
  // The reopened list starts at the top again, so minus carries value 1 down one place.
  Key(T + 450, 0, u'-');      // 2, 1, 3
  Enter(T + 500);
  SaveAndExit(T + 600);
  Loop();
  EXPECT_EQ(Moved, (std::vector<UINT8>{3, 1, 2}));
  EXPECT_EQ(Restored, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(Bytes(Driver->Stores[0].Bytes.data() + kOrderAt, 3), (std::vector<UINT8>{2, 1, 3}));
}

TEST_F(QuestionTest, ALongTextListScrollsWithinTheScreen) {
  std::vector<UINT8> Start = InitialStore();
  // Values 1 to 25 in order. The list has more entries than the console has rows free for it, so
  // it must scroll to reach the last.
  for (UINT8 K = 0; K < 25; ++K) Start[30 + K] = K + 1;
  Load(true, QuestionForms([](FormPackageBuilder &b) {
         b.BeginOrderedList({.Prompt = 0x2A, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 30}, 25);
         for (UINT8 K = 0; K < 25; ++K) b.Option(EFI_STRING_ID(0x40 + K), Value::U8(K + 1));
         b.End();
       }),
       Start);
  UINT64 T = FocusOn(50, AtOrder + 1);
  Enter(T);
  // The last of these keys falls at T + 510, ahead of the plus at T + 600.
  for (UINT32 K = 0; K < 24; ++K) Key(T + 50 + 20 * K, SCAN_DOWN);  // to the last
  Key(T + 600, 0, u'+');  // 24 and 25 change places
  std::vector<std::u16string> Rows;
  At(T + 650, [&] {
    // The rows are copied while the editor is open, because leaving it redraws the screen.
    for (UINTN R = 0; R < 25; ++R) Rows.push_back(Row(R));
  });
  Capture(T + 655, "QuestionOrderTextLong");
  Enter(T + 700);
  SaveAndExit(T + 800);
  Loop();
  ASSERT_EQ(Rows.size(), 25u);
  EXPECT_EQ(Rows[24], u"");  // the console's last row is never written
  EXPECT_FALSE(Rows[23].empty());  // the hint
  bool CursorShown = false;
  // Looks through the rows between the heading and the hint. Searching back from position 0 makes
  // rfind a test for the row's beginning, so the cursor mark must stand right before the moved
  // entry.
  for (UINTN R = 2; R < 23; ++R) CursorShown = CursorShown || Rows[R].rfind(u">[Device 25]", 0) == 0;
  EXPECT_TRUE(CursorShown);
  // The list starts at byte 30, so this is position 23, the last but one, where 25 went when it
  // rose.
  EXPECT_EQ(Driver->Stores[0].Bytes[30 + 23], 25);
  EXPECT_EQ(Driver->Stores[0].Bytes[30 + 24], 24);
}

TEST_F(QuestionTest, CheckboxTogglesOnEnterAndOnAClick) {
  Load();
  LayoutPage(Form);
  STATEMENT *S = Question(0x20);
  // The middle row of the statement, which puts the click well inside it.
  INT32 Y = INT32(FORM_AREA_Y + S->Row + S->Bitmap.Height / 2);
  Enter(50);  // the focus starts on it
  std::vector<UINT8> AfterEnter;
  // The box starts checked and is checked again at the end, so this snapshot is what shows that
  // Enter cleared it.
  At(100, [&] { AfterEnter = Bytes(Store() + kCheckboxAt, 1); });
  Capture(105, "QuestionLooks");
  Click(150, FORM_AREA_X + 60, Y);
  SaveAndExit(500);
  Loop();
  EXPECT_EQ(AfterEnter, std::vector<UINT8>{0});
  EXPECT_EQ(Driver->Stores[0].Bytes[kCheckboxAt], 1);
  // A checkbox has no accept step: both the key and the click change the value at once, and each
  // calls back.
  EXPECT_EQ(Driver->Callbacks, (std::vector<UINT16>{kCheckboxId, kCheckboxId}));
}

TEST_F(QuestionTest, TextFrontEndShowsEveryQuestionOnItsLine) {
  Load(true);
  std::vector<std::u16string> Rows;
  At(40, [&] {
    // Seven questions on seven lines, starting at console row 2, so Rows[0] is the checkbox and
    // Rows[6] the ordered list.
    for (UINTN R = 2; R < 9; ++R) Rows.push_back(Row(R));
  });
  Capture(45, "QuestionLooksText");
  SaveAndExit(100);
  Loop();
  ASSERT_EQ(Rows.size(), 7u);
  // The values start at column 45. Rows[5], the time, is not compared because it shows the clock,
  // which this test does not set.
  EXPECT_EQ(Rows[0].substr(45, 3), u"[X]");
  EXPECT_EQ(Rows[1].substr(45, 3), u"[1]");
  EXPECT_EQ(Rows[2].substr(45, 5), u"[100]");
  EXPECT_EQ(Rows[3].substr(45, 6), u"[UEFI]");
  EXPECT_EQ(Rows[4].substr(45, 12), u"[06/15/2024]");
  EXPECT_EQ(Rows[6].substr(45, 5), u"[...]");
}

// The popup differs from the numeric editor here, which leaves a key unread 30 ms after it was
// queued when a pointer event came just before.
TEST_F(QuestionTest, ThePopupReadsKeysWithoutWaitingForTheHoldOff) {
  Load();
  UINT64 T = FocusOn(50, AtOneOf);
  Enter(T);
  PointTo(T + 100, 30, 700);  // a pointer event outside the popup: the hold-off starts
  Key(T + 110, SCAN_DOWN);
  std::vector<UINT8> Soon;
  At(T + 140, [&] { Soon = Bytes(Store() + kOneOfAt, 1); });
  // Puts UEFI back, so the saved byte is 2 although the snapshot saw 3.
  Esc(T + 200);
  SaveAndExit(T + 600);
  Loop();
  EXPECT_EQ(Soon, std::vector<UINT8>{3});  // UEFI -> Mixed 30 ms after the pointer moved
  EXPECT_EQ(Driver->Stores[0].Bytes[kOneOfAt], 2);
}

TEST_F(QuestionTest, DateFieldsArrowsAndButtonsAreClicked) {
  Load();
  LayoutPage(Form);
  auto *Date = reinterpret_cast<DATE_TIME_STATEMENT *>(Question(0x24));
  UINT32 L = FORM_AREA_X, Y = FORM_AREA_Y + Date->Base.Row;
  BLT_IMAGE &Up = mScreen->UpArrow, &Down = mScreen->DownArrow;
  // Places the arrows as in the numeric editor: the down arrow again ends 5 columns before the
  // value column.
  UINT32 UpX = L + FORM_AREA_WIDTH * 40 / 100 - 10 - Up.Width - Down.Width;
  UINT32 DownX = UpX + Up.Width + 5;
  UINT32 BandY = Y + 5 + Up.Height / 2;
  CHAR16 *Hint = LoadUiString(UI_STRING_DATE_TIME_HINT2);
  ASSERT_NE(Hint, nullptr);
  UINT32 CancelX = L + 50 + TextWidth(Hint);
  FreePool(Hint);
  UINT32 AcceptX = CancelX + mScreen->CancelButton.Picture.Width + 3;
  // This editor's hint takes two lines, and the buttons stand beside the second, so the strip is
  // two body lines high.
  UINT32 SecondStripBottom = Y + Date->Base.Bitmap.Height + 2 * BodyLineHeight();
  UINT32 ButtonMid = SecondStripBottom - 2 - mScreen->CancelButton.Picture.Height / 2;
  // Left is already a screen column, so FORM_AREA_X is not added.
  INT32 DayX = INT32(Date->Fields[1].Left + 2);

  UINT64 T = FocusOn(50, AtDate);
  Enter(T);                                    // the month
  // A click on a field selects it, and the arrow clicks that follow then act on the day, not on
  // the month.
  Click(T + 300, DayX, INT32(BandY));          // the day
  Click(T + 600, INT32(UpX + 2), INT32(BandY));  // 16
  Click(T + 900, INT32(UpX + 2), INT32(BandY));  // 17
  Click(T + 1200, INT32(DownX + 2), INT32(BandY));  // 16
  Capture(T + 1450, "QuestionDateEditorClicked");
  Click(T + 1500, INT32(AcceptX + 4), INT32(ButtonMid));
  std::vector<UINT8> Accepted;
  At(T + 1800, [&] { Accepted = Bytes(Store() + kDateAt, 4); });
  Enter(T + 1900);                             // the month again
  // Enter starts on the month again, so the same arrow now steps 6 to 7, which the cancel button
  // takes back.
  Click(T + 2200, INT32(UpX + 2), INT32(BandY));  // 7
  Click(T + 2500, INT32(CancelX + 4), INT32(ButtonMid));
  std::vector<UINT8> Cancelled;
  At(T + 2800, [&] { Cancelled = Bytes(Store() + kDateAt, 4); });
  SaveAndExit(T + 2900);
  Loop();
  // 0x07E8 is 2024, followed by month 6 and the day that three arrow clicks took from 15 to 16.
  EXPECT_EQ(Accepted, (std::vector<UINT8>{0xE8, 0x07, 6, 16}));
  EXPECT_EQ(Cancelled, (std::vector<UINT8>{0xE8, 0x07, 6, 16}));
}

TEST_F(QuestionTest, OrderedListRowsArrowsAndButtonsAreClicked) {
  Load();
  LayoutPage(Form);
  STATEMENT *S = Question(0x26);
  UINT32 L = FORM_AREA_X, Y = FORM_AREA_Y + S->Row;
  UINT32 Top = Y + 11, Bottom = Y + S->Bitmap.Height - 6;
  // The height is shared by four bands: the first lies above the list and the other three hold its
  // entries. RowY(1) is thus two and a half pitches below Top, the middle of the second entry.
  UINT32 Pitch = (Bottom - Top) / 4, P0 = Top + Pitch;
  BLT_IMAGE &Up = mScreen->UpArrow, &Down = mScreen->DownArrow;
  // The two arrows together end 25 columns from the area's left edge, ahead of the entries' text.
  UINT32 A = L + 25 - Up.Width - Down.Width;
  auto RowY = [&](UINT32 K) { return INT32(P0 + Pitch * K + Pitch / 2); };
  CHAR16 *Hint = LoadUiString(UI_STRING_ORDER_MOVE_HINT);
  ASSERT_NE(Hint, nullptr);
  UINT32 CancelX = L + 10 + TextWidth(Hint);
  FreePool(Hint);
  // The gap between the buttons is 30 columns here, against 3 in the numeric and date editors.
  UINT32 AcceptX = CancelX + mScreen->CancelButton.Picture.Width + 30;
  UINT32 StripBottom = Y + S->Bitmap.Height + BodyLineHeight();
  INT32 ButtonMid = INT32(StripBottom - 2 - mScreen->CancelButton.Picture.Height / 2);

  UINT64 T = FocusOn(50, AtOrder);
  Enter(T);
  Click(T + 300, INT32(L + 100), RowY(1));     // the cursor follows; the row is remembered
  // The first click in this column just switches to move mode; it takes a second one to move the
  // entry, so a single stray click changes no order.
  Click(T + 600, INT32(A + 2), RowY(1));       // the arrows' column: move mode
  Click(T + 900, INT32(A + 2), RowY(1));       // the up arrow: 2, 1, 3, cursor 0
  std::vector<UINT8> Moved;
  At(T + 1150, [&] { Moved = Bytes(Store() + kOrderAt, 3); });
  Click(T + 1200, INT32(AcceptX + 4), ButtonMid);  // keep it: select mode
  Click(T + 1500, 20, 20);                     // outside the statement: leave
  SaveAndExit(T + 1800);
  Loop();
  EXPECT_EQ(Moved, (std::vector<UINT8>{2, 1, 3}));
  // Leaving by the outside click does not undo a move that the accept button has already kept.
  EXPECT_EQ(Bytes(Driver->Stores[0].Bytes.data() + kOrderAt, 3), (std::vector<UINT8>{2, 1, 3}));
}

TEST_F(QuestionTest, LooksOfEveryKindNormalFocusHoverAndGrayed) {
  Load(false, QuestionForms([](FormPackageBuilder &b) {
         b.BeginGrayOutIf();
         // Nothing in this test toggles the checkbox, so its byte must start as 2 for the three
         // questions to be grayed from the first drawing.
         b.EqIdVal(kCheckboxId, 2);  // the stored checkbox byte
         b.Checkbox({.Prompt = 0x28, .Help = 0x2F, .Id = 0x1010, .VarStoreId = 1, .VarOffset = 30});
         b.Numeric({.Prompt = 0x29, .Id = 0x1011, .VarStoreId = 1, .VarOffset = 31}, {.Width = 1, .Max = 9, .Step = 1});
         b.BeginOneOf({.Prompt = 0x2A, .Id = 0x1012, .VarStoreId = 1, .VarOffset = 32}, {.Width = 1});
         b.Option(0x30, Value::U8(0));
         b.End();
         // Ends the gray-out condition; the End before it closes the one-of.
         b.End();
       }));
  LayoutPage(Form);
  STATEMENT *Hovered = Question(0x23);
  UINT64 T = FocusOn(50, AtNumeric);
  // The hovered question is not the focused one, so one capture shows the normal, focused, hovered
  // and grayed looks side by side.
  PointTo(T + 50, FORM_AREA_X + 40, INT32(FORM_AREA_Y + Hovered->Row + Hovered->Bitmap.Height / 2));
  VOID *HoverObject = nullptr;
  // Both start as the opposite of what is expected, so the test fails if the snapshot is never
  // taken.
  bool GrayedSelectable = true, GrayLook = false;
  At(T + 300, [&] {
    HoverObject = mNav.Hovered;
    GrayedSelectable = IsStatementSelectable(Question(0x28));
    GrayLook = Question(0x28)->GrayBitmap.Pixels != nullptr;
  });
  Capture(T + 300, "QuestionLooksAll");
  SaveAndExit(T + 400);
  Loop();
  EXPECT_EQ(HoverObject, Hovered);
  EXPECT_FALSE(GrayedSelectable);
  EXPECT_TRUE(GrayLook);
}
