// The message dialogs: ShowMessage (lines, progress), ShowColumns and
// ShowMessageAndWait, in both front ends, and every text write cut at the
// row's end.
#include "DialogFixture.h"

TEST_F(DialogTest, TextMessagePlacesLinesAboveTheInputRow) {
  Text();
  Lines Eight({u"l1", u"l2", u"l3", u"l4", u"l5", u"l6", u"l7", u"l8"});
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Title"), nullptr, Eight.List(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trim(Row(0)), u"Title");
  for (UINTN R = 2; R <= 9; ++R) EXPECT_EQ(Trim(Row(R)), u"l" + std::u16string(1, char16_t(u'0' + R - 1)));
  EXPECT_EQ(Trim(Row(10)), u"");
  // The browser's screen is back in its buffer; the dialog stays on the console.
  EXPECT_EQ(mScreen->TextAttributes[5], UINT64(TEXT_ATTR_WINDOW));
}

// A line wider than the row wraps between words; a message taller than the
// console's rows 2 to 23 (a disk screen with every code of its group) closes
// up its blank rows from the last one up, so that no text is lost, while a
// message that fits keeps them.
TEST_F(DialogTest, TextMessageShowsEveryWordOnTheConsolesRows) {
  Text();
  Lines Fits({u"Heading", u"", u"Body", u"", u"Prompt"});
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Title"), nullptr, Fits.List(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trim(Row(3)), u"");
  EXPECT_EQ(Trim(Row(4)), u"Body");
  std::vector<std::u16string> Texts = {
      u"Disk Error", u"",
      u"The disk check has detected an imminent failure.  To ensure no data loss, please back up the content\r",
      u"Then run the disk test of the system diagnostics.\r", u""};
  for (int K = 1; K <= 13; ++K) Texts.push_back(u"Disk " + std::u16string(1, char16_t(u'A' + K)) + u" (3xx)");
  for (const char16_t *Line : {u"", u"F2 System Diagnostics", u"ENTER - Continue Startup", u"",
                               u"For more information, please visit:  https://support.example/post-messages/index.html"})
    Texts.push_back(Line);
  std::vector<DIALOG_LINE> Records;
  std::vector<DIALOG_LINE *> List;
  for (auto &T : Texts) Records.push_back({0, 0, T.data()});
  for (auto &R : Records) List.push_back(&R);
  List.push_back(nullptr);
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"POST Error"), nullptr, List.data(), nullptr), EFI_SUCCESS);
  std::vector<std::u16string> Shown;
  for (UINTN R = 2; R <= TEXT_LAST_WRITTEN_ROW; ++R)
    if (!Trim(Row(R)).empty()) Shown.push_back(Trim(Row(R)));
  std::vector<std::u16string> Expected = {
      u"Disk Error",
      u"The disk check has detected an imminent failure.  To ensure no data loss,",
      u"please back up the content",
      u"Then run the disk test of the system diagnostics."};
  for (int K = 1; K <= 13; ++K) Expected.push_back(u"Disk " + std::u16string(1, char16_t(u'A' + K)) + u" (3xx)");
  for (const char16_t *Line : {u"F2 System Diagnostics", u"ENTER - Continue Startup",
                               u"For more information, please visit:", u"https://support.example/post-messages/index.html"})
    Expected.push_back(Line);
  EXPECT_EQ(Shown, Expected);
  // 25 rows for 22: the last three blank rows went, the first one stays.
  EXPECT_EQ(Trim(Row(3)), u"");
  EXPECT_EQ(Trim(Row(TEXT_LAST_WRITTEN_ROW)), u"https://support.example/post-messages/index.html");
}

TEST_F(DialogTest, TextProgressRowAndHiddenCharactersAreCut) {
  Text();
  PROGRESS_LINE Half = {0, const_cast<CHAR16 *>(u"Erasing"), 50};
  PROGRESS_LINE Over = {0, const_cast<CHAR16 *>(u"Over"), 150};
  PROGRESS_LINE *Bars[] = {&Half, &Over, nullptr};
  ASSERT_EQ(ShowMessage(nullptr, nullptr, nullptr, Bars), EFI_SUCCESS);
  std::u16string Expected = u"Erasing" + std::u16string(44, u' ') + u"[" + std::u16string(12, u'*') +
                            std::u16string(13, u' ') + u"]";
  EXPECT_EQ(Trim(Row(0)), Expected);
  EXPECT_EQ(Row(1).substr(51, 27), u"[" + std::u16string(25, u'*') + u"]");
  EXPECT_EQ(Over.Percent, 150);  // the text front end does not write it back
  // A hidden-character count beyond the row: asterisks up to column 79 only.
  mHiddenCharacterCount = 200;
  ASSERT_EQ(DrawMessage(nullptr, nullptr, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Row(10), std::u16string(80, u'*'));
  mHiddenCharacterCount = 0;
  ASSERT_EQ(ShowMessage(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trim(Row(10)), u"");
}

TEST_F(DialogTest, TextColumnsStartAfterTheLeftColumnAndStopAtTheRowEnd) {
  Text();
  Lines Left({u"Model", u"Serial number"});
  Lines Right({u"Desk", u"ABC123"});
  Lines Trailer({u"Press a key"});
  ASSERT_EQ(ShowColumns(nullptr, nullptr, Left.List(), Right.List(), Trailer.List(), 0, 0, 0), EFI_SUCCESS);
  // w = 12 (last letter of "Serial number"), right column from 17.
  EXPECT_EQ(Trim(Row(0)), u"Model            Desk");
  EXPECT_EQ(Trim(Row(1)), u"Serial number    ABC123");
  EXPECT_EQ(Trim(Row(2)), u"Press a key");
  // A left column 76 wide: the right column would start at 81 and is not shown.
  Lines Wide({std::u16string(76, u'w')});
  Lines Far({u"cutting"});
  ASSERT_EQ(ShowColumns(nullptr, nullptr, Wide.List(), Far.List(), nullptr, 0, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Trim(Row(0)), std::u16string(76, u'w'));
  // 73 wide: the right column starts at 77 and is cut at the row's end.
  Lines Narrower({std::u16string(73, u'n')});
  ASSERT_EQ(ShowColumns(nullptr, nullptr, Narrower.List(), Far.List(), nullptr, 0, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Row(0).substr(76), u" cut");
}

TEST_F(DialogTest, GraphicsProgressIsWrittenBackAndTheMessageStays) {
  Start();
  PROGRESS_LINE Over = {0, const_cast<CHAR16 *>(u"Copy"), 150};
  PROGRESS_LINE *Bars[] = {&Over, nullptr};
  Lines Text({u"Working"});
  UINT64 Blts = Con->BltCount();
  ASSERT_EQ(ShowMessage(const_cast<CHAR16 *>(u"Busy"), nullptr, Text.List(), Bars), EFI_SUCCESS);
  EXPECT_EQ(Over.Percent, 100);
  EXPECT_GT(Con->BltCount(), Blts);
  EXPECT_FALSE(UiActive());  // messages do not touch the flag
}

TEST_F(DialogTest, MessageAndWaitEndsOnEscAndOnTheEscButton) {
  Start();
  Lines Text({u"Read this"});
  Esc(5);
  EXPECT_EQ(ShowMessageAndWait(const_cast<CHAR16 *>(u"Note"), nullptr, Text.List(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Con->PendingKeys(), 0u);
  MouseTo(5, 56, 208, true);
  Mouse(10, 0, 0, false);
  EXPECT_EQ(ShowMessageAndWait(nullptr, nullptr, Text.List(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(mPointerActive);
}

TEST_F(DialogTest, TextMessageAndWaitEndsOnEnter) {
  Text();
  Lines Text({u"Read this"});
  Lines Trailer({u"Enter to go on"});
  Enter(5);
  EXPECT_EQ(ShowMessageAndWait(const_cast<CHAR16 *>(u"Note"), nullptr, Text.List(), nullptr, Trailer.List()),
            EFI_SUCCESS);
  EXPECT_EQ(Trim(Row(2)), u"Read this");
  EXPECT_EQ(Trim(Row(3)), u"Enter to go on");
  EXPECT_EQ(GetFormTextRows(), nullptr);  // no form set is loaded yet
}
