// The SMI database and the root handler: dispatch order, passes, status
// clearing, EOS, the CMOS index registers, removal during dispatch, the lock.
#include "Handlers.h"
#include <Register/AcpiIoRegs.h>
#include <Register/PmcRegs.h>

namespace {

// Each test starts with the driver entered and both dispatch protocols found. The base SetUp has
// to run first, since Enter needs the booted cores, and a failed ASSERT here keeps the test body
// from running. A test that boots again would have to enter the driver and look up the protocols
// again.
class DatabaseTest : public ChipsetSmiTest {
protected:
  void SetUp() override {
    ChipsetSmiTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    Sw = Smm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(gEfiSmmSwDispatch2ProtocolGuid);
    Button = Smm<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(gEfiSmmPowerButtonDispatch2ProtocolGuid);
    ASSERT_NE(Sw, nullptr);
    ASSERT_NE(Button, nullptr);
  }
  EFI_HANDLE RegisterSw(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, UINTN Value) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value};
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Sw->Register(Sw, Handler, &Context, &Handle), EFI_SUCCESS);
    return Handle;
  }
  EFI_HANDLE RegisterButton(EFI_SMM_HANDLER_ENTRY_POINT2 Handler) {
    // Only the press is registered, not the release; PowerButtonPhaseFollowsTheLevelBit depends on
    // this phase.
    EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context = {EfiPowerButtonEntry};
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Button->Register(Button, Handler, &Context, &Handle), EFI_SUCCESS);
    return Handle;
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw = nullptr;
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *Button = nullptr;
};

TEST_F(DatabaseTest, EntryEnablesSmiAndSetsEos) {
  uint32_t Enable = AcpiRead(AcpiIoRegs::kSmiEnable, 4);
  // Bit 0 is the global SMI enable and bit 1 is EOS; without either one, later SMIs would not
  // arrive.
  EXPECT_EQ(Enable & 0x3, 0x3u) << std::hex << Enable;
  // The driver adds a single root handler, which serves the records of every protocol from the
  // database.
  EXPECT_EQ(Core->HandlerCount(nullptr), 1u);
}

TEST_F(DatabaseTest, SoftwareSmiReachesHandlerWithCpuIndexAndContext) {
  EFI_HANDLE Handle = RegisterSw(Record<1>, 0xF0);
  // The data port is written first, because the write to 0xB2 raises the SMI and the handler reads
  // both ports during it.
  M->router().IoWrite(0xB3, 1, 0x5A);
  SoftwareSmi(0xF0, 2);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Handle, Handle);
  EXPECT_EQ(FromBytes<EFI_SMM_SW_REGISTER_CONTEXT>(gCalls[0].Context).SwSmiInputValue, 0xF0u);
  // The 8-byte CPU index and the two port bytes come to 10, which alignment pads to 16.
  ASSERT_EQ(gCalls[0].Comm.size(), 16u);
  auto Comm = FromBytes<EFI_SMM_SW_CONTEXT>(gCalls[0].Comm);
  EXPECT_EQ(Comm.SwSmiCpuIndex, 2u);
  EXPECT_EQ(Comm.CommandPort, 0xF0);
  EXPECT_EQ(Comm.DataPort, 0x5A);
  // APM status cleared, EOS set again.
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kSmiStatus, 4) & (1u << 5), 0u);
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & 2u, 0u);
}

TEST_F(DatabaseTest, OnlyTheMatchingSoftwareValueRuns) {
  RegisterSw(Record<1>, 0x10);
  RegisterSw(Record<2>, 0x20);
  SoftwareSmi(0x20);
  SoftwareSmi(0x33);  // nobody's
  SoftwareSmi(0x10);
  ASSERT_EQ(gCalls.size(), 2u);
  // Calls follow the order in which the SMIs were raised, not the order of registration, and 0x33
  // leaves no entry at all.
  EXPECT_EQ(gCalls[0].Name, "H2");
  EXPECT_EQ(gCalls[1].Name, "H1");
}

// Holds the SMI count seen by the button handler in [0] and by the software handler in [1]. Equal
// values show that both ran within one SMI.
uint64_t gSmiAtCall[2];
EFI_STATUS EFIAPI NoteSmiButton(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  gSmiAtCall[0] = Host::SmmCore::Get().SmiCount();
  gCalls.push_back({"button", nullptr, {}, {}});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoteSmiSw(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  gSmiAtCall[1] = Host::SmmCore::Get().SmiCount();
  gCalls.push_back({"sw", nullptr, {}, {}});
  return EFI_SUCCESS;
}

TEST_F(DatabaseTest, TwoPendingSourcesAreServedInPassesOfOneSmi) {
  RegisterButton(NoteSmiButton);
  RegisterSw(NoteSmiSw, 0x44);
  // Hold SMIs back while both sources become pending.
  AcpiWrite(AcpiIoRegs::kSmiEnable, 4, AcpiRead(AcpiIoRegs::kSmiEnable, 4) & ~1u);
  // With bit 0 of the SMI enable clear, the button press and the port write only latch their
  // status bits.
  Smi->PressPowerButton();
  SoftwareSmi(0x44);
  EXPECT_TRUE(gCalls.empty());
  // Setting bit 0 again lets the pending SMI fire during this write, so both handlers have run
  // when it returns.
  AcpiWrite(AcpiIoRegs::kSmiEnable, 4, AcpiRead(AcpiIoRegs::kSmiEnable, 4) | 1u);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].Name, "button");  // the earlier registration is found first
  EXPECT_EQ(gCalls[1].Name, "sw");
  EXPECT_EQ(gSmiAtCall[0], gSmiAtCall[1]);
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kPm1Status, 2) & 0x100, 0u);
  // Bit 5 is the software SMI status. Bit 8 sums up the PM1 events, so it drops only once the
  // power button status is cleared as well.
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kSmiStatus, 4) & ((1u << 5) | (1u << 8)), 0u);
}

TEST_F(DatabaseTest, SciRoutedSourceWaitsWhileSciEnabled) {
  RegisterButton(Record<1>);
  AcpiWrite(AcpiIoRegs::kPm1Control, 4, AcpiRead(AcpiIoRegs::kPm1Control, 4) | 1u);  // SCI_EN: the OS owns ACPI events
  Smi->PressPowerButton();
  EXPECT_TRUE(gCalls.empty());
  // The press is still latched, so clearing SCI_EN delivers it without a second press.
  AcpiWrite(AcpiIoRegs::kPm1Control, 4, AcpiRead(AcpiIoRegs::kPm1Control, 4) & ~1u);
  EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(DatabaseTest, PowerButtonPhaseFollowsTheLevelBit) {
  RegisterButton(Record<1>);
  // With bit 9 set, the phase read from the hub is not the registered EfiPowerButtonEntry, so the
  // record is passed over.
  H->pmc().Set(PmcRegs::kGenPmCon1, 4, 1u << 9);
  Smi->PressPowerButton();
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kPm1Status, 2) & 0x100, 0u);  // cleared all the same
  H->pmc().Set(PmcRegs::kGenPmCon1, 4, 0);
  Smi->PressPowerButton();
  EXPECT_EQ(gCalls.size(), 1u);
}

// Leaves both CMOS index ports changed on purpose, so that only the root handler can have put the
// old values back.
EFI_STATUS EFIAPI TouchCmosIndexes(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  Host::Machine::Get().router().IoWrite(0x74, 1, 0x11);
  Host::Machine::Get().router().IoWrite(0x76, 1, 0x22);
  gCalls.push_back({"cmos", nullptr, {}, {}});
  return EFI_SUCCESS;
}

TEST_F(DatabaseTest, CmosIndexRegistersAreRestored) {
  RegisterSw(TouchCmosIndexes, 0x50);
  // These values differ from the 0x11 and 0x22 written by the handler, so a missing restore would
  // show.
  M->router().IoWrite(0x74, 1, 0x05);
  M->router().IoWrite(0x76, 1, 0x06);
  SoftwareSmi(0x50);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(M->router().IoRead(0x74, 1), 0x05u);
  EXPECT_EQ(M->router().IoRead(0x76, 1), 0x06u);
}

TEST_F(DatabaseTest, EmptyDatabaseStillSetsEos) {
  M->router().IoWrite(0x74, 1, 0x07);
  // EOS is cleared first, so finding it set afterwards shows that the root handler set it even
  // with no record to serve.
  AcpiWrite(AcpiIoRegs::kSmiEnable, 4, AcpiRead(AcpiIoRegs::kSmiEnable, 4) & ~2u);
  Core->RaiseSmi({});
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & 2u, 0u);
  EXPECT_EQ(M->router().IoRead(0x74, 1), 0x07u);
}

// A handler that removes its own record and the next one of the same source.
EFI_HANDLE gVictim = nullptr;
// Handlers are plain functions and cannot reach the fixture's members, so the test passes the
// protocol and the victim through globals. Both have to be set before the button is pressed.
EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *gButton = nullptr;
EFI_STATUS EFIAPI RemoveSelfAndNext(EFI_HANDLE Handle, CONST VOID *, VOID *, UINTN *) {
  gCalls.push_back({"remover", Handle, {}, {}});
  // The dispatcher is working on Handle, with gVictim next in line. Once both are gone it may
  // follow neither record, yet it still has to reach the third.
  EXPECT_EQ(gButton->UnRegister(gButton, gVictim), EFI_SUCCESS);
  EXPECT_EQ(gButton->UnRegister(gButton, Handle), EFI_SUCCESS);
  return EFI_SUCCESS;
}

TEST_F(DatabaseTest, HandlerMayRemoveItselfAndTheNextRecord) {
  gButton = Button;
  RegisterButton(RemoveSelfAndNext);
  gVictim = RegisterButton(Record<2>);
  EFI_HANDLE Third = RegisterButton(Record<3>);
  Smi->PressPowerButton();
  // H2 is missing because its record was removed before its turn came, in the same pass over the
  // source's records.
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].Name, "remover");
  EXPECT_EQ(gCalls[1].Name, "H3");
  EXPECT_EQ(gCalls[1].Handle, Third);
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kPm1Status, 2) & 0x100, 0u);
  // The enable stays while the third record uses it.
  EXPECT_NE(AcpiRead(AcpiIoRegs::kPm1Enable, 2) & 0x100, 0u);
}

TEST_F(DatabaseTest, SharedEnableStaysUntilTheLastRecordGoes) {
  EFI_HANDLE A = RegisterSw(Record<1>, 1);
  EFI_HANDLE B = RegisterSw(Record<2>, 2);
  EXPECT_EQ(Sw->UnRegister(Sw, A), EFI_SUCCESS);
  // Bit 5 enables software SMIs for all values at once, so it has to stay set while B is
  // registered, or value 2 would go dead.
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 5), 0u);
  EXPECT_EQ(Sw->UnRegister(Sw, B), EFI_SUCCESS);
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 5), 0u);
}

TEST_F(DatabaseTest, UnRegisterAcceptsOnlyLiveRecordsOfItsOwnProtocol) {
  EFI_HANDLE A = RegisterSw(Record<1>, 1);
  EFI_HANDLE B = RegisterButton(Record<2>);
  // Memory that never was a record has to be refused with an error, not unlinked as if it were
  // one.
  uint8_t Junk[64] = {};
  EXPECT_EQ(Sw->UnRegister(Sw, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sw->UnRegister(Sw, Junk), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sw->UnRegister(Sw, B), EFI_INVALID_PARAMETER);  // the power button's record
  EXPECT_EQ(Sw->UnRegister(Sw, A), EFI_SUCCESS);
  EXPECT_EQ(Sw->UnRegister(Sw, A), EFI_INVALID_PARAMETER);  // already gone
  EXPECT_EQ(Button->UnRegister(Button, B), EFI_SUCCESS);
}

TEST_F(DatabaseTest, AfterReadyToLockRegistrationsAreRefusedAndRecordsKeepWorking) {
  EFI_HANDLE A = RegisterSw(Record<1>, 0x61);
  Core->SignalReadyToLock();
  EFI_SMM_SW_REGISTER_CONTEXT Context = {0x62};
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Sw->Register(Sw, Record<2>, &Context, &Handle), EFI_ACCESS_DENIED);
  // A is a live record, so the lock alone is the reason for this refusal.
  EXPECT_EQ(Sw->UnRegister(Sw, A), EFI_ACCESS_DENIED);
  // The handle is checked before the lock: a null one still gives EFI_INVALID_PARAMETER and not
  // EFI_ACCESS_DENIED.
  EXPECT_EQ(Sw->UnRegister(Sw, nullptr), EFI_INVALID_PARAMETER);
  // The lock freezes the set of records but not the dispatching, so the one registered earlier is
  // still called.
  SoftwareSmi(0x61);
  EXPECT_EQ(CallsNamed("H1"), 1u);
}

}  // namespace
