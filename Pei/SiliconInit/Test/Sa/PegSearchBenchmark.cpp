// What the Gen3 preset search costs in host time on the link model: nine
// presets with the second pass on an x16 link, searched on every boot.
// Counters: virtual time the error counters ran, per boot.
#include "PegBench.h"

#include <benchmark/benchmark.h>

namespace {

void NinePresetSearchWithSecondPass(benchmark::State &State) {
  Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
  M.trace().EnableAll(false);
  PegBench::Bench B(M, *Host::FindBoard("default"));
  Host::PegPolicySettings Peg = Host::PegSearchPolicy(B.Board.Sa.PegPolicy);
  Peg.Equalization |= 1u << 29;   // nine presets
  Peg.Options |= 1;               // second pass
  std::vector<uint8_t> Table = B.Table(Peg);
  uint64_t Counting = 0;
  for (auto _ : State) {
    M.Reset(Host::ResetKind::PowerOn);
    M.trace().Clear();
    std::vector<uint8_t> Data = B.RunPegInit(Table, nullptr);
    benchmark::DoNotOptimize(Data);
    Counting += B.Sa.Peg->CountingNs();
  }
  State.counters["counting_ms"] = benchmark::Counter(double(Counting) / 1e6 / double(State.iterations()));
}
BENCHMARK(NinePresetSearchWithSecondPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
