// The menus on the default board: four boot options (legacy and UEFI, disk
// and network), the five Startup Menu extension entries and a legacy BIOS,
// the Startup Menu started with 0x00F0 by the boot-device selection, and the
// script's walk through the Boot Menu, the language dialog and the Network
// (PXE) Boot Menu, captured in both front ends.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <Guid/GlobalVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Protocol/SetupBrowser.h>
#include <Services/MenuStandIns.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace Host;

namespace {

constexpr UINT32 kNvBsRt = 7;

// A Boot#### load option: attributes, path length, description, path, and
// the boot manager's trailer (flags 0, "ISXQ").
std::vector<UINT8> LoadOption(const std::u16string &Description, const std::vector<UINT8> &Path) {
  std::vector<UINT8> Bytes = {1, 0, 0, 0, UINT8(Path.size()), UINT8(Path.size() >> 8)};
  for (char16_t C : Description) Bytes.insert(Bytes.end(), {UINT8(C), UINT8(C >> 8)});
  Bytes.insert(Bytes.end(), {0, 0});
  Bytes.insert(Bytes.end(), Path.begin(), Path.end());
  Bytes.insert(Bytes.end(), {0, 0, 0, 0, 'I', 'S', 'X', 'Q'});
  return Bytes;
}

std::vector<UINT8> BbsPath(UINT8 DeviceType) { return {5, 1, 9, 0, DeviceType, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0}; }
std::vector<UINT8> DiskPath() {
  return {1, 1, 6, 0, 0, 0x17, 3, 0x12, 10, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 4, 0};
}
std::vector<UINT8> Ipv4Path() {
  std::vector<UINT8> Path = {1, 1, 6, 0, 0, 0x1F, 3, 11, 37, 0};
  Path.resize(Path.size() + 33, 0);
  Path.insert(Path.end(), {3, 12, 27, 0});
  Path.resize(Path.size() + 23, 0);
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  return Path;
}

void WriteBootOptions(Machine &M) {
  VariableStore &Store = M.variables();
  Store.Put(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(u"Legacy Hard Disk", BbsPath(2)));
  Store.Put(u"Boot0002", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(u"Internal SSD", DiskPath()));
  Store.Put(u"Boot0003", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(u"Onboard NIC", BbsPath(6)));
  Store.Put(u"Boot0004", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(u"IPv4 Network", Ipv4Path()));
  Store.Put(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {1, 0, 2, 0, 3, 0, 4, 0});
  std::vector<UINT8> Order(104, 0);
  Order[77] = 1;  // the list is enabled
  Store.Put(u"QX_UefiBootOrder", gSetupOptionsVariableGuid, kNvBsRt, Order);
  Store.Put(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, kNvBsRt, Order);
  Store.Put(u"QX_BootOptions", gSetupOptionsVariableGuid, kNvBsRt, {1, 0, 0, 0, 1, 1});
}

void AddMenuServices(DxeCore &Core) {
  InstallStartupMenuEntry(Core, 4, u"Remote Assistance", false);
  InstallStartupMenuEntry(Core, 5, u"Asset Report", false);
  InstallStartupMenuEntry(Core, 6, u"Engine Setup", false);
  InstallStartupMenuEntry(Core, 7, u"Service Tools", false);
  InstallStartupMenuEntry(Core, 8, u"Drive Tools", false);
  // The Boot Menu asks only whether a legacy BIOS is there: the board's CSM
  // stand-in, from the start of the boot-device selection.
}

struct MenusRun : ::testing::TestWithParam<bool> {
  void SetUp() override {
    Options.Images = QX_IMAGE_DIR;
    Options.Input = std::filesystem::path(QX_MENUS_SCRIPT);
    Options.Out = Folder;
    Options.MaxBoots = 1;
    Options.Sol = GetParam();
    Options.StartupMenu = 0x00F0;
    Options.Prepare = WriteBootOptions;
    Options.PrepareDxe = AddMenuServices;
  }
  void TearDown() override {
    if (const char *Keep = std::getenv("QX_KEEP_CAPTURES")) {
      std::filesystem::create_directories(Keep);
      std::filesystem::copy(Folder, Keep,
                            std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    }
  }
  std::string Read(const std::string &Name) const { return Run.Read(Name); }
  ScenarioFolder Run{"menus"};
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, MenusRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

TEST_P(MenusRun, TheScriptWalksTheMenus) {
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(Boot.RuleViolations.empty());
  EXPECT_EQ(Boot.BdsOutcome, "no boot option");
  for (const char *Name : {"startup-menu", "boot-menu", "language-dialog", "network-boot-menu"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(std::filesystem::exists(Folder / (std::string(Name) + ".png")));
  }
  const std::string Trace = Read("trace.txt");
  EXPECT_NE(Trace.find("StartImage PrebootChooserApp"), std::string::npos);
  EXPECT_NE(Trace.find("image PrebootChooserApp returned Success"), std::string::npos);
  if (GetParam()) {
    // The text front end: the captures are the 80x25 screens.
    const std::string Menu = Read("startup-menu.txt");
    for (const char *Item : {"Startup Menu", "Continue Boot", "Remote Assistance (F4)", "Drive Tools (F8)",
                             "Network (PXE) Boot (F12)", "Select Language", "Update System BIOS"}) {
      EXPECT_NE(Menu.find(Item), std::string::npos) << Item;
    }
    const std::string BootMenu = Read("boot-menu.txt");
    size_t Ssd = BootMenu.find("UEFI - Internal SSD"), Nw = BootMenu.find("UEFI N/W - IPv4 Network"),
           Hd = BootMenu.find("Legacy - Legacy Hard Disk"), Nic = BootMenu.find("Legacy N/W - Onboard NIC"),
           File = BootMenu.find("Boot from file");
    ASSERT_NE(Ssd, std::string::npos);
    ASSERT_NE(File, std::string::npos);
    EXPECT_LT(Ssd, Nw);
    EXPECT_LT(Nw, Hd);
    EXPECT_LT(Hd, Nic);
    EXPECT_LT(Nic, File);
    // The script's walk ends on "Select Language" and opens its dialog.
    const std::string Language = Read("language-dialog.txt");
    EXPECT_NE(Language.find("Keyboard layout will be changed"), std::string::npos) << Language;
    EXPECT_NE(Language.find("Deutsch"), std::string::npos) << Language;
    const std::string Network = Read("network-boot-menu.txt");
    EXPECT_NE(Network.find("Network (PXE) Boot Menu"), std::string::npos);
    EXPECT_EQ(Network.find("Boot from file"), std::string::npos);
  }
}

// The platform language chosen before the first boot (qxsim --lang): the
// Startup Menu comes up in it; a tag outside the 15 languages is refused
// before anything boots.
TEST(MenusLanguage, PlatformLanguageSetBeforeTheBootShowsTheStartupMenuInIt) {
  const ScenarioFolder Run("menus-lang");
  const std::filesystem::path &Folder = Run.Path;
  std::filesystem::create_directories(Folder);
  std::ofstream(Folder / "script.txt") << "wait 3s\ncapture startup-menu\n";
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Input = Folder / "script.txt";
  Options.Out = Folder;
  Options.MaxBoots = 1;
  Options.Sol = true;
  Options.StartupMenu = 0x00F0;
  Options.Language = "xx-XX";
  EXPECT_THROW(RunSimulator(Options), std::runtime_error);
  Options.Language = "de-DE";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const std::string Menu = Run.Read("startup-menu.txt");
  for (const char *Item : {"Startmen\xC3\xBC", "Start fortsetzen", "Boot-Men\xC3\xBC (F9)", "BIOS-Setup (F10)"}) {
    EXPECT_NE(Menu.find(Item), std::string::npos) << Item;
  }
  EXPECT_EQ(Menu.find("Continue Boot"), std::string::npos);
  // Setup shows the language in use as its choice.
  const VariableStore::Entry *Setup = Machine::Get().variables().Find(u"QX_SetupLanguage", gSetupOptionsVariableGuid);
  ASSERT_NE(Setup, nullptr);
  EXPECT_EQ(Setup->Data, (std::vector<UINT8>{1, 0}));
}

namespace {
std::vector<std::string> gLanguagesAfterCallbacks;
VOID EFIAPI RecordLanguage(EFI_EVENT, VOID *) {
  const VariableStore::Entry *Language = Machine::Get().variables().Find(u"PlatformLang", gEfiGlobalVariableGuid);
  std::string Tag = Language != nullptr ? std::string(Language->Data.begin(), Language->Data.end()) : "";
  gLanguagesAfterCallbacks.push_back(Tag.substr(0, Tag.find('\0')));
}
}  // namespace

// The language chosen in setup's graphics front end (Advanced, Display
// Language, "Select Language", Deutsch) is the platform language as soon as
// it is chosen (the browser then shows its tabs in it), is saved with F10,
// and the next plain boot of the same machine shows its Startup Menu in it.
TEST(MenusLanguage, LanguageChosenInSetupIsTheNextBootsLanguage) {
  const ScenarioFolder Run("menus-setup-lang");
  const std::filesystem::path &Folder = Run.Path;
  std::filesystem::create_directories(Folder);
  std::ofstream(Folder / "setup.txt") << "wait 3s\nkey RIGHT\nwait 300ms\nkey RIGHT\nwait 300ms\n"
                                         "key ENTER\nwait 300ms\ncapture before-choice\n"
                                         "key ENTER\nwait 300ms\nkey DOWN\nwait 300ms\nkey ENTER\nwait 300ms\n"
                                         "capture after-choice\n"
                                         "key F10\nwait 300ms\nkey UP\nwait 200ms\nkey UP\nwait 200ms\nkey ENTER\n"
                                         "wait 1s\n";
  std::ofstream(Folder / "menu.txt") << "wait 3s\ncapture startup-menu\n";
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Out = Folder;
  Options.State = Folder / "state";
  Options.MaxBoots = 1;
  Options.Setup = true;
  Options.Input = Folder / "setup.txt";
  // The platform language as the browser finds it after each question callback.
  gLanguagesAfterCallbacks.clear();
  Options.PrepareDxe = [](DxeCore &Core) {
    EFI_EVENT Event = nullptr;
    VOID *Registration = nullptr;
    Core.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordLanguage, nullptr, &Event);
    Core.BootServices()->RegisterProtocolNotify(&gSetupCallbackDoneEventGuid, Event, &Registration);
  };
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  EXPECT_EQ(gLanguagesAfterCallbacks, std::vector<std::string>{"de-DE"});
  Options.PrepareDxe = nullptr;

  Options.Setup = false;
  Options.Sol = true;
  Options.StartupMenu = 0x00F0;
  Options.Input = Folder / "menu.txt";
  Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const VariableStore::Entry *Language = Machine::Get().variables().Find(u"PlatformLang", gEfiGlobalVariableGuid);
  ASSERT_NE(Language, nullptr);
  EXPECT_EQ(std::string(Language->Data.begin(), Language->Data.end()), std::string("de-DE", 6));
  const VariableStore::Entry *Setup = Machine::Get().variables().Find(u"QX_SetupLanguage", gSetupOptionsVariableGuid);
  ASSERT_NE(Setup, nullptr);
  EXPECT_EQ(Setup->Data[0], 1);
  const std::string Menu = Run.Read("startup-menu.txt");
  EXPECT_NE(Menu.find("Startmen\xC3\xBC"), std::string::npos) << Menu;
  EXPECT_EQ(Menu.find("Continue Boot"), std::string::npos) << Menu;
}

// The same script on the bare default board (the simulator's side of
// `Tools/qx ovmf menus`), whose Startup Menu has fewer items: its walk
// opens the language dialog there too.
TEST(MenusLanguage, TheScriptOpensTheLanguageDialogOnTheBareDefaultBoard) {
  const ScenarioFolder Run("menus-bare");
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.Input = std::filesystem::path(QX_MENUS_SCRIPT);
  Options.Out = Run.Path;
  Options.MaxBoots = 1;
  Options.Sol = true;
  Options.StartupMenu = 0x00F0;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const std::string Menu = Run.Read("startup-menu.txt");
  EXPECT_EQ(Menu.find("Remote Assistance"), std::string::npos) << Menu;
  const std::string Language = Run.Read("language-dialog.txt");
  EXPECT_NE(Language.find("Keyboard layout will be changed"), std::string::npos) << Language;
  EXPECT_NE(Language.find("Deutsch"), std::string::npos) << Language;
}
