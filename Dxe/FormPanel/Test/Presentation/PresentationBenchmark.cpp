// A full-screen compose and present: page background, menu bar with tabs,
// form area, help strip, then the present with the cursor blended in (not
// run by CTest).
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <Services/SetupUiStrings.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FormPanel.h"

#include <FormPanelPresentationBenchmarkFont.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times a full screen redraw, once with composing and once with the present alone, so the gap
// between the two results is the cost of composing. Both benchmarks run on one shared Setup, whose
// constructor binds the service globals, installs font and strings, points the module at four tabs
// and only then builds the screen.
struct Setup {
  Setup() {
    Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    Con = std::make_unique<Host::Console>(*Core);
    Host::InstallGlyphFont(*Core, std::vector<uint8_t>(FormPanelPresentationBenchmarkFont,
                                                       FormPanelPresentationBenchmarkFont +
                                                           FormPanelPresentationBenchmarkFont_SIZE));
    BuildGlyphIndex();
    Host::InstallSetupUiStrings(*Core);
    LoadUiStrings();
    for (int K = 0; K < 4; ++K) {
      // Zeroed first, so that fields other than the title read as zero or null.
      std::memset(&FormSets[K], 0, sizeof(FORMSET_RECORD));
      FormSets[K].Title.Text = const_cast<CHAR16 *>(Titles[K]);
      Tabs[K] = &FormSets[K];
    }
    // The module keeps a pointer into this object, so the Setup must outlive every draw of the tab
    // bar.
    mTabFormsets = Tabs;
    mTabCount = 4;
    InitScreen();
    mPointerEvent.X = 512;
    mPointerEvent.Y = 384;
    mPointerEvent.CursorShown = TRUE;
  }
  ~Setup() {
    // Teardown runs against construction order: the console and HII database were built on the
    // core, so they go before it.
    FreeScreen();
    Con.reset();
    Hii.reset();
    Core.reset();
  }
  std::unique_ptr<Host::DxeCore> Core;
  std::unique_ptr<Host::HiiDatabase> Hii;
  std::unique_ptr<Host::Console> Con;
  FORMSET_RECORD FormSets[4];
  FORMSET_RECORD *Tabs[4];
  // The default initializer runs before the constructor body, so the titles are ready when the
  // loop there reads them.
  const CHAR16 *Titles[4] = {u"Main", u"Security", u"Advanced", u"UEFI Drivers"};
};

// One machine for every benchmark: the module keeps its state (font index,
// screen) for the life of the process, as the driver does.
Setup &Shared() {
  static Setup *S = new Setup();
  return *S;
}

}  // namespace

static void ComposeAndPresentFullScreen(benchmark::State &State) {
  Setup &S = Shared();
  for (auto _ : State) {
    // The page background goes first because the copies and draws after it overwrite parts of it.
    CopyImage(&mScreen->Screen, &mScreen->PageBackground, 0, 0);
    DrawTabBar(S.Tabs[0], S.Tabs[1]);
    CopyImage(&mScreen->Screen, &mScreen->FormAreaSaved, FORM_AREA_Y, FORM_AREA_X);
    DrawButton(&mScreen->BackButton, FALSE);
    CopyImage(&mScreen->Screen, &mScreen->ScrollColumnSaved, SCROLL_BAR_Y, SCROLL_BAR_X);
    DrawButton(&mScreen->HelpButton, FALSE);
    benchmark::DoNotOptimize(PresentWholeScreen());
  }
  // One item is one screen, so the reported item rate reads as screens per second.
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(ComposeAndPresentFullScreen)->Unit(benchmark::kMillisecond);

static void PresentFullScreenOnly(benchmark::State &State) {
  // Builds the screen outside the timed loop, which also lets this benchmark run alone under a
  // filter.
  Shared();
  for (auto _ : State) benchmark::DoNotOptimize(PresentWholeScreen());
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(PresentFullScreenOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
