// The constant platform table as platform code finds it in SMM.
#include <Testing/PlatformSmmFixture.h>

#include <Protocol/PlatformTable2.h>

#include <map>
#include <tuple>

// Enters the table driver, finds its protocol in SMM and walks the rows once, gathering a count
// per group and the rows whose Sub is not zero. Together with the order check, these summaries
// catch most slips in the table without repeating all of its rows here.
EFI_STATUS EFIAPI PlatformTable2Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using PlatformTable2Test = PlatformSmmTest;

TEST_F(PlatformTable2Test, PublishesOneHundredRowsInGroupOrderAndTwoValues) {
  ASSERT_EQ(Enter(PlatformTable2Entry), EFI_SUCCESS);
  auto *Table = Smm<PLATFORM_TABLE2_PROTOCOL>(gPlatformTable2ProtocolGuid);
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(Table->EntryCount, 100u);
  ASSERT_EQ(Table->ValueCount, 2u);
  EXPECT_EQ(Table->Values[0], 0x40000u);
  EXPECT_EQ(Table->Values[1], 0x50000u);

  std::map<uint16_t, int> RowsPerGroup;
  std::vector<std::tuple<uint16_t, uint16_t, uint16_t>> SubRows;
  for (uint64_t I = 0; I < Table->EntryCount; I++) {
    const PLATFORM_TABLE2_ENTRY &E = Table->Entries[I];
    RowsPerGroup[E.Group]++;
    EXPECT_EQ(E.Reserved, 0u);
    if (E.Sub != 0) SubRows.emplace_back(E.Group, E.Item, E.Sub);
    if (I > 0) {
      // Rows ascend by (Group, Item, Sub): a mistyped row breaks the order.
      const PLATFORM_TABLE2_ENTRY &P = Table->Entries[I - 1];
      // Strictly less, so a duplicated row fails as well as a misplaced one.
      EXPECT_LT(std::make_tuple(P.Group, P.Item, P.Sub), std::make_tuple(E.Group, E.Item, E.Sub)) << "row " << I;
    }
  }
  // 15 + 24 + 8 + 38 + 5 + 10 = 100, so a row moved to another group shows even when the total
  // stays right.
  EXPECT_EQ(RowsPerGroup, (std::map<uint16_t, int>{{1, 15}, {2, 24}, {79, 8}, {92, 38}, {93, 5}, {99, 10}}));
  EXPECT_EQ(SubRows, (std::vector<std::tuple<uint16_t, uint16_t, uint16_t>>{
                         {1, 1, 1}, {2, 2, 1}, {2, 5, 1}, {2, 5, 2}, {2, 6, 1}, {92, 0, 1}, {92, 2, 1},
                         {92, 18, 1}, {92, 23, 1}, {92, 34, 1}, {92, 39, 1}, {92, 39, 2}, {93, 24, 1},
                         {99, 13, 1}}));
  // Index 99 is the last row.
  EXPECT_EQ(Table->Entries[99].Group, 99u);
  EXPECT_EQ(Table->Entries[99].Item, 41u);
}

}  // namespace
