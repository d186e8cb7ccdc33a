// The graphics services driven as ACPI code, the video BIOS and the graphics
// driver would: the start signal, mailbox functions, the panel-state and
// video BIOS SMIs, the backlight level in CMOS and the factory flags.
#include "GraphicsFixture.h"

#include <Guid/EventGroup.h>
#include <Protocol/SmmSwDispatch2.h>

#include <cstring>

namespace {

using CallList = std::vector<Host::GraphicsServiceCall>;

// ---- the start signal ----

TEST_F(GraphicsSmmTest, StartSignalMarksTheRecordAndWakesTheHandlers) {
  // Load comes first because it registers the handler for SMI 0x63, which Start then raises.
  Load();
  Start();
  EXPECT_TRUE(Started());
  EXPECT_EQ(Record[GRAPHICS_RECORD_STARTED], 1);
  // The mailbox command is registered by the ready event, so one handler here shows that the
  // notification ran.
  EXPECT_EQ(Host::Settings().MailboxHandlers.size(), 1u);
  // The factory flags exist from now on, as one byte 0.
  EXPECT_EQ(*Var(u"GfxFactoryConfigFlags", gFactoryDataVariableGuid), Bytes{0});
  EXPECT_NE(Smm<GFX_FACTORY_FLAGS_PROTOCOL>(gGfxFactoryFlagsProtocolGuid), nullptr);
}

TEST_F(GraphicsSmmTest, TheGraphicsDriverRaisesTheStartSignalAtEndOfDxe) {
  Load();
  Nvs = Host::InstallPlatformNvsMailbox(*Dxe);
  // With true as the last argument, the signal comes from the end-of-DXE event below and the test
  // raises no SMI itself.
  Record = Host::InstallGraphicsBootRecord(*Dxe, {}, true);
  EXPECT_FALSE(Started());
  Dxe->SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_TRUE(Started());
}

TEST_F(GraphicsSmmTest, StartSignalActsOnceAndNeverAfterExitBootServices) {
  Load();
  Nvs = Host::InstallPlatformNvsMailbox(*Dxe);
  Record = Host::InstallGraphicsBootRecord(*Dxe, {}, false);
  // Both records are in place, so the refusal can come from the ExitBootServices note alone.
  Core->SignalExitBootServices();
  SoftwareSmi(0x63);
  EXPECT_FALSE(Started());
  EXPECT_EQ(Record[GRAPHICS_RECORD_STARTED], 0);
}

TEST_F(GraphicsSmmTest, ASecondStartSignalDoesNothing) {
  Load();
  Start();
  // Clearing the byte makes a second run visible, since a handler that acted again would set it
  // back to 1.
  Record[GRAPHICS_RECORD_STARTED] = 0;
  SoftwareSmi(0x63);
  EXPECT_EQ(Record[GRAPHICS_RECORD_STARTED], 0);
  EXPECT_EQ(Host::Settings().MailboxHandlers.size(), 1u);
}

TEST_F(GraphicsSmmTest, RecordsInSmramAreNotTaken) {
  Load();
  Nvs = Host::InstallPlatformNvsMailbox(*Dxe);
  Record = Host::InstallGraphicsBootRecord(*Dxe, {}, false);
  // The record's brightness pointer aimed into SMRAM.
  void *Inside = reinterpret_cast<void *>(uintptr_t(Core->Smram().Base()) + 0x100);
  // The brightness pointer is the first field of the record. The mailbox and the record stay
  // outside SMRAM, so it is the third range check that refuses the start.
  std::memcpy(Record, &Inside, sizeof(Inside));
  SoftwareSmi(0x63);
  EXPECT_FALSE(Started());
  EXPECT_EQ(Record[GRAPHICS_RECORD_STARTED], 0);
}

TEST_F(GraphicsSmmTest, AStartSignalAfterTheLockLeavesTheSoftwareSmisUnregistered) {
  Load();
  Core->SignalReadyToLock();
  Start();
  EXPECT_TRUE(Started());  // the start itself was registered before the lock
  SetCmos(0x17, 3);
  SoftwareSmi(0x61);
  EXPECT_TRUE(Calls().empty());  // the dispatcher refused 0x61 and 0x62 after the lock
}

// ---- mailbox functions ----

struct MailboxCase {
  const char *Name;
  uint32_t Function;
  uint32_t Argument;
  // The service calls in the order they must occur, each as a slot number and the value passed.
  CallList Expected;
  friend void PrintTo(const MailboxCase &C, std::ostream *Os) { *Os << C.Name; }
};

class MailboxFunctionTest : public GraphicsSmmTest, public ::testing::WithParamInterface<MailboxCase> {};

// Runs one mailbox function for each case and checks the service calls and the completed mailbox
// together.
TEST_P(MailboxFunctionTest, CallsTheServiceAndCompletesTheMailbox) {
  const auto &C = GetParam();
  Load();
  Start();
  // Functions 5 and 8 set the brightness only if the device decodes memory and I/O; function 4
  // does not ask.
  IgdUsable();
  // Index 4 is level 50 in the default table, which is the value that function 5 with argument 1
  // must restore.
  SetCmos(0x17, 4);
  uint16_t V398 = 0x0321;
  std::memcpy(Record + GRAPHICS_RECORD_VALUE_398, &V398, 2);
  // Two different patterns show that the words at 17 and 21 come back unchanged and are not
  // exchanged.
  uint32_t Field17 = 0x11111111, Field21 = 0x22222222;
  std::memcpy(Nvs + 17, &Field17, 4);
  std::memcpy(Nvs + 21, &Field21, 4);
  MailboxCommand(C.Function, C.Argument);
  EXPECT_EQ(Calls(), C.Expected);
  EXPECT_EQ(Nvs32(9), 0xA5A5A5A5u);  // completion: the value of offset 5
  EXPECT_EQ(Nvs32(13), C.Argument);
  EXPECT_EQ(Nvs32(17), Field17);
  EXPECT_EQ(Nvs32(21), Field21);
}

// Default table: levels 5, 10, 20, 35, 50, 70, 90, 120, 160, 200, 255 for indexes 0-10.
INSTANTIATE_TEST_SUITE_P(
    Functions, MailboxFunctionTest,
    ::testing::Values(MailboxCase{"F0", 0, 3, {}},
                      MailboxCase{"F1", 1, 0, {{5, 0x0321}}},
                      MailboxCase{"F2", 2, 0, {{4, 0}, {3, 0}}},
                      MailboxCase{"F3", 3, 0, {}},
                      MailboxCase{"F4", 4, 0x0102, {{2, 20}}},
                      MailboxCase{"F4IndexAboveTen", 4, 0x0B, {}},
                      MailboxCase{"F5", 5, 1, {{7, 0}, {2, 50}}},
                      MailboxCase{"F5NoRestore", 5, 0, {{7, 0}}},
                      MailboxCase{"F6", 6, 0, {{8, 0}}},
                      MailboxCase{"F7", 7, 0x1234, {{10, 0x12}}},
                      MailboxCase{"F8", 8, 6, {{2, 90}}},
                      MailboxCase{"F8IndexAboveTen", 8, 0xFF, {}},
                      MailboxCase{"F9", 9, 0, {}},
                      MailboxCase{"F10", 10, 0, {}},
                      MailboxCase{"F15", 15, 0, {}},
                      MailboxCase{"HighBitsIgnored", 0xF1, 0, {{5, 0x0321}}}),
    [](const ::testing::TestParamInfo<MailboxCase> &Info) { return std::string(Info.param.Name); });

TEST_F(GraphicsSmmTest, MailboxFunctionsUpdateTheRecordAndTheServiceData) {
  Load();
  Start();
  // Bit 7 of the EC's panel register means off, so PanelOn has to become 0.
  Board.Ec->SetMailboxRegister(EC_MAILBOX_REG_PANEL, 0x80);  // panel off
  MailboxCommand(2, 0);
  EXPECT_EQ(Record16(392), 0x1234);
  EXPECT_EQ(Record16(394), 0x5678);
  EXPECT_EQ(Service().PanelOn, 0);
  MailboxCommand(7, 0xABCD);
  EXPECT_EQ(Service().Data88, 0xCD);
  EXPECT_EQ(Service().Data89, 0xAB);
  // A non-zero start value makes the clearing by function 6 visible.
  Service().Data79 = 9;
  MailboxCommand(6, 0);
  EXPECT_EQ(Service().Data79, 0);
}

TEST_F(GraphicsSmmTest, SetBacklightIndexKeepsItInCmosUnderTheChecksum) {
  Load();
  Start();
  // IgdUsable is not called here, so the index has to be stored although no brightness can be set.
  MailboxCommand(8, 7);
  EXPECT_EQ(Cmos(0x17), 7);
  EXPECT_EQ(Record[GRAPHICS_RECORD_BACKLIGHT], 7);
  // Byte 0x5E is the high half of the sum and 0x5F the low half.
  EXPECT_EQ(uint16_t(Cmos(0x5E) << 8 | Cmos(0x5F)), CmosSum());
  EXPECT_TRUE(Calls().empty());  // the device does not decode: no brightness call
}

TEST_F(GraphicsSmmTest, InAcpiModeTheOsOwnsTheBacklight) {
  Load();
  Start();
  // One of the two bits in the mask 0x44 is enough to give the backlight to the OS.
  Record[GRAPHICS_RECORD_STARTED] = 0x04;
  // SCI enable is the second condition; without it the index would be stored as in the test above.
  M->router().IoWrite(0x1804, 2, M->router().IoRead(0x1804, 2) | 1);  // SCI_EN
  SetCmos(0x17, 2);
  MailboxCommand(8, 7);
  EXPECT_EQ(Nvs[25], 0xFF);
  EXPECT_NE(M->router().IoRead(0x1840, 4) & (1u << 17), 0u);
  // The index asked for was 7, so the old 2 shows that CMOS was left to the OS.
  EXPECT_EQ(Cmos(0x17), 2);
  EXPECT_EQ(Record[GRAPHICS_RECORD_BACKLIGHT], 0);
}

TEST_F(GraphicsSmmTest, IndirectTablesMapTheIndexFirst) {
  Load();
  Host::BrightnessTable Table;
  Table.Indirect = true;
  // The map is reversed: index 1 becomes 9, and level 9 of the default list is 200. Without the
  // map the result would be 10.
  Table.Map = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  Start(Table);
  IgdUsable();
  MailboxCommand(4, 1);
  EXPECT_EQ(Calls(), (CallList{{2, 200}}));
}

TEST_F(GraphicsSmmTest, WithoutTheServiceOnlyTheCompletionIsWritten) {
  // The steps of Load are repeated by hand because Load would install the graphics service.
  Dxe->InstallConfigurationTable(&gEfiHobListGuid, Host::BuildSettingHobs(std::nullopt, std::nullopt));
  Host::InstallSettingsService(*Core);
  Host::InstallSmmMailboxCommand(*Core);
  ASSERT_EQ(Enter(GraphicsSettingEntry), EFI_SUCCESS);
  Start();
  MailboxCommand(8, 7);
  EXPECT_EQ(Nvs32(9), 0xA5A5A5A5u);
  // The requested index 7 was not stored, so the function itself did not run.
  EXPECT_EQ(Cmos(0x17), 0);
}

// ---- panel-state SMI ----

TEST_F(GraphicsSmmTest, PanelStateRepairsABacklightIndexOutOfRange) {
  Load();
  Start();
  // 14 lies above the limit of 10, so the handler must store 10 and put 5 in the companion byte.
  SetCmos(0x17, 14);
  Board.Ec->SetMailboxRegister(EC_MAILBOX_REG_PANEL, 0x00);
  Service().Data79 = 3;
  SoftwareSmi(0x61);
  EXPECT_EQ(Cmos(0x17), 10);
  EXPECT_EQ(Cmos(0x19), 5);
  EXPECT_EQ(uint16_t(Cmos(0x5E) << 8 | Cmos(0x5F)), CmosSum());
  EXPECT_EQ(Record[GRAPHICS_RECORD_BACKLIGHT], 10);
  EXPECT_EQ(Service().PanelOn, 1);
  EXPECT_EQ(Service().Data79, 0);
  // Slot 0 is PanelState with panel on. No brightness call follows, as this SMI just records the
  // level.
  EXPECT_EQ(Calls(), (CallList{{0, 1}}));
}

// ---- video BIOS SMI ----

class VideoBiosTest : public GraphicsSmmTest {
protected:
  // The upper half of RAX is filled with ones to set it apart from the 32-bit value that the
  // handler reads and writes.
  void Regs(uint32_t Cpu, uint32_t Eax, uint32_t Ebx, uint32_t Ecx, uint32_t Edx) {
    Core->SetSaveStateRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xFFFFFFFF00000000ull | Eax);
    Core->SetSaveStateRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, Ebx);
    Core->SetSaveStateRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RCX, Ecx);
    Core->SetSaveStateRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RDX, Edx);
  }
  uint32_t Reg(uint32_t Cpu, EFI_SMM_SAVE_STATE_REGISTER R) { return uint32_t(Core->SaveStateRegister(Cpu, R)); }
};

TEST_F(VideoBiosTest, TheHookAnswersInTheLowHalvesOfTheRaisingCpusRegisters) {
  Load();
  Start();
  Host::Settings().VbiosAnswer[0] = 0x004F;
  Host::Settings().VbiosAnswer[1] = 0x1111;
  Host::Settings().VbiosAnswer[2] = 0x2222;
  Host::Settings().VbiosAnswer[3] = 0x3333;
  // CPUs 2 and 0 hold the same function number, so a handler that used the wrong CPU would alter
  // CPU 0 and fail the last check.
  Regs(2, 0x5F140001, 0xAAAA078F, 0xBBBB0000, 0xCCCC0000);
  Regs(0, 0x5F140001, 0, 0, 0);
  Board.Ec->SetMailboxRegister(EC_MAILBOX_REG_PANEL, 0x80);
  // A stale 1 against an EC that reports the panel off shows that the handler asks the EC again.
  Service().PanelOn = 1;
  SoftwareSmi(0x62, 2);
  EXPECT_EQ(Calls(), (CallList{{9, 0x5F14}}));
  EXPECT_EQ(Service().PanelOn, 0);  // refreshed before the hook
  EXPECT_EQ(Service().Data88, 1);
  EXPECT_EQ(Reg(2, EFI_SMM_SAVE_STATE_REGISTER_RAX), 0x5F14004Fu);
  EXPECT_EQ(Reg(2, EFI_SMM_SAVE_STATE_REGISTER_RBX), 0xAAAA1111u);
  EXPECT_EQ(Reg(2, EFI_SMM_SAVE_STATE_REGISTER_RCX), 0xBBBB2222u);
  EXPECT_EQ(Reg(2, EFI_SMM_SAVE_STATE_REGISTER_RDX), 0xCCCC3333u);
  EXPECT_EQ(Reg(0, EFI_SMM_SAVE_STATE_REGISTER_RAX), 0x5F140001u);  // another CPU untouched
}

TEST_F(VideoBiosTest, OtherFunctionsLeaveTheRegistersUnchanged) {
  Load();
  Start();
  // BX holds the panel query, but 0x1234 is neither of the hooked functions, so the query must not
  // be acted on.
  Regs(1, 0x12340062, 0x078F, 3, 4);  // AL: the value written to the SMI port
  SoftwareSmi(0x62, 1);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Reg(1, EFI_SMM_SAVE_STATE_REGISTER_RAX), 0x12340062u);
  EXPECT_EQ(Reg(1, EFI_SMM_SAVE_STATE_REGISTER_RBX), 0x078Fu);
  EXPECT_EQ(Reg(1, EFI_SMM_SAVE_STATE_REGISTER_RDX), 4u);
}

// ---- factory flags ----

TEST_F(GraphicsSmmTest, FactoryFlagsAreKeptAndClearedThroughTheService) {
  // The variable exists before the driver starts, so the start signal has to keep the 7 and not
  // create a 0.
  FactoryVar(u"GfxFactoryConfigFlags", {7});
  Load();
  Start();
  EXPECT_EQ(*Var(u"GfxFactoryConfigFlags", gFactoryDataVariableGuid), Bytes{7});  // not recreated
  auto *Flags = Smm<GFX_FACTORY_FLAGS_PROTOCOL>(gGfxFactoryFlagsProtocolGuid);
  // There is no cached byte to write before ReadAndClear has been called.
  EXPECT_EQ(InSmi([&] { return Flags->WriteBack(nullptr); }), EFI_NOT_READY);
  EXPECT_EQ(InSmi([&] { return Flags->ReadAndClear(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(InSmi([&] { return Flags->Reserved(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(InSmi([&] { return Flags->WriteBack(nullptr); }), EFI_SUCCESS);
  // ReadAndClear zeroed the cached byte after the read, and WriteBack stored that 0 over the 7.
  EXPECT_EQ(*Var(u"GfxFactoryConfigFlags", gFactoryDataVariableGuid), Bytes{0});
}

}  // namespace
