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

// One machine for every run of the benchmark: the glyph index is built once
// per image from the font it finds, and would outlive a second machine's pool.
struct FontMachine {
  FontMachine() {
    Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    Host::InstallGlyphFont(*Core, std::vector<uint8_t>(FormPanelBenchmarkFont,
                                                       FormPanelBenchmarkFont + FormPanelBenchmarkFont_SIZE));
  }
  std::unique_ptr<Host::DxeCore> Core;
};

void RenderSixtyCharacterLine(benchmark::State &State) {
  static FontMachine Shared;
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
}
BENCHMARK(RenderSixtyCharacterLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
