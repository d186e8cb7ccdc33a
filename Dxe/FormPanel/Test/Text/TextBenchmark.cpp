// Rendering a 60-character line (glyph run and factor-4 picture), the work
// a statement does when its text changes.
#include <Console.h>
#include <DxeCore.h>
#include <Machine.h>

#include <Library/UefiBootServicesTableLib.h>

#include <FormPanelBenchmarkFont.h>

#include "TextRender.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

void RenderSixtyCharacterLine(benchmark::State &State) {
  Host::Machine::Create(Host::BoardProfile::Default());
  auto Core = std::make_unique<Host::DxeCore>();
  gST = Core->SystemTable();
  gBS = Core->BootServices();
  Host::InstallGlyphFont(*Core, std::vector<uint8_t>(FormPanelBenchmarkFont,
                                                     FormPanelBenchmarkFont + FormPanelBenchmarkFont_SIZE));
  std::u16string Text = u"Boot order: USB drive, network adapter, internal disk (SATA)";
  Text.resize(60, u'.');
  STRING_IMAGE Image = {};
  Image.Text = Text.data();
  UINT32 Fg = 0xFF000000, Bg = 0x00FFFFFF;
  for (auto _ : State) {
    ResetStringImage(&Image);  // a changed text: laid out and rendered again
    RenderStringImage(&Image, &Fg, &Bg, nullptr, FALSE, 4);
    benchmark::DoNotOptimize(Image.Image.Pixels);
  }
  State.counters["width"] = Image.Image.Width;
  Image.Text = nullptr;
  ResetStringImage(&Image);
  gBS = nullptr;
  gST = nullptr;
}
BENCHMARK(RenderSixtyCharacterLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
