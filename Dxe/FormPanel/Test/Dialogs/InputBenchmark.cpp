// The input dialogs' work per key: a character typed into InputText (the
// field rebuilt, the canvas composed, the field's rows presented) and a
// DOWN in the open 30-item drop-down (its rows rebuilt and presented).
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "InputDialog.h"

#include <FormPanelInputBenchmarkFont.h>

#include <Testing/UiDxeMachine.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Machine : Host::UiDxeMachine {
  Machine() {
    StartUiConsoles(FormPanelInputBenchmarkFont, FormPanelInputBenchmarkFont_SIZE);
    SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable());
  }
};

// One machine for both: the module's state lives for the process.
Machine &Shared() {
  // Never deleted, so no machine destructor runs at process exit.
  static Machine *M = new Machine();
  return *M;
}

constexpr UINT64 kMs = 1'000'000;
constexpr UINT64 kKeys = 100;

void BM_InputTextPerCharacter(benchmark::State &State) {
  Machine &M = Shared();
  DIALOG_LINE Line = {0, 0, const_cast<CHAR16 *>(u"Enter the asset tag of this computer.")};
  DIALOG_LINE *Lines[] = {&Line, nullptr};
  for (auto _ : State) {
    // Read again in each pass, since the last dialog moved the machine's clock on. The keys are
    // queued first because InputText returns only once a key ends it: K = 1 is a 'b' at 2 ms, K =
    // 100 a 'w' at 200 ms.
    UINT64 Now = M.Now();
    for (UINT64 K = 1; K <= kKeys; ++K) M.Con->QueueKey(Now + K * 2 * kMs, 0, CHAR16(u'a' + K % 26));
    // ESC at 202 ms aborts the input and leaves Text null, so there is no answer to free.
    M.Con->QueueKey(Now + (kKeys + 1) * 2 * kMs, 0x17, 0);
    UINT16 Length;
    CHAR16 *Text;
    InputText(const_cast<CHAR16 *>(u"Asset Tag"), nullptr, Lines, FALSE, 0, &Length, &Text);
  }
  // An inverted rate is time over count: 3 iterations of 100 keys divide by 300. Opening the
  // dialog and the ESC are in the time but not in the count.
  State.counters["per_key_ms"] = benchmark::Counter(double(State.iterations() * kKeys),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InputTextPerCharacter)->Unit(benchmark::kMillisecond)->Iterations(3);

// Empty but not null: without a callback the list would leave Selected as it was.
VOID EFIAPI Chosen(UINT64) {}

void BM_DropDownPerDown(benchmark::State &State) {
  Machine &M = Shared();
  std::vector<std::u16string> Texts;
  for (int K = 0; K < 30; ++K) {
    std::string Ascii = "Layout " + std::to_string(K + 1);
    Texts.emplace_back(Ascii.begin(), Ascii.end());
  }
  std::vector<DIALOG_ITEM> Records;
  std::vector<DIALOG_ITEM *> Items;
  for (int K = 0; K < 30; ++K) Records.push_back({Texts[K].data(), UINT64(K)});
  // Taken once Records has stopped growing, because push_back may move its elements.
  for (auto &R : Records) Items.push_back(&R);
  Items.push_back(nullptr);
  LIST_CONTROL Control = {const_cast<CHAR16 *>(u"Keyboard layout"), Items.data(), 0, Chosen};
  LIST_CONTROL *List = &Control;
  for (auto _ : State) {
    Control.Selected = 0;
    UINT64 Now = M.Now();
    M.Con->QueueKey(Now + 2 * kMs, 0, 0x09);
    // K = 1 to 24 go DOWN to index 24, past the 20 rows shown, so the window scrolls; 25 to 49 go
    // UP, and 50 turns DOWN again.
    for (UINT64 K = 1; K <= kKeys; ++K) M.Con->QueueKey(Now + (K + 1) * 2 * kMs, K % 50 < 25 ? 0x02 : 0x01, 0);
    // The first ESC closes the list, the second ends the dialog.
    M.Con->QueueKey(Now + (kKeys + 2) * 2 * kMs, 0x17, 0);
    M.Con->QueueKey(Now + (kKeys + 3) * 2 * kMs, 0x17, 0);
    UINT16 Length;
    CHAR16 *Text;
    InputTextWithList(nullptr, nullptr, nullptr, FALSE, 0, &List, &Length, &Text);
  }
  State.counters["per_key_ms"] = benchmark::Counter(double(State.iterations() * kKeys),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DropDownPerDown)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
