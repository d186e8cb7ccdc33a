/*
 * Runs the early module's entry point, linked into the test, on a simulated machine and checks the
 * PCD values its hooks leave behind. A test boots with a chosen board, runs the entry, which
 * publishes the hook list and the dispatcher's address, and then calls the dispatcher through that
 * address. The order matters, since Boot replaces the machine and the dispatcher clears the list
 * once it has run.
 */
#include "BoardHooksFixture.h"

#include <Library/PchAccessLib.h>

EFI_STATUS EFIAPI BoardHooksEarlyEntry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **);
EFI_STATUS EFIAPI RegisterBoardHookTable(BOARD_HOOK_ENTRY *Table, UINTN Slot);

namespace {

using Early = BoardHooksFixture;

TEST_F(Early, SpdAddressesFollowTheBoard) {
  struct Case { UINT16 Board; UINT8 Spd[4]; } const Cases[] = {
      {0x01, {0xA2, 0xA0, 0xA2, 0xA0}}, {0x02, {0xA0, 0xA2, 0xA4, 0xA6}}, {0x1A, {0xA2, 0xA0, 0xA2, 0xA0}}};
  for (const Case &C : Cases) {
    Boot("default", BOARD_ID_RECORD{C.Board, 0});
    RunEntry(BoardHooksEarlyEntry);
    EXPECT_EQ(Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
    // Tokens 115 to 118 take the four addresses in order, so board 0x02 ends with 0xA6 in 118.
    for (int I = 0; I < 4; I++) EXPECT_EQ(Value(115 + I), C.Spd[I]) << "board " << C.Board;
    EXPECT_EQ(FailedWrites(), 0u) << "every write uses the token's own type";
  }
}

TEST_F(Early, UnknownBoardGetsDefaultsAndTheListIsClearedAfterDispatch) {
  Boot("default", std::nullopt);  // no board-id record: any board
  RunEntry(BoardHooksEarlyEntry);
  EXPECT_NE(Value(PCD_BOARD_HOOK_TABLE_LIST), 0u);
  EXPECT_EQ(Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
  for (UINTN T = 169; T <= 194; T++) EXPECT_EQ(Value(T), 9u);
  EXPECT_EQ(Value(34), 61u);
  EXPECT_EQ(Value(36), 61u);
  // Asks whether a write happened, because a value of zero would not tell an untouched token from
  // one set to zero.
  EXPECT_FALSE(Written(21));
  EXPECT_FALSE(Written(70));
  EXPECT_EQ(Value(201), 0xFFu);
  EXPECT_EQ(Value(PCD_BOARD_HOOK_TABLE_LIST), 0u);
  // Lanes 0-9 configured from context byte 2 = 2.
  EXPECT_EQ(Value(153), 0x01020007u);
  // Lane 0 is token 153, so lanes 0-9 end at 162, and 163 must stay untouched.
  EXPECT_EQ(Value(163), 0u);
  Pcd().ClearWrites();
  EXPECT_EQ(Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
  EXPECT_TRUE(Pcd().Writes().empty()) << "a second dispatch finds no list";
}

TEST_F(Early, NullContextRunsNothing) {
  Boot("default", BOARD_ID_RECORD{0x04, 0});
  RunEntry(BoardHooksEarlyEntry);
  // The entry itself writes PCDs, so its records are dropped before the check that a refused
  // dispatch writes none.
  Pcd().ClearWrites();
  EXPECT_EQ(Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Pcd().Writes().empty());
}

TEST_F(Early, Board42TablesDependOnHubGeneration) {
  Boot("default", BOARD_ID_RECORD{0x42, 0});
  RunEntry(BoardHooksEarlyEntry);
  Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context);
  EXPECT_EQ(Table(29), nullptr);
  EXPECT_EQ(Value(30), 0u);
  EXPECT_EQ(Value(32), 64u);
  EXPECT_TRUE(Value(203));
}

// A machine of its own: the hub library keeps the generation it found for the
// life of its load.
TEST_F(Early, Board42OnTheLowPowerHubKeepsItsFirstTable) {
  Boot("lowpower", BOARD_ID_RECORD{0x42, 0});
  RunEntry(BoardHooksEarlyEntry);
  Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context);
  UINT32 Generation = 0;
  M->RunBoot([&] { Generation = GetPchGeneration(); });
  // Only the second generation drops the first table.
  EXPECT_EQ(Table(29) == nullptr, Generation == 2);
  EXPECT_EQ(Value(30), Generation == 2 ? 0u : 56u);
}

TEST_F(Early, Board45RunsAnyBoardThenHook44ThenHook45) {
  Boot("default", BOARD_ID_RECORD{0x45, 0});
  RunEntry(BoardHooksEarlyEntry);
  Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context);
  EXPECT_EQ(Value(252), 1u);
  EXPECT_EQ(Value(30), 63u);
  EXPECT_EQ(Value(70), 1u);
  EXPECT_EQ(Value(119), 2u);
  EXPECT_FALSE(Value(198));
}

TEST_F(Early, Board04HookOverridesAnyBoardValues) {
  Boot("default", BOARD_ID_RECORD{0x04, 0});
  RunEntry(BoardHooksEarlyEntry);
  Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context);
  // The unknown board leaves 0xFF in this token, so a board-specific write must have come last.
  EXPECT_EQ(Value(201), 0x00000B0000000001ULL);
  EXPECT_EQ(Value(161), 0x01020507u);
  EXPECT_EQ(Value(112), 8u);
  EXPECT_EQ(Value(22), 38u);
  EXPECT_EQ(Value(115), 0xA2u);
}

TEST_F(Early, AppendingBeyondTheListFails) {
  Boot("default", std::nullopt);
  // A single all-zero entry is just the terminator, which makes this a table without hooks.
  static BOARD_HOOK_ENTRY End[1] = {};
  EFI_STATUS Last = EFI_SUCCESS;
  M->RunBoot([&] {
    // Slots 0 and 1 are not given out by appending, so 14 of the 16 slots are free. A failed
    // assertion leaves only the lambda, with Last still at success, so the check below fails too.
    for (int I = 0; I < 14; I++) ASSERT_EQ(RegisterBoardHookTable(End, BOARD_HOOK_SLOT_APPEND), EFI_SUCCESS);
    Last = RegisterBoardHookTable(End, BOARD_HOOK_SLOT_APPEND);
  });
  EXPECT_EQ(Last, EFI_OUT_OF_RESOURCES);
}

}  // namespace
