// The forms fixture's tab form set "Main" (class 193): every statement kind,
// nested conditions, a 33-byte link to the other form set, a long form, and
// hidden numerics under DISABLE_IF TRUE ending each form.
#include "FormsDriverForms.h"
#include "IfrBuilder.h"

#include <FormsDriverStrings.h>

using namespace qx::ifr;

namespace {

// Emits three forms over one 32-byte store through a builder whose Begin and End calls nest, so
// the order of calls is the layout. The helper here gives each form a numeric behind a condition
// that is constantly true; its End closes that condition only, and the caller still has to end the
// form.
void HiddenTail(FormPackageBuilder &b, uint16_t Offset) {
  b.BeginDisableIf();
  b.True();
  b.Numeric({.Prompt = STR_HIDDEN, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = Offset},
            {.Width = 1, .Max = 9, .Step = 1});
  b.End();
}

}  // namespace

void QxBuildForms(FormPackageBuilder &b) {
  b.BeginFormSet(kQxFormsMainGuid, STR_MAIN_TITLE, 0);
  b.Class(193);
  b.VarStore(kQxFormsStoreGuid, QX_FORMS_STORE_ID, QX_FORMS_STORE_SIZE, QX_FORMS_STORE_NAME);

  b.BeginForm(1, STR_FIRST_FORM);
  b.Subtitle(STR_SUBTITLE);
  b.Text(STR_VERSION, 0, STR_VERSION_VALUE);
  b.Ref({.Prompt = STR_LINK_SUB, .Help = STR_LINK_HELP}, 2);
  b.Ref({.Prompt = STR_LINK_LONG, .Help = STR_LINK_HELP}, 3);
  b.Action({.Prompt = STR_FRENCH, .Id = QX_FORMS_FRENCH_QUESTION, .Flags = EFI_IFR_FLAG_CALLBACK});
  b.Action({.Prompt = STR_SAVE_MARK, .Id = QX_FORMS_MARK_QUESTION, .Flags = EFI_IFR_FLAG_CALLBACK});
  b.Checkbox({.Prompt = STR_CHECK, .Id = QX_FORMS_FLAG_QUESTION, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 0});
  b.BeginSuppressIf();
  b.EqIdVal(QX_FORMS_FLAG_QUESTION, 1);
  b.BeginGrayOutIf();
  // IFR expressions are postfix, so each Not acts on the result before it and the pair leaves flag
  // == 0 unchanged. The link is suppressed while the flag is 1 and grayed out while it is 0.
  b.EqIdVal(QX_FORMS_FLAG_QUESTION, 0);
  b.Not();
  b.Not();
  b.Ref({.Prompt = STR_LOCKED}, 2);
  b.End();
  // Only the gray-out has ended, so this and the password stay suppressed while the flag is 1.
  // Offsets 8 to 15 have room for four CHAR16.
  b.String({.Prompt = STR_STRING, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 8}, 0, 4);
  b.Password({.Prompt = STR_PASSWORD, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 16}, 0, 4);
  b.End();
  b.BeginOneOf({.Prompt = STR_ORDER, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 1}, {.Width = 1});
  b.Option(STR_OPTION_A, Value::U8(0));
  b.Option(STR_OPTION_B, Value::U8(1));
  b.End();
  b.Date({.Prompt = STR_DATE, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 24});
  b.Time({.Prompt = STR_TIME, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 28});
  HiddenTail(b, 2);
  b.End();

  b.BeginForm(2, STR_SUB_FORM);
  b.Subtitle(STR_SUB_FORM);
  b.Text(STR_VERSION, 0, STR_VERSION_VALUE);
  b.Ref({.Prompt = STR_ADVANCED_LINK}, 1, 0, kQxFormsAdvancedGuid);
  HiddenTail(b, 2);
  b.End();

  b.BeginForm(3, STR_LONG_FORM);
  // Even K gives 20 links, odd K 20 texts.
  for (int K = 0; K < QX_FORMS_LONG_STATEMENTS; ++K) {
    if (K % 2 == 0) {
      b.Ref({.Prompt = STR_DEVICE, .Help = STR_LINK_HELP}, 2);
    } else {
      b.Text(STR_PORT, 0, STR_VERSION_VALUE);
    }
  }
  HiddenTail(b, 2);
  b.End();
  b.End();
}
