// A fresh machine and DXE core for ErrorScreensDxe: the HII database, the
// console (keys), a recording dialog service, a HOB list the test fills, the
// SMM communication region with a scripted POST error handler, and the
// platform's stand-ins (modal guard, pointer mode, audio alert, dynamic
// strings, manufacturing mode, ACPI named buffers, the POST error list).
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <Services/BootStandIns.h>
#include <Services/IdentityStandIns.h>
#include <Services/PostErrorStandIns.h>
#include <Services/SetupFormStandIns.h>
#include <Services/UiStandIns.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ErrorScreens.h"

struct ScreenRecord {
  std::u16string Title;
  std::vector<std::u16string> Lines;
  bool UiActive = false;   // PcdFirmwareUiActive while it was drawn
  uint64_t TimeNs = 0;
};

class ErrorScreensTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The platform around the driver (each test picks what it needs).
  void InstallDialogService();
  void InstallSmm();
  void InstallPromptReady();
  void InstallGate(EFI_STATUS Answer);
  // A provider that knows Code: its code line (and body and prompt when given).
  void InstallProvider(UINT32 Code, std::u16string CodeLine, std::u16string Body = u"", std::u16string Prompt = u"");
  // A provider that knows nothing (answers EFI_NOT_FOUND, counting its calls).
  void InstallEmptyProvider();

  // Reports: a PEI HOB, a node of the platform's list, a record of the SMM store.
  void AddHob(UINT32 Type, UINT32 Code);
  void AddListed(UINT32 Type, UINT32 Code);
  void AddSmm(UINT32 Type, UINT32 Code, std::vector<uint8_t> Data = {});

  // Runs the entry as one boot; how the boot ended (Kind None: it returned).
  Host::BootEndRecord Run();
  void Key(uint64_t AtMs, UINT16 ScanCode, CHAR16 Char);
  void Enter(uint64_t AtMs) { Key(AtMs, 0, u'\r'); }

  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes);

 public:
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid) const;
  std::vector<uint8_t> TitleBuffer() const;
  // The PcdFirmwareUiActive writes, in order.
  std::vector<bool> UiActiveWrites() const;
  // The title texts of the title buffer's counted records.
  std::vector<std::string> Titles() const;

  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Con;
  std::unique_ptr<Host::SetupDynamicStringStandIn> Strings;
  Host::ModalGuardRecord *Guard = nullptr;
  Host::PointerModeRecord *Pointer = nullptr;
  Host::AudioAlertRecord *Audio = nullptr;
  Host::ManufacturingModeScript *Mfg = nullptr;
  Host::AcpiNamedBufferRecord *Named = nullptr;

  std::vector<ScreenRecord> Screens;
  std::vector<POST_ERROR_RECORD> Hobs;
  std::vector<uint8_t> HobBytes;  // the list the core hands over (rebuilt by AddHob)
  // The SMM store: records with their data; the handler answers as the
  // platform's does unless SmmAnswer is set.
  struct SmmStored {
    POST_ERROR_RECORD Record;
    std::vector<uint8_t> Data;
  };
  std::vector<SmmStored> SmmStore;
  std::function<void(POST_ERROR_SMM_REQUEST &)> SmmAnswer;
  std::vector<POST_ERROR_SMM_REQUEST> SmmRequests;  // as sent
  UINT32 GateCalls = 0;
  EFI_STATUS GateAnswer = EFI_SUCCESS;
  UINT32 EmptyProviderCalls = 0;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  void *RegionTable = nullptr;
};

extern ErrorScreensTest *gFixture;

// The body, code line and prompt lines of the driver's own texts.
std::vector<std::u16string> SplitLines(const std::u16string &Text);

// Parameter structs print by their names in test listings.
#define ERROR_SCREENS_NAMED_PARAM(Type) \
  inline void PrintTo(const Type &Value, std::ostream *Out) { *Out << Value.Name; }
