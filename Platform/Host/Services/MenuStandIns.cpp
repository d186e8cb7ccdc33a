// Stand-ins of the services the pre-boot menus call.
#include "MenuStandIns.h"

#include <Guid/GlobalVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Guid/StartupMenu.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PcdTokens.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/SetupCallbackDispatch.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace Host {

// ---- administrator password gate ----
namespace {
// The gate's functions get no interface pointer, so the script is a single global that the
// installed gates share.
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

// Resets the shared script, so a reference from an earlier install sees the new values too.
// Without WithPrompt the prompt member is null, and callers have to test it before the call.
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
// The position in this table is the layout index. The same index is stored in QX_SetupLanguage and
// used by LayoutSet, so reordering the tags changes what stored values mean.
constexpr const char *kLayoutLanguages[KEYBOARD_LAYOUT_COUNT] = {
    "en-US", "de-DE", "es-ES", "it-IT", "fr-FR", "ja-JA", "pt-PT", "da-DA",
    "sv-SV", "nl-BE", "no-NO", "fi-FI", "zh-CN", "zh-TW", "ru-RU"};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Setup's "Select Language": byte 0 of QX_SetupLanguage, a layout index.
constexpr UINT16 kSelectLanguageQuestion = 0x3003;
constexpr const CHAR16 *kSetupLanguageName = u"QX_SetupLanguage";
constexpr UINTN kSetupLanguageSize = 2;
KeyboardLayoutRecord gLayout;
KEYBOARD_LAYOUT_PROTOCOL gLayoutProtocol;
DxeCore *gLayoutCore;
// Index is not checked here; callers make sure it is below KEYBOARD_LAYOUT_COUNT. The value
// carries its NUL: "en-US" becomes 6 bytes.
std::vector<UINT8> LanguageValue(UINT8 Index) {
  const std::string Tag = kLayoutLanguages[Index];
  std::vector<UINT8> Value(Tag.begin(), Tag.end());
  Value.push_back(0);
  return Value;
}
// Goes through gLayoutCore, so InstallKeyboardLayout must have run first.
EFI_STATUS WriteLanguage(UINT8 Index) {
  std::vector<UINT8> Value = LanguageValue(Index);
  return gLayoutCore->RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                                                     kNvBsRt, Value.size(), Value.data());
}
EFI_STATUS EFIAPI LayoutGet(UINT8 *Index) {
  if (Index == nullptr) return EFI_INVALID_PARAMETER;
  *Index = gLayout.Current;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LayoutSet(UINT8 Index, BOOLEAN ChangeLanguage) {
  // Recorded ahead of the checks, so a test also sees requests that are refused, with the index as
  // the caller passed it.
  gLayout.Sets.push_back({Index, ChangeLanguage});
  if (Index >= KEYBOARD_LAYOUT_COUNT) return EFI_INVALID_PARAMETER;
  // A scripted failure leaves both the current layout and the language variable as they were.
  if (EFI_ERROR(gLayout.SetStatus)) return gLayout.SetStatus;
  gLayout.Current = Index;
  if (ChangeLanguage) WriteLanguage(Index);
  return EFI_SUCCESS;
}
// The language the user chose in setup's browser (not yet saved): read from
// the browser's copy of the store.
EFI_STATUS EFIAPI SelectLanguageChanged(SETUP_CALLBACK_ARGS *Args) {
  if (Args == nullptr || Args->QuestionId != kSelectLanguageQuestion) return EFI_INVALID_PARAMETER;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  // The choice is still in the browser and not in the variable, so both the browser and the
  // routing protocol are needed to read it.
  if (gLayoutCore->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)) !=
          EFI_SUCCESS ||
      gLayoutCore->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)) !=
          EFI_SUCCESS)
    return EFI_NOT_FOUND;
  std::u16string Results(256, u'\0');
  // Size counts bytes, not characters: the first try offers 512 bytes. TRUE in the call below asks
  // the browser to hand out its data rather than take new data.
  UINTN Size = Results.size() * sizeof(CHAR16);
  EFI_STATUS Status =
      Browser->BrowserCallback(Browser, &Size, Results.data(), TRUE, &gSetupOptionsVariableGuid, kSetupLanguageName);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // The failed call has put the needed byte count into Size. The buffer gets one character more,
    // so the text ends in a NUL in any case: 600 bytes give 301 characters.
    Results.assign(Size / sizeof(CHAR16) + 1, u'\0');
    Status = Browser->BrowserCallback(Browser, &Size, Results.data(), TRUE, &gSetupOptionsVariableGuid,
                                      kSetupLanguageName);
  }
  if (EFI_ERROR(Status)) return Status;
  UINT8 Block[kSetupLanguageSize] = {};
  UINTN BlockSize = sizeof(Block);
  EFI_STRING Progress = nullptr;
  // Turns the configuration text back into the bytes of the store, whose byte 0 is the layout
  // index.
  Status = Routing->ConfigToBlock(Routing, Results.data(), Block, &BlockSize, &Progress);
  if (EFI_ERROR(Status)) return Status;
  // The index comes from outside, so it is checked before WriteLanguage uses it to index the
  // table.
  if (Block[0] >= KEYBOARD_LAYOUT_COUNT) return EFI_INVALID_PARAMETER;
  return WriteLanguage(Block[0]);
}
}  // namespace

std::string KeyboardLayoutLanguage(UINT8 Index) {
  return Index < KEYBOARD_LAYOUT_COUNT ? kLayoutLanguages[Index] : "";
}

bool WriteChosenLanguage(VariableStore &Store, const std::string &Tag) {
  // Compares whole tags, case included: "en-us" is not found, and the function returns false with
  // the store unchanged.
  const auto *Found = std::find(std::begin(kLayoutLanguages), std::end(kLayoutLanguages), Tag);
  if (Found == std::end(kLayoutLanguages)) return false;
  const UINT8 Index = UINT8(Found - std::begin(kLayoutLanguages));
  Store.Put(EFI_PLATFORM_LANG_VARIABLE_NAME, gEfiGlobalVariableGuid, kNvBsRt, LanguageValue(Index));
  const VariableStore::Entry *Setup = Store.Find(kSetupLanguageName, gSetupOptionsVariableGuid);
  // Only byte 0 may change. The other bytes and the attributes of an existing variable are kept,
  // and a missing or empty one starts as two zero bytes.
  std::vector<UINT8> Bytes = Setup != nullptr ? Setup->Data : std::vector<UINT8>(kSetupLanguageSize, 0);
  if (Bytes.empty()) Bytes.resize(kSetupLanguageSize, 0);
  // Holds the same index that PlatformLang was written from, so the two variables agree.
  Bytes[0] = Index;
  Store.Put(kSetupLanguageName, gSetupOptionsVariableGuid, Setup != nullptr ? Setup->Attributes : kNvBsRt,
            std::move(Bytes));
  return true;
}

KeyboardLayoutRecord &InstallKeyboardLayout(DxeCore &Core) {
  gLayout = {};
  // Kept for the protocol functions, which get no core of their own. It must stay valid as long as
  // the layout protocol or the setup handler can be called.
  gLayoutCore = &Core;
  gLayoutProtocol = {LayoutGet, LayoutSet};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gKeyboardLayoutProtocolGuid, EFI_NATIVE_INTERFACE, &gLayoutProtocol);
  SETUP_CALLBACK_DISPATCH_PROTOCOL *Dispatch = nullptr;
  if (Core.LocateProtocol(&gSetupCallbackDispatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dispatch)) ==
      EFI_SUCCESS)
    Dispatch->RegisterHandler(kSelectLanguageQuestion, SelectLanguageChanged);
  return gLayout;
}

// ---- file browser ----
namespace {
FileBrowserScript gBrowser;
FILE_BROWSER_PROTOCOL gBrowserProtocol;
DxeCore *gBrowserCore;
EFI_STATUS EFIAPI BrowseForFile(FILE_FILTER *Filter, CHAR16 **FileName, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  gBrowser.Calls++;
  // Holds the filter of the latest call only, while Calls keeps counting.
  gBrowser.Extensions.clear();
  if (Filter != nullptr) {
    // A null array ends the loop at once whatever Count says, and a null element is recorded as an
    // empty text so that positions still match.
    for (UINTN I = 0; I < Filter->Count && Filter->Extensions != nullptr; I++)
      gBrowser.Extensions.push_back(Filter->Extensions[I] != nullptr ? Filter->Extensions[I] : u"");
  }
  if (FileName == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  *FileName = nullptr;
  *DevicePath = nullptr;
  // Both outputs are already null here, so a scripted error hands out nothing the caller would
  // have to free.
  if (EFI_ERROR(gBrowser.Status)) return gBrowser.Status;
  if (!gBrowser.FileName.empty()) {
    // One more character for the NUL: a name of 5 characters takes 12 bytes. Each call makes its
    // own pool copy, so a caller can free or change it without touching the script.
    const UINTN Size = (gBrowser.FileName.size() + 1) * sizeof(CHAR16);
    VOID *Copy = nullptr;
    gBrowserCore->AllocatePool(EfiBootServicesData, Size, &Copy);
    std::memcpy(Copy, gBrowser.FileName.c_str(), Size);
    *FileName = static_cast<CHAR16 *>(Copy);
  }
  // The bytes are copied as they are and no end node is added, so the script has to hold a
  // complete device path. An empty one leaves the output null with a success status.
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
// The protocol and its counter share a static element, so the interface and the returned record
// keep their addresses.
struct EntrySlot {
  STARTUP_MENU_ENTRY_PROTOCOL Protocol;
  StartupEntryRecord Record;
};
EntrySlot gEntries[5];
// The invoke function takes no arguments, so its slot is compiled in. Slots 4 to 8 map to elements
// 0 to 4.
template <int Slot>
EFI_STATUS EFIAPI EntryInvoke() {
  gEntries[Slot - 4].Record.Invokes++;
  return EFI_SUCCESS;
}
constexpr STARTUP_MENU_ENTRY_INVOKE kInvokes[5] = {EntryInvoke<4>, EntryInvoke<5>, EntryInvoke<6>, EntryInvoke<7>,
                                                    EntryInvoke<8>};
// In the same order as kInvokes and the string GUIDs: element 0 belongs to slot 4. The three
// tables have to change together.
EFI_GUID *const kSlotGuids[5] = {&gStartupMenuEntryF4ProtocolGuid, &gStartupMenuEntryF5ProtocolGuid,
                                 &gStartupMenuEntryF6ProtocolGuid, &gStartupMenuEntryF7ProtocolGuid,
                                 &gStartupMenuEntryF8ProtocolGuid};
}  // namespace

StartupEntryRecord &InstallStartupMenuEntry(DxeCore &Core, UINT8 Slot, const std::u16string &Name, bool ExitMenu) {
  // Checked before anything else, since Slot - 4 indexes the tables below and Slot becomes a
  // single digit in the text.
  if (Slot < 4 || Slot > 8) throw std::invalid_argument("startup menu entry: slot 4-8");
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (Core.LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)) != EFI_SUCCESS)
    throw std::runtime_error("startup menu entry: no HII database");
  // Adding the slot to the character '0' gives its digit: slot 8 with the name "Tools" reads
  // "Tools (F8)".
  std::u16string Text = Name + u" (F" + char16_t(u'0' + Slot) + u")";
  std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> Texts;
  std::vector<std::string> Languages;
  for (UINT8 I = 0; I < KEYBOARD_LAYOUT_COUNT; I++) {
    Languages.push_back(kLayoutLanguages[I]);
    // Every language gets the same text, so the entry can be shown whichever of them is current.
    Texts[Slot][kLayoutLanguages[I]] = Text;
  }
  std::vector<UINT8> List = BuildStringPackageList(gStartupEntryStringsGuids[Slot - 4], Languages, Texts);
  EFI_HII_HANDLE Hii = nullptr;
  Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                           &Hii);
  EntrySlot &Entry = gEntries[Slot - 4];
  // Installing a slot again reuses its element, so a record reference from the earlier install
  // starts over at zero.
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
