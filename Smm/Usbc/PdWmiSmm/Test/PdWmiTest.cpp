// PdWmiSmm: the controller status command, sent as the operating system sends it.
#include "UsbcSmmFixture.h"

#include "PdWmi.h"

// Drives the status command through the platform's command dispatcher and compares its result
// code, its bus reads and the answer byte. The table has to be started before PdWmiEntry, which
// takes the table pointer and count once at load.
class PdWmiTest : public UsbcSmmTest {
protected:
  void SetUp() override {
    UsbcSmmTest::SetUp();
    // PdWmiEntry looks this up and registers nothing when it is not there.
    Host::InstallPlatformCommandDispatch(*Core);
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 4, reinterpret_cast<VOID **>(&Buffer)), EFI_SUCCESS);
  }
  // Result of (0x2000B, 3) with Buffer[0] = Index; the answer in Buffer[0].
  uint32_t Send(uint8_t Index, uint32_t InSize = 4, uint32_t OutSize = 4, uint8_t *Where = nullptr) {
    uint8_t *Target = Where != nullptr ? Where : Buffer;
    Target[0] = Index;
    return Host::CallPlatformCommand(*Core, 0x2000B, 3, InSize, OutSize, Target).Result;
  }
  uint8_t *Buffer = nullptr;
};

TEST_F(PdWmiTest, IndexPicksTheControllerAndTheStatusByteGivesTheAnswer) {
  StartTable(1, 0, 1);
  ASSERT_EQ(Enter(PdWmiEntry), EFI_SUCCESS);
  struct Case {
    uint8_t Index;
    uint8_t StatusByte;
    uint32_t Result;
    std::vector<std::string> Transfers;
    uint8_t Answer;
  };
  // Three controllers are listed, so the driver lowers its count to 2 and index 2 takes the 8-bit
  // path. Status 0x06 has bits 2 and 1 set, giving 2; 0x1C lacks bit 1, giving 1; 0x01 has none of
  // bits 4:2, giving 0. Index 3 is refused and stays in the buffer.
  const Case Cases[] = {
      {2, 0x06, 0, {"08 r 30 1"}, 2},
      {1, 0x04, 0, {"42 r 100c 1"}, 1},
      {0, 0x01, 0, {"40 r 100c 1"}, 0},
      {0, 0x1C, 0, {"40 r 100c 1"}, 1},
      {3, 0x06, 6, {}, 3},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(int(C.Index));
    // All three hold the same byte, so only the transfer list shows which one was read.
    for (size_t I = 0; I < 3; I++) Controller(I).SetPortStatusByte(0, C.StatusByte);
    Mark();
    EXPECT_EQ(Send(C.Index), C.Result);
    EXPECT_EQ(Transfers(), C.Transfers);
    EXPECT_EQ(Buffer[0], C.Answer);
  }
}

TEST_F(PdWmiTest, WrongSizesSmramBuffersAndABusyMailbox) {
  StartTable(1, 0, 0);  // no extra controller: index 2 is beyond the count
  ASSERT_EQ(Enter(PdWmiEntry), EFI_SUCCESS);
  Mark();
  EXPECT_EQ(Send(0, 4, 2), 5u);
  EXPECT_EQ(Send(0, 2, 2), 5u);
  EXPECT_EQ(Send(2), 6u);
  EXPECT_TRUE(Transfers().empty());
  // A buffer in (or reaching into) SMRAM is neither read nor written.
  auto *Inside = static_cast<uint8_t *>(Core->Smram().AllocatePool(4));
  // Neither a success nor an expected code, so the 5 must come from the command.
  uint32_t Result = 0xFF;
  UINT8 Index = 0;
  Core->RunInsideSmi([&] {
    Inside[0] = 0;
    EXPECT_EQ(PdControllerStatusCommand(0x2000B, 3, 4, 4, Inside, &Result), EFI_SUCCESS);
    Index = Inside[0];
  });
  EXPECT_EQ(Result, 5u);
  EXPECT_EQ(Index, 0);
  EXPECT_TRUE(Transfers().empty());
  // Index 1 is valid here; the failure comes from the bus read.
  Ec->SetSmbusStuck(true);
  EXPECT_EQ(Send(1), 13u);
}

TEST_F(PdWmiTest, MissingProtocolsLeaveTheCommandUnserved) {
  EXPECT_EQ(Enter(PdWmiEntry), EFI_SUCCESS);
  EXPECT_EQ(Host::PlatformSmm().Commands.count({0x2000B, 3}), 0u);
  // With no command registered, the dispatcher itself answers 4.
  EXPECT_EQ(Send(0), 4u);
}
