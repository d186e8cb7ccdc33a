// The Startup Menu driven through a scripted dialog service: its items and
// hotkeys, the menu loop, each action's launch with its load options, the
// password gates and the language dialog.
#include "MenuFixture.h"
#include "PrebootChooser.h"

#include <Guid/FvApplications.h>
#include <Guid/GlobalVariable.h>
#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupOptionsVariable.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include <Devices/StandardDevices.h>
#include <Boards/BootTestBoard.h>
#include <Boards/RecoveryBootBoard.h>

#include <optional>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the real PrebootChooserEntry as an application image and checks what it shows, starts and
// leaves behind. Run passes an action code as load options; the application carries it out or
// shows its menu, and the scripted Answers choose what happens next. Evidence gathers in Dialogs,
// Apps, Gate and BootMenuStarts, and it accumulates over several runs in one test, so tests clear
// or reset what they count again. When Answers runs out, the next menu gets Continue Boot, which
// lets a test end without scripting that last step.
struct StartupMenuTest : MenuTest {
  void SetUp() override {
    MenuTest::SetUp();
    AddModuleImage("PrebootChooserApp", gPrebootChooserAppFileGuid, PrebootChooserEntry);
    // The Boot Menu: records its load options.
    Core->AddHostImage(mAppVolume, "DeviceChooserApp", gDeviceChooserAppFileGuid, Host::ImageType::UefiApplication,
                       [this](EFI_HANDLE Self, EFI_SYSTEM_TABLE *St) -> EFI_STATUS {
                         EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
                         St->BootServices->HandleProtocol(Self, &gEfiLoadedImageProtocolGuid, (VOID **)&Li);
                         const UINT8 *P = (const UINT8 *)Li->LoadOptions;
                         // One entry is added per start, and an empty one means started without
                         // load options, which differs from not started at all. The bytes are
                         // copied because the option block belongs to the starter.
                         BootMenuStarts.push_back(P ? Bytes(P, P + Li->LoadOptionsSize) : Bytes());
                         return EFI_SUCCESS;
                       });
  }
  // The code is sent low byte first, so 0x0F12 becomes {0x12, 0x0F}. No action means no load
  // options. The local block lives long enough because the application runs to its end inside
  // StartApp.
  EFI_STATUS Run(std::optional<uint16_t> Action) {
    if (!Action) return StartApp(gPrebootChooserAppFileGuid, nullptr);
    Bytes Options = {uint8_t(*Action), uint8_t(*Action >> 8)};
    return StartApp(gPrebootChooserAppFileGuid, &Options);
  }
  // Counts menus only; the language dialog is recorded as "choose" and left out.
  size_t MenuShows() const {
    size_t N = 0;
    for (const DialogCall &C : Dialogs) N += C.Kind == "hotkeys";
    return N;
  }
  // Searches backwards from the newest dialog. The reference points into Dialogs, so it must not
  // be used after Dialogs is cleared or another dialog is recorded.
  const DialogCall &LastMenu() const {
    for (size_t I = Dialogs.size(); I-- > 0;)
      if (Dialogs[I].Kind == "hotkeys") return Dialogs[I];
    throw std::runtime_error("no menu shown");
  }
  std::vector<std::string> AppStarts() const {
    std::vector<std::string> Out;
    for (const Host::FvAppStart &S : Apps->Starts) Out.push_back(S.App);
    return Out;
  }
  // Both parts belong together: the variable by itself does not bring up the F12 item, as the test
  // with only a disk option shows.
  void EnableNetworkBoot() {
    PutVariable(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 0, 0});
    AddBootOption(3, u"IPv4 Network", UefiNetworkPath());
  }
  // Writes the whole 15-byte variable, so Index must be 0 to 14 and a second call clears the byte
  // set by the first.
  void SetSecurityByte(size_t Index) {
    Bytes Options(15, 0);
    Options[Index] = 1;
    PutVariable(QX_SECURITY_OPTIONS_NAME, gSetupOptionsVariableGuid, Options);
  }
  std::vector<Bytes> BootMenuStarts;
};

constexpr uint32_t kLargestWidth = 1920;  // the console's widest mode
// The width while the menu is open. It differs from kLargestWidth, so a test can tell whether the
// application switched to the menu's mode and back.
constexpr uint32_t kMenuWidth = 1024;

TEST_F(StartupMenuTest, NoLoadOptionsShowsNothingAndContinues) {
  EXPECT_EQ(Run(std::nullopt), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  EXPECT_EQ(ModeWidth(), kLargestWidth);
  EXPECT_TRUE(Apps->Starts.empty());
  // A block shorter than an action code counts as none.
  Bytes Short = {0xF0};
  EXPECT_EQ(StartApp(gPrebootChooserAppFileGuid, &Short), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  // The application's strings are gone with it.
  EXPECT_EQ(Core->LiveAllocationsOf("PrebootChooserApp"), 0u);
}

TEST_F(StartupMenuTest, EscShowsTheMenuAgainUntilContinueBoot) {
  // Two ESC answers and one Continue Boot account for the three menus expected below.
  Answers = {{EFI_ABORTED, 0}, {EFI_ABORTED, 0}, {EFI_SUCCESS, 0xFFFF}};
  EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
  EXPECT_EQ(MenuShows(), 3u);
  EXPECT_EQ(Dialogs[0].Title, u"Startup Menu");
  EXPECT_EQ(Dialogs[0].ModeWidth, kMenuWidth);
  EXPECT_EQ(ModeWidth(), kLargestWidth);
}

// Nine items are there without extras; slots 4 to 8 add five and the network option adds one,
// which makes fifteen. The three lists are compared in order, so item, hotkey and value at one
// index belong together, and hotkey 0 marks an item without a key.
TEST_F(StartupMenuTest, AllFiveSlotsMakeFifteenItems) {
  EnableNetworkBoot();
  for (UINT8 Slot = 4; Slot <= 8; Slot++) Host::InstallStartupMenuEntry(*Core, Slot, u"Extra", false);
  EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
  ASSERT_EQ(MenuShows(), 1u);
  const DialogCall &Menu = Dialogs[0];
  EXPECT_EQ(Menu.Items, (std::vector<std::u16string>{
                            u"Continue Boot", u"System Information (F1)", u"System Diagnostics (F2)",
                            u"3rd Party Option ROM Management (F3)", u"Extra (F4)", u"Extra (F5)", u"Extra (F6)",
                            u"Extra (F7)", u"Extra (F8)", u"Boot Menu (F9)", u"BIOS Setup (F10)",
                            u"System Restore (F11)", u"Network (PXE) Boot (F12)", u"Select Language",
                            u"Update System BIOS"}));
  EXPECT_EQ(Menu.Hotkeys, (std::vector<uint16_t>{0, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                                 0x16, 0, 0}));
  EXPECT_EQ(Menu.Values, (std::vector<uint64_t>{0xFFFF, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x0F10,
                                                0x0F11, 0x0F12, 0x0F14, 0x0F13}));
}

TEST_F(StartupMenuTest, WithoutANetworkOptionNoF12AndItsCodeEndsTheMenu) {
  PutVariable(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 0, 0});
  AddBootOption(1, u"Disk", UefiDiskPath());
  EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
  for (uint64_t Value : LastMenu().Values) EXPECT_NE(Value, 0x0F12u);
  // The nine basic items: no extension slot is filled and there is no network entry.
  EXPECT_EQ(LastMenu().Items.size(), 9u);

  Dialogs.clear();
  // Given directly, the network code finds no network option, so the application ends without a
  // menu or a Boot Menu start.
  EXPECT_EQ(Run(0x0F12), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  EXPECT_TRUE(BootMenuStarts.empty());
  EXPECT_EQ(ModeWidth(), kLargestWidth);
}

// Uses the network item as a probe for rebuilding. With setup hidden the second menu is built anew
// and shows F12; with setup shown the first menu's items are kept, so F12 stays away although the
// option now exists.
TEST_F(StartupMenuTest, SetupHiddenDropsF10AndRebuildsAfterEveryAction) {
  for (bool Hidden : {true, false}) {
    SCOPED_TRACE(Hidden ? "hidden" : "shown");
    Host::DefineStartupMenuPcd(Hidden);
    Dialogs.clear();
    // A network option appears while the first action runs: only rebuilt items show it.
    gRT->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), &gEfiGlobalVariableGuid, 0, 0, nullptr);
    PutVariable(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {0, 0, 0, 0, 0, 0});
    // The hook runs inside the first dialog call, after its items were recorded, so the first menu
    // cannot contain the new option.
    Answers = {{EFI_SUCCESS, 0x00F1, [this] { EnableNetworkBoot(); }}, {EFI_SUCCESS, 0xFFFF}};
    EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
    ASSERT_EQ(MenuShows(), 2u);
    bool F10 = false, F12 = false;
    for (uint64_t Value : Dialogs[1].Values) {
      F10 |= Value == 0x0F10;
      F12 |= Value == 0x0F12;
    }
    EXPECT_EQ(F10, !Hidden);
    EXPECT_EQ(F12, Hidden);
  }
}

// One action passed straight to the application. Options is compared only when App names an
// application, and GateAsked means exactly one CheckAccess call.
struct ActionCase {
  const char *Name;
  uint16_t Action;
  EFI_STATUS Gate;           // CheckAccess's answer
  const char *App;           // the application expected to start ("" none)
  Bytes Options;
  bool GateAsked;
};

class StartupActionTest : public StartupMenuTest, public ::testing::WithParamInterface<ActionCase> {};

// No answers are scripted, so the single menu that follows the action gets Continue Boot. A
// refused action must lead to that menu as well, without any start recorded.
TEST_P(StartupActionTest, LaunchesWithItsLoadOptions) {
  const ActionCase &C = GetParam();
  Gate->CheckAccess = C.Gate;
  EXPECT_EQ(Run(C.Action), EFI_SUCCESS);
  if (std::string(C.App).empty()) {
    EXPECT_TRUE(Apps->Starts.empty());
  } else {
    ASSERT_EQ(Apps->Starts.size(), 1u);
    EXPECT_EQ(Apps->Starts[0].App, C.App);
    EXPECT_EQ(Apps->Starts[0].Options, C.Options);
  }
  EXPECT_EQ(Gate->CheckCalls, C.GateAsked ? 1u : 0u);
  // The action ran first; the menu came after it.
  ASSERT_EQ(MenuShows(), 1u);
  EXPECT_EQ(Dialogs.back().ModeWidth, kMenuWidth);
}

// The diagnostics rows show that the caller's code is handed on low byte first: 0xF203 arrives as
// {0x03, 0xF2}. Setup and language appear only as refusals here; their accepted paths have tests
// of their own.
const ActionCase kActionCases[] = {
    {"system_info", 0x00F1, EFI_SUCCESS, "", {}, false},  // SetupApp: recorded apart
    {"diagnostics", 0x00F2, EFI_SUCCESS, "DiagnosticsApp", {0xF2, 0x00}, false},
    {"diagnostics_f203", 0xF203, EFI_SUCCESS, "DiagnosticsApp", {0x03, 0xF2}, false},
    {"option_roms", 0x00F3, EFI_SUCCESS, "OptionRomManagerApp", {}, true},
    {"option_roms_refused", 0x00F3, EFI_ACCESS_DENIED, "", {}, true},
    {"firmware_update", 0x0F13, EFI_SUCCESS, "FirmwareUpdateApp",
     {0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
    {"firmware_update_refused", 0x0F13, EFI_SECURITY_VIOLATION, "", {}, true},
    {"setup_refused", 0x0F10, EFI_ACCESS_DENIED, "", {}, true},
    {"language_refused", 0x0F14, EFI_ACCESS_DENIED, "", {}, true},
};

// The name becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Actions, StartupActionTest, ::testing::ValuesIn(kActionCases),
                         [](const ::testing::TestParamInfo<ActionCase> &Info) { return Info.param.Name; });

TEST_F(StartupMenuTest, SetupAppTakesItsOneByte) {
  Host::SetupAppRecord &Setup = Host::AddSetupApp(*Core);
  Host::AddFvApps(*Core);
  Answers = {{EFI_SUCCESS, 0x00F1}, {EFI_SUCCESS, 0x0F10}, {EFI_SUCCESS, 0xFFFF}};
  EXPECT_EQ(Run(0x0F10), EFI_SUCCESS);
  // Setup first (the gate asked), then the menu: System Information, setup again, Continue.
  EXPECT_EQ(Setup.LoadOptions, (std::vector<std::string>{"2", "1", "2"}));
  // Two setup starts, two checks: System Information uses the same application but does not ask
  // the gate.
  EXPECT_EQ(Gate->CheckCalls, 2u);
  EXPECT_EQ(MenuShows(), 3u);
}

// A menu dialog that fails keeps the previous choice, which runs again;
// one that could not be shown at all continues the boot instead.
TEST_F(StartupMenuTest, AFailedMenuKeepsThePreviousChoiceUnlessItCouldNotBeShown) {
  // SetupStarts lists the load options of the expected setup starts in order; Menus counts the
  // dialogs, including the failed one.
  struct Case {
    EFI_STATUS Failure;
    std::vector<std::string> SetupStarts;
    size_t Menus;
  };
  // With EFI_DEVICE_ERROR the second menu repeats System Information, giving "1" twice, and a
  // third menu takes Continue Boot. With EFI_OUT_OF_RESOURCES the second menu is the last, and the
  // third answer stays unused.
  for (const Case &C : {Case{EFI_DEVICE_ERROR, {"1", "1"}, 3}, Case{EFI_OUT_OF_RESOURCES, {"1"}, 2}}) {
    SCOPED_TRACE(C.Failure);
    Host::SetupAppRecord &Setup = Host::AddSetupApp(*Core);
    Dialogs.clear();
    Answers = {{EFI_SUCCESS, 0x00F1}, {C.Failure, 0}, {EFI_SUCCESS, 0xFFFF}};
    EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
    EXPECT_EQ(Setup.LoadOptions, C.SetupStarts);
    EXPECT_EQ(MenuShows(), C.Menus);
    EXPECT_EQ(ModeWidth(), kLargestWidth);
  }
}

// The code 0xF201 goes to the first start as {0x01, 0xF2}. Diagnostics chosen from the menu
// afterwards starts with no options, so the caller's code must not be carried over.
TEST_F(StartupMenuTest, DiagnosticsGetTheCallersCodeOnTheFirstDispatchOnly) {
  Answers = {{EFI_SUCCESS, 0x00F2}, {EFI_SUCCESS, 0xFFFF}};
  EXPECT_EQ(Run(0xF201), EFI_SUCCESS);
  ASSERT_EQ(Apps->Starts.size(), 2u);
  EXPECT_EQ(Apps->Starts[0].Options, (Bytes{0x01, 0xF2}));
  EXPECT_TRUE(Apps->Starts[1].Options.empty());
}

TEST_F(StartupMenuTest, BootMenuPasswordPolicy) {
  // Byte 12 set and the prompt refused: announced, not started, the menu returns.
  SetSecurityByte(12);
  Gate->Prompt = EFI_ACCESS_DENIED;
  UINTN Announced = 0;
  EFI_EVENT Event = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                   [](EFI_EVENT, VOID *Count) { ++*(UINTN *)Count; }, &Announced, &Event);
  VOID *Registration = nullptr;
  // The event is signalled when an interface is installed under this GUID, so Announced counts
  // installations, one for the refused launch.
  gBS->RegisterProtocolNotify(&gBootMenuLaunchEventGuid, Event, &Registration);
  EXPECT_EQ(Run(0x00F9), EFI_SUCCESS);
  EXPECT_EQ(Announced, 1u);
  EXPECT_EQ(Gate->PromptCalls, 1u);
  EXPECT_TRUE(BootMenuStarts.empty());
  EXPECT_EQ(MenuShows(), 1u);
  // Accepted: the Boot Menu starts without options.
  Gate->Prompt = EFI_SUCCESS;
  EXPECT_EQ(Run(0x00F9), EFI_SUCCESS);
  ASSERT_EQ(BootMenuStarts.size(), 1u);
  EXPECT_TRUE(BootMenuStarts[0].empty());
  // No policy: no prompt. A shorter variable lacks the byte: no prompt either.
  PutVariable(QX_SECURITY_OPTIONS_NAME, gSetupOptionsVariableGuid, Bytes(12, 1));
  Gate->PromptCalls = 0;
  EXPECT_EQ(Run(0x00F9), EFI_SUCCESS);
  EXPECT_EQ(Gate->PromptCalls, 0u);
  // The count covers the whole test: the accepted start above and this one.
  EXPECT_EQ(BootMenuStarts.size(), 2u);
}

// Byte 14 guards network boot. When the policy asks for a password and the gate cannot prompt, the
// action counts as refused: nothing starts and the menu comes back.
TEST_F(StartupMenuTest, APromptlessGateRefusesPolicyGuardedActions) {
  Host::InstallAdminPasswordGate(*Core, false);
  SetSecurityByte(14);
  EnableNetworkBoot();
  EXPECT_EQ(Run(0x0F12), EFI_SUCCESS);
  EXPECT_TRUE(BootMenuStarts.empty());
  EXPECT_EQ(MenuShows(), 1u);
}

TEST_F(StartupMenuTest, NetworkBootStartsTheNetworkOnlyBootMenu) {
  EnableNetworkBoot();
  EXPECT_EQ(Run(0x0F12), EFI_SUCCESS);
  ASSERT_EQ(BootMenuStarts.size(), 1u);
  // The single byte 0x01 sets this start apart from the F9 one, which passes no options.
  EXPECT_EQ(BootMenuStarts[0], (Bytes{0x01}));
}

TEST_F(StartupMenuTest, ExtensionEntries) {
  Host::StartupEntryRecord &F4 = Host::InstallStartupMenuEntry(*Core, 4, u"Remote", true);
  Host::StartupEntryRecord &F5 = Host::InstallStartupMenuEntry(*Core, 5, u"Local", false);
  // F5 keeps the menu; F4 ends it after its Invoke, in the largest mode.
  Answers = {{EFI_SUCCESS, 0x00F5}, {EFI_SUCCESS, 0x00F4}};
  EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
  EXPECT_EQ(F5.Invokes, 1u);
  EXPECT_EQ(F4.Invokes, 1u);
  EXPECT_EQ(MenuShows(), 2u);
  EXPECT_EQ(ModeWidth(), kLargestWidth);
  // An absent slot's code does nothing.
  Dialogs.clear();
  EXPECT_EQ(Run(0x00F7), EFI_SUCCESS);
  EXPECT_EQ(MenuShows(), 1u);
}

// The recovery variable is not set here, so the action ends the application directly: no password
// prompt, no menu, and the screen back in its largest mode.
TEST_F(StartupMenuTest, SystemRestoreWithoutARecoveryHandleEndsTheMenu) {
  EXPECT_EQ(Run(0x0F11), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  EXPECT_EQ(ModeWidth(), kLargestWidth);
  EXPECT_EQ(Gate->PromptCalls, 0u);
}

// System Restore with a recovery handle set: the recovery boot starts the
// maker's recovery loader on the volume the handle names (a start that is
// never a fast boot) in the largest mode, and the menu ends. With the System
// Restore policy byte set the administrator's password is asked first, and a
// refused password starts nothing.
TEST_F(StartupMenuTest, SystemRestoreWithARecoveryHandleStartsTheRecoveryBoot) {
  Host::BootTestBoard Board(*Core);
  Host::RecoveryBootBoard Recovery(Board);
  ASSERT_NE(Recovery.EspVolume, nullptr);
  // The variable holds the volume's handle as eight raw bytes. It is a pointer of this process, so
  // it must be taken from the board built in this test.
  const UINT64 Handle = UINT64(UINTN(Recovery.EspVolume));
  PutVariable(u"Gpt_OS_Recovery_Handle", gSetupOptionsVariableGuid,
              Bytes((const uint8_t *)&Handle, (const uint8_t *)&Handle + sizeof(Handle)));
  struct Case {
    const char *Name;
    bool Policy;
    EFI_STATUS Password;
    bool Starts;
  };
  // The row without a policy must stay first, because the policy byte set for the later rows is
  // not cleared between passes.
  const Case Cases[] = {{"no policy", false, EFI_SUCCESS, true},
                        {"policy, password accepted", true, EFI_SUCCESS, true},
                        {"policy, password refused", true, EFI_SECURITY_VIOLATION, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Policy) SetSecurityByte(13);
    Gate->Prompt = C.Password;
    Gate->PromptCalls = 0;
    Recovery.Runs.clear();
    // Set again in each pass because a recovery start clears bit 0. A refused password must leave
    // the bit at 1, which shows that the boot path was not entered.
    M->cmos().SetByte(0x80 | 0x6B, 0x01);  // fast boot on
    EXPECT_EQ(Run(0x0F11), EFI_SUCCESS);
    EXPECT_EQ(Gate->PromptCalls, C.Policy ? 1u : 0u);
    ASSERT_EQ(Recovery.Runs.size(), C.Starts ? 1u : 0u);
    if (C.Starts) EXPECT_EQ(Recovery.Runs[0].Name, "system-recovery");
    EXPECT_EQ(M->cmos().Byte(0x80 | 0x6B) & 1, C.Starts ? 0 : 1);
    EXPECT_EQ(ModeWidth(), kLargestWidth);
    EXPECT_TRUE(Dialogs.empty());  // the action ran directly and ended the menu
  }
}

// A language choice takes three dialogs: the menu, the language list and the menu again. The
// answer to the list is the language's index, so 0 equals Layout->Current and sets nothing, while
// 1 selects Deutsch.
TEST_F(StartupMenuTest, LanguageDialog) {
  // The current language changes nothing and does not rebuild the menu.
  Layout->Current = 0;
  Answers = {{EFI_SUCCESS, 0x0F14}, {EFI_SUCCESS, 0}, {EFI_SUCCESS, 0xFFFF}};
  EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 3u);
  // This refers to an element of Dialogs and is valid only until the clear before the second run.
  const DialogCall &Language = Dialogs[1];
  EXPECT_EQ(Language.Kind, "choose");
  EXPECT_EQ(Language.Title, u"Select Language");
  EXPECT_EQ(Language.Lines,
            (std::vector<std::u16string>{u"Keyboard layout will be changed to the selected language's layout", u""}));
  ASSERT_EQ(Language.Items.size(), 15u);
  EXPECT_EQ(Language.Items[1], u"Deutsch");
  EXPECT_EQ(Language.Items[14], u"Russian");
  EXPECT_EQ(Language.Values[14], 14u);
  EXPECT_TRUE(Layout->Sets.empty());
  EXPECT_EQ(Dialogs[2].Items[0], u"Continue Boot");

  // Another language: SetLayout (index, TRUE), the items come back in it.
  Dialogs.clear();
  Answers = {{EFI_SUCCESS, 0x0F14}, {EFI_SUCCESS, 1}, {EFI_SUCCESS, 0xFFFF}};
  EXPECT_EQ(Run(0x00F0), EFI_SUCCESS);
  ASSERT_EQ(Layout->Sets.size(), 1u);
  EXPECT_EQ(Layout->Sets[0], (std::pair<UINT8, BOOLEAN>{1, TRUE}));
  ASSERT_EQ(Dialogs.size(), 3u);
  // The third dialog is the menu after the change, so German texts here prove that title and items
  // were built again.
  EXPECT_EQ(Dialogs[2].Items[0], u"Start fortsetzen");
  EXPECT_EQ(Dialogs[2].Title, u"Startmenü");
  ASSERT_EQ(Dialogs[2].Items.size(), 9u);
  EXPECT_EQ(Dialogs[2].Items[7], u"Sprache wählen");
}

}  // namespace
