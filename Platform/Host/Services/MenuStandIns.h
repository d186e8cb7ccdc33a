/** @file
  Stand-ins for the outside services the pre-boot menus call: the
  administrator password gate, the language and keyboard-layout switch,
  the file browser, the Startup Menu's extension entries (F4 to F8) and the
  PCD that hides the setup item. Each is scriptable and records its calls;
  one instance of each per DXE core (their members take no interface
  pointer, so a second install replaces the script).
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/FileBrowser.h>
#include <Protocol/KeyboardLayout.h>
#include <Protocol/StartupMenuEntry.h>

#include <string>
#include <vector>

namespace Host {

class VariableStore;

struct AdminGateScript {
  EFI_STATUS CheckAccess = EFI_SUCCESS;  // member 0's answer
  EFI_STATUS Prompt = EFI_SUCCESS;       // member 5's answer
  UINT32 CheckCalls = 0;
  UINT32 PromptCalls = 0;
};
// Installs ADMIN_PASSWORD_GATE_PROTOCOL on a new handle; WithPrompt FALSE
// leaves member 5 NULL.
AdminGateScript &InstallAdminPasswordGate(DxeCore &Core, bool WithPrompt = true);

struct KeyboardLayoutRecord {
  UINT8 Current = 0;                     // GetLayout's answer
  EFI_STATUS SetStatus = EFI_SUCCESS;    // SetLayout's answer
  std::vector<std::pair<UINT8, BOOLEAN>> Sets;  // every SetLayout call
};
// Installs KEYBOARD_LAYOUT_PROTOCOL. A successful SetLayout makes the index
// current and writes "PlatformLang" with the index's language tag, so the
// screens that follow speak it. The same service answers setup's "Select
// Language" (question 0x3003) through the question-callback dispatcher when
// one is installed before it: the language chosen in the browser (byte 0 of
// QX_SetupLanguage as the browser holds it, an index as above) becomes
// "PlatformLang" at once, so setup's own texts change while it runs and the
// next boot keeps it.
KeyboardLayoutRecord &InstallKeyboardLayout(DxeCore &Core);
// The language tag of a layout index ("en-US" ... "ru-RU"); "" above 14.
std::string KeyboardLayoutLanguage(UINT8 Index);
// Makes Tag the machine's language before a boot as setup's choice leaves
// it: "PlatformLang" and byte 0 of QX_SetupLanguage (its other byte, the
// keyboard layout, kept). False, with nothing written, for a tag that is not
// one of the 15 user-interface languages.
bool WriteChosenLanguage(VariableStore &Store, const std::string &Tag);

struct FileBrowserScript {
  EFI_STATUS Status = EFI_SUCCESS;  // BrowseForFile's answer
  std::u16string FileName;          // returned as a pool copy (none when empty)
  std::vector<UINT8> DevicePath;    // returned as a pool copy (none when empty)
  UINT32 Calls = 0;
  std::vector<std::u16string> Extensions;  // the last filter seen
};
FileBrowserScript &InstallFileBrowser(DxeCore &Core);

struct StartupEntryRecord {
  UINT32 Invokes = 0;
};
// Installs the extension entry of slot F4 .. F8 (Slot 4-8) with its text in
// a package list of the stand-in's own ("<Name> (F<Slot>)" in every
// language) and ExitMenu as given. One record per slot.
StartupEntryRecord &InstallStartupMenuEntry(DxeCore &Core, UINT8 Slot, const std::u16string &Name, bool ExitMenu);

// Declares PcdStartupMenuSetupHidden in the machine's PCD database.
void DefineStartupMenuPcd(bool SetupHidden = false);

}  // namespace Host
