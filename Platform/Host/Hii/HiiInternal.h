/** @file
  The HII database's private state, shared by its source files.
**/
#pragma once
#include <HiiDatabase.h>

#include <map>
#include <optional>
#include <set>

namespace Host {

// One package list: its GUID, driver handle and packages in stored order
// (each a complete package, header included; no END package).
// A string package decoded: language and the text of every defined id.
struct DecodedStrings {
  std::string Language;
  std::map<EFI_STRING_ID, std::u16string> Texts;
  EFI_STRING_ID LastId = 0;  // the highest id the blocks give (defined or skipped)
};

// One package list: its GUID, driver handle and packages in stored order
// (each a complete package, header included; no END package). Its string
// packages are decoded once per change, not per lookup: whatever replaces
// Packages drops the cache (InvalidateStrings), and a string write keeps the
// entry it has just encoded.
struct PackageListRec {
  UINT64 Magic = 0x54534C4B50494951ull;
  EFI_GUID Guid{};
  EFI_HANDLE DriverHandle = nullptr;
  std::vector<std::vector<UINT8>> Packages;

  struct DecodedPackage {
    size_t Index;  // into Packages
    DecodedStrings Strings;
  };
  // The well-formed string packages of Packages, decoded, in stored order.
  std::vector<DecodedPackage> &StringPackages();
  void InvalidateStrings() { mStringsValid = false; }

 private:
  std::vector<DecodedPackage> mStrings;
  bool mStringsValid = false;
};
// False when the blocks are malformed (run past the package, unknown block).
bool DecodeStringPackage(const std::vector<UINT8> &Package, DecodedStrings &Out);
// Rebuilds a string package from Texts: the header up to HdrSize kept, then
// UCS-2 blocks with SKIP blocks over the undefined ids, then END.
std::vector<UINT8> EncodeStringPackage(const std::vector<UINT8> &OldPackage, const DecodedStrings &Strings);
// A fresh string package for Language.
std::vector<UINT8> NewStringPackage(const std::string &Language);

UINT32 PackageLength(const UINT8 *Package);
UINT8 PackageType(const UINT8 *Package);

// Configuration strings: <ConfigHdr>&OFFSET=..&WIDTH=..[&VALUE=..] elements.
EFI_STATUS BlockToConfigText(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize, std::u16string &Config,
                             const CHAR16 **Progress);
EFI_STATUS ConfigToBlockText(const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize, const CHAR16 **Progress);

struct FormBrowserInst;
struct HiiDatabase::Impl {
  DxeCore &Core;
  HiiDatabase *Owner = nullptr;
  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL Strings{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing{};
  EFI_FORM_BROWSER2_PROTOCOL Browser{};
  EFI_HANDLE Handle = nullptr, BrowserHandle = nullptr;
  std::vector<std::unique_ptr<PackageListRec>> Lists;  // registration order
  struct NotifyRec {
    UINT64 Magic = 0x594649544F4E4949ull;
    UINT8 Type;
    bool HasGuid;
    EFI_GUID Guid;
    EFI_HII_DATABASE_NOTIFY Fn;
    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
  };
  std::vector<std::unique_ptr<NotifyRec>> Notifies;
  std::vector<SendFormRecord> SendForms;
  struct Store {
    EFI_GUID Guid;
    std::u16string Name;
    std::vector<UINT8> Bytes;
  };
  std::vector<Store> Stores;

  explicit Impl(DxeCore &C) : Core(C) {}
  PackageListRec *Find(EFI_HII_HANDLE Handle) const;
  void Notify(EFI_HII_DATABASE_NOTIFY_TYPE Type, const std::vector<UINT8> &Package, PackageListRec *List);
  std::vector<UINT8> ExportBytes(const PackageListRec &List) const;
  size_t ExportSize(const PackageListRec &L) const;
  size_t ExportInto(const PackageListRec &L, UINT8 *Out) const;  // ExportSize bytes
  bool HasNotify(EFI_HII_DATABASE_NOTIFY_TYPE Type) const;
};

}  // namespace Host
