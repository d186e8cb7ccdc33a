// Virtual time: deadlines, counters and their wrap, dead loops, HLT.
#include <Machine.h>
#include <Library/IoLib.h>
#include <Library/CpuLib.h>
#include <Library/TimerLib.h>
#include <Library/PciExpressLib.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/StandardDevices.h>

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

// The clock keeps its first deadline apart from the queue: every way the
// queue's head changes (an earlier event, a cancel, a fired event, a clear)
// must move it.
TEST(MachineTime, TheFirstDeadlineFollowsTheQueue) {
  Clock &C = Machine::Create(BoardProfile::Default()).clock();
  std::vector<int> Fired;
  const uint64_t T0 = C.Now();
  const uint64_t Late = C.Schedule(T0 + 1000, [&] { Fired.push_back(1000); });
  C.Advance(10);
  C.Schedule(T0 + 100, [&] { Fired.push_back(100); });   // ahead of the one queued
  EXPECT_EQ(C.NextDeadline(), T0 + 100);
  C.Advance(100);
  EXPECT_EQ(Fired, std::vector<int>{100});
  EXPECT_EQ(C.NextDeadline(), T0 + 1000);
  EXPECT_TRUE(C.Cancel(Late));
  EXPECT_EQ(C.NextDeadline(), std::nullopt);
  C.Advance(5000);
  EXPECT_EQ(Fired, std::vector<int>{100});
  C.Schedule(C.Now() + 50, [&] { Fired.push_back(50); });
  C.CancelAll();
  C.Advance(100);
  C.Schedule(C.Now() + 20, [&] { Fired.push_back(20); });
  C.Advance(19);
  EXPECT_EQ(Fired, std::vector<int>{100});
  C.Advance(1);
  EXPECT_EQ(Fired, (std::vector<int>{100, 20}));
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

// The machine's clocks over more than a week of virtual time (a fuzzer keeps
// one machine for hours): each reading, taken as firmware takes it, is what
// its rate gives for the time passed (the PM timer once went wrong after
// about 86 minutes), and the timer library's delay still counts.
TEST(MachineTime, EveryClockStaysExactPastAWeek) {
  Machine &M = Machine::Create(BoardProfile::Default());
  Hub &H = InstallHub(M, HubProfile::Named("default"));
  constexpr UINT64 kSecond = 1'000'000'000ull;
  constexpr UINTN kHpet = 0xFED00000;
  constexpr UINTN kPmTimer = AddressMap::kPchAcpiBaseDefault + AcpiIoBlock::kPmTimer;
  auto Ticks = [](UINT64 Ns, UINT64 Hz) { return UINT64((unsigned __int128)Ns * Hz / kSecond); };
  auto Rtc = [](UINT8 Index) {
    IoWrite8(0x70, Index);
    UINT8 Bcd = IoRead8(0x71);
    return unsigned(Bcd >> 4) * 10 + (Bcd & 0xF);
  };
  MmioOr32(kHpet + 0x10, 1);
  const UINT64 HpetStart = M.clock().Now();
  const UINT64 RtcStart = M.cmos().RtcSeconds();  // 2024-01-01 00:00:00
  UINT64 LastTsc = 0, LastHpet = 0, LastRtc = 0;
  // Eight days and a bit, in steps that land on every part of the second.
  for (UINT64 Step = 0; Step <= 200; Step++) {
    SCOPED_TRACE(Step);
    M.clock().Advance(3600 * kSecond + 123'456'789ull);
    UINT32 Pm = IoRead32(kPmTimer) & 0xFFFFFF;
    EXPECT_EQ(Pm, Ticks(M.clock().Now(), AcpiIoBlock::kPmTimerHz) & 0xFFFFFF);
    // Across a millisecond the 24-bit counter moves by a millisecond's ticks, never by a jump.
    M.clock().Advance(1'000'000);
    UINT32 Later = IoRead32(kPmTimer) & 0xFFFFFF;
    EXPECT_NEAR(double((Later - Pm) & 0xFFFFFF), 3583.1, 1.0);
    UINT64 Hpet = MmioRead64(kHpet + 0xF0);
    EXPECT_EQ(Hpet, Ticks(M.clock().Now() - HpetStart, 24'000'000));
    UINT64 Tsc = AsmReadTsc();
    EXPECT_EQ(Tsc, Ticks(M.clock().Now() - M.cpu().TscEpochNs, M.cpu().TscHz));
    UINT64 Seconds = M.clock().Now() / kSecond;
    UINT64 RtcNow = M.cmos().RtcSeconds();
    EXPECT_EQ(RtcNow - RtcStart, Seconds);
    EXPECT_GT(Hpet, LastHpet);
    EXPECT_GT(Tsc, LastTsc);
    EXPECT_GT(RtcNow, LastRtc);
    LastHpet = Hpet, LastTsc = Tsc, LastRtc = RtcNow;
    // The calendar read through the ports, still in January.
    if (Step % 24 == 0 && (M.clock().Now() % kSecond) < kSecond / 2) {
      EXPECT_EQ(Rtc(7), 1 + Seconds / 86400);
      EXPECT_EQ(Rtc(4), Seconds % 86400 / 3600);
      EXPECT_EQ(Rtc(2), Seconds % 3600 / 60);
    }
  }
  EXPECT_GT(M.clock().Now(), 8 * 86400 * kSecond);
  // The library's delay, which waits on the PM timer, takes what it asks for.
  UINT64 Before = M.clock().Now();
  MicroSecondDelay(10'000);
  EXPECT_GE(M.clock().Now() - Before, 10'000'000u);
  EXPECT_LT(M.clock().Now() - Before, 10'200'000u);
  (void)H;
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
