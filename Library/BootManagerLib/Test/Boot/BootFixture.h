// A machine with the boot test board: consoles, HII, the stand-ins of the
// outside services and the library pointed at the core, for the booting,
// hotkey and connection tests.
#pragma once
#include "../CallerId.h"

#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/BootStandIns.h>
#include <Boards/BootTestBoard.h>

#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Library/BootManagerLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BootManagerLibInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace BootTest {

using Bytes = std::vector<UINT8>;

// SetWatchdogTimer as module code called it (the boot services copy the
// library uses records every call before passing it on).
struct WatchdogCall {
  UINTN Timeout;
  UINT64 Code;
};
inline std::vector<WatchdogCall> &WatchdogCalls() {
  static std::vector<WatchdogCall> Calls;
  return Calls;
}
inline EFI_SET_WATCHDOG_TIMER &RealSetWatchdogTimer() {
  static EFI_SET_WATCHDOG_TIMER Real = nullptr;
  return Real;
}
inline EFI_STATUS EFIAPI RecordedSetWatchdogTimer(UINTN Timeout, UINT64 Code, UINTN DataSize, CHAR16 *Data) {
  WatchdogCalls().push_back({Timeout, Code});
  return RealSetWatchdogTimer()(Timeout, Code, DataSize, Data);
}

inline EFI_GUID &kCallerId = gBootManagerTestCallerIdGuid;

struct Fixture : ::testing::Test {
  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    Build();
  }
  // The machine's DXE phase with the board and the library pointed at it
  // (again after a simulated reset: Unbuild, Machine::Reboot, Build).
  void Build() {
    Core = std::make_unique<Host::DxeCore>();
    Boot = *Core->BootServices();
    RealSetWatchdogTimer() = Boot.SetWatchdogTimer;
    Boot.SetWatchdogTimer = RecordedSetWatchdogTimer;
    WatchdogCalls().clear();
    gBS = &Boot;
    gST = Core->SystemTable();
    gRT = Core->RuntimeServices();
    gDS = Core->DxeServices();
    gImageHandle = Core->ImageHandle();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    Con = std::make_unique<Host::Console>(*Core);
    Board = std::make_unique<Host::BootTestBoard>(*Core);
    Host::BootTestBoard::DefinePcds(false, false);
    BootManagerLibSetImageContext(Core->ImageHandle(), &kCallerId);
    BmResetPolicyCache(FALSE);
  }
  void TearDown() override { Unbuild(); }
  void Unbuild() {
    BmResetPolicyCache(TRUE);
    Board.reset();
    Con.reset();
    Hii.reset();
    Core.reset();
  }

  Host::VariableStore &Store() { return Host::Machine::Get().variables(); }
  std::optional<Bytes> Var(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    auto *E = Store().Find(Name, Guid);
    if (E == nullptr) return std::nullopt;
    return E->Data;
  }
  UINT32 Attr(const std::u16string &Name, const EFI_GUID &Guid) {
    auto *E = Store().Find(Name, Guid);
    return E ? E->Attributes : 0;
  }
  // The status codes the library reported (caller id kCallerId), as values.
  std::vector<EFI_STATUS_CODE_VALUE> LibraryStatusCodes() {
    std::vector<EFI_STATUS_CODE_VALUE> Out;
    for (auto &R : Core->StatusCodes()) {
      if (R.HasCallerId && std::memcmp(&R.CallerId, &kCallerId, sizeof(EFI_GUID)) == 0) Out.push_back(R.Value);
    }
    return Out;
  }
  std::vector<EFI_HANDLE> With(const EFI_GUID &Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Buffer = nullptr;
    if (EFI_ERROR(Core->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Buffer))) return {};
    std::vector<EFI_HANDLE> Out(Buffer, Buffer + Count);
    Core->FreePool(Buffer);
    return Out;
  }
  static const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &P) { return (const EFI_DEVICE_PATH_PROTOCOL *)P.data(); }
  static EFI_DEVICE_PATH_PROTOCOL *Copy(const Bytes &P) {
    return DuplicateDevicePath((const EFI_DEVICE_PATH_PROTOCOL *)P.data());
  }
  static Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *P) {
    if (P == nullptr) return {};
    UINTN Size = GetDevicePathSize(P);
    return Bytes((const UINT8 *)P, (const UINT8 *)P + Size);
  }
  static Bytes Join(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
  }
  static Bytes WithoutEnd(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }

  std::unique_ptr<Host::DxeCore> Core;
  EFI_BOOT_SERVICES Boot;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Con;
  std::unique_ptr<Host::BootTestBoard> Board;
};

// A stored option read back (freed by its owner).
struct StoredOption {
  BOOT_OPTION Record{};
  explicit StoredOption(UINT16 Number) { EXPECT_EQ(LoadBootOptionByNumber(Number, &Record), EFI_SUCCESS); }
  ~StoredOption() { EfiBootManagerFreeLoadOption(&Record); }
  BOOT_OPTION *get() { return &Record; }
  BOOT_OPTION *operator->() { return &Record; }
};

}  // namespace BootTest
