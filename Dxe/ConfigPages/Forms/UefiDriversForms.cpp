// The UEFI Drivers form set: no store.
#include "SetupFormsCommon.h"

using namespace setupforms;

void QxBuildForms(qx::ifr::FormPackageBuilder &b) {
  BuildFormSet(b, gSetupUefiDriversFormsetGuid, STR_UEFI_DRIVERS_TITLE, gSetupDriversFormsetClassGuid,
               SETUP_CLASS_UEFI_DRIVERS, {});
  b.End();
}
