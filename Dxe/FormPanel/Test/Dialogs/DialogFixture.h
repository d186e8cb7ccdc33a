// A machine with a DXE core, the HII database, the consoles, the platform
// font and the UI stand-ins, FormPanelDxe's entry run: what the dialog and
// browser tests start from (each case makes a machine of its own, which finds
// the module's state fresh). Text() makes the 80x25 front end.
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>
#include <Testing/UiDxeMachine.h>

#include <Guid/GlobalVariable.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UiSupportLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/BootFlowMarkers.h>

#include "Dialog.h"

#include <FormPanelDialogFont.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Owned DIALOG_LINE / DIALOG_ITEM lists for a test.
struct Lines {
  std::vector<std::u16string> Texts;
  std::vector<DIALOG_LINE> Records;
  std::vector<DIALOG_LINE *> Pointers;
  Lines(std::initializer_list<std::u16string> List, UINT32 Color = 0, UINT8 Grayed = 0) : Texts(List) {
    Records.reserve(Texts.size());
    for (auto &T : Texts) Records.push_back({Grayed, Color, T.data()});
    for (auto &R : Records) Pointers.push_back(&R);
    Pointers.push_back(nullptr);
  }
  DIALOG_LINE **List() { return Pointers.data(); }
};

struct Items {
  std::vector<std::u16string> Texts;
  std::vector<DIALOG_ITEM> Records;
  std::vector<DIALOG_ITEM *> Pointers;
  Items(std::initializer_list<std::u16string> List, UINT64 FirstValue = 100) : Texts(List) {
    Records.reserve(Texts.size());
    UINT64 Value = FirstValue;
    for (auto &T : Texts) Records.push_back({T.data(), Value++});
    for (auto &R : Records) Pointers.push_back(&R);
    Pointers.push_back(nullptr);
  }
  DIALOG_ITEM **List() { return Pointers.data(); }
};

struct DialogTest : ::testing::Test, Host::UiDxeMachine {
  void TearDown() override {
    EXPECT_EQ(Core->TplViolations(), 0u);
    ReleaseMachine();
  }

  // The board's consoles and stand-ins, then the driver's entry. Graphics
  // (1024x768) or the serial-over-LAN text screen.
  void Start(bool Text = false) {
    StartUiConsoles(FormPanelDialogFont, FormPanelDialogFont_SIZE, Text);
    Alert = &Host::InstallAudioAlert(*Core);
    Host::InstallFastBootQuery(*Core);
    SetLanguage("en-US");
    ASSERT_EQ(SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  }
  void Text() { Start(true); }

  void SetLanguage(const char *Language) { ASSERT_EQ(SetPlatformLanguage(Language), EFI_SUCCESS); }

  static constexpr UINT64 kMs = 1'000'000;
  // A key that arrives AfterMs from now (after the dialog's drain).
  void Key(UINT64 AfterMs, UINT16 Scan, CHAR16 Char = 0) { Con->QueueKey(Now() + AfterMs * kMs, Scan, Char); }
  void Enter(UINT64 AfterMs) { Key(AfterMs, 0, 0x0D); }
  void Esc(UINT64 AfterMs) { Key(AfterMs, 0x17); }
  // Mouse: relative motion in device units (resolution of the console's mouse) and buttons.
  void Mouse(UINT64 AfterMs, INT32 Dx, INT32 Dy, bool Left = false) {
    Host::PointerEvent E;
    E.Dx = Dx;
    E.Dy = Dy;
    E.Left = Left;
    Con->QueuePointer(Now() + AfterMs * kMs, E);
  }
  // Moves the cursor to screen (X, Y) from (0, 0) with one event at AfterMs.
  void MouseTo(UINT64 AfterMs, INT32 X, INT32 Y, bool Left = false) {
    UINT64 Res = MouseResolution();
    Mouse(AfterMs, INT32(X * INT64(Res) / 8), INT32(Y * INT64(Res) / 8), Left);
  }
  UINT64 MouseResolution() {
    EFI_SIMPLE_POINTER_PROTOCOL *P = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Con->MouseHandle(), &gEfiSimplePointerProtocolGuid, reinterpret_cast<VOID **>(&P)),
              EFI_SUCCESS);
    return P->Mode->ResolutionX;
  }

  bool UiActive() {
    return Host::PcdDatabase::Instance().GetValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive) != 0;
  }
  // The text grid row (trailing blanks kept), UTF-16.
  std::u16string Row(UINTN R) {
    std::u16string Out;
    for (UINTN C = 0; C < Con->Columns(); ++C) Out.push_back(Con->Cell(C, R).Char);
    return Out;
  }
  static std::u16string Trim(std::u16string S) {
    while (!S.empty() && S.back() == u' ') S.pop_back();
    return S;
  }
  size_t LivePool() const { return Core->LiveAllocations().size(); }

  Host::AudioAlertRecord *Alert = nullptr;
};
