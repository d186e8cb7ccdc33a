// The pre-boot authentication filter run by BootLoadOption: the support
// variable, the launch at TPL_APPLICATION inside the modal guard with the
// firmware-UI flag and the wiped credential, and one case per answer.
#include "RecoveryFixture.h"

#include <Library/HiiLib.h>
#include <Library/PcdLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PrebootAuthLaunch.h>

#include "PrebootAuthStrings.h"

namespace BootTest {
namespace {

using Host::BootEndKind;

// Without a leading backslash, as the launch is expected to receive it; file trees in this test
// add the backslash.
const char16_t kAppPath[] = u"EFI\\Winmagic\\wmsinit64.efi";
// Has a zero byte as its fifth, so code that took the credential for a string would pass on four
// bytes instead of six.
const Bytes kCredential = {0x51, 0x58, 0x21, 0x7E, 0x00, 0x9A};

struct PrebootAuthTest : RecoveryFixture {
  void StartWithApp(Host::RecoveryBootBoardConfig C = {.SystemRecoveryLoader = true, .PrebootAuthApp = true,
                                                       .MbrRecoveryDisk = false}) {
    // Has to come first: it sets up the board and the Recovery objects that the next lines write
    // to.
    Start(C);
    Store().Put(PREBOOT_AUTH_REQUEST_VARIABLE_NAME, gPrebootAuthVariableGuid, 7, {0x01});
    Recovery->Passwords->Credential = kCredential;
  }
  // Asks the PCD database directly, so it tells the state after a call; the state during the
  // launch is in the launch record as UiActive.
  bool UiFlag() {
    return Host::PcdDatabase::Instance().GetValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive) != 0;
  }
  // Boots the stored SATA option (a local disk); the loaders that ran, in order.
  std::vector<std::string> BootLocalDisk() {
    StoredOption Option(1);
    // The whole way through BootLoadOption, filter included; tests that look at the filter alone
    // call FilterBootOrderForPrebootAuth.
    BootLoadOption(Option.get());
    EXPECT_EQ(Option->Status, EFI_SUCCESS);
    std::vector<std::string> Out;
    // Board->Runs grows with every boot, so a test that boots more than once must clear it in
    // between.
    for (auto &R : Board->Runs) Out.push_back(R.Name);
    return Out;
  }
  std::u16string Text(UINT16 Id, const std::string &Language = "en-US") {
    // Registers the strings just for this call and removes them again, so the helper leaves no
    // package list behind that would upset PackageListsOfCaller. The text is copied before its
    // pool buffer is freed; an unknown string gives an empty one.
    EFI_HII_HANDLE Handle = HiiAddPackages(&kCallerId, nullptr, PrebootAuthStrings, nullptr);
    CHAR16 *S = HiiGetString(Handle, Id, Language.c_str());
    std::u16string Out = S != nullptr ? std::u16string(S) : u"";
    if (S != nullptr) FreePool(S);
    HiiRemovePackages(Handle);
    return Out;
  }
  size_t PackageListsOfCaller() {
    // The array ends with a NULL handle and belongs to the caller. With no list registered it may
    // be NULL, which counts as 0.
    EFI_HII_HANDLE *Handles = HiiGetHiiHandles(&kCallerId);
    size_t N = 0;
    while (Handles != nullptr && Handles[N] != nullptr) N++;
    if (Handles != nullptr) FreePool(Handles);
    return N;
  }
};

TEST_F(PrebootAuthTest, SupportAnnouncedOnEveryCallAndNothingMoreWithoutRequestOrApplication) {
  struct Case {
    const char *Name;
    bool Request, App;
  };
  for (const Case &C : {Case{"request, no application", true, false}, Case{"application, no request", false, true}}) {
    SCOPED_TRACE(C.Name);
    // Recovery is unset in the first round; later rounds need a new machine before the board can
    // be started again.
    if (Recovery) Fresh();
    StartWithApp({.SystemRecoveryLoader = true, .PrebootAuthApp = C.App, .MbrRecoveryDisk = false});
    // Replaces the request that StartWithApp has just written, leaving the application as the one
    // condition that is met.
    if (!C.Request) Store().Put(PREBOOT_AUTH_REQUEST_VARIABLE_NAME, gPrebootAuthVariableGuid, 0, {});
    for (int Attempt = 0; Attempt < 2; Attempt++) {
      // Emptied before each call, so the second round shows that the announcement is made again
      // and not just once per boot.
      Store().Put(PREBOOT_AUTH_SUPPORT_VARIABLE_NAME, gPrebootAuthVariableGuid, 0, {});
      FilterBootOrderForPrebootAuth();
      EXPECT_EQ(Var(PREBOOT_AUTH_SUPPORT_VARIABLE_NAME, gPrebootAuthVariableGuid), Bytes{1});
      // No non-volatile attribute: the announcement holds for this boot only and has to be made
      // anew after a reset.
      EXPECT_EQ(Attr(PREBOOT_AUTH_SUPPORT_VARIABLE_NAME, gPrebootAuthVariableGuid),
                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    }
    EXPECT_TRUE(Recovery->Launch->Calls.empty());
    // The password store was not even asked; a credential is fetched only when a launch is about
    // to happen.
    EXPECT_TRUE(Recovery->Passwords->HandedOut.empty());
    EXPECT_TRUE(Guard->Calls.empty());
  }
}

TEST_F(PrebootAuthTest, LaunchRunsAtApplicationLevelInsideTheGuardAndTheCredentialIsWipedBeforeItIsFreed) {
  StartWithApp();
  Recovery->Launch->Result = 0x1234;  // continue
  size_t GuardCallsAtLaunch = 0;
  // Notes how many guard calls had been made when the application ran. The value 1, checked below,
  // means that begin had happened and end had not.
  Recovery->Launch->OnLaunch = [&] { GuardCallsAtLaunch = Guard->Calls.size(); };
  Store().Put(u"PlatformLang", gEfiGlobalVariableGuid, 7, {'e', 'n', '-', 'U', 'S', 0});

  // As from a boot entered at TPL_CALLBACK.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  FilterBootOrderForPrebootAuth();
  // The filter went down to TPL_APPLICATION for the launch, as Call.Tpl shows below, and must come
  // back to the level it was entered at.
  EXPECT_EQ(Core->CurrentTpl(), TPL_CALLBACK);
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Core->TplViolations(), 0u);

  ASSERT_EQ(Recovery->Launch->Calls.size(), 1u);
  const auto &Call = Recovery->Launch->Calls[0];
  EXPECT_EQ(Call.Path, kAppPath);
  // The record holds the bytes as the launch saw them, so the comparison still works after the
  // buffer has been wiped.
  EXPECT_EQ(Call.Credential, std::optional<Bytes>(kCredential));
  EXPECT_EQ(Call.CredentialSize, kCredential.size());
  EXPECT_EQ(Call.Tpl, TPL_APPLICATION);
  EXPECT_TRUE(Call.UiActive);
  // The flag was off before the call and is off again, although the application saw it on.
  EXPECT_FALSE(UiFlag());
  std::string Caller = Host::FormatGuid(kCallerId);
  EXPECT_EQ(GuardCallsAtLaunch, 1u);
  EXPECT_EQ(Guard->Calls, (std::vector<std::string>{"begin " + Caller, "end " + Caller}));
  // Wiped (the core records a secret freed unwiped) and freed.
  ASSERT_EQ(Recovery->Passwords->HandedOut.size(), 1u);
  EXPECT_TRUE(Core->SecretViolations().empty());
  // The address handed out is no longer among the live allocations, so the buffer went back to the
  // pool.
  EXPECT_EQ(Core->LiveAllocations().count((UINT64)(UINTN)Recovery->Passwords->HandedOut[0]), 0u);
}

TEST_F(PrebootAuthTest, FlagRestoredAndNoCredentialWhenTheStoreHasNone) {
  StartWithApp();
  // Switched on beforehand: the filter must put back the value it found. One that simply cleared
  // the flag would pass the test before this one and fail here.
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE);
  // The credential set by StartWithApp stays in place, so the status alone decides. The
  // application is still launched, with no credential and size 0.
  Recovery->Passwords->CredentialStatus = EFI_NOT_FOUND;
  FilterBootOrderForPrebootAuth();
  ASSERT_EQ(Recovery->Launch->Calls.size(), 1u);
  EXPECT_EQ(Recovery->Launch->Calls[0].Credential, std::nullopt);
  EXPECT_EQ(Recovery->Launch->Calls[0].CredentialSize, 0u);
  EXPECT_TRUE(UiFlag());
}

TEST_F(PrebootAuthTest, MessagesForAnErrorAndForAMissingApplication) {
  StartWithApp();
  // Read before the cases run, with Text's default language, and used as the expected lines of the
  // message box.
  const std::u16string Error = Text(STR_PREBOOT_AUTH_ERROR_REPORTED), Support = Text(STR_PREBOOT_AUTH_CONTACT_SUPPORT),
                       Missing = Text(STR_PREBOOT_AUTH_NOT_FOUND), Enter = Text(STR_PREBOOT_AUTH_PRESS_ENTER);
  EXPECT_EQ(Error, u"An error was reported by the preboot authentication application.");
  EXPECT_EQ(Enter, u"Press Enter key to attempt boot without authenticating.");
  // An empty Lines means that no box may appear. The error case has PcdPrebootAuthExpected off and
  // still shows its message, while a launch that is not found is reported only with the PCD on.
  struct Case {
    const char *Name;
    UINTN Result;
    bool Expected;  // PcdPrebootAuthExpected
    std::vector<std::u16string> Lines;
  };
  const Case Cases[] = {
      {"error", PREBOOT_AUTH_RESULT_ERROR, false, {Error, Support, u"", Enter}},
      {"not found, expected", EFI_NOT_FOUND, true, {Missing, u"", Enter}},
      {"not found, not expected", EFI_NOT_FOUND, false, {}},
      {"anything else", 0x0000, true, {}},
  };
  // The baseline for the check behind the loop: a message that kept its strings registered would
  // raise this count.
  size_t Lists = PackageListsOfCaller();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Host::PcdDatabase::Instance().DefineValue(nullptr, _PCD_TOKEN_PcdPrebootAuthExpected, Host::PcdDatabase::Kind::Bool,
                                             C.Expected);
    Recovery->Launch->Result = C.Result;
    // Both records are added to by each boot, so they are cleared to make the checks below speak
    // of the current case alone.
    Box->Calls.clear();
    Board->Runs.clear();
    EXPECT_EQ(BootLocalDisk(), std::vector<std::string>{"sata"});  // the boot goes on
    if (C.Lines.empty()) {
      EXPECT_TRUE(Box->Calls.empty());
      continue;
    }
    // A fatal check, because element 0 is read next.
    ASSERT_EQ(Box->Calls.size(), 1u);
    const auto &Shown = Box->Calls[0];
    EXPECT_EQ(Shown.Title, u"");
    EXPECT_EQ(Shown.Lines, C.Lines);
    // The count is handed over apart from the array, so a line that was added without being
    // counted would show here.
    EXPECT_EQ(Shown.LineCount, C.Lines.size());
    EXPECT_EQ(Shown.Keys, std::vector<UINT32>{0x000D0000});
    EXPECT_FALSE(Shown.Beep);
    // No timeout and Wait set: the message stays until it is answered, and the boot does not go on
    // behind it.
    EXPECT_EQ(Shown.TimeoutSeconds, 0u);
    EXPECT_TRUE(Shown.Wait);
  }
  // Each message registered the strings for itself and gave them back.
  EXPECT_EQ(PackageListsOfCaller(), Lists);

  // In the platform language.
  Store().Put(u"PlatformLang", gEfiGlobalVariableGuid, 7, {'f', 'r', '-', 'F', 'R', 0});
  Recovery->Launch->Result = PREBOOT_AUTH_RESULT_ERROR;
  Box->Calls.clear();
  // The filter is called directly; that the boot continues has been shown by the loop.
  FilterBootOrderForPrebootAuth();
  ASSERT_EQ(Box->Calls.size(), 1u);
  EXPECT_EQ(Box->Calls[0].Lines.front(), Text(STR_PREBOOT_AUTH_ERROR_REPORTED, "fr-FR"));
  // Guards the comparison above: if the French lookup fell back to English, both sides would be
  // equal and the check would prove nothing.
  EXPECT_NE(Box->Calls[0].Lines.front(), Error);
}

TEST_F(PrebootAuthTest, LineArrayHoldsFourLinesAndItsEnd) {
  StartWithApp();
  // One entry more than the maximum, for the NULL that ends the list.
  CHAR16 *Lines[PREBOOT_AUTH_MAX_LINES + 1] = {};
  UINTN Count = 0;
  EXPECT_EQ(AddPackageStringLine(nullptr, &Count, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddPackageStringLine(Lines, nullptr, 2), EFI_INVALID_PARAMETER);
  // No package registered: no string, nothing added.
  EXPECT_EQ(AddPackageStringLine(Lines, &Count, 2), EFI_NOT_FOUND);
  // A failed call must leave the count alone, or the box would be given a line that does not
  // exist.
  EXPECT_EQ(Count, 0u);
  Count = PREBOOT_AUTH_MAX_LINES;
  // Still no package is registered, so EFI_OUT_OF_RESOURCES instead of EFI_NOT_FOUND shows that
  // the room is checked before the string is looked up.
  EXPECT_EQ(AddPackageStringLine(Lines, &Count, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Count, PREBOOT_AUTH_MAX_LINES);
}

TEST_F(PrebootAuthTest, BootMenuAnswerOpensTheStartupMenuInItsBootMenuActionAndTheBootGoesOn) {
  StartWithApp();
  Recovery->Launch->Result = PREBOOT_AUTH_RESULT_BOOT_MENU;
  // Lives outside the lambda, which captures it by reference and runs during BootLocalDisk below.
  std::vector<Bytes> ChooserOptions;
  // Puts an image under the GUID the menu is started by. It records its load options and returns,
  // so the boot can go on behind it.
  Core->AddHostImage(Board->AppVolume, "PrebootChooserApp", gPrebootChooserAppFileGuid, Host::ImageType::UefiApplication,
                     [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
                       EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
                       Core->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
                       auto *P = (const UINT8 *)Loaded->LoadOptions;
                       ChooserOptions.push_back(Bytes(P, P + Loaded->LoadOptionsSize));
                       // Checked inside the image, because afterwards the order of the menu and
                       // the loader could no longer be seen.
                       EXPECT_TRUE(Board->Runs.empty());
                       return EFI_SUCCESS;
                     });
  EXPECT_EQ(BootLocalDisk(), std::vector<std::string>{"sata"});
  // Compares the whole list, so the menu must have run exactly once and with these two bytes as
  // its load options.
  EXPECT_EQ(ChooserOptions, std::vector<Bytes>{Bytes({0xF9, 0x00})});
}

TEST_F(PrebootAuthTest, RecoveryAnswerBootsTheRecoveryLoaderThenTheBootGoesOn) {
  StartWithApp();
  Recovery->Launch->Result = PREBOOT_AUTH_RESULT_OS_RECOVERY;
  // Two bits are set beforehand, so that the check for 0x02 below shows bit 0 being cleared and
  // bit 1 being kept.
  SetFastBootByte(0x03);
  EXPECT_EQ(BootLocalDisk(), std::vector<std::string>{"sata"});
  // The recovery loader is recorded in Recovery->Runs and the local disk in Board->Runs, which is
  // why BootLocalDisk returned just "sata".
  ASSERT_EQ(Recovery->Runs.size(), 1u);
  EXPECT_EQ(Recovery->Runs[0].Name, "system-recovery");
  // The handle is kept in the variable as a 64-bit number, here that of the volume the recovery
  // loader came from.
  EXPECT_EQ(HandleVar(GPT_RECOVERY_HANDLE_VARIABLE_NAME), (UINT64)(UINTN)Recovery->EspVolume);
  EXPECT_EQ(FastBootByte(), 0x02);
  // BootCurrent names the local disk's option again, although another loader ran in between.
  EXPECT_EQ(Board->Runs[0].BootCurrent, std::optional<UINT16>(1));
}

TEST_F(PrebootAuthTest, RecoveryAnswerAfterTheLockedDriveResetBootsTheRecoveryOnce) {
  // No recovery loader on the system disk but a self-encrypting drive, so the recovery has to go
  // through that drive and a cold reset.
  Host::RecoveryBootBoardConfig C{.SystemRecoveryLoader = false, .PrebootAuthApp = true, .MbrRecoveryDisk = false,
                                  .SelfEncryptingDrive = true};
  StartWithApp(C);
  Recovery->Launch->Result = PREBOOT_AUTH_RESULT_OS_RECOVERY;
  // Run reports how the boot ended. BootLocalDisk does not get to return here, so nothing is
  // checked inside the lambda.
  EXPECT_EQ(Run([&] { BootLocalDisk(); }), BootEndKind::ColdReset);
  // This variable outlives the reset and is what tells the next boot that a recovery is under way.
  ASSERT_TRUE(SetupVar(RECOVERY_COLD_RESET_VARIABLE_NAME).has_value());

  Restart();
  // Answer and credential are set again after the restart. The application gives the same recovery
  // answer as before, which must not start a second reset.
  Recovery->Launch->Result = PREBOOT_AUTH_RESULT_OS_RECOVERY;
  Recovery->Passwords->Credential = kCredential;
  // The drive's legacy boot comes back: the boot of the local disk goes on,
  // without a second recovery attempt (which would reset again).
  Legacy->Bios().BootError = EFI_DEVICE_ERROR;
  // None means that control came back instead of ending in a reset, and the local disk was booted
  // within the same run.
  EXPECT_EQ(Run([&] { EXPECT_EQ(BootLocalDisk(), std::vector<std::string>{"sata"}); }), BootEndKind::None)
      << LastEndReason;
  EXPECT_EQ(Legacy->Bios().Boots.size(), 1u);
  EXPECT_EQ(LegacyBootedEntry(), Host::RecoveryBootBoard::kSedEntry);
  // Used up by the second boot; if it stayed, a later boot would take the recovery for still
  // pending.
  EXPECT_FALSE(SetupVar(RECOVERY_COLD_RESET_VARIABLE_NAME).has_value());
}

TEST_F(PrebootAuthTest, NetworkUsbOpticalAndBbsNetworkOptionsAreNeverFiltered) {
  StartWithApp();
  // An answer that would put a message on the screen, so a launch that should not happen cannot go
  // unnoticed.
  Recovery->Launch->Result = PREBOOT_AUTH_RESULT_ERROR;
  // Makes the legacy boots fail and return, so that the loop can go on to the next option.
  Legacy->Bios().BootError = EFI_DEVICE_ERROR;
  PutLegacyOption(0x30, Host::LegacyBootBoard::kNetwork, Board->NicPath);
  CHAR16 Name[16];
  Bytes Dvd = Join({LegacyFixture::BbsNode(BBS_CDROM, 0, u"DVD"), Legacy->SataDvdPath});
  Store().Put(BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, 0x31), gEfiGlobalVariableGuid, 7,
              Host::BootTestBoard::LoadOptionBytes(LOAD_OPTION_ACTIVE, u"DVD", Dvd, U16s({Host::LegacyBootBoard::kSataDvd}),
                                                   kCdromFlags));
  // The network entry as the CSM types it.
  Bytes Net = *Var(u"Boot0030");
  // Offset 38: 6 bytes of header, 14 characters of description with the NUL, and the 4-byte header
  // of the BBS node. There lies the low byte of the device type. The offset depends on the length
  // of the network entry's description.
  Net[6 + 2 * 14 + 4] = UINT8(BBS_EMBED_NETWORK);
  Store().Put(u"Boot0030", gEfiGlobalVariableGuid, 7, Net);
  for (UINT16 Number : {3, 4, 0x30, 0x31}) {
    SCOPED_TRACE(Number);
    StoredOption Option(Number);
    BootLoadOption(Option.get());
    // Stronger than the launch check: the filter announces its support on every call, so without
    // the variable it was not entered at all.
    EXPECT_FALSE(Var(PREBOOT_AUTH_SUPPORT_VARIABLE_NAME, gPrebootAuthVariableGuid).has_value());
    EXPECT_TRUE(Recovery->Launch->Calls.empty());
  }
}

TEST_F(PrebootAuthTest, ApplicationOnRemovableMediaGetsNoCredential) {
  // The board itself has no application, so the copy on the stick made below is the only one that
  // could be found.
  StartWithApp({.SystemRecoveryLoader = true, .PrebootAuthApp = false, .MbrRecoveryDisk = false});
  auto Disk = std::make_shared<Host::DiskImage>(1 << 14);
  Host::PartitionSpec Fat;
  Fat.StartLba = 2048;
  Fat.Blocks = 8192;
  Fat.MbrType = 0x0C;
  Host::WriteMbr(*Disk, 0x57534B31, {Fat});
  auto Tree = std::make_shared<Host::FileTree>();
  // The same path and image GUID as the real application, so neither name nor content gives a
  // reason to pass it over.
  Tree->AddFile(u"\\EFI\\Winmagic\\wmsinit64.efi", Host::BootTestBoard::LoaderImage(Host::RecoveryBootBoard::kPrebootAuthAppGuid));
  // The volume has to start at the LBA that the partition entry names, 2048 in both places;
  // otherwise no file system would be found on the partition.
  Host::FormatVolume(*Disk, 2048, Tree);
  Host::BlockDeviceOptions O;
  // The property under test; it must be set before AddDisk, which takes the options.
  O.Removable = true;
  auto &Stick = Board->Disks().AddDisk(Disk, O);
  // Connects recursively, so that the partition and its file system exist before the search.
  // Without it the test would pass just because there was no volume to look at.
  Core->ConnectController(Stick.Handle(), nullptr, nullptr, TRUE);
  EXPECT_FALSE(FindPrebootAuthLoader());
  FilterBootOrderForPrebootAuth();
  EXPECT_TRUE(Recovery->Launch->Calls.empty());
  // The credential was never taken from the store, so there was nothing to pass on or to wipe.
  EXPECT_TRUE(Recovery->Passwords->HandedOut.empty());
}

}  // namespace
}  // namespace BootTest
