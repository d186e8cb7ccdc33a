// Drawing and presenting a six-item choice dialog, as each key does: each
// iteration is one DOWN in an open dialog (the item list rebuilt, the
// canvas composed and presented).
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>
#include <Testing/UiDxeMachine.h>

#include <Guid/GlobalVariable.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Dialog.h"

#include <FormPanelDialogBenchmarkFont.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void BM_ChoiceRedrawPerKey(benchmark::State &State) {
  Host::UiDxeMachine Ui;
  Ui.StartUiConsoles(FormPanelDialogBenchmarkFont, FormPanelDialogBenchmarkFont_SIZE);
  Host::Console *Con = Ui.Con.get();
  SetupBrowserEntry(Ui.Core->ImageHandle(), Ui.Core->SystemTable());

  static CHAR16 Texts[6][32] = {u"Continue Startup", u"BIOS Setup (F10)", u"Boot Menu (F9)",
                                u"System Information (F1)", u"Diagnostics (F2)", u"Network Boot (F12)"};
  DIALOG_ITEM Records[6];
  DIALOG_ITEM *Items[7];
  for (int K = 0; K < 6; ++K) {
    Records[K] = {Texts[K], UINT64(K)};
    Items[K] = &Records[K];
  }
  Items[6] = nullptr;
  DIALOG_LINE Line = {0, 0, const_cast<CHAR16 *>(u"Choose how to start the computer.")};
  DIALOG_LINE *Lines[] = {&Line, nullptr};

  // One dialog answers many keys: queue them all 1 ms apart, each key
  // redraws; the benchmark measures the whole dialog and divides.
  const UINT64 Keys = 200;
  for (auto _ : State) {
    UINT64 Now = Host::Machine::Get().clock().Now();
    for (UINT64 K = 1; K <= Keys; ++K) Con->QueueKey(Now + K * 1'000'000, K % 10 < 5 ? 0x02 : 0x01, 0);
    Con->QueueKey(Now + (Keys + 1) * 1'000'000, 0x17, 0);
    UINT64 Value;
    Choose(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, Lines, Items, TRUE, TRUE, 0, &Value, FALSE, 0);
  }
  State.SetItemsProcessed(State.iterations() * Keys);
  State.counters["per_key_ms"] = benchmark::Counter(double(State.iterations() * Keys),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChoiceRedrawPerKey)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
