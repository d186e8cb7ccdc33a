// IO-trap dispatch and control: context checks, fixed and shared slots, the
// trapped cycle reaching the covering registration, pause/resume, removal.
#include "Handlers.h"
#include <Register/PchSidebandPorts.h>

namespace {

// The offsets of Bytes that no longer hold what Before kept.
std::vector<size_t> Changed(const uint8_t *Bytes, const std::vector<uint8_t> &Before) {
  std::vector<size_t> Offsets;
  // The length comes from Before, so Bytes has to be at least as long.
  for (size_t I = 0; I < Before.size(); I++) {
    if (Bytes[I] != Before[I]) Offsets.push_back(I);
  }
  return Offsets;
}


// Each test starts with the driver entered and with both the dispatch and the control protocol at
// hand. Low and High show what a registration put into the trap registers.
class IoTrapTest : public ChipsetSmiTest {
protected:
  void SetUp() override {
    ChipsetSmiTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    Trap = Smm<EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL>(gEfiSmmIoTrapDispatch2ProtocolGuid);
    Control = Smm<CHIPSET_IO_TRAP_CONTROL_PROTOCOL>(gChipsetIoTrapControlProtocolGuid);
    ASSERT_TRUE(Trap && Control);
  }
  EFI_STATUS Register(uint16_t Address, uint16_t Length, EFI_SMM_IO_TRAP_DISPATCH_TYPE Type,
                      EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_HANDLE *Handle, uint16_t *Assigned = nullptr) {
    EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context = {Address, Length, Type};
    EFI_STATUS Status = Trap->Register(Trap, Handler, &Context, Handle);
    // Address 0 asks for a dynamic range, and Register writes the chosen address back into the
    // context. It is copied out whatever the status, so it means something only after success.
    if (Assigned) *Assigned = Context.Address;
    return Status;
  }
  // Each slot takes 8 bytes: slot 0 has its low half at 0x1E80 and its high half at 0x1E84, and
  // slot 1 begins at 0x1E88.
  uint32_t Low(uint32_t Slot) { return H->sideband().Get(PchPid::kIoTrap, 0x1E80 + 8 * Slot); }
  uint32_t High(uint32_t Slot) { return H->sideband().Get(PchPid::kIoTrap, 0x1E84 + 8 * Slot); }
  EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *Trap = nullptr;
  CHIPSET_IO_TRAP_CONTROL_PROTOCOL *Control = nullptr;
};

TEST_F(IoTrapTest, ContextsAreCheckedBeforeTheLock) {
  // A length below a dword has to stay within one dword: 3 bytes at 0x61 end at 0x63, but at 0x62
  // they reach 0x64. Longer ranges need a power of two and an address aligned to it, so 8 bytes at
  // 0x64 and a length of 6 both fail. A fixed address needs a nonzero length, 512 is too long, and
  // type 3 lies past ReadWriteTrap.
  struct Case {
    uint16_t Address, Length;
    uint32_t Type;
    EFI_STATUS Expected;
  } Cases[] = {
      {0x61, 3, WriteTrap, EFI_SUCCESS},          {0x62, 3, WriteTrap, EFI_INVALID_PARAMETER},
      {0x64, 8, WriteTrap, EFI_INVALID_PARAMETER}, {0x800, 0, WriteTrap, EFI_INVALID_PARAMETER},
      {0x800, 512, WriteTrap, EFI_INVALID_PARAMETER}, {0x800, 6, WriteTrap, EFI_INVALID_PARAMETER},
      {0x800, 4, 3, EFI_INVALID_PARAMETER},
  };
  for (auto &C : Cases) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Register(C.Address, C.Length, (EFI_SMM_IO_TRAP_DISPATCH_TYPE)C.Type, Record<1, 4>, &Handle), C.Expected)
        << std::hex << C.Address << " " << C.Length;
  }
  Core->SignalReadyToLock();
  EFI_HANDLE Handle = nullptr;
  // The context is checked before the lock, so a bad one gives the same error as before, and only
  // the valid one below is denied.
  EXPECT_EQ(Register(0x62, 3, WriteTrap, Record<1, 4>, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Register(0x900, 4, WriteTrap, Record<1, 4>, &Handle), EFI_ACCESS_DENIED);
}

TEST_F(IoTrapTest, SharedRangeCallsOnlyTheCoveringRegistration) {
  EFI_HANDLE First = nullptr, Second = nullptr;
  uint16_t A = 0, B = 0;
  ASSERT_EQ(Register(0, 4, WriteTrap, Record<1, 4>, &First, &A), EFI_SUCCESS);
  ASSERT_EQ(Register(0, 4, WriteTrap, Record<2, 4>, &Second, &B), EFI_SUCCESS);
  EXPECT_NE(A, 0);
  // The second dynamic registration is placed right behind the first in the range of slot 0, which
  // is why the NVS area checked below holds only A as the base.
  EXPECT_EQ(B, A + 4);
  EXPECT_EQ(Nvs.Area[CHIPSET_NVS_IO_TRAP_ENABLED(0)], 1);
  // The address is stored low byte first, so the two bytes are joined again for the comparison.
  EXPECT_EQ(Nvs.Area[CHIPSET_NVS_IO_TRAP_ADDRESS(0)] | (Nvs.Area[CHIPSET_NVS_IO_TRAP_ADDRESS(0) + 1] << 8), A);
  // Both registrations share one hardware trap, so the driver has to pick the handler from the
  // trapped address: B lies only in the second one's four bytes.
  M->router().IoWrite(B, 4, 0xCAFEF00D);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Name, "H2");
  EXPECT_EQ(gCalls[0].Handle, Second);
  EXPECT_EQ(FromBytes<EFI_SMM_IO_TRAP_CONTEXT>(gCalls[0].Context).WriteData, 0xCAFEF00Du);
  EXPECT_EQ(H->sideband().Get(PchPid::kIoTrap, 0x1E00) & 0xF, 0u);  // status cleared
  // A read of a write trap is dropped.
  M->router().IoRead(A, 4);
  EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(IoTrapTest, RemovingTheLastRegistrationFreesTheDynamicSlot) {
  EFI_HANDLE First = nullptr, Second = nullptr;
  uint16_t A = 0, B = 0;
  ASSERT_EQ(Register(0, 4, ReadWriteTrap, Record<1, 4>, &First, &A), EFI_SUCCESS);
  ASSERT_EQ(Register(0, 4, ReadWriteTrap, Record<2, 4>, &Second, &B), EFI_SUCCESS);
  ASSERT_EQ(Trap->UnRegister(Trap, First), EFI_SUCCESS);
  // Bit 0 of the low register is the trap enable. Clearing it now would silence the second
  // registration.
  EXPECT_NE(Low(0) & 1, 0u);  // the other registration still uses the range
  ASSERT_EQ(Trap->UnRegister(Trap, Second), EFI_SUCCESS);
  EXPECT_EQ(Low(0), 0u);
  EXPECT_EQ(High(0), 0u);
  EXPECT_EQ(H->sideband().Get(PchPid::kDmi, 0x2750), 0u);  // the mirror follows
  EXPECT_EQ(Nvs.Area[CHIPSET_NVS_IO_TRAP_ENABLED(0)], 0);
  // The slot is empty, so this write goes through without an SMI although A was trapped before.
  M->router().IoWrite(A, 4, 1);
  EXPECT_TRUE(gCalls.empty());
  // The range went back to the I/O space: the next dynamic registration gets it again.
  uint16_t Again = 0;
  ASSERT_EQ(Register(0, 4, ReadWriteTrap, Record<3, 4>, &First, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, A);
  // Second was removed before the new registration took the range, and that reuse must not make
  // the old handle valid again.
  EXPECT_EQ(Trap->UnRegister(Trap, Second), EFI_INVALID_PARAMETER);  // a stale handle
}

TEST_F(IoTrapTest, FixedRegistrationPausesAndResumes) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Register(0x880, 4, ReadTrap, Record<1, 4>, &Handle), EFI_SUCCESS);
  // The address 0x880 with the enable in bit 0 gives 0x881.
  EXPECT_EQ(Low(0), 0x881u);
  // Bit 16 marks a read trap, and bits 4 to 7 stand for the four bytes of the dword, all covered
  // here.
  EXPECT_EQ(High(0), (1u << 16) | 0xF0u);
  M->router().IoRead(0x880, 2);
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(Control->Pause(Control, Handle), EFI_SUCCESS);
  // Pausing twice is refused, just as resuming a running trap is below, so a caller can tell that
  // the state did not change.
  EXPECT_EQ(Control->Pause(Control, Handle), EFI_ACCESS_DENIED);
  M->router().IoRead(0x880, 2);
  EXPECT_EQ(gCalls.size(), 1u);
  Core->SignalReadyToLock();  // pause and resume do not care
  // The registration records are in SMRAM, closed outside an SMI now.
  Core->WithSmramOpenForTest([&] {
    EXPECT_EQ(Control->Resume(Control, Handle), EFI_SUCCESS);
    EXPECT_EQ(Control->Resume(Control, Handle), EFI_ACCESS_DENIED);
  });
  // One byte at 0x882 lies within 0x880 to 0x883, so a narrower access at another offset is still
  // trapped after the resume.
  M->router().IoRead(0x882, 1);
  EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(IoTrapTest, SubDwordFixedRegistrationIsRemovedWithItsSlot) {
  EFI_HANDLE Handle = nullptr;
  // The range starts at byte 1 of the dword at 0x8A0 and is two bytes long, so bits 5 and 6 are
  // set, giving 0x60. Bit 16 stays clear for a write trap.
  ASSERT_EQ(Register(0x8A1, 2, WriteTrap, Record<1, 4>, &Handle), EFI_SUCCESS);
  EXPECT_EQ(High(0), 0x60u);  // bytes 1 and 2 of the dword
  M->router().IoWrite(0x8A1, 1, 0x12);
  EXPECT_EQ(gCalls.size(), 1u);
  M->router().IoWrite(0x8A3, 1, 0x12);  // outside the registration's bytes
  EXPECT_EQ(gCalls.size(), 1u);
  ASSERT_EQ(Trap->UnRegister(Trap, Handle), EFI_SUCCESS);
  EXPECT_EQ(Low(0), 0u);
  // Removing the registration takes nothing from the root handler list; the driver's own handler
  // stays.
  EXPECT_EQ(Core->HandlerCount(nullptr), 1u);
}

TEST_F(IoTrapTest, FifthFixedRegistrationFindsNoSlot) {
  EFI_HANDLE Handle = nullptr;
  // The addresses 0x900, 0x910, 0x920 and 0x930 are separate fixed ranges, so each takes a slot of
  // its own and all four are used up.
  for (uint16_t Slot = 0; Slot < 4; Slot++) {
    ASSERT_EQ(Register(0x900 + 0x10 * Slot, 4, WriteTrap, Record<1, 4>, &Handle), EFI_SUCCESS);
  }
  // This context is valid in itself; it fails only because no slot is left.
  EXPECT_EQ(Register(0x980, 4, WriteTrap, Record<1, 4>, &Handle), EFI_OUT_OF_RESOURCES);
}

TEST_F(IoTrapTest, RegistrationsAreKeptInTheBootScript) {
  // The size is taken after the driver entry, so only what the registration adds is counted.
  size_t Before = Core->BootScript().size();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Register(0x8C0, 4, WriteTrap, Record<1, 4>, &Handle), EFI_SUCCESS);
  // Two registers, each written to port 0x89 and its mirror, each a write and a poll.
  EXPECT_EQ(Core->BootScript().size(), Before + 8);
  EXPECT_EQ(Control->Pause(Control, Handle), EFI_SUCCESS);
  // Pausing adds no entries to the script.
  EXPECT_EQ(Core->BootScript().size(), Before + 8);
}

// The chipset NVS area handed over reaching into SMRAM: a dynamic
// registration and its removal write no trap range or enable there.
TEST_F(ChipsetSmiTest, IoTrapLeavesAnNvsAreaInsideSmramAlone) {
  // The test uses ChipsetSmiTest directly, because the area has to be swapped before the driver is
  // entered, and IoTrapTest enters it in SetUp.
  auto *Inside = static_cast<uint8_t *>(Core->Smram().AllocatePool(CHIPSET_NVS_AREA_SIZE));
  ASSERT_NE(Inside, nullptr);
  // With a nonzero fill, a cleared or set enable byte would both show up as a change.
  std::memset(Inside, 0x5A, CHIPSET_NVS_AREA_SIZE);
  const std::vector<uint8_t> Before(Inside, Inside + CHIPSET_NVS_AREA_SIZE);
  CHIPSET_NVS_AREA_PROTOCOL *Area = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gChipsetNvsAreaProtocolGuid, nullptr, (VOID **)&Area), EFI_SUCCESS);
  // The protocol found here is the installed instance, so changing its pointer changes the area
  // that the driver finds at its entry.
  Area->Area = Inside;
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  auto *Trap = Smm<EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL>(gEfiSmmIoTrapDispatch2ProtocolGuid);
  ASSERT_NE(Trap, nullptr);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context = {0, 4, WriteTrap};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Trap->Register(Trap, Record<1, 4>, &Context, &Handle), EFI_SUCCESS);
  EXPECT_NE(Context.Address, 0) << "the trap itself is placed";
  // Dynamic placement works without the NVS area: the trap has an address, yet no byte of the area
  // has changed.
  EXPECT_EQ(Changed(Inside, Before), std::vector<size_t>{});
  ASSERT_EQ(Trap->UnRegister(Trap, Handle), EFI_SUCCESS);
  EXPECT_EQ(Changed(Inside, Before), std::vector<size_t>{});
  // Counting after both the registration and the removal means that a repeated message from either
  // would fail the test.
  size_t Said = 0;
  for (const Host::TraceEvent &E : M->trace().Select({Host::TraceKind::Note}))
    Said += E.Text == "debug console: ChipsetSmiDispatchSmm: the chipset NVS area overlaps SMRAM; left unused";
  EXPECT_EQ(Said, 1u) << "the debug console is told once";
}

}  // namespace
