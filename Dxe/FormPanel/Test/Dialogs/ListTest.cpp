// The multi-list dialog: one draw per call, pending input taken, the
// caller's index kept and moved; the text front end blocks.
#include "DialogFixture.h"

TEST_F(DialogTest, ListDialogDoesNotBlock) {
  Start();
  Items List({u"Disk 0", u"Disk 1", u"Disk 2", u"Disk 3"});
  UINT16 Index = 1;
  UINT64 Value = 0;
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE), EFI_NOT_STARTED);
  EXPECT_EQ(Index, 1u);
  // Two pending DOWN keys move the index by two in one call.
  Con->QueueKey(Now(), 0x02, 0);
  Con->QueueKey(Now(), 0x02, 0);
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE), EFI_NOT_STARTED);
  EXPECT_EQ(Index, 3u);
  Con->QueueKey(Now(), 0, 0x0D);
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Value, 103u);
  Con->QueueKey(Now(), 0x17, 0);
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE), EFI_ABORTED);
  EXPECT_EQ(Value, DIALOG_VALUE_CANCELLED);
  // An index outside the list would be read on Enter: refused.
  Index = 4;
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, nullptr, nullptr, nullptr, &Index, &Value, FALSE), EFI_ABORTED);
  EXPECT_FALSE(mPointerActive);
}

TEST_F(DialogTest, AListThatCannotBeShownSaysSoAndChoosesNothing) {
  Start();
  Items List({u"Disk 0", u"Disk 1"});
  UINT16 Index = 1;
  UINT64 Value = 7;
  Core->AllocatePoolFailure.FailAll();
  EFI_STATUS Status = ShowListDialog(nullptr, nullptr, nullptr, List.List(), nullptr, &Index, &Value, FALSE);
  Core->AllocatePoolFailure.Clear();
  EXPECT_EQ(mScreen, nullptr);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, DIALOG_VALUE_CANCELLED);
  EXPECT_EQ(Index, 1u);
}

TEST_F(DialogTest, TextListDialogBlocksUntilEnter) {
  Text();
  Items List({u"Disk 0", u"Disk 1"});
  Lines Text({u"Choose a disk"});
  Lines Trailer({u"ESC to cancel"});
  UINT16 Index = 0;
  UINT64 Value = 0;
  Key(50, 0x02);
  Enter(100);
  EXPECT_EQ(ShowListDialog(nullptr, nullptr, Text.List(), List.List(), Trailer.List(), &Index, &Value, FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(Value, 101u);
  EXPECT_EQ(Trim(Row(0)), u"Choose a disk");
  EXPECT_EQ(Trim(Row(1)), u"");
  EXPECT_EQ(Trim(Row(2)), u"ESC to cancel");
  EXPECT_EQ(Trim(Row(4)), u">Disk 1");
}
