// The EC RAM window: readiness poll, page select and restore, byte access.
#include "EcAccessFixture.h"

using Strings = std::vector<std::string>;

TEST_F(EcAccessTest, FirstAccessPollsReadyOnceThenNeverAgain) {
  Ec->SetReadyAfterReads(3);
  Ec->SetRam(0x018, 0x5A);
  EXPECT_EQ(EcReadByte(0x018), 0x5A);
  // Four polls (page 0 selected each time), then the access itself.
  EXPECT_EQ(CountIo(0x904, false), 4u);
  EXPECT_EQ(Io()[0], "w 9ff 00");
  EXPECT_EQ(Io()[1], "r 904 00");
  EXPECT_EQ(Io()[7], "r 904 04");
  ClearIo();
  EcWriteByte(0x01A, 0x11);
  EcWaitReady();
  EXPECT_EQ(CountIo(0x904, false), 0u);
  EXPECT_EQ(Ec->Ram(0x01A), 0x11);
}

TEST_F(EcAccessTest, AnEcNeverReadyStillGetsTheAccessAndIsPolledAgainNextTime) {
  Ec->SetNeverReady(true);
  Ec->SetRestorePage(0x02);
  EcWriteByte(0x123, 0x77);
  EXPECT_EQ(CountIo(0x904, false), EC_WINDOW_READY_POLLS);
  Strings All = Io();
  Strings Tail(All.end() - 4, All.end());
  EXPECT_EQ(Tail, (Strings{"w 9ff 01", "w 923 77", "r a03 02", "w 9ff 02"}));
  EXPECT_EQ(Ec->Ram(0x123), 0x77);
  ClearIo();
  EcReadByte(0x123);
  EXPECT_EQ(CountIo(0x904, false), EC_WINDOW_READY_POLLS);
}

TEST_F(EcAccessTest, PageIsSelectedAndTheEcsPageRestoredAfterEachAccess) {
  struct Case {
    uint16_t Address;
    Strings Expected;
  };
  Ec->SetRestorePage(0xF5);  // only the low four bits go to the page register
  Ec->SetRam(0xCC4, 0xC4);
  Ec->SetRam(0x018, 0x18);
  EcWaitReady();
  const Case Cases[] = {
      {0xCC4, {"w 9ff 0c", "r 9c4 c4", "r a03 f5", "w 9ff 05"}},
      {0x018, {"w 9ff 00", "r 918 18", "r a03 f5", "w 9ff 05"}},
      {0xF123, {"w 9ff 01", "r 923 00", "r a03 f5", "w 9ff 05"}},  // bits 15:12 are not part of the address
  };
  for (const Case &C : Cases) {
    ClearIo();
    EcReadByte(C.Address);
    EXPECT_EQ(Io(), C.Expected) << std::hex << C.Address;
    EXPECT_EQ(Ec->Page(), 5);
  }
}

TEST_F(EcAccessTest, AnAddressWithLowByteFFNeverReachesThePageRegister) {
  EcWaitReady();
  ClearIo();
  EXPECT_EQ(EcReadByte(0x2FF), 0xFF);
  EcWriteByte(0x3FF, 0x0B);
  EXPECT_EQ(Io(), (Strings{"w 9ff 02", "r a03 00", "w 9ff 00", "w 9ff 03", "r a03 00", "w 9ff 00"}));
  EXPECT_EQ(Ec->RamWrites().size(), 0u);
}
