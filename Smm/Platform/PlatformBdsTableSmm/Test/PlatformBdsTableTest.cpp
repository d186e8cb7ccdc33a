// The SMM boot table: its defaults and the reset lock as platform code uses them.
#include <Testing/PlatformSmmFixture.h>

#include <Protocol/PlatformBdsTable.h>

#include <cstring>

// Enters the boot table driver for each test, fetches the published table from SMM and calls its
// members as platform code would. The reset lock tests set three hardware registers to known
// values through SetState, call SetResetLock and compare the registers as one LockState. The I/O
// trace shows when a call made no port access at all, which register values alone can't prove.
EFI_STATUS EFIAPI PlatformBdsTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

class PlatformBdsTableTest : public PlatformSmmTest {
protected:
  void SetUp() override {
    PlatformSmmTest::SetUp();
    ASSERT_EQ(Enter(PlatformBdsTableEntry), EFI_SUCCESS);
    Table = Smm<PLATFORM_BDS_TABLE_PROTOCOL>(gPlatformBdsTableProtocolGuid);
    ASSERT_NE(Table, nullptr);
  }
  struct LockState {
    uint8_t A4B, A4C, Global1C;
    bool operator==(const LockState &) const = default;
  };
  // Host registers 0x4B and 0x4C are the ports 0xA4B and 0xA4C that the lock writes.
  LockState State() const { return {Ec->HostRegister(0x4B), Ec->HostRegister(0x4C), Sio->Global(0x1C)}; }
  void SetState(LockState S) {
    Ec->SetHostRegister(0x4B, S.A4B);
    Ec->SetHostRegister(0x4C, S.A4C);
    Sio->SetGlobal(0x1C, S.Global1C);
  }
  PLATFORM_BDS_TABLE_PROTOCOL *Table = nullptr;
};

TEST_F(PlatformBdsTableTest, DefaultsAreHarmlessAndTheDataMembersStayZero) {
  EXPECT_TRUE(Core->Smram().Contains(Table, sizeof(*Table)));
  EXPECT_EQ(Table->CanProcessBootOptions(), FALSE);
  EXPECT_EQ(Table->AfterSetupEntryCheck(), FALSE);
  EXPECT_EQ(Table->ShowMeFirmwareWarnings(), EFI_NOT_FOUND);
  LockState Before = State();
  // Cleared after State() so that the trace holds only what the hooks below do.
  M->trace().Clear();
  Table->RegisterRemoteConsoleNotify();
  Table->BeforeConnect();
  Table->RunRemoteBootRequests();
  Table->RegisterHotkeys();
  Table->ConsoleReady();
  Table->DispatchOptionRoms(TRUE);
  Table->ApplyOptionRomPolicy(TRUE, TRUE);
  Table->PlatformHook1();
  Table->PlatformHook2();
  EXPECT_TRUE(M->trace().Select({Host::TraceKind::Io}).empty());
  EXPECT_EQ(State(), Before);

  // Paths, lists, the hook-set GUID and flags, the data pointer: all zero.
  PLATFORM_BDS_TABLE_PROTOCOL Copy;
  std::memcpy(&Copy, Table, sizeof(Copy));  // padding included: the table was allocated zeroed
  // With the function pointers cleared, every remaining byte must be zero. A member newly set by
  // the entry makes the memcmp fail until it is cleared here too.
  Copy.CanProcessBootOptions = nullptr;
  Copy.RegisterRemoteConsoleNotify = nullptr;
  Copy.BeforeConnect = nullptr;
  Copy.RunRemoteBootRequests = nullptr;
  Copy.RegisterHotkeys = nullptr;
  Copy.ConsoleReady = nullptr;
  Copy.DispatchOptionRoms = nullptr;
  Copy.ApplyOptionRomPolicy = nullptr;
  Copy.AfterSetupEntryCheck = nullptr;
  Copy.ShowMeFirmwareWarnings = nullptr;
  Copy.SetResetLock = nullptr;
  Copy.PlatformHook1 = nullptr;
  Copy.PlatformHook2 = nullptr;
  PLATFORM_BDS_TABLE_PROTOCOL Zero;
  std::memset(&Zero, 0, sizeof(Zero));
  EXPECT_EQ(std::memcmp(&Copy, &Zero, sizeof(Zero)), 0);
  EXPECT_EQ(Table->DescriptionList, nullptr);
  EXPECT_EQ(Table->DrivePortList1, nullptr);
  EXPECT_EQ(Table->DrivePortList2, nullptr);
}

TEST_F(PlatformBdsTableTest, LockSetsTheEcAndSuperIoStateWithoutTouchingTheRuntimeTable) {
  EFI_RESET_SYSTEM ResetBefore = gST->RuntimeServices->ResetSystem;
  SetState({0x00, 0x42, 0x80});
  EXPECT_EQ(Table->SetResetLock(TRUE), EFI_SUCCESS);
  // 0x42 | 0x19 = 0x5B and 0x80 | 0x02 = 0x82: the lock adds its bits and keeps those already set.
  EXPECT_EQ(State(), (LockState{0x0A, 0x5B, 0x82}));
  EXPECT_TRUE(Board.ResetLocked());  // what the platform's reset path honours
  // Outside SMM the runtime reset stays the platform's own (not a function in SMRAM).
  EXPECT_EQ(gST->RuntimeServices->ResetSystem, ResetBefore);
  EXPECT_FALSE(Core->OverlapsSmram(uint64_t(uintptr_t(gST->RuntimeServices->ResetSystem)), 1));

  EXPECT_EQ(Table->SetResetLock(FALSE), EFI_SUCCESS);
  // Unlock does not restore the earlier value: 0x5B & 0x40 = 0x40, so bit 1 of the original 0x42
  // is gone. Register 0x1C loses only bit 1.
  EXPECT_EQ(State(), (LockState{0x00, 0x40, 0x80}));
  EXPECT_FALSE(Board.ResetLocked());
  EXPECT_EQ(gST->RuntimeServices->ResetSystem, ResetBefore);
}

TEST_F(PlatformBdsTableTest, LockTwiceThenUnlockLeavesTheLockOff) {
  SetState({0x00, 0x00, 0x83});
  Table->SetResetLock(TRUE);
  // The driver remembers the lock as a BOOLEAN, not a count, so a single unlock ends both locks.
  Table->SetResetLock(TRUE);
  EXPECT_TRUE(Board.ResetLocked());
  Table->SetResetLock(FALSE);
  // Bit 1 of 0x1C cleared, the other bits kept.
  EXPECT_EQ(State(), (LockState{0x00, 0x00, 0x81}));
  EXPECT_FALSE(Board.ResetLocked());
}

TEST_F(PlatformBdsTableTest, UnlockWithoutAnEarlierLockChangesNothing) {
  // The registers look locked, but this driver did not lock them, so its own flag is FALSE and the
  // unlock must return before any port write.
  SetState({0x0A, 0x5B, 0x83});
  M->trace().Clear();
  EXPECT_EQ(Table->SetResetLock(FALSE), EFI_SUCCESS);
  EXPECT_EQ(State(), (LockState{0x0A, 0x5B, 0x83}));
  EXPECT_TRUE(PortWrites(0xA4B).empty());
  EXPECT_TRUE(PortWrites(0xA4C).empty());
  EXPECT_TRUE(PortWrites(0x2F).empty());
  // A later lock/unlock pair still works.
  Table->SetResetLock(TRUE);
  Table->SetResetLock(FALSE);
  // The lock leaves 0x5B and 0x83 as they are, since its bits are already set; the unlock then
  // gives 0x5B & 0x40 = 0x40 and 0x83 & ~0x02 = 0x81.
  EXPECT_EQ(State(), (LockState{0x00, 0x40, 0x81}));
}

}  // namespace
