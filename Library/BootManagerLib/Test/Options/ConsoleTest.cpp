// Console variables, the reversible ConIn modification (and the order of its
// writes), the Startup Menu launch, raw sections of firmware volumes and the
// module's strings.
#include <Guid/RemoteBootVariables.h>
#include "OptionsFixture.h"

#include <HiiDatabase.h>
#include <Library/HiiLib.h>
#include <Protocol/LoadedImage.h>

using namespace OptionsTest;

namespace {

struct BmConsole : Fixture {
  const Bytes Kbd = Path({Root(), Pci(0x14, 0), Usb(1)});
  const Bytes KbdChild = Path({Root(), Pci(0x14, 0), Usb(1), Usb(2)});
  const Bytes Ps2 = Path({Root(), Pci(0x1F, 0), Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x03, 0, 0, 0, 0})});
  const Bytes Serial = Path({Root(), Pci(0x16, 3)});
  const Bytes Gop = Path({Root(), Pci(0x02, 0)});
};

EFI_GUID kVendor = gRemoteConInBackupVariableGuid;

// The modifier of the tests: ConIn becomes the PS/2 keyboard alone.
Bytes gReplacement;
int gModifierCalls;
VOID EFIAPI ReplaceConIn(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  ++gModifierCalls;
  *Path = (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(gReplacement.size(), gReplacement.data());
  *Size = gReplacement.size();
}

}  // namespace

TEST_F(BmConsole, UpdateAddsRemovesAndRewritesConsoleVariables) {
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(6, Dp(Gop), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(1, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(1, Dp(Gop), Dp(Gop)), EFI_UNSUPPORTED);

  // Add to a missing variable, then a second instance; adding a present one rewrites it unchanged.
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(1, Dp(Gop), nullptr), EFI_SUCCESS);
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(1, Dp(Serial), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConOut"), Multi({Gop, Serial}));
  EXPECT_EQ(Attr(u"ConOut"), kNvBsRt);
  std::vector<std::u16string> Writes;
  SetHook() = [&](const std::u16string &Name) -> std::optional<EFI_STATUS> {
    Writes.push_back(Name);
    return std::nullopt;
  };
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(1, Dp(Gop), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Writes, std::vector<std::u16string>{u"ConOut"});
  EXPECT_EQ(Var(u"ConOut"), Multi({Gop, Serial}));
  SetHook() = nullptr;

  // Removing the USB keyboard takes its children with it; adding it back
  // replaces instances that begin with it and puts it last.
  PutGlobal(u"ConIn", Multi({Kbd, Ps2, KbdChild}));
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(0, nullptr, Dp(Kbd)), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn"), Ps2);
  PutGlobal(u"ConIn", Multi({KbdChild, Ps2}));
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(0, Dp(Kbd), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn"), Multi({Ps2, Kbd}));
  // A child of a present instance is a console of its own.
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(0, Dp(KbdChild), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn"), Multi({Ps2, Kbd, KbdChild}));
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(0, nullptr, Dp(KbdChild)), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn"), Multi({Ps2, Kbd}));
  // Remove and add in one call.
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(0, Dp(Serial), Dp(Ps2)), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn"), Multi({Kbd, Serial}));
  // Removing the last instances (both begin with the root bridge) deletes the variable.
  const Bytes RootOnly = Path({Root()});
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(0, nullptr, Dp(RootOnly)), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"ConIn"));

  // The device lists are volatile.
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(3, Dp(Kbd), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Attr(u"ConInDev"), UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(5, Dp(Serial), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Attr(u"ErrOutDev"), UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));

  // A variable that is there but cannot be read now is not taken for empty:
  // nothing is written.
  Hook() = [this](const std::u16string &Name, VOID *Data) -> std::optional<EFI_STATUS> {
    if (Name == u"ConOut" && Data == nullptr) Core->AllocatePoolFailure.FailNext(1);
    return std::nullopt;
  };
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(1, Dp(Kbd), nullptr), EFI_OUT_OF_RESOURCES);
  Hook() = nullptr;
  EXPECT_EQ(Var(u"ConOut"), Multi({Gop, Serial}));

  // A damaged variable counts as empty; a damaged argument is refused.
  Bytes Damaged = Multi({Gop, Serial});
  Damaged[2] = 2;
  PutGlobal(u"ErrOut", Damaged);
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(2, Dp(Serial), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ErrOut"), Serial);
  EXPECT_EQ(EfiBootManagerUpdateConsoleVariable(2, Dp(Damaged), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BmConsole, ConInModificationIsUndoneInASafeOrder) {
  const Bytes Original = Multi({Kbd, Serial});
  gReplacement = Ps2;
  gModifierCalls = 0;
  PutGlobal(u"ConIn", Original);
  std::vector<std::u16string> Writes;
  SetHook() = [&](const std::u16string &Name) -> std::optional<EFI_STATUS> {
    Writes.push_back(Name);
    return std::nullopt;
  };
  BackupAndModifyConIn(&kVendor, ReplaceConIn);
  // The backup exists before the marker says "modified".
  EXPECT_EQ(Writes, (std::vector<std::u16string>{u"ConInBackup", u"ConInModify", u"ConIn"}));
  EXPECT_EQ(Var(u"ConIn"), Ps2);
  EXPECT_EQ(Var(u"ConInBackup", kVendor), Original);
  EXPECT_EQ(Var(u"ConInModify", kVendor), Bytes{1});
  EXPECT_EQ(Attr(u"ConInModify", kVendor), kNvBsRt);
  EXPECT_EQ(Attr(u"ConInBackup", kVendor), kNvBsRt);

  // A second modification changes nothing: the oldest backup is kept.
  Writes.clear();
  BackupAndModifyConIn(&kVendor, ReplaceConIn);
  EXPECT_EQ(gModifierCalls, 1);
  EXPECT_TRUE(Writes.empty());

  // Restore: ConIn first, then the backup, the marker last.
  BackupAndModifyConIn(&kVendor, nullptr);
  EXPECT_EQ(Writes, (std::vector<std::u16string>{u"ConIn", u"ConInBackup", u"ConInModify"}));
  EXPECT_EQ(Var(u"ConIn"), Original);
  EXPECT_FALSE(Var(u"ConInBackup", kVendor));
  EXPECT_FALSE(Var(u"ConInModify", kVendor));
  // Nothing to restore: nothing happens.
  Writes.clear();
  BackupAndModifyConIn(&kVendor, nullptr);
  EXPECT_TRUE(Writes.empty());
}

TEST_F(BmConsole, FailedWritesNeverLoseTheWayBack) {
  const Bytes Original = Multi({Kbd, Serial});
  gReplacement = Ps2;
  PutGlobal(u"ConIn", Original);
  std::u16string FailName;
  SetHook() = [&](const std::u16string &Name) -> std::optional<EFI_STATUS> {
    if (Name == FailName) return EFI_DEVICE_ERROR;
    return std::nullopt;
  };

  // No backup, no modification.
  FailName = u"ConInBackup";
  BackupAndModifyConIn(&kVendor, ReplaceConIn);
  EXPECT_EQ(Var(u"ConIn"), Original);
  EXPECT_FALSE(Var(u"ConInModify", kVendor));
  // No marker: the backup is taken back and ConIn stays.
  FailName = u"ConInModify";
  BackupAndModifyConIn(&kVendor, ReplaceConIn);
  EXPECT_EQ(Var(u"ConIn"), Original);
  EXPECT_FALSE(Var(u"ConInBackup", kVendor));

  FailName.clear();
  BackupAndModifyConIn(&kVendor, ReplaceConIn);
  ASSERT_EQ(Var(u"ConIn"), Ps2);

  // ConIn cannot be written back: backup and marker stay for the next try.
  FailName = u"ConIn";
  BackupAndModifyConIn(&kVendor, nullptr);
  EXPECT_EQ(Var(u"ConIn"), Ps2);
  EXPECT_TRUE(Var(u"ConInBackup", kVendor));
  EXPECT_TRUE(Var(u"ConInModify", kVendor));
  // ConIn restored but the backup cannot be deleted: the marker stays too, and
  // the next restore writes the same ConIn again.
  FailName = u"ConInBackup";
  BackupAndModifyConIn(&kVendor, nullptr);
  EXPECT_EQ(Var(u"ConIn"), Original);
  EXPECT_TRUE(Var(u"ConInModify", kVendor));
  // Only the marker is left after a restore that stopped at it: it goes alone.
  FailName = u"ConInModify";
  BackupAndModifyConIn(&kVendor, nullptr);
  EXPECT_EQ(Var(u"ConIn"), Original);
  EXPECT_FALSE(Var(u"ConInBackup", kVendor));
  EXPECT_TRUE(Var(u"ConInModify", kVendor));
  FailName.clear();
  BackupAndModifyConIn(&kVendor, nullptr);
  EXPECT_EQ(Var(u"ConIn"), Original);
  EXPECT_FALSE(Var(u"ConInModify", kVendor));

  // Without a ConIn there is nothing to back up.
  Store().Put(u"ConIn", gEfiGlobalVariableGuid, 0, {});
  BackupAndModifyConIn(&kVendor, ReplaceConIn);
  EXPECT_FALSE(Var(u"ConIn"));
  EXPECT_FALSE(Var(u"ConInModify", kVendor));
}

TEST_F(BmConsole, StartupMenuStartsFromTheOwnVolumeThenAnyVolume) {
  EFI_HANDLE Own = Core->AddVolume(Host::FirmwareVolume{});
  EFI_HANDLE Other = Core->AddVolume(Host::FirmwareVolume{});
  std::vector<std::pair<std::string, Bytes>> Runs;
  auto App = [&](const std::string &Where) {
    return [&, Where](EFI_HANDLE Self, EFI_SYSTEM_TABLE *St) -> EFI_STATUS {
      EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
      St->BootServices->HandleProtocol(Self, &gEfiLoadedImageProtocolGuid, (VOID **)&Li);
      Runs.push_back({Where, Bytes((UINT8 *)Li->LoadOptions, (UINT8 *)Li->LoadOptions + Li->LoadOptionsSize)});
      return EFI_WARN_STALE_DATA;
    };
  };
  Core->AddHostImage(Other, "PrebootChooserApp", gPrebootChooserAppFileGuid, Host::ImageType::UefiApplication,
                     App("other"));
  // The running module, on the first volume; it starts the menu from its entry.
  EFI_GUID ModuleGuid = {0xa1b2c3d4, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_STATUS Launched = EFI_ABORTED;
  EFI_HANDLE Started = nullptr;
  Core->AddHostImage(Own, "Module", ModuleGuid, Host::ImageType::UefiApplication,
                     [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
                       BootManagerLibSetImageContext(Self, &kCallerId);
                       UINT16 Action = 0x00F0;
                       Launched = LaunchPrebootChooserApp(&Action, &Started);
                       EXPECT_EQ(LaunchPrebootChooserApp(&Action, &Started), EFI_INVALID_PARAMETER);
                       Started = nullptr;
                       EXPECT_EQ(LaunchStartupMenu(nullptr), EFI_WARN_STALE_DATA);
                       return EFI_SUCCESS;
                     });
  auto P = Core->FvFilePath(Own, ModuleGuid);
  EFI_HANDLE Module = nullptr;
  ASSERT_EQ(gBS->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &Module),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(Module, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Launched, EFI_WARN_STALE_DATA);
  ASSERT_EQ(Runs.size(), 2u);
  EXPECT_EQ(Runs[0], (std::pair<std::string, Bytes>{"other", {0xF0, 0x00}}));
  EXPECT_EQ(Runs[1], (std::pair<std::string, Bytes>{"other", {}}));

  // On its own volume the menu is taken from there.
  Core->AddHostImage(Own, "PrebootChooserApp", gPrebootChooserAppFileGuid, Host::ImageType::UefiApplication,
                     App("own"));
  Runs.clear();
  ASSERT_EQ(gBS->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &Module),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(Module, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_FALSE(Runs.empty());
  EXPECT_EQ(Runs[0].first, "own");
}

TEST_F(BmConsole, StartupMenuMissingOrRefusedStartsNothing) {
  EFI_HANDLE Volume = Core->AddVolume(Host::FirmwareVolume{});
  EFI_HANDLE Image = nullptr;
  EXPECT_EQ(LaunchPrebootChooserApp(nullptr, &Image), EFI_NOT_FOUND);
  EXPECT_EQ(Image, nullptr);
  EXPECT_EQ(LaunchPrebootChooserApp(nullptr, nullptr), EFI_INVALID_PARAMETER);

  // Refused by the security policy: not started, and not left loaded either.
  bool Ran = false;
  Core->AddHostImage(Volume, "PrebootChooserApp", gPrebootChooserAppFileGuid, Host::ImageType::UefiApplication,
                     [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
                       Ran = true;
                       return EFI_SUCCESS;
                     });
  Core->SecurityPolicy = [](const EFI_DEVICE_PATH_PROTOCOL *, const VOID *, UINTN) { return EFI_SECURITY_VIOLATION; };
  size_t Handles = Core->Handles().size();
  EXPECT_EQ(LaunchStartupMenu(nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(Ran);
  EXPECT_EQ(Core->Handles().size(), Handles);
}

TEST_F(BmConsole, RawSectionsComeFromTheOwnVolumeFirst) {
  EFI_GUID File = {0x5a5a5a5a, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_GUID ModuleGuid = {0xa1b2c3d4, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
  EFI_HANDLE First = Core->AddVolume(Host::FirmwareVolume{});
  EFI_HANDLE Own = Core->AddVolume(Host::FirmwareVolume{});
  Core->AddDataFile(First, File, {{EFI_SECTION_RAW, {1, 1, 1}}});
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  // The core's own image has no volume: every volume is searched.
  ASSERT_EQ(ReadFvRawSection(&File, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Bytes((UINT8 *)Buffer, (UINT8 *)Buffer + Size), (Bytes{1, 1, 1}));
  FreePool(Buffer);

  Core->AddDataFile(Own, File, {{EFI_SECTION_PE32, {9}}, {EFI_SECTION_RAW, {2, 2}}});
  std::vector<Bytes> Seen;
  Core->AddHostImage(Own, "Module", ModuleGuid, Host::ImageType::UefiApplication,
                     [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
                       BootManagerLibSetImageContext(Self, &kCallerId);
                       VOID *B = nullptr;
                       UINTN S = 0;
                       EXPECT_EQ(ReadFvRawSection(&File, &B, &S), EFI_SUCCESS);
                       Seen.push_back(Bytes((UINT8 *)B, (UINT8 *)B + S));
                       FreePool(B);
                       EFI_GUID Missing = ModuleGuid;
                       Missing.Data1 = 0;
                       EXPECT_EQ(ReadFvRawSection(&Missing, &B, &S), EFI_NOT_FOUND);
                       EXPECT_EQ(ReadFvRawSection(&ModuleGuid, &B, &S), EFI_NOT_FOUND);  // an image has no raw section
                       EXPECT_EQ(ReadFvRawSection(nullptr, &B, &S), EFI_INVALID_PARAMETER);
                       EXPECT_EQ(ReadFvRawSection(&File, nullptr, &S), EFI_INVALID_PARAMETER);
                       return EFI_SUCCESS;
                     });
  auto P = Core->FvFilePath(Own, ModuleGuid);
  EFI_HANDLE Module = nullptr;
  ASSERT_EQ(gBS->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &Module),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(Module, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Seen, std::vector<Bytes>{(Bytes{2, 2})});
}

namespace {
// A string package of one language holding the given strings from id 1.
Bytes StringPackage(const std::string &Language, std::initializer_list<std::u16string> Strings) {
  const UINT32 HeaderSize = UINT32(46 + Language.size() + 1);
  Bytes P(HeaderSize, 0);
  P[3] = EFI_HII_PACKAGE_STRINGS;
  std::memcpy(&P[4], &HeaderSize, 4);
  std::memcpy(&P[8], &HeaderSize, 4);
  std::memcpy(&P[46], Language.data(), Language.size());
  for (const auto &S : Strings) {
    P.push_back(EFI_HII_SIBT_STRING_UCS2);
    Bytes U = Ucs2(S);
    P.insert(P.end(), U.begin(), U.end());
  }
  P.push_back(EFI_HII_SIBT_END);
  const UINT32 Length = UINT32(P.size());
  P[0] = UINT8(Length);
  P[1] = UINT8(Length >> 8);
  P[2] = UINT8(Length >> 16);
  return P;
}
Bytes PackageArray(std::initializer_list<Bytes> Packages) {
  Bytes B(4);
  for (auto &P : Packages) B.insert(B.end(), P.begin(), P.end());
  const UINT32 Length = UINT32(B.size());
  std::memcpy(B.data(), &Length, 4);
  return B;
}
std::u16string Take(CHAR16 *S) {
  if (S == nullptr) return u"<null>";
  std::u16string R(S);
  FreePool(S);
  return R;
}
}  // namespace

TEST_F(BmConsole, ModuleStringsComeFromTheModulesOwnPackageList) {
  Host::HiiDatabase Hii(*Core);
  EFI_GUID OtherList = {0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Bytes Other = PackageArray({StringPackage("en-US", {u"Other"})});
  Bytes Own = PackageArray({StringPackage("en-US", {u"Entering Setup", u"Only English"}),
                            StringPackage("de-DE", {u"Setup wird gestartet"})});
  ASSERT_NE(HiiAddPackages(&OtherList, nullptr, Other.data(), nullptr), nullptr);
  ASSERT_NE(HiiAddPackages(&kCallerId, nullptr, Own.data(), nullptr), nullptr);
  PutGlobal(u"PlatformLang", {'d', 'e', '-', 'D', 'E', 0}, 6);
  EXPECT_EQ(Take(GetModuleString(1)), u"Setup wird gestartet");
  EXPECT_EQ(Take(GetModuleString(2)), u"Only English");  // en-US fallback
  EXPECT_EQ(Take(GetModuleString(3)), u"<null>");
  BootManagerLibSetImageContext(Core->ImageHandle(), nullptr);
  EXPECT_EQ(Take(GetModuleString(1)), u"<null>");
  EXPECT_EQ(BootManagerLibCallerId(), nullptr);
  EXPECT_EQ(BootManagerLibImageHandle(), Core->ImageHandle());
}
