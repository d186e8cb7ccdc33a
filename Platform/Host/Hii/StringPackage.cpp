// String packages: decoding the string blocks and writing them back.
#include "HiiInternal.h"

#include <cstring>

namespace Host {

// Converts between the bytes of a string package and a DecodedStrings map. DecodeStringPackage
// walks the blocks with a running id, checking bounds before it reads; EncodeStringPackage walks
// the map in id order and writes one UCS-2 block for each text and skip blocks for the gaps. Fonts
// and one-byte texts are not kept in that round trip. The encoder copies its header from an
// existing package, so BuildStringPackageList makes an empty one with NewStringPackage for each
// language and encodes into that.
UINT32 PackageLength(const UINT8 *Package) {
  return UINT32(Package[0]) | UINT32(Package[1]) << 8 | UINT32(Package[2]) << 16;
}
UINT8 PackageType(const UINT8 *Package) { return Package[3]; }

namespace {

// Reads NUL-terminated text at P (UCS-2 or one byte per character), never past End.
bool ReadUcs2(const UINT8 *&P, const UINT8 *End, std::u16string &Out) {
  Out.clear();
  for (;;) {
    // A single byte left over at the end fails here instead of being read past.
    if (End - P < 2) return false;
    CHAR16 C = CHAR16(P[0] | P[1] << 8);
    P += 2;
    if (C == 0) return true;
    Out += C;
  }
}
bool ReadBytes(const UINT8 *&P, const UINT8 *End, std::u16string &Out) {
  Out.clear();
  for (;;) {
    if (P >= End) return false;
    UINT8 C = *P++;
    if (C == 0) return true;
    // Each byte widens to the character of the same value: 0xE9 becomes 0x00E9.
    Out += CHAR16(C);
  }
}
UINT16 Read16(const UINT8 *P) { return UINT16(P[0] | P[1] << 8); }

}  // namespace

// Out is reset first and filled as the blocks are read, so after false it can still hold the texts
// before the bad block.
bool DecodeStringPackage(const std::vector<UINT8> &Package, DecodedStrings &Out) {
  Out = {};
  if (Package.size() < EFI_HII_STRING_PACKAGE_FIXED_SIZE + 1 || PackageType(Package.data()) != EFI_HII_PACKAGE_STRINGS)
    return false;
  const UINT8 *Base = Package.data(), *End = Base + Package.size();
  UINT32 HdrSize, InfoOffset;
  std::memcpy(&HdrSize, Base + 4, 4);
  std::memcpy(&InfoOffset, Base + 8, 4);
  // The header must be longer than the fixed part, or the length given to memchr below would wrap
  // around.
  if (HdrSize > Package.size() || InfoOffset > Package.size() || HdrSize <= EFI_HII_STRING_PACKAGE_FIXED_SIZE)
    return false;
  const UINT8 *Lang = Base + EFI_HII_STRING_PACKAGE_FIXED_SIZE;
  const void *Nul = std::memchr(Lang, 0, HdrSize - EFI_HII_STRING_PACKAGE_FIXED_SIZE);
  if (Nul == nullptr) return false;
  Out.Language.assign(reinterpret_cast<const char *>(Lang), static_cast<const UINT8 *>(Nul) - Lang);
  // Ids start at 1. The counter is 32 bits wide so that it can step past 0xFFFF without wrapping
  // to 0.
  UINT32 Id = 1;
  std::u16string Text;
  auto Define = [&](std::u16string T) {
    if (Id > 0xFFFF) return false;
    Out.Texts[EFI_STRING_ID(Id)] = std::move(T);
    Out.LastId = EFI_STRING_ID(Id);
    ++Id;
    return true;
  };
  // Only an END block ends the walk with success; running out of bytes first means a malformed
  // package.
  for (const UINT8 *P = Base + InfoOffset;;) {
    if (P >= End) return false;
    const UINT8 Type = *P++;
    switch (Type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        // The font variants carry one more byte before the text, which is stepped over.
        if (P >= End) return false;
        ++P;
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU: {
        bool Wide = Type == EFI_HII_SIBT_STRING_UCS2 || Type == EFI_HII_SIBT_STRING_UCS2_FONT;
        if (!(Wide ? ReadUcs2(P, End, Text) : ReadBytes(P, End, Text)) || !Define(Text)) return false;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        if (P >= End) return false;
        ++P;
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU: {
        if (End - P < 2) return false;
        UINT16 Count = Read16(P);
        P += 2;
        bool Wide = Type == EFI_HII_SIBT_STRINGS_UCS2 || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        for (UINT16 K = 0; K < Count; ++K)
          if (!(Wide ? ReadUcs2(P, End, Text) : ReadBytes(P, End, Text)) || !Define(Text)) return false;
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (End - P < 2) return false;
        // Only ids defined so far can be found. An unknown one gives an empty text, so that the
        // ids after it keep their numbers.
        auto It = Out.Texts.find(Read16(P));
        P += 2;
        if (!Define(It == Out.Texts.end() ? std::u16string() : It->second)) return false;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (P >= End) return false;
        Id += *P++;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (End - P < 2) return false;
        Id += Read16(P);
        P += 2;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Length counts the whole block, its type byte included.
        UINT32 Length;
        if (Type == EFI_HII_SIBT_EXT1) {
          if (End - P < 2) return false;
          Length = P[1];
        } else if (Type == EFI_HII_SIBT_EXT2) {
          if (End - P < 3) return false;
          Length = Read16(P + 1);
        } else {
          if (End - P < 5) return false;
          std::memcpy(&Length, P + 1, 4);
        }
        // P is already past the type byte, so a block of length 5 moves it by 4. The lower bound
        // also keeps Length - 1 from wrapping at 0.
        if (Length < 3 || Length - 1 > UINT32(End - P)) return false;
        P += Length - 1;
        break;
      }
      default:
        return false;
    }
    // Counts skipped ids too: one string and then a skip of 3 take Id from 1 to 2 to 5, so LastId
    // is 4 while Texts holds only id 1.
    if (Id - 1 > Out.LastId && Id - 1 <= 0xFFFF) Out.LastId = EFI_STRING_ID(Id - 1);
    if (Id > 0x10000) return false;
  }
}

// OldPackage must hold a whole header, as its HdrSize is not checked here. The language comes from
// that header, not from Strings.Language.
std::vector<UINT8> EncodeStringPackage(const std::vector<UINT8> &OldPackage, const DecodedStrings &Strings) {
  UINT32 HdrSize;
  std::memcpy(&HdrSize, OldPackage.data() + 4, 4);
  std::vector<UINT8> P(OldPackage.begin(), OldPackage.begin() + HdrSize);
  std::memcpy(P.data() + 8, &HdrSize, 4);  // the blocks follow the header directly
  UINT32 Next = 1;
  auto Skip = [&](UINT32 Count) {
    // A gap of 300 becomes one SKIP2 with the bytes 0x2C 0x01; a count of 0 writes nothing.
    while (Count > 0) {
      if (Count <= 0xFF) {
        P.push_back(EFI_HII_SIBT_SKIP1);
        P.push_back(UINT8(Count));
        Count = 0;
      } else {
        UINT16 N = UINT16(Count > 0xFFFF ? 0xFFFF : Count);
        P.push_back(EFI_HII_SIBT_SKIP2);
        P.push_back(UINT8(N));
        P.push_back(UINT8(N >> 8));
        Count -= N;
      }
    }
  };
  for (auto &[Id, Text] : Strings.Texts) {
    // The map is sorted, so ids only rise: texts 1 and 4 give no skip and then a skip of 2. Id 0
    // must not occur, since the subtraction would wrap.
    Skip(Id - Next);
    // The block type, the characters little-endian and the terminator, written in place.
    const size_t At = P.size();
    // resize fills with zeros, which already supplies the terminator.
    P.resize(At + 1 + 2 * (Text.size() + 1));
    UINT8 *Out = P.data() + At;
    *Out++ = EFI_HII_SIBT_STRING_UCS2;
    for (CHAR16 C : Text) {
      *Out++ = UINT8(C);
      *Out++ = UINT8(C >> 8);
    }
    Next = UINT32(Id) + 1;
  }
  // Keeps the undefined ids at the end, so that decoding the result gives the same LastId.
  if (Strings.LastId >= Next) Skip(Strings.LastId + 1 - Next);
  P.push_back(EFI_HII_SIBT_END);
  const UINT32 Length = UINT32(P.size());
  P[0] = UINT8(Length);
  P[1] = UINT8(Length >> 8);
  P[2] = UINT8(Length >> 16);
  return P;
}

std::vector<UINT8> NewStringPackage(const std::string &Language) {
  const UINT32 HdrSize = UINT32(EFI_HII_STRING_PACKAGE_FIXED_SIZE + Language.size() + 1);
  // The zero fill supplies the language's terminator and the header fields not set below; the
  // extra byte is for END.
  std::vector<UINT8> P(HdrSize + 1, 0);
  P[3] = EFI_HII_PACKAGE_STRINGS;
  std::memcpy(P.data() + 4, &HdrSize, 4);
  std::memcpy(P.data() + 8, &HdrSize, 4);
  std::memcpy(P.data() + EFI_HII_STRING_PACKAGE_FIXED_SIZE, Language.data(), Language.size());
  P[HdrSize] = EFI_HII_SIBT_END;
  const UINT32 Length = UINT32(P.size());
  P[0] = UINT8(Length);
  P[1] = UINT8(Length >> 8);
  P[2] = UINT8(Length >> 16);
  return P;
}

std::vector<UINT8> BuildStringPackageList(const EFI_GUID &Guid, const std::vector<std::string> &Languages,
                                          const std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> &Texts,
                                          EFI_STRING_ID LastId) {
  std::vector<UINT8> List(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
  std::memcpy(List.data(), &Guid, sizeof(EFI_GUID));
  for (const std::string &Language : Languages) {
    DecodedStrings Strings;
    Strings.Language = Language;
    // The same LastId for each language makes their packages cover the same id range, with skips
    // where a text is missing.
    Strings.LastId = LastId;
    for (const auto &[Id, ByLanguage] : Texts) {
      auto It = ByLanguage.find(Language);
      if (It != ByLanguage.end()) Strings.Texts[Id] = It->second;
    }
    std::vector<UINT8> Package = EncodeStringPackage(NewStringPackage(Language), Strings);
    List.insert(List.end(), Package.begin(), Package.end());
  }
  // An END package is a bare header: length 4 in the low 24 bits, its type in the top byte.
  const UINT32 End = 4u | (UINT32(EFI_HII_PACKAGE_END) << 24);
  List.insert(List.end(), reinterpret_cast<const UINT8 *>(&End), reinterpret_cast<const UINT8 *>(&End) + 4);
  const UINT32 Length = UINT32(List.size());
  std::memcpy(List.data() + sizeof(EFI_GUID), &Length, 4);
  return List;
}

}  // namespace Host
