// Virtual time: deadlines, counters and their wrap, dead loops, HLT.
#include <Machine.h>
#include <Library/IoLib.h>
#include <Library/CpuLib.h>
#include <Library/TimerLib.h>
#include <Library/PciExpressLib.h>

#include <gtest/gtest.h>

using namespace Host;

TEST(MachineTime, DeadlinesFireInOrderAsTimePasses) {
  Clock &C = Machine::Create(BoardProfile::Default()).clock();
  std::vector<std::pair<int, uint64_t>> Fired;
  uint64_t T0 = C.Now();
  C.Schedule(T0 + 300, [&] { Fired.push_back({3, C.Now()}); });
  C.Schedule(T0 + 100, [&] { Fired.push_back({1, C.Now()}); });
  uint64_t Cancelled = C.Schedule(T0 + 150, [&] { Fired.push_back({9, C.Now()}); });
  C.Schedule(T0 + 200, [&] {
    Fired.push_back({2, C.Now()});
    C.ScheduleIn(50, [&] { Fired.push_back({25, C.Now()}); });  // re-arming inside a callback
  });
  EXPECT_TRUE(C.Cancel(Cancelled));
  C.Advance(99);
  EXPECT_TRUE(Fired.empty());
  C.Advance(1000);
  ASSERT_EQ(Fired.size(), 4u);
  EXPECT_EQ(Fired[0], std::make_pair(1, T0 + 100));
  EXPECT_EQ(Fired[1], std::make_pair(2, T0 + 200));
  EXPECT_EQ(Fired[2], std::make_pair(25, T0 + 250));
  EXPECT_EQ(Fired[3], std::make_pair(3, T0 + 300));
  EXPECT_EQ(C.Now(), T0 + 1099);
}

TEST(MachineTime, TscFollowsVirtualTimeAndCostsTime) {
  Machine &M = Machine::Create(BoardProfile::Default());
  UINT64 A = AsmReadTsc();
  M.clock().Advance(1'000'000);
  UINT64 B = AsmReadTsc();
  EXPECT_EQ(B - A, 2'400'000u + 240u);  // 1 ms plus one 100 ns read
  // A poll on the counter always ends.
  UINT64 Now = AsmReadTsc();
  while (AsmReadTsc() - Now < 24'000) {
  }
  EXPECT_GE(M.clock().Now(), 10'000u);
}

TEST(MachineTime, HpetCountsAt24MHzAndItsLowHalfWraps) {
  Machine &M = Machine::Create(BoardProfile::Default());
  const UINTN Base = 0xFED00000;
  EXPECT_EQ(MmioRead32(Base + 4), 41666667u);  // period in femtoseconds
  EXPECT_EQ(MmioRead32(Base + 0xF0), 0u);      // not running after reset
  M.clock().Advance(10'000);
  EXPECT_EQ(MmioRead32(Base + 0xF0), 0u);

  MmioWrite32(Base + 0xF0, 0xFFFFFF00);
  MmioWrite32(Base + 0xF4, 0);
  MmioOr32(Base + 0x10, 1);
  M.clock().Advance(100'000);
  // 100 us + the 1.1 us read (the counter's 1 us and the bus's 100 ns) = 2426 ticks past the start.
  EXPECT_EQ(MmioRead32(Base + 0xF0), uint32_t(0xFFFFFF00u + 2426u));
  EXPECT_EQ(MmioRead64(Base + 0xF0), 0xFFFFFF00ull + 2426 + 26);
  EXPECT_EQ(MmioRead32(Base + 0xF4), 1u);

  // Stopping freezes it.
  MmioAnd32(Base + 0x10, ~1u);
  UINT64 Frozen = M.hpet().Counter();
  M.clock().Advance(1'000'000);
  EXPECT_EQ(MmioRead64(Base + 0xF0), Frozen);
}

TEST(MachineTime, P2sbSelectsAndEnablesTheHpetDecode) {
  Machine &M = Machine::Create(BoardProfile::Default());
  const UINTN Hptc = PCI_EXPRESS_LIB_ADDRESS(0, 31, 1, 0x60);
  EXPECT_EQ(PciExpressRead8(Hptc), 0x80);
  EXPECT_EQ(M.hpet().Base(), 0xFED00000u);

  struct Case { UINT8 Config; UINT64 Base; };
  for (Case C : {Case{0x81, 0xFED01000}, Case{0x82, 0xFED02000}, Case{0x83, 0xFED03000}, Case{0x03, 0},
                 Case{0x80, 0xFED00000}}) {
    PciExpressWrite8(Hptc, C.Config);
    EXPECT_EQ(M.hpet().Base(), C.Base) << std::hex << unsigned(C.Config);
    for (UINT64 Candidate = 0xFED00000; Candidate <= 0xFED03000; Candidate += 0x1000) {
      EXPECT_EQ(MmioRead32(Candidate) == 0xFFFFFFFFu, Candidate != C.Base) << std::hex << Candidate;
    }
  }
  // Reserved bits do not stick; the board's reset value comes back at reset.
  PciExpressWrite8(Hptc, 0xFE);
  EXPECT_EQ(PciExpressRead8(Hptc), 0x82);
  M.Reset(ResetKind::Warm);
  EXPECT_EQ(PciExpressRead8(Hptc), 0x80);
  EXPECT_EQ(M.hpet().Base(), 0xFED00000u);

  BoardProfile B = BoardProfile::Default();
  B.P2sbHpetConfigReset = 0x01;  // a board that leaves the decode off
  Machine &Off = Machine::Create(B);
  EXPECT_EQ(Off.hpet().Base(), 0u);
  EXPECT_EQ(MmioRead32(0xFED00000), 0xFFFFFFFFu);
}

// A watchdog-like device: ends the boot at its deadline.
class Watchdog : public Device {
public:
  Watchdog(Machine &M, uint64_t TimeoutNs) : Device("watchdog") {
    M.clock().ScheduleIn(TimeoutNs, [&M] { M.EndBoot(BootEndKind::ColdReset, "watchdog expired"); });
  }
};

TEST(MachineTime, DeadLoopIsEndedByADevice) {
  Machine &M = Machine::Create(BoardProfile::Default());
  uint64_t Start = M.clock().Now();
  M.AddDevice<Watchdog>(M, 5'000'000'000ull);
  BootEndRecord End = M.RunBoot([] { CpuDeadLoop(); });
  EXPECT_EQ(End.Kind, BootEndKind::ColdReset);
  EXPECT_EQ(End.Reason, "watchdog expired");
  EXPECT_EQ(End.TimeNs - Start, 5'000'000'000ull);
  EXPECT_EQ(M.LastBootEnd().Kind, BootEndKind::ColdReset);
}

TEST(MachineTime, DeadLoopWithoutDevicesEndsAsHang) {
  BoardProfile B = BoardProfile::Default();
  B.DeadLoopBoundNs = 2'000'000'000ull;
  Machine &M = Machine::Create(B);
  BootEndRecord End = M.RunBoot([] { CpuDeadLoop(); });
  EXPECT_EQ(End.Kind, BootEndKind::Hang);
  EXPECT_EQ(M.clock().Now(), 2'000'000'000ull);
}

TEST(MachineTime, HaltEndsTheBootOnlyWithInterruptsOff) {
  Machine &M = Machine::Create(BoardProfile::Default());
  bool Woke = false;
  M.clock().ScheduleIn(777, [&] { Woke = true; });
  EnableInterrupts();
  CpuSleep();  // runs to the next event
  EXPECT_TRUE(Woke);
  EXPECT_EQ(M.clock().Now(), 777u);
  DisableInterrupts();
  EXPECT_EQ(M.RunBoot([] { CpuSleep(); }).Kind, BootEndKind::Halt);
}

TEST(MachineTime, GetSecCapabilitiesAndAcmLaunch) {
  BoardProfile B = BoardProfile::Default();
  B.GetSecCapabilities = 0x0000007F;
  Machine &M = Machine::Create(B);
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  EXPECT_EQ(Eax, 0x7Fu);
  BootEndRecord End = M.RunBoot([] {
    UINT32 A = 2, Bx = 0xFFF00000, C = 0x40000, D = 0;
    AsmGetSec(&A, &Bx, &C, &D);
    ADD_FAILURE() << "ENTERACCS returned";
  });
  EXPECT_EQ(End.Kind, BootEndKind::AcmLaunch);
  EXPECT_NE(End.Reason.find("fff00000"), std::string::npos);
}
