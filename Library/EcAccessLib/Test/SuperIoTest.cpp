// Super-I/O registers through the index/data pair, and the EC tick counter wait.
#include "EcAccessFixture.h"

using Strings = std::vector<std::string>;

TEST_F(EcAccessTest, LogicalDeviceAccessPutsBackIndexAndSelection) {
  EcWaitReady();
  // The OS has logical device 3 selected and the index at 0x70.
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x03);
  IoWrite8(0x2E, 0x70);
  ClearIo();
  EXPECT_EQ(SioReadRegister(7, 0x60), 0x0A);
  EXPECT_EQ(Io(), (Strings{"r 02e 70", "w 02e 07", "r 02f 03", "w 02e 07", "w 02f 07", "w 02e 60", "r 02f 0a",
                           "w 02e 07", "w 02f 03", "w 02e 70"}));
  EXPECT_EQ(Sio->Index(), 0x70);
  EXPECT_EQ(Sio->SelectedLdn(), 3);

  SioWriteRegister(0x1C, 0x61, 0x40);
  EXPECT_EQ(Sio->Register(0x1C, 0x61), 0x40);
  EXPECT_EQ(Sio->Index(), 0x70);
  EXPECT_EQ(Sio->SelectedLdn(), 3);
}

TEST_F(EcAccessTest, AnOsSequenceInterruptedBySioAccessStillReachesItsDevice) {
  EcWaitReady();
  // The OS selects logical device 2 and its interrupt register ...
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x02);
  IoWrite8(0x2E, 0x70);
  // ... an SMI handler acknowledges a serial event in logical device 8 ...
  Sio->RaiseSerialEvent(0x40, 0x3F8);
  SioWriteRegister(8, 0xF7, uint8_t(SioReadRegister(8, 0xF7) & ~0x40));
  // ... and the OS's data write lands where the OS meant it.
  IoWrite8(0x2F, 0x05);
  EXPECT_EQ(Sio->Register(2, 0x70), 0x05);
  EXPECT_EQ(Sio->Register(8, 0x70), 0x00);
  EXPECT_EQ(Sio->Latch(), 0x00);
}

TEST_F(EcAccessTest, GlobalRegistersLeaveTheSelectionAlone) {
  EcWaitReady();
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x08);
  IoWrite8(0x2E, 0xF7);
  Sio->SetGlobal(0x1C, 0x83);
  ClearIo();
  SioWriteGlobalRegister(0x1C, uint8_t(SioReadGlobalRegister(0x1C) & ~0x02));
  EXPECT_EQ(Sio->Global(0x1C), 0x81);
  EXPECT_EQ(Io(), (Strings{"r 02e f7", "w 02e 1c", "r 02f 83", "w 02e f7", "r 02e f7", "w 02e 1c", "w 02f 81",
                           "w 02e f7"}));
  EXPECT_EQ(Sio->SelectedLdn(), 8);
}

TEST_F(EcAccessTest, StallWaitsTheTicksAcrossACounterWrap) {
  struct Case {
    uint32_t Start, Ticks;
  };
  const Case Cases[] = {{0xFFFFFFC0u, 100}, {0x1000, 10}, {0x1000, 0}, {0xFFFFFFFEu, 800}};
  for (const Case &C : Cases) {
    Ec->SetTickCounter(C.Start);
    ASSERT_EQ(EcStallTicks(C.Ticks), EFI_SUCCESS);
    uint32_t Elapsed = Ec->TickCounter() - C.Start;
    EXPECT_GE(Elapsed, C.Ticks) << C.Start;
    EXPECT_LE(Elapsed, C.Ticks + 2) << C.Start;
  }
  // The wrap case ends at 0x24 or just past it.
  Ec->SetTickCounter(0xFFFFFFC0u);
  EcStallTicks(100);
  EXPECT_GE(Ec->TickCounter(), 0x24u);
  EXPECT_LT(Ec->TickCounter(), 0x30u);
}

TEST_F(EcAccessTest, StallEndsWhenTheCounterJumpsPastItsTarget) {
  // The EC's counter may move by more than one between two reads: a wait whose
  // target is passed that way must end, not wait for a full wrap.
  Ec->SetTickCounter(0x100);
  M->clock().ScheduleIn(3 * Host::kTimerReadCostNs, [this] { Ec->SetTickCounter(0x100 + 10 + 50); });
  EXPECT_EQ(EcStallTicks(10), EFI_SUCCESS);
  EXPECT_LT(Ec->TickCounter(), 0x100u + 100);
}

TEST_F(EcAccessTest, StallGivesUpOnAStoppedOrAbsentCounter) {
  // Every counter read costs one timer read of virtual time: the time spent
  // counts the reads (the trace would hold a million events).
  M->trace().Enable(Host::TraceKind::Io, false);
  Ec->SetTickCounter(0x1234);
  Ec->StopTickCounter(true);
  uint64_t Start = M->clock().Now();
  EXPECT_EQ(EcStallTicks(100), EFI_TIMEOUT);
  EXPECT_EQ(M->clock().Now() - Start, (EC_TICK_STUCK_READS + 1) * Host::kTimerReadCostNs);
  Ec->SetPresent(false);
  EXPECT_EQ(EcStallTicks(10), EFI_DEVICE_ERROR);
}
