// Full-frame Blt and PNG capture per frame (not run by CTest).
#include <Console.h>
#include <Machine.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace Host;

namespace {
// Times two whole-frame operations at 1024x768: copying a pixel buffer to video, and encoding the
// screen as a PNG. Each benchmark builds its own Setup before the timed loop, so creating the
// machine, core and console is not counted.
struct Setup {
  Setup() {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Con = std::make_unique<Console>(*Core);
    Con->Gop()->SetMode(Con->Gop(), 2);
    Frame.resize(1024 * 768);
    for (size_t K = 0; K < Frame.size(); ++K) Frame[K] = {UINT8(K), UINT8(K >> 3), UINT8(K >> 7), 0};
  }
  ~Setup() {
    Con.reset();
    Core.reset();
  }
  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<Console> Con;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Frame;
};
}  // namespace

static void FullFrameBlt(benchmark::State &State) {
  Setup S;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = S.Con->Gop();
  for (auto _ : State)
    benchmark::DoNotOptimize(Gop->Blt(Gop, S.Frame.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 1024, 768, 0));
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(FullFrameBlt);

static void PngCapturePerFrame(benchmark::State &State) {
  Setup S;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = S.Con->Gop();
  // Drawn once before the loop, so the timing covers the capture alone, over a patterned picture
  // rather than an empty screen.
  Gop->Blt(Gop, S.Frame.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 1024, 768, 0);
  for (auto _ : State) benchmark::DoNotOptimize(S.Con->CapturePng());
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(PngCapturePerFrame);

BENCHMARK_MAIN();
