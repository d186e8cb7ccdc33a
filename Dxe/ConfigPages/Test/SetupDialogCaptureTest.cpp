// The setup driver's dialog builders drawn by the real dialog service: the
// FormPanelDxe image is loaded from the image folder and dispatched by the
// DXE core as on the simulated board (its globals and libraries stay its
// own), while this program links ConfigPagesDxe, whose entry publishes the
// setup strings the builders read. Captures under the build's
// Captures/ConfigPages (PNG at 1024x768, and the 80x25 text screen as PNG
// and text); each text screen is compared with its golden file (regenerate
// on purpose with QX_REGENERATE_GOLDEN=1).
#include "ConfigPagesFixture.h"

#include <Console.h>
#include <Image.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>

#include <ConfigPagesCaptureFont.h>
#include <ConfigPagesStrings.h>
#include <Guid/GlobalVariable.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Protocol/BootFlowMarkers.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Host;

namespace {

constexpr UINT64 kMs = 1'000'000;

struct SetupDialogCapture : ConfigPagesTest, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    ConfigPagesTest::SetUp();
    DefineUiPcdTokens();
    ConsoleConfig Config;
    if (GetParam()) {
      Config.Graphics = false;
      InstallSolConsoleActive(*Core);
    } else {
      Config.GopStartMode = 2;
    }
    Con = std::make_unique<Console>(*Core, Config);
    InstallGlyphFont(*Core, std::vector<uint8_t>(ConfigPagesCaptureFont,
                                                 ConfigPagesCaptureFont + ConfigPagesCaptureFont_SIZE));
    InstallSetupUiStrings(*Core);
    InstallAudioAlert(*Core);
    InstallFastBootQuery(*Core);
    const char Language[] = "en-US";
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                   EFI_VARIABLE_NON_VOLATILE,
                               sizeof(Language), const_cast<char *>(Language)),
              EFI_SUCCESS);
    // The dialog service as the board has it: the built image, dispatched.
    FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
    const ModuleDescriptor *Panel = Built.FindByName("FormPanelDxe");
    ASSERT_NE(Panel, nullptr) << "FormPanelDxe is built before this test";
    FirmwareVolume Volume;
    Volume.Add(*Panel);
    Core->AddVolume(Volume);
    ASSERT_EQ(Core->Dispatch(), EFI_SUCCESS);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  }
  void TearDown() override {
    Con.reset();
    ConfigPagesTest::TearDown();
  }

  UINT64 Now() const { return Machine::Get().clock().Now(); }
  void Key(UINT64 AfterMs, UINT16 Scan, CHAR16 Char = 0) { Con->QueueKey(Now() + AfterMs * kMs, Scan, Char); }
  std::string Name(const std::string &Base) const { return (GetParam() ? "sol-" : "") + Base; }
  void CaptureAt(UINT64 AfterMs, const std::string &Base) {
    Machine::Get().clock().Schedule(Now() + AfterMs * kMs, [this, Base] {
      std::filesystem::path Folder(QX_CAPTURE_DIR);
      std::filesystem::create_directories(Folder);
      Con->SavePng(Folder / (Name(Base) + ".png"));
      if (GetParam()) Con->SaveText(Folder / (Name(Base) + ".txt"));
      Captured.push_back(Base);
    });
  }
  // The 80x25 screen against its golden file.
  void CompareText(const std::string &Base) {
    if (!GetParam()) return;
    const std::filesystem::path Text = std::filesystem::path(QX_CAPTURE_DIR) / (Name(Base) + ".txt");
    const std::filesystem::path Golden = std::filesystem::path(QX_GOLDEN_DIR) / (Base + ".txt");
    if (std::getenv("QX_REGENERATE_GOLDEN") != nullptr) {
      std::filesystem::create_directories(Golden.parent_path());
      std::filesystem::copy_file(Text, Golden, std::filesystem::copy_options::overwrite_existing);
      return;
    }
    ASSERT_TRUE(std::filesystem::exists(Golden)) << Golden << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
    EXPECT_EQ(Read(Text), Read(Golden)) << Base;
  }
  static std::string Read(const std::filesystem::path &File) {
    std::ifstream In(File, std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
  }

  std::unique_ptr<Console> Con;
  std::vector<std::string> Captured;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, SetupDialogCapture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

// A 250-character field: the current value in three lines under its label,
// the clear note grey, the new value typed into the input; ENTER takes it.
TEST_P(SetupDialogCapture, EditTextFieldWithALongValueAndTheClearNote) {
  std::vector<CHAR16> Field(250);
  for (size_t I = 0; I < Field.size(); I++) Field[I] = CHAR16(u"0123456789ABCDEF"[I % 16]);
  const std::u16string Typed = u"QX-FEATURES-2027";
  UINT64 At = 200;
  for (char16_t C : Typed) Key(At += 5, 0, C);
  CaptureAt(At + 100, "edit-text-field");
  Key(At + 200, 0, 0x0D);
  ASSERT_EQ(EditTextField(Field.data(), 250, u"Feature Byte", TRUE), EFI_SUCCESS);
  ASSERT_EQ(Captured, std::vector<std::string>{"edit-text-field"});
  EXPECT_EQ(std::u16string(Field.data(), Typed.size()), Typed);
  for (size_t I = Typed.size(); I < Field.size(); I++) ASSERT_EQ(Field[I], 0) << I;
  CompareText("edit-text-field");
  if (GetParam()) {
    std::string Screen = Read(std::filesystem::path(QX_CAPTURE_DIR) / (Name("edit-text-field") + ".txt"));
    EXPECT_NE(Screen.find("Current Setting:"), std::string::npos) << Screen;
    EXPECT_NE(Screen.find("0123456789ABCDEF0123"), std::string::npos) << Screen;
    EXPECT_NE(Screen.find("QX-FEATURES-2027"), std::string::npos) << Screen;
  }
}

// The message box a password created with the jumper removed shows: title,
// three lines (the last empty) and the one button, which ENTER takes.
TEST_P(SetupDialogCapture, ShowSetupMessageBox) {
  CaptureAt(300, "setup-message");
  Key(400, 0, 0x0D);
  ASSERT_EQ(ShowSetupMessage(STR_JUMPER_TITLE, FALSE, 0, STR_CONFIRM, 3, UINTN(STR_JUMPER_LINE1),
                             UINTN(STR_JUMPER_LINE2), UINTN(STR_EMPTY)),
            EFI_SUCCESS);
  ASSERT_EQ(Captured, std::vector<std::string>{"setup-message"});
  CompareText("setup-message");
  if (GetParam()) {
    std::string Screen = Read(std::filesystem::path(QX_CAPTURE_DIR) / (Name("setup-message") + ".txt"));
    EXPECT_NE(Screen.find("Clear Password Jumper has been removed."), std::string::npos) << Screen;
    EXPECT_NE(Screen.find("Confirm"), std::string::npos) << Screen;
  }
}
