// What a cold boot's training costs: the engine walks the real step table,
// every step the policy enables; every row is wrapped to count, per step, the
// test-engine runs, the controller register accesses, and the virtual and
// host time it took. The benchmark's counters are the whole walk's; the
// per-step table is printed once per run. Argument 0 walks on the unit
// fixture's DRAM model and policy (the sweeps vetoed, as the unit tests do),
// argument 1 every step on the default board's memory half (its DRAM model
// with the electrical eye, and its policy), as a boot of the simulator trains.
// The trace folds the test-engine loops, as the simulator's does.
#include "MemoryInitFixture.h"

#include "Engine/StepFunctions.h"

#include <Boards/Board.h>
#include <Devices/Memory/MemoryBoard.h>

#include <Library/IoLib.h>
#include <Register/HpetRegs.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace {

struct StepCost {
  uint64_t Calls = 0, Runs = 0, Accesses = 0, VirtualNs = 0, HostNs = 0;
};
std::map<uint16_t, StepCost> gCosts;
// The last row that ran and its status.
uint16_t gLastCode = 0;
UINT32 gLastStatus = 0;
Host::MemoryControllerModel *gController = nullptr;

template <size_t I> UINT32 Wrapped(MEMORY_INIT_CONTEXT *Context) {
  const MEMORY_INIT_STEP &Row = gMemoryInitStepTable[I];
  uint64_t Runs = gController->Eye.Runs, Accesses = gController->WindowReads + gController->WindowWrites;
  uint64_t Virtual = Host::Machine::Get().clock().Now();
  auto Host0 = std::chrono::steady_clock::now();
  UINT32 Status = Row.Function(Context);
  gLastCode = Row.PostCode;
  gLastStatus = Status;
  StepCost &C = gCosts[Row.PostCode];
  C.Calls++;
  C.Runs += gController->Eye.Runs - Runs;
  C.Accesses += gController->WindowReads + gController->WindowWrites - Accesses;
  C.VirtualNs += Host::Machine::Get().clock().Now() - Virtual;
  C.HostNs += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Host0).count());
  return Status;
}

template <size_t... I> std::vector<MEMORY_INIT_STEP> WrappedTable(std::index_sequence<I...>) {
  std::vector<MEMORY_INIT_STEP> Table(gMemoryInitStepTable, gMemoryInitStepTable + MEMORY_INIT_STEP_COUNT);
  ((Table[I].Function = Wrapped<I>), ...);
  return Table;
}

class ColdBoot : public MemoryInitFixture {
public:
  void TestBody() override {}
  void Start(bool Board) {
    SetUp();
    if (Board) {
      // The default board's memory half on this machine: its DIMMs, DRAM model and policy.
      Mem.reset();
      Boot(Host::HubProfile::Named("default"));
      Bus = &Host::InstallSmbus(*M);
      mBoard = &Host::InstallMemoryBoard(*M, *H, Host::FindBoard("default")->Memory);
    }
    // On the board every step its policy enables runs (no veto); the unit
    // fixture keeps its veto of the sweeps (its own policy has no board's
    // termination to sweep from).
    if (Board) Host::SetMemoryStepVeto(nullptr);
    M->trace().SetFoldLoops(true);
    // The event timer runs, as the hub's pre-memory step leaves it on the boards.
    Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
    // As in the simulator: the bounded waits' polls of the timer's counter stay out of the trace.
    for (UINT32 Page = 0; Page < AddressMap::kHpetPageCount; ++Page) {
      Host::Machine::Get().trace().Exclude(Host::TraceKind::Mmio, AddressMap::HpetPage(Page) + HpetRegs::kMainCounter,
                                           AddressMap::HpetPage(Page) + HpetRegs::kMainCounterHigh + 3);
    }
    // As on the boards: writes land only in the clock write leveling finds.
    Controller().Eye.WriteCycles = true;
  }
  void Stop() {
    mBoard = nullptr;
    TearDown();
  }
  Host::MemoryControllerModel &Controller() { return mBoard != nullptr ? *mBoard->Models().Controller : *Mem->Controller; }
  EFI_STATUS Train(const std::vector<MEMORY_INIT_STEP> &Table) {
    gController = &Controller();
    SetTrainingStepTable(Table.data(), Table.size());
    EFI_STATUS Status = EFI_ABORTED;
    if (mBoard != nullptr) {
      PolicyBytes = mBoard->PolicyTable();
      Core->SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
      InstallPolicy(PolicyBytes);
      Run([&] { Status = MemoryInitMain(nullptr); });
    } else {
      Status = RunMemoryInit();
    }
    SetTrainingStepTable(nullptr, 0);
    return Status;
  }

private:
  Host::MemoryBoard *mBoard = nullptr;
};

void BM_ColdBootTraining(benchmark::State &State) {
  std::vector<MEMORY_INIT_STEP> Table = WrappedTable(std::make_index_sequence<MEMORY_INIT_STEP_COUNT>{});
  bool Board = State.range(0) != 0;
  bool Failed = false;
  uint64_t Runs = 0, Accesses = 0, VirtualNs = 0;
  for (auto _ : State) {
    State.PauseTiming();
    gCosts.clear();
    ColdBoot Boot;
    Boot.Start(Board);
    State.ResumeTiming();
    EFI_STATUS Status = Boot.Train(Table);
    State.PauseTiming();
    Failed = Failed || EFI_ERROR(Status);
    Runs = Accesses = VirtualNs = 0;
    for (const auto &[Code, C] : gCosts) {
      Runs += C.Runs;
      Accesses += C.Accesses;
      VirtualNs += C.VirtualNs;
    }
    Boot.Stop();
    State.ResumeTiming();
  }
  State.counters["test_runs"] = double(Runs);
  State.counters["register_accesses"] = double(Accesses);
  State.counters["virtual_ms"] = double(VirtualNs) / 1e6;
  std::printf("%s\n", Board ? "the default board's memory half" : "the unit fixture's DRAM model");
  std::printf("%-8s %6s %10s %12s %12s %12s\n", "step", "calls", "test runs", "accesses", "virtual us", "host us");
  for (const auto &[Code, C] : gCosts) {
    if (C.Runs == 0 && C.Accesses < 1000) continue;
    std::printf("0x%04X   %6llu %10llu %12llu %12.1f %12.1f\n", Code, (unsigned long long)C.Calls,
                (unsigned long long)C.Runs, (unsigned long long)C.Accesses, double(C.VirtualNs) / 1e3,
                double(C.HostNs) / 1e3);
  }
  if (Failed) {
    std::printf("the walk ended at 0x%04X with status %u\n", gLastCode, gLastStatus);
    State.SkipWithError("the cold boot did not train (the table shows the steps that ran)");
  }
}
BENCHMARK(BM_ColdBootTraining)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
