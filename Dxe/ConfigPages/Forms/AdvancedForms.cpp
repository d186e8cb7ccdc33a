// The Advanced form set: language, boot options, audio alert and drives.
#include "SetupFormsCommon.h"

using namespace setupforms;

void QxBuildForms(qx::ifr::FormPackageBuilder &b) {
  BuildFormSet(b, gSetupAdvancedFormsetGuid, STR_ADVANCED_TITLE, gSetupFormsetClassGuid, SETUP_CLASS_ADVANCED,
               {kSetupLanguage, kSecurityOptions, kBootOptions, kAudioAlert, kHddOptions, kPlatformSupport,
                kMiscMemFlags, kSecurityMemFlags});
  b.End();
}
