// The scenarios `Tools/qx ovmf` boots, and the ESP each one needs.
#include "Scenarios.h"

#include <fstream>
#include <set>
#include <stdexcept>

namespace Ovmf {

namespace {

constexpr const char *kPlatform = "QxTestOvmfPlatformDxe.efi";
constexpr const char *kStart = "QxTestOvmfStartApp.efi";
constexpr const char *kPcdProbe = "QxTestOvmfPcdProbe.efi";

// The console after the dialog fixture gives it back. In the simulator,
// the boot flow's 80x25 console with its two prompts in rows 0 and 3, in
// its own font. On OVMF, the shell's console in its 100x31 mode: the
// shell's line on the fixture's load (the image's address varies), the
// prompt with the done marker's echo, the marker and the prompt waiting
// with the cursor, as a checked capture of a run shows them (rows 0 to 3
// of OVMF's dialog-after.png, cut from 240,105 to 1040,181); its hex
// digits cut from a checked capture of OVMF's shell after
// `echo 0123456789ABCDEF` (the 16 cells from 240,352).
const ConsoleView kBootFlowPrompts = {
    80, 25, {{0, "Press the ESC key for Startup Menu", 0x989898}, {3, "Press [F6] to enter the MEBx Setup Menu.", 0x989898}}};
const ConsoleView kShellAfterTheDialogs = {100,
                                           31,
                                           {{0, "Image 'FS0:\\QxTestDialogDriver.efi' loaded at ######## - Success"},
                                            {1, "FS0:\\> echo QX-OVMF-DONE"},
                                            {2, "QX-OVMF-DONE"},
                                            {3, "FS0:\\>"}}};
constexpr const char *kShellRows = "Tools/Ovmf/Checked/dialogs-shell-rows.png";
constexpr const char *kShellHexDigits = "Tools/Ovmf/Checked/shell-hex-digits.png";

// OVMF's Boot Menu as a checked capture of a run shows it: its list cut
// from OVMF's boot-menu.png (360,230 to 664,341: the four items and two
// pixels of the page around them), the first item highlighted, and what
// each item shows.
constexpr const char *kBootMenuList = "Tools/Ovmf/Checked/menus-boot-menu-list.png";
const std::vector<std::string> kBootMenuLabels = {"UEFI - UEFI QEMU DVD-ROM QM00005",
                                                  "UEFI - UEFI QEMU HARDDISK QM00001", "UEFI - EFI Internal Shell",
                                                  "Boot from file"};

// The Startup Menu's items end with the network boot item (when there is
// one), "Select Language" and "Update System BIOS".
constexpr uint32_t kNetworkItemFromEnd = 3;

ShellStep Load(const char *Image) { return {Image, false, ""}; }
ShellStep Run(const char *Image, const char *Arguments = "") { return {Image, true, Arguments}; }

}  // namespace

const std::vector<Scenario> &Scenarios() {
  static const std::vector<Scenario> kScenarios = {
      // Every deliverable DXE image and application on OVMF as it is: each
      // either runs or returns the status of the platform service it lacks.
      // The PCD probe first: without the platform layer every system token
      // reads its default, none OVMF's own.
      {"images",
       {Run(kPcdProbe), Load("FormPanelDxe.efi"), Load("ConfigPagesDxe.efi"), Load("RemoteBootDxe.efi"), Load("BootPriorityDxe.efi"),
        Load("DriveSanitizerDxe.efi"), Load("ErrorScreensDxe.efi"), Load("CoverAlertDxe.efi"),
        Load("FanCheckDxe.efi"), Load("ThermalNoticeDxe.efi"), Load("PlatformIdentityDxe.efi"),
        Run("PrebootChooserApp.efi"), Run("DeviceChooserApp.efi")},
       "",
       {}},
      // The dialog service's dialogs, answered by the dialog fixture's script
      // (the PCD probe first: every system token the user interface reads is
      // the platform layer's). The fixture gives the console back after its
      // last dialog: `dialog-after` is the console's screen on either machine.
      {"dialogs",
       {Load(kPlatform), Run(kPcdProbe), Load("FormPanelDxe.efi"), Load("QxTestDialogDriver.efi")},
       "Tests/DialogFixture/dialogs.txt",
       {"--with-test-fixtures=QxTestDialogDriver", "--input", "Tests/DialogFixture/dialogs.txt", "--max-boots",
        "1"},
       false,
       {{.Capture = "dialog-after",
         .What = CaptureRule::Kind::Console,
         .Simulator = kBootFlowPrompts,
         .Ovmf = kShellAfterTheDialogs,
         .OvmfRows = kShellRows,
         .OvmfHexDigits = kShellHexDigits,
         .Why = "each machine's console: the boot flow's prompts in the simulator, the shell's lines on OVMF"}}},
      // The setup browser over the forms fixture's two tabs and the setup
      // form sets (the form set added last is the first tab, so the fixture
      // comes after the setup pages, as the simulated dispatch has it); F10
      // and the save answer end it in a cold reset.
      {"forms",
       {Load(kPlatform), Load("FormPanelDxe.efi"), Load("ConfigPagesDxe.efi"), Load("QxTestFormsDriver.efi"),
        Run(kStart, "setup")},
       "Tests/FormsFixture/forms.txt",
       {"--with-test-fixtures=QxTestFormsDriver", "--setup", "--input", "Tests/FormsFixture/forms.txt", "--max-boots",
        "1"},
       true},
      // The Startup Menu as ESC starts it, the Boot Menu (F9) and the
      // language dialog; Continue Boot ends the menu.
      // OVMF runs without a network card, so its Startup Menu has no network
      // boot item, and its Boot Menu lists its own boot options.
      {"menus",
       {Load(kPlatform), Load("FormPanelDxe.efi"), Load("ConfigPagesDxe.efi"), Load("RemoteBootDxe.efi"),
        Run(kStart, "startup-menu")},
       "Tests/Menus/menus.txt",
       {"--startup-menu", "--input", "Tests/Menus/menus.txt", "--max-boots", "1"},
       false,
       {{.Capture = "startup-menu",
         .What = CaptureRule::Kind::ItemLeftOut,
         .ItemFromEnd = kNetworkItemFromEnd,
         .Why = "no \"Network (PXE) Boot (F12)\" item on OVMF (no network card): the items below it move up"},
        {.Capture = "boot-menu",
         .What = CaptureRule::Kind::OwnList,
         .OvmfList = kBootMenuList,
         .OvmfLabels = kBootMenuLabels,
         .Why = "OVMF's own boot options instead of the simulated board's, each once, in the list's layout, as a "
                "checked capture shows their labels"},
        {.Capture = "network-boot-menu",
         .What = CaptureRule::Kind::NotComparable,
         .Why = "F12 does nothing on OVMF (no network option); the simulator boots its network option, whose "
                "loader's console is 1920x1080"}}},
  };
  return kScenarios;
}

const Scenario *FindScenario(const std::string &Name) {
  for (const auto &S : Scenarios())
    if (S.Name == Name) return &S;
  return nullptr;
}

void WriteEsp(const Scenario &S, const std::filesystem::path &Images, const std::filesystem::path &Font,
              const std::filesystem::path &Esp) {
  std::filesystem::remove_all(Esp);
  std::filesystem::create_directories(Esp);
  std::set<std::string> Copied;
  for (const auto &Step : S.Steps) {
    if (!Copied.insert(Step.Image).second) continue;
    const auto From = Images / Step.Image;
    if (!std::filesystem::exists(From)) throw std::runtime_error("no image " + From.string());
    std::filesystem::copy_file(From, Esp / Step.Image);
  }
  // The platform fixture serves the applications of its volume by file GUID.
  for (const char *App : {"PrebootChooserApp.efi", "DeviceChooserApp.efi", "QxTestOvmfSetupApp.efi"}) {
    if (Copied.count(kPlatform) != 0 && Copied.count(App) == 0 && std::filesystem::exists(Images / App)) {
      std::filesystem::copy_file(Images / App, Esp / App);
    }
  }
  if (Copied.count(kPlatform) != 0) std::filesystem::copy_file(Font, Esp / kGlyphFontFile);

  std::ofstream Nsh(Esp / "startup.nsh", std::ios::binary);
  Nsh << "fs0:\r\n";
  for (const auto &Step : S.Steps) {
    Nsh << (Step.Start ? "" : "load ") << Step.Image;
    if (!Step.Arguments.empty()) Nsh << " " << Step.Arguments;
    Nsh << "\r\n";
    // The shell says what a driver's load returned; an application's status is asked for.
    if (Step.Start) Nsh << "echo " << Step.Image << " returned %lasterror%\r\n";
  }
  Nsh << "echo " << kDoneMarker << "\r\n";
  if (!Nsh) throw std::runtime_error("cannot write " + (Esp / "startup.nsh").string());
}

}  // namespace Ovmf
