/*
 * Publishes the platform's boot-time protocols on a host core and lets the caller script and
 * inspect them. Each protocol installer resets a file-wide record, fills an interface in the
 * core's pool, installs it and returns the record; the protocol functions then log their calls
 * there and take their answers from it. The records are shared by the whole process, so installing
 * again, even on another core, wipes what was logged or scripted before. Drive-port labels and
 * protected descriptions need the boot table installed on the same core first. Labels and hotkey
 * prompts also need the HII database to be there already.
 */
#include "BootStandIns.h"

#include <HiiDatabase.h>

#include <Guid/HotkeyPromptHii.h>
#include <Image.h>
#include <Protocol/BootDescriptionProvider.h>
#include <Protocol/BootOptionFilter.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/RemovableBootCandidate.h>
#include <Uefi/UefiHii.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace Host {
namespace {

// The memory is zeroed, so members the caller does not fill are null or 0. T has to be plain data,
// as no constructor runs. Failure throws, so callers use the result without a check.
template <typename T>
T *AllocateInterface(DxeCore &Core) {
  VOID *Memory = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(T), &Memory) != EFI_SUCCESS)
    throw std::runtime_error("boot stand-ins: no memory");
  std::memset(Memory, 0, sizeof(T));
  return static_cast<T *>(Memory);
}

// A null handle makes the core create a new one, so each interface installed here gets a handle of
// its own. The caller learns it only when it passes Handle.
void Install(DxeCore &Core, const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE *Handle) {
  EFI_HANDLE H = nullptr;
  if (Core.InstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface) != EFI_SUCCESS)
    throw std::runtime_error("boot stand-ins: install failed");
  if (Handle != nullptr) *Handle = H;
}

// Copies the text, with null read as empty, so the record does not depend on the caller's buffer.
std::u16string Text(const CHAR16 *S) { return S != nullptr ? std::u16string(S) : std::u16string(); }

// ---- message box ----
MessageBoxRecord gMessageBox;
// Returns at once with the scripted answer: the timeout, the beep and the wait flag are recorded
// but not acted on.
EFI_STATUS EFIAPI MessageBoxShow(CHAR16 *Title, CHAR16 **Lines, UINTN LineCount, UINT32 *Keys, UINTN KeyCount,
                                 BOOLEAN Beep, UINTN TimeoutSeconds, UINT32 *Result, BOOLEAN Wait) {
  MessageBoxCall Call;
  Call.Title = Text(Title);
  Call.LineCount = LineCount;
  // Stops at the first null line, while LineCount keeps the number passed in: a count of 3 with a
  // null second entry records one line and LineCount 3.
  for (UINTN I = 0; Lines != nullptr && I < LineCount && Lines[I] != nullptr; I++) Call.Lines.push_back(Lines[I]);
  for (UINTN I = 0; Keys != nullptr && I < KeyCount; I++) Call.Keys.push_back(Keys[I]);
  Call.Beep = Beep;
  Call.TimeoutSeconds = TimeoutSeconds;
  Call.Wait = Wait;
  gMessageBox.Calls.push_back(std::move(Call));
  // Answer and status are scripted separately, so a result is delivered even along with an error
  // status.
  if (Result != nullptr) *Result = gMessageBox.Answer;
  return gMessageBox.Status;
}

// ---- modal guard ----
ModalGuardRecord gModalGuard;
// A null caller is logged as "none", which keeps the call visible in the list.
std::string CallerName(EFI_GUID *Caller) { return Caller != nullptr ? FormatGuid(*Caller) : std::string("none"); }
// Begin and end go into one list, so their order shows the nesting. Pairing is not checked: an end
// without a begin succeeds too.
EFI_STATUS EFIAPI ModalBegin(EFI_GUID *Caller) {
  gModalGuard.Calls.push_back("begin " + CallerName(Caller));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ModalEnd(EFI_GUID *Caller) {
  gModalGuard.Calls.push_back("end " + CallerName(Caller));
  return EFI_SUCCESS;
}

// ---- pre-network boot ----
PreNetworkBootRecord gPreNetwork;
EFI_STATUS EFIAPI PreNetworkPrepare() {
  gPreNetwork.Calls++;
  return EFI_SUCCESS;
}

// ---- pointer mode ----
PointerModeRecord gPointerMode;
EFI_STATUS EFIAPI PointerGetMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  // A word of 0 counts as not yet set. The first read turns it into touch on and stores that, so
  // the record shows it as well; a 0 written through PointerSetMode is replaced in the same way at
  // the next read.
  if (gPointerMode.Word == 0) gPointerMode.Word = POINTER_MODE_TOUCH_ON;
  *Mode = gPointerMode.Word;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PointerSetMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  // The word is taken as it comes, with no check of its bits; SetModes keeps each written value,
  // also those overwritten later.
  gPointerMode.Word = *Mode;
  gPointerMode.SetModes.push_back(*Mode);
  return EFI_SUCCESS;
}

// ---- hotkey prompt strings ----
const std::map<UINT16, std::map<std::string, std::u16string>> &PromptTexts() {
  // Built on first use, so it does not depend on the order in which static objects are set up. No
  // prompt may have id 1, because the installer writes the language names there. Each prompt needs
  // an en-US text, the one other languages fall back to.
  static const std::map<UINT16, std::map<std::string, std::u16string>> Texts = {
      {HOTKEY_PROMPT_STR_PRESS_ESC,
       {{"en-US", u"Press the ESC key for Startup Menu"},
        {"fr-FR", u"Appuyez sur la touche \u00C9chap pour le menu de d\u00E9marrage"}}},
      {HOTKEY_PROMPT_STR_BOOT_MENU, {{"en-US", u"Entering Boot Menu..."}, {"fr-FR", u"Menu d'amor\u00E7age..."}}},
      {HOTKEY_PROMPT_STR_NETWORK_BOOT,
       {{"en-US", u"Entering Network Boot..."}, {"fr-FR", u"Amor\u00E7age r\u00E9seau..."}}},
      {HOTKEY_PROMPT_STR_SETUP, {{"en-US", u"Entering Setup Menu..."}, {"fr-FR", u"Menu de configuration..."}}},
      {HOTKEY_PROMPT_STR_STARTUP_MENU,
       {{"en-US", u"Entering Startup Menu..."}, {"fr-FR", u"Menu de d\u00E9marrage..."}}},
      {HOTKEY_PROMPT_STR_OPTION_ROM,
       {{"en-US", u"Entering 3rd Party Option ROM Management..."},
        {"fr-FR", u"Gestion des ROM d'option tierces..."}}},
      {HOTKEY_PROMPT_STR_FACTORY_RECOVERY,
       {{"en-US", u"Entering Factory Recovery..."}, {"fr-FR", u"R\u00E9cup\u00E9ration d'usine..."}}},
      {HOTKEY_PROMPT_STR_DIAGNOSTICS,
       {{"en-US", u"Entering System Diagnostics..."}, {"fr-FR", u"Diagnostics du syst\u00E8me..."}}},
      {HOTKEY_PROMPT_STR_SYSTEM_INFORMATION,
       {{"en-US", u"Entering System Information..."}, {"fr-FR", u"Informations syst\u00E8me..."}}},
      {HOTKEY_PROMPT_STR_BLANK, {{"en-US", std::u16string(61, u' ')}, {"fr-FR", std::u16string(61, u' ')}}},
      {HOTKEY_PROMPT_STR_PRESS_VOLUME_DOWN,
       {{"en-US", u"Press the Volume Down or ESC key for Startup Menu"},
        {"fr-FR", u"Appuyez sur Volume bas ou \u00C9chap pour le menu de d\u00E9marrage"}}},
  };
  return Texts;
}
// The languages the string package is built for. One added to the texts above has to be added here
// too.
const char *const kPromptLanguages[] = {"en-US", "fr-FR"};

}  // namespace

// Script the answer through the returned record after this call, since the reset at the start
// drops anything set earlier.
MessageBoxRecord &InstallMessageBox(DxeCore &Core, EFI_HANDLE *Handle) {
  gMessageBox = MessageBoxRecord{};
  auto *P = AllocateInterface<MESSAGE_BOX_PROTOCOL>(Core);
  P->Show = MessageBoxShow;
  Install(Core, gMessageBoxProtocolGuid, P, Handle);
  return gMessageBox;
}

// The log starts empty at each install, so entries from an earlier run cannot be mistaken for new
// ones.
ModalGuardRecord &InstallModalMessageGuard(DxeCore &Core, EFI_HANDLE *Handle) {
  gModalGuard = ModalGuardRecord{};
  auto *P = AllocateInterface<MODAL_MESSAGE_GUARD_PROTOCOL>(Core);
  P->Begin = ModalBegin;
  P->End = ModalEnd;
  Install(Core, gModalMessageGuardProtocolGuid, P, Handle);
  return gModalGuard;
}

PreNetworkBootRecord &InstallPreNetworkBoot(DxeCore &Core, EFI_HANDLE *Handle) {
  gPreNetwork = PreNetworkBootRecord{};
  auto *P = AllocateInterface<PRE_NETWORK_BOOT_PROTOCOL>(Core);
  P->Prepare = PreNetworkPrepare;
  Install(Core, gPreNetworkBootProtocolGuid, P, Handle);
  return gPreNetwork;
}

// The protocol is only a tag: it has no interface, and being present on the handle is all it says.
// A null FileSystem would not fail but put the tag on a new handle.
EFI_STATUS MarkRemovableBootCandidate(DxeCore &Core, EFI_HANDLE FileSystem) {
  EFI_HANDLE H = FileSystem;
  return Core.InstallProtocolInterface(&H, &gRemovableBootCandidateProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
}

PointerModeRecord &InstallPointerMode(DxeCore &Core, EFI_HANDLE *Handle) {
  gPointerMode = PointerModeRecord{};
  auto *P = AllocateInterface<POINTER_MODE_PROTOCOL>(Core);
  P->GetMode = PointerGetMode;
  P->SetMode = PointerSetMode;
  Install(Core, gPointerModeProtocolGuid, P, Handle);
  return gPointerMode;
}

// Throws when the HII database is not installed yet, so it has to come after that.
EFI_HII_HANDLE InstallHotkeyPromptStrings(DxeCore &Core) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (Core.LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)) != EFI_SUCCESS)
    throw std::runtime_error("hotkey prompts: no HII database");
  // Id 1 is the language's own name; the prompts follow.
  std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> ById(PromptTexts().begin(), PromptTexts().end());
  std::vector<std::string> Languages;
  for (const char *Language : kPromptLanguages) {
    Languages.push_back(Language);
    // Widens the tag character by character, which works because language tags are plain ASCII.
    ById[1][Language] = std::u16string(Language, Language + std::strlen(Language));
  }
  // This buffer is gone when the function returns, so the database has to keep a copy of its own.
  std::vector<UINT8> List = BuildStringPackageList(gHotkeyPromptHiiGuid, Languages, ById);
  EFI_HII_HANDLE Handle = nullptr;
  if (Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                               &Handle) != EFI_SUCCESS)
    throw std::runtime_error("hotkey prompts: NewPackageList failed");
  return Handle;
}

// Reads the table the package is built from, so it gives the expected text without a core or a
// database. An unknown id gives an empty string.
std::u16string HotkeyPromptText(UINT16 Id, const std::string &Language) {
  auto It = PromptTexts().find(Id);
  if (It == PromptTexts().end()) return {};
  // A language the package has no string in shows the en-US one, as every
  // string of the platform falls back to it.
  auto L = It->second.find(Language);
  if (L == It->second.end()) L = It->second.find("en-US");
  return L == It->second.end() ? std::u16string() : L->second;
}

// ---- boot-option filter ----
namespace {
BootFilterRecord gBootFilter;
// Looks up the scripted answer by the exact bytes of the device path. A null path is logged, and
// matched, as an empty one.
EFI_STATUS EFIAPI FilterDevice(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include) {
  std::vector<UINT8> Path;
  if (DevicePath != nullptr) {
    auto *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
    // Whole nodes up to the end node; a path is never longer than 64 KB here.
    size_t Size = 0;
    while (Size + 4 <= 0x10000) {
      // Node length, low byte first, with the 4-byte node header included. A 12-byte node followed
      // by the end node moves Size from 0 to 12 to 16.
      size_t Length = Bytes[Size + 2] | (Bytes[Size + 3] << 8);
      bool End = Bytes[Size] == 0x7F && Bytes[Size + 1] == 0xFF;
      // A length below 4 cannot cover the node's header, and 0 would loop for ever; the path is
      // cut before such a node.
      if (Length < 4) break;
      // Added before the end test, so the copied path includes its end node, and a scripted key
      // must include it too.
      Size += Length;
      if (End) break;
    }
    Path.assign(Bytes, Bytes + Size);
  }
  gBootFilter.Calls.push_back(Path);
  BootFilterAnswer Answer = gBootFilter.Default;
  // The search goes on after a match, so of equal keys the last one decides; without a match the
  // default answer stands.
  for (auto &[Key, Scripted] : gBootFilter.Answers) {
    if (Key == Path) Answer = Scripted;
  }
  // A silent answer leaves the caller's Include value as it was but still returns the scripted
  // status.
  if (!Answer.Silent && Include != nullptr) *Include = Answer.Include;
  return Answer.Status;
}

// Holds what the published table points to. The list heads and the pointer array are used in
// place, so this object must not move while the table is installed. Core tells on which core that
// was, and the functions that fill the table refuse another.
struct BdsTableState {
  DxeCore *Core = nullptr;
  PlatformBdsTableRecord Record;
  LIST_ENTRY DrivePorts1{}, DrivePorts2{};
  BDS_DESCRIPTION_LIST *List = nullptr;
  // Owns the characters that Pointers refers to; changing it without rebuilding Pointers would
  // leave dangling addresses.
  std::vector<std::u16string> Texts;
  std::vector<CHAR16 *> Pointers;
};
BdsTableState gBdsTable;
}  // namespace

BootFilterRecord &InstallBootOptionFilter(DxeCore &Core, EFI_HANDLE *Handle) {
  gBootFilter = BootFilterRecord{};
  auto *P = AllocateInterface<BOOT_OPTION_FILTER_PROTOCOL>(Core);
  P->Filter = FilterDevice;
  Install(Core, gBootOptionFilterProtocolGuid, P, Handle);
  return gBootFilter;
}

// The interface is the text itself, not a structure pointing to it. It is copied into pool with
// its terminator, so "USB" takes 4 characters, 8 bytes, and the caller's string may go away.
EFI_STATUS AttachBootDescription(DxeCore &Core, EFI_HANDLE Device, const std::u16string &Text) {
  VOID *Copy = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16), &Copy) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(Copy, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return Core.InstallProtocolInterface(&Device, &gBootDescriptionProviderProtocolGuid, EFI_NATIVE_INTERFACE, Copy);
}

PlatformBdsTableRecord &InstallPlatformBdsTable(DxeCore &Core) {
  // Has to come before the heads are linked: the assignment overwrites the links with null.
  gBdsTable = BdsTableState{};
  gBdsTable.Core = &Core;
  auto *Table = AllocateInterface<PLATFORM_BDS_TABLE_PROTOCOL>(Core);
  // Empty circular lists: each head points at itself.
  gBdsTable.DrivePorts1.ForwardLink = gBdsTable.DrivePorts1.BackLink = &gBdsTable.DrivePorts1;
  gBdsTable.DrivePorts2.ForwardLink = gBdsTable.DrivePorts2.BackLink = &gBdsTable.DrivePorts2;
  Table->DrivePortList1 = &gBdsTable.DrivePorts1;
  Table->DrivePortList2 = &gBdsTable.DrivePorts2;
  // Zeroed, so the table starts with no protected descriptions: a null array and a count of 0.
  gBdsTable.List = AllocateInterface<BDS_DESCRIPTION_LIST>(Core);
  Table->DescriptionList = gBdsTable.List;
  gBdsTable.Record.Table = Table;
  // Installed last, so code that is notified of the protocol finds the lists already usable.
  Install(Core, gPlatformBdsTableProtocolGuid, Table, &gBdsTable.Record.Handle);
  return gBdsTable.Record;
}

// Works in two passes that must go through the labels in the same order: the first numbers the
// texts for the string package, the second gives each node the matching id. Nodes are added behind
// those already in the lists.
void AddDrivePortLabels(DxeCore &Core, const std::vector<DrivePortLabel> &List1,
                        const std::vector<DrivePortLabel> &List2) {
  if (gBdsTable.Core != &Core) throw std::runtime_error("platform boot table: not installed on this core");
  // The platform's label strings, ids 1, 2, ... in list order.
  std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> Texts;
  EFI_STRING_ID Id = 0;
  // Ids run on across both lists: two labels in the first and one in the second get 1, 2 and 3.
  for (const auto *List : {&List1, &List2})
    for (const DrivePortLabel &L : *List) Texts[++Id]["en-US"] = L.Text;
  // Without labels no package is published, so the HII database is not needed.
  if (Id == 0) return;
  static const EFI_GUID kLabelsGuid = {0x3f0d2b7a, 0x61c4, 0x4e59, {0x8b, 0x2e, 0x5d, 0x17, 0xa9, 0x40, 0xc3, 0x6e}};
  std::vector<UINT8> Package = BuildStringPackageList(kLabelsGuid, {"en-US"}, Texts);
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_HANDLE Hii = nullptr;
  // The order matters: Database is used only once the lookup has succeeded.
  if (EFI_ERROR(Core.LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database))) ||
      EFI_ERROR(Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Package.data()),
                                         nullptr, &Hii)))
    throw std::runtime_error("platform boot table: the drive-port labels need the HII database");
  // Starts again so that the ids below repeat those given to the texts.
  Id = 0;
  LIST_ENTRY *Heads[2] = {&gBdsTable.DrivePorts1, &gBdsTable.DrivePorts2};
  const std::vector<DrivePortLabel> *Lists[2] = {&List1, &List2};
  for (int N = 0; N < 2; N++) {
    for (const DrivePortLabel &L : *Lists[N]) {
      auto *Node = AllocateInterface<BDS_DRIVE_PORT_NODE>(Core);
      VOID *Path = nullptr;
      if (Core.AllocatePool(EfiBootServicesData, L.DevicePath.size(), &Path) != EFI_SUCCESS)
        throw std::runtime_error("platform boot table: out of pool");
      // The node gets its own copy, because the label's bytes belong to the caller.
      std::memcpy(Path, L.DevicePath.data(), L.DevicePath.size());
      Node->DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
      Node->HiiHandle = Hii;
      Node->StringId = ++Id;
      // Tail insertion into the circular list.
      LIST_ENTRY *Head = Heads[N];
      // The old tail has to be reached through Head->BackLink before that is overwritten. In an
      // empty list the old tail is the head itself, so the same four steps set both of its links.
      Node->Link.ForwardLink = Head;
      Node->Link.BackLink = Head->BackLink;
      Head->BackLink->ForwardLink = &Node->Link;
      Head->BackLink = &Node->Link;
    }
  }
}

// Replaces the whole set, so a second call does not add to the first.
void SetProtectedDescriptions(DxeCore &Core, const std::vector<std::u16string> &Descriptions) {
  if (gBdsTable.Core != &Core || gBdsTable.List == nullptr)
    throw std::runtime_error("platform boot table: not installed on this core");
  gBdsTable.Texts = Descriptions;
  gBdsTable.Pointers.clear();
  // Pointers are taken from the kept copies, not from the argument, and only after the vector is
  // complete: a short string holds its characters inside the object, so moving it would change
  // their address.
  for (std::u16string &Text : gBdsTable.Texts) gBdsTable.Pointers.push_back(const_cast<CHAR16 *>(Text.c_str()));
  // An empty set is published as a null array with count 0.
  gBdsTable.List->Strings = gBdsTable.Pointers.empty() ? nullptr : gBdsTable.Pointers.data();
  gBdsTable.List->Count = gBdsTable.Pointers.size();
}

}  // namespace Host
