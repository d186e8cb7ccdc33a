// The choice dialogs: results, countdown, hotkeys, pointer, hold-off, the
// opening steps and what every exit gives back, in both front ends.
#include "DialogFixture.h"

namespace {

constexpr UINT16 kUp = 0x01, kDown = 0x02, kRight = 0x03, kLeft = 0x04, kF10 = 0x14;

}  // namespace

struct BothFrontEnds : DialogTest, ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(FrontEnd, BothFrontEnds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Text" : "Graphics"; });

TEST_P(BothFrontEnds, ChoiceAnswers) {
  const bool TextFrontEnd = GetParam();
  Start(TextFrontEnd);
  Items List({u"First", u"Second", u"Third"});
  UINT64 Value = 0;
  // DOWN (or RIGHT in a horizontal graphics list) then Enter takes the second.
  Key(5, TextFrontEnd ? kDown : kRight);
  Enter(10);
  EXPECT_EQ(Choose(const_cast<CHAR16 *>(u"Pick"), nullptr, nullptr, List.List(), TextFrontEnd, FALSE, 0, &Value,
                   FALSE, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Value, 101u);
  Esc(5);
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 2, &Value, FALSE, 0), EFI_ABORTED);
  EXPECT_EQ(Value, DIALOG_VALUE_CANCELLED);
  // F10 bound to the third item takes it whatever is highlighted; a code
  // outside F1-F12 in the array (ESC for the first item) is never matched.
  UINT16 Hotkeys[] = {0x17, 0, kF10};
  Key(5, kF10);
  EXPECT_EQ(ChooseWithHotkeys(nullptr, nullptr, nullptr, List.List(), Hotkeys, TRUE, FALSE, 0, &Value, FALSE, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Value, 102u);
  Esc(5);
  EXPECT_EQ(ChooseWithHotkeys(nullptr, nullptr, nullptr, List.List(), Hotkeys, TRUE, FALSE, 0, &Value, FALSE, 0),
            EFI_ABORTED);
  EXPECT_FALSE(UiActive());
}

TEST_P(BothFrontEnds, CountdownAnswersTheDefaultAndTheTimeoutMemberCancels) {
  Start(GetParam());
  Items List({u"Yes", u"No", u"Later"});
  UINT64 Value = 0;
  UINT64 Start = Now();
  // LEFT/RIGHT move the highlight but not the answer at time-out.
  Key(100, kRight);
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), FALSE, FALSE, 1, &Value, TRUE, 5), EFI_TIMEOUT);
  EXPECT_EQ(Value, 101u);
  UINT64 Took = Now() - Start;
  EXPECT_GE(Took, 5000 * kMs);
  EXPECT_LT(Took, 5100 * kMs);
  EXPECT_EQ(mCountdownEvent, nullptr);
  EXPECT_FALSE(mCountdownActive);
  EXPECT_EQ(ChooseWithTimeout(nullptr, nullptr, nullptr, List.List(), FALSE, 1, &Value, FALSE, 2), EFI_ABORTED);
  EXPECT_EQ(Value, DIALOG_VALUE_CANCELLED);
}

TEST_F(DialogTest, DownInAVerticalGraphicsListStopsTheCountdownForGood) {
  Start();
  Items List({u"One", u"Two"});
  UINT64 Value = 0;
  Key(500, kDown);
  Enter(20000);  // well after the countdown would have run out
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, TRUE, 3), EFI_SUCCESS);
  EXPECT_EQ(Value, 101u);
}

TEST_F(DialogTest, IndexesOutsideTheListAreRefused) {
  Start();
  Items List({u"Only"});
  DIALOG_ITEM *Empty[] = {nullptr};
  UINT64 Value = 7;
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 1, &Value, FALSE, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, Empty, TRUE, FALSE, 0, &Value, FALSE, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, nullptr, FALSE, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value, 7u);
  EXPECT_FALSE(UiActive());
  // NULL Items: nothing shown, success at once (both front ends).
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, nullptr, TRUE, FALSE, 0, &Value, FALSE, 0), EFI_SUCCESS);
  EXPECT_EQ(DialogReserved(), EFI_UNSUPPORTED);
}

TEST_F(DialogTest, AChoiceThatCannotBeShownSaysSoAndChoosesNothing) {
  Start();
  Items List({u"One", u"Two"});
  UINT64 Value = 7;
  // The screen layout cannot be built: nothing is shown and nothing chosen,
  // and the caller hears that, not a cancel.
  Core->AllocatePoolFailure.FailAll();
  EFI_STATUS Status = ChooseEx(nullptr, nullptr, nullptr, List.List(), nullptr, TRUE, FALSE, 1, &Value, FALSE, 0, TRUE);
  Core->AllocatePoolFailure.Clear();
  EXPECT_EQ(mScreen, nullptr);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, ~0ull);
  EXPECT_FALSE(UiActive());
  // The reductions answer alike.
  Value = 7;
  Core->AllocatePoolFailure.FailAll();
  Status = ChooseWithTimeout(nullptr, nullptr, nullptr, List.List(), TRUE, 0, &Value, FALSE, 3);
  Core->AllocatePoolFailure.Clear();
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, ~0ull);
  // A layout built by an earlier dialog, but no memory for this one's pictures.
  Enter(50);
  ASSERT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 0), EFI_SUCCESS);
  ASSERT_NE(mScreen, nullptr);
  Value = 7;
  Core->AllocatePoolFailure.FailAll();
  Status = ChooseEx(nullptr, nullptr, nullptr, List.List(), nullptr, TRUE, FALSE, 1, &Value, FALSE, 0, TRUE);
  Core->AllocatePoolFailure.Clear();
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, ~0ull);
  EXPECT_FALSE(UiActive());
  // A NULL list keeps its success, with or without a screen.
  Value = 7;
  Core->AllocatePoolFailure.FailAll();
  Status = ChooseEx(nullptr, nullptr, nullptr, nullptr, nullptr, TRUE, FALSE, 0, &Value, FALSE, 0, TRUE);
  Core->AllocatePoolFailure.Clear();
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Value, 7u);
}

TEST_F(DialogTest, NullItemsInTheTextFrontEndReturnAtOnce) {
  Text();
  UINT64 Value = 7;
  UINT64 Before = Now();
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, nullptr, TRUE, FALSE, 0, &Value, FALSE, 0), EFI_SUCCESS);
  EXPECT_LT(Now() - Before, 100 * kMs);
}

TEST_F(DialogTest, OpeningStepsRunInEachMembersOrder) {
  Start();
  Items List({u"A", u"B"});
  UINT64 Value = 0;
  Enter(5);
  Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
  EXPECT_STREQ(mDialogSteps, "UKITCAB");
  ShowMessage(nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(mDialogSteps, "IBI");
  ShowColumns(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0);
  EXPECT_STREQ(mDialogSteps, "II");
  UINT16 Index = 0;
  ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE);
  EXPECT_STREQ(mDialogSteps, "II");
  // The full start, the screen, the full start again (no flag of its own, no drain).
  Esc(5);
  ShowMessageAndWait(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(mDialogSteps, "FSF");
}

TEST_F(DialogTest, KeysTypedBeforeAChoiceAreDrainedButNotBeforeAMessage) {
  Start();
  Items List({u"A", u"B"});
  UINT64 Value = 0;
  Con->QueueKey(Now(), 0, 0x0D);  // typed before the dialog opened
  Esc(5);
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 0), EFI_ABORTED);
  Con->QueueKey(Now(), 0, u'x');
  ShowMessage(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Con->PendingKeys(), 1u);
}

TEST_F(DialogTest, UiFlagTplAndPoolAreGivenBackOnEveryExit) {
  Start();
  Items List({u"A", u"B", u"C"});
  UINT64 Value = 0;
  Enter(5);
  Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 0);  // first-use caches
  size_t Pool = LivePool();
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE);
  struct {
    const char *Name;
    std::function<void()> Input;
    EFI_STATUS Expected;
  } Exits[] = {
      {"enter", [&] { Enter(5); }, EFI_SUCCESS},
      {"esc", [&] { Esc(5); }, EFI_ABORTED},
      {"click on Esc", [&] { MouseTo(5, 56, 208); Mouse(10, 0, 0, true); Mouse(15, 0, 0, false); }, EFI_ABORTED},
      {"countdown", [] {}, EFI_TIMEOUT},
  };
  for (auto &Exit : Exits) {
    SCOPED_TRACE(Exit.Name);
    mPointerEvent = {};
    Exit.Input();
    EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
    EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 1), Exit.Expected);
    EXPECT_EQ(Core->CurrentTpl(), TPL_CALLBACK);
    gBS->RestoreTPL(Old);
    EXPECT_TRUE(UiActive());  // the caller's value, TRUE here
    EXPECT_EQ(LivePool(), Pool);
    EXPECT_EQ(mBrowserTickEvent, nullptr);
    EXPECT_EQ(mCountdownEvent, nullptr);
    EXPECT_FALSE(mPointerActive);
  }
}

TEST_F(DialogTest, PointerHoversAndClicksItemsAndHoldsKeysOff) {
  Start();
  Items List({u"Alpha", u"Beta", u"Gamma"});
  UINT64 Value = 0;
  // The list is drawn centred in the band; find the rows of the buttons by
  // laying out the same list the dialog will.
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  UINT32 *Positions = nullptr;
  BLT_IMAGE *Picture = BuildItemListImage(List.List(), TRUE, 0, 600, &Positions, nullptr);
  ASSERT_NE(Picture, nullptr);
  UINT32 Top = FirstContentRow(DIALOG_BAND_HEIGHT - INT32(Picture->Height));
  // The mouse moves in steps of 8 pixels: the first such row inside the third button.
  INT32 ThirdRow = INT32((Top + Positions[2] + 7) / 8 * 8);
  ASSERT_LT(UINT32(ThirdRow), Top + Positions[2] + mScreen->ButtonPicture.Height);
  FreePicture(&Picture);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));
  // Hover over the third item, then press Enter: keys wait three ticks after
  // the pointer event, then the hovered item is taken.
  MouseTo(50, 136, ThirdRow);
  Enter(55);
  UINT64 Start = Now();
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 0), EFI_SUCCESS);
  EXPECT_EQ(Value, 102u);
  EXPECT_GE(Now() - Start, 50 * kMs + 2 * 66 * kMs);  // the key was held off
  // A click on an item takes it at once.
  mPointerEvent = {};
  MouseTo(5, 136, ThirdRow, true);
  Mouse(10, 0, 0, false);
  EXPECT_EQ(Choose(nullptr, nullptr, nullptr, List.List(), TRUE, FALSE, 0, &Value, FALSE, 0), EFI_SUCCESS);
  EXPECT_EQ(Value, 102u);
}

TEST_F(DialogTest, TextFrontEndMarksTheHighlightAndNeverWritesRow24) {
  Text();
  std::vector<std::u16string> Texts;
  std::initializer_list<std::u16string> Many = {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10",
                                                u"11", u"12", u"13", u"14", u"15", u"16", u"17", u"18", u"19",
                                                u"20", u"21", u"22", u"23", u"24", u"25", u"26"};
  Items List(Many);
  Lines Text({u"A line"});
  UINT64 Value = 0;
  Key(5, kDown);
  Enter(10);
  std::u16string LongTitle(120, u'T');
  EXPECT_EQ(Choose(LongTitle.data(), nullptr, Text.List(), List.List(), TRUE, FALSE, 0, &Value, FALSE, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Value, 101u);
  EXPECT_EQ(Row(0), std::u16string(80, u'T'));  // cut at the row's end
  EXPECT_EQ(Trim(Row(2)), u"A line");
  EXPECT_EQ(Trim(Row(3)), u" 1");
  EXPECT_EQ(Trim(Row(4)), u">2");
  EXPECT_EQ(Trim(Row(24)), u"");  // the console's last row is never written
  EXPECT_EQ(Con->Cell(0, 0).Attribute, 0x1F);
  EXPECT_EQ(Con->Cell(0, 5).Attribute, 0x70);
}
