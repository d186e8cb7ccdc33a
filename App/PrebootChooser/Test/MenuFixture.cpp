// The menu applications' fixture.
#include "MenuFixture.h"

#include <Guid/GlobalVariable.h>
#include <Library/BootManagerLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SetupFormsetHandle.h>
#include <Services/UiStandIns.h>

#include <MenuTestStrings.h>

#include <cstring>

// Stands in for the dialog service and the setup string index, and builds the machine and DXE core
// a menu test runs on. SetUp publishes both services as protocols and points gMenuTest at the
// running test, because the service callbacks are plain functions without a context argument. An
// application started through StartApp reaches the fake dialogs, which turn their arguments into a
// DialogCall and hand it to Answer; that records the call in Dialogs and takes the reply from
// Answers. A test therefore fills Answers before it starts the application.
MenuTest *gMenuTest = nullptr;

namespace {

// Walks the array up to its null entry, and a null array gives an empty list. Values, when given,
// gets one number per text, so both lists share their indexes.
std::vector<std::u16string> Texts(DIALOG_ITEM **Items, std::vector<uint64_t> *Values) {
  std::vector<std::u16string> Out;
  for (UINTN I = 0; Items != nullptr && Items[I] != nullptr; I++) {
    Out.push_back(Items[I]->Text != nullptr ? Items[I]->Text : u"<null>");
    if (Values != nullptr) Values->push_back(Items[I]->Value);
  }
  return Out;
}

EFI_STATUS Answer(DialogCall Call, UINT64 *Selected, bool Hotkeys) {
  MenuTest &T = *gMenuTest;
  Call.ModeWidth = T.ModeWidth();
  // The call is recorded before a reply is looked up, so unscripted dialogs show up in Dialogs
  // too.
  T.Dialogs.push_back(Call);
  if (T.Answers.empty()) {
    // Nothing scripted: the menu continues the boot, any other dialog is left with ESC.
    if (!Hotkeys) return EFI_ABORTED;
    *Selected = 0xFFFF;
    return EFI_SUCCESS;
  }
  // The answer is copied and taken off the list before its hook runs, so a hook may change Answers
  // without disturbing this reply.
  DialogAnswer A = T.Answers.front();
  T.Answers.erase(T.Answers.begin());
  if (A.Hook) A.Hook();
  // With an error status the caller's selection stays as it was; the Value of such an answer is
  // not delivered.
  if (!EFI_ERROR(A.Status)) *Selected = A.Value;
  return A.Status;
}

EFI_STATUS EFIAPI FakeChooseWithHotkeys(CHAR16 *Title, DIALOG_HEADER *, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                        UINT16 *Hotkeys, BOOLEAN, BOOLEAN, UINT16, UINT64 *Selected, BOOLEAN,
                                        UINT8) {
  DialogCall Call;
  Call.Kind = "hotkeys";
  Call.Title = Title != nullptr ? Title : u"<null>";
  Call.Items = Texts(Items, &Call.Values);
  // The hotkey array is read by item count, not up to a terminator, so it must hold at least as
  // many entries as there are items.
  for (size_t I = 0; I < Call.Items.size(); I++) Call.Hotkeys.push_back(Hotkeys[I]);
  (void)Lines;
  return Answer(Call, Selected, true);
}

EFI_STATUS EFIAPI FakeChoose(CHAR16 *Title, DIALOG_HEADER *, DIALOG_LINE **Lines, DIALOG_ITEM **Items, BOOLEAN,
                             BOOLEAN, UINT16, UINT64 *Selected, BOOLEAN, UINT8) {
  DialogCall Call;
  Call.Kind = "choose";
  Call.Title = Title != nullptr ? Title : u"<null>";
  for (UINTN I = 0; Lines != nullptr && Lines[I] != nullptr; I++) {
    CHAR16 *Text = nullptr;
    // The text pointer sits at an odd byte offset in the line, so it is copied out bytewise
    // instead of being read through a possibly misaligned pointer.
    std::memcpy(&Text, (UINT8 *)Lines[I] + 5, sizeof(Text));
    Call.Lines.push_back(Text != nullptr ? Text : u"<null>");
  }
  Call.Items = Texts(Items, &Call.Values);
  return Answer(Call, Selected, false);
}

DIALOG_SERVICE_PROTOCOL gDialog;

EFI_HII_HANDLE gSetupStrings = nullptr;
// Maps a run of indexes onto consecutive test string ids, so index 0x56 gives
// STR_TEST_SELECT_LANGUAGE + 2. This holds only while those strings keep their order in the test
// string file. An unknown index leaves both outputs untouched.
EFI_STATUS EFIAPI FakeGetSetupStringId(UINT32 Index, EFI_HII_HANDLE *Handle, EFI_STRING_ID *Id) {
  if (Handle == nullptr || Id == nullptr) return EFI_INVALID_PARAMETER;
  if (Index >= 0x54 && Index <= 0x62) {
    *Id = EFI_STRING_ID(STR_TEST_SELECT_LANGUAGE + (Index - 0x54));
  } else if (Index == 0x6D) {
    *Id = STR_TEST_RUSSIAN;
  } else {
    return EFI_NOT_FOUND;
  }
  *Handle = gSetupStrings;
  return EFI_SUCCESS;
}
SETUP_STRING_INDEX_PROTOCOL gStringIndex = {FakeGetSetupStringId};
const EFI_GUID kTestSetupStringsGuid = {0x2e7a9d14, 0x5b3c, 0x4f81, {0xa6, 0x0d, 0x91, 0x3e, 0x47, 0xc8, 0x25, 0x6b}};

}  // namespace

// The order matters: the boot services tables come from Core, the HII database and console are
// built on it, and HiiAddPackages needs the database in place before it can register the strings.
void MenuTest::SetUp() {
  gMenuTest = this;
  M = &Host::Machine::Create(Host::BoardProfile::Default());
  Host::DefineUiPcdTokens();
  Host::DefineStartupMenuPcd(false);
  Core = std::make_unique<Host::DxeCore>();
  gST = Core->SystemTable();
  gBS = Core->BootServices();
  gRT = Core->RuntimeServices();
  gImageHandle = Core->ImageHandle();
  Hii = std::make_unique<Host::HiiDatabase>(*Core);
  Screen = std::make_unique<Host::Console>(*Core);
  gDialog = {};
  gDialog.ChooseWithHotkeys = FakeChooseWithHotkeys;
  gDialog.Choose = FakeChoose;
  EFI_HANDLE Handle = nullptr;
  Core->InstallProtocolInterface(&Handle, &gDialogServiceProtocolGuid, EFI_NATIVE_INTERFACE, &gDialog);
  gSetupStrings = HiiAddPackages(&kTestSetupStringsGuid, nullptr, MenuTestStrings, nullptr);
  // A null handle makes the next install create a new handle instead of adding the protocol to the
  // dialog service's one.
  Handle = nullptr;
  Core->InstallProtocolInterface(&Handle, &gSetupStringIndexProtocolGuid, EFI_NATIVE_INTERFACE, &gStringIndex);
  Gate = &Host::InstallAdminPasswordGate(*Core);
  Layout = &Host::InstallKeyboardLayout(*Core);
  Apps = &Host::AddFvApps(*Core);
  mAppVolume = Core->AddVolume(Host::FirmwareVolume{});
}

// Releases in reverse: the console and HII database were built on Core, so they go before it.
void MenuTest::TearDown() {
  Screen.reset();
  Hii.reset();
  gBS = nullptr;
  gST = nullptr;
  gRT = nullptr;
  Core.reset();
  gMenuTest = nullptr;
}

uint32_t MenuTest::ModeWidth() const {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = Screen->Gop();
  return Gop != nullptr && Gop->Mode != nullptr && Gop->Mode->Info != nullptr ? Gop->Mode->Info->HorizontalResolution
                                                                              : 0;
}

// Empty Bytes would delete the variable, since SetVariable treats a size of zero as a removal. A
// failed assertion leaves only this helper; the calling test runs on.
void MenuTest::PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes) {
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(Name.c_str()), const_cast<EFI_GUID *>(&Guid),
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS,
                             Bytes.size(), Bytes.data()),
            EFI_SUCCESS);
}

// The trailer is stored as the option's optional data. BootOrder is extended last, so a failed
// write does not leave it naming an option that was never stored.
void MenuTest::AddBootOption(uint16_t Number, const std::u16string &Description, std::vector<uint8_t> Path,
                             uint32_t Attributes, uint32_t TrailerFlags) {
  BOOT_OPTION Option;
  BOOT_OPTION_TRAILER Trailer = {TrailerFlags, BOOT_OPTION_TRAILER_SIGNATURE};
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, Number, LOAD_OPTION_TYPE_BOOT, Attributes,
                                               Description.c_str(), (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr,
                                               0, &Trailer),
            EFI_SUCCESS);
  ASSERT_EQ(EfiBootManagerLoadOptionToVariable(&Option), EFI_SUCCESS);
  EfiBootManagerFreeLoadOption(&Option);
  AppendToOrderVariable(u"BootOrder", Number);
}

void MenuTest::AddModuleImage(const char *Name, const EFI_GUID &FileGuid,
                              EFI_STATUS(EFIAPI *Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE *)) {
  Core->AddHostImage(mAppVolume, Name, FileGuid, Host::ImageType::UefiApplication,
                     [Entry](EFI_HANDLE Self, EFI_SYSTEM_TABLE *St) {
                       // Applications can start one another, so the previous handle is put back
                       // once the entry returns.
                       EFI_HANDLE Saved = gImageHandle;
                       gImageHandle = Self;
                       EFI_STATUS Status = Entry(Self, St);
                       gImageHandle = Saved;
                       return Status;
                     });
}

// The load options point into the caller's vector without a copy, so it must stay alive until
// StartImage returns. With null Options the image keeps what LoadImage gave it. The result is the
// load error or the status of the started image.
EFI_STATUS MenuTest::StartApp(const EFI_GUID &FileGuid, const std::vector<uint8_t> *Options) {
  auto Path = Core->FvFilePath(mAppVolume, FileGuid);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status =
      gBS->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr, 0, &Image);
  if (EFI_ERROR(Status)) return Status;
  if (Options != nullptr) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
    Loaded->LoadOptions = const_cast<uint8_t *>(Options->data());
    Loaded->LoadOptionsSize = UINT32(Options->size());
  }
  return gBS->StartImage(Image, nullptr, nullptr);
}

std::vector<uint8_t> MenuTest::UefiDiskPath() {
  // PCI 0:17.0, SATA port 0, end.
  return {1, 1, 6, 0, 0, 0x17, 3, 0x12, 10, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 4, 0};
}
std::vector<uint8_t> MenuTest::UefiNetworkPath() {
  std::vector<uint8_t> Path = {1, 1, 6, 0, 0, 0x1F, 3, 11, 37, 0};  // PCI, MAC (37 bytes)
  // The MAC node has 4 of its 37 bytes written above, so 33 zeros complete it: 6 for PCI plus 37
  // makes 43 bytes.
  Path.resize(Path.size() + 33, 0);
  std::vector<uint8_t> Ipv4 = {3, 12, 27, 0};
  Ipv4.resize(27, 0);
  Path.insert(Path.end(), Ipv4.begin(), Ipv4.end());
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  return Path;
}
// The device type is stored low byte first: 0x0080 becomes 0x80, 0x00. The node's 9 bytes are
// followed by the 4-byte end node.
std::vector<uint8_t> MenuTest::BbsPath(uint16_t DeviceType) {
  // BBS node: type, subtype, length 9, device type, status flags, one-character description.
  return {5, 1, 9, 0, uint8_t(DeviceType), uint8_t(DeviceType >> 8), 0, 0, 0, 0x7F, 0xFF, 4, 0};
}
