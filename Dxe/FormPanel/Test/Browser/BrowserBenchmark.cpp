// Loading form sets of the size of the setup forms (four tab form sets of
// ten forms of 40 statements: one-of questions with their options,
// checkboxes, numerics, links, texts, nested conditions), and laying out,
// drawing and presenting a 40-statement page as each key of the main loop
// does.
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

#include "FormBrowser.h"
#include "BrowserBenchmarkSteps.h"
#include "IfrBuilder.h"

#include <FormBrowserBenchmarkFont.h>

#include <Testing/UiDxeMachine.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using qx::ifr::FormPackageBuilder;
using qx::ifr::Value;

// Each form gets 40 passes of the statement loop, so the four sets hold 4 * 10 * 40 = 1600 passes.
// A pass may emit several opcodes, because conditions and options come on top.
constexpr int kFormSets = 4;
constexpr int kForms = 10;
constexpr int kStatements = 40;

// Index goes into the last byte of both GUIDs, so neither the form sets nor their stores coincide.
std::vector<uint8_t> SetupSizedFormSet(int Index) {
  FormPackageBuilder b;
  EFI_GUID Guid = {0x7e51a2c0, 0x4b3d, 0x4f8e, {0x91, 0x2a, 0x5c, 0x60, 0x0d, 0x3b, 0x8e, UINT8(Index)}};
  EFI_GUID Store = {0x0c9d4e2b, 0x6a17, 0x4d53, {0xb8, 0x44, 0x1f, 0x72, 0x9e, 0x05, 0xa3, UINT8(Index)}};
  b.BeginFormSet(Guid, 1, 0);
  // The class opcode is required: the browser does not list a form set without one.
  b.Class(Index == 0 ? 193 : Index == 1 ? 194 : Index == 2 ? 200 : 201);
  // Offset runs on across the forms. A form holds five each of one-ofs (1 byte), checkboxes (1)
  // and numerics (2), which is 20 bytes, so ten forms use 200 of the 1024.
  b.VarStore(Store, 1, 1024, "Setup");
  uint16_t Offset = 0;
  for (int F = 1; F <= kForms; ++F) {
    b.BeginForm(EFI_FORM_ID(F), 2);
    for (int S = 0; S < kStatements; ++S) {
      switch (S % 8) {
        case 0:
          b.Subtitle(3);
          break;
        case 1:
          b.Text(4, 0, 5);
          break;
        case 2:
          // Links each form to the next and wraps at the end: form 3 goes to 4, and form 10 to 10
          // % 10 + 1 = 1.
          b.Ref({.Prompt = 6, .Help = 7}, EFI_FORM_ID(F % kForms + 1));
          break;
        case 3:
          b.BeginOneOf({.Prompt = 8, .Help = 7, .VarStoreId = 1, .VarOffset = Offset++}, {.Width = 1});
          b.Option(9, Value::U8(0));
          b.Option(10, Value::U8(1));
          b.Option(11, Value::U8(2));
          b.End();
          break;
        case 4:
          // The expression is postfix and must precede the checkbox it governs: NOT inverts the
          // comparison, so the checkbox is hidden unless the question equals 1.
          b.BeginSuppressIf();
          b.EqIdVal(EFI_QUESTION_ID(0x8000), 1);
          b.Not();
          b.Checkbox({.Prompt = 12, .Help = 7, .VarStoreId = 1, .VarOffset = Offset++});
          b.End();
          break;
        // 999 needs two bytes, so Offset moves by 2 after the call. In the first form the one-of
        // takes byte 0, the checkbox 1 and the numeric 2 and 3.
        case 5:
          b.Numeric({.Prompt = 13, .VarStoreId = 1, .VarOffset = Offset}, {.Width = 2, .Max = 999, .Step = 1});
          Offset += 2;
          break;
        case 6:
          b.BeginGrayOutIf();
          b.EqIdVal(EFI_QUESTION_ID(0x8001), 0);
          b.Text(14);
          b.End();
          break;
        default:
          b.Ref({.Prompt = 15, .Help = 7}, 1);
          break;
      }
    }
    b.End();
  }
  b.End();
  return b.Package();
}

struct Machine : Host::UiDxeMachine {
  Machine() {
    StartUiConsoles(FormBrowserBenchmarkFont, FormBrowserBenchmarkFont_SIZE);
    SetPlatformLanguage("en-US");
    SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable());
    std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> Texts;
    const char16_t *Words[] = {u"", u"Setup Page", u"Settings", u"Group heading", u"Firmware revision",
                               u"01.02.03", u"Next page", u"Help for this setting", u"Boot mode", u"Legacy",
                               u"UEFI", u"Both", u"Enable the device", u"Timeout in seconds", u"Locked value",
                               u"First page"};
    // String ids are the indexes into Words. Entry 0 only fills the place of id 0, which the form
    // sets pass where they have no string.
    for (EFI_STRING_ID Id = 1; Id < 16; ++Id) Texts[Id] = {{"en-US", Words[Id]}};
    for (int K = 0; K < kFormSets; ++K) {
      EFI_GUID ListGuid = {0x3f0e8c12, 0x95ab, 0x4c71, {0x86, 0x2d, 0x4e, 0x11, 0x7a, 0xc9, 0x50, UINT8(K)}};
      std::vector<UINT8> List = Host::BuildStringPackageList(ListGuid, {"en-US"}, Texts);
      List = Host::WithFormsPackage(std::move(List), SetupSizedFormSet(K));
      EFI_HII_HANDLE Handle = nullptr;
      // No driver handle is given, so these sets have no config access and the load timing
      // includes no driver's extraction.
      Hii->Database()->NewPackageList(Hii->Database(),
                                      reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                                      &Handle);
    }
  }
};

void BM_LoadAllFormsets(benchmark::State &State) {
  Machine M;
  MeasureLoadAllFormsets(State);
}
BENCHMARK(BM_LoadAllFormsets)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LayoutAndPresentPage(benchmark::State &State) {
  Machine M;
  // This must run before the next line, which reads the loaded form sets.
  SetupBrowserInitialize(TRUE);
  // Sets are listed last installed first, so this is the one built with index 3. All four have the
  // same statements, so the choice does not change the load.
  FORM_RECORD *Form = mFormsets[0]->Forms[0];
  MeasureLayoutAndPresent(State, Form);
}
BENCHMARK(BM_LayoutAndPresentPage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
