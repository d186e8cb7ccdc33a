// Configuration strings to and from buffer stores: the <ConfigHdr> is passed
// through; each OFFSET/WIDTH pair names bytes of the block; VALUE is those
// bytes as one little-endian number written most significant digit first.
#include "HiiInternal.h"

namespace Host {

namespace {

bool StartsWith(const CHAR16 *P, const char16_t *Prefix) {
  for (; *Prefix; ++P, ++Prefix)
    if (*P != *Prefix) return false;
  return true;
}
int HexDigit(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}
// A hex number up to the next '&' or the end; false when empty, not hex or too long.
bool ReadHex(const CHAR16 *&P, UINT64 &Value) {
  const CHAR16 *Start = P;
  Value = 0;
  while (*P != 0 && *P != u'&') {
    int D = HexDigit(*P);
    if (D < 0 || (Value >> 60) != 0) return false;
    Value = Value << 4 | UINT64(D);
    ++P;
  }
  return P != Start;
}
// Skips the <ConfigHdr> (GUID=...&NAME=...&PATH=...): P ends on the '&' before
// the first element, or on the NUL. Config receives the header text.
const CHAR16 *SkipHeader(const CHAR16 *P, std::u16string *Config) {
  if (!StartsWith(P, u"GUID=")) return P;
  const CHAR16 *Start = P;
  while (*P != 0 && !StartsWith(P, u"&OFFSET=")) ++P;
  if (Config) Config->assign(Start, P);
  return P;
}
void AppendHexByte(std::u16string &S, UINT8 B) {
  static const char16_t Digits[] = u"0123456789abcdef";
  S += Digits[B >> 4];
  S += Digits[B & 15];
}

}  // namespace

EFI_STATUS BlockToConfigText(const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize, std::u16string &Config,
                             const CHAR16 **Progress) {
  Config.clear();
  const CHAR16 *P = SkipHeader(Request, &Config);
  *Progress = P;
  while (*P != 0) {
    // "&OFFSET=x&WIDTH=y" (the first may come without its '&' when there is no header).
    const CHAR16 *Element = P;
    if (*P == u'&') ++P;
    UINT64 Offset, Width;
    if (!StartsWith(P, u"OFFSET=")) return *Progress = Element, EFI_INVALID_PARAMETER;
    P += 7;
    if (!ReadHex(P, Offset) || !StartsWith(P, u"&WIDTH=")) return *Progress = Element, EFI_INVALID_PARAMETER;
    P += 7;
    if (!ReadHex(P, Width) || Width == 0) return *Progress = Element, EFI_INVALID_PARAMETER;
    if (Offset > BlockSize || Width > BlockSize - Offset) return *Progress = Element, EFI_DEVICE_ERROR;
    if (!Config.empty()) Config += u'&';
    Config.append(Element[0] == u'&' ? Element + 1 : Element, P);
    Config += u"&VALUE=";
    for (UINT64 K = Width; K-- > 0;) AppendHexByte(Config, Block[Offset + K]);
    // A request that carries values already (a <ConfigResp>) has them replaced.
    if (StartsWith(P, u"&VALUE=")) {
      P += 7;
      while (*P != 0 && *P != u'&') ++P;
    }
    *Progress = P;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToBlockText(const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize, const CHAR16 **Progress) {
  const CHAR16 *P = SkipHeader(Response, nullptr);
  *Progress = P;
  UINTN Needed = 0;
  bool TooSmall = false;
  while (*P != 0) {
    const CHAR16 *Element = P;
    if (*P == u'&') ++P;
    UINT64 Offset, Width;
    if (!StartsWith(P, u"OFFSET=")) return *Progress = Element, EFI_INVALID_PARAMETER;
    P += 7;
    if (!ReadHex(P, Offset) || !StartsWith(P, u"&WIDTH=")) return *Progress = Element, EFI_INVALID_PARAMETER;
    P += 7;
    if (!ReadHex(P, Width) || Width == 0 || Width > 0x10000000 || !StartsWith(P, u"&VALUE="))
      return *Progress = Element, EFI_INVALID_PARAMETER;
    P += 7;
    const CHAR16 *Digits = P;
    while (*P != 0 && *P != u'&') {
      if (HexDigit(*P) < 0) return *Progress = Element, EFI_INVALID_PARAMETER;
      ++P;
    }
    // Callers hand in configurations they were given: an OFFSET near the
    // top of the address space must not wrap into a small sum.
    if (Offset > UINT64(MAX_UINTN) - Width) return *Progress = Element, EFI_INVALID_PARAMETER;
    if (Offset + Width > Needed) Needed = UINTN(Offset + Width);
    if (Block == nullptr || Offset > *BlockSize || Width > *BlockSize - Offset) {
      TooSmall = true;
      continue;
    }
    // The last two digits are byte 0; missing digits are zeros.
    const UINTN Count = UINTN(P - Digits);
    for (UINT64 K = 0; K < Width; ++K) {
      UINT8 B = 0;
      if (2 * K < Count) B = UINT8(HexDigit(Digits[Count - 1 - 2 * K]));
      if (2 * K + 1 < Count) B = UINT8(B | HexDigit(Digits[Count - 2 - 2 * K]) << 4);
      Block[Offset + K] = B;
    }
    *Progress = P;
  }
  if (TooSmall) {
    *BlockSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

}  // namespace Host
