// The dialog fixture's main form set (class 193): a summary form, then
// form 2 with a subtitle and three texts, which the message with a form
// shows between its lines and its trailer.
#include "DialogDriverForms.h"
#include "IfrBuilder.h"

#include <DialogDriverStrings.h>

using namespace qx::ifr;

void QxBuildForms(FormPackageBuilder &b) {
  b.BeginFormSet(kQxDialogFormSetGuid, STR_FORMSET_TITLE, 0);
  b.Class(193);
  b.BeginForm(1, STR_SUMMARY_FORM);
  b.Subtitle(STR_SUMMARY_FORM);
  b.End();
  b.BeginForm(2, STR_DETAILS_FORM);
  b.Subtitle(STR_DETAILS_SUBTITLE);
  b.Text(STR_PRODUCT, 0, STR_PRODUCT_VALUE);
  b.Text(STR_SERIAL, 0, STR_SERIAL_VALUE);
  b.Text(STR_MEMORY, 0, STR_MEMORY_VALUE);
  b.End();
  b.End();
}
