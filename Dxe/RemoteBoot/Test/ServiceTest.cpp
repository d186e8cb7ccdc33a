// The remote-management boot service: the entry, the Startup Menu entries,
// the hotkeys (one per boot), the SOL answers, the ASF watchdog messages,
// the control-table walk and the USB admission of the redirected drive.
#include "RemoteBootFixture.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UiSupportLib.h>
#include <Library/ChipsetSmmLib.h>
#include <Protocol/PciIo.h>

#include <functional>
#include <tuple>

namespace RemoteBootTest {
namespace {

using ServiceTest = Fixture;

// Turns a null line into an empty string, so a missing prompt fails the comparison and doesn't
// crash the test.
std::u16string Text(const CHAR16 *S) { return S == nullptr ? u"" : std::u16string(S); }

// Each entry's string id is used twice: it is compared with the entry and then looked up in the
// module's strings, so ids and texts can't drift apart unnoticed.
TEST_F(ServiceTest, EntryInstallsTheServiceBothStartupEntriesAndTheStrings) {
  BuildAndStart();
  ASSERT_NE(Service(), nullptr);
  for (auto [Guid, Id, Text] : {std::tuple{&gStartupMenuEntryF4ProtocolGuid, 2, u"Start Intel® CIRA (F4)"},
                                std::tuple{&gStartupMenuEntryF6ProtocolGuid, 3, u"ME Setup (F6)"}}) {
    STARTUP_MENU_ENTRY_PROTOCOL *E = Entry(*Guid);
    ASSERT_NE(E, nullptr);
    EXPECT_EQ(E->StringId, Id);
    EXPECT_TRUE(CompareGuid(E->PackageList, &gRemoteBootHiiGuid));
    EXPECT_TRUE(E->ExitMenu);
    CHAR16 *S = GetModuleString(EFI_STRING_ID(Id));
    EXPECT_EQ(std::u16string(S), std::u16string(Text));
    // GetModuleString hands out a pool copy that belongs to the caller.
    FreePool(S);
  }
  // No factory flags: F4 offered, the mailbox untouched.
  EXPECT_EQ(Mailbox[PLATFORM_NVS_MAILBOX_ME_FACTORY_FLAGS], 0);
  EXPECT_FALSE(Installed(gFullBootRequiredProtocolGuid));
  EXPECT_FALSE(PcdBool(_PCD_TOKEN_PcdRemoteKeyboardLocked));
}

TEST_F(ServiceTest, EntryRegistersTheUsbAdmissionAndCopiesTheFactoryFlags) {
  Build();
  // The variable, like the keyboard answer below, has to be in place before Start(), whose entry
  // point copies both: the flags to the mailbox and the lock to the PCD.
  PutVar(ME_OPTIONS_FACTORY_FLAGS_NAME, gFactoryDataVariableGuid, {0x5A});
  AnswerAmt(kSlotKeyboardLocked, true);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Filter->Callbacks.size(), 1u);
  EXPECT_EQ(Filter->Callbacks[0], &AdmitRedirectedUsbDevice);
  EXPECT_EQ(Mailbox[PLATFORM_NVS_MAILBOX_ME_FACTORY_FLAGS], 0x5A);
  EXPECT_TRUE(PcdBool(_PCD_TOKEN_PcdRemoteKeyboardLocked));
}

// A flags variable holding 0 differs from a missing one: a missing variable leaves F4 on offer, as
// the first test shows, while 0 withdraws its menu entry and its key.
TEST_F(ServiceTest, FactoryFlagsZeroWithdrawsF4EntryAndKeyButKeepsTwoListEntries) {
  // Build() copies ControlFlags into the control table, so a change after it would have no effect.
  ControlFlags = kAllFlags;
  Build();
  PutVar(ME_OPTIONS_FACTORY_FLAGS_NAME, gFactoryDataVariableGuid, {0});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Entry(gStartupMenuEntryF4ProtocolGuid), nullptr);
  EXPECT_NE(Entry(gStartupMenuEntryF6ProtocolGuid), nullptr);
  EXPECT_EQ(Mailbox[PLATFORM_NVS_MAILBOX_ME_FACTORY_FLAGS], 0);
  EFI_KEY_DATA F4 = Key(REMOTE_BOOT_SCAN_F4);
  EXPECT_EQ(Service()->HandleHotkey(&F4), EFI_NOT_FOUND);
  // A refused key has to leave the flags as they were, including those that an accepted F4 would
  // clear.
  EXPECT_EQ(Flags(), kAllFlags);
  UINTN Count = 0;
  EFI_KEY_DATA *List = nullptr;
  ASSERT_EQ(Service()->GetHotkeyList(&Count, &List), EFI_SUCCESS);
  // The list keeps its length when F4 is withdrawn: slot 0 is zeroed and F6 stays at index 1. Code
  // that walks the list has to expect an empty entry.
  ASSERT_EQ(Count, 2u);
  EFI_KEY_DATA Zero{};
  EXPECT_EQ(std::memcmp(&List[0], &Zero, sizeof(Zero)), 0);
  EXPECT_EQ(List[1].Key.ScanCode, REMOTE_BOOT_SCAN_F6);
  EXPECT_EQ(List[1].KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID);
  FreePool(List);
}

TEST_F(ServiceTest, HotkeyListIsF4ThenF6WithShiftStateValid) {
  BuildAndStart();
  UINTN Count = 0;
  EFI_KEY_DATA *List = nullptr;
  ASSERT_EQ(Service()->GetHotkeyList(&Count, &List), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  // Compared byte by byte, padding included, so the service has to hand out zeroed memory. The
  // 0x80 is the top byte of the 32-bit shift state, that is EFI_SHIFT_STATE_VALID.
  const UINT8 Expected[24] = {0x0E, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0,
                              0x10, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  // The 24 bytes above stand for two entries of 12; another structure size would shift the second
  // one.
  static_assert(sizeof(EFI_KEY_DATA) == 12, "key data");
  EXPECT_EQ(Bytes((UINT8 *)List, (UINT8 *)List + 24), Bytes(Expected, Expected + 24));
  FreePool(List);
}

TEST_F(ServiceTest, OneHotkeyPerBoot) {
  // Both flags start set, so the test sees F6 clear them at once, and ME_SETUP come back only
  // after the password.
  ControlFlags = REMOTE_BOOT_CONTROL_CIRA | REMOTE_BOOT_CONTROL_ME_SETUP;
  BuildAndStart();
  // F6 before the prompts are up: the password is asked once they are.
  EFI_KEY_DATA F6 = Key(REMOTE_BOOT_SCAN_F6), F4 = Key(REMOTE_BOOT_SCAN_F4);
  ASSERT_EQ(Service()->HandleHotkey(&F6), EFI_SUCCESS);
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(Gate->PromptCalls, 0u);
  EFI_HANDLE Ready = nullptr;
  // This installation is the signal the waiting F6 needs: the prompt runs during the call, so the
  // count and the flags can be checked right after it.
  Core->InstallProtocolInterface(&Ready, &gPreBootPromptReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  EXPECT_EQ(Gate->PromptCalls, 1u);
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_ME_SETUP);
  // A second key of either kind this boot changes nothing.
  EXPECT_EQ(Service()->HandleHotkey(&F6), EFI_NOT_FOUND);
  EXPECT_EQ(Service()->HandleHotkey(&F4), EFI_NOT_FOUND);
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_ME_SETUP);
  EXPECT_EQ(Gate->PromptCalls, 1u);
}

TEST_F(ServiceTest, F4ChoosesRemoteAssistanceAndBlocksF6) {
  ControlFlags = REMOTE_BOOT_CONTROL_ME_SETUP;
  BuildAndStart();
  EFI_KEY_DATA F6 = Key(REMOTE_BOOT_SCAN_F6), F4 = Key(REMOTE_BOOT_SCAN_F4), F5 = Key(0x0F);
  // An unknown key is refused without using up the one key of this boot, since F4 still works on
  // the next line.
  EXPECT_EQ(Service()->HandleHotkey(&F5), EFI_NOT_FOUND);
  ASSERT_EQ(Service()->HandleHotkey(&F4), EFI_SUCCESS);
  // F4 replaces ME_SETUP by CIRA; the two flags don't stay set together.
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_CIRA);
  EXPECT_EQ(Service()->HandleHotkey(&F6), EFI_NOT_FOUND);
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_CIRA);
}

TEST_F(ServiceTest, AmtModeNotAvailableGivesNoPromptNoKeysNoList) {
  Hobs[0].second = Host::MeBootStateHobData(ME_BOOT_STATE_MODE_NOT_AVAILABLE);
  BuildAndStart();
  // Count, and Line and List below, start with junk values, so the checks show that a refusal
  // still clears them. The made-up pointers are not dereferenced.
  UINTN Index = 0, Count = 7;
  CHAR16 *Line = (CHAR16 *)u"x";
  EFI_KEY_DATA *List = (EFI_KEY_DATA *)1;
  EXPECT_EQ(Service()->GetHotkeyPrompt(&Index, &Line), EFI_NOT_FOUND);
  EXPECT_EQ(Line, nullptr);
  EFI_KEY_DATA F6 = Key(REMOTE_BOOT_SCAN_F6);
  EXPECT_EQ(Service()->HandleHotkey(&F6), EFI_NOT_FOUND);
  EXPECT_EQ(Service()->GetHotkeyList(&Count, &List), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(List, nullptr);
}

TEST_F(ServiceTest, HotkeyPreconditionsEachRefuse) {
  struct Case {
    const char *Name;
    std::function<void(ServiceTest &)> Setup;
  };
  const Case Cases[] = {
      {"no ME boot-state HOB", [](ServiceTest &T) { T.Hobs.erase(T.Hobs.begin()); }},
      {"no AMT policy HOB", [](ServiceTest &T) { T.Hobs.pop_back(); }},
      {"remote features off", [](ServiceTest &T) { T.Hobs[1].second = Host::AmtPolicyHobData(0x06, 1, 1); }},
      {"engine not in normal mode", [](ServiceTest &T) {
         T.Build();
         T.Heci->Mode = ME_MODE_TEMP_DISABLED;
       }},
      {"no host interface",
       [](ServiceTest &T) {
         T.Build();
         VOID *I = nullptr;
         // Uninstalling takes both the handle and the interface pointer, hence one lookup for
         // each.
         T.Core->LocateProtocol(&gMeHostInterfaceProtocolGuid, nullptr, &I);
         EFI_HANDLE H = nullptr;
         UINTN Size = sizeof(H);
         T.Core->LocateHandle(ByProtocol, &gMeHostInterfaceProtocolGuid, nullptr, &Size, &H);
         T.Core->UninstallProtocolInterface(H, &gMeHostInterfaceProtocolGuid, I);
       }},
      {"remote session pending", [](ServiceTest &T) {
         T.Build();
         T.AnswerAmt(kSlotSessionPending, true);
       }},
      {"SOL requested", [](ServiceTest &T) {
         T.Build();
         T.AnswerAmt(kSlotSol, true);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    // The HOB cases remove or replace entries and SetUp() doesn't bring them back, so the list is
    // restored before each case.
    Hobs = {{gMeBootStateHobGuid, Host::MeBootStateHobData(0)},
            {gAmtPolicyHobGuid, Host::AmtPolicyHobData(kPolicyAll, 600, 300)}};
    C.Setup(*this);
    if (!Core) Build();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    UINTN Index = 0;
    CHAR16 *Line = nullptr;
    EXPECT_EQ(Service()->GetHotkeyPrompt(&Index, &Line), EFI_NOT_FOUND);
    EFI_KEY_DATA F6 = Key(REMOTE_BOOT_SCAN_F6);
    EXPECT_EQ(Service()->HandleHotkey(&F6), EFI_NOT_FOUND);
  }
}

TEST_F(ServiceTest, PromptLineDependsOnTheSetupExtensionAndTheHiddenFlag) {
  // The F4 line needs both the prompt byte of the setup extension and a clear hide flag. The F6
  // line appears in all four cases, even without the variable.
  const struct {
    bool Mebx;
    UINT8 CiraPrompt;
    UINT32 Flags;
    bool WithF4;
  } Cases[] = {{true, 1, 0, true},
               {true, 1, REMOTE_BOOT_CONTROL_HIDE_CIRA_PROMPT, false},
               {true, 0, 0, false},
               {false, 0, 0, false}};
  for (const auto &C : Cases) {
    TearDown();
    SetUp();
    ControlFlags = C.Flags;
    Build();
    if (C.Mebx) PutMebx(true, C.CiraPrompt);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    UINTN Index = 0;
    CHAR16 *Line = nullptr;
    ASSERT_EQ(Service()->GetHotkeyPrompt(&Index, &Line), EFI_SUCCESS);
    // The index is the caller's cursor: the first call moves it from 0 to 1, and the next one
    // finds no further line and clears the pointer.
    EXPECT_EQ(Index, 1u);
    EXPECT_EQ(Text(Line), C.WithF4 ? u"\n\nPress [F4] to initiate CIRA.\n\rPress [F6] to enter the MEBx Setup Menu."
                                   : u"\n\nPress [F6] to enter the MEBx Setup Menu.");
    EXPECT_EQ(Service()->GetHotkeyPrompt(&Index, &Line), EFI_NOT_FOUND);
    EXPECT_EQ(Line, nullptr);
  }
  // Uses the service of the last round, which is still running.
  EXPECT_EQ(Service()->GetHotkeyPrompt(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ServiceTest, SolIsRefusedByTheSetupExtension) {
  // The setup extension can refuse a requested SOL session but can't start one: in the last row
  // its bit is set, nothing was requested, and the answer is no.
  const struct {
    bool Requested;
    std::optional<size_t> MebxSize;
    bool SolBit;
    bool Enabled;
  } Cases[] = {{true, std::nullopt, false, true},
               {true, ME_BIOS_EXTENSION_SETUP_SIZE, false, false},
               {true, ME_BIOS_EXTENSION_SETUP_SIZE, true, true},
               {true, 25, false, true},  // a short variable is missing
               {false, ME_BIOS_EXTENSION_SETUP_SIZE, true, false}};
  for (const auto &C : Cases) {
    TearDown();
    SetUp();
    Build();
    AnswerAmt(kSlotSol, C.Requested);
    if (C.MebxSize) PutMebx(C.SolBit, 0, *C.MebxSize);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Service()->IsSerialOverLanEnabled(), C.Enabled);
  }
}

TEST_F(ServiceTest, FastBootWithARemoteRequestAsksForTheFullBoot) {
  for (UINT32 Slot : {kSlotSetupEntry, kSlotSol, kSlotSessionPending}) {
    TearDown();
    SetUp();
    // Written before Build(), so that the new boot finds fast boot switched on.
    Host::Machine::Get().cmos().SetByte(0x80 + EXTENDED_CMOS_FAST_BOOT, EXTENDED_CMOS_FAST_BOOT_ENABLED);
    Build();
    // Makes sure that fast boot was active until Start(). Otherwise the check at the end of the
    // round would prove nothing.
    ASSERT_TRUE(IsFastBootActive());
    AnswerAmt(Slot, true);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_TRUE(Installed(gFullBootRequiredProtocolGuid)) << Slot;
    EXPECT_FALSE(IsFastBootActive());
  }
  // Without fast boot nothing is asked.
  TearDown();
  // The new machine comes without the CMOS byte, so the same request now meets a normal boot.
  SetUp();
  Build();
  AnswerAmt(kSlotSetupEntry, true);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_FALSE(Installed(gFullBootRequiredProtocolGuid));
}

TEST_F(ServiceTest, StateQueriesFollowTheirSlots) {
  BuildAndStart();
  REMOTE_BOOT_PROTOCOL *S = Service();
  // Pairs each protocol member with the slot it has to ask, so two members wired to each other's
  // slots fail.
  const std::pair<UINT32, REMOTE_BOOT_STATE> Members[] = {
      {kSlotRedirection, S->IsStorageRedirectionBoot}, {kSlotSetupEntry, S->IsSetupEntryRequested},
      {kSlotPause, S->IsPauseBootRequested},           {kSlotSessionPending, S->IsRemoteSessionPending},
      {9, S->GetRemoteStateFlag},                      {kSlotKeyboardLocked, S->IsKeyboardLocked},
      {kSlotSol, S->IsSerialOverLanEnabled}};
  for (auto [Slot, Member] : Members) {
    EXPECT_FALSE(Member()) << Slot;
    AnswerAmt(Slot, true);
    EXPECT_TRUE(Member()) << Slot;
    Amt->Status = EFI_DEVICE_ERROR;  // the answer counts whatever the status
    EXPECT_TRUE(Member()) << Slot;
    Amt->Status = EFI_SUCCESS;
    // Taken back so that the next member starts from a clear state; its first check expects no.
    AnswerAmt(Slot, false);
  }
  EXPECT_FALSE(S->HasAsfBootOptions());
  EXPECT_EQ(S->BootRemoteRequestedDevice(), EFI_NOT_FOUND);  // no record
  // Calling Initialize again after the entry point has run must be harmless and report success.
  EXPECT_EQ(S->Initialize(gImageHandle, gST), EFI_SUCCESS);
}

TEST_F(ServiceTest, QueryAnswersThePathTheOptionsWordAndTheSolFunction) {
  Build();
  // The second argument is the options word, which the query below has to return unchanged.
  Asf->Record = Host::AsfBootRecord(1, 0x1234);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  REMOTE_BOOT_PROTOCOL *S = Service();
  EXPECT_TRUE(S->HasAsfBootOptions());
  UINT64 Out = 0;
  ASSERT_TRUE(S->Query(REMOTE_BOOT_QUERY_BOOT_OPTIONS, &Out));
  EXPECT_EQ(Out, 0x1234u);
  // The terminal type per MeOptions byte 1; PC-ANSI when missing or short.
  const struct {
    std::optional<Bytes> MeOptions;
    const UINT8 *Path;
  } Cases[] = {{std::nullopt, mSolPcAnsiPath},
               {Bytes(ME_OPTIONS_SIZE, 0), mSolPcAnsiPath},
               {[] { Bytes B(ME_OPTIONS_SIZE, 0); B[1] = 1; return B; }(), mSolVt100PlusPath},
               {Bytes(ME_OPTIONS_SIZE - 1, 1), mSolPcAnsiPath}};
  for (const auto &C : Cases) {
    if (C.MeOptions) PutVar(ME_OPTIONS_NAME, gSetupOptionsVariableGuid, *C.MeOptions);
    ASSERT_TRUE(S->Query(REMOTE_BOOT_QUERY_SOL_DEVICE_PATH, &Out));
    // The query returns the address of the module's own array as a 64-bit number, so the pointers
    // are compared and not the bytes; the array's content is checked below.
    EXPECT_EQ((const UINT8 *)(UINTN)Out, C.Path);
  }
  const UINT8 Vt100Plus[SOL_CONSOLE_PATH_SIZE] = {
      0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06, 0x00,
      0x03, 0x16, 0x03, 0x0E, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x08, 0x01, 0x01, 0x03, 0x0A, 0x14, 0x00, 0x0B, 0xC7, 0xAE, 0x7B, 0xE0, 0x57, 0x76,
      0x4C, 0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(mSolVt100PlusPath, Vt100Plus, sizeof(Vt100Plus)), 0);
  // Numbers the service doesn't know give FALSE, here for a query and below for an action.
  EXPECT_FALSE(S->Query(7, &Out));
  EXPECT_FALSE(S->Action(5));
}

// A PCI I/O instance that only knows where it sits.
struct LocatedPciIo {
  // Has to stay the first member, because GetLocation casts the protocol pointer back to the whole
  // structure.
  EFI_PCI_IO_PROTOCOL Io{};
  UINTN Bus, Device, Function;
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Seg, UINTN *Bus, UINTN *Dev, UINTN *Fn) {
    auto *Self = reinterpret_cast<LocatedPciIo *>(This);
    *Seg = 0;
    *Bus = Self->Bus;
    *Dev = Self->Device;
    *Fn = Self->Function;
    return EFI_SUCCESS;
  }
};

TEST_F(ServiceTest, QueryRecognisesTheSolFunctionOnAnyBus) {
  BuildAndStart();
  // Device 0x16 and function 3, the pair that also stands in the SOL path's PCI node, decide the
  // answer; the bus doesn't count.
  const struct {
    UINTN Bus, Device, Function;
    bool Sol;
  } Cases[] = {{0, 0x16, 3, true}, {5, 0x16, 3, true}, {0, 0x16, 0, false}, {0, 0x17, 3, false}};
  for (const auto &C : Cases) {
    auto *Pci = new LocatedPciIo{{}, C.Bus, C.Device, C.Function};
    Pci->Io.GetLocation = LocatedPciIo::GetLocation;
    EFI_HANDLE H = nullptr;
    Core->InstallProtocolInterface(&H, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &Pci->Io);
    // The parameter works both ways: it carries the handle in as a 64-bit number, and the answer
    // is the return value.
    UINT64 InOut = (UINT64)(UINTN)H;
    EXPECT_EQ(Service()->Query(REMOTE_BOOT_QUERY_IS_SOL_DEVICE, &InOut), C.Sol);
    // Has to come before the delete, or the core would keep an interface pointer into freed
    // memory.
    Core->UninstallProtocolInterface(H, &gEfiPciIoProtocolGuid, &Pci->Io);
    delete Pci;
  }
}

TEST_F(ServiceTest, WatchdogMessagesGoToTheEngine) {
  BuildAndStart();
  REMOTE_BOOT_PROTOCOL *S = Service();
  ASSERT_TRUE(S->Action(REMOTE_BOOT_ACTION_START_BIOS_WATCHDOG));
  ASSERT_TRUE(S->Action(REMOTE_BOOT_ACTION_START_OS_WATCHDOG));
  ASSERT_TRUE(S->Action(REMOTE_BOOT_ACTION_STOP_WATCHDOG));
  // Bytes 4 and 5 of the start messages are the time-out in little-endian order: 2C 01 is 300 for
  // the BIOS and 58 02 is 600 for the OS, the two values in the fixture's policy HOB. The stop
  // message carries none.
  const Bytes Expected[] = {
      {0x02, 0x12, 0x13, 0x10, 0x2C, 0x01, 0x23, 0x6F, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x02, 0, 0, 0},
      {0x02, 0x12, 0x13, 0x10, 0x58, 0x02, 0x23, 0x6F, 0x00, 0x48, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x04, 0, 0, 0},
      {0x02, 0x02, 0x14, 0x10}};
  // Stops the test when a message is missing, since the loop indexes all three.
  ASSERT_EQ(Heci->Sent.size(), 3u);
  for (size_t I = 0; I < 3; I++) {
    EXPECT_EQ(Heci->Sent[I].Bytes, Expected[I]) << I;
    EXPECT_EQ(Heci->Sent[I].Device, 0u);
    EXPECT_EQ(Heci->Sent[I].HostAddress, 1);
    EXPECT_EQ(Heci->Sent[I].MeAddress, 2);
  }
  // The engine's peer received them in order.
  ASSERT_EQ(Heci->Peer->Received.size(), 3u);
  EXPECT_EQ(Heci->Peer->Received[2], Expected[2]);
}

TEST_F(ServiceTest, WatchdogNeedsPolicyFlagsTimeoutAndAQuietEngine) {
  // Each case starts the BIOS watchdog and stops it. Two messages mean that both went out, one
  // that just the stop did, and none that the conditions block the stop as well.
  struct Case {
    const char *Name;
    UINT8 Policy;
    UINT16 BiosTimeout;
    UINT32 Flags;
    std::optional<UINT32> Status;
    size_t Sent;  // messages after a BIOS start and a stop
  };
  // A BIOS time-out of 0 drops the start but not the stop. Policy 0x03 lacks bit 2 and 0x05 lacks
  // bit 1, and either gap silences both. Status 0x180 is let through, while 0x200 holds everything
  // back.
  const Case Cases[] = {
      {"all allowed", kPolicyAll, 300, REMOTE_BOOT_CONTROL_ASF_WATCHDOG, std::nullopt, 2},
      {"ignored status bits", kPolicyAll, 300, REMOTE_BOOT_CONTROL_ASF_WATCHDOG, 0x180u, 2},
      {"time-out 0: no start", kPolicyAll, 0, REMOTE_BOOT_CONTROL_ASF_WATCHDOG, std::nullopt, 1},
      {"control flag clear", kPolicyAll, 300, 0, std::nullopt, 0},
      {"policy bit 2 clear", 0x03, 300, REMOTE_BOOT_CONTROL_ASF_WATCHDOG, std::nullopt, 0},
      {"policy bit 1 clear", 0x05, 300, REMOTE_BOOT_CONTROL_ASF_WATCHDOG, std::nullopt, 0},
      {"engine busy", kPolicyAll, 300, REMOTE_BOOT_CONTROL_ASF_WATCHDOG, 0x200u, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Hobs[1].second = Host::AmtPolicyHobData(C.Policy, 600, C.BiosTimeout);
    ControlFlags = C.Flags;
    Build();
    Heci->Status = C.Status;
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // The results are ignored on purpose; the number of messages that reach the engine is what
    // counts.
    Service()->Action(REMOTE_BOOT_ACTION_START_BIOS_WATCHDOG);
    Service()->Action(REMOTE_BOOT_ACTION_STOP_WATCHDOG);
    EXPECT_EQ(Heci->Sent.size(), C.Sent);
  }
}

TEST_F(ServiceTest, StopSignalStopsTheWatchdogAndSolMarkerIsInstalled) {
  BuildAndStart();
  EFI_HANDLE H = nullptr;
  // The protocol has no interface; its installation alone makes the service send the stop, and it
  // does so although no watchdog was started in this boot.
  Core->InstallProtocolInterface(&H, &gStopAsfWatchdogProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  ASSERT_EQ(Heci->Sent.size(), 1u);
  EXPECT_EQ(Heci->Sent[0].Bytes, (Bytes{0x02, 0x02, 0x14, 0x10}));
  EXPECT_FALSE(Installed(gSolConsoleActiveProtocolGuid));
  EXPECT_TRUE(Service()->Action(REMOTE_BOOT_ACTION_MARK_SOL_ACTIVE));
  EXPECT_TRUE(Installed(gSolConsoleActiveProtocolGuid));
}

TEST_F(ServiceTest, StartupEntriesSetTheControlFlags) {
  ControlFlags = REMOTE_BOOT_CONTROL_ME_SETUP | REMOTE_BOOT_CONTROL_ASF_WATCHDOG;
  BuildAndStart();
  EFI_HANDLE Ready = nullptr;
  // With the prompts up first, the F6 entry asks for the password at once and not at a later
  // signal.
  Core->InstallProtocolInterface(&Ready, &gPreBootPromptReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  Entry(gStartupMenuEntryF4ProtocolGuid)->Invoke();
  // Choosing one entry clears the other's flag, but the watchdog flag is not theirs and has to
  // survive.
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_CIRA | REMOTE_BOOT_CONTROL_ASF_WATCHDOG);
  Gate->Prompt = EFI_ACCESS_DENIED;
  Entry(gStartupMenuEntryF6ProtocolGuid)->Invoke();
  // A denied password sets nothing, yet the CIRA flag chosen before is gone: the flags are cleared
  // before the outcome is known.
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_ASF_WATCHDOG);
  // One prompt after both entries ran shows that F4 asks for no password.
  EXPECT_EQ(Gate->PromptCalls, 1u);
  Gate->Prompt = EFI_SUCCESS;
  // Unlike the hotkeys, the menu entries aren't limited to one per boot: this is the third choice
  // and it still takes effect.
  Entry(gStartupMenuEntryF6ProtocolGuid)->Invoke();
  EXPECT_EQ(Flags(), REMOTE_BOOT_CONTROL_ME_SETUP | REMOTE_BOOT_CONTROL_ASF_WATCHDOG);
}

TEST_F(ServiceTest, ControlTableWalkIsBoundedAndShortEntriesCountAsAbsent) {
  const EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const auto Normal = Host::AmtControlTableBytes(REMOTE_BOOT_CONTROL_ME_SETUP);
  auto Truncated = Normal;
  // The entry's bytes are all still there. Just the length the table states is shorter, and the
  // walk has to go by that.
  Truncated[AMT_CONTROL_TABLE_LENGTH] = 0x30;  // the length cuts the entry
  auto Counted0 = Normal;
  // Likewise the entry stays in place and the count alone hides it.
  Counted0[AMT_CONTROL_TABLE_ENTRY_COUNT] = 0;
  // An entry of 40 bytes is stepped over, but one of 20 is under the 24-byte minimum and ends the
  // walk, so the control entry behind it isn't reached. The control entry itself needs 32 bytes,
  // and 31 count as absent.
  const struct {
    const char *Name;
    Bytes Table;
    bool Found;
  } Cases[] = {{"plain", Normal, true},
               {"after another entry", Host::WithLeadingEntry(Normal, Other, 40), true},
               {"entry under 32 bytes", Host::AmtControlTableBytes(REMOTE_BOOT_CONTROL_ME_SETUP, 31), false},
               {"an entry under 24 bytes ends the walk", Host::WithLeadingEntry(Normal, Other, 20), false},
               {"beyond the table length", Truncated, false},
               {"beyond the entry count", Counted0, false}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Build();
    UINT8 *T = Host::InstallAmtControlTable(*Core, C.Table);
    // The first table installed is the fixture's; take it away.
    EFI_HANDLE Handles[2];
    // Room for two handles, the fixture's table and the one just added. The fixture's was
    // installed first and comes first in the list.
    UINTN Size = sizeof(Handles);
    ASSERT_EQ(Core->LocateHandle(ByProtocol, &gAmtControlTableProtocolGuid, nullptr, &Size, Handles), EFI_SUCCESS);
    Core->UninstallProtocolInterface(Handles[0], &gAmtControlTableProtocolGuid, ControlTable);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(FindRemoteBootControlEntry() != nullptr, C.Found);
    // Without the entry the keys change no flags.
    EFI_KEY_DATA F4 = Key(REMOTE_BOOT_SCAN_F4);
    // The key is accepted even when there is no entry to write to; what is missing then is the
    // effect on the flags.
    ASSERT_EQ(Service()->HandleHotkey(&F4), EFI_SUCCESS);
    // Read as unaligned, because the place of the entry depends on the sizes of those before it.
    if (C.Found) EXPECT_EQ(ReadUnaligned32((UINT32 *)(FindRemoteBootControlEntry() + REMOTE_BOOT_CONTROL_FLAGS)),
                           REMOTE_BOOT_CONTROL_CIRA);
    (void)T;
  }
}

// The admission on a hub of the given kind (LPC device id).
void CheckUsbAdmission(ServiceTest &T, UINT16 LpcDeviceId, UINT8 RedirectionPort, UINT32 Series) {
  // The hub has to be in the machine before the start, and its LPC device id is what the series is
  // told from. The assertion below makes sure that the cases run on the intended kind.
  Host::HubProfile Profile = Host::HubProfile::Named("default");
  Profile.LpcDeviceId = LpcDeviceId;
  Host::InstallHub(Host::Machine::Get(), Profile);
  T.BuildAndStart();
  ASSERT_EQ(DetectPchSeries(), Series);

  // On an unknown hub no port is special, so several expectations below depend on this flag.
  const bool HasPort = Series != PCH_SERIES_UNKNOWN;
  int C1 = 1, C2 = 2;
  // Byte 5 of an interface descriptor is its class. That is what sets this one apart from the
  // keyboard's below, whose class is 3.
  UINT8 MassStorage[9] = {9, 4, 0, 0, 2, USB_CLASS_MASS_STORAGE, 6, 0x50, 0};
  UINT8 Hid[9] = {9, 4, 0, 0, 1, 3, 1, 1, 0};
  struct Case {
    const char *Name;
    VOID *Context1;
    const UINT8 *Interface;
    UINT8 Port;
    bool Redirection;
    std::optional<Bytes> BootOptions;
    bool Admit;
    std::optional<bool> Pcd;  // nullopt: untouched
  };
  // Byte 5 switches USB boot on, so a variable of 5 bytes ends before it and counts as off.
  const Bytes UsbOn = {0, 0, 0, 0, 0, 1}, UsbOff = {0, 0, 0, 0, 0, 0};
  // Without a context the device is admitted and the PCD left alone. Storage needs USB boot, and
  // on the redirection port also an active redirection. A refusal leaves the PCD untouched, while
  // an admission sets it to whether the port is the redirection port.
  const Case Cases[] = {
      {"no context", nullptr, MassStorage, RedirectionPort, false, std::nullopt, true, std::nullopt},
      {"storage without USB boot", &C1, MassStorage, 3, false, UsbOff, false, std::nullopt},
      {"storage, options missing", &C1, MassStorage, 3, false, std::nullopt, false, std::nullopt},
      {"storage, short options", &C1, MassStorage, 3, false, Bytes{0, 0, 0, 0, 0}, false, std::nullopt},
      {"storage on another port", &C1, MassStorage, 3, false, UsbOn, true, false},
      {"redirection port, redirection off", &C1, MassStorage, RedirectionPort, false, UsbOn, !HasPort, HasPort ? std::nullopt : std::optional<bool>(false)},
      {"redirection port, redirection on", &C1, MassStorage, RedirectionPort, true, UsbOn, true, HasPort ? std::optional<bool>(true) : std::optional<bool>(false)},
      {"keyboard on the redirection port", &C1, Hid, RedirectionPort, true, std::nullopt, true, HasPort},
      {"no descriptor", &C1, nullptr, 4, false, std::nullopt, true, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // All cases share one boot, so the options of the previous case have to go, or the rows with
    // missing options would find them.
    Host::Machine::Get().variables().Clear();
    if (C.BootOptions) T.PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, *C.BootOptions);
    T.AnswerAmt(kSlotRedirection, C.Redirection);
    // Preset to the other value, so that an untouched PCD shows.
    const bool Preset = C.Pcd ? !*C.Pcd : true;
    Host::PcdDatabase::Instance().SetValue(nullptr, _PCD_TOKEN_PcdStorageRedirectionDeviceActive, Preset, 1);
    EXPECT_EQ(AdmitRedirectedUsbDevice(C.Context1, C.Interface, &C2, C.Port), C.Admit);
    // For an untouched PCD the expected value is the preset itself.
    EXPECT_EQ(T.PcdBool(_PCD_TOKEN_PcdStorageRedirectionDeviceActive), C.Pcd.value_or(Preset));
  }
}

TEST_F(ServiceTest, UsbAdmissionOnADesktopHubWatchesPort15) {
  // On this hub port 3 in the cases is an ordinary port and the desktop redirection port is the
  // special one.
  CheckUsbAdmission(*this, 0xA2C8, REMOTE_BOOT_REDIRECTION_PORT_DESKTOP, PCH_SERIES_DESKTOP);
}
TEST_F(ServiceTest, UsbAdmissionOnAMobileHubWatchesPort11) {
  // The same cases on the mobile series, where a different port has to be picked out.
  CheckUsbAdmission(*this, 0x9D4E, REMOTE_BOOT_REDIRECTION_PORT_MOBILE, PCH_SERIES_MOBILE);
}
TEST_F(ServiceTest, UsbAdmissionOnAnUnknownHubHasNoRedirectionPort) {
  // Passes the desktop port on purpose: on a hub of unknown series it has to be treated like any
  // other, so storage there is admitted without redirection and the PCD goes to false.
  CheckUsbAdmission(*this, 0x1234, REMOTE_BOOT_REDIRECTION_PORT_DESKTOP, PCH_SERIES_UNKNOWN);
}

}  // namespace
}  // namespace RemoteBootTest
