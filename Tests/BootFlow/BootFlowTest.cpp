// The boot flow of the default board, booted by the simulator: the platform
// boot table's hooks in order, the start-up key window (ESC and the Startup
// Menu, F10 and the administrator gate before setup), the legacy option ROMs
// the hooks hand the platform's CSM, the SOL console on the engine's serial
// function, the Boot Menu's boot
// of the NVMe loader with the pointer-mode switch (the committed script), and
// the remote-management boots the engine can ask for: a setup entry that
// opens the Startup Menu, a forced network boot on a fast boot with a remote
// session pending, and a storage-redirection boot with secure boot switched
// off and back on across two cold resets.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <Guid/GlobalVariable.h>
#include <Guid/RemoteBootVariables.h>
#include <Guid/SetupOptionsVariable.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/AsfBootOptions.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/DevicePath.h>
#include <RuleViolations.h>
#include <Guid/EventGroup.h>
#include <Services/RemoteBootStandIns.h>
#include <Devices/StandardDevices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace Host;

namespace {

constexpr UINT32 kNvBsRt = 7;
// The engine's state answers (AMT_STATE_PROTOCOL slots).
constexpr UINT32 kSlotRedirection = 2, kSlotSetupEntry = 6, kSlotSessionPending = 8;
constexpr UINT8 kSpecialNetwork = 1, kSpecialHardDrive = 2;
// Extended CMOS byte 0x6B (bit 0: fast boot) in the CMOS model's upper bank.
constexpr uint32_t kCmosFastBoot = 0x80 | 0x6B;

struct BootFlowRun : ::testing::Test {
  void SetUp() override {
    Options.Images = QX_IMAGE_DIR;
    Options.Out = Folder.Path / "out";
    Options.MaxBoots = 1;
  }
  void TearDown() override {
    if (const char *Keep = std::getenv("QX_KEEP_CAPTURES")) {
      std::filesystem::create_directories(Keep);
      std::filesystem::copy(Options.Out, Keep,
                            std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    }
  }
  std::string Read(const std::string &Name) { return ReadWholeFile(Options.Out / Name); }
  // A script of the test's own (lines as in an input script).
  std::filesystem::path Script(const std::string &Text) {
    std::filesystem::create_directories(Folder.Path);
    std::filesystem::path File = Folder.Path / "script.txt";
    std::ofstream(File) << Text;
    return File;
  }
  // Each note in the trace in this order.
  void ExpectInOrder(const std::string &Trace, const std::vector<std::string> &Notes) {
    size_t At = 0;
    for (const std::string &Note : Notes) {
      size_t Found = Trace.find("note " + Note, At);
      ASSERT_NE(Found, std::string::npos) << "\"" << Note << "\" missing, or before the note preceding it";
      At = Found;
    }
  }
  static bool Has(const std::vector<std::string> &Lines, const std::string &Line) {
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
  }
  static std::optional<std::vector<UINT8>> Var(const char16_t *Name, const EFI_GUID &Guid) {
    const VariableStore::Entry *E = Machine::Get().variables().Find(Name, Guid);
    if (E == nullptr) return std::nullopt;
    return E->Data;
  }
  const ScenarioFolder Folder{"boot-flow"};
  SimulatorOptions Options;
};

// Records that a marker protocol was installed during the DXE phase.
bool gMarkerSeen = false;
VOID EFIAPI MarkerInstalled(EFI_EVENT, VOID *) { gMarkerSeen = true; }
void WatchFor(DxeCore &Core, EFI_GUID *Guid) {
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  Core.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkerInstalled, nullptr, &Event);
  Core.BootServices()->RegisterProtocolNotify(Guid, Event, &Registration);
}

// The administrator gate's check as the Startup Menu sees it: counted, and
// answered as the test says.
UINT32 gGateChecks = 0;
EFI_STATUS gGateAnswer = EFI_SUCCESS;
EFI_STATUS EFIAPI CountedGateCheck() {
  ++gGateChecks;
  return gGateAnswer;
}

// The platform's Legacy BIOS lines of the summary for the device given ("2:00.0 8086:10D3").
std::vector<std::string> RomLines(const BootSummary &Boot, const std::string &Device) {
  std::vector<std::string> Lines;
  for (const std::string &Line : Boot.Section("boot flow"))
    if (Line.rfind("legacy BIOS: ", 0) == 0 && Line.find(" " + Device + ":") != std::string::npos)
      Lines.push_back(Line.substr(13));
  return Lines;
}

// A faulty module at ReadyToBoot: BootOrder gets a number no option has, and
// the BootNext this boot uses is set again.
DxeCore *gBreakingCore = nullptr;
VOID EFIAPI BreakBootVariables(EFI_EVENT, VOID *) {
  UINT16 Order[] = {1, 0x0009, 2};
  UINT16 Next = 2;
  EFI_RUNTIME_SERVICES *Rt = gBreakingCore->RuntimeServices();
  Rt->SetVariable((CHAR16 *)u"BootOrder", &gEfiGlobalVariableGuid, kNvBsRt, sizeof Order, Order);
  Rt->SetVariable((CHAR16 *)u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, sizeof Next, &Next);
}

}  // namespace

// The boot-variable rules over a whole boot: with the two broken on purpose,
// the boot's summary lists both violations, each named.
TEST_F(BootFlowRun, BrokenBootVariablesAreRuleViolationsInTheSummary) {
  Options.Prepare = [](Machine &M) { M.variables().Put(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, {2, 0}); };
  Options.PrepareDxe = [](DxeCore &Core) {
    gBreakingCore = &Core;
    EFI_EVENT Event = nullptr;
    Core.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BreakBootVariables, nullptr,
                                       &gEfiEventReadyToBootGuid, &Event);
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.BdsOutcome, "Boot0002 booted: loader nvme, watchdog 300 s, ExitBootServices Success, OS hand-off");
  const std::vector<std::string> Expected = {"BootOrder lists 0009, but no Boot0009 exists",
                                             "BootNext 0002 is still set after the boot that booted it"};
  EXPECT_EQ(Boot.RuleViolations, Expected);
  const std::string Summary = Read("summary.txt");
  EXPECT_NE(Summary.find("  rule violations: 2\n    " + Expected[0] + "\n    " + Expected[1] + "\n"), std::string::npos)
      << Summary;
  EXPECT_EQ(TakeRuleViolations(), Expected);
}

// A BootNext that names no option: the platform's boot manager consumes it
// and boots BootOrder's first option. A boot the Boot Menu makes itself
// never reaches the boot manager, nor does a boot whose volumes hold no boot
// manager image: BootNext waits for the next boot, and no boot breaks the
// rule on BootNext.
TEST_F(BootFlowRun, BootNextNamingNoOptionIsConsumedByTheBootManager) {
  // The images less the boot manager's.
  const std::filesystem::path NoBootManager = Folder.Path / "images-without-boot-manager";
  std::filesystem::create_directories(NoBootManager);
  for (const auto &Entry : std::filesystem::directory_iterator(QX_IMAGE_DIR))
    if (Entry.path().stem() != "PlatformBootManager")
      std::filesystem::create_symlink(Entry.path(), NoBootManager / Entry.path().filename());
  struct Case {
    const char *What;
    std::optional<std::filesystem::path> Input;
    std::filesystem::path Images;
    const char *Outcome;  // nullptr: nothing booted
    bool Kept;
  } Cases[] = {
      {"boot manager", std::nullopt, QX_IMAGE_DIR,
       "Boot0001 booted: loader sata, watchdog 300 s, ExitBootServices Success, OS hand-off", false},
      {"Boot Menu", std::filesystem::path(QX_BOOT_FLOW_SCRIPTS) / "boot-menu.txt", QX_IMAGE_DIR,
       "Boot0002 booted: loader nvme, watchdog 300 s, ExitBootServices Success, OS hand-off", true},
      {"no boot manager image", std::nullopt, NoBootManager, nullptr, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Options.Input = C.Input;
    Options.Images = C.Images;
    Options.Prepare = [](Machine &M) { M.variables().Put(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, {9, 0}); };
    SimulatorResult Result = RunSimulator(Options);
    ASSERT_EQ(Result.Boots.size(), 1u);
    if (C.Outcome != nullptr) EXPECT_EQ(Result.Boots[0].BdsOutcome, C.Outcome);
    EXPECT_EQ(Result.Boots[0].RuleViolations, std::vector<std::string>{});
    EXPECT_EQ(Var(u"BootNext", gEfiGlobalVariableGuid).has_value(), C.Kept);
  }
}

// The committed ESC script: the Startup Menu opens with action 0x00F0, and
// Continue Boot (ENTER) goes on to boot BootOrder's first option.
TEST_F(BootFlowRun, EscInTheKeyWindowOpensTheStartupMenu) {
  Options.Input = std::filesystem::path(QX_BOOT_FLOW_SCRIPTS) / "startup-menu.txt";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(Has(Boot.Section("boot flow"), "start-up key: Startup Menu action 0x00F0"));
  EXPECT_EQ(Boot.BdsOutcome, "Boot0001 booted: loader sata, watchdog 300 s, ExitBootServices Success, OS hand-off");
  const std::string Trace = Read("trace.txt");
  ExpectInOrder(Trace, {"BDS: key window", "BDS: start-up key 0x17: Startup Menu action 0x00F0", "BDS: Startup Menu",
                        "StartImage PrebootChooserApp", "image PrebootChooserApp returned",
                        "BDS: AfterSetupEntryCheck", "StartImage loader-sata"});
  EXPECT_NE(Read("startup-menu.txt").find("Entering Startup Menu..."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Options.Out / "startup-menu.png"));
}

// F10 in the key window starts the Startup Menu with the setup action; the
// administrator gate decides whether SetupApp starts. Through the gate the
// setup browser opens and leaving it without saving ends the boot in a cold
// reset; refused, the boot goes on to BootOrder's first option.
struct F10Case {
  EFI_STATUS Gate;
  bool SetupStarts;
  BootEndKind End;
};
class F10Gate : public BootFlowRun {
 protected:
  void Run(const F10Case &C) {
    gGateChecks = 0;
    gGateAnswer = C.Gate;
    Options.Input = Script("wait 500ms\nkey F10\nwait 3s\ncapture after-f10\n"
                           "key ESC\nwait 500ms\nkey UP\nwait 200ms\nkey ENTER\nwait 1s\n");
    Options.PrepareDxe = [](DxeCore &Core) {
      ADMIN_PASSWORD_GATE_PROTOCOL *Gate = nullptr;
      ASSERT_EQ(Core.LocateProtocol(&gAdminPasswordGateProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gate)),
                EFI_SUCCESS);
      Gate->CheckAccess = CountedGateCheck;
    };
    SimulatorResult Result = RunSimulator(Options);
    ASSERT_EQ(Result.Boots.size(), 1u);
    const BootSummary &Boot = Result.Boots[0];
    EXPECT_EQ(Boot.End.Kind, C.End) << Boot.End.Reason;
    EXPECT_EQ(gGateChecks, 1u);
    const std::string Trace = Read("trace.txt");
    ExpectInOrder(Trace, {"BDS: start-up key 0x14: Startup Menu action 0x0F10", "StartImage PrebootChooserApp"});
    EXPECT_EQ(Trace.find("note StartImage SetupApp") != std::string::npos, C.SetupStarts);
  }
};
TEST_F(F10Gate, OpensSetupThroughTheGate) {
  Run({EFI_SUCCESS, true, BootEndKind::ColdReset});
  EXPECT_TRUE(std::filesystem::exists(Options.Out / "after-f10.png"));
}
TEST_F(F10Gate, RefusedByTheGateBootsOn) { Run({EFI_ACCESS_DENIED, false, BootEndKind::None}); }

// The platform's CSM in a whole boot: the enabled ROM file goes to the
// SATA controller, the storage card's own legacy image is installed, and the
// Ethernet card on bus 2 is installed only when QX_DeviceOptions does not
// keep Ethernet ROMs out (byte 3 = 0).
class OptionRomPolicy : public BootFlowRun {
 protected:
  std::vector<std::string> Ethernet;
  const BootSummary *Boot = nullptr;
  SimulatorResult Result;
  void Run(std::optional<std::vector<UINT8>> DeviceOptions) {
    static std::optional<std::vector<UINT8>> gOptions;
    gOptions = DeviceOptions;
    Options.PrepareBds = [](DxeCore &) {
      VariableStore &Store = Machine::Get().variables();
      Store.Put(QX_DEVICE_OPTIONS_NAME, gSetupOptionsVariableGuid, kNvBsRt, gOptions.value_or(std::vector<UINT8>{}));
    };
    Result = RunSimulator(Options);
    ASSERT_EQ(Result.Boots.size(), 1u);
    Boot = &Result.Boots[0];
    EXPECT_EQ(Boot->End.Kind, BootEndKind::None) << Boot->End.Reason;
    EXPECT_EQ(RomLines(*Boot, "0:17.0 8086:A282"), std::vector<std::string>{"InstallPciRom 0:17.0 8086:A282: the caller's image"});
    EXPECT_EQ(RomLines(*Boot, "3:00.0 1000:005B"),
              (std::vector<std::string>{"CheckPciRom 3:00.0 1000:005B: legacy image, 2048 bytes",
                                        "InstallPciRom 3:00.0 1000:005B: the device's image, 2048 bytes"}));
    Ethernet = RomLines(*Boot, "2:00.0 8086:10D3");
    const std::string Trace = Read("trace.txt");
    ExpectInOrder(Trace, {"BDS: DispatchOptionRoms", "legacy BIOS: InstallPciRom 0:17.0", "BDS: ApplyOptionRomPolicy",
                          "legacy BIOS: InstallPciRom 3:00.0", "BDS: ShowMeFirmwareWarnings"});
  }
};
TEST_F(OptionRomPolicy, EthernetRomOnBus2IsKeptOutByDeviceOptionsByte3) {
  Run(std::vector<UINT8>{1, 1, 1, 0, 1});
  EXPECT_TRUE(Ethernet.empty()) << Ethernet.front();
}
TEST_F(OptionRomPolicy, EthernetRomOnBus2IsInstalledWithoutDeviceOptions) {
  Run(std::nullopt);
  EXPECT_EQ(Ethernet, (std::vector<std::string>{"CheckPciRom 2:00.0 8086:10D3: legacy image, 1024 bytes",
                                                "InstallPciRom 2:00.0 8086:10D3: the device's image, 1024 bytes"}));
}

// Serial-over-LAN: the board's engine policy enables the SOL and remote-IDE
// functions, so the silicon code leaves them on and the board carries them;
// the remote-boot service's SOL console path leads to 0:22.3, which it
// recognises as the SOL port. Without SOL the functions are parked.
TEST_F(BootFlowRun, SolConsolePathLeadsToTheEnginesSerialFunction) {
  Options.Sol = true;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(Has(Boot.Section("boot flow"), "SOL console: PCI 0:16.3 8086:A363 class 07/00, the SOL port"));
  const std::string Trace = Read("trace.txt");
  for (const char *Function : {"00:16.2", "00:16.3"}) {
    EXPECT_EQ(Trace.find(std::string("pci.w32 ") + Function + " 054 <- 00000003"), std::string::npos) << Function;
    EXPECT_NE(Trace.find(std::string("pci.r16 ") + Function + " 000 -> 8086"), std::string::npos) << Function;
  }
}

// Serial-over-LAN through the firmware's own path: the engine asks for the
// SOL console, so the remote-boot service's console notification installs
// the marker and adds the SOL console to ConIn, ConOut and ErrOut; the key
// window shows no engine hotkey prompt on it (the remote hotkeys are not
// offered on a SOL console), and the browser's screens (here the Startup
// Menu's) come in their 80x25 text front end.
TEST_F(BootFlowRun, TheRemoteBootServiceSetsUpTheSolConsole) {
  Options.Sol = true;
  Options.Input = Script("wait 1s\ncapture key-window\nkey ESC\nwait 2s\ncapture startup-menu\nkey ENTER\nwait 1s\n");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(Boot.RuleViolations.empty());
  const std::vector<std::string> Flow = Boot.Section("boot flow");
  EXPECT_TRUE(Has(Flow, "SOL console marker: installed by RemoteBootDxe"));
  EXPECT_TRUE(Has(Flow, "SOL console in the console variables: ConIn, ConOut, ErrOut"));
  // The SOL console's path (a UART on the engine's 0:22.3) in each variable.
  for (const char16_t *Name : {u"ConIn", u"ConOut", u"ErrOut"}) {
    const std::optional<std::vector<UINT8>> Value = Var(Name, gEfiGlobalVariableGuid);
    ASSERT_TRUE(Value.has_value());
    const std::vector<UINT8> SolFunction = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 3, 0x16};
    EXPECT_NE(std::search(Value->begin(), Value->end(), SolFunction.begin(), SolFunction.end()), Value->end());
  }
  const std::string KeyWindow = Read("key-window.txt");
  EXPECT_NE(KeyWindow.find("Press the ESC key for Startup Menu"), std::string::npos) << KeyWindow;
  EXPECT_EQ(KeyWindow.find("MEBx"), std::string::npos) << KeyWindow;
  EXPECT_EQ(Read("trace.txt").find("BDS: remote hotkey prompt shown"), std::string::npos);
  // The Startup Menu in 80x25 text: 25 lines of 80 characters.
  const std::string Menu = Read("startup-menu.txt");
  EXPECT_EQ(std::count(Menu.begin(), Menu.end(), '\n'), 25) << Menu;
  EXPECT_NE(Menu.find("Continue Boot"), std::string::npos) << Menu;
}

// The committed script: F6 and F9 in the key window, the NVMe loader chosen in
// the Boot Menu. The hooks run in the platform's order, F6 passes the gate
// (control flag 0x800), the NVMe disk's BitLocker volume switches the pointer
// mode for the loader, and ReadyToBoot reaches SMM.
TEST_F(BootFlowRun, KeysAndTheBootMenuBootTheNvmeLoader) {
  Options.Input = std::filesystem::path(QX_BOOT_FLOW_SCRIPTS) / "boot-menu.txt";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(Boot.RuleViolations.empty());
  EXPECT_EQ(Boot.BdsOutcome, "Boot0002 booted: loader nvme, watchdog 300 s, ExitBootServices Success, OS hand-off");
  EXPECT_TRUE(Has(Boot.Section("boot flow"), "start-up key: Startup Menu action 0x00F9"));
  EXPECT_TRUE(Has(Boot.Section("boot flow"), "remote-boot control flags 0x00000810"));
  EXPECT_TRUE(Has(Boot.Section("boot flow"), "the loader found pointer mode 2"));
  for (const char *Code : {"dxe 0x00000001 0x03051001", "dxe 0x00000001 0x03058000", "dxe 0x00000001 0x03058001"})
    EXPECT_TRUE(Has(Boot.StatusCodes, Code)) << Code;
  EXPECT_EQ(Var(u"BootCurrent", gEfiGlobalVariableGuid), (std::vector<UINT8>{2, 0}));
  EXPECT_TRUE(std::filesystem::exists(Options.Out / "boot-menu.png"));
  const std::string Trace = Read("trace.txt");
  ExpectInOrder(Trace, {"BDS: BeforeConnect", "BDS: connect the table's lists", "BDS: RegisterRemoteConsoleNotify",
                        "BDS: remote console ready", "BDS: RegisterHotkeys", "BDS: ConsoleReady",
                        "BDS: DispatchOptionRoms", "BDS: ApplyOptionRomPolicy", "BDS: ShowMeFirmwareWarnings",
                        "BDS: pre-boot prompts ready", "BDS: remote hotkey prompt shown", "BDS: key window",
                        "BDS: start-up key 0x13: Startup Menu action 0x00F9", "StartImage PrebootChooserApp",
                        "StartImage DeviceChooserApp", "StartImage loader-nvme", "ExitBootServices"});
  // The library's ReadyToBoot before the loader, in DXE and in SMM.
  size_t Ready = Trace.find("smi ready-to-boot");
  ASSERT_NE(Ready, std::string::npos);
  EXPECT_LT(Ready, Trace.find("note StartImage loader-nvme"));
  const std::string Screen = Read("boot-menu.txt");
  EXPECT_NE(Screen.find("Press the ESC key for Startup Menu"), std::string::npos);
  EXPECT_NE(Screen.find("Press [F6] to enter the MEBx Setup Menu."), std::string::npos);
}

// The engine asks for setup: after the key window the remote request opens
// the Startup Menu (0x00F0); Continue Boot then boots BootOrder's first option.
TEST_F(BootFlowRun, RemoteSetupEntryOpensTheStartupMenu) {
  Options.Input = Script("wait 3s\ncapture remote-startup-menu\nkey ENTER\nwait 1s\n");
  Options.PrepareDxe = [](DxeCore &Core) { InstallAmtState(Core).Answers[kSlotSetupEntry] = true; };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_EQ(Boot.BdsOutcome, "Boot0001 booted: loader sata, watchdog 300 s, ExitBootServices Success, OS hand-off");
  EXPECT_TRUE(Has(Boot.Section("boot flow"), "start-up key: none"));
  const std::string Trace = Read("trace.txt");
  ExpectInOrder(Trace, {"BDS: key window closed", "BDS: RunRemoteBootRequests", "StartImage PrebootChooserApp",
                        "image PrebootChooserApp returned Success", "StartImage loader-sata"});
  EXPECT_NE(Read("remote-startup-menu.txt").find("Press the ESC key for Startup Menu"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Options.Out / "remote-startup-menu.png"));
}

// Special command 1 (network) on a fast boot with a remote session pending:
// the entry asks for the full boot, the options are refreshed, and the
// forced boot takes the IPv4 option of the setup's UEFI order.
TEST_F(BootFlowRun, ForcedNetworkBootOnAFastBootRefreshesThenBootsIpv4) {
  Options.Prepare = [](Machine &M) { M.cmos().SetByte(kCmosFastBoot, 1); };
  gMarkerSeen = false;
  Options.PrepareDxe = [](DxeCore &Core) {
    InstallAmtState(Core).Answers[kSlotSessionPending] = true;
    InstallAsfBootOptions(Core).Record = AsfBootRecord(kSpecialNetwork);
    WatchFor(Core, &gFullBootRequiredProtocolGuid);
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(gMarkerSeen) << "no full boot asked for";
  EXPECT_EQ(Boot.BdsOutcome, "Boot0004 booted: loader network, watchdog 300 s, ExitBootServices Success, OS hand-off");
  const std::string Trace = Read("trace.txt");
  // The remote options hold the boot order: the walk of BootOrder never starts.
  ExpectInOrder(Trace, {"BDS: RunRemoteBootRequests", "StartImage loader-network"});
  // The refresh lists the devices found as new options before the boot.
  size_t Requests = Trace.find("note BDS: RunRemoteBootRequests");
  size_t Refreshed = Trace.find(":BootOrder attr", Requests);
  ASSERT_NE(Refreshed, std::string::npos) << "no refresh";
  EXPECT_LT(Refreshed, Trace.find("note StartImage loader-network"));
  EXPECT_EQ(Trace.find("note BDS: boot BootNext and BootOrder"), std::string::npos);
}

// Storage redirection with secure boot on: a cold reset with secure boot off
// and the restore marker, the redirection boot of the engine's drive (the
// operating system then shuts down), and without redirection secure boot on
// again with a second cold reset.
TEST_F(BootFlowRun, RedirectionSwitchesSecureBootOffAndBackOnAcrossColdResets) {
  Options.MaxBoots = 3;
  Options.RedirectedDrive = true;
  Options.Input = Script("os sleep S5\n");
  Options.Prepare = [](Machine &M) {
    M.variables().Put(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid, kNvBsRt, {1});
    // The engine's drive's option first (PciRoot(0)/Pci(0x14,0)/USB(0xB,0)), then the SATA one.
    std::vector<UINT8> Usb = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0x14,
                              3, 5, 6, 0, 0x0B, 0, 0x7F, 0xFF, 4, 0};
    std::vector<UINT8> Option = {1, 0, 0, 0, UINT8(Usb.size()), 0};
    for (char16_t C : std::u16string(u"Intel USBr Drive")) Option.insert(Option.end(), {UINT8(C), UINT8(C >> 8)});
    Option.insert(Option.end(), {0, 0});
    Option.insert(Option.end(), Usb.begin(), Usb.end());
    M.variables().Put(u"Boot000A", gEfiGlobalVariableGuid, kNvBsRt, Option);
    M.variables().Put(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {0x0A, 0});
  };
  struct Seen {
    std::vector<UINT8> SecureBoot, Restore;
  };
  static std::vector<Seen> PerBoot;
  PerBoot.clear();
  Options.PrepareDxe = [](DxeCore &Core) {
    auto Read = [](const char16_t *Name, const EFI_GUID &Guid) {
      const VariableStore::Entry *E = Machine::Get().variables().Find(Name, Guid);
      return E == nullptr ? std::vector<UINT8>{} : E->Data;
    };
    PerBoot.push_back({Read(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid),
                       Read(RESTORE_BOOT_SETTINGS_NAME, gRestoreBootSettingsVariableGuid)});
    // The engine redirects storage in the first two boots only.
    const bool Redirect = PerBoot.size() <= 2;
    InstallAmtState(Core).Answers[kSlotRedirection] = Redirect;
    if (Redirect) InstallAsfBootOptions(Core).Record = AsfBootRecord(kSpecialHardDrive);
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 3u);
  ASSERT_EQ(PerBoot.size(), 3u);
  // Boot 1: secure boot on, no marker; it ends in a cold reset in DXE.
  EXPECT_EQ(PerBoot[0].SecureBoot, std::vector<UINT8>{1});
  EXPECT_TRUE(PerBoot[0].Restore.empty());
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  // Boot 2: secure boot off with the marker; the engine's drive boots.
  EXPECT_EQ(PerBoot[1].SecureBoot, std::vector<UINT8>{0});
  EXPECT_EQ(PerBoot[1].Restore, std::vector<UINT8>{1});
  EXPECT_EQ(Result.Boots[1].BdsOutcome,
            "Boot000A booted: loader usbr, watchdog 300 s, ExitBootServices Success, OS hand-off");
  EXPECT_EQ(Result.Boots[1].End.Kind, BootEndKind::Shutdown) << Result.Boots[1].End.Reason;
  // Boot 3: no redirection: secure boot goes back on, the marker goes, a cold reset.
  EXPECT_EQ(PerBoot[2].SecureBoot, std::vector<UINT8>{0});
  EXPECT_EQ(Result.Boots[2].End.Kind, BootEndKind::ColdReset) << Result.Boots[2].End.Reason;
  EXPECT_EQ(Var(SECURE_BOOT_ENABLE_NAME, gSecureBootEnableVariableGuid), std::vector<UINT8>{1});
  EXPECT_EQ(Var(RESTORE_BOOT_SETTINGS_NAME, gRestoreBootSettingsVariableGuid), std::nullopt);
}
