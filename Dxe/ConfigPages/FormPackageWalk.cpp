/** @file
  Walks of form packages: the first FORM_SET opcode of a package run and the
  buffer stores it declares. Package lists come from the HII database (any
  driver's), so every length is checked against what holds it.
**/
#include "ConfigPages.h"

#include <Library/BaseMemoryLib.h>
#include <Uefi/UefiInternalFormRepresentation.h>

namespace {

constexpr UINT8 kPackageTypeForms = 0x02;
constexpr UINT8 kPackageTypeEnd = 0xDF;
constexpr UINTN kPackageHeaderSize = 4;
constexpr UINT8 kOpFormSet = 0x0E;
constexpr UINT8 kOpVarStore = 0x24;
// GUID (2-17), id (18-19), size (20-21), name from 22.
constexpr UINTN kVarStoreNameOffset = 22;

UINT32 Read32(CONST UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }
UINT16 Read16(CONST UINT8 *P) { return UINT16(P[0] | P[1] << 8); }

}  // namespace

CONST UINT8 *FindFormSetOpcodes(CONST UINT8 *Packages, UINTN Size, UINTN *OpcodesSize) {
  UINTN At = 0;
  while (Packages != nullptr && Size - At >= kPackageHeaderSize && At <= Size) {
    UINT32 Header = Read32(Packages + At);
    UINTN Length = Header & 0x00FFFFFF;
    UINT8 Type = UINT8(Header >> 24);
    if (Type == kPackageTypeEnd || Length < kPackageHeaderSize || Length > Size - At) break;
    if (Type == kPackageTypeForms) {
      CONST UINT8 *Package = Packages + At;
      UINTN Op = kPackageHeaderSize;
      while (Length - Op >= 2) {
        UINTN OpLength = Package[Op + 1] & 0x7F;
        if (OpLength < 2 || OpLength > Length - Op) break;
        if (Package[Op] == kOpFormSet) {
          *OpcodesSize = Length - Op;
          return Package + Op;
        }
        Op += OpLength;
      }
    }
    At += Length;
  }
  *OpcodesSize = 0;
  return nullptr;
}

VOID WalkVarStores(CONST UINT8 *Opcodes, UINTN Size, VARSTORE_VISIT Visit, VOID *Context) {
  UINTN Op = 0;
  while (Opcodes != nullptr && Size - Op >= 2 && Op <= Size) {
    UINTN OpLength = Opcodes[Op + 1] & 0x7F;
    if (OpLength < 2 || OpLength > Size - Op) return;
    if (Opcodes[Op] == kOpVarStore && OpLength > kVarStoreNameOffset) {
      EFI_GUID Guid;
      CopyMem(&Guid, Opcodes + Op + 2, sizeof(Guid));
      if (!Visit(&Guid, Read16(Opcodes + Op + 18), Read16(Opcodes + Op + 20),
                 reinterpret_cast<CONST CHAR8 *>(Opcodes + Op + kVarStoreNameOffset), OpLength - kVarStoreNameOffset,
                 Context)) {
        return;
      }
    }
    Op += OpLength;
  }
}
