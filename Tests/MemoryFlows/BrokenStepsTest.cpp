// Training steps broken one at a time, each in a whole cold memory init on a
// board: what the boot shows. A step that runs wrong must not leave a boot
// that looks trained: either the engine gives up, or the whole-rank memory
// test errs on the lanes left outside their eyes, or the eyes the settings
// leave are visibly narrower than the unbroken boot's. Each row is one boot.
#include <Boards/Board.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryBoard.h>
#include <HostMachine.h>
#include <Machine.h>
#include <PeiCore.h>

#include <Ppi/MemoryInitPolicy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <MemoryInit.h>

using namespace Host;

namespace {

struct Outcome {
  EFI_STATUS Status = EFI_ABORTED;
  std::vector<uint16_t> Codes;
  MEMORY_INIT_PROGRESS Progress{};
  // The smallest of what the settings leave of each channel's read, write and command eyes (1: the truth).
  double SmallestEye = 1;
  std::string Text;
};

Outcome BootWithout(const char *BoardName, uint32_t VetoedStep) {
  ResetMemoryHostServices();
  BoardDescription Board = *FindBoard(BoardName);
  Machine &M = Machine::Create(Board.Numbers);
  M.trace().SetFoldLoops(true);
  InstalledBoard Installed = InstallBoard(M, Board);
  auto Core = std::make_unique<PeiCore>();
  Core->SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  Outcome O;
  SetMemoryStepVeto([&](uint32_t Id) { return Id == VetoedStep; });
  SetMemoryContextHook([&](void *Context) {
    MEMORY_INIT_PROGRESS P;
    if (MemoryInitReadProgress(Context, &P)) O.Progress = P;
  });
  size_t First = M.port80().PostCodes().size();
  M.RunBoot([&] {
    Core->RunPeim(Installed.Memory->PolicyStandIn());
    O.Status = MemoryInitMain(nullptr);
  });
  const auto &All = M.port80().PostCodes();
  for (size_t I = First; I < All.size(); I++) O.Codes.push_back(uint16_t(All[I].Value));
  MemoryControllerModel &Mc = *Installed.Memory->Models().Controller;
  char Text[160];
  for (uint32_t Ch = 0; Ch < 2; Ch++) {
    ElectricalFactors F = LaneFactors(Mc, Mc.Eye.Truth[Ch][0].Electrical[0], Ch, 0, 0);
    double Command = Mc.Eye.CommandFactorOf(Mc, Ch);
    O.SmallestEye = std::min({O.SmallestEye, F.Read, F.Write, Command});
    std::snprintf(Text, sizeof Text, " ch%u eyes %.2f/%.2f/%.2f", Ch, F.Read, F.Write, Command);
    O.Text += Text;
  }
  std::snprintf(Text, sizeof Text, " status %llx memory-test flag %u last code %04x",
                static_cast<unsigned long long>(O.Status), O.Progress.MemoryTestFailed, O.Codes.empty() ? 0 : O.Codes.back());
  O.Text += Text;
  SetMemoryStepVeto(nullptr);
  SetMemoryContextHook(nullptr);
  Core.reset();
  return O;
}

enum class Shows {
  Trained,      // nothing broken: the boot passes, the memory test finds no error
  Stops,        // the engine gives up: its error code, then the post code given
  Narrower,     // the boot passes, with an eye the settings close below the given factor
};

struct BrokenStep {
  const char *Board;
  uint32_t Step;   // vetoed (kNoStep: the unbroken boot)
  Shows What;
  uint16_t LastCode;   // Stops: the post code the boot ends at
  double Eye;          // Narrower: an eye below this (the unbroken boots' smallest is 0.86 and more)
};
constexpr uint32_t kNoStep = 255;

class BrokenStepTest : public ::testing::TestWithParam<BrokenStep> {};

TEST_P(BrokenStepTest, ShowsInTheBoot) {
  const BrokenStep &Row = GetParam();
  Outcome O = BootWithout(Row.Board, Row.Step);
  SCOPED_TRACE(O.Text);
  switch (Row.What) {
    case Shows::Trained:
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      EXPECT_EQ(O.Progress.MemoryTestFailed, 0u);
      EXPECT_GT(O.SmallestEye, 0.75);
      break;
    case Shows::Stops:
      EXPECT_TRUE(EFI_ERROR(O.Status));
      ASSERT_FALSE(O.Codes.empty());
      EXPECT_EQ(O.Codes.back(), Row.LastCode);
      break;
    case Shows::Narrower:
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      EXPECT_LT(O.SmallestEye, Row.Eye);
      break;
  }
}

std::string RowName(const ::testing::TestParamInfo<BrokenStep> &Info) {
  return std::string(Info.param.Board) + (Info.param.Step == kNoStep ? "Unbroken" : "Step" + std::to_string(Info.param.Step));
}

// clang-format off
const BrokenStep kRows[] = {
    {"default", kNoStep, Shows::Trained, 0, 0},
    {"default", STEP_ID_JEDEC_RESET_AND_INIT, Shows::Stops, 0x00AC, 0},
    {"default", STEP_ID_TRAIN_RECEIVE_ENABLE, Shows::Stops, 0x00AC, 0},
    {"default", STEP_ID_TRAIN_WRITE_LEVELING, Shows::Stops, 0x00BF, 0},
    {"default", STEP_ID_TRAIN_DIMM_TERMINATION, Shows::Narrower, 0, 0.75},
    {"default", STEP_ID_OPTIMIZE_READ_EQUALIZATION, Shows::Narrower, 0, 0.8},
    {"lowpower", kNoStep, Shows::Trained, 0, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Boards, BrokenStepTest, ::testing::ValuesIn(kRows), RowName);

}  // namespace
