/** @file
  Stand-ins for the platform services the boot manager library calls and
  that lie outside the firmware's own modules: the message box, the modal
  message guard, the pre-network-boot hook, the removable-boot-candidate
  marker, the pointer-mode word (until the browser provides it), the
  platform's hotkey prompt strings, the boot-option filter, boot-description
  providers and the platform's DXE boot table. Each records its calls. Their members
  receive no interface pointer (or ignore it): one instance of each per DXE
  core, reinstalled for every core.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/MessageBox.h>
#include <Protocol/ModalMessageGuard.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/PointerMode.h>
#include <Protocol/PreNetworkBoot.h>
#include <Uefi/UefiHii.h>

#include <string>
#include <vector>

namespace Host {

struct MessageBoxCall {
  std::u16string Title;
  std::vector<std::u16string> Lines;  // the LineCount lines passed
  UINTN LineCount = 0;
  std::vector<UINT32> Keys;
  BOOLEAN Beep = FALSE;
  UINTN TimeoutSeconds = 0;
  BOOLEAN Wait = FALSE;
};
struct MessageBoxRecord {
  std::vector<MessageBoxCall> Calls;
  UINT32 Answer = MESSAGE_BOX_KEY_ENTER;  // written to *Result
  EFI_STATUS Status = EFI_SUCCESS;
};
MessageBoxRecord &InstallMessageBox(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// "begin <guid>" / "end <guid>" (guid "none" for a NULL caller), in call order.
struct ModalGuardRecord {
  std::vector<std::string> Calls;
};
ModalGuardRecord &InstallModalMessageGuard(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

struct PreNetworkBootRecord {
  UINT32 Calls = 0;
};
PreNetworkBootRecord &InstallPreNetworkBoot(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// Puts the marker (NULL interface) on a file-system handle.
EFI_STATUS MarkRemovableBootCandidate(DxeCore &Core, EFI_HANDLE FileSystem);

// POINTER_MODE_PROTOCOL with a stored word (0 reads as 1) and the SetMode log.
struct PointerModeRecord {
  UINT32 Word = 0;
  std::vector<UINT32> SetModes;
};
PointerModeRecord &InstallPointerMode(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// The platform's hotkey prompt package list (gHotkeyPromptHiiGuid): strings
// 2-12 in en-US and fr-FR. Needs the HII database installed. Returns the HII handle.
EFI_HII_HANDLE InstallHotkeyPromptStrings(DxeCore &Core);
// The text of a string id of that package in Language, or in en-US where
// the package has none in it (empty for an id it lacks).
std::u16string HotkeyPromptText(UINT16 Id, const std::string &Language = "en-US");

// BOOT_OPTION_FILTER_PROTOCOL: every call recorded (the path as bytes); the
// answer is scripted per path (bytes with the end node), else Default.
struct BootFilterAnswer {
  EFI_STATUS Status = EFI_SUCCESS;
  // Written to *Include unless Silent (a filter that succeeds without answering).
  BOOLEAN Include = TRUE;
  bool Silent = false;
};
struct BootFilterRecord {
  std::vector<std::vector<UINT8>> Calls;
  std::vector<std::pair<std::vector<UINT8>, BootFilterAnswer>> Answers;
  BootFilterAnswer Default;
};
BootFilterRecord &InstallBootOptionFilter(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// BOOT_DESCRIPTION_PROVIDER_PROTOCOL on Device: the interface is a pool copy of Text.
EFI_STATUS AttachBootDescription(DxeCore &Core, EFI_HANDLE Device, const std::u16string &Text);

// The platform's DXE instance of PLATFORM_BDS_TABLE_PROTOCOL (pool, zeroed),
// with empty drive-port lists and a description list the test or the board
// sets (SetProtectedDescriptions). One per core.
struct PlatformBdsTableRecord {
  PLATFORM_BDS_TABLE_PROTOCOL *Table = nullptr;
  EFI_HANDLE Handle = nullptr;
};
PlatformBdsTableRecord &InstallPlatformBdsTable(DxeCore &Core);
// Replaces the table's description list (empty: the pointer stays, Count 0).
void SetProtectedDescriptions(DxeCore &Core, const std::vector<std::u16string> &Descriptions);
// A label the platform gives a drive port: the port's device path (end node
// included) and its text.
struct DrivePortLabel {
  std::vector<UINT8> DevicePath;
  std::u16string Text;
};
// Appends nodes to the table's two drive-port label lists; the texts are en-US
// strings of a package list of the platform's own (needs the HII database).
void AddDrivePortLabels(DxeCore &Core, const std::vector<DrivePortLabel> &List1,
                        const std::vector<DrivePortLabel> &List2);

}  // namespace Host
