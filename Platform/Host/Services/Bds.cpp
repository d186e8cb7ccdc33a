/** @file
  The boot-device-selection stand-in.
**/
#include "Bds.h"
#include "BootStandIns.h"
#include "RemoteBootStandIns.h"
#include "SetupAppStandIn.h"

#include <BootVariableRules.h>

#include <cstdio>
#include <cstring>

#include <Bus/Pci.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/EventGroup.h>
#include <Guid/GlobalVariable.h>
#include <Guid/HotkeyPromptHii.h>
#include <Guid/PlatformBootManager.h>
#include <Protocol/RemoteBoot.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/RemoteBootSignals.h>
#include <Protocol/PciIo.h>
#include <HostMachine.h>
#include <SmmCore.h>

namespace Host {

namespace {

// Loads the application FileGuid names from the first volume that has it and
// starts it with Options as its load options (none when Options is NULL).
// Returns what StartImage answered, or nullopt when no volume has it.
std::optional<EFI_STATUS> StartFvApplication(DxeCore &Core, const EFI_GUID &FileGuid, const void *Options,
                                             UINT32 OptionsSize) {
  for (EFI_HANDLE Handle : Core.Handles()) {
    VOID *Volume = nullptr;
    if (Core.HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Volume) != EFI_SUCCESS) continue;
    std::vector<UINT8> Path = Core.FvFilePath(Handle, FileGuid);
    EFI_HANDLE Image = nullptr;
    if (Core.BootServices()->LoadImage(TRUE, Core.ImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                       nullptr, 0, &Image) != EFI_SUCCESS) {
      continue;
    }
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    Core.HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
    VOID *Copy = nullptr;
    if (Options != nullptr && Loaded != nullptr &&
        Core.AllocatePool(EfiBootServicesData, OptionsSize, &Copy) == EFI_SUCCESS) {
      std::memcpy(Copy, Options, OptionsSize);
      Loaded->LoadOptions = Copy;
      Loaded->LoadOptionsSize = OptionsSize;
    }
    // The pool copy is given back whichever way the image ends (a loader may
    // hand the machine over without returning).
    struct FreeCopy {
      DxeCore &Core;
      VOID *Copy;
      ~FreeCopy() {
        if (Copy != nullptr && !Core.ExitBootServicesCalled()) Core.FreePool(Copy);
      }
    } Guard{Core, Copy};
    return Core.BootServices()->StartImage(Image, nullptr, nullptr);
  }
  return std::nullopt;
}

// True when a volume holds the file.
bool VolumeHasFile(DxeCore &Core, const EFI_GUID &FileGuid) {
  for (EFI_HANDLE Handle : Core.Handles()) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    if (Core.HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Volume)) != EFI_SUCCESS)
      continue;
    UINTN Size = 0;
    EFI_FV_FILETYPE Type = 0;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINT32 Authentication = 0;
    if (Volume->ReadFile(Volume, &FileGuid, nullptr, &Size, &Type, &Attributes, &Authentication) == EFI_SUCCESS)
      return true;
  }
  return false;
}

// Loads the Startup Menu from the first volume that has it and starts it with Action.
void StartStartupMenu(DxeCore &Core, UINT16 Action) {
  if (!StartFvApplication(Core, gPrebootChooserAppFileGuid, &Action, sizeof(Action)))
    HostTraceNote("BDS: no Startup Menu application");
}

void Print(DxeCore &Core, const std::u16string &Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core.SystemTable()->ConOut;
  if (Out != nullptr) Out->OutputString(Out, const_cast<CHAR16 *>(Text.c_str()));
}

// The language the boot flow's prompts are shown in: the platform's (PlatformLang).
std::string PlatformLanguage(DxeCore &Core) {
  char Tag[16] = {};
  UINTN Size = sizeof(Tag) - 1;
  if (Core.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, nullptr,
                                          &Size, Tag) != EFI_SUCCESS)
    return "en-US";
  return std::string(Tag, strnlen(Tag, Size));
}

// The start-up keys: the Startup Menu action each starts and its entering prompt.
struct StartupKey {
  UINT16 ScanCode;
  UINT16 Action;
  UINT16 Prompt;  // string of the hotkey prompt package
};
constexpr StartupKey kStartupKeys[] = {
    {SCAN_ESC, 0x00F0, HOTKEY_PROMPT_STR_STARTUP_MENU},
    {SCAN_F1, 0x00F1, HOTKEY_PROMPT_STR_SYSTEM_INFORMATION},
    {SCAN_F2, 0x00F2, HOTKEY_PROMPT_STR_DIAGNOSTICS},
    {SCAN_F3, 0x00F3, HOTKEY_PROMPT_STR_OPTION_ROM},
    {SCAN_F9, 0x00F9, HOTKEY_PROMPT_STR_BOOT_MENU},
    {SCAN_F10, 0x0F10, HOTKEY_PROMPT_STR_SETUP},
    {SCAN_F11, 0x0F11, HOTKEY_PROMPT_STR_FACTORY_RECOVERY},
    {SCAN_F12, 0x0F12, HOTKEY_PROMPT_STR_NETWORK_BOOT},
};

// The start-up prompt, the remote-management service's hotkey lines, then
// the keys watched for the window's length. The remote F4/F6 keys reach the
// service through its own key notifications; here they are passed over.
std::optional<UINT16> RunKeyWindow(DxeCore &Core) {
  const std::string Language = PlatformLanguage(Core);
  Print(Core, HotkeyPromptText(HOTKEY_PROMPT_STR_PRESS_ESC, Language) + u"\r\n");
  REMOTE_BOOT_PROTOCOL *Remote = nullptr;
  if (Core.LocateProtocol(&gRemoteBootProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Remote)) == EFI_SUCCESS &&
      Remote != nullptr && Remote->GetHotkeyPrompt != nullptr) {
    UINTN Index = 0;
    CHAR16 *Text = nullptr;
    // The service gives one line per index; a few are plenty.
    for (int Lines = 0; Lines < 8 && Remote->GetHotkeyPrompt(&Index, &Text) == EFI_SUCCESS && Text != nullptr; ++Lines) {
      Print(Core, std::u16string(reinterpret_cast<const char16_t *>(Text)) + u"\r\n");
      HostTraceNote("BDS: remote hotkey prompt shown");
    }
  }
  HostTraceNote("BDS: key window");
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Core.SystemTable()->ConIn;
  constexpr UINT64 kPollMicroseconds = 50'000;
  for (UINT64 Waited = 0; Waited < kBdsKeyWindowMicroseconds; Waited += kPollMicroseconds) {
    EFI_INPUT_KEY Key{};
    while (In != nullptr && In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
      for (const StartupKey &K : kStartupKeys) {
        if (K.ScanCode != Key.ScanCode) continue;
        Print(Core, HotkeyPromptText(K.Prompt, Language) + u"\r\n");
        char Note[64];
        std::snprintf(Note, sizeof(Note), "BDS: start-up key 0x%02X: Startup Menu action 0x%04X", K.ScanCode, K.Action);
        HostTraceNote(Note);
        return K.Action;
      }
    }
    Core.BootServices()->Stall(kPollMicroseconds);
  }
  HostTraceNote("BDS: key window closed");
  return std::nullopt;
}

// The SMM core sees ReadyToBoot whenever DXE signals it (the platform's SMM
// core forwards the group into SMM).
VOID EFIAPI ForwardReadyToBoot(EFI_EVENT, VOID *) {
  if (SmmCore::Exists()) SmmCore::Get().SignalReadyToBoot();
}

// A loader took over (from the boot manager image, or from a menu's boot):
// SMM sees boot services go, and the outcome names the option and loader.
void HandedOff(DxeCore &Core, const OsHandOff &HandOff, BdsResult &Result) {
  if (SmmCore::Exists()) SmmCore::Get().SignalExitBootServices();
  Result.HandedOff = true;
  char Text[160];
  std::string Current = "Boot????";
  if (const VariableStore::Entry *E = Machine::Get().variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      E != nullptr && E->Data.size() == 2) {
    std::snprintf(Text, sizeof(Text), "Boot%04X", unsigned(E->Data[0] | E->Data[1] << 8));
    Current = Text;
  }
  UINTN Watchdog = Core.Watchdog().empty() ? 0 : Core.Watchdog().back().Timeout;
  std::snprintf(Text, sizeof(Text), "%s booted: loader %s, watchdog %zu s, ExitBootServices %s, OS hand-off",
                Current.c_str(), HandOff.Loader.c_str(), size_t(Watchdog),
                HandOff.ExitBootServices == EFI_SUCCESS ? "Success" : "failed");
  Result.Outcome = Text;
  HostTraceNote((std::string("BDS: ") + Text).c_str());
  if (HandOff.PointerMode) {
    std::snprintf(Text, sizeof(Text), "the loader found pointer mode %u", unsigned(*HandOff.PointerMode));
    Result.Lines.push_back(Text);
  }
}

// Starts the platform's boot manager image (BootNext, then BootOrder).
void BootOptions(DxeCore &Core) {
  HostTraceNote("BDS: boot BootNext and BootOrder");
  // Before the start: a boot it makes does not come back here.
  if (VolumeHasFile(Core, gPlatformBootManagerFileGuid)) NoteBootManagerStarted();
  if (!StartFvApplication(Core, gPlatformBootManagerFileGuid, nullptr, 0)) HostTraceNote("BDS: no boot manager image");
}

// The remote-management control flags the platform reads after the hooks ran
// (the control table's remote-boot entry), for the summary.
void NoteControlFlags(DxeCore &Core, BdsResult &Result) {
  UINT8 *Table = nullptr;
  if (Core.LocateProtocol(&gAmtControlTableProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Table)) != EFI_SUCCESS ||
      Table == nullptr)
    return;
  char Text[64];
  std::snprintf(Text, sizeof(Text), "remote-boot control flags 0x%08X", RemoteBootControlFlags(Table));
  Result.Lines.push_back(Text);
}

// The instances of a multi-instance device path (each without its end node).
std::vector<std::vector<UINT8>> PathInstances(const std::vector<UINT8> &Path) {
  std::vector<std::vector<UINT8>> Out(1);
  for (size_t At = 0; At + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Path.size();) {
    const UINT8 Type = Path[At], SubType = Path[At + 1];
    const size_t Length = size_t(Path[At + 2] | Path[At + 3] << 8);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || At + Length > Path.size()) break;
    if (Type == END_DEVICE_PATH_TYPE) {
      if (SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE) break;
      Out.emplace_back();
    } else {
      Out.back().insert(Out.back().end(), Path.begin() + At, Path.begin() + At + Length);
    }
    At += Length;
  }
  return Out;
}

// The console variables among ConIn, ConOut and ErrOut that hold Path as one of their instances.
std::string ConsoleVariablesHolding(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<UINT8> Wanted;
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  for (size_t Guard = 0; Guard < 64 && Node[0] != END_DEVICE_PATH_TYPE; ++Guard) {
    const size_t Length = size_t(Node[2] | Node[3] << 8);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    Wanted.insert(Wanted.end(), Node, Node + Length);
    Node += Length;
  }
  std::string Out;
  for (const char16_t *Name : {u"ConIn", u"ConOut", u"ErrOut"}) {
    const VariableStore::Entry *E = Machine::Get().variables().Find(Name, gEfiGlobalVariableGuid);
    if (E == nullptr) continue;
    for (const std::vector<UINT8> &Instance : PathInstances(E->Data))
      if (Instance == Wanted) {
        Out += (Out.empty() ? "" : ", ") + std::string(Name, Name + std::char_traits<char16_t>::length(Name));
        break;
      }
  }
  return Out.empty() ? "none" : Out;
}

// With serial-over-LAN active: who installed the marker the browser takes
// its text front end from, the console variables that hold the remote-boot
// service's SOL console path, the PCI function the path leads to and whether
// the service recognises it as the SOL port, for the summary.
void NoteSolConsole(DxeCore &Core, BdsResult &Result) {
  VOID *Marker = nullptr;
  REMOTE_BOOT_PROTOCOL *Remote = nullptr;
  if (Core.LocateProtocol(&gSolConsoleActiveProtocolGuid, nullptr, &Marker) != EFI_SUCCESS) return;
  Result.Lines.push_back("SOL console marker: installed by " + Core.InstallerOf(gSolConsoleActiveProtocolGuid));
  if (Core.LocateProtocol(&gRemoteBootProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Remote)) != EFI_SUCCESS ||
      Remote == nullptr || Remote->Query == nullptr)
    return;
  UINT64 PathAddress = 0;
  if (!Remote->Query(REMOTE_BOOT_QUERY_SOL_DEVICE_PATH, &PathAddress) || PathAddress == 0) {
    Result.Lines.push_back("SOL console: no path");
    return;
  }
  Result.Lines.push_back("SOL console in the console variables: " +
                         ConsoleVariablesHolding(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(uintptr_t(PathAddress))));
  auto *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(uintptr_t(PathAddress));
  EFI_HANDLE Device = nullptr;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  if (Core.LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Device) != EFI_SUCCESS ||
      Core.HandleProtocol(Device, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo)) != EFI_SUCCESS) {
    Result.Lines.push_back("SOL console: the path reaches no PCI function");
    return;
  }
  UINTN Segment = 0, Bus = 0, Dev = 0, Function = 0;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Dev, &Function);
  UINT16 Ids[2] = {0xFFFF, 0xFFFF};
  UINT8 Class[3] = {0, 0, 0};
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0, 2, Ids);
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0x09, 3, Class);
  UINT64 Handle = UINT64(uintptr_t(Device));
  const bool Recognised = Remote->Query(REMOTE_BOOT_QUERY_IS_SOL_DEVICE, &Handle) != FALSE;
  char Text[128];
  std::snprintf(Text, sizeof(Text), "SOL console: PCI %u:%02X.%u %04X:%04X class %02X/%02X, %s", unsigned(Bus),
                unsigned(Dev), unsigned(Function), Ids[0], Ids[1], Class[2], Class[1],
                Recognised ? "the SOL port" : "not the SOL port");
  Result.Lines.push_back(Text);
}

PLATFORM_BDS_TABLE_PROTOCOL *BootTable(DxeCore &Core) {
  PLATFORM_BDS_TABLE_PROTOCOL *Table = nullptr;
  if (Core.LocateProtocol(&gPlatformBdsTableProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Table)) != EFI_SUCCESS)
    return nullptr;
  return Table;
}

// Connects the devices of the table's console and connect lists (each list ends with a NULL path).
void ConnectTableLists(DxeCore &Core, const PLATFORM_BDS_TABLE_PROTOCOL &Table) {
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
  for (const BDS_CONNECT_ENTRY *E = Table.ConnectList; E != nullptr && E->DevicePath != nullptr; ++E)
    Paths.push_back(E->DevicePath);
  for (const BDS_CONSOLE_ENTRY *E = Table.ConsoleList; E != nullptr && E->DevicePath != nullptr; ++E)
    Paths.push_back(E->DevicePath);
  for (EFI_DEVICE_PATH_PROTOCOL *Path : Paths) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Device = nullptr;
    if (Core.LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device) == EFI_SUCCESS)
      Core.ConnectController(Device, nullptr, Remaining, TRUE);
  }
}

// Calls one hook of the board's table (when it has one), with a trace note naming it.
template <typename HOOK, typename... ARGS>
void CallHook(HOOK Hook, const char *Name, ARGS... Args) {
  if (Hook == nullptr) return;
  HostTraceNote((std::string("BDS: ") + Name).c_str());
  Hook(Args...);
}

}  // namespace

std::optional<UINT16> StartupKeyAction(UINT16 ScanCode) {
  for (const StartupKey &K : kStartupKeys)
    if (K.ScanCode == ScanCode) return K.Action;
  return std::nullopt;
}

BdsResult RunBootDeviceSelection(DxeCore &Core, bool StartSetup, std::optional<UINT16> StartupMenu, std::string *Stage) {
  auto At = [Stage](const char *What) {
    if (Stage != nullptr) *Stage = What;
  };
  BdsResult Result;
  At("connecting the controllers");
  // The PCI functions get their handles first, so drivers can connect to them.
  EnumeratePci(Core);
  // The board's hooks from the platform boot table, in the platform's order.
  PLATFORM_BDS_TABLE_PROTOCOL *Table = BootTable(Core);
  const bool Hooks = Table != nullptr && Table->BeforeConnect != nullptr;
  if (Hooks) {
    CallHook(Table->BeforeConnect, "BeforeConnect");
    HostTraceNote("BDS: connect the table's lists");
    ConnectTableLists(Core, *Table);
  }
  // Connect until nothing new appears: a connect may make handles that need one.
  std::set<EFI_HANDLE> Tried;
  for (bool Again = true; Again;) {
    Again = false;
    for (EFI_HANDLE Handle : Core.Handles()) {
      if (!Tried.insert(Handle).second || !Core.IsHandle(Handle)) continue;
      if (Core.ConnectController(Handle, nullptr, nullptr, TRUE) == EFI_SUCCESS) ++Result.Connected;
      Again = true;
    }
  }
  At("the boot table's hooks");
  if (Hooks) {
    CallHook(Table->RegisterRemoteConsoleNotify, "RegisterRemoteConsoleNotify");
    HostTraceNote("BDS: remote console ready");
    EFI_HANDLE Remote = nullptr;
    Core.InstallProtocolInterface(&Remote, &gRemoteConsoleReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    CallHook(Table->RegisterHotkeys, "RegisterHotkeys");
    CallHook(Table->ConsoleReady, "ConsoleReady");
    CallHook(Table->DispatchOptionRoms, "DispatchOptionRoms", BOOLEAN(TRUE));
    CallHook(Table->ApplyOptionRomPolicy, "ApplyOptionRomPolicy", BOOLEAN(TRUE), BOOLEAN(TRUE));
    CallHook(Table->ShowMeFirmwareWarnings, "ShowMeFirmwareWarnings");
  }
  NoteSolConsole(Core, Result);
  // The consoles are up: prompts may be shown now (the POST error screens run here).
  At("the pre-boot prompts (the POST error screens)");
  HostTraceNote("BDS: pre-boot prompts ready");
  // On the platform's own handle, as its boot manager would (once: a second
  // selection finds it there).
  EFI_HANDLE Ready = Core.ImageHandle();
  Core.InstallProtocolInterface(&Ready, &gPreBootPromptReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  // The forwarder stays for the rest of the selection: every ReadyToBoot,
  // from a boot of the library or the last one below, reaches SMM.
  EFI_EVENT Forward = nullptr;
  Core.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ForwardReadyToBoot, nullptr,
                                     &gEfiEventReadyToBootGuid, &Forward);
  bool FlagsNoted = false;
  try {
    // The start-up keys, unless the caller already chose what starts (and
    // only where there is a Startup Menu to start).
    const bool KeyWindow = !StartSetup && !StartupMenu && VolumeHasFile(Core, gPrebootChooserAppFileGuid);
    if (KeyWindow) {
      At("the start-up key window");
      Result.KeyAction = RunKeyWindow(Core);
      StartupMenu = Result.KeyAction;
    }
    char Key[64];
    if (Result.KeyAction) {
      std::snprintf(Key, sizeof(Key), "start-up key: Startup Menu action 0x%04X", *Result.KeyAction);
      Result.Lines.push_back(Key);
    } else if (KeyWindow) {
      Result.Lines.push_back("start-up key: none");
    }
    if (StartSetup) {
      At("setup");
      HostTraceNote("BDS: setup");
      AddSetupApp(Core);
      StartSetupApp(Core, "2");
    }
    if (StartupMenu) {
      At("the Startup Menu");
      HostTraceNote("BDS: Startup Menu");
      StartStartupMenu(Core, *StartupMenu);
    }
    bool MayBoot = true;
    At("the remote-boot requests");
    if (Hooks) {
      CallHook(Table->AfterSetupEntryCheck, "AfterSetupEntryCheck");
      CallHook(Table->RunRemoteBootRequests, "RunRemoteBootRequests");
      if (Table->CanProcessBootOptions != nullptr) {
        MayBoot = Table->CanProcessBootOptions() != FALSE;
        HostTraceNote(MayBoot ? "BDS: boot options may be processed" : "BDS: remote boot options hold the boot order");
      }
    }
    NoteControlFlags(Core, Result);
    FlagsNoted = true;
    At("booting BootNext and BootOrder");
    if (MayBoot) BootOptions(Core);
  } catch (const OsHandOff &HandOff) {
    if (!FlagsNoted) NoteControlFlags(Core, Result);
    HandedOff(Core, HandOff, Result);
    return Result;
  }
  At("ReadyToBoot with no boot option");
  HostTraceNote("BDS: ReadyToBoot");
  Core.SignalGroup(gEfiEventReadyToBootGuid);
  Core.BootServices()->CloseEvent(Forward);
  Result.Outcome = "no boot option";
  HostTraceNote("BDS: no boot option");
  return Result;
}

}  // namespace Host
