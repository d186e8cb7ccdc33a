// The boot test board with its legacy and recovery halves: legacy options
// for the recovery disks, the policy that lets them boot, the PCDs the
// recovery and the filter read, and a restart that keeps what a reset keeps.
#pragma once
#include "LegacyFixture.h"

#include <Guid/PrebootAuthVariable.h>
#include <Guid/UiSupportPcd.h>
#include <PcdTokens.h>
#include <Protocol/LegacyBios.h>
#include <Services/BootStandIns.h>
#include <Boards/RecoveryBootBoard.h>

#include <unistd.h>

#include <filesystem>

namespace BootTest {

// Boot#### of the legacy options of the recovery disks.
constexpr UINT16 kMbrDiskOption = 0x10, kSedOption = 0x11;

struct RecoveryFixture : Fixture {
  // Builds the recovery half; call once per start (Restart calls it again).
  void Start(const Host::RecoveryBootBoardConfig &C = {}) {
    Config = C;
    Legacy = std::make_unique<Host::LegacyBootBoard>(*Board);
    Recovery = std::make_unique<Host::RecoveryBootBoard>(*Board, Config);
    Recovery->AddBbsEntries(Legacy->Bios());
    Box = &Host::InstallMessageBox(*Core);
    Guard = &Host::InstallModalMessageGuard(*Core);
    auto &Pcd = Host::PcdDatabase::Instance();
    Pcd.DefineValue(nullptr, _PCD_TOKEN_PcdPrebootAuthExpected, Host::PcdDatabase::Kind::Bool, PrebootAuthExpected);
    Pcd.DefineValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, Host::PcdDatabase::Kind::Bool, 0);
    ASSERT_EQ(LegacyBootManagerLibConstructor(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
    // The recovery disks' legacy options, enabled in the legacy list.
    PutLegacyOption(kMbrDiskOption, Host::RecoveryBootBoard::kMbrDiskEntry, Recovery->MbrDiskPath);
    PutLegacyOption(kSedOption, Host::RecoveryBootBoard::kSedEntry, Recovery->SedPath);
    Store().Put(u"BootOrder", gEfiGlobalVariableGuid, 7, U16s({1, 2, 3, 4, 5, kMbrDiskOption, kSedOption}));
    Bytes Q(104, 0);
    Q[0] = 2;
    Q[2] = 1;
    Q[3] = 2;
    Q[27] = UINT8(kMbrDiskOption);
    Q[29] = UINT8(kSedOption);
    Q[77] = 1;
    Q[79] = Q[80] = 1;
    Store().Put(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, 7, Q);
    BmResetPolicyCache(TRUE);
  }
  void TearDown() override {
    Recovery.reset();
    Legacy.reset();
    Fixture::TearDown();
  }
  // The next start after the reset that ended this one: a machine with what
  // a reset keeps (non-volatile variables, CMOS, flash), the boards built anew.
  void Restart() {
    Recovery.reset();
    Legacy.reset();
    Unbuild();
    std::filesystem::path Kept = std::filesystem::temp_directory_path() /
                                 ("qx-recovery-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Kept);
    Host::Machine::Get().SaveState(Kept);
    Host::Machine::Create(Host::BoardProfile::Default());
    EXPECT_TRUE(Host::Machine::Get().LoadState(Kept));
    std::filesystem::remove_all(Kept);
    Build();
    Start(Config);
  }
  // A fresh machine for the next case of a table.
  void Fresh() {
    Recovery.reset();
    Legacy.reset();
    Unbuild();
    Host::Machine::Create(Host::BoardProfile::Default());
    Build();
  }

  void PutLegacyOption(UINT16 Number, UINT16 Entry, const Bytes &DiskPath) {
    if (DiskPath.empty()) return;
    CHAR16 Name[16];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    Bytes Path = Join({LegacyFixture::BbsNode(BBS_HARDDISK, 0, u"Recovery disk"), DiskPath});
    Store().Put(Name, gEfiGlobalVariableGuid, 7,
                Host::BootTestBoard::LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Recovery disk", Path, U16s({Entry}),
                                                     kOtherBbsFlags));
  }

  std::optional<Bytes> SetupVar(const std::u16string &Name) { return Var(Name, gSetupOptionsVariableGuid); }
  UINT64 HandleVar(const std::u16string &Name) {
    auto V = SetupVar(Name);
    if (!V || V->size() != 8) return 0;
    UINT64 Value = 0;
    std::memcpy(&Value, V->data(), 8);
    return Value;
  }
  // The F-segment mailbox as the legacy BIOS would read it.
  UINT8 MailboxRequest() { return Host::Machine::Get().legacyRegion().Data()[0x807A]; }
  UINT32 MailboxLba() {
    auto &D = Host::Machine::Get().legacyRegion().Data();
    return UINT32(D[0x807B] | D[0x807C] << 8 | D[0x807D] << 16 | UINT32(D[0x807E]) << 24);
  }
  // Runs Body; the kind of boot end it met (None when it returned).
  Host::BootEndKind Run(const std::function<void()> &Body) {
    try {
      Body();
    } catch (const Host::BootEnded &End) {
      LastEndReason = End.Reason;
      return End.Kind;
    }
    return Host::BootEndKind::None;
  }
  // The BBS entry the last legacy boot was asked to boot (-1: none).
  int LegacyBootedEntry() {
    if (Legacy->Bios().Boots.empty()) return -1;
    const auto &L = Legacy->Bios().Boots.back().LoadOptions;
    return L.size() >= 2 ? int(L[0] | L[1] << 8) : -1;
  }
  UINT8 FastBootByte() { return ReadExtendedCmos(EXTENDED_CMOS_FAST_BOOT); }
  void SetFastBootByte(UINT8 Value) { WriteExtendedCmos(EXTENDED_CMOS_FAST_BOOT, &Value); }

  Host::RecoveryBootBoardConfig Config;
  std::unique_ptr<Host::LegacyBootBoard> Legacy;
  std::unique_ptr<Host::RecoveryBootBoard> Recovery;
  Host::MessageBoxRecord *Box = nullptr;
  Host::ModalGuardRecord *Guard = nullptr;
  UINT64 PrebootAuthExpected = 0;
  std::string LastEndReason;
};

}  // namespace BootTest
