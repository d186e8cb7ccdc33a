// A fresh machine and DXE core with the HII database, a scripted dialog
// service, callback dispatcher, feature record and SMM communication over a
// four-descriptor region whose handlers the tests script.
#pragma once
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConfigPages.h"
#include <Guid/SetupSmmComm.h>
#include <Library/BaseMemoryLib.h>
#include <cstdio>
#include <cstring>
#include <Protocol/DialogService.h>
#include <Protocol/PlatformFeatureInfo.h>

struct DialogRecord {
  std::string Kind;  // "choose" or "input"
  std::u16string Title;
  std::vector<std::u16string> Lines;
  std::vector<uint8_t> Grayed;
  std::vector<std::u16string> Items;
  uint16_t MaxLength = 0;
};

class ConfigPagesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  EFI_STATUS RunEntry();
  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes,
                   uint32_t Attributes = 7);
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid, uint32_t *Attributes = nullptr) const;
  size_t VariableWrites(const std::u16string &Name) const;
  void InstallDialogService();
  void InstallDispatcher();
  void InstallFeatureInfo(std::vector<uint8_t> Record);
  void InstallSmmCommunication();
  // The configuration header of a store (driver handle of form set 0).
  std::u16string ConfigHdr(const EFI_GUID &Guid, const std::u16string &Name) const;
  uint8_t ExtendedCmos(uint8_t Index) const;

  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;

  // Scripts (the fakes read and write them).
 public:
  std::vector<DialogRecord> Dialogs;
  std::u16string InputAnswer;            // what the text input returns
  EFI_STATUS InputStatus = EFI_SUCCESS;
  std::vector<uint64_t> Registered;      // question ids, in registration order
  std::multimap<uint16_t, SETUP_QUESTION_HANDLER> Handlers;
  std::function<bool(const EFI_GUID &, std::vector<uint8_t> &Payload)> SmmHandler;  // false: not answered
  std::vector<std::vector<uint8_t>> SmmMessages;  // payloads as sent
  std::vector<std::u16string> SmmStrings;         // factory-data strings as sent
  std::vector<uintptr_t> SmmBuffers;              // where each message lay
  void *RegionTable = nullptr;
};

extern ConfigPagesTest *gFixture;
