// Stand-ins of the services the pre-boot menus call.
#include "MenuStandIns.h"

#include <Guid/GlobalVariable.h>
#include <Guid/StartupMenu.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PcdTokens.h>
#include <Protocol/HiiDatabase.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace Host {

// ---- administrator password gate ----
namespace {
AdminGateScript gGate;
ADMIN_PASSWORD_GATE_PROTOCOL gGateProtocol;
EFI_STATUS EFIAPI GateCheckAccess() {
  gGate.CheckCalls++;
  return gGate.CheckAccess;
}
EFI_STATUS EFIAPI GatePrompt() {
  gGate.PromptCalls++;
  return gGate.Prompt;
}
}  // namespace

AdminGateScript &InstallAdminPasswordGate(DxeCore &Core, bool WithPrompt) {
  gGate = {};
  gGateProtocol = {};
  gGateProtocol.CheckAccess = GateCheckAccess;
  gGateProtocol.PromptAdminPassword = WithPrompt ? GatePrompt : nullptr;
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gAdminPasswordGateProtocolGuid, EFI_NATIVE_INTERFACE, &gGateProtocol);
  return gGate;
}

// ---- keyboard layout ----
namespace {
constexpr const char *kLayoutLanguages[KEYBOARD_LAYOUT_COUNT] = {
    "en-US", "de-DE", "es-ES", "it-IT", "fr-FR", "ja-JA", "pt-PT", "da-DA",
    "sv-SV", "nl-BE", "no-NO", "fi-FI", "zh-CN", "zh-TW", "ru-RU"};
KeyboardLayoutRecord gLayout;
KEYBOARD_LAYOUT_PROTOCOL gLayoutProtocol;
DxeCore *gLayoutCore;
EFI_STATUS EFIAPI LayoutGet(UINT8 *Index) {
  if (Index == nullptr) return EFI_INVALID_PARAMETER;
  *Index = gLayout.Current;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LayoutSet(UINT8 Index, BOOLEAN ChangeLanguage) {
  gLayout.Sets.push_back({Index, ChangeLanguage});
  if (Index >= KEYBOARD_LAYOUT_COUNT) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(gLayout.SetStatus)) return gLayout.SetStatus;
  gLayout.Current = Index;
  if (ChangeLanguage) {
    std::string Tag = kLayoutLanguages[Index];
    std::vector<CHAR8> Value(Tag.begin(), Tag.end());
    Value.push_back(0);
    gLayoutCore->RuntimeServices()->SetVariable(
        const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Value.size(),
        Value.data());
  }
  return EFI_SUCCESS;
}
}  // namespace

std::string KeyboardLayoutLanguage(UINT8 Index) {
  return Index < KEYBOARD_LAYOUT_COUNT ? kLayoutLanguages[Index] : "";
}

KeyboardLayoutRecord &InstallKeyboardLayout(DxeCore &Core) {
  gLayout = {};
  gLayoutCore = &Core;
  gLayoutProtocol = {LayoutGet, LayoutSet};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gKeyboardLayoutProtocolGuid, EFI_NATIVE_INTERFACE, &gLayoutProtocol);
  return gLayout;
}

// ---- file browser ----
namespace {
FileBrowserScript gBrowser;
FILE_BROWSER_PROTOCOL gBrowserProtocol;
DxeCore *gBrowserCore;
EFI_STATUS EFIAPI BrowseForFile(FILE_FILTER *Filter, CHAR16 **FileName, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  gBrowser.Calls++;
  gBrowser.Extensions.clear();
  if (Filter != nullptr) {
    for (UINTN I = 0; I < Filter->Count && Filter->Extensions != nullptr; I++)
      gBrowser.Extensions.push_back(Filter->Extensions[I] != nullptr ? Filter->Extensions[I] : u"");
  }
  if (FileName == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  *FileName = nullptr;
  *DevicePath = nullptr;
  if (EFI_ERROR(gBrowser.Status)) return gBrowser.Status;
  if (!gBrowser.FileName.empty()) {
    const UINTN Size = (gBrowser.FileName.size() + 1) * sizeof(CHAR16);
    VOID *Copy = nullptr;
    gBrowserCore->AllocatePool(EfiBootServicesData, Size, &Copy);
    std::memcpy(Copy, gBrowser.FileName.c_str(), Size);
    *FileName = static_cast<CHAR16 *>(Copy);
  }
  if (!gBrowser.DevicePath.empty()) {
    VOID *Copy = nullptr;
    gBrowserCore->AllocatePool(EfiBootServicesData, gBrowser.DevicePath.size(), &Copy);
    std::memcpy(Copy, gBrowser.DevicePath.data(), gBrowser.DevicePath.size());
    *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
  }
  return EFI_SUCCESS;
}
}  // namespace

FileBrowserScript &InstallFileBrowser(DxeCore &Core) {
  gBrowser = {};
  gBrowserCore = &Core;
  gBrowserProtocol = {BrowseForFile};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gFileBrowserProtocolGuid, EFI_NATIVE_INTERFACE, &gBrowserProtocol);
  return gBrowser;
}

// ---- Startup Menu extension entries ----
namespace {
// Each entry's own package list of its text (string id = slot).
EFI_GUID gStartupEntryStringsGuids[5] = {
    {0x6c1f0a5e, 0x93b4, 0x4d27, {0x8e, 0x61, 0x2a, 0xd4, 0x57, 0xc0, 0x19, 0xb4}},
    {0x6c1f0a5e, 0x93b4, 0x4d27, {0x8e, 0x61, 0x2a, 0xd4, 0x57, 0xc0, 0x19, 0xb5}},
    {0x6c1f0a5e, 0x93b4, 0x4d27, {0x8e, 0x61, 0x2a, 0xd4, 0x57, 0xc0, 0x19, 0xb6}},
    {0x6c1f0a5e, 0x93b4, 0x4d27, {0x8e, 0x61, 0x2a, 0xd4, 0x57, 0xc0, 0x19, 0xb7}},
    {0x6c1f0a5e, 0x93b4, 0x4d27, {0x8e, 0x61, 0x2a, 0xd4, 0x57, 0xc0, 0x19, 0xb8}}};
struct EntrySlot {
  STARTUP_MENU_ENTRY_PROTOCOL Protocol;
  StartupEntryRecord Record;
};
EntrySlot gEntries[5];
template <int Slot>
EFI_STATUS EFIAPI EntryInvoke() {
  gEntries[Slot - 4].Record.Invokes++;
  return EFI_SUCCESS;
}
constexpr STARTUP_MENU_ENTRY_INVOKE kInvokes[5] = {EntryInvoke<4>, EntryInvoke<5>, EntryInvoke<6>, EntryInvoke<7>,
                                                    EntryInvoke<8>};
EFI_GUID *const kSlotGuids[5] = {&gStartupMenuEntryF4ProtocolGuid, &gStartupMenuEntryF5ProtocolGuid,
                                 &gStartupMenuEntryF6ProtocolGuid, &gStartupMenuEntryF7ProtocolGuid,
                                 &gStartupMenuEntryF8ProtocolGuid};
}  // namespace

StartupEntryRecord &InstallStartupMenuEntry(DxeCore &Core, UINT8 Slot, const std::u16string &Name, bool ExitMenu) {
  if (Slot < 4 || Slot > 8) throw std::invalid_argument("startup menu entry: slot 4-8");
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (Core.LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)) != EFI_SUCCESS)
    throw std::runtime_error("startup menu entry: no HII database");
  std::u16string Text = Name + u" (F" + char16_t(u'0' + Slot) + u")";
  std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> Texts;
  std::vector<std::string> Languages;
  for (UINT8 I = 0; I < KEYBOARD_LAYOUT_COUNT; I++) {
    Languages.push_back(kLayoutLanguages[I]);
    Texts[Slot][kLayoutLanguages[I]] = Text;
  }
  std::vector<UINT8> List = BuildStringPackageList(gStartupEntryStringsGuids[Slot - 4], Languages, Texts);
  EFI_HII_HANDLE Hii = nullptr;
  Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                           &Hii);
  EntrySlot &Entry = gEntries[Slot - 4];
  Entry.Record = {};
  Entry.Protocol = {Slot, &gStartupEntryStringsGuids[Slot - 4], kInvokes[Slot - 4], BOOLEAN(ExitMenu)};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, kSlotGuids[Slot - 4], EFI_NATIVE_INTERFACE, &Entry.Protocol);
  return Entry.Record;
}

void DefineStartupMenuPcd(bool SetupHidden) {
  PcdDatabase::Instance().DefineValue(&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden,
                                      PcdDatabase::Kind::Bool, SetupHidden ? 1 : 0);
}

}  // namespace Host
