// The simulated HII database: package lists, strings, configuration routing
// and the platform's stand-in form browser.
#include "HiiInternal.h"

#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// The protocol functions are plain C entry points that only check This for null, so they reach
// their state through this pointer. The constructor sets it and refuses a second database while it
// is set; the destructor clears it.
HiiDatabase::Impl *gDb = nullptr;  // the one database (the table entries reach it)

bool GuidEq(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Compares without regard to case, so "en-US" equals "en-us". The lengths must agree first, so
// "en" does not match "en-US". The casts matter because tolower is undefined for negative char
// values.
bool LanguageEq(const std::string &A, const char *B) {
  if (A.size() != std::strlen(B)) return false;
  for (size_t K = 0; K < A.size(); ++K)
    if (std::tolower((unsigned char)A[K]) != std::tolower((unsigned char)B[K])) return false;
  return true;
}

std::u16string ToU16(const CHAR16 *S) { return S ? std::u16string(S) : std::u16string(); }

// Splits a package list into its packages; false when a length runs past the
// list, a package is shorter than its header, a string package is malformed
// or the END package is missing.
bool SplitPackages(const EFI_HII_PACKAGE_LIST_HEADER *List, std::vector<std::vector<UINT8>> &Out) {
  UINT32 Total;
  std::memcpy(&Total, &List->PackageLength, 4);
  // Every later bound is computed as Total - Off in unsigned arithmetic. Off starts at the header
  // size and grows by at most what is left, so with this check the subtraction cannot wrap.
  if (Total < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return false;
  const UINT8 *Base = reinterpret_cast<const UINT8 *>(List);
  for (UINT32 Off = sizeof(EFI_HII_PACKAGE_LIST_HEADER);;) {
    if (Total - Off < 4) return false;
    const UINT32 Length = PackageLength(Base + Off);
    // A length below 4 cannot cover the package header, and a length of 0 would keep the loop on
    // the same package for ever.
    if (Length < 4 || Length > Total - Off) return false;
    // The END package closes the walk and is not stored; ExportInto writes a fresh one. Bytes
    // between it and Total are ignored.
    if (PackageType(Base + Off) == EFI_HII_PACKAGE_END) return true;
    std::vector<UINT8> P(Base + Off, Base + Off + Length);
    if (PackageType(P.data()) == EFI_HII_PACKAGE_STRINGS) {
      // The decoded strings are thrown away: this is only a check, made before the list is
      // accepted. StringPackages decodes again when the texts are first needed.
      DecodedStrings Check;
      if (!DecodeStringPackage(P, Check)) return false;
    }
    // Out may already hold some packages when a later one fails, so callers pass a container they
    // drop on false.
    Out.push_back(std::move(P));
    Off += Length;
  }
}

// Decides whether a package falls under a Type and Guid filter, for listing, updating and
// notifying alike. Guid counts only when Type is the GUID type; for other types, packages match on
// the type byte alone.
bool PackageMatches(const std::vector<UINT8> &P, UINT8 Type, const EFI_GUID *Guid) {
  if (Type == EFI_HII_PACKAGE_TYPE_ALL) return true;
  if (PackageType(P.data()) != Type) return false;
  // The size is tested before the GUID at byte 4 is read. A null Guid matches no GUID package.
  if (Type == EFI_HII_PACKAGE_TYPE_GUID)
    return P.size() >= sizeof(EFI_HII_GUID_PACKAGE_HDR) && Guid != nullptr &&
           std::memcmp(P.data() + 4, Guid, sizeof(EFI_GUID)) == 0;
  return true;
}

}  // namespace

// Decodes the string packages on first use and keeps the result until InvalidateStrings is called.
// Code that changes which packages the list holds must call that, or the cached texts and indexes
// no longer fit.
std::vector<PackageListRec::DecodedPackage> &PackageListRec::StringPackages() {
  if (!mStringsValid) {
    mStrings.clear();
    for (size_t K = 0; K < Packages.size(); ++K) {
      DecodedStrings S;
      if (PackageType(Packages[K].data()) == EFI_HII_PACKAGE_STRINGS && DecodeStringPackage(Packages[K], S))
        mStrings.push_back({K, std::move(S)});
    }
    mStringsValid = true;
  }
  return mStrings;
}

namespace {

// ============================ Database ============================
EFI_STATUS EFIAPI NewPackageList(CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_HII_PACKAGE_LIST_HEADER *List,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (This == nullptr || List == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase::Impl &D = *gDb;
  EFI_GUID Guid;
  std::memcpy(&Guid, &List->PackageListGuid, sizeof(Guid));
  // One list per GUID and driver handle.
  for (auto &L : D.Lists)
    if (GuidEq(L->Guid, Guid) && L->DriverHandle == DriverHandle) return EFI_INVALID_PARAMETER;
  // The record is built on its own and joins Lists only after every package has been accepted, so
  // a malformed list leaves the database unchanged.
  auto Rec = std::make_unique<PackageListRec>();
  Rec->Guid = Guid;
  Rec->DriverHandle = DriverHandle;
  if (!SplitPackages(List, Rec->Packages)) return EFI_INVALID_PARAMETER;
  // The driver's device path joins the list as a device path package.
  VOID *Path = nullptr;
  if (DriverHandle != nullptr &&
      D.Core.HandleProtocol(DriverHandle, &gEfiDevicePathProtocolGuid, &Path) == EFI_SUCCESS && Path != nullptr) {
    const UINT8 *P = static_cast<const UINT8 *>(Path);
    size_t Size = 0;
    for (;;) {
      // A node keeps its length, header included, little-endian in bytes 2 and 3: 04 00 is 4, the
      // size of a bare end node. A smaller length could not move the walk forward, so the walk
      // stops there and leaves that node out.
      UINT16 NodeLength = UINT16(P[Size + 2] | P[Size + 3] << 8);
      if (NodeLength < 4) break;
      bool End = P[Size] == END_DEVICE_PATH_TYPE && P[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      // The size is added before the test for the end, so the end node is copied with the rest of
      // the path.
      Size += NodeLength;
      if (End) break;
    }
    std::vector<UINT8> Package(4 + Size);
    const UINT32 Length = UINT32(Package.size());
    // The package header is a 24-bit little-endian length that counts its own 4 bytes, then the
    // type. A path of 30 bytes gives 34, stored as 22 00 00 in hex.
    Package[0] = UINT8(Length);
    Package[1] = UINT8(Length >> 8);
    Package[2] = UINT8(Length >> 16);
    Package[3] = EFI_HII_PACKAGE_DEVICE_PATH;
    std::memcpy(Package.data() + 4, P, Size);
    Rec->Packages.push_back(std::move(Package));
  }
  // The address of the record is the handle given to callers. The record lives on the heap, so its
  // address stays the same when Lists grows.
  PackageListRec *Raw = Rec.get();
  D.Lists.push_back(std::move(Rec));
  *Handle = Raw;
  // The list is already in the database and the handle already returned to the caller's variable
  // when these notices go out. The loop runs over a copy because a notified function can call back
  // and change the list's packages. The device path package is announced too.
  for (auto &P : std::vector<std::vector<UINT8>>(Raw->Packages)) D.Notify(EFI_HII_DATABASE_NOTIFY_NEW_PACK, P, Raw);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase::Impl &D = *gDb;
  // An unknown handle is answered with EFI_NOT_FOUND, as Find compares addresses and does not
  // follow the handle.
  PackageListRec *L = D.Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  // The notices come before the removal, so a notified function can still look the list up by its
  // handle.
  for (auto &P : std::vector<std::vector<UINT8>>(L->Packages)) D.Notify(EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, P, L);
  // Erasing the owning pointer destroys the record; from here on the handle no longer names a
  // list.
  std::erase_if(D.Lists, [L](const std::unique_ptr<PackageListRec> &R) { return R.get() == L; });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdatePackageList(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    CONST EFI_HII_PACKAGE_LIST_HEADER *List) {
  if (This == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase::Impl &D = *gDb;
  PackageListRec *L = D.Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  // The new list is split in full before the old one is touched, so malformed input changes
  // nothing and sends no notices.
  std::vector<std::vector<UINT8>> New;
  if (!SplitPackages(List, New)) return EFI_INVALID_PARAMETER;
  // Each new package replaces the packages of its type (GUID packages: of its
  // GUID), in the place of the first one it replaces; the others go at the end.
  auto Replaces = [&](const std::vector<UINT8> &Old, const std::vector<UINT8> &P) {
    // The new package sets the filter: its type and, for a GUID package, the GUID at byte 4. The
    // old package is then tested against it. As string packages match by type alone, an update
    // that carries one string package replaces those of all languages.
    const UINT8 Type = PackageType(P.data());
    EFI_GUID Guid{};
    if (Type == EFI_HII_PACKAGE_TYPE_GUID && P.size() >= sizeof(EFI_HII_GUID_PACKAGE_HDR))
      std::memcpy(&Guid, P.data() + 4, sizeof(Guid));
    return PackageMatches(Old, Type, &Guid);
  };
  // Old packages forms, strings, forms and new packages strings, strings give forms, both new
  // strings, forms. The first old string package pulls in both new ones, and Placed keeps a second
  // old one from adding them again.
  std::vector<std::vector<UINT8>> Result;
  std::vector<bool> Placed(New.size(), false);
  for (auto &Old : L->Packages) {
    bool Replaced = false;
    for (size_t K = 0; K < New.size(); ++K) {
      if (!Replaces(Old, New[K])) continue;
      Replaced = true;
      if (!Placed[K]) {
        // Every new package of the same kind goes here, in its order.
        for (size_t J = K; J < New.size(); ++J)
          if (!Placed[J] && Replaces(Old, New[J])) {
            Result.push_back(New[J]);
            Placed[J] = true;
          }
      }
    }
    // A replaced package is announced as removed and left out of Result; one that nothing replaces
    // is moved over in its old order.
    if (Replaced) D.Notify(EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, Old, L);
    else Result.push_back(std::move(Old));
  }
  // What is still unplaced matched no old package, so it goes to the end in the order given.
  for (size_t K = 0; K < New.size(); ++K)
    if (!Placed[K]) Result.push_back(New[K]);
  L->Packages = std::move(Result);
  // The cached strings refer to packages by index, and both the indexes and the texts may have
  // changed with the new contents.
  L->InvalidateStrings();
  // Sent after the list has its final contents, so a notified function sees the finished update.
  // The packages were copied into Result, not moved, so New still holds their bytes here.
  for (auto &P : New) D.Notify(EFI_HII_DATABASE_NOTIFY_ADD_PACK, P, L);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ListPackageLists(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT8 Type, CONST EFI_GUID *Guid,
                                   UINTN *Length, EFI_HII_HANDLE *Handle) {
  // Handle may be null when the length is 0, which is how a caller asks for the size.
  if (This == nullptr || Length == nullptr || (*Length > 0 && Handle == nullptr)) return EFI_INVALID_PARAMETER;
  // A GUID must be given exactly when the type is the GUID type; either one without the other is
  // refused.
  if ((Type == EFI_HII_PACKAGE_TYPE_GUID) != (Guid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> Found;
  for (auto &L : gDb->Lists) {
    bool Match = Type == EFI_HII_PACKAGE_TYPE_ALL;
    // Each list is reported once, however many of its packages match. For the type that stands for
    // all, a list matches even with no packages.
    for (auto &P : L->Packages) Match = Match || PackageMatches(P, Type, Guid);
    if (Match) Found.push_back(L.get());
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  // The length is in bytes, not handles: three lists need 24 bytes where a handle takes 8.
  const UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
  if (*Length < Needed) {
    *Length = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Length = Needed;
  std::memcpy(Handle, Found.data(), Needed);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (This == nullptr || BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr))
    return EFI_INVALID_PARAMETER;
  HiiDatabase::Impl &D = *gDb;
  std::vector<PackageListRec *> Lists;
  // A null handle exports all lists one after another, each with its own header and END package.
  if (Handle == nullptr) {
    for (auto &L : D.Lists) Lists.push_back(L.get());
  } else {
    PackageListRec *L = D.Find(Handle);
    if (L == nullptr) return EFI_NOT_FOUND;
    Lists.push_back(L);
  }
  // Sized first: callers ask for a header or the size alone far more often
  // than for the bytes, and the font lists run to megabytes.
  size_t Total = 0;
  for (PackageListRec *L : Lists) Total += D.ExportSize(*L);
  if (*BufferSize < Total) {
    *BufferSize = Total;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Total;
  UINT8 *Out = reinterpret_cast<UINT8 *>(Buffer);
  // ExportInto returns the bytes it wrote, which moves Out to the start of the next list. It sizes
  // a list with ExportSize, as the sum above does, so the output ends at Total.
  for (PackageListRec *L : Lists) Out += D.ExportInto(*L, Out);
  // The notices need copies of the packages, which are skipped when no function is registered for
  // exports. A call that only asks for the size has returned by now and sends none.
  if (D.HasNotify(EFI_HII_DATABASE_NOTIFY_EXPORT_PACK))
    for (PackageListRec *L : Lists)
      for (auto &P : std::vector<std::vector<UINT8>>(L->Packages)) D.Notify(EFI_HII_DATABASE_NOTIFY_EXPORT_PACK, P, L);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT8 Type, CONST EFI_GUID *Guid,
                                        EFI_HII_DATABASE_NOTIFY Fn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                        EFI_HANDLE *NotifyHandle) {
  if (This == nullptr || Fn == nullptr || NotifyHandle == nullptr) return EFI_INVALID_PARAMETER;
  if ((Type == EFI_HII_PACKAGE_TYPE_GUID) != (Guid != nullptr)) return EFI_INVALID_PARAMETER;
  // The heap address of the record serves as the notify handle, so it must not change when the
  // vector grows.
  auto N = std::make_unique<HiiDatabase::Impl::NotifyRec>();
  N->Type = Type;
  // Kept apart from the GUID itself so that Notify can pass a null GUID to functions registered
  // without one.
  N->HasGuid = Guid != nullptr;
  N->Guid = Guid ? *Guid : EFI_GUID{};
  N->Fn = Fn;
  N->NotifyType = NotifyType;
  *NotifyHandle = N.get();
  gDb->Notifies.push_back(std::move(N));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterPackageNotify(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotifyHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto &N = gDb->Notifies;
  // The handle is matched by address alone, so an unknown one yields EFI_NOT_FOUND.
  auto It = std::find_if(N.begin(), N.end(), [&](auto &R) { return R.get() == NotifyHandle; });
  if (It == N.end()) return EFI_NOT_FOUND;
  N.erase(It);
  return EFI_SUCCESS;
}

// No keyboard layout package is ever registered on this platform.
EFI_STATUS EFIAPI FindKeyboardLayouts(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT16 *Length, EFI_GUID *Buffer) {
  if (This == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetKeyboardLayout(CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_GUID *, UINT16 *Length,
                                    EFI_HII_KEYBOARD_LAYOUT *) {
  if (This == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayout(CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_GUID *Guid) {
  if (This == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetPackageListHandle(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                       EFI_HANDLE *DriverHandle) {
  if (This == nullptr || DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  PackageListRec *L = gDb->Find(Handle);
  // An unknown handle is an invalid parameter here, because EFI_NOT_FOUND is the answer for a
  // known list that has no driver handle.
  if (L == nullptr) return EFI_INVALID_PARAMETER;
  *DriverHandle = L->DriverHandle;
  return L->DriverHandle == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// ============================ Strings ============================
// The string package of Language in List (NULL when none).
PackageListRec::DecodedPackage *LanguagePackage(PackageListRec &L, const char *Language) {
  // The result points into the cache of decoded strings, so it must not be used after
  // InvalidateStrings and a new decode. If two packages share a language, the first one is used.
  for (auto &D : L.StringPackages())
    if (LanguageEq(D.Strings.Language, Language)) return &D;
  return nullptr;
}

EFI_STATUS EFIAPI NewString(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, EFI_STRING_ID *StringId,
                            CONST CHAR8 *Language, CONST CHAR16 *LanguageName, CONST EFI_STRING String,
                            CONST EFI_FONT_INFO *FontInfo) {
  if (This == nullptr || StringId == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase::Impl &D = *gDb;
  PackageListRec *L = D.Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  // The new id follows the last id of every string package of the list; the
  // other languages keep it undefined (a SKIP) until they are given a text.
  UINT32 Last = 0;
  bool HasLanguage = false;
  // Inside this loop D is a decoded package and hides the database of the same name.
  for (auto &D : L->StringPackages()) {
    Last = std::max<UINT32>(Last, D.Strings.LastId);
    HasLanguage = HasLanguage || LanguageEq(D.Strings.Language, Language);
  }
  // String ids have 16 bits. After 0xFFFF the next id would wrap to 0, which GetString and
  // SetString refuse as an id.
  if (Last >= 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (!HasLanguage) {
    // A language new to the list gets a package of its own. The cache is dropped so that the loop
    // below decodes and fills this package as well.
    L->Packages.push_back(NewStringPackage(Language));
    L->InvalidateStrings();
  }
  // If one package ends at id 5 and another at 3, the new id is 6 and both end at 6 afterwards.
  // This keeps an id free of other meanings in every language of the list.
  const EFI_STRING_ID Id = EFI_STRING_ID(Last + 1);
  for (auto &D : L->StringPackages()) {
    if (LanguageEq(D.Strings.Language, Language)) D.Strings.Texts[Id] = ToU16(String);
    D.Strings.LastId = Id;
    // The stored bytes are encoded again at once, because exports read Packages and not the
    // decoded texts. The package keeps its index, so the cache stays valid.
    L->Packages[D.Index] = EncodeStringPackage(L->Packages[D.Index], D.Strings);
  }
  *StringId = Id;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(CONST EFI_HII_STRING_PROTOCOL *This, CONST CHAR8 *Language, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **FontInfo) {
  if (This == nullptr || Language == nullptr || StringId == 0 || StringSize == nullptr ||
      (String == nullptr && *StringSize != 0))
    return EFI_INVALID_PARAMETER;
  PackageListRec *L = gDb->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  const PackageListRec::DecodedPackage *D = LanguagePackage(*L, Language);
  // A language the list does not have and an id without a text in that language are told apart by
  // their status codes.
  if (D == nullptr) return EFI_INVALID_LANGUAGE;
  auto It = D->Strings.Texts.find(StringId);
  if (It == D->Strings.Texts.end()) return EFI_NOT_FOUND;
  // Sizes are in bytes and include the closing NUL: a text of 3 characters needs 8.
  const UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *StringSize = Needed;
  std::memcpy(String, It->second.c_str(), Needed);
  // No font is recorded for a string, so a caller that asks for one gets null.
  if (FontInfo != nullptr) *FontInfo = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, EFI_STRING_ID StringId,
                            CONST CHAR8 *Language, CONST EFI_STRING String, CONST EFI_FONT_INFO *) {
  if (This == nullptr || Language == nullptr || String == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  PackageListRec *L = gDb->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  PackageListRec::DecodedPackage *D = LanguagePackage(*L, Language);
  // Ids up to the last one can be set even if this language has no text for them yet, which is how
  // a string from NewString is translated. Ids beyond it must come from NewString.
  if (D == nullptr || StringId > D->Strings.LastId) return EFI_NOT_FOUND;
  D->Strings.Texts[StringId] = ToU16(String);
  L->Packages[D->Index] = EncodeStringPackage(L->Packages[D->Index], D->Strings);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  if (This == nullptr || LanguagesSize == nullptr || (Languages == nullptr && *LanguagesSize != 0))
    return EFI_INVALID_PARAMETER;
  PackageListRec *L = gDb->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  std::string All;
  // The languages are listed in package order, separated by semicolons: "en-US;fr-FR" needs 12
  // bytes with its NUL. A language that has two packages appears twice.
  for (auto &D : L->StringPackages()) {
    if (!All.empty()) All += ';';
    All += D.Strings.Language;
  }
  if (*LanguagesSize < All.size() + 1) {
    *LanguagesSize = All.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  *LanguagesSize = All.size() + 1;
  std::memcpy(Languages, All.c_str(), All.size() + 1);
  return EFI_SUCCESS;
}

// String packages here carry no secondary languages.
EFI_STATUS EFIAPI GetSecondaryLanguages(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                        CONST CHAR8 *Primary, CHAR8 *, UINTN *Size) {
  if (This == nullptr || Primary == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  PackageListRec *L = gDb->Find(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  if (LanguagePackage(*L, Primary) == nullptr) return EFI_INVALID_LANGUAGE;
  return EFI_NOT_FOUND;
}

// ============================ Config routing ============================
EFI_STRING PoolString(const std::u16string &Text) {
  // The text is copied into boot services pool memory, which passes to the caller, who must free
  // it. A null result means that the allocation failed.
  VOID *Buffer = nullptr;
  if (gDb->Core.AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16), &Buffer) != EFI_SUCCESS)
    return nullptr;
  std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return static_cast<EFI_STRING>(Buffer);
}

// Routing to the drivers' config-access instances is left to the browser of a
// later issue: these three answer as a database with no routable storage.
EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  // Progress is set to the start of the request, which tells the caller that no element of it was
  // processed.
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  *Results = nullptr;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ExportConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results) {
  if (This == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI BlockToConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Request,
                                CONST UINT8 *Block, CONST UINTN BlockSize, EFI_STRING *Config, EFI_STRING *Progress) {
  if (This == nullptr || Request == nullptr || Progress == nullptr || Config == nullptr) return EFI_INVALID_PARAMETER;
  *Config = nullptr;
  if (Block == nullptr) {
    *Progress = Request;
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Text;
  const CHAR16 *P = Request;
  // A request "OFFSET=0&WIDTH=2" on a block starting with bytes 34 12 gives
  // "OFFSET=0&WIDTH=2&VALUE=1234". The text is built outside the pool and copied only on success,
  // so a failure leaves Config null and nothing to free.
  EFI_STATUS S = BlockToConfigText(Request, Block, BlockSize, Text, &P);
  *Progress = const_cast<EFI_STRING>(P);
  if (S != EFI_SUCCESS) return S;
  *Config = PoolString(Text);
  return *Config == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlock(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Response, UINT8 *Block,
                                UINTN *BlockSize, EFI_STRING *Progress) {
  if (This == nullptr || Response == nullptr || BlockSize == nullptr || Progress == nullptr)
    return EFI_INVALID_PARAMETER;
  const CHAR16 *P = Response;
  // A null Block is allowed and works as a size query: any well-formed element then ends in
  // EFI_BUFFER_TOO_SMALL with the needed size in BlockSize. On success BlockSize is left as it
  // was.
  EFI_STATUS S = ConfigToBlockText(Response, Block, BlockSize, &P);
  *Progress = const_cast<EFI_STRING>(P);
  return S;
}

EFI_STATUS EFIAPI GetAltConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING ConfigResp,
                               CONST EFI_GUID *, CONST EFI_STRING, CONST EFI_DEVICE_PATH_PROTOCOL *, CONST UINT16 *,
                               EFI_STRING *AltCfgResp) {
  if (This == nullptr || ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

// ============================ Stand-in form browser ============================
EFI_STATUS EFIAPI SendForm(CONST EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handles, UINTN HandleCount,
                           EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, CONST EFI_SCREEN_DESCRIPTOR *,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (This == nullptr || Handles == nullptr || HandleCount == 0) return EFI_INVALID_PARAMETER;
  // The handles are copied, so the record does not depend on the caller's array. It is stored
  // before the handles are checked, so calls with an unknown handle are recorded too.
  HiiDatabase::SendFormRecord R{std::vector<EFI_HII_HANDLE>(Handles, Handles + HandleCount), FormSetGuid != nullptr,
                                FormSetGuid ? *FormSetGuid : EFI_GUID{}, FormId};
  gDb->SendForms.push_back(std::move(R));
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  for (UINTN K = 0; K < HandleCount; ++K)
    if (gDb->Find(Handles[K]) == nullptr) return EFI_NOT_FOUND;
  // With all handles known, the outcome is the status set on the owning HiiDatabase object, not
  // the result of showing a form.
  return gDb->Owner->SendFormStatus;
}

EFI_STATUS EFIAPI BrowserCallback(CONST EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData, CONST EFI_GUID *VariableGuid,
                                  CONST CHAR16 *VariableName) {
  if (This == nullptr || ResultsDataSize == nullptr || ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  // GUID and name select a store together; one without the other is refused. With neither, the
  // first store is used.
  if ((VariableGuid == nullptr) != (VariableName == nullptr)) return EFI_INVALID_PARAMETER;
  HiiDatabase::Impl &D = *gDb;
  HiiDatabase::Impl::Store *Store = nullptr;
  if (VariableGuid != nullptr) {
    for (auto &S : D.Stores)
      if (GuidEq(S.Guid, *VariableGuid) && S.Name == VariableName) {
        Store = &S;
        break;
      }
    if (Store == nullptr) return EFI_NOT_FOUND;
  } else {
    if (D.Stores.empty()) return EFI_NOT_FOUND;
    Store = &D.Stores.front();
  }
  if (RetrieveData) {
    // "OFFSET=0&WIDTH=<size>&VALUE=<bytes>": the store's configuration after its header.
    char Request[48];
    // The width is written in hex because the parser reads hex: a store of 16 bytes gives
    // WIDTH=10.
    std::snprintf(Request, sizeof(Request), "OFFSET=0&WIDTH=%zx", Store->Bytes.size());
    std::u16string Req(Request, Request + std::strlen(Request)), Text;
    const CHAR16 *Progress;
    EFI_STATUS S = BlockToConfigText(Req.c_str(), Store->Bytes.data(), Store->Bytes.size(), Text, &Progress);
    // An empty store ends here: its width of 0 is refused by BlockToConfigText with
    // EFI_INVALID_PARAMETER.
    if (S != EFI_SUCCESS) return S;
    const UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
    // The caller's size is saved first, because the needed size is reported through the same
    // variable whether or not the text fits.
    const UINTN Given = *ResultsDataSize;
    *ResultsDataSize = Needed;
    if (Given < Needed) return EFI_BUFFER_TOO_SMALL;
    std::memcpy(ResultsData, Text.c_str(), Needed);
    return EFI_SUCCESS;
  }
  // A local size keeps the caller's ResultsDataSize unchanged. The store does not grow: an element
  // beyond its end gives EFI_BUFFER_TOO_SMALL, while elements that fit are still written.
  UINTN Size = Store->Bytes.size();
  const CHAR16 *Progress;
  return ConfigToBlockText(ResultsData, Store->Bytes.data(), &Size, &Progress);
}

}  // namespace

// Handles are record addresses, and this search is what turns one into a record. The handle is
// compared and not followed, so a value that names no list gives null.
PackageListRec *HiiDatabase::Impl::Find(EFI_HII_HANDLE Handle) const {
  for (auto &L : Lists)
    if (L.get() == Handle) return L.get();
  return nullptr;
}

void HiiDatabase::Impl::Notify(EFI_HII_DATABASE_NOTIFY_TYPE Type, const std::vector<UINT8> &Package,
                               PackageListRec *List) {
  // The matching registrations are copied before the first call, so a notified function may
  // register or unregister others without disturbing the loop. One that is unregistered during the
  // round still gets its pending call.
  std::vector<NotifyRec> Calls;
  for (auto &N : Notifies) {
    // NotifyType is a bit mask, so one registration can cover several events.
    if ((N->NotifyType & Type) == 0) continue;
    if (!PackageMatches(Package, N->Type, N->HasGuid ? &N->Guid : nullptr)) continue;
    Calls.push_back(*N);
  }
  // The GUID pointer refers to the copy in Calls and is valid only during the call.
  for (auto &N : Calls)
    N.Fn(PackageType(Package.data()), N.HasGuid ? &N.Guid : nullptr,
         reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Package.data()), List, Type);
}

// The END package is counted here because it is not kept in Packages. A list with one package of
// 34 bytes takes 20 + 34 + 4 = 58 bytes.
size_t HiiDatabase::Impl::ExportSize(const PackageListRec &L) const {
  size_t Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4;  // the header and the END package
  for (auto &P : L.Packages) Size += P.size();
  return Size;
}

// Out must have room for ExportSize(L) bytes. The length in the header covers the whole list, END
// package included, so SplitPackages can read the result back.
size_t HiiDatabase::Impl::ExportInto(const PackageListRec &L, UINT8 *Out) const {
  const size_t Size = ExportSize(L);
  EFI_HII_PACKAGE_LIST_HEADER H{L.Guid, UINT32(Size)};
  std::memcpy(Out, &H, sizeof(H));
  size_t At = sizeof(H);
  for (auto &P : L.Packages) {
    std::memcpy(Out + At, P.data(), P.size());
    At += P.size();
  }
  // A bare package header: the 24-bit length 4, then the END type.
  const UINT8 End[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  std::memcpy(Out + At, End, sizeof(End));
  return Size;
}

std::vector<UINT8> HiiDatabase::Impl::ExportBytes(const PackageListRec &L) const {
  std::vector<UINT8> B(ExportSize(L));
  ExportInto(L, B.data());
  return B;
}

// Looks at the event only. Whether a registration also fits a given package is decided in Notify.
bool HiiDatabase::Impl::HasNotify(EFI_HII_DATABASE_NOTIFY_TYPE Type) const {
  for (auto &N : Notifies)
    if ((N->NotifyType & Type) != 0) return true;
  return false;
}

HiiDatabase::HiiDatabase(DxeCore &Core) : mImpl(std::make_unique<Impl>(Core)) {
  // Thrown before anything is changed, so the database already in place stays usable.
  if (gDb != nullptr) throw std::logic_error("HII database: one at a time");
  Impl &D = *mImpl;
  D.Owner = this;
  // Set before the protocols are installed, since their functions need it from the first call on.
  gDb = &D;
  // The entries fill each protocol by position, so their order must follow the member order of the
  // protocol structure.
  D.Database = {NewPackageList,        RemovePackageList,       UpdatePackageList, ListPackageLists,
                ExportPackageLists,    RegisterPackageNotify,   UnregisterPackageNotify,
                FindKeyboardLayouts,   GetKeyboardLayout,       SetKeyboardLayout, GetPackageListHandle};
  D.Strings = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
  D.Routing = {ExtractConfig, ExportConfig, RouteConfig, BlockToConfig, ConfigToBlock, GetAltConfig};
  D.Browser = {SendForm, BrowserCallback};
  // The first three protocols share one handle; the form browser gets a handle of its own.
  if (Core.InstallMultiple(&D.Handle, {{&gEfiHiiDatabaseProtocolGuid, &D.Database},
                                       {&gEfiHiiStringProtocolGuid, &D.Strings},
                                       {&gEfiHiiConfigRoutingProtocolGuid, &D.Routing}}) != EFI_SUCCESS ||
      Core.InstallProtocolInterface(&D.BrowserHandle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &D.Browser) != EFI_SUCCESS) {
    // The destructor does not run when a constructor throws. Left set, the pointer would refer to
    // a destroyed Impl and every later database would be refused.
    gDb = nullptr;
    throw std::runtime_error("HII database: install failed");
  }
}

HiiDatabase::~HiiDatabase() {
  Impl &D = *mImpl;
  // The pointer is cleared only if it still refers to this object.
  if (gDb == &D) gDb = nullptr;
  // The protocols point into this object: a lookup after it is gone must find
  // nothing rather than freed memory. A browser that took the stand-in's
  // place keeps its own (the interface check leaves it alone).
  // One by one: a protocol that cannot go must not keep the others installed.
  if (DxeCore::Current() == &D.Core) {
    // Done only while the core given to the constructor is the current one. Each call names both
    // the handle and the interface address, so an interface from elsewhere is not the one removed.
    D.Core.UninstallProtocolInterface(D.Handle, &gEfiHiiDatabaseProtocolGuid, &D.Database);
    D.Core.UninstallProtocolInterface(D.Handle, &gEfiHiiStringProtocolGuid, &D.Strings);
    D.Core.UninstallProtocolInterface(D.Handle, &gEfiHiiConfigRoutingProtocolGuid, &D.Routing);
    D.Core.UninstallProtocolInterface(D.BrowserHandle, &gEfiFormBrowser2ProtocolGuid, &D.Browser);
  }
}

EFI_HANDLE HiiDatabase::Handle() const { return mImpl->Handle; }
EFI_HANDLE HiiDatabase::BrowserHandle() const { return mImpl->BrowserHandle; }
// This and the getters below return addresses inside the Impl, valid only as long as this object
// lives.
EFI_HII_DATABASE_PROTOCOL *HiiDatabase::Database() const { return &mImpl->Database; }
EFI_HII_STRING_PROTOCOL *HiiDatabase::Strings() const { return &mImpl->Strings; }
EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiDatabase::Routing() const { return &mImpl->Routing; }
EFI_FORM_BROWSER2_PROTOCOL *HiiDatabase::Browser() const { return &mImpl->Browser; }

// The handles come in the order in which the lists were added.
std::vector<EFI_HII_HANDLE> HiiDatabase::PackageLists() const {
  std::vector<EFI_HII_HANDLE> H;
  for (auto &L : mImpl->Lists) H.push_back(L.get());
  return H;
}
std::vector<UINT8> HiiDatabase::Export(EFI_HII_HANDLE Handle) const {
  PackageListRec *L = mImpl->Find(Handle);
  // An unknown handle gives an empty vector. A known list cannot, since its header and END package
  // alone take 24 bytes.
  return L ? mImpl->ExportBytes(*L) : std::vector<UINT8>();
}

// Returned by reference, so calls made later show up in it as well.
const std::vector<HiiDatabase::SendFormRecord> &HiiDatabase::SendFormCalls() const { return mImpl->SendForms; }

void HiiDatabase::SetBrowserStore(const EFI_GUID &Guid, const std::u16string &Name, std::vector<UINT8> Bytes) {
  for (auto &S : mImpl->Stores)
    if (GuidEq(S.Guid, Guid) && S.Name == Name) {
      // Replacing the bytes keeps the store's position, so the default store that BrowserCallback
      // takes from the front stays the same.
      S.Bytes = std::move(Bytes);
      return;
    }
  mImpl->Stores.push_back({Guid, Name, std::move(Bytes)});
}
const std::vector<UINT8> *HiiDatabase::BrowserStore(const EFI_GUID &Guid, const std::u16string &Name) const {
  for (auto &S : mImpl->Stores)
    if (GuidEq(S.Guid, Guid) && S.Name == Name) return &S.Bytes;
  // Null means that there is no such store; a store without bytes gives a pointer to an empty
  // vector. Changes written through BrowserCallback are visible in the result.
  return nullptr;
}

}  // namespace Host
