// Drawing and presenting a six-item choice dialog, as each key does.
#include "DialogFixture.h"

#include <benchmark/benchmark.h>

namespace {

struct Bench : DialogTest {
  void TestBody() override {}
};

void BM_DrawSixItemChoice(benchmark::State &State) {
  Bench B;
  B.SetUp();
  B.Start();
  Lines Text({u"Choose how to start the computer."});
  Items Six({u"Continue Startup", u"BIOS Setup (F10)", u"Boot Menu (F9)", u"System Information (F1)",
             u"Diagnostics (F2)", u"Network Boot (F12)"});
  UINT64 Value;
  // Each iteration: one DOWN (a redraw of the list and a full present), the
  // dialog opened once beforehand; ESC ends it after the last iteration.
  UINT64 Frames = 0;
  for (auto _ : State) {
    B.Key(0, 0x02);
    B.Esc(0);
    Choose(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, Text.List(), Six.List(), TRUE, FALSE, 0, &Value, FALSE, 0);
    ++Frames;
  }
  State.counters["dialogs"] = double(Frames);
  B.TearDown();
}
BENCHMARK(BM_DrawSixItemChoice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
