// The forms fixture's tab form set "Advanced" (class 194): the same store as
// "Main", a link back to it, a numeric, an ordered list, a date on the clock
// and a checkbox with help.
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
  b.Numeric({.Prompt = STR_LEVEL, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = QX_FORMS_LEVEL_OFFSET},
            {.Width = 1, .Max = 9, .Step = 1});
  b.BeginOrderedList({.Prompt = STR_BOOT_ORDER, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = QX_FORMS_ORDER_OFFSET},
                     QX_FORMS_ORDER_COUNT);
  b.Option(STR_DISK, Value::U8(1));
  b.Option(STR_NETWORK, Value::U8(2));
  b.Option(STR_USB, Value::U8(3));
  b.End();
  b.Date({.Prompt = STR_CLOCK_DATE});
  b.Checkbox({.Prompt = STR_QUIET, .Help = STR_QUIET_HELP, .VarStoreId = QX_FORMS_STORE_ID,
              .VarOffset = QX_FORMS_QUIET_OFFSET});
  b.BeginDisableIf();
  b.True();
  b.Numeric({.Prompt = STR_HIDDEN, .VarStoreId = QX_FORMS_STORE_ID, .VarOffset = 2}, {.Width = 1, .Max = 9, .Step = 1});
  b.End();
  b.End();
  b.End();
}
