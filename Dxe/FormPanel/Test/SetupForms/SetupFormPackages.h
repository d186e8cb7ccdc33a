// The four generated form sets, each as a package list of the module's
// strings (15 languages) and its forms package, for the tests and the
// benchmark that put them into an HII database without the driver.
#pragma once
#include <Uefi.h>
#include <Guid/SetupFormsets.h>

#include <ConfigPagesStrings.h>
#include <SetupAdvancedForms.h>
#include <SetupMainForms.h>
#include <SetupSecurityForms.h>
#include <SetupUefiDriversForms.h>

#include <cstring>
#include <vector>

struct SetupFormBlob {
  const UINT8 *Bytes;  // UINT32 length, then the forms package
  const EFI_GUID *Guid;
  const char *Name;
};
inline const SetupFormBlob kSetupFormBlobs[] = {{SetupMainForms, &gSetupMainFormsetGuid, "Main"},
                                                {SetupSecurityForms, &gSetupSecurityFormsetGuid, "Security"},
                                                {SetupAdvancedForms, &gSetupAdvancedFormsetGuid, "Advanced"},
                                                {SetupUefiDriversForms, &gSetupUefiDriversFormsetGuid, "UEFI Drivers"}};

inline std::vector<UINT8> SetupFormPackageList(const SetupFormBlob &Blob) {
  UINT32 StringsLength, FormsLength;
  std::memcpy(&StringsLength, ConfigPagesStrings, 4);
  std::memcpy(&FormsLength, Blob.Bytes, 4);
  std::vector<UINT8> List(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(List.data(), Blob.Guid, sizeof(EFI_GUID));
  List.insert(List.end(), ConfigPagesStrings + 4, ConfigPagesStrings + StringsLength);
  List.insert(List.end(), Blob.Bytes + 4, Blob.Bytes + FormsLength);
  List.insert(List.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  const UINT32 Length = UINT32(List.size());
  std::memcpy(List.data() + sizeof(EFI_GUID), &Length, 4);
  return List;
}
