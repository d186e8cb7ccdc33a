// HII helpers for module code (both faces).
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <stdarg.h>

namespace {

// Wraps the HII database, string, configuration routing and form browser protocols for module
// code. Functions look their protocol up on each call, and a missing one becomes the function's
// failure value. Strings, handle arrays and configuration headers are returned in pool that the
// caller frees. The opcode creators append IFR bytes to a growable buffer made by
// HiiAllocateOpCodeHandle. HiiUpdateForm takes such buffers, each starting with a label opcode,
// exports the package list, splices the new opcodes in at the matching label and hands the result
// back to the database.
template <class T> T *Locate(EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (gBS == nullptr || gBS->LocateProtocol(Guid, nullptr, &Interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(Interface);
}

// Assembled byte by byte, so P needs no alignment: the bytes 10 01 00 00 (hex) give 0x110.
UINT32 Read32(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }
// A package header keeps its length in the low 24 bits; the fourth byte is the package type and is
// left out.
UINT32 PackageLength(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16; }

CHAR8 ToLower(CHAR8 C) { return (C >= 'A' && C <= 'Z') ? CHAR8(C - 'A' + 'a') : C; }
// A NUL does not stop the loop, so both sides must hold Length characters. GetBestLanguage makes
// sure of that before it calls.
bool SameText(const CHAR8 *A, const CHAR8 *B, UINTN Length) {
  for (UINTN K = 0; K < Length; ++K)
    if (ToLower(A[K]) != ToLower(B[K])) return false;
  return true;
}

// The package list exported into pool (caller frees), NULL on failure.
UINT8 *ExportList(EFI_HII_DATABASE_PROTOCOL *Db, EFI_HII_HANDLE Handle, UINTN *Size) {
  *Size = 0;
  // The first call offers no room and just learns the size, so EFI_BUFFER_TOO_SMALL is the
  // expected answer and any other status ends the export.
  if (Db->ExportPackageLists(Db, Handle, Size, nullptr) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *List = static_cast<UINT8 *>(AllocatePool(*Size));
  if (List == nullptr) return nullptr;
  if (Db->ExportPackageLists(Db, Handle, Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List)) != EFI_SUCCESS) {
    FreePool(List);
    return nullptr;
  }
  return List;
}

// ---- opcode buffers ----
struct OpCodeBuffer {
  // Owned by the handle when HiiAllocateOpCodeHandle made it, but borrowed in the temporary that
  // HiiCreateRawOpCodes builds around the caller's bytes.
  UINT8 *Buffer;
  // Bytes in use, and so the offset of the next opcode. It stays at or below Capacity; setting it
  // back drops the opcodes appended since.
  UINTN Length;
  UINTN Capacity;
};

// Reserves Size zeroed bytes at the end and returns their address. The address holds only until
// the next append, because growth may move the buffer. On NULL the handle is unchanged.
UINT8 *Append(VOID *Handle, UINTN Size) {
  auto *B = static_cast<OpCodeBuffer *>(Handle);
  if (B == nullptr || Size == 0 || Size > 0x7F) return nullptr;  // an opcode's length is 7 bits
  if (B->Length + Size > B->Capacity) {
    // Doubling keeps growth rare, and adding Size makes the request fit. With 510 of 512 bytes
    // used, a 15-byte opcode needs 525 and the buffer grows to 1024 + 15 + 64 = 1103.
    UINTN NewCapacity = B->Capacity * 2 + Size + 64;
    auto *Grown = static_cast<UINT8 *>(ReallocatePool(B->Capacity, NewCapacity, B->Buffer));
    if (Grown == nullptr) return nullptr;
    B->Buffer = Grown;
    B->Capacity = NewCapacity;
  }
  UINT8 *Op = B->Buffer + B->Length;
  // Creators rely on the zeros for fields they do not write, such as the minimum, maximum and step
  // of a one-of.
  ZeroMem(Op, Size);
  B->Length += Size;
  return Op;
}
UINT8 *AppendOp(VOID *Handle, UINT8 OpCode, UINTN Size, BOOLEAN Scope) {
  UINT8 *Op = Append(Handle, Size);
  if (Op != nullptr) {
    Op[0] = OpCode;
    // The length shares its byte with the scope flag in bit 7: a 14-byte opcode gives 0x0E, or
    // 0x8E when it opens a scope that an END opcode has to close.
    Op[1] = UINT8(Size | (Scope ? 0x80 : 0));
  }
  return Op;
}
// Stores the low byte first, one byte at a time, because fields may sit at odd offsets such as 13
// in the action and goto opcodes.
void Put16(UINT8 *P, UINT16 V) {
  P[0] = UINT8(V);
  P[1] = UINT8(V >> 8);
}
// Fills bytes 2 to 12, the part that question opcodes share, and leaves the opcode and length
// bytes to AppendOp. Op needs at least 13 bytes; the fields of the particular question start at
// 13.
void PutQuestion(UINT8 *Op, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, EFI_VARSTORE_ID Store,
                 UINT16 Offset, UINT8 Flags) {
  Put16(Op + 2, Prompt);
  Put16(Op + 4, Help);
  Put16(Op + 6, Id);
  Put16(Op + 8, Store);
  Put16(Op + 10, Offset);
  Op[12] = Flags;
}
// Appends the opcodes of another buffer (NULL or empty: nothing); false when the memory runs out.
bool AppendAll(VOID *Handle, VOID *Other) {
  auto *O = static_cast<OpCodeBuffer *>(Other);
  if (O == nullptr || O->Length == 0) return true;
  auto *B = static_cast<OpCodeBuffer *>(Handle);
  // The 127-byte limit of Append does not apply, since the source may hold many opcodes. Handle
  // must not be NULL here; the callers check it first.
  if (B->Length + O->Length > B->Capacity) {
    // Makes room for both parts plus 64 spare bytes: 500 bytes in use and 100 to add do not fit in
    // 512, so the buffer grows to 664.
    UINTN NewCapacity = B->Length + O->Length + 64;
    auto *Grown = static_cast<UINT8 *>(ReallocatePool(B->Capacity, NewCapacity, B->Buffer));
    if (Grown == nullptr) return false;
    B->Buffer = Grown;
    B->Capacity = NewCapacity;
  }
  CopyMem(B->Buffer + B->Length, O->Buffer, O->Length);
  B->Length += O->Length;
  return true;
}
// Bytes that a value of this type takes inside an opcode. A string takes 2 because its string id
// is stored; 0 marks a type that the option and default creators refuse.
UINTN ValueWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_STRING:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}
void PutValue(UINT8 *P, UINT64 Value, UINTN Width) {
  // Lowest byte first, with the bits above Width dropped: 0x1234 at width 1 stores 0x34. Width
  // must not exceed 8, the size of Value.
  for (UINTN K = 0; K < Width; ++K) P[K] = UINT8(Value >> (8 * K));
}

// ---- configuration text ----
void PutHexByte(CHAR16 *&P, UINT8 B) {
  // P is a reference and ends up two characters further on, so calls can simply follow each other.
  // 0xA5 is written as a5.
  static const CHAR16 Digits[] = u"0123456789abcdef";
  *P++ = Digits[B >> 4];
  *P++ = Digits[B & 15];
}
// Writes hexadecimal, not decimal: 500 becomes 1f4. The digits come out lowest first into Tmp and
// are then reversed. Out needs up to 17 elements, 16 digits and the NUL, and the do loop gives 0
// one digit.
UINTN Utoa16(CHAR16 *Out, UINT64 V) {
  CHAR16 Tmp[17];
  UINTN N = 0;
  do {
    Tmp[N++] = u"0123456789abcdef"[V & 15];
    V >>= 4;
  } while (V != 0);
  for (UINTN K = 0; K < N; ++K) Out[K] = Tmp[N - 1 - K];
  Out[N] = 0;
  return N;
}

// The platform language (pool), NULL when unset.
CHAR8 *PlatformLanguage() {
  VOID *Value = nullptr;
  UINTN Size = 0;
  if (GetEfiGlobalVariable2(u"PlatformLang", &Value, &Size) != EFI_SUCCESS || Value == nullptr) return nullptr;
  // One more byte makes room for a NUL, which the variable's data need not contain. ReallocatePool
  // frees the old block only on success, hence the FreePool in the failure branch.
  auto *Lang = static_cast<CHAR8 *>(ReallocatePool(Size, Size + 1, Value));
  if (Lang == nullptr) {
    FreePool(Value);
    return nullptr;
  }
  Lang[Size] = 0;
  return Lang;
}

// The language at the start of a ";"-separated list and its length.
UINTN LanguageLength(const CHAR8 *Languages) {
  UINTN N = 0;
  while (Languages[N] != 0 && Languages[N] != ';') ++N;
  return N;
}

}  // namespace

extern "C" {

// ============================ package lists ============================
EFI_HII_HANDLE EFIAPI HiiAddPackages(CONST EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  auto *Db = Locate<EFI_HII_DATABASE_PROTOCOL>(&gEfiHiiDatabaseProtocolGuid);
  if (Db == nullptr || PackageListGuid == nullptr) return nullptr;
  va_list Args;
  UINT32 Length = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4;  // header and END package
  va_start(Args, DeviceHandle);
  // The arguments must end with a NULL pointer. Each blob starts with a 4-byte length that counts
  // itself, followed by its packages. This pass adds up the sizes so that one allocation holds
  // them all.
  for (const UINT8 *Blob; (Blob = va_arg(Args, const UINT8 *)) != nullptr;) {
    const UINT32 BlobLength = Read32(Blob);
    // A length must cover its own prefix, and the sum stays at or below 0x7FFFFFFF, so Length
    // cannot wrap and the second pass stays inside the allocation.
    if (BlobLength < 4 || BlobLength - 4 > 0x7FFFFFFF - Length) {
      va_end(Args);
      return nullptr;
    }
    // The prefix is not copied into the list. Blobs of 104 and 54 bytes give 20 for the list
    // header + 4 for END + 100 + 50 = 174.
    Length += BlobLength - 4;
  }
  va_end(Args);
  auto *List = static_cast<UINT8 *>(AllocateZeroPool(Length));
  if (List == nullptr) return nullptr;
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  CopyGuid(&Header->PackageListGuid, PackageListGuid);
  Header->PackageLength = Length;
  UINT8 *P = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // The first pass used up the argument list, so it is started again for copying.
  va_start(Args, DeviceHandle);
  for (const UINT8 *Blob; (Blob = va_arg(Args, const UINT8 *)) != nullptr;) {
    const UINT32 BlobLength = Read32(Blob);
    CopyMem(P, Blob + 4, BlobLength - 4);
    P += BlobLength - 4;
  }
  va_end(Args);
  // The END package is 4 bytes long; its bytes 1 and 2 are already zero from AllocateZeroPool.
  P[0] = 4;
  P[3] = EFI_HII_PACKAGE_END;
  EFI_HII_HANDLE Handle = nullptr;
  if (Db->NewPackageList(Db, Header, DeviceHandle, &Handle) != EFI_SUCCESS) Handle = nullptr;
  FreePool(List);
  return Handle;
}

VOID EFIAPI HiiRemovePackages(EFI_HII_HANDLE HiiHandle) {
  auto *Db = Locate<EFI_HII_DATABASE_PROTOCOL>(&gEfiHiiDatabaseProtocolGuid);
  if (Db != nullptr && HiiHandle != nullptr) Db->RemovePackageList(Db, HiiHandle);
}

// Returns a pool array closed by a NULL handle, which the caller frees, or NULL when there is
// nothing to return. Without a GUID the array holds the handles of all package lists.
EFI_HII_HANDLE *EFIAPI HiiGetHiiHandles(CONST EFI_GUID *PackageListGuid) {
  auto *Db = Locate<EFI_HII_DATABASE_PROTOCOL>(&gEfiHiiDatabaseProtocolGuid);
  if (Db == nullptr) return nullptr;
  UINTN Size = 0;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  // The extra zeroed element is the closing NULL handle.
  auto *Handles = static_cast<EFI_HII_HANDLE *>(AllocateZeroPool(Size + sizeof(EFI_HII_HANDLE)));
  if (Handles == nullptr) return nullptr;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles) != EFI_SUCCESS) {
    FreePool(Handles);
    return nullptr;
  }
  const UINTN Count = Size / sizeof(EFI_HII_HANDLE);
  if (PackageListGuid != nullptr) {
    // Keep the lists registered under the GUID (the header of each exported list).
    UINTN Kept = 0;
    for (UINTN K = 0; K < Count; ++K) {
      EFI_HII_PACKAGE_LIST_HEADER Header;
      UINTN HeaderSize = sizeof(Header);
      EFI_STATUS S = Db->ExportPackageLists(Db, Handles[K], &HeaderSize, &Header);
      // A list larger than its bare header does not fit in Header, so it is exported whole and the
      // header is taken from its start. A handle whose export fails is left out and the search
      // goes on.
      if (S == EFI_BUFFER_TOO_SMALL) {
        UINTN FullSize = 0;
        UINT8 *Full = ExportList(Db, Handles[K], &FullSize);
        if (Full == nullptr) continue;
        CopyMem(&Header, Full, sizeof(Header));
        FreePool(Full);
        S = EFI_SUCCESS;
      }
      // Kept never passes K, so packing the array in place overwrites only handles already looked
      // at.
      if (S == EFI_SUCCESS && CompareGuid(&Header.PackageListGuid, PackageListGuid)) Handles[Kept++] = Handles[K];
    }
    // Clears up to and including the closing element, so no rejected handle is left behind the
    // kept ones: with 3 of 5 kept, indexes 3 to 5 become NULL.
    for (UINTN K = Kept; K <= Count; ++K) Handles[K] = nullptr;
    if (Kept == 0) {
      FreePool(Handles);
      return nullptr;
    }
  }
  return Handles;
}

// ============================ strings ============================
CHAR8 *EFIAPI HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle) {
  auto *Str = Locate<EFI_HII_STRING_PROTOCOL>(&gEfiHiiStringProtocolGuid);
  if (Str == nullptr || HiiHandle == nullptr) return nullptr;
  UINTN Size = 0;
  if (Str->GetLanguages(Str, HiiHandle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Size));
  if (Languages == nullptr) return nullptr;
  // An empty list counts as failure, so a non-NULL result has at least one character.
  if (Str->GetLanguages(Str, HiiHandle, Languages, &Size) != EFI_SUCCESS || Languages[0] == 0) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

// Tries the caller's languages in argument order up to a closing NULL, so a shortened match of an
// earlier one beats a full match of a later one. A nonzero Iso639Language means three-letter codes
// packed without separators, zero means tags separated by ";". The result is a pool copy in the
// spelling of SupportedLanguages.
CHAR8 *EFIAPI GetBestLanguage(CONST CHAR8 *SupportedLanguages, UINTN Iso639Language, ...) {
  if (SupportedLanguages == nullptr) return nullptr;
  va_list Args;
  va_start(Args, Iso639Language);
  for (const CHAR8 *Language; (Language = va_arg(Args, const CHAR8 *)) != nullptr;) {
    // Only the first tag of an argument counts, even when the argument is a whole list.
    UINTN Length = Iso639Language ? 3 : LanguageLength(Language);
    if (Iso639Language && AsciiStrnLenS(Language, 3) < 3) continue;
    // Try the whole tag, then each shorter prefix that ends before a '-'.
    while (Length > 0) {
      for (const CHAR8 *S = SupportedLanguages; *S != 0;) {
        const UINTN SupportedLength = Iso639Language ? 3 : LanguageLength(S);
        // Fewer than three characters cannot form a code, and stepping by 3 would jump over the
        // NUL.
        if (Iso639Language && AsciiStrnLenS(S, 3) < 3) break;
        // The supported tag must equal the shortened one in full. "en-US" against "fr;en" fails at
        // length 5, is cut to 2 and matches "en"; a wanted "en" does not match a supported
        // "en-GB".
        if (SupportedLength == Length && SameText(S, Language, Length)) {
          va_end(Args);
          auto *Best = static_cast<CHAR8 *>(AllocateZeroPool(Length + 1));
          if (Best != nullptr) CopyMem(Best, S, Length);
          return Best;
        }
        S += SupportedLength;
        if (!Iso639Language && *S == ';') ++S;
      }
      if (Iso639Language) break;
      // Cuts the tag before its last '-'. Without one, Length reaches 0 and the next argument gets
      // its turn.
      do {
        --Length;
      } while (Length > 0 && Language[Length] != '-');
    }
  }
  va_end(Args);
  return nullptr;
}

EFI_STRING EFIAPI HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR8 *Language) {
  auto *Str = Locate<EFI_HII_STRING_PROTOCOL>(&gEfiHiiStringProtocolGuid);
  if (Str == nullptr || HiiHandle == nullptr || StringId == 0) return nullptr;
  CHAR8 *Supported = nullptr, *Best = nullptr;
  if (Language == nullptr) {
    Supported = HiiGetSupportedLanguages(HiiHandle);
    if (Supported == nullptr) return nullptr;
    CHAR8 *Platform = PlatformLanguage();
    // Supported comes last as the fallback: its first language wins when the platform language
    // matches nothing. The cast gives the closing NULL the pointer type that va_arg reads.
    Best = GetBestLanguage(Supported, 0, Platform != nullptr ? Platform : "", Supported, (CHAR8 *)nullptr);
    if (Platform != nullptr) FreePool(Platform);
    Language = Best;
  }
  EFI_STRING Result = nullptr;
  UINTN Size = 0;
  if (Language != nullptr && Str->GetString(Str, Language, HiiHandle, StringId, nullptr, &Size, nullptr) ==
                                 EFI_BUFFER_TOO_SMALL) {
    Result = static_cast<EFI_STRING>(AllocateZeroPool(Size));
    if (Result != nullptr && Str->GetString(Str, Language, HiiHandle, StringId, Result, &Size, nullptr) != EFI_SUCCESS) {
      FreePool(Result);
      Result = nullptr;
    }
  }
  // Freed only after the last GetString, because Language points at Best when the caller gave no
  // language.
  if (Best != nullptr) FreePool(Best);
  if (Supported != nullptr) FreePool(Supported);
  return Result;
}

// Stores the same text under each listed language, or under each language of the package list when
// none are given. StringId 0 asks for a new string. The loop stops at the first failure and
// returns 0; languages handled before it keep the new text.
EFI_STRING_ID EFIAPI HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST EFI_STRING String,
                                  CONST CHAR8 *SupportedLanguages) {
  auto *Str = Locate<EFI_HII_STRING_PROTOCOL>(&gEfiHiiStringProtocolGuid);
  if (Str == nullptr || HiiHandle == nullptr || String == nullptr) return 0;
  CHAR8 *Own = nullptr;
  if (SupportedLanguages == nullptr) {
    Own = HiiGetSupportedLanguages(HiiHandle);
    if (Own == nullptr) return 0;
    SupportedLanguages = Own;
  }
  CHAR8 Language[64];
  bool Failed = false;
  for (const CHAR8 *L = SupportedLanguages; *L != 0 && !Failed;) {
    const UINTN Length = LanguageLength(L);
    // Empty entries are passed over, and so are tags of 64 characters or more, which do not fit
    // with their NUL.
    if (Length > 0 && Length < sizeof(Language)) {
      CopyMem(Language, L, Length);
      Language[Length] = 0;
      // NewString fills in StringId, so just the first language creates the string and the
      // following ones set their text under the same id.
      EFI_STATUS S = StringId == 0 ? Str->NewString(Str, HiiHandle, &StringId, Language, nullptr, String, nullptr)
                                   : Str->SetString(Str, HiiHandle, StringId, Language, String, nullptr);
      Failed = S != EFI_SUCCESS;
    }
    L += Length;
    if (*L == ';') ++L;
  }
  if (Own != nullptr) FreePool(Own);
  return Failed ? 0 : StringId;
}

// ============================ configuration ============================
EFI_STRING EFIAPI HiiConstructConfigHdr(CONST EFI_GUID *Guid, CONST CHAR16 *Name, EFI_HANDLE DriverHandle) {
  if (Guid == nullptr || gBS == nullptr) return nullptr;
  VOID *Path = nullptr;
  // The header names the driver by its device path, so without one there is no header to build.
  if (DriverHandle == nullptr ||
      gBS->HandleProtocol(DriverHandle, &gEfiDevicePathProtocolGuid, &Path) != EFI_SUCCESS || Path == nullptr)
    return nullptr;
  const UINTN PathSize = GetDevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
  const UINTN NameLength = Name != nullptr ? StrLen(Name) : 0;
  // "GUID=" 32 "&NAME=" 4n "&PATH=" 2p NUL
  const UINTN Chars = 5 + 32 + 6 + 4 * NameLength + 6 + 2 * PathSize + 1;
  // A 3-character name and a 20-byte path need 5 + 32 + 6 + 12 + 6 + 40 + 1 = 102 characters,
  // which is 204 bytes.
  auto *Hdr = static_cast<CHAR16 *>(AllocateZeroPool(Chars * sizeof(CHAR16)));
  if (Hdr == nullptr) return nullptr;
  CHAR16 *P = Hdr;
  for (const CHAR16 *T = u"GUID="; *T; ++T) *P++ = *T;
  // The GUID goes out in memory order, so its first three fields show their low byte first, unlike
  // the usual text form of a GUID.
  for (UINTN K = 0; K < sizeof(EFI_GUID); ++K) PutHexByte(P, reinterpret_cast<const UINT8 *>(Guid)[K]);
  for (const CHAR16 *T = u"&NAME="; *T; ++T) *P++ = *T;
  for (UINTN K = 0; K < NameLength; ++K) {
    // High byte first, four digits for each character: 'A' becomes 0041.
    PutHexByte(P, UINT8(Name[K] >> 8));
    PutHexByte(P, UINT8(Name[K]));
  }
  for (const CHAR16 *T = u"&PATH="; *T; ++T) *P++ = *T;
  for (UINTN K = 0; K < PathSize; ++K) PutHexByte(P, static_cast<const UINT8 *>(Path)[K]);
  *P = 0;
  return Hdr;
}

BOOLEAN EFIAPI HiiGetBrowserData(CONST EFI_GUID *VariableGuid, CONST CHAR16 *VariableName, UINTN BufferSize,
                                 UINT8 *Buffer) {
  auto *Browser = Locate<EFI_FORM_BROWSER2_PROTOCOL>(&gEfiFormBrowser2ProtocolGuid);
  auto *Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(&gEfiHiiConfigRoutingProtocolGuid);
  if (Browser == nullptr || Routing == nullptr || Buffer == nullptr || BufferSize == 0) return FALSE;
  // A first guess in bytes: two hex digits for each data byte plus 64 characters for the rest, at
  // two bytes a character, so 100 data bytes give 528. If that is too small, the one retry uses
  // the size the callback left in Size.
  UINTN Size = 2 * (BufferSize * 2 + 64);
  auto *Results = static_cast<CHAR16 *>(AllocateZeroPool(Size));
  if (Results == nullptr) return FALSE;
  EFI_STATUS S = Browser->BrowserCallback(Browser, &Size, Results, TRUE, VariableGuid, VariableName);
  if (S == EFI_BUFFER_TOO_SMALL) {
    FreePool(Results);
    Results = static_cast<CHAR16 *>(AllocateZeroPool(Size));
    if (Results == nullptr) return FALSE;
    S = Browser->BrowserCallback(Browser, &Size, Results, TRUE, VariableGuid, VariableName);
  }
  BOOLEAN Ok = FALSE;
  if (S == EFI_SUCCESS) {
    // The store's configuration comes back without its header: the routing
    // protocol reads the elements directly.
    UINTN BlockSize = BufferSize;
    EFI_STRING Progress = nullptr;
    S = Routing->ConfigToBlock(Routing, Results, Buffer, &BlockSize, &Progress);
    Ok = S == EFI_SUCCESS;
  }
  FreePool(Results);
  return Ok;
}

// The reverse of HiiGetBrowserData: the block is first turned into configuration text, then passed
// to the browser with the retrieve flag FALSE. RequestElement selects the part to convert; NULL
// means the whole buffer.
BOOLEAN EFIAPI HiiSetBrowserData(CONST EFI_GUID *VariableGuid, CONST CHAR16 *VariableName, UINTN BufferSize,
                                 CONST UINT8 *Buffer, CONST CHAR16 *RequestElement) {
  auto *Browser = Locate<EFI_FORM_BROWSER2_PROTOCOL>(&gEfiFormBrowser2ProtocolGuid);
  auto *Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(&gEfiHiiConfigRoutingProtocolGuid);
  if (Browser == nullptr || Routing == nullptr || Buffer == nullptr || BufferSize == 0) return FALSE;
  // The fixed text takes 15 characters, the width up to 16 hex digits and the NUL one, so at most
  // 32 elements are used.
  CHAR16 Whole[48];
  const CHAR16 *Request = RequestElement;
  if (Request == nullptr) {
    CHAR16 *P = Whole;
    for (const CHAR16 *T = u"OFFSET=0&WIDTH="; *T; ++T) *P++ = *T;
    Utoa16(P, BufferSize);
    Request = Whole;
  } else if (*Request == u'&') {
    ++Request;
  }
  EFI_STRING Config = nullptr, Progress = nullptr;
  if (Routing->BlockToConfig(Routing, const_cast<EFI_STRING>(Request), Buffer, BufferSize, &Config, &Progress) !=
          EFI_SUCCESS ||
      Config == nullptr)
    return FALSE;
  UINTN Size = (StrLen(Config) + 1) * sizeof(CHAR16);
  EFI_STATUS S = Browser->BrowserCallback(Browser, &Size, Config, FALSE, VariableGuid, VariableName);
  FreePool(Config);
  return S == EFI_SUCCESS;
}

// ============================ opcode buffers ============================
VOID *EFIAPI HiiAllocateOpCodeHandle(VOID) {
  // The handle is a control block plus a separate buffer. If the second allocation fails the first
  // is released, so no half-built handle gets out.
  auto *B = static_cast<OpCodeBuffer *>(AllocateZeroPool(sizeof(OpCodeBuffer)));
  if (B == nullptr) return nullptr;
  B->Capacity = 512;
  B->Buffer = static_cast<UINT8 *>(AllocateZeroPool(B->Capacity));
  if (B->Buffer == nullptr) {
    FreePool(B);
    return nullptr;
  }
  return B;
}

// Releases the buffer before the block that holds its address. Pointers returned by the creators
// end with it.
VOID EFIAPI HiiFreeOpCodeHandle(VOID *OpCodeHandle) {
  auto *B = static_cast<OpCodeBuffer *>(OpCodeHandle);
  if (B == nullptr) return;
  if (B->Buffer != nullptr) FreePool(B->Buffer);
  FreePool(B);
}

UINT8 *EFIAPI HiiOpCodeHandleBuffer(VOID *OpCodeHandle) {
  return OpCodeHandle ? static_cast<OpCodeBuffer *>(OpCodeHandle)->Buffer : nullptr;
}
UINTN EFIAPI HiiOpCodeHandleLength(VOID *OpCodeHandle) {
  return OpCodeHandle ? static_cast<OpCodeBuffer *>(OpCodeHandle)->Length : 0;
}

UINT8 *EFIAPI HiiCreateRawOpCodes(VOID *OpCodeHandle, UINT8 *RawBuffer, UINTN RawBufferSize) {
  if (RawBuffer == nullptr || RawBufferSize == 0) return nullptr;
  // A borrowed view of the caller's bytes that lets AppendAll do the copying. RawBuffer must not
  // lie inside this handle's own buffer, which growth may free before the copy.
  OpCodeBuffer Raw = {RawBuffer, RawBufferSize, RawBufferSize};
  auto *B = static_cast<OpCodeBuffer *>(OpCodeHandle);
  if (B == nullptr) return nullptr;
  // Kept as an offset because the append may move the buffer.
  const UINTN At = B->Length;
  return AppendAll(OpCodeHandle, &Raw) ? B->Buffer + At : nullptr;
}

UINT8 *EFIAPI HiiCreateEndOpCode(VOID *OpCodeHandle) { return AppendOp(OpCodeHandle, EFI_IFR_END_OP, 2, FALSE); }

UINT8 *EFIAPI HiiCreateGuidOpCode(VOID *OpCodeHandle, CONST EFI_GUID *Guid, CONST VOID *GuidOpCode, UINTN OpCodeSize) {
  // 18 is the 2-byte opcode header plus the 16-byte GUID. Append refuses sizes above 127.
  if (Guid == nullptr || OpCodeSize < 18) return nullptr;
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_GUID_OP, OpCodeSize, FALSE);
  if (Op == nullptr) return nullptr;
  // Only the bytes behind the GUID are taken from the caller's opcode, so its header and GUID need
  // not be filled in. With NULL the payload stays zero.
  if (GuidOpCode != nullptr) CopyMem(Op + 18, static_cast<const UINT8 *>(GuidOpCode) + 18, OpCodeSize - 18);
  CopyMem(Op + 2, Guid, sizeof(EFI_GUID));
  return Op;
}

// Puts the label mark at byte 18 and the number at byte 19, where IsLabel and LabelNumber read
// them when HiiUpdateForm looks for its place.
UINT8 *EFIAPI HiiCreateLabelOpCode(VOID *OpCodeHandle, UINT16 Number) {
  UINT8 *Op = HiiCreateGuidOpCode(OpCodeHandle, &gQxIfrExtensionGuid, nullptr, sizeof(QX_IFR_GUID_LABEL));
  if (Op == nullptr) return nullptr;
  Op[18] = QX_IFR_EXTEND_OP_LABEL;
  Put16(Op + 19, Number);
  return Op;
}

UINT8 *EFIAPI HiiCreateOneOfOptionOpCode(VOID *OpCodeHandle, UINT16 StringId, UINT8 Flags, UINT8 Type, UINT64 Value) {
  const UINTN Width = ValueWidth(Type);
  if (Width == 0) return nullptr;
  // Six fixed bytes and then the value, so a 16-bit option takes 8 bytes.
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_ONE_OF_OPTION_OP, 6 + Width, FALSE);
  if (Op == nullptr) return nullptr;
  Put16(Op + 2, StringId);
  Op[4] = Flags;
  Op[5] = Type;
  PutValue(Op + 6, Value, Width);
  return Op;
}

// A default has no flags byte, so its value starts at 5 instead of 6 as in an option. For a
// question, collect defaults in a separate handle and pass that to the question's creator.
UINT8 *EFIAPI HiiCreateDefaultOpCode(VOID *OpCodeHandle, UINT16 DefaultId, UINT8 Type, UINT64 Value) {
  const UINTN Width = ValueWidth(Type);
  if (Width == 0) return nullptr;
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_DEFAULT_OP, 5 + Width, FALSE);
  if (Op == nullptr) return nullptr;
  Put16(Op + 2, DefaultId);
  Op[4] = Type;
  PutValue(Op + 5, Value, Width);
  return Op;
}

UINT8 *EFIAPI HiiCreateActionOpCode(VOID *OpCodeHandle, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt,
                                    EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig) {
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_ACTION_OP, 15, FALSE);
  if (Op == nullptr) return nullptr;
  // An action has no stored value, so variable store and offset are 0.
  PutQuestion(Op, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  Put16(Op + 13, QuestionConfig);
  return Op;
}

UINT8 *EFIAPI HiiCreateSubTitleOpCode(VOID *OpCodeHandle, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags,
                                      UINT8 Scope) {
  // Refuses flags other than the horizontal one. With Scope 1 the caller must append the closing
  // END opcode itself after the nested opcodes.
  if ((Flags & ~EFI_IFR_FLAGS_HORIZONTAL) != 0 || Scope > 1) return nullptr;
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_SUBTITLE_OP, 7, Scope != 0);
  if (Op == nullptr) return nullptr;
  Put16(Op + 2, Prompt);
  Put16(Op + 4, Help);
  Op[6] = Flags;
  return Op;
}

UINT8 *EFIAPI HiiCreateTextOpCode(VOID *OpCodeHandle, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo) {
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_TEXT_OP, 8, FALSE);
  if (Op == nullptr) return nullptr;
  Put16(Op + 2, Prompt);
  Put16(Op + 4, Help);
  Put16(Op + 6, TextTwo);
  return Op;
}

UINT8 *EFIAPI HiiCreateGotoOpCode(VOID *OpCodeHandle, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                  UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId) {
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_REF_OP, 15, FALSE);
  if (Op == nullptr) return nullptr;
  PutQuestion(Op, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  Put16(Op + 13, FormId);
  return Op;
}

UINT8 *EFIAPI HiiCreateCheckBoxOpCode(VOID *OpCodeHandle, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                                      UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                                      UINT8 CheckBoxFlags, VOID *DefaultsOpCodeHandle) {
  // A scope is opened only when there are defaults to put in it; otherwise the result is a lone
  // 14-byte opcode without END.
  const bool Scope = HiiOpCodeHandleLength(DefaultsOpCodeHandle) > 0;
  auto *B = static_cast<OpCodeBuffer *>(OpCodeHandle);
  if (B == nullptr) return nullptr;
  const UINTN At = B->Length;
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_CHECKBOX_OP, 14, Scope);
  if (Op == nullptr) return nullptr;
  PutQuestion(Op, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  Op[13] = CheckBoxFlags;
  if (Scope && (!AppendAll(OpCodeHandle, DefaultsOpCodeHandle) || HiiCreateEndOpCode(OpCodeHandle) == nullptr)) {
    // Setting Length back drops the question and whatever followed it, so a failure leaves no
    // unclosed scope in the buffer.
    B->Length = At;
    return nullptr;
  }
  // Op may point into a buffer that has since been replaced, so the address is worked out again
  // from the offset.
  return B->Buffer + At;
}

UINT8 *EFIAPI HiiCreateNumericOpCode(VOID *OpCodeHandle, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                                     UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                                     UINT8 NumericFlags, UINT64 Minimum, UINT64 Maximum, UINT64 Step,
                                     VOID *DefaultsOpCodeHandle) {
  // The size bits 0 to 3 select values of 1, 2, 4 or 8 bytes, which makes the opcode 17, 20, 26 or
  // 38 bytes long with its three values.
  const UINTN Width = UINTN(1) << (NumericFlags & EFI_IFR_NUMERIC_SIZE);
  auto *B = static_cast<OpCodeBuffer *>(OpCodeHandle);
  if (B == nullptr) return nullptr;
  const UINTN At = B->Length;
  // The scope is opened even without defaults, so the END opcode below is always needed, unlike
  // for a check box.
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_NUMERIC_OP, 14 + 3 * Width, TRUE);
  if (Op == nullptr) return nullptr;
  PutQuestion(Op, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  Op[13] = NumericFlags;
  PutValue(Op + 14, Minimum, Width);
  PutValue(Op + 14 + Width, Maximum, Width);
  PutValue(Op + 14 + 2 * Width, Step, Width);
  if (!AppendAll(OpCodeHandle, DefaultsOpCodeHandle) || HiiCreateEndOpCode(OpCodeHandle) == nullptr) {
    B->Length = At;
    return nullptr;
  }
  return B->Buffer + At;
}

UINT8 *EFIAPI HiiCreateOneOfOpCode(VOID *OpCodeHandle, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                                   UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                                   UINT8 OneOfFlags, VOID *OptionsOpCodeHandle, VOID *DefaultsOpCodeHandle) {
  if (OptionsOpCodeHandle == nullptr) return nullptr;
  const UINTN Width = UINTN(1) << (OneOfFlags & EFI_IFR_NUMERIC_SIZE);
  auto *B = static_cast<OpCodeBuffer *>(OpCodeHandle);
  if (B == nullptr) return nullptr;
  const UINTN At = B->Length;
  UINT8 *Op = AppendOp(OpCodeHandle, EFI_IFR_ONE_OF_OP, 14 + 3 * Width, TRUE);
  if (Op == nullptr) return nullptr;
  PutQuestion(Op, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  Op[13] = OneOfFlags;
  // Options come first, then defaults, then the END that closes the scope. The || chain stops at
  // the first append that fails.
  if (!AppendAll(OpCodeHandle, OptionsOpCodeHandle) || !AppendAll(OpCodeHandle, DefaultsOpCodeHandle) ||
      HiiCreateEndOpCode(OpCodeHandle) == nullptr) {
    B->Length = At;
    return nullptr;
  }
  return B->Buffer + At;
}

// ============================ form updates ============================
namespace {

// Left is the number of bytes from Op to the end of its data. It is tested first, so nothing is
// read from an empty or too short buffer.
bool IsLabel(const UINT8 *Op, UINTN Left) {
  return Left >= sizeof(QX_IFR_GUID_LABEL) && Op[0] == EFI_IFR_GUID_OP &&
         (Op[1] & 0x7F) >= sizeof(QX_IFR_GUID_LABEL) && CompareGuid(reinterpret_cast<const EFI_GUID *>(Op + 2),
                                                                    &gQxIfrExtensionGuid) &&
         Op[18] == QX_IFR_EXTEND_OP_LABEL;
}
UINT16 LabelNumber(const UINT8 *Op) { return UINT16(Op[19] | Op[20] << 8); }

// In one forms package (P, Length bytes, header included): the byte range
// [*Start, *End) to replace, *Start just after the start label. False when the
// form or a label is not in this package.
bool FindUpdateRange(const UINT8 *P, UINT32 Length, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                     UINT16 StartLabel, bool HasEnd, UINT16 EndLabel, UINT32 *Start, UINT32 *End) {
  bool InFormSet = FormSetGuid == nullptr, InForm = false;
  UINT32 FormDepth = 0, Depth = 0;
  bool HaveStart = false;
  for (UINT32 Off = 4; Off + 2 <= Length;) {
    const UINT8 *Op = P + Off;
    const UINT32 OpLength = Op[1] & 0x7F;
    // A length below 2 could keep the walk from advancing, and one beyond the rest would lead out
    // of the package.
    if (OpLength < 2 || OpLength > Length - Off) return false;
    if (Op[0] == EFI_IFR_FORM_SET_OP && OpLength >= 18)
      InFormSet = FormSetGuid == nullptr || CompareGuid(reinterpret_cast<const EFI_GUID *>(Op + 2), FormSetGuid);
    if (InFormSet && Op[0] == EFI_IFR_FORM_OP && OpLength >= 4 && UINT16(Op[2] | Op[3] << 8) == FormId) {
      InForm = true;
      // Taken before the form's own scope is counted. With the form set at depth 0, the form is at
      // 1 and its contents at 2; the END that brings Depth back to 1 closes the form.
      FormDepth = Depth;
    }
    if (InForm && IsLabel(Op, Length - Off)) {
      if (!HaveStart && LabelNumber(Op) == StartLabel) {
        HaveStart = true;
        *Start = Off + OpLength;
        // Without an end label the range is empty: opcodes are inserted right behind the start
        // label and none are removed.
        if (!HasEnd) {
          *End = *Start;
          return true;
        }
      } else if (HaveStart && LabelNumber(Op) == EndLabel) {
        *End = Off;
        return true;
      }
    }
    if (Op[0] == EFI_IFR_END_OP) {
      if (Depth > 0) --Depth;
      if (InForm && Depth == FormDepth) return false;  // the form closed without its labels
    }
    if (Op[1] & 0x80) ++Depth;
    Off += OpLength;
  }
  return false;
}

}  // namespace

// Replaces the opcodes between two labels of a form, or inserts behind one label when
// EndOpCodeHandle is NULL. Both buffers must begin with a label opcode, whose number says where to
// look. EFI_NOT_FOUND also covers a missing database, a failed export and a form or label that is
// not in the list.
EFI_STATUS EFIAPI HiiUpdateForm(EFI_HII_HANDLE HiiHandle, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                VOID *StartOpCodeHandle, VOID *EndOpCodeHandle) {
  auto *Start = static_cast<OpCodeBuffer *>(StartOpCodeHandle);
  auto *EndB = static_cast<OpCodeBuffer *>(EndOpCodeHandle);
  if (HiiHandle == nullptr || Start == nullptr || !IsLabel(Start->Buffer, Start->Length) ||
      (EndB != nullptr && !IsLabel(EndB->Buffer, EndB->Length)))
    return EFI_INVALID_PARAMETER;
  auto *Db = Locate<EFI_HII_DATABASE_PROTOCOL>(&gEfiHiiDatabaseProtocolGuid);
  if (Db == nullptr) return EFI_NOT_FOUND;
  UINTN ListSize = 0;
  UINT8 *List = ExportList(Db, HiiHandle, &ListSize);
  if (List == nullptr) return EFI_NOT_FOUND;
  // The start label already in the package stays, so only what follows it in the start buffer is
  // inserted. Of the end buffer just the label number is used.
  const UINT32 Insert = UINT32(Start->Length - (Start->Buffer[1] & 0x7F));
  const UINT8 *InsertBytes = Start->Buffer + (Start->Buffer[1] & 0x7F);
  EFI_STATUS Status = EFI_NOT_FOUND;
  // Find the forms package holding the form and both labels.
  for (UINT32 Off = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Off + 4 <= ListSize;) {
    const UINT8 *P = List + Off;
    const UINT32 Length = PackageLength(P);
    if (Length < 4 || Length > ListSize - Off || P[3] == EFI_HII_PACKAGE_END) break;
    UINT32 From, To;
    if (P[3] == EFI_HII_PACKAGE_FORMS &&
        FindUpdateRange(P, Length, FormSetGuid, FormId, LabelNumber(Start->Buffer), EndB != nullptr,
                        EndB != nullptr ? LabelNumber(EndB->Buffer) : 0, &From, &To)) {
      // A package list holding just the new forms package (the update replaces the forms packages).
      const UINT32 NewLength = Length - (To - From) + Insert;
      // The length field has 24 bits. Replacing bytes 40 to 60 of a 100-byte package with 30 new
      // ones gives 100 - 20 + 30 = 110.
      if (NewLength > 0xFFFFFF) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      const UINTN UpdateSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + NewLength + 4;
      auto *Update = static_cast<UINT8 *>(AllocateZeroPool(UpdateSize));
      if (Update == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Update);
      // Carries over the list's GUID; the length is then set for the smaller list.
      CopyMem(Header, List, sizeof(*Header));
      Header->PackageLength = UINT32(UpdateSize);
      UINT8 *Q = Update + sizeof(*Header);
      CopyMem(Q, P, From);
      CopyMem(Q + From, InsertBytes, Insert);
      CopyMem(Q + From + Insert, P + To, Length - To);
      // The copied package header still has the old length, so its three length bytes are
      // rewritten. The type in byte 3 stays.
      Q[0] = UINT8(NewLength);
      Q[1] = UINT8(NewLength >> 8);
      Q[2] = UINT8(NewLength >> 16);
      Q[NewLength] = 4;
      Q[NewLength + 3] = EFI_HII_PACKAGE_END;
      // Other forms packages of the list go along unchanged, so the update keeps them.
      UINTN Extra = 0;
      for (UINT32 O = sizeof(EFI_HII_PACKAGE_LIST_HEADER); O + 4 <= ListSize;) {
        const UINT32 L = PackageLength(List + O);
        if (L < 4 || L > ListSize - O || List[O + 3] == EFI_HII_PACKAGE_END) break;
        if (List[O + 3] == EFI_HII_PACKAGE_FORMS && O != Off) Extra += L;
        O += L;
      }
      if (Extra != 0) {
        // Extra counts only the other forms packages; the updated one and the END package are
        // already part of UpdateSize.
        auto *Bigger = static_cast<UINT8 *>(ReallocatePool(UpdateSize, UpdateSize + Extra, Update));
        if (Bigger == nullptr) {
          FreePool(Update);
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }
        Update = Bigger;
        // The updated package sits at W, where an earlier package of the list may belong, so it is
        // set aside in Scratch before the rebuild writes here.
        UINT8 *W = Update + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
        UINTN Used = 0;
        // Rebuild in list order: every forms package, the updated one in its place.
        UINT8 *Scratch = static_cast<UINT8 *>(AllocateCopyPool(NewLength, W));
        if (Scratch == nullptr) {
          FreePool(Update);
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }
        for (UINT32 O = sizeof(EFI_HII_PACKAGE_LIST_HEADER); O + 4 <= ListSize;) {
          const UINT32 L = PackageLength(List + O);
          if (L < 4 || L > ListSize - O || List[O + 3] == EFI_HII_PACKAGE_END) break;
          if (List[O + 3] == EFI_HII_PACKAGE_FORMS) {
            if (O == Off) {
              CopyMem(W + Used, Scratch, NewLength);
              Used += NewLength;
            } else {
              CopyMem(W + Used, List + O, L);
              Used += L;
            }
          }
          O += L;
        }
        FreePool(Scratch);
        // All four bytes are written, because this place may hold old package bytes or newly added
        // memory that was not zeroed.
        W[Used] = 4;
        W[Used + 1] = 0;
        W[Used + 2] = 0;
        W[Used + 3] = EFI_HII_PACKAGE_END;
        reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Update)->PackageLength =
            UINT32(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + Used + 4);
      }
      Status = Db->UpdatePackageList(Db, HiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Update));
      FreePool(Update);
      // The search ends with the first forms package that matches.
      break;
    }
    Off += Length;
  }
  FreePool(List);
  return Status;
}

}  // extern "C"
