// A fresh simulated machine with the hub, a PEI core and the board PCD tokens
// declared with their types; helpers to run a board-hook module's entry and
// its dispatcher as the platform's silicon code would.
#pragma once
#include <Machine.h>
#include <PeiCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Services/BoardConfigStandIns.h>
#include <Guid/BoardConfigPcd.h>
#include <Guid/BoardHookRecords.h>
#include <Library/Addr32Lib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class BoardHooksFixture : public ::testing::Test {
 protected:
  void SetUp() override { Boot("default", std::nullopt); }
  void TearDown() override { Core.reset(); }

  void Boot(const char *Profile, std::optional<BOARD_ID_RECORD> Board,
            EFI_BOOT_MODE Mode = BOOT_WITH_FULL_CONFIGURATION) {
    Core.reset();
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Host::InstallHub(*M, Host::HubProfile::Named(Profile));
    Host::DefineBoardConfigPcds(Board);
    Core = std::make_unique<Host::PeiCore>();
    Core->SetBootMode(Mode);
  }

  void SetSetup(std::vector<UINT8> Bytes) {
    M->variables().Put(u"Setup", gSetupVariableGuid, 7, std::move(Bytes));
  }

  void RunEntry(EFI_STATUS(EFIAPI *Entry)(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **)) {
    M->RunBoot([&] { Core->RunPeim({"BoardHooks", {}, [Entry](EFI_PEI_FILE_HANDLE F, CONST EFI_PEI_SERVICES **S) {
                                      return Entry(F, S);
                                    }}); });
  }
  // Calls the dispatcher whose 32-bit address the PCD holds.
  EFI_STATUS Dispatch(UINTN DispatcherToken, VOID *Context) {
    UINT32 Address = static_cast<UINT32>(Pcd().GetValue(nullptr, DispatcherToken));
    EXPECT_NE(Address, 0u);
    auto Hook = reinterpret_cast<BOARD_HOOK>(Addr32ToPtr(Address));
    EFI_STATUS Status = EFI_ABORTED;
    M->RunBoot([&] { Status = Hook(Context); });
    return Status;
  }

  static Host::PcdDatabase &Pcd() { return Host::PcdDatabase::Instance(); }
  UINT64 Value(UINTN Token) { return Pcd().GetValue(nullptr, Token); }
  // The table a pointer token holds (NULL when unset or NULL).
  VOID *Table(UINTN Token) {
    VOID *Address = nullptr;
    if (Pcd().GetSize(nullptr, Token) == sizeof(Address)) std::memcpy(&Address, Pcd().GetPointer(nullptr, Token), sizeof(Address));
    return Address;
  }
  bool Written(UINTN Token) {
    for (const auto &W : Pcd().Writes()) {
      if (W.Token == Token && W.Status == EFI_SUCCESS) return true;
    }
    return false;
  }
  size_t FailedWrites() {
    size_t N = 0;
    for (const auto &W : Pcd().Writes()) N += W.Status != EFI_SUCCESS;
    return N;
  }
  // The tag of a synthetic GPIO table (row 0, configuration word 1).
  UINT16 GpioTag(UINTN Token) {
    auto *Rows = static_cast<BOARD_GPIO_PAD_ENTRY *>(Table(Token));
    return Rows == nullptr ? 0 : static_cast<UINT16>((Rows[0].Dw1 >> 12) & 0xFFF);
  }

  Host::Machine *M = nullptr;
  std::unique_ptr<Host::PeiCore> Core;
  UINT8 Context[8] = {0, 0, 2, 0, 1, 1, 0, 0};
};
