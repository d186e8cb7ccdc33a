// The forms fixture's tab form set "Advanced" (class 194): the same store as
// "Main", and a link back to it.
#include "FormsDriverForms.h"
#include "IfrBuilder.h"

#include <FormsDriverStrings.h>

using namespace qx::ifr;

void QxBuildForms(FormPackageBuilder &b) {
  b.BeginFormSet(kQxFormsAdvancedGuid, STR_ADVANCED_TITLE, 0);
  b.Class(194);
  b.VarStore(kQxFormsStoreGuid, QX_FORMS_STORE_ID, QX_FORMS_STORE_SIZE, QX_FORMS_STORE_NAME);
  b.BeginForm(1, STR_ADVANCED_FORM);
  b.Subtitle(STR_ADVANCED_FORM);
  b.Ref({.Prompt = STR_ADVANCED_LINK}, 1, 0, kQxFormsMainGuid);
  b.BeginDisableIf();
  b.True();
  b.Numeric({.Prompt = STR_HIDDEN, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 2}, {.Width = 1, .Max = 9, .Step = 1});
  b.End();
  b.End();
  b.End();
}
