// Captures of the setup driver's dialogs on the real dialog service, on the
// 80x25 text screen (PNG and text under QX_CAPTURE_DIR): the feature byte's
// edit box with a 250-character value, and a one-button message.
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/UiStandIns.h>
#include <Services/SetupUiStrings.h>

#include <Guid/GlobalVariable.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Protocol/BootFlowMarkers.h>

#include <ConfigPagesStrings.h>
#include <ConfigPagesCaptureFont.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ConfigPages.h"

// Runs two setup dialogs on a hosted firmware core with a text console and checks what they draw.
// The fixture builds the machine, core, console and strings, then starts the browser and the setup
// formset. Each test first schedules a capture and a later Enter key on the machine's clock and
// only then opens its dialog, because the call returns only after the key. The capture fills
// Screen, which the checks read once the dialog has closed.
EFI_STATUS EFIAPI SetupBrowserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// Clock units in a millisecond: a capture at 200 is scheduled 200,000,000 units from now.
constexpr UINT64 kMs = 1'000'000;

struct CaptureTest : ::testing::Test {
  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    Host::PcdDatabase::Instance().Clear();
    Host::DefineUiPcdTokens();
    Core = std::make_unique<Host::DxeCore>();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    // The code under test reaches the firmware through these globals, so they are set before
    // either driver entry runs.
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    gImageHandle = Core->ImageHandle();
    Host::ConsoleConfig Config;
    Config.Graphics = false;
    EFI_HANDLE Sol = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&Sol, &gSolConsoleActiveProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    Con = std::make_unique<Host::Console>(*Core, Config);
    Host::InstallGlyphFont(*Core, std::vector<uint8_t>(ConfigPagesCaptureFont,
                                                       ConfigPagesCaptureFont + ConfigPagesCaptureFont_SIZE));
    Host::InstallSetupUiStrings(*Core);
    Host::InstallAudioAlert(*Core);
    Host::InstallFastBootQuery(*Core);
    const char Language[] = "en-US";
    // The size includes the terminating null, 6 bytes in all; 7 combines the non-volatile,
    // boot-service and runtime attributes.
    gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, 7, sizeof(Language),
                     const_cast<char *>(Language));
    ASSERT_EQ(SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SetupFormsetEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    // The console and the HII database were built on the core, so they are destroyed before it.
    Con.reset();
    Hii.reset();
    Core.reset();
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
  }
  UINT64 Now() const { return Host::Machine::Get().clock().Now(); }
  void CaptureAt(UINT64 AtMs, const std::string &Name) {
    // Name is captured by value because the caller's temporary string is gone by the time the
    // callback runs.
    Host::Machine::Get().clock().Schedule(Now() + AtMs * kMs, [this, Name] {
      std::filesystem::create_directories(QX_CAPTURE_DIR);
      std::filesystem::path File = std::filesystem::path(QX_CAPTURE_DIR) / Name;
      Con->SavePng(File.string() + ".png");
      Con->SaveText(File.string() + ".txt");
      // Screen holds the latest capture only, one string per row.
      Screen.clear();
      for (UINTN R = 0; R < Con->Rows(); ++R) {
        std::u16string Line;
        for (UINTN C = 0; C < Con->Columns(); ++C) Line.push_back(Con->Cell(C, R).Char);
        Screen.push_back(Line);
      }
    });
  }
  // Searches row by row in the captured screen, so text that wraps onto a second row is not found.
  bool ScreenHas(const std::u16string &Text) const {
    for (const auto &Line : Screen)
      if (Line.find(Text) != std::u16string::npos) return true;
    return false;
  }
  void Enter(UINT64 AfterMs) { Con->QueueKey(Now() + AfterMs * kMs, 0, 0x0D); }

  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Con;
  std::vector<std::u16string> Screen;
};

}  // namespace

TEST_F(CaptureTest, FeatureByteEditBoxWithALongValue) {
  std::u16string Value;
  for (int I = 0; I < 250; I++) Value += char16_t(u'A' + I % 26);
  // A writable copy of exactly 250 characters without a terminator; its length is passed to
  // EditTextField separately.
  std::vector<CHAR16> Field(Value.begin(), Value.end());
  CaptureAt(200, "SetupEditTextField");
  // Later than the capture at 200 ms, so the box is still open when the screen is saved.
  Enter(400);
  ASSERT_EQ(EditTextField(Field.data(), 250, u"Feature Byte", TRUE), EFI_SUCCESS);
  EXPECT_TRUE(ScreenHas(u"Current Setting:"));
  // Only the start is compared, since 250 characters cannot fit on one 80-column row.
  EXPECT_TRUE(ScreenHas(Value.substr(0, 40)));
}

TEST_F(CaptureTest, OneButtonMessage) {
  CaptureAt(200, "SetupMessage");
  Enter(400);
  ASSERT_EQ(ShowSetupMessage(STR_FEATURE_BYTE, FALSE, 0, STR_OK, 1, UINTN(STR_FEATURE_BYTE_CRC)), EFI_SUCCESS);
  EXPECT_TRUE(ScreenHas(u"Invalid Feature Byte - CRC failed"));
}
