// BootPriorityDxe with the boot manager library booting on the boot test
// board: a one-shot boot (an option the library writes under a free number)
// never enters BootOrder, whether its loader returns or keeps the machine;
// a stored option outside BootOrder booted through BootNext still goes first.
#include "BootFixture.h"

#include <Guid/BoardHookRecords.h>

#include <unistd.h>

#include <filesystem>

#include "BootPriority.h"

namespace {

using BootTest::Bytes;

struct OneShotBoot : BootTest::Fixture {
  // Fast boot on, and the driver started as in a boot (options already stored).
  void StartDriver() {
    Bytes Setup(SETUP_VARIABLE_SIZE, 0);
    Setup[SETUP_OFFSET_FAST_BOOT] = 1;
    Store().Put(u"Setup", gSetupVariableGuid, 7, Setup);
    ASSERT_EQ(FastBootPolicyEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  }
  // The temporary option the recovery boot and "Boot from file" build: no number of its own.
  void BootOneShot() {
    BOOT_OPTION Option{};
    ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                                 LOAD_OPTION_ACTIVE, u"one-shot", Dp(Board->NvmeLoaderPath), nullptr,
                                                 0, nullptr),
              EFI_SUCCESS);
    BootLoadOption(&Option);
    EXPECT_EQ(Option.Status, EFI_SUCCESS);
    EfiBootManagerFreeLoadOption(&Option);
  }
  // A plain boot: the first option of BootNext and BootOrder.
  void BootBootOrder() {
    UINTN Count = 0;
    BOOT_OPTION *List = GetBootOptionList(&Count);
    ASSERT_NE(List, nullptr);
    BootLoadOption(&List[0]);
    EfiBootManagerFreeLoadOptions(List, Count);
  }
};

const Bytes kFiveOptions = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};

TEST_F(OneShotBoot, TemporaryNumberNeverEntersBootOrder) {
  ASSERT_EQ(Var(u"BootOrder"), kFiveOptions);
  StartDriver();
  // While the loader runs (a loader that keeps the machine never comes back):
  // BootOrder as it was, the temporary number not in it.
  std::optional<Bytes> WhileRunning;
  Board->OnLoaderStart = [&](const std::string &) { WhileRunning = Var(u"BootOrder"); };
  BootOneShot();
  ASSERT_EQ(Board->Runs.size(), 1u);
  // The smallest free number: Boot0000 is no stored option.
  EXPECT_EQ(Board->Runs[0].BootCurrent, std::optional<UINT16>(0));
  EXPECT_EQ(WhileRunning, kFiveOptions);
  // Back from the loader: its Boot#### is gone and BootOrder names only stored options.
  EXPECT_FALSE(Var(u"Boot0000").has_value());
  EXPECT_EQ(Var(u"BootOrder"), kFiveOptions);

  // The next (fast) boot starts from the same BootOrder and boots Boot0001
  // first: a machine with what the reset keeps, the boards built anew.
  Unbuild();
  std::filesystem::path Kept = std::filesystem::temp_directory_path() / ("qx-one-shot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(Kept);
  Host::Machine::Get().SaveState(Kept);
  Host::Machine::Create(Host::BoardProfile::Default());
  ASSERT_TRUE(Host::Machine::Get().LoadState(Kept));
  std::filesystem::remove_all(Kept);
  Build();
  StartDriver();
  Board->OnLoaderStart = nullptr;
  EXPECT_EQ(Var(u"BootOrder"), kFiveOptions);
  BootBootOrder();
  ASSERT_FALSE(Board->Runs.empty());
  EXPECT_EQ(Board->Runs[0].BootCurrent, std::optional<UINT16>(1));
  EXPECT_EQ(Var(u"BootOrder"), kFiveOptions);
}

TEST_F(OneShotBoot, StoredOptionOutsideBootOrderBootedThroughBootNextGoesFirst) {
  // Boot0006: a stored option that BootOrder does not list.
  Store().Put(u"Boot0006", gEfiGlobalVariableGuid, 7, *Var(u"Boot0002"));
  Store().Put(u"BootNext", gEfiGlobalVariableGuid, 7, {6, 0});
  StartDriver();
  BootBootOrder();
  ASSERT_FALSE(Board->Runs.empty());
  EXPECT_EQ(Board->Runs[0].BootCurrent, std::optional<UINT16>(6));
  EXPECT_FALSE(Var(u"BootNext").has_value());
  EXPECT_EQ(Var(u"BootOrder"), (Bytes{6, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
}

}  // namespace
