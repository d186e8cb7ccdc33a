/*
 * Runs the late module's entry point and dispatcher alone, without the early module, and checks
 * the tables and values written for single boards. Some results also depend on boot mode and the
 * "Setup" variable, so those tests store the variable after Boot and before the code that reads
 * it. A callback published through a PCD is called directly, since the dispatch only registers it.
 */
#include "BoardHooksFixture.h"

EFI_STATUS EFIAPI BoardHooksLateEntry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **);

namespace {

using Late = BoardHooksFixture;

// Unlisted bytes are 1, not 0, so a test names just the bytes it wants different. Offsets must lie
// below SETUP_VARIABLE_SIZE.
std::vector<UINT8> SetupBytes(std::initializer_list<std::pair<UINTN, UINT8>> Values) {
  std::vector<UINT8> B(SETUP_VARIABLE_SIZE, 1);
  for (auto [Offset, V] : Values) B[Offset] = V;
  return B;
}

TEST_F(Late, VerbHeadersCarryTheirCount) {
  Boot("default", BOARD_ID_RECORD{0x0A, 0});
  RunEntry(BoardHooksLateEntry);
  EXPECT_EQ(Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
  auto *Header = static_cast<HDA_VERB_TABLE_HEADER *>(Table(41));
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Header->VendorId, 0x10EC);
  EXPECT_EQ(Header->Reserved, 0xFFFF);
  EXPECT_EQ(Header->VerbCount, 156);
  EXPECT_EQ(static_cast<HDA_VERB_TABLE_HEADER *>(Table(44))->VerbCount, 62);
  EXPECT_EQ(static_cast<HDA_VERB_TABLE_HEADER *>(Table(47))->VerbCount, 14);
  EXPECT_EQ(Value(49), 151u);
  EXPECT_EQ(Value(38), 35u);
  EXPECT_TRUE(Value(63));
  EXPECT_EQ(FailedWrites(), 0u);
  // The late dispatcher leaves the list.
  EXPECT_NE(Value(PCD_BOARD_HOOK_TABLE_LIST), 0u);
}

TEST_F(Late, Boards01And02LeaveTheMainGpioTable) {
  for (UINT16 Board : {0x01, 0x02}) {
    Boot("default", BOARD_ID_RECORD{Board, 0});
    RunEntry(BoardHooksLateEntry);
    Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context);
    // Checks for the absence of a write, since a value of zero could also have been written.
    EXPECT_FALSE(Written(48));
    EXPECT_FALSE(Written(49));
  }
}

TEST_F(Late, Board20WakePadAndCallback) {
  Boot("lowpower", BOARD_ID_RECORD{0x20, 0});
  RunEntry(BoardHooksLateEntry);
  Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context);
  EXPECT_EQ(Value(204), 0x100u);
  EXPECT_EQ(Value(208), 0x02010000u);
  EXPECT_EQ(Value(218), 0x02040017u);
  EXPECT_EQ(Value(221), 0x3735455Fu);
  EXPECT_EQ(Value(222), 0x188Au);
  EXPECT_EQ(Value(224), 0x57u);
  EXPECT_EQ(Value(258), 3u);
  // Token 257 holds the callback as a 32-bit address, which has to be converted back before the
  // call.
  auto Callback = reinterpret_cast<BOARD_LATE_CALLBACK>(Addr32ToPtr(static_cast<UINT32>(Value(257))));

  EFI_STATUS Status = EFI_ABORTED;
  M->RunBoot([&] { Status = Callback(); });
  EXPECT_EQ(Status, EFI_NOT_FOUND) << "no Setup variable: nothing changes";

  // Stored only after the dispatch, which shows that the callback reads the variable when it is
  // called.
  SetSetup(SetupBytes({{0x2C4, 0}, {0x2C5, 1}, {0x4B8, 0}}));
  M->RunBoot([&] { Status = Callback(); });
  EXPECT_EQ(Status, EFI_SUCCESS);
}

TEST_F(Late, Board07Revision07Table58DependsOnS3AndSetup) {
  struct Case { EFI_BOOT_MODE Mode; bool HasSetup; UINT8 Byte; bool Written; EFI_STATUS Status; } const Cases[] = {
      {BOOT_ON_S3_RESUME, true, 0, false, EFI_SUCCESS},
      {BOOT_ON_S3_RESUME, true, 1, true, EFI_SUCCESS},
      {BOOT_WITH_FULL_CONFIGURATION, true, 0, true, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    Boot("default", BOARD_ID_RECORD{0x07, 0x07}, C.Mode);
    if (C.HasSetup) SetSetup(SetupBytes({{0x524, C.Byte}}));
    RunEntry(BoardHooksLateEntry);
    EXPECT_EQ(Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context), C.Status);
    // Only S3 resume with byte 0x524 at zero suppresses the write; a full boot writes token 58
    // even with that byte at zero.
    EXPECT_EQ(Written(58), C.Written) << "mode " << C.Mode << " byte " << int(C.Byte);
    EXPECT_EQ(Value(298), 0x0200000Cu);
    EXPECT_EQ(Value(299), 0x0204000Cu);
    EXPECT_EQ(Value(249), 1u);
  }
}

TEST_F(Late, Board07WithoutSetupReturnsTheFailure) {
  Boot("default", BOARD_ID_RECORD{0x07, 0x07});
  RunEntry(BoardHooksLateEntry);
  EXPECT_EQ(Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context), EFI_NOT_FOUND);
  EXPECT_FALSE(Written(69) && Value(69) && Written(298));
  // The failed variable read stops the board's work before token 298, which the successful cases
  // above do set.
  EXPECT_FALSE(Written(298));
}

}  // namespace
