// The Boot Menu through the scripted dialog service: which options it
// lists, in which order and with which labels, the network-only mode,
// "Boot from file", and the graphics mode after a boot that returns.
#include "DeviceChooser.h"
#include "MenuFixture.h"

#include <Guid/GlobalVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Guid/StartupMenu.h>
#include <Library/BootManagerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LegacyBios.h>

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

struct BootMenuTest : MenuTest {
  void SetUp() override {
    MenuTest::SetUp();
    AddModuleImage("DeviceChooserApp", gDeviceChooserAppFileGuid, DeviceChooserEntry);
    Browser = &Host::InstallFileBrowser(*Core);
    WritePolicy(true, true);
  }
  // The three QX variables: both lists empty, enabled or not; network boot on.
  void WritePolicy(bool UefiEnabled, bool WithLegacy) {
    Bytes Order(104, 0);
    Order[77] = UefiEnabled ? 1 : 0;
    PutVariable(u"QX_UefiBootOrder", gSetupOptionsVariableGuid, Order);
    Order[77] = 1;
    if (WithLegacy) {
      PutVariable(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, Order);
    } else {
      gRT->SetVariable(const_cast<CHAR16 *>(u"QX_LegacyBootOrder"), &gSetupOptionsVariableGuid, 0, 0, nullptr);
    }
    PutVariable(u"QX_BootOptions", gSetupOptionsVariableGuid, {1, 0, 0, 0, 1, 1});
  }
  void InstallLegacyBios() {
    static UINT8 Marker;
    EFI_HANDLE Handle = nullptr;
    Core->InstallProtocolInterface(&Handle, &gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE, &Marker);
  }
  EFI_STATUS Run(bool NetworkOnly = false) {
    Bytes Options = {DEVICE_CHOOSER_NETWORK_ONLY};
    return StartApp(gDeviceChooserAppFileGuid, NetworkOnly ? &Options : nullptr);
  }
  // Boot#### variables that exist.
  size_t BootVariables() {
    size_t Count = 0;
    for (UINT16 N = 0; N < 0x20; N++) {
      CHAR16 Name[16];
      BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, N);
      UINTN Size = 0;
      if (gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) Count++;
    }
    return Count;
  }
  Host::FileBrowserScript *Browser = nullptr;
};

TEST_F(BootMenuTest, UefiOptionsFirstLegacyOnlyWithLegacyBios) {
  AddBootOption(1, u"A", BbsPath(2));
  AddBootOption(2, u"B", UefiDiskPath());
  AddBootOption(3, u"C", BbsPath(6));
  AddBootOption(4, u"D", UefiNetworkPath());
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Title, u"Boot Menu");
  EXPECT_EQ(Dialogs[0].Items, (std::vector<std::u16string>{u"UEFI - B", u"UEFI N/W - D", u"Boot from file"}));

  InstallLegacyBios();
  Dialogs.clear();
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Items, (std::vector<std::u16string>{u"UEFI - B", u"UEFI N/W - D", u"Legacy - A",
                                                           u"Legacy N/W - C", u"Boot from file"}));
  EXPECT_EQ(Dialogs[0].Values, (std::vector<uint64_t>{2, 4, 1, 3, 0x10000}));
  // The order is the menu's own: BootOrder is never rewritten.
  UINT16 Order[4] = {};
  UINTN Size = sizeof(Order);
  ASSERT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(u"BootOrder"), &gEfiGlobalVariableGuid, nullptr, &Size, Order),
            EFI_SUCCESS);
  EXPECT_EQ(Order[0], 1);
  EXPECT_EQ(Order[3], 4);
}

struct ListedCase {
  const char *Name;
  uint32_t Attributes;
  uint32_t TrailerFlags;
  bool Listed;
};

class BootMenuListedTest : public BootMenuTest, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(BootMenuListedTest, HiddenAndInactiveOptions) {
  const ListedCase &C = GetParam();
  AddBootOption(1, u"Shown", UefiDiskPath());
  AddBootOption(2, u"Probe", UefiDiskPath(), C.Attributes, C.TrailerFlags);
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 1u);
  std::vector<std::u16string> Expected = {u"UEFI - Shown"};
  if (C.Listed) Expected.push_back(u"UEFI - Probe");
  Expected.push_back(u"Boot from file");
  EXPECT_EQ(Dialogs[0].Items, Expected);
}

const ListedCase kListedCases[] = {
    {"active", LOAD_OPTION_ACTIVE, 0, true},
    {"trailer_hidden", LOAD_OPTION_ACTIVE, BOOT_TRAILER_HIDDEN, false},
    {"load_option_hidden", LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, 0, false},
    {"inactive", 0, 0, false},
    {"inactive_managed", 0, BOOT_TRAILER_MANAGED, true},
    {"inactive_managed_excluded", 0, BOOT_TRAILER_MANAGED | BOOT_TRAILER_EXCLUDED, false},
};

INSTANTIATE_TEST_SUITE_P(Options, BootMenuListedTest, ::testing::ValuesIn(kListedCases),
                         [](const ::testing::TestParamInfo<ListedCase> &Info) { return Info.param.Name; });

// (Each case in a process of its own: the linked library keeps the policy it read, as an image does.)
TEST_F(BootMenuTest, BootFromFileNeedsTheEnabledUefiList) {
  InstallLegacyBios();
  AddBootOption(1, u"A", BbsPath(2));
  WritePolicy(false, true);
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Dialogs.back().Items, (std::vector<std::u16string>{u"Legacy - A"}));
}

TEST_F(BootMenuTest, BootFromFileNeedsAllThreeVariables) {
  InstallLegacyBios();
  AddBootOption(1, u"A", BbsPath(2));
  WritePolicy(true, false);
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  // Without the policy nothing but applications may boot, and no file either.
  EXPECT_TRUE(Dialogs.back().Items.empty());
  EXPECT_EQ(Browser->Calls, 0u);
}

TEST_F(BootMenuTest, NetworkOnlyMode) {
  AddBootOption(1, u"Disk", UefiDiskPath());
  // No network option: an empty dialog, never "Boot from file".
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(true), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Title, u"Network (PXE) Boot Menu");
  EXPECT_TRUE(Dialogs[0].Items.empty());
  EXPECT_EQ(ModeWidth(), 640u);
  // Exactly one: booted without a dialog; it fails and the mode is the menus' again.
  AddBootOption(2, u"PXE", UefiNetworkPath());
  Dialogs.clear();
  EXPECT_EQ(Run(true), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  EXPECT_EQ(ModeWidth(), 1024u);
  // Two: the dialog lists both and nothing else.
  AddBootOption(3, u"PXE6", UefiNetworkPath());
  EXPECT_EQ(Run(true), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 1u);
  EXPECT_EQ(Dialogs[0].Items, (std::vector<std::u16string>{u"UEFI N/W - PXE", u"UEFI N/W - PXE6"}));
}

TEST_F(BootMenuTest, FailedBootsAndTheGraphicsMode) {
  AddBootOption(1, u"Disk", UefiDiskPath());
  const size_t Options = BootVariables();
  // A listed option whose boot returns: back at 1024x768.
  Answers = {{EFI_SUCCESS, 1}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(ModeWidth(), 1024u);
  // Boot from file whose boot returns: stays in the largest mode, and the
  // temporary option is gone again.
  Browser->FileName = u"\\EFI\\Tools\\shell.efi";
  Browser->DevicePath = UefiDiskPath();
  Answers = {{EFI_SUCCESS, 0x10000}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Browser->Calls, 1u);
  EXPECT_EQ(Browser->Extensions, (std::vector<std::u16string>{u"efi", u"EFI"}));
  EXPECT_EQ(ModeWidth(), 1920u);
  EXPECT_EQ(BootVariables(), Options);
  // A browser that fails, or a cancelled dialog: nothing is booted.
  Screen->Gop()->SetMode(Screen->Gop(), 0);
  Browser->Status = EFI_ABORTED;
  Answers = {{EFI_SUCCESS, 0x10000}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  Answers = {{EFI_ABORTED, 0}};
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(ModeWidth(), 640u);
}

TEST_F(BootMenuTest, NoBootOrderShowsNothing) {
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs.empty());
  EXPECT_EQ(Core->LiveAllocationsOf("DeviceChooserApp"), 0u);
}

}  // namespace
