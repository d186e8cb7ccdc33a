// The Startup Menu on the real dialog service, in the graphics front end,
// when the dialog cannot be shown because its pool allocations fail: the
// menu goes on to Continue Boot instead of asking again for ever, also after
// an earlier choice whose action it must not start again.
#include "PrebootChooser.h"

#include <Guid/FvApplications.h>
#include <Protocol/DialogService.h>
#include <Protocol/LoadedImage.h>
#include <Services/MenuStandIns.h>
#include <Services/SetupAppStandIn.h>
#include <Testing/UiDxeMachine.h>

#include "Dialog.h"

#include <StartupMenuDialogFont.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct StartupMenuDialogTest;
StartupMenuDialogTest *gTest = nullptr;
DIALOG_CHOOSE_WITH_HOTKEYS gRealChooseWithHotkeys = nullptr;

// A menu shown more often than this has been asking for ever: from then on
// the guard answers Continue Boot itself, so that the fault shows as a count
// of menus instead of a hang.
constexpr size_t kMaxMenus = 6;

struct StartupMenuDialogTest : ::testing::Test, Host::UiDxeMachine {
  void SetUp() override {
    gTest = this;
    Host::DefineStartupMenuPcd(false);
    StartUiConsoles(StartupMenuDialogFont, StartupMenuDialogFont_SIZE);
    Host::InstallAudioAlert(*Core);
    Host::InstallFastBootQuery(*Core);
    ASSERT_EQ(SetPlatformLanguage("en-US"), EFI_SUCCESS);
    ASSERT_EQ(SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
    // Every menu goes through the real dialog; the ones from FailFrom on run
    // with every pool allocation failing.
    DIALOG_SERVICE_PROTOCOL *Dialog = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, (VOID **)&Dialog), EFI_SUCCESS);
    gRealChooseWithHotkeys = Dialog->ChooseWithHotkeys;
    Dialog->ChooseWithHotkeys = ChooseWithFailingPool;
    Host::InstallAdminPasswordGate(*Core);
    Setup = &Host::AddSetupApp(*Core);
    AppVolume = Core->AddVolume(Host::FirmwareVolume{});
    Core->AddHostImage(AppVolume, "PrebootChooserApp", gPrebootChooserAppFileGuid, Host::ImageType::UefiApplication,
                       [](EFI_HANDLE Self, EFI_SYSTEM_TABLE *St) {
                         EFI_HANDLE Saved = gImageHandle;
                         gImageHandle = Self;
                         EFI_STATUS Status = PrebootChooserEntry(Self, St);
                         gImageHandle = Saved;
                         return Status;
                       });
  }
  void TearDown() override {
    EXPECT_EQ(Core->TplViolations(), 0u);
    ReleaseMachine();
    gTest = nullptr;
  }

  static EFI_STATUS EFIAPI ChooseWithFailingPool(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                 DIALOG_ITEM **Items, UINT16 *Hotkeys, BOOLEAN Vertical,
                                                 BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                                                 BOOLEAN ShowCountdown, UINT8 TimeoutSeconds) {
    StartupMenuDialogTest &T = *gTest;
    if (T.Answers.size() == kMaxMenus) {
      *Selected = STARTUP_ACTION_CONTINUE;
      return EFI_SUCCESS;
    }
    bool Fail = T.Answers.size() + 1 >= T.FailFrom;
    if (Fail) T.Core->AllocatePoolFailure.FailAll();
    EFI_STATUS Status = gRealChooseWithHotkeys(Title, Header, Lines, Items, Hotkeys, Vertical, Centered, DefaultIndex,
                                               Selected, ShowCountdown, TimeoutSeconds);
    T.Core->AllocatePoolFailure.Clear();
    T.Answers.push_back({Status, *Selected});
    return Status;
  }

  EFI_STATUS ShowMenu() {
    std::vector<uint8_t> Options = {uint8_t(STARTUP_ACTION_SHOW_MENU), uint8_t(STARTUP_ACTION_SHOW_MENU >> 8)};
    auto Path = Core->FvFilePath(AppVolume, gPrebootChooserAppFileGuid);
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status =
        gBS->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr, 0, &Image);
    if (EFI_ERROR(Status)) return Status;
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
    Loaded->LoadOptions = Options.data();
    Loaded->LoadOptionsSize = UINT32(Options.size());
    return gBS->StartImage(Image, nullptr, nullptr);
  }
  // Continue Boot leaves the screen in the console's largest mode.
  uint32_t ModeWidth() const { return Con->Gop()->Mode->Info->HorizontalResolution; }

  struct Answer {
    EFI_STATUS Status;
    uint64_t Selected;
  };
  std::vector<Answer> Answers;  // what the real dialog answered, one per menu shown
  size_t FailFrom = 1;          // the first menu (counted from 1) whose allocations fail
  Host::SetupAppRecord *Setup = nullptr;
  EFI_HANDLE AppVolume = nullptr;
};

constexpr uint32_t kLargestWidth = 1920;

TEST_F(StartupMenuDialogTest, AMenuThatCannotBeShownContinuesTheBoot) {
  FailFrom = 1;
  EXPECT_EQ(ShowMenu(), EFI_SUCCESS);
  ASSERT_EQ(Answers.size(), 1u);
  EXPECT_EQ(Answers[0].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Answers[0].Selected, DIALOG_VALUE_CANCELLED);
  EXPECT_EQ(mScreen, nullptr);
  EXPECT_TRUE(Setup->LoadOptions.empty());
  EXPECT_EQ(ModeWidth(), kLargestWidth);
}

TEST_F(StartupMenuDialogTest, AfterSystemInformationAMenuThatCannotBeShownDoesNotStartItAgain) {
  FailFrom = 2;
  Con->QueueKey(Now() + 50'000'000, 0x0B, 0);  // F1 at the first menu
  EXPECT_EQ(ShowMenu(), EFI_SUCCESS);
  ASSERT_EQ(Answers.size(), 2u);
  EXPECT_EQ(Answers[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Answers[0].Selected, STARTUP_ACTION_SYSTEM_INFO);
  EXPECT_EQ(Answers[1].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Answers[1].Selected, DIALOG_VALUE_CANCELLED);
  EXPECT_EQ(Setup->LoadOptions, (std::vector<std::string>{"1"}));
  EXPECT_EQ(ModeWidth(), kLargestWidth);
}

}  // namespace
