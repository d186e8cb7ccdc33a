// A fresh machine for the warning drivers' DXE side: the EC and its
// Super-I/O with the EC's hardware monitor, a DXE core with the HII
// database, the SMBIOS service and the setup stand-ins (callback dispatcher,
// manufacturing mode, password store), the warning PCDs declared, and the
// platform's chassis record (type 3) in the table.
#pragma once
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <PcdTokens.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Ec/HwMonitorModel.h>
#include <Protocol/PostMessageProvider.h>
#include <Protocol/Smbios.h>
#include <Services/SetupFormStandIns.h>
#include <Services/Smbios.h>
#include <Services/WarningStandIns.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Builds a simulated firmware environment for each test and reads back what the code under test
// left in it. SetUp creates the machine and its devices, then the DXE core with the services
// constructed on it, and points the global table pointers at that core. Tests then act through gBS
// or the helpers: PutVariable prepares input, while Records, Codes, Variable and Ask return copies
// that can be compared after the firmware's own buffers are gone. TearDown takes the services down
// again and clears the globals.
class WarningDxeTest : public ::testing::Test {
protected:
  static constexpr uint32_t kNvBsRt =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  // Formatted includes the four-byte header, so SMBIOS offsets index it directly. Strings is
  // zero-based while SMBIOS string numbers start at 1: string number 1 is Strings[0].
  struct Record {
    std::vector<uint8_t> Formatted;
    std::vector<std::string> Strings;
    uint8_t Type() const { return Formatted[0]; }
  };
  struct Code {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    bool operator==(const Code &O) const { return Type == O.Type && Value == O.Value; }
  };

  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    auto &Pcds = Host::PcdDatabase::Instance();
    using Kind = Host::PcdDatabase::Kind;
    // The null token space here must match the one PcdBool passes, or its lookup would ask for a
    // different token.
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdCoverWarnNeedsPassword, Kind::Bool, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor, Kind::Bool, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor1, Kind::Uint8, 0);
    Pcds.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor2, Kind::Uint8, 0);
    Board = Host::InstallEcSio(*M);
    // The monitor attaches to the EC and Super-I/O held in Board, so the board has to be installed
    // first.
    Monitor = &Host::InstallHwMonitor(*M, *Board.Ec, Board.Sio);
    Core = std::make_unique<Host::DxeCore>();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    Smbios = std::make_unique<Host::SmbiosService>(*Core);
    // Library code reaches the firmware through these globals; they must name the new core before
    // a test body or a derived SetUp makes a boot-service call.
    gImageHandle = Core->ImageHandle();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    Dispatch = &Host::InstallCallbackDispatch(*Core);
    Manufacturing = &Host::InstallManufacturingMode(*Core);
    Passwords = &Host::InstallPasswordStore(*Core);
    AddChassisRecord();
  }
  // Smbios and Hii were constructed on *Core, so they go before it. The globals are cleared last
  // so that no pointer into the destroyed core remains for the next test.
  void TearDown() override {
    Smbios.reset();
    Hii.reset();
    Core.reset();
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  // The platform identity's chassis record: type 3, length 0x15, byte 5 the chassis type (desktop).
  void AddChassisRecord() {
    // The two extra bytes are the double NUL that ends a record without strings: 21 formatted
    // bytes plus 2 give 23.
    std::vector<uint8_t> R(0x15 + 2, 0);
    R[0] = 3;
    R[1] = 0x15;
    R[5] = 0x03;
    // This reserved value asks Add to assign a free handle instead of using a given one.
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    // A failed ASSERT leaves just this helper, but the fatal failure it records makes gtest skip
    // the test body.
    ASSERT_EQ(Smbios->Protocol()->Add(Smbios->Protocol(), nullptr, &Handle,
                                      reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(R.data())),
              EFI_SUCCESS);
  }

  // Splits the raw table into records, each a formatted area followed by its string set. It
  // expects a well-formed table. The type 127 end record stops the walk and is not returned.
  std::vector<Record> Records() const {
    std::vector<Record> Out;
    std::vector<uint8_t> Table = Smbios->TableBytes();
    size_t At = 0;
    while (At + 4 <= Table.size()) {
      Record R;
      uint8_t Length = Table[At + 1];
      R.Formatted.assign(Table.begin() + At, Table.begin() + At + Length);
      size_t S = At + Length;
      // A record without strings still ends in two NULs. The chassis record at offset 0 has S =
      // 21, both bytes are zero, and the next record starts at 23.
      if (Table[S] == 0 && Table[S + 1] == 0) {
        S += 2;
      } else {
        while (Table[S] != 0) {
          std::string Text(reinterpret_cast<const char *>(&Table[S]));
          R.Strings.push_back(Text);
          S += Text.size() + 1;
        }
        // Skips the extra NUL closing the set: for strings "AB" and "C" the loop advances 3 and
        // then 2 bytes, and this step takes the sixth.
        S += 1;
      }
      // Evaluated before the move below, because Type() reads Formatted, which the move takes
      // away.
      bool End = R.Type() == 127;
      if (!End) Out.push_back(std::move(R));
      At = S;
      if (End) break;
    }
    return Out;
  }
  std::vector<Record> RecordsOf(uint8_t Type) const {
    std::vector<Record> Out;
    for (Record &R : Records())
      if (R.Type() == Type) Out.push_back(R);
    return Out;
  }

  std::vector<Code> Codes() const {
    std::vector<Code> Out;
    for (const auto &C : Core->StatusCodes()) Out.push_back({C.Type, C.Value});
    return Out;
  }

  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes) {
    M->variables().Put(Name, Guid, kNvBsRt, std::move(Bytes));
  }
  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid) const {
    // An absent variable and one without data both come back as an empty vector; HasVariable tells
    // them apart.
    const Host::VariableStore::Entry *E = M->variables().Find(Name, Guid);
    return E != nullptr ? E->Data : std::vector<uint8_t>();
  }
  bool HasVariable(const std::u16string &Name, const EFI_GUID &Guid) const {
    return M->variables().Find(Name, Guid) != nullptr;
  }
  bool PcdBool(UINTN Token) const { return Host::PcdDatabase::Instance().GetValue(nullptr, Token) != 0; }

  // The installed message providers, in handle order.
  std::vector<POST_MESSAGE_PROVIDER_PROTOCOL *> Providers() {
    std::vector<POST_MESSAGE_PROVIDER_PROTOCOL *> Out;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // With no provider installed the call fails and returns no buffer, so there is nothing to free
    // on this path.
    if (gBS->LocateHandleBuffer(ByProtocol, &gPostMessageProviderProtocolGuid, nullptr, &Count, &Handles) !=
        EFI_SUCCESS)
      return Out;
    for (UINTN I = 0; I < Count; I++) {
      VOID *P = nullptr;
      gBS->HandleProtocol(Handles[I], &gPostMessageProviderProtocolGuid, &P);
      Out.push_back(static_cast<POST_MESSAGE_PROVIDER_PROTOCOL *>(P));
    }
    gBS->FreePool(Handles);
    return Out;
  }
  struct Texts {
    EFI_STATUS Status;
    std::u16string Body, CodeLine, Prompt;
  };
  // Asks the one provider for Code's texts (and frees them).
  Texts Ask(uint32_t Code, const char *Language = "en-US") {
    auto All = Providers();
    // EXPECT does not stop the function, hence the separate check for an empty list before All[0]
    // is used.
    EXPECT_EQ(All.size(), 1u);
    Texts T{EFI_NOT_FOUND, u"", u"", u""};
    if (All.empty()) return T;
    CHAR16 *Body = nullptr, *Line = nullptr, *Prompt = nullptr;
    T.Status = All[0]->GetMessageText(Code, Language, &Body, &Line, &Prompt);
    // Copies a returned text and frees the pool buffer, which belongs to the caller. NULL becomes
    // an empty string, so Ask cannot show whether a text was missing or empty.
    auto Take = [](CHAR16 *&S) {
      std::u16string Out = S != nullptr ? std::u16string(S) : u"";
      if (S != nullptr) gBS->FreePool(S);
      return Out;
    };
    T.Body = Take(Body);
    T.CodeLine = Take(Line);
    T.Prompt = Take(Prompt);
    return T;
  }

  // The RTC at 2026-12-15 09:41:37.
  void SetClock() { M->cmos().SetRtcSeconds(((26ull * 365 + 7 + 348) * 24 + 9) * 3600 + 41 * 60 + 37); }

  Host::Machine *M = nullptr;
  Host::EcSio Board;
  Host::EcHardwareMonitor *Monitor = nullptr;
  // Core is declared before the services built on it, so implicit destruction would also run in
  // the order TearDown uses.
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::SmbiosService> Smbios;
  Host::CallbackDispatchScript *Dispatch = nullptr;
  Host::ManufacturingModeScript *Manufacturing = nullptr;
  Host::PasswordStoreScript *Passwords = nullptr;
};
