// Not run by CTest: a whole cold boot of each known board (memory training
// with every step the board's policy enables, the memory test, the results
// record, DXE and SMM), no state kept between iterations so every boot
// trains. Run it pinned to one core (taskset -c N) for the one-core figure;
// peak_rss_mb is the process's largest resident set so far.
#include "Simulator.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Host;

namespace {

void ColdBoot(benchmark::State &State, const char *Board) {
  const std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("qx-cold-boot-bench-" + std::to_string(getpid()));
  for (auto _ : State) {
    std::filesystem::remove_all(Folder);
    SimulatorOptions Options;
    Options.Images = QX_IMAGE_DIR;
    Options.Board = Board;
    Options.Out = Folder / "out";
    SimulatorResult Result = RunSimulator(Options);
    if (Result.Boots.size() != 1 || !Result.Boots[0].DxeRan) State.SkipWithError("the cold boot did not reach DXE");
  }
  std::filesystem::remove_all(Folder);
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  State.counters["peak_rss_mb"] = double(Usage.ru_maxrss) / 1024;
}

}  // namespace

BENCHMARK_CAPTURE(ColdBoot, Default, "default")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(ColdBoot, LowPower, "lowpower")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
