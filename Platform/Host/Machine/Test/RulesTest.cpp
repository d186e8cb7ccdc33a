// The rules real hardware imposes, enforced by the machine: MSRs nobody
// implements fault, every bus access costs time, delays need a counting ACPI
// PM timer, and (sanitizer build) arena memory outside live blocks is poisoned.
#include <BootVariableRules.h>
#include <Machine.h>
#include <RuleViolations.h>
#include <Guid/GlobalVariable.h>
#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace Host;

namespace {

// The power-management controller's ACPI base register and a PM timer behind it.
struct PmTimerFixture {
  static constexpr uint16_t kAcpiBase = 0x1800;
  FunctionDevice *Pmc = nullptr, *Acpi = nullptr;
  explicit PmTimerFixture(Machine &M, bool Counting = true) {
    Pmc = &M.AddDevice<FunctionDevice>(
        "pmc", [](uint64_t Register, uint32_t) -> uint64_t { return Register == 0x40 ? kAcpiBase | 1u : 0; },
        nullptr);
    M.router().ClaimPci({0, 31, 2}, Pmc);
    Acpi = &M.AddDevice<FunctionDevice>(
        "acpi",
        [&M, Counting](uint64_t Offset, uint32_t) -> uint64_t {
          if (Offset != 8 || !Counting) return 0;
          return (M.clock().Now() * 3'579'545ull / 1'000'000'000ull) & 0xFFFFFF;
        },
        nullptr);
    M.router().ClaimIo(kAcpiBase, 0x80, Acpi);
  }
};

BootEndRecord Boot(const std::function<void()> &Body) { return Machine::Get().RunBoot(Body); }

}  // namespace

// An unexpected #GP stops the processor in the firmware's exception handler:
// the boot ends as a fault whose reason names the MSR.
TEST(MachineRules, MsrsNoModelImplementsFaultAsGeneralProtection) {
  BoardProfile B = BoardProfile::Default();
  B.Msrs[0x3A] = 5;
  Machine &M = Machine::Create(B);
  FunctionDevice &Claimer = M.AddDevice<FunctionDevice>("msr-owner", nullptr, nullptr);
  M.router().ClaimMsr(0x150, &Claimer);
  struct Case {
    const char *Name;
    std::function<void()> Body;
    const char *Reason;  // nullptr: the boot goes on
  } Cases[] = {
      {"implemented read", [] { EXPECT_EQ(AsmReadMsr64(0x3A), 5u); }, nullptr},
      {"implemented write", [] { AsmWriteMsr64(0x3A, 7); }, nullptr},
      {"claimed by a device", [] { AsmReadMsr64(0x150); AsmWriteMsr64(0x150, 1); }, nullptr},
      {"unknown read", [] { AsmReadMsr64(0x123); }, "#GP: rdmsr of MSR 0x123, which no model implements"},
      {"unknown write", [] { AsmWriteMsr64(0xC0010000u, 1); },
       "#GP: wrmsr of MSR 0xC0010000, which no model implements"},
      {"unknown read-modify-write", [] { AsmMsrOr64(0x1FC, 1); }, "#GP: rdmsr of MSR 0x1FC"},
  };
  for (const Case &C : Cases) {
    BootEndRecord End = Boot(C.Body);
    if (C.Reason == nullptr) {
      EXPECT_EQ(End.Kind, BootEndKind::None) << C.Name << ": " << End.Reason;
    } else {
      EXPECT_EQ(End.Kind, BootEndKind::Fault) << C.Name;
      EXPECT_NE(End.Reason.find(C.Reason), std::string::npos) << C.Name << ": " << End.Reason;
    }
  }
  // A write that faulted changed nothing, and the trace shows the faulting access.
  EXPECT_FALSE(M.cpu().HasMsr(0xC0010000u));
  EXPECT_EQ(M.cpu().Msr(0x3A), 7u);
  Boot([] { AsmReadMsr64(0x124); });
  EXPECT_NE(M.trace().ToText().find("msr.r 00000124 -> 0000000000000000 (unclaimed)"), std::string::npos);
}

TEST(MachineRules, EveryBusAccessCostsVirtualTime) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &Io = M.AddDevice<RegisterFile>("io", 0x10);
  M.router().ClaimIo(0x500, 0x10, &Io);
  // A model with latency of its own takes it inside its handler.
  auto &Slow = M.AddDevice<FunctionDevice>(
      "slow-io", [&M](uint64_t, uint32_t) -> uint64_t { M.clock().Advance(4000); return 0; }, nullptr);
  M.router().ClaimIo(0x600, 0x10, &Slow);
  auto &Mmio = M.AddDevice<RegisterFile>("mmio", 0x1000);
  M.router().ClaimMmio(0xFE000000, 0x1000, &Mmio);
  auto &Function = M.AddDevice<RegisterFile>("function", 0x1000);
  M.router().ClaimPci({0, 3, 0}, &Function);
  struct Case {
    const char *Name;
    std::function<void()> Access;
    uint64_t Ns;
  } Cases[] = {
      {"port read", [] { IoRead8(0x500); }, 1000},
      {"port write", [] { IoWrite32(0x504, 1); }, 1000},
      {"unclaimed port", [] { IoRead16(0x700); }, 1000},
      {"port of a slow device", [] { IoRead8(0x600); }, 5000},
      {"MMIO read", [] { MmioRead32(0xFE000010); }, 100},
      {"MMIO write", [] { MmioWrite64(0xFE000010, 1); }, 100},
      {"unclaimed MMIO", [] { MmioRead32(0xFE100000); }, 100},
      {"configuration window", [] { PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, 3, 0, 0)); }, 100},
      {"configuration window, 64 bits", [] { MmioRead64(PCI_EXPRESS_BASE_ADDRESS + (3u << 15)); }, 100},
      {"configuration through 0xCF8/0xCFC", [] { PciCf8Read32(PCI_EXPRESS_LIB_ADDRESS(0, 3, 0, 0)); }, 2000},
      {"DRAM through the MMIO accessors", [] { MmioRead32(0x100000); }, 0},
  };
  for (const Case &C : Cases) {
    uint64_t Before = M.clock().Now();
    C.Access();
    EXPECT_EQ(M.clock().Now() - Before, C.Ns) << C.Name;
  }
}

TEST(MachineRules, PollBoundsElapseAndDeadlinesLandInsideAnAccess) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &Status = M.AddDevice<RegisterFile>("status", 4);
  M.router().ClaimIo(0x500, 4, &Status);
  // Ready 50 us from now: a bound of 100 reads sees it, a bound of 40 does not.
  M.clock().ScheduleIn(50'000, [&] { Status.Set(0, 1, 1); });
  auto Poll = [](int Bound) {
    for (int I = 0; I < Bound; I++) {
      if (IoRead8(0x500) & 1) return I + 1;
    }
    return 0;
  };
  EXPECT_EQ(Poll(40), 0);
  EXPECT_EQ(Poll(100), 10);  // the 50th microsecond falls inside the 10th read of the second poll
}

TEST(MachineRules, DelaysRunOnTheAcpiPmTimerThroughTheRouter) {
  Machine::Create(BoardProfile::Default());
  // Nobody decodes the ACPI block yet: the delay fails (as on the board) instead of passing silently;
  // the boot ends as a hang that says why.
  BootEndRecord End = Boot([] { MicroSecondDelay(10); });
  EXPECT_EQ(End.Kind, BootEndKind::Hang);
  EXPECT_NE(End.Reason.find("ACPI PM timer at port 0x"), std::string::npos) << End.Reason;
  // A timer that is decoded but stands still fails the same way, in bounded time.
  {
    Machine &Stuck = Machine::Create(BoardProfile::Default());
    PmTimerFixture Timer(Stuck, false);
    End = Boot([] { MicroSecondDelay(10); });
    EXPECT_EQ(End.Kind, BootEndKind::Hang);
    EXPECT_NE(End.Reason.find("port 0x1808 does not count"), std::string::npos) << End.Reason;
    EXPECT_LT(Stuck.clock().Now(), 10'000'000u);
  }
  Machine &Good = Machine::Create(BoardProfile::Default());
  PmTimerFixture Timer(Good);
  for (uint64_t Us : {1ull, 10ull, 1000ull, 6'000'000ull /* longer than the counter's period */}) {
    uint64_t Before = Good.clock().Now();
    MicroSecondDelay(UINTN(Us));
    uint64_t Took = Good.clock().Now() - Before;
    EXPECT_GE(Took, Us * 1000) << Us;
    EXPECT_LE(Took, Us * 1000 + 10'000) << Us;  // a few timer reads on top
  }
  Good.trace().Clear();
  NanoSecondDelay(500);
  EXPECT_NE(Good.trace().ToText().find("pci.r32 00:1f.2 040 -> 00001801\nio.r32 1808 -> "), std::string::npos)
      << Good.trace().ToText();
  UINT64 Start = 1, EndValue = 0;
  EXPECT_EQ(GetPerformanceCounterProperties(&Start, &EndValue), 3'579'545u);
  EXPECT_EQ(EndValue, 0xFFFFFFu);
  EXPECT_EQ(GetTimeInNanoSecond(3'579'545u), 1'000'000'000u);
}

#if defined(__SANITIZE_ADDRESS__)
#define QX_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_POISONING 1
#endif
#endif

TEST(MachineRules, ArenaBlocksOutsideTheirBoundsArePoisoned) {
#ifndef QX_POISONING
  GTEST_SKIP() << "the arena is poisoned only in the sanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Machine::Create(BoardProfile::Default());
  // Inside pages handed out the sanitizer's poisoning stops the access; a
  // whole free page is closed, and the memory guard stops it.
  const char *Poisoned = "use-after-poison";
  const char *FreePage = "a free page of the allocation arena: a use of free memory";
  struct Case {
    const char *Name;
    std::function<void()> Fault;
    const char *Report;
  } Cases[] = {
      {"one byte past a pool block",
       [] {
         volatile uint8_t *P = static_cast<uint8_t *>(HostAllocatePool(13));
         P[13] = 1;
       },
       Poisoned},
      {"the byte before a pool block",
       [] {
         volatile uint8_t *P = static_cast<uint8_t *>(HostAllocatePool(16));
         (void)P[-1];
       },
       Poisoned},
      {"past a large pool block",
       [] {
         volatile uint8_t *P = static_cast<uint8_t *>(HostAllocatePool(0x9000));
         P[0x9000] = 1;
       },
       Poisoned},
      {"a pool block after it was freed",
       [] {
         volatile uint8_t *P = static_cast<uint8_t *>(HostAllocatePool(32));
         HostFreePool((void *)P);
         (void)P[0];
       },
       Poisoned},
      {"pages after they were freed",
       [] {
         volatile uint8_t *P = static_cast<uint8_t *>(HostAllocatePages(2));
         HostFreePages((void *)P, 2);
         P[0x1800] = 1;
       },
       FreePage},
      {"past the last page handed out",
       [] {
         volatile uint8_t *P = static_cast<uint8_t *>(HostAllocatePages(1));
         P[0x1000] = 1;
       },
       FreePage},
  };
  for (const Case &C : Cases) {
    EXPECT_DEATH(C.Fault(), C.Report) << C.Name;
  }
  // Inside the bounds everything is usable, and a block freed and taken again is usable again.
  uint8_t *P = static_cast<uint8_t *>(HostAllocatePool(13));
  memset(P, 1, 13);
  HostFreePool(P);
  uint8_t *Q = static_cast<uint8_t *>(HostAllocatePool(13));
  memset(Q, 2, 13);
  uint8_t *Pages = static_cast<uint8_t *>(HostAllocatePages(3));
  memset(Pages, 3, 3 * 0x1000);
  HostFreePages(Pages, 3);
  Pages = static_cast<uint8_t *>(HostAllocatePages(3));
  memset(Pages, 4, 3 * 0x1000);
  // After a reset the memory of the previous boot is free pages again.
  Machine::Get().Reset(ResetKind::Cold);
  EXPECT_DEATH(Q[0] = 1, FreePage);
#endif
}

// The boot manager's variables around a boot: every BootOrder entry names an
// existing Boot####, the boot that booted BootNext's option leaves no
// BootNext behind, and neither does a boot that reached the platform's boot
// manager (which consumes a BootNext it cannot boot); a boot that never
// reached it (setup, a menu's own boot, an S3 resume) may leave it. A table
// of boots, each broken (or not) on purpose.
TEST(MachineRules, BootOrderNamesOptionsAndBootNextGoesWithItsBoot) {
  struct Case {
    const char *What;
    std::vector<UINT8> Order;
    std::optional<UINT16> NextBefore, Booted;
    bool NextDeleted;
    bool BootManager;
    std::vector<std::string> Violations;
  } Cases[] = {
      {"plain boot", {1, 0, 2, 0}, std::nullopt, 1, false, true, {}},
      {"a number without its option", {1, 0, 9, 0, 2, 0, 9, 0}, std::nullopt, 1, false, true,
       {"BootOrder lists 0009, but no Boot0009 exists"}},
      {"BootNext used and deleted", {1, 0, 2, 0}, 2, 2, true, true, {}},
      {"BootNext used and kept", {1, 0, 2, 0}, 2, 2, false, false,
       {"BootNext 0002 is still set after the boot that booted it"}},
      {"BootNext not used, the boot manager never ran", {1, 0, 2, 0}, 2, 1, false, false, {}},
      {"BootNext naming no option, consumed", {1, 0, 2, 0}, 9, 1, true, true, {}},
      {"BootNext naming no option, kept", {1, 0, 2, 0}, 9, 1, false, true,
       {"BootNext 0009 is still set after a boot through the boot manager"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Machine &M = Machine::Create(BoardProfile::Default());
    VariableStore &Store = M.variables();
    Store.Put(u"Boot0001", gEfiGlobalVariableGuid, 7, {1, 0, 0, 0});
    Store.Put(u"Boot0002", gEfiGlobalVariableGuid, 7, {1, 0, 0, 0});
    Store.Put(u"BootOrder", gEfiGlobalVariableGuid, 7, C.Order);
    if (C.NextBefore) Store.Put(u"BootNext", gEfiGlobalVariableGuid, 7, {UINT8(*C.NextBefore), 0});
    TakeRuleViolations();
    BootVariableWatch Watch(M);
    if (C.BootManager) NoteBootManagerStarted();
    UINT16 Current = *C.Booted;
    Store.SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, 6, sizeof Current, &Current);
    if (C.NextDeleted) Store.SetVariable(u"BootNext", &gEfiGlobalVariableGuid, 0, 0, nullptr);
    Watch.Check();
    EXPECT_EQ(TakeRuleViolations(), C.Violations);
  }
}

// A source still asserted after its SMIs is judged on what it reports: a new
// state is progress; one seen since the source was last quiet is not, so a
// handler that only moves it between states (A, B, A, B) is a storm as well
// as one that changes nothing. The storm is named once and the source is
// not raised again until it goes quiet.
TEST(MachineRules, AnSmiSourceThatRevisitsItsStatesIsAStorm) {
  struct Case {
    const char *Name;
    std::vector<std::string> States;  // what the source reports after each SMI
    size_t StormAt;                   // the call that names it (0: never)
  } Cases[] = {
      {"nothing changes", {"A", "A", "A", "A", "A", "A", "A", "A"}, 6},
      {"two states in turn", {"A", "B", "A", "B", "A", "B", "A", "B"}, 7},
      {"three states in turn", {"A", "B", "C", "A", "B", "C", "A", "B", "C"}, 8},
      {"a new state every time", {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}, 0},
      {"progress between repeats", {"A", "B", "A", "B", "C", "A", "B", "A", "B", "D", "A"}, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SmiStormWatch Watch("the probe");
    size_t NamedAt = 0;
    for (size_t K = 0; K < C.States.size() && NamedAt == 0; K++) {
      if (!Watch.Again(C.States[K])) NamedAt = K + 1;
    }
    EXPECT_EQ(NamedAt, C.StormAt);
    std::vector<std::string> Named = TakeRuleViolations();
    ASSERT_EQ(Named.size(), C.StormAt != 0 ? 1u : 0u);
    if (C.StormAt == 0) continue;
    EXPECT_EQ(Named[0].rfind("SMI storm: the probe still asserted", 0), 0u) << Named[0];
    EXPECT_FALSE(Watch.Again("Z")) << "a storm is not raised again";
    Watch.Quiet();
    EXPECT_TRUE(Watch.Again(C.States[0])) << "quiet: the states seen before count again";
  }
}
