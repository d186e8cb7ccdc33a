// The UEFI Drivers form set: no store, one link whose callback lists the
// option ROMs of add-in devices.
#include "SetupFormsCommon.h"

using namespace setupforms;

void QxBuildForms(FormPackageBuilder &b) {
  Forms F(b);
  F.SetLockable(false);
  F.FormSet(gSetupUefiDriversFormsetGuid, "UEFI Drivers", gSetupDriversFormsetClassGuid, SETUP_CLASS_UEFI_DRIVERS,
            {}, {0xF001});
  F.Form(1, "UEFI Drivers");
  F.Link("3rd Party Option ROM Management", 1, {.Callback = 0xF001});
  F.EndForm();
  F.EndFormSet();
}
