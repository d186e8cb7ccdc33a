// One redraw of an open editor, as every key does: a numeric, a date and an
// ordered list are opened with a run of keys already queued; the time per
// key is the editor's whole loop divided by the keys it took.
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>

#include <Guid/GlobalVariable.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IfrBuilder.h"
#include "Questions.h"

#include <FormQuestionBenchmarkFont.h>

#include <Testing/UiDxeMachine.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using qx::ifr::FormPackageBuilder;
using qx::ifr::Value;

// Even, so the two alternating keys are queued ten times each and steps one way are matched by
// steps back; the closing key makes a run 21 keys.
constexpr int kKeys = 20;

struct Machine;
// One machine for all benchmarks: the browser reads its form sets once per boot.
Machine &Shared();

// The three questions share one 32-byte store without overlap: the numeric takes bytes 0 and 1,
// the date 4 to 7 and the list 8 to 10. The prompt and option ids 3 to 8 index the Words table in
// Machine's constructor, so both must change together.
std::vector<uint8_t> Forms() {
  FormPackageBuilder b;
  EFI_GUID Guid = {0x5d0c3e71, 0x2a94, 0x4b6e, {0x9f, 0x13, 0x60, 0x8a, 0x2c, 0x4e, 0x71, 0xb5}};
  EFI_GUID Store = {0x1b7e2f90, 0xc4d5, 0x4a38, {0x82, 0x6f, 0x3d, 0x91, 0x0e, 0xa7, 0x5c, 0x24}};
  b.BeginFormSet(Guid, 1, 0);
  b.Class(193);
  b.VarStore(Store, 1, 32, "Setup");
  b.BeginForm(1, 2);
  b.Numeric({.Prompt = 3, .VarStoreId = 1, .VarOffset = 0}, {.Width = 2, .Max = 999, .Step = 1});
  b.Date({.Prompt = 4, .VarStoreId = 1, .VarOffset = 4});
  b.BeginOrderedList({.Prompt = 5, .VarStoreId = 1, .VarOffset = 8}, 3);
  b.Option(6, Value::U8(0));
  b.Option(7, Value::U8(1));
  b.Option(8, Value::U8(2));
  // Closes the list, then the form, then the form set, innermost first.
  b.End();
  b.End();
  b.End();
  return b.Package();
}

struct Machine : Host::UiDxeMachine {
  Machine() {
    StartUiConsoles(FormQuestionBenchmarkFont, FormQuestionBenchmarkFont_SIZE);
    SetPlatformLanguage("en-US");
    SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable());
    std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> Texts;
    // Indexed by string id. Entry 0 is a filler, since the loop below starts at id 1.
    const char16_t *Words[] = {u"", u"Main", u"Settings", u"Fan level", u"System date", u"Boot order",
                               u"Disk", u"Network", u"USB"};
    for (EFI_STRING_ID Id = 1; Id < 9; ++Id) Texts[Id] = {{"en-US", Words[Id]}};
    EFI_GUID ListGuid = {0x6a2f91d3, 0x0b7c, 0x4e15, {0xa4, 0x38, 0x2e, 0x5d, 0x97, 0x1c, 0x60, 0x8f}};
    std::vector<UINT8> List = Host::BuildStringPackageList(ListGuid, {"en-US"}, Texts);
    List = Host::WithFormsPackage(std::move(List), Forms());
    EFI_HII_HANDLE Handle = nullptr;
    Hii->Database()->NewPackageList(Hii->Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                    nullptr, &Handle);
    // Comes after the package list is registered, because mFormsets[0] is read straight after and
    // must hold this form set.
    SetupBrowserInitialize(TRUE);
    Form = mFormsets[0]->Forms[0];
    mNav.Form = Form;
    LayoutPage(Form);
    DrawFormPage(Form, 0);
  }
  // Keys due now: kKeys alternating First and Second, then Last.
  void QueueKeys(UINT16 First, UINT16 Second, UINT16 LastScan, CHAR16 LastChar) {
    // One due time for the whole run, so the editor finds the next key waiting and no idle time
    // between keys is measured.
    UINT64 Now = Host::Machine::Get().clock().Now();
    for (int K = 0; K < kKeys; ++K) Con->QueueKey(Now, K % 2 == 0 ? First : Second, 0);
    Con->QueueKey(Now, LastScan, LastChar);
  }
  // Takes the first statement with Opcode, which must be one that Forms() builds. Last has to
  // close the editor, as Activate runs the editor's loop until it ends.
  void Run(benchmark::State &State, UINT8 Opcode, UINT16 First, UINT16 Second, UINT16 LastScan, CHAR16 LastChar) {
    STATEMENT *S = nullptr;
    for (UINT32 K = 0; K < Form->StatementCount && S == nullptr; ++K)
      if (Form->Statements[K]->Opcode == Opcode) S = Form->Statements[K];
    for (auto _ : State) {
      // The queue is filled inside the timed loop, so that small cost is part of the result.
      QueueKeys(First, Second, LastScan, LastChar);
      ClassOf(S->Opcode)->Activate(S);
    }
    // Five iterations of 21 keys report 105 items, which turns the rate into keys per second.
    State.SetItemsProcessed(State.iterations() * (kKeys + 1));
  }
  FORM_RECORD *Form = nullptr;
};

// Built by the first benchmark to call it, before Run enters its timed loop, so the set-up is not
// measured.
Machine &Shared() {
  static Machine *Instance = new Machine();  // kept to the process's end
  return *Instance;
}

void BM_NumericEditorKey(benchmark::State &State) {
  Shared().Run(State, EFI_IFR_NUMERIC_OP, SCAN_UP, SCAN_DOWN, SCAN_NULL, CHAR_CARRIAGE_RETURN);
}
BENCHMARK(BM_NumericEditorKey)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DateEditorKey(benchmark::State &State) {
  Shared().Run(State, EFI_IFR_DATE_OP, SCAN_UP, SCAN_DOWN, SCAN_NULL, CHAR_CARRIAGE_RETURN);
}
BENCHMARK(BM_DateEditorKey)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OrderedListEditorKey(benchmark::State &State) {
  // Down comes first because the cursor opens on the top entry. Esc closes the list, where Enter
  // would switch to move mode.
  Shared().Run(State, EFI_IFR_ORDERED_LIST_OP, SCAN_DOWN, SCAN_UP, SCAN_ESC, 0);
}
BENCHMARK(BM_OrderedListEditorKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
