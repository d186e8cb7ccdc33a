/** @file
  The platform's setup strings stand-in: SETUP_UI_STRINGS_PROTOCOL with its
  own string package list (every text in English and German, a few in
  French, Russian, Japanese and Simplified Chinese). The browser reads the
  texts through the ids of the interface.
**/
#pragma once
#include <Guid/SetupUiStringsPackageList.h>
#include <DxeCore.h>
#include <Protocol/SetupUiStrings.h>

#include <string>
#include <vector>

namespace Host {

// The package list GUID of the stand-in's strings.
using ::gSetupUiStringsPackageListGuid;

struct SetupUiStringsInstall {
  EFI_HANDLE Handle = nullptr;        // where the protocol was installed
  EFI_HII_HANDLE HiiHandle = nullptr; // the package list (NULL without one)
  SETUP_UI_STRINGS_PROTOCOL *Protocol = nullptr;  // arena memory
};

// The stand-in's package list as NewPackageList takes it.
std::vector<UINT8> SetupUiStringsPackageList();

// Adds the package list to the HII database (which must be installed) and
// installs the protocol on a new handle. WithPackage false installs an
// interface whose handle is NULL (a platform without the texts).
SetupUiStringsInstall InstallSetupUiStrings(DxeCore &Core, bool WithPackage = true);

// The stand-in's text for a field of the interface (by its byte offset) in
// Language, empty when it has none.
std::u16string SetupUiStringText(UINTN Offset, const std::string &Language);

}  // namespace Host
