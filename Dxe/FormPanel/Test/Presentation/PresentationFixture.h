// A machine with a DXE core, the HII database, the consoles and the
// platform font, the boot and runtime service globals bound, and the
// module's screen state cleared after each test.
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <Services/SetupUiStrings.h>

#include <Guid/GlobalVariable.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FormPanel.h"

#include <FormPanelPresentationFont.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Every FreePool the module makes, through a copy of the boot services
// table: how often each address was freed and whether the core took it.
struct FreeRecorder {
  static inline std::map<const void *, int> Frees;
  static inline int Refused = 0;
  static inline EFI_FREE_POOL Real = nullptr;
  static EFI_STATUS EFIAPI Hook(VOID *Buffer) {
    ++Frees[Buffer];
    EFI_STATUS Status = Real(Buffer);
    if (Status != EFI_SUCCESS) ++Refused;
    return Status;
  }
};

struct PresentationTest : ::testing::Test {
  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    gImageHandle = Core->ImageHandle();
  }
  void TearDown() override {
    FreeScreen();
    FreeHitTable();
    mGop = nullptr;
    mPointerEvent = {};
    mTabFormsets = nullptr;
    mTabCount = 0;
    SetTextFrontEnd(FALSE);
    FreeUiStrings();
    for (auto &FormSet : FormSets) FormSet.reset();
    if (BoundBs != nullptr) gBS = Core->BootServices();
    Con.reset();
    Hii.reset();
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
    Core.reset();
  }

  void MakeConsole(const Host::ConsoleConfig &Config = {}) { Con = std::make_unique<Host::Console>(*Core, Config); }

  void InstallFont() {
    Host::InstallGlyphFont(*Core, std::vector<uint8_t>(FormPanelPresentationFont,
                                                       FormPanelPresentationFont + FormPanelPresentationFont_SIZE));
    BuildGlyphIndex();
  }

  void SetLanguage(const char *Language) {
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                   EFI_VARIABLE_NON_VOLATILE,
                               std::strlen(Language) + 1, const_cast<char *>(Language)),
              EFI_SUCCESS);
  }

  // Tab form sets with these titles (the module's tab array points at them).
  void MakeTabs(const std::vector<std::u16string> &Titles) {
    Titles_ = Titles;
    TabPointers.clear();
    for (size_t K = 0; K < Titles_.size(); ++K) {
      FormSets[K] = std::make_unique<FORMSET_RECORD>();
      std::memset(FormSets[K].get(), 0, sizeof(FORMSET_RECORD));
      FormSets[K]->Title.Text = Titles_[K].data();
      FormSets[K]->IsTab = TRUE;
      TabPointers.push_back(FormSets[K].get());
    }
    mTabFormsets = TabPointers.data();
    mTabCount = UINT16(TabPointers.size());
  }

  // Routes the module's FreePool through FreeRecorder from now on.
  void RecordFrees() {
    BoundBs = std::make_unique<EFI_BOOT_SERVICES>(*Core->BootServices());
    FreeRecorder::Real = Core->BootServices()->FreePool;
    FreeRecorder::Frees.clear();
    FreeRecorder::Refused = 0;
    BoundBs->FreePool = FreeRecorder::Hook;
    gBS = BoundBs.get();
  }

  UINT32 ScreenPixel(UINT32 X, UINT32 Y) const { return mScreen->Screen.Pixels[size_t(Y) * mScreen->Screen.Width + X]; }
  UINT32 HitAt(UINT32 X, UINT32 Y) const { return mScreen->HitPlane.Pixels[size_t(Y) * mScreen->HitPlane.Width + X]; }

  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Con;
  std::unique_ptr<EFI_BOOT_SERVICES> BoundBs;
  std::unique_ptr<FORMSET_RECORD> FormSets[8];
  std::vector<std::u16string> Titles_;
  std::vector<FORMSET_RECORD *> TabPointers;
};

inline UINT32 Pixel(const BLT_IMAGE &I, UINT32 X, UINT32 Y) { return I.Pixels[size_t(Y) * I.Width + X]; }
