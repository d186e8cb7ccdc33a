// A machine for RemoteBootDxe: the boot test board's DXE phase with HII and
// consoles, the management engine's stand-ins (state, ASF options, control
// table, host interface over the ME peer, USB filter), the platform boot
// table and mailbox, and the HOBs the engine leaves. Tests script the
// stand-ins between Build() and Start().
#pragma once
#include "RemoteBoot.h"

#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/MePeer.h>
#include <Devices/Sio/Kbc8042.h>
#include <Services/BootStandIns.h>
#include <Boards/BootTestBoard.h>
#include <Services/MenuStandIns.h>
#include <Services/PlatformSmmStandIns.h>
#include <Services/RemoteBootStandIns.h>
#include <Services/SetupFormStandIns.h>

#include <Guid/AmtHobs.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Guid/MeBootStateHob.h>
#include <Guid/RemoteBootVariables.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <PcdTokens.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/RemoteBootSignals.h>

#include "BootManagerLibInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RemoteBootTest {

using Bytes = std::vector<UINT8>;

// Every flag the hotkeys and entries touch, and the watchdog permission.
constexpr UINT32 kAllFlags = REMOTE_BOOT_CONTROL_CIRA | REMOTE_BOOT_CONTROL_ASF_WATCHDOG | REMOTE_BOOT_CONTROL_ME_SETUP;
// Remote features on, watchdog allowed and on.
constexpr UINT8 kPolicyAll = AMT_POLICY_REMOTE_FEATURES | AMT_POLICY_WATCHDOG | AMT_POLICY_WATCHDOG_ALLOWED;

struct Fixture : ::testing::Test {
  // The HOBs the next Build() hands over (the engine in mode 0, the policy all on).
  std::vector<std::pair<EFI_GUID, Bytes>> Hobs = {
      {gMeBootStateHobGuid, Host::MeBootStateHobData(0)},
      {gAmtPolicyHobGuid, Host::AmtPolicyHobData(kPolicyAll, 600, 300)}};
  bool WithBootBoard = false;
  Host::BootTestBoardConfig BoardSetup;
  Host::ConsoleConfig ConsoleSetup;
  UINT32 ControlFlags = REMOTE_BOOT_CONTROL_ASF_WATCHDOG;

  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    DefinePcds();
  }
  static void DefinePcds() {
    auto &Pcd = Host::PcdDatabase::Instance();
    Pcd.Clear();
    Host::BootTestBoard::DefinePcds(false, false);
    Pcd.DefineValue(nullptr, _PCD_TOKEN_PcdRemoteKeyboardLocked, Host::PcdDatabase::Kind::Bool, 0);
    Pcd.DefineValue(nullptr, _PCD_TOKEN_PcdStorageRedirectionDeviceActive, Host::PcdDatabase::Kind::Bool, 0);
  }
  void Build() {
    Bytes List;
    for (auto &[Guid, Data] : Hobs) Host::AppendGuidHob(List, Guid, Data);
    Host::EndHobList(List);
    // Each boot's list in memory of its own (8-byte aligned, as HOBs are).
    HobList.assign((List.size() + 7) / 8, 0);
    std::memcpy(HobList.data(), List.data(), List.size());
    Host::DxeCore::Config Config;
    Config.HobList = HobList.data();
    Core = std::make_unique<Host::DxeCore>(Config);
    gBS = Core->BootServices();
    gST = Core->SystemTable();
    gRT = Core->RuntimeServices();
    gDS = Core->DxeServices();
    gImageHandle = Core->ImageHandle();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    Con = std::make_unique<Host::Console>(*Core, ConsoleSetup);
    if (WithBootBoard) Board = std::make_unique<Host::BootTestBoard>(*Core, BoardSetup);
    Table = Host::InstallPlatformBdsTable(*Core).Table;
    Amt = &Host::InstallAmtState(*Core);
    Asf = &Host::InstallAsfBootOptions(*Core);
    Heci = &Host::InstallMeHostInterface(*Core);
    Filter = &Host::InstallUsbDeviceFilter(*Core);
    Mailbox = Host::InstallPlatformNvsMailbox(*Core);
    Gate = &Host::InstallAdminPasswordGate(*Core);
    ControlTable = Host::InstallAmtControlTable(*Core, Host::AmtControlTableBytes(ControlFlags));
    Kbc = &Host::InstallKbc8042(Host::Machine::Get());
  }
  // The constructors, then the entry, as the image's entry glue runs them.
  EFI_STATUS Start() {
    EXPECT_EQ(LegacyBootManagerLibConstructor(gImageHandle, gST), EFI_SUCCESS);
    EXPECT_EQ(FillPlatformBdsTable(gImageHandle, gST), EFI_SUCCESS);
    return RemoteBootEntryPoint(gImageHandle, gST);
  }
  void BuildAndStart() {
    Build();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  void TearDown() override {
    if (Core) BmResetPolicyCache(TRUE);
    Board.reset();
    Con.reset();
    Hii.reset();
    Core.reset();
  }

  // ---- helpers ----
  REMOTE_BOOT_PROTOCOL *Service() {
    REMOTE_BOOT_PROTOCOL *P = nullptr;
    Core->LocateProtocol(&gRemoteBootProtocolGuid, nullptr, reinterpret_cast<VOID **>(&P));
    return P;
  }
  UINT32 Flags() const { return Host::RemoteBootControlFlags(ControlTable); }
  void SetFlags(UINT32 F) {
    std::memcpy(ControlTable + AMT_CONTROL_TABLE_FIRST_ENTRY + REMOTE_BOOT_CONTROL_FLAGS, &F, sizeof(F));
  }
  void PutVar(const std::u16string &Name, const EFI_GUID &Guid, Bytes Data, UINT32 Attributes = 7) {
    Host::Machine::Get().variables().Put(Name, Guid, Attributes, std::move(Data));
  }
  std::optional<Bytes> Var(const std::u16string &Name, const EFI_GUID &Guid) {
    auto *E = Host::Machine::Get().variables().Find(Name, Guid);
    if (E == nullptr) return std::nullopt;
    return E->Data;
  }
  // MeBiosExtensionSetup with the SOL bit and the CIRA prompt byte.
  void PutMebx(bool Sol, UINT8 CiraPrompt, size_t Size = ME_BIOS_EXTENSION_SETUP_SIZE) {
    Bytes Data(Size, 0);
    if (Size > ME_BIOS_EXTENSION_SOL) Data[ME_BIOS_EXTENSION_SOL] = Sol ? 1 : 0;
    if (Size > ME_BIOS_EXTENSION_CIRA_PROMPT) Data[ME_BIOS_EXTENSION_CIRA_PROMPT] = CiraPrompt;
    PutVar(ME_BIOS_EXTENSION_SETUP_NAME, gMeBiosExtensionSetupVariableGuid, Data);
  }
  bool Installed(const EFI_GUID &Protocol) {
    VOID *I = nullptr;
    return Core->LocateProtocol(&Protocol, nullptr, &I) == EFI_SUCCESS;
  }
  STARTUP_MENU_ENTRY_PROTOCOL *Entry(const EFI_GUID &Protocol) {
    STARTUP_MENU_ENTRY_PROTOCOL *E = nullptr;
    Core->LocateProtocol(&Protocol, nullptr, reinterpret_cast<VOID **>(&E));
    return E;
  }
  static EFI_KEY_DATA Key(UINT16 ScanCode) {
    EFI_KEY_DATA K{};
    K.Key.ScanCode = ScanCode;
    return K;
  }
  bool PcdBool(UINTN Token) { return Host::PcdDatabase::Instance().GetValue(nullptr, Token) != 0; }
  void AnswerAmt(UINT32 Slot, bool Answer) { Amt->Answers[Slot] = Answer; }
  // Runs Body; the kind of end when it ended the boot.
  template <typename F>
  std::optional<Host::BootEndKind> Ends(F Body) {
    try {
      Body();
    } catch (const Host::BootEnded &End) {
      return End.Kind;
    }
    return std::nullopt;
  }

  // A reset ends this boot: the next Build() starts the following one with what survives.
  void Reboot() {
    TearDown();
    Host::Machine::Get().Reboot();
  }

  std::vector<UINT64> HobList;
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Con;
  std::unique_ptr<Host::BootTestBoard> Board;
  PLATFORM_BDS_TABLE_PROTOCOL *Table = nullptr;
  Host::AmtStateScript *Amt = nullptr;
  Host::AsfBootOptionsScript *Asf = nullptr;
  Host::MeHostInterfaceScript *Heci = nullptr;
  Host::UsbDeviceFilterRecord *Filter = nullptr;
  UINT8 *Mailbox = nullptr;
  Host::AdminGateScript *Gate = nullptr;
  UINT8 *ControlTable = nullptr;
  Host::Kbc8042 *Kbc = nullptr;
};

// AMT_STATE_PROTOCOL slots.
constexpr UINT32 kSlotRedirection = 2, kSlotKeepSecureBoot = 4, kSlotSetupEntry = 6, kSlotPause = 7,
                 kSlotSessionPending = 8, kSlotKeyboardLocked = 10, kSlotSol = 12;

}  // namespace RemoteBootTest
