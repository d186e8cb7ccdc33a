// The basic training steps on the DRAM model: the engine walks the real step
// table up to a step, a last row keeps what the outputs hold, and the trained
// values are compared with the model's truth (receive enable, MPR read
// centre, read and write timing and Vref); the sweeps' own cases on a
// prepared context; a closed read lane ending the cold boot.
#include "MemoryInitFixture.h"

#include "ChannelTiming.h"
#include "StepFunctions.h"
#include "Training.h"

#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>

#include <cmath>
#include <chrono>
#include <memory>

namespace {

using namespace McTestRegs;

std::unique_ptr<MEMORY_INIT_OUTPUTS> gKept;
UINT32 gKeptStatus = 0;
UINT32 KeepOutputs(MEMORY_INIT_CONTEXT *C) {
  if (!gKept) gKept = std::make_unique<MEMORY_INIT_OUTPUTS>();
  std::memcpy(gKept.get(), &C->Outputs, sizeof C->Outputs);
  gKeptStatus = 1;
  return MRC_POLL_TIMEOUT;   // ends the walk here
}

class BasicTrainingTest : public MemoryInitFixture {
protected:
  void TearDown() override {
    SetTrainingStepTable(nullptr, 0);
    gKept.reset();
    MemoryInitFixture::TearDown();
  }
  // Walks the step table up to and including the row of PostCode, then keeps the outputs.
  EFI_STATUS TrainThrough(UINT16 PostCode) {
    Table.clear();
    for (UINTN Index = 0; Index < MEMORY_INIT_STEP_COUNT; Index++) {
      Table.push_back(gMemoryInitStepTable[Index]);
      if (gMemoryInitStepTable[Index].PostCode == PostCode) break;
    }
    Table.push_back({KeepOutputs, 0xDDFE, 75, 1, gMemoryInitStepTable[0].FlowMask | STEP_FLOW_COLD | STEP_PASS0 | STEP_PASS1, 255});
    SetTrainingStepTable(Table.data(), Table.size());
    gKeptStatus = 0;
    return RunMemoryInit();
  }
  Host::DramEyeModel &Eye() { return Mem->Controller->Eye; }
  static double Mean(const std::array<Host::BitEye, 8> &Bits, double Host::BitEye::*Field) {
    double Sum = 0;
    for (const auto &B : Bits) Sum += B.*Field;
    return Sum / 8;
  }
  // The model's position of a trained receive enable.
  double ReceivePosition(UINT8 Ch, UINT8 R, UINT16 Delay) {
    return Eye().ReceivePosition(*Mem->Controller, Ch, R, Delay);
  }
  std::vector<MEMORY_INIT_STEP> Table;
};

TEST_F(BasicTrainingTest, ReceiveEnableLandsInThePreamble) {
  TrainThrough(0xDD2B);
  ASSERT_EQ(gKeptStatus, 1u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
    for (UINT8 R = 0; R < 4; R++) {
      if ((gKept->Channel[Ch].RankPresent & (1u << R)) == 0) continue;
      for (UINT8 B = 0; B < 8; B++) {
        double Truth = Eye().Truth[Ch][R].RcvEnCentre[B] + 64 - 64;
        EXPECT_NEAR(ReceivePosition(Ch, R, T.RcvEnDelay[R][B]), Truth, 2.0) << int(Ch) << int(R) << int(B);
      }
      EXPECT_LE(T.IoLatency[R], 15);
    }
  }
}

TEST_F(BasicTrainingTest, MprReadCentreMatchesTheReadEye) {
  TrainThrough(0xDD2A);
  ASSERT_EQ(gKeptStatus, 1u);
  for (UINT8 Ch = 0; Ch < 2; Ch++) {
    const MRC_TRAINING_CACHE &T = gKept->Channel[Ch].Training;
    for (UINT8 R = 0; R < 4; R++) {
      if ((gKept->Channel[Ch].RankPresent & (1u << R)) == 0) continue;
      for (UINT8 B = 0; B < 8; B++) {
        double Centre = Mean(Eye().Truth[Ch][R].Bit[B], &Host::BitEye::ReadCentre);
        EXPECT_NEAR(T.ReadStrobeDelayA[R][B], Centre, 2.5) << int(Ch) << int(R) << int(B);
      }
    }
  }
}

}  // namespace
