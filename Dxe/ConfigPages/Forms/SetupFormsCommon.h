// What the four setup form-set generators share: a form set with its class,
// the variable stores the setup driver's handlers and display flags use, and
// one form. The full forms replace these.
#pragma once
#include "IfrBuilder.h"

#include <Guid/FactoryData.h>
#include <Guid/SetupFormsets.h>

#include <ConfigPagesStrings.h>

#include <string>
#include <vector>

namespace setupforms {

struct Store {
  const EFI_GUID *Guid;
  EFI_VARSTORE_ID Id;
  uint16_t Size;
  const char *Name;
};

inline const Store kBootOptions{&gSetupOptionsVariableGuid, 6, 6, "QX_BootOptions"};
inline const Store kPlatformSupport{&gSetupOptionsVariableGuid, 10, 39, "PlatformSupport"};
inline const Store kCpuFlags{&gSetupOptionsVariableGuid, 13, 6, "QxCpuFlags"};
inline const Store kMiscMemFlags{&gSetupOptionsVariableGuid, 14, 5, "SetupMiscMemFlags"};
inline const Store kFactoryConfig{&gFactoryDataVariableGuid, 18, 500, "FactoryConfig"};
inline const Store kBuildId{&gFactoryDataVariableGuid, 19, 112, "BuildId"};
inline const Store kMud{&gFactoryDataVariableGuid, 7, 390, "QX_MUD"};
inline const Store kSecurityMemFlags{&gSetupOptionsVariableGuid, 24, 9, "SecurtiyMemFlags"};
inline const Store kMemFlags{&gSetupOptionsVariableGuid, 26, 4, "SetupMemFlags"};
inline const Store kFactoryConfigFlags{&gFactoryDataVariableGuid, 11, 24, "FactoryConfigFlags"};
inline const Store kRestoreApplyDisplay{&gSetupOptionsVariableGuid, 46, 4, "RestoreApplyDisplay"};
inline const Store kMudDisplay{&gSetupOptionsVariableGuid, 47, 2, "MudAndSysIdsDisplay"};
inline const Store kSecurityOptions{&gSetupOptionsVariableGuid, 4, 15, "QX_SecurityOptions"};
inline const Store kTpmOptions{&gSetupOptionsVariableGuid, 15, 4, "TpmOptions"};
inline const Store kTags{&gSetupOptionsVariableGuid, 12, 324, "QX_TAGS"};
inline const Store kPwDisplay{&gSetupOptionsVariableGuid, 45, 2, "PwDisplay"};
inline const Store kSetupLanguage{&gSetupOptionsVariableGuid, 16, 2, "QX_SetupLanguage"};
inline const Store kAudioAlert{&gSetupOptionsVariableGuid, 30, 2, "QX_AudioAlert"};
inline const Store kHddOptions{&gSetupOptionsVariableGuid, 2, 2, "HddOptions"};

inline void BuildFormSet(qx::ifr::FormPackageBuilder &b, const EFI_GUID &Guid, EFI_STRING_ID Title,
                         const EFI_GUID &ClassGuid, uint16_t Class, const std::vector<Store> &Stores) {
  b.BeginFormSet(Guid, Title, 0, {ClassGuid});
  b.Class(Class);
  for (const Store &S : Stores) b.VarStore(*S.Guid, S.Id, S.Size, S.Name);
  b.BeginForm(1, Title);
  b.Subtitle(Title);
  b.End();
}

}  // namespace setupforms
