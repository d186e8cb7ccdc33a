/** @file
  The simulated HII database of the DXE phase: package lists kept byte for
  byte (forms packages are stored as bytes: the browser parses them), strings
  of the string packages, and the configuration-string conversions of the
  routing protocol. HII Database, HII String and HII Config Routing are
  installed together on one handle; the platform's own Form Browser 2
  stand-in is installed on a second handle, so that a browser can take it
  over (uninstall it, install its own) and give it back.

  The stand-in browser records SendForm and answers BrowserCallback from a
  buffer per variable store that the tests set (SetBrowserStore).

  One HiiDatabase per DxeCore; destroy it before the core.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Host {

class HiiDatabase {
 public:
  explicit HiiDatabase(DxeCore &Core);
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HANDLE Handle() const;         // HII Database, String and Config Routing
  EFI_HANDLE BrowserHandle() const;  // where the stand-in browser was installed
  EFI_HII_DATABASE_PROTOCOL *Database() const;
  EFI_HII_STRING_PROTOCOL *Strings() const;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() const;
  EFI_FORM_BROWSER2_PROTOCOL *Browser() const;

  // ---- views ----
  std::vector<EFI_HII_HANDLE> PackageLists() const;
  // The package list as ExportPackageLists gives it (empty for an unknown handle).
  std::vector<UINT8> Export(EFI_HII_HANDLE Handle) const;

  // ---- the stand-in form browser ----
  struct SendFormRecord {
    std::vector<EFI_HII_HANDLE> Handles;
    bool HasFormSetGuid;
    EFI_GUID FormSetGuid;
    EFI_FORM_ID FormId;
  };
  const std::vector<SendFormRecord> &SendFormCalls() const;
  EFI_STATUS SendFormStatus = EFI_SUCCESS;
  // The browser's uncommitted copy of a variable store (BrowserCallback reads
  // and writes it). Stores are kept in the order they were first set.
  void SetBrowserStore(const EFI_GUID &Guid, const std::u16string &Name, std::vector<UINT8> Bytes);
  // NULL when the browser holds no such store.
  const std::vector<UINT8> *BrowserStore(const EFI_GUID &Guid, const std::u16string &Name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

// A package list of string packages, one per language in the order given
// (ids a language lacks are skipped), for stand-ins that bring their own
// strings. LastId, when not 0, is the highest id every package declares.
std::vector<UINT8> BuildStringPackageList(const EFI_GUID &Guid, const std::vector<std::string> &Languages,
                                          const std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> &Texts,
                                          EFI_STRING_ID LastId = 0);

}  // namespace Host
