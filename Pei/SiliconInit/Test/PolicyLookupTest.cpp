// LookupPolicyBlock over well-formed and damaged tables.
#include "SiliconInitFixture.h"

namespace {

using Host::PolicyTableBuilder;

EFI_GUID kA = {0x1111AAAA, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
EFI_GUID kB = {0x2222BBBB, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
EFI_GUID kC = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

void *Lookup(std::vector<uint8_t> &Table, EFI_GUID &Guid, EFI_STATUS *Status) {
  void *Block = reinterpret_cast<void *>(0x1234);
  *Status = LookupPolicyBlock(Table.data(), &Guid, &Block);
  return Block;
}

TEST(PolicyLookupTest, FindsBlocksInTableOrder) {
  PolicyTableBuilder B;
  B.Add(kA, 40).Add(kB, 64).Add(kB, 32);
  auto Table = B.Build();
  EFI_STATUS Status;
  EXPECT_EQ(Lookup(Table, kA, &Status), Table.data() + B.BlockOffset(0));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Lookup(Table, kB, &Status), Table.data() + B.BlockOffset(1));  // the first of two
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Lookup(Table, kC, &Status), reinterpret_cast<void *>(0x1234));  // untouched
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST(PolicyLookupTest, DamagedTablesAreNeverReadPastTheirStatedSize) {
  struct Case {
    const char *Name;
    PolicyTableBuilder Builder;
    EFI_GUID *Guid;
    EFI_STATUS Status;
  };
  std::vector<Case> Cases;
  Cases.push_back({"zero blocks", PolicyTableBuilder().Add(kA).StatedCount(0), &kA, EFI_NOT_FOUND});
  // Stated size ends inside the second block: that block and later ones are not examined.
  Cases.push_back({"size ends in block list", PolicyTableBuilder().Add(kA, 40).Add(kB, 40).Add(kC, 40).StatedSize(36 + 40 + 20),
                   &kB, EFI_NOT_FOUND});
  Cases.push_back({"first block still found", PolicyTableBuilder().Add(kA, 40).Add(kB, 40).StatedSize(36 + 40 + 20),
                   &kA, EFI_SUCCESS});
  // A header that starts exactly at the table's end is outside it.
  Cases.push_back({"header at the end", PolicyTableBuilder().Add(kA, 40).Add(kB, 40).StatedSize(36 + 40),
                   &kB, EFI_NOT_FOUND});
  // A header that starts inside but whose GUID lies past the end.
  Cases.push_back({"header straddles the end", PolicyTableBuilder().Add(kA, 40).Add(kB, 40).StatedSize(36 + 40 + 12),
                   &kB, EFI_NOT_FOUND});
  // A block whose stated size reaches past the table.
  Cases.push_back({"block longer than table", PolicyTableBuilder().Add(kA, 40).Add(kB, 40).StatedSize(36 + 40 + 30),
                   &kB, EFI_NOT_FOUND});
  Cases.push_back({"count beyond blocks", PolicyTableBuilder().Add(kA, 40).StatedCount(5), &kC, EFI_NOT_FOUND});
  for (auto &C : Cases) {
    auto Table = C.Builder.Build();
    Table.resize(Table.size() + 64, 0xEE);  // bytes past the stated size must not matter
    EFI_STATUS Status;
    Lookup(Table, *C.Guid, &Status);
    EXPECT_EQ(Status, C.Status) << C.Name;
  }
}

TEST(PolicyLookupTest, BlockSizeBelowItsHeaderEndsTheWalk) {
  PolicyTableBuilder B;
  B.Add(kA, 40).Add(kB, 40);
  auto Table = B.Build();
  uint16_t Zero = 0;
  std::memcpy(&Table[B.BlockOffset(0) + 2], &Zero, 2);  // would re-examine block 0 for ever
  EFI_STATUS Status;
  Lookup(Table, kB, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

}  // namespace
