// What the browser benchmarks measure over synthetic form sets and over the
// setup's own: loading every form set installed in the HII database, as the
// browser does when it starts (counted by form sets and statements), and
// laying out and presenting one page. The caller's machine installs them.
#pragma once
#include "FormBrowser.h"

#include <benchmark/benchmark.h>

inline void MeasureLoadAllFormsets(benchmark::State &State) {
  UINT32 Statements = 0;
  for (auto _ : State) {
    FreeAllFormsets();
    LoadAllFormsets();
    Statements = 0;
    for (UINT16 K = 0; K < mFormsetCount; ++K)
      for (UINT16 F = 0; F < mFormsets[K]->FormCount; ++F) Statements += mFormsets[K]->Forms[F]->StatementCount;
  }
  State.counters["form_sets"] = mFormsetCount;
  State.counters["statements"] = Statements;
  FreeAllFormsets();
}

inline void MeasureLayoutAndPresent(benchmark::State &State, FORM_RECORD *Form) {
  mNav.Form = Form;
  for (auto _ : State) {
    LayoutPage(Form);
    DrawFormPage(Form, 0);
    PresentWholeScreen();
  }
  State.counters["statements"] = Form->StatementCount;
}
