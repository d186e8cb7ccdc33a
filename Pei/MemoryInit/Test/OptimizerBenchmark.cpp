// What the optimizer costs on the DRAM model: OptimizeParameters over a
// two-parameter checkerboard grid (write equalization by write drive, two
// margin tests, the power term), and the DRAM termination step on a two-DIMM
// fixture. Each runs on a context trained through the basic read timing.
#include "MemoryInitFixture.h"

#include "Optimizer.h"
#include "StepFunctions.h"

#include <Library/IoLib.h>
#include <Register/HpetRegs.h>

#include <benchmark/benchmark.h>

#include <functional>

namespace {

std::function<void(MEMORY_INIT_CONTEXT *)> gProbe;
UINT32 RunProbe(MEMORY_INIT_CONTEXT *C) {
  if (gProbe) gProbe(C);
  return MRC_POLL_TIMEOUT;   // ends the walk here
}

class TrainedBoot : public MemoryInitFixture {
public:
  using MemoryInitFixture::Mem;
  void TestBody() override {}
  // Trains through 0xDD2F on Dimms, then runs Probe on the context.
  void Run(std::vector<std::pair<uint8_t, Host::SpdImage>> Dimms, std::function<void(MEMORY_INIT_CONTEXT *)> Probe) {
    SetUp();
    if (!Dimms.empty()) BootWithDimms(std::move(Dimms));
    MemoryInitFixture::Run([] { MmioWrite32(AddressMap::kHpetBase + HpetRegs::kGeneralConfig, HpetRegs::kEnable); });
    std::vector<MEMORY_INIT_STEP> Table;
    for (UINTN Index = 0; Index < MEMORY_INIT_STEP_COUNT; Index++) {
      Table.push_back(gMemoryInitStepTable[Index]);
      if (gMemoryInitStepTable[Index].PostCode == 0xDD2F) break;
    }
    Table.push_back({RunProbe, 0xDDF0, 75, 1, STEP_FLOW_COLD | STEP_PASS0 | STEP_PASS1, 255});
    gProbe = std::move(Probe);
    SetTrainingStepTable(Table.data(), Table.size());
    RunMemoryInit();
    SetTrainingStepTable(nullptr, 0);
    gProbe = nullptr;
    TearDown();
  }
};

void BM_OptimizeCheckerboard(benchmark::State &State) {
  TrainedBoot Boot;
  uint64_t Runs = 0;
  Boot.Run({}, [&](MEMORY_INIT_CONTEXT *C) {
    Host::DramEyeModel &Eye = Boot.Mem->Controller->Eye;
    static const UINT8 Params[2] = {OptWriteEqualization, OptWriteDrive};
    static const UINT8 Tests[2] = {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING};
    static const UINT8 Scales[3] = {1, 2, 1};
    uint64_t Before = Eye.Runs;
    for (auto _ : State) {
      State.PauseTiming();
      INT8 Start[2] = {5, -4}, Stop[2] = {10, 3};   // 6 x 8 points, half of them measured
      OPT_RESULT Result;
      State.ResumeTiming();
      OPT_REQUEST Request = {3, 0xF, Params, 2, 0, Tests, 2, Scales, NULL, Start, Stop, 13, FALSE, 0, 0};
      OptimizeParameters(C, &Result, &Request);
      benchmark::DoNotOptimize(Result);
    }
    Runs = (Eye.Runs - Before) / State.iterations();
  });
  State.counters["test_runs_per_call"] = double(Runs);
}
BENCHMARK(BM_OptimizeCheckerboard)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TrainDimmTerminationTwoDimms(benchmark::State &State) {
  TrainedBoot Boot;
  UINT32 Status = 0;
  Boot.Run({{0x50, Host::MakeDdr4Spd()}, {0x51, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()},
            {0x53, Host::MakeDdr4Spd()}},
           [&](MEMORY_INIT_CONTEXT *C) {
             for (auto _ : State) Status = TrainDimmTermination(C);
           });
  if (Status != MRC_SUCCESS) State.SkipWithError("the termination step failed");
}
BENCHMARK(BM_TrainDimmTerminationTwoDimms)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
