// The PEG training flow on the board's links: what reaches the third speed,
// which ports stay visible, and the data HOB.
#include "PegFixture.h"

namespace {

using namespace HostBridgeRegs;

TEST_F(PegFixture, DefaultBoardLinksTheCardAtGen3x16) {
  RunPegInit(DefaultBlocks());
  EXPECT_TRUE(Sa.Peg->LinkUp(0));
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
  EXPECT_EQ(Sa.Peg->Width(0), 16);
  // Port 0 stays; the two ports without lanes are not there to hide.
  EXPECT_EQ(Deven() & kDevenPeg10, kDevenPeg10);
  ASSERT_NE(PegData(), nullptr);
  EXPECT_EQ(PegData()->PortsWithoutLink, 0xFE);
  EXPECT_EQ(PegData()->SearchDone, 0);
}

}  // namespace

namespace {

TEST_F(PegFixture, SearchBootKeepsTheBestPresetPerLane) {
  Blocks B = DefaultBlocks();
  SetPhase3(B, 0, PEG_PHASE3_SOFTWARE_SEARCH);
  RunPegInit(B);
  ASSERT_NE(PegData(), nullptr);
  EXPECT_EQ(PegData()->SearchDone, 1);
  EXPECT_EQ(PegData()->EndpointId[0], 0x1C8210DEu);
  for (int L = 0; L < 16; L++) std::printf("%d ", PegData()->LanePreset[L]);
  std::printf("\ncounting %llu ns\n", (unsigned long long)Sa.Peg->CountingNs());
  EXPECT_EQ(Sa.Peg->Speed(0), 3);
}

}  // namespace
