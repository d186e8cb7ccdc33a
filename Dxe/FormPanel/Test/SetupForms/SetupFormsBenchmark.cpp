// The setup's own form sets in the browser: loading all four (with the
// strings package of 15 languages) and laying out, drawing and presenting
// "Port Options", the longest form (671 questions, 584 of them serial
// resource instances); and string lookups in a language other than the first.
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>

#include <Guid/GlobalVariable.h>
#include <Guid/SetupFormsets.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FormBrowser.h"
#include "BrowserBenchmarkSteps.h"

#include "SetupFormPackages.h"

#include <SetupFormsBenchmarkFont.h>

#include <Testing/UiDxeMachine.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Machine : Host::UiDxeMachine {
  Machine() {
    StartUiConsoles(SetupFormsBenchmarkFont, SetupFormsBenchmarkFont_SIZE);
    SetPlatformLanguage("en-US");
    SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable());
    for (const SetupFormBlob &Blob : kSetupFormBlobs) {
      std::vector<UINT8> List = SetupFormPackageList(Blob);
      EFI_HII_HANDLE Handle = nullptr;
      Hii->Database()->NewPackageList(Hii->Database(),
                                      reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                                      &Handle);
      Handles.push_back(Handle);
    }
  }
  std::vector<EFI_HII_HANDLE> Handles;
};

void BM_LoadAllFormsets(benchmark::State &State) {
  Machine M;
  MeasureLoadAllFormsets(State);
}
BENCHMARK(BM_LoadAllFormsets)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LayoutPortOptions(benchmark::State &State) {
  Machine M;
  SetupBrowserInitialize(TRUE);
  FORM_RECORD *Form = nullptr;
  for (UINT16 K = 0; K < mFormsetCount; ++K)
    if (CompareGuid(&mFormsets[K]->FormSetGuid, &gSetupAdvancedFormsetGuid))
      for (UINT16 F = 0; F < mFormsets[K]->FormCount; ++F)
        if (mFormsets[K]->Forms[F]->FormId == 7) Form = mFormsets[K]->Forms[F];
  if (Form == nullptr) {
    State.SkipWithError("no Port Options form");
    return;
  }
  MeasureLayoutAndPresent(State, Form);
}
BENCHMARK(BM_LayoutPortOptions)->Unit(benchmark::kMillisecond)->Iterations(5);

// 200 lookups in Traditional Chinese, the 14th of the 15 packages.
void BM_StringLookups(benchmark::State &State) {
  Machine M;
  EFI_HII_STRING_PROTOCOL *Strings = M.Hii->Strings();
  CHAR16 Text[512];
  for (auto _ : State) {
    for (EFI_STRING_ID Id = 2; Id < 202; ++Id) {
      UINTN Size = sizeof(Text);
      benchmark::DoNotOptimize(Strings->GetString(Strings, "zh-TW", M.Handles[2], Id, Text, &Size, nullptr));
    }
  }
}
BENCHMARK(BM_StringLookups)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
