// A fresh machine and DXE core for the menu applications: the HII database,
// a console, a scripted dialog service that records every dialog, a setup
// string index service, the menus' stand-ins, and helpers that write boot
// options and start an application image with load options.
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <Services/MenuStandIns.h>
#include <Services/SetupAppStandIn.h>

#include <Protocol/DialogService.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct DialogCall {
  std::string Kind;  // "hotkeys" or "choose"
  std::u16string Title;
  std::vector<std::u16string> Lines;
  std::vector<std::u16string> Items;
  std::vector<uint64_t> Values;
  std::vector<uint16_t> Hotkeys;  // one per item (hotkeys only)
  uint32_t ModeWidth = 0;         // the console's width when the dialog opened
};

struct DialogAnswer {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Value = 0;
  std::function<void()> Hook;  // runs before the answer is given
};

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Writes Boot#### (attributes as given) and appends it to BootOrder.
  void AddBootOption(uint16_t Number, const std::u16string &Description, std::vector<uint8_t> Path,
                     uint32_t Attributes = 1, uint32_t TrailerFlags = 0);
  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes);
  // The module under test as the image FileGuid in mAppVolume: its entry
  // runs with gImageHandle set to its own handle, as the entry glue does.
  void AddModuleImage(const char *Name, const EFI_GUID &FileGuid,
                      EFI_STATUS(EFIAPI *Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE *));
  // Starts the application FileGuid (added to mAppVolume by the test) with Options.
  EFI_STATUS StartApp(const EFI_GUID &FileGuid, const std::vector<uint8_t> *Options);
  uint32_t ModeWidth() const;

  // Paths: a UEFI disk (PCI + HD-like node), a UEFI network (ends in IPv4), BBS entries.
  static std::vector<uint8_t> UefiDiskPath();
  static std::vector<uint8_t> UefiNetworkPath();
  static std::vector<uint8_t> BbsPath(uint16_t DeviceType);

  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Screen;
  EFI_HANDLE mAppVolume = nullptr;
  Host::AdminGateScript *Gate = nullptr;
  Host::KeyboardLayoutRecord *Layout = nullptr;
  Host::FvAppRecord *Apps = nullptr;

  std::vector<DialogCall> Dialogs;
  std::vector<DialogAnswer> Answers;  // taken in order; none left: Continue Boot / ESC
};

extern MenuTest *gMenuTest;
