// The Security form set: passwords, tags and security options. Form 10
// carries labels 1 and 2, between which other drivers insert their entries.
#include "SetupFormsCommon.h"

using namespace setupforms;

void QxBuildForms(qx::ifr::FormPackageBuilder &b) {
  BuildFormSet(b, gSetupSecurityFormsetGuid, STR_SECURITY_TITLE, gSetupFormsetClassGuid, SETUP_CLASS_SECURITY,
               {kSecurityOptions, kTpmOptions, kPlatformSupport, kFactoryConfigFlags, kMiscMemFlags, kTags,
                kSecurityMemFlags, kMemFlags, kPwDisplay});
  b.BeginForm(10, STR_SECURITY_TITLE);
  b.Label(1);
  b.Label(2);
  b.End();
  b.End();
}
