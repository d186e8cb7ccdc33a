// A simulated machine in its DXE phase with the HII database, and on request
// the board's consoles, the platform font and the setup UI strings: the
// ground the form browser's and dialog service's tests and benchmarks stand
// on. The module's entry stays the caller's (each links its own copy).
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>

#include <Guid/GlobalVariable.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/BootFlowMarkers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Host {

// A package list of strings (as BuildStringPackageList makes it) with a forms
// package put before its end package and the list's length mended.
inline std::vector<UINT8> WithFormsPackage(std::vector<UINT8> List, const std::vector<uint8_t> &Forms) {
  List.resize(List.size() - 4);
  List.insert(List.end(), Forms.begin(), Forms.end());
  const UINT32 End = 4u | (UINT32(EFI_HII_PACKAGE_END) << 24);
  List.insert(List.end(), reinterpret_cast<const UINT8 *>(&End), reinterpret_cast<const UINT8 *>(&End) + 4);
  const UINT32 Length = UINT32(List.size());
  std::memcpy(List.data() + sizeof(EFI_GUID), &Length, 4);
  return List;
}

struct UiDxeMachine {
  UiDxeMachine() {
    Machine::Create(BoardProfile::Default());
    DefineUiPcdTokens();
    Core = std::make_unique<DxeCore>();
    Hii = std::make_unique<HiiDatabase>(*Core);
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    gImageHandle = Core->ImageHandle();
  }
  ~UiDxeMachine() { ReleaseMachine(); }

  // The consoles go before the HII database and the core they live in; the
  // globals are cleared so that nothing reaches a core that is gone.
  void ReleaseMachine() {
    Con.reset();
    Hii.reset();
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
    Core.reset();
  }

  // Graphics at the setup's 1024x768 mode, or with Text the serial-over-LAN
  // text screen (no Graphics Output, the console marked active), then the
  // font and the UI strings the browser and the dialogs read.
  void StartUiConsoles(const uint8_t *Font, size_t FontSize, bool Text = false) {
    ConsoleConfig Config;
    if (Text) {
      Config.Graphics = false;
      EFI_HANDLE Sol = nullptr;
      Core->InstallProtocolInterface(&Sol, &gSolConsoleActiveProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    } else {
      Config.GopStartMode = 2;
    }
    Con = std::make_unique<Console>(*Core, Config);
    InstallGlyphFont(*Core, std::vector<uint8_t>(Font, Font + FontSize));
    InstallSetupUiStrings(*Core);
  }

  EFI_STATUS SetPlatformLanguage(const char *Language, bool NonVolatile = true) {
    UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    if (NonVolatile) Attributes |= EFI_VARIABLE_NON_VOLATILE;
    return gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, Attributes,
                            std::strlen(Language) + 1, const_cast<char *>(Language));
  }

  UINT64 Now() const { return Machine::Get().clock().Now(); }

  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<HiiDatabase> Hii;
  std::unique_ptr<Console> Con;
};

}  // namespace Host
