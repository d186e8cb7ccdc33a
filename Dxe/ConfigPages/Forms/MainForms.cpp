// The Main form set: system information, the machine-unique data, the
// feature byte and build id, defaults and exit.
#include "SetupFormsCommon.h"

using namespace setupforms;

void QxBuildForms(qx::ifr::FormPackageBuilder &b) {
  BuildFormSet(b, gSetupMainFormsetGuid, STR_MAIN_TITLE, gSetupFormsetClassGuid, SETUP_CLASS_MAIN,
               {kBootOptions, kPlatformSupport, kCpuFlags, kMiscMemFlags, kFactoryConfig, kBuildId, kMud,
                kSecurityMemFlags, kMemFlags, kFactoryConfigFlags, kRestoreApplyDisplay, kMudDisplay});
  b.End();
}
