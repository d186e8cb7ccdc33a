// The setup driver's walk of form packages that any driver may have added to
// the HII database: the first form set of a package run and the buffer
// stores it declares. Every store name it reports lies inside the input.
//
// Input: the packages after a package list's header.
#include "FuzzTarget.h"

#include "ConfigPages.h"

namespace {

struct Span {
  const uint8_t *Start;
  size_t Size;
  size_t Stores;
};

BOOLEAN Visit(CONST EFI_GUID *, UINT16, UINT16, CONST CHAR8 *Name, UINTN NameMax, VOID *Context) {
  auto *S = static_cast<Span *>(Context);
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Name);
  Fuzz::Expect(P >= S->Start && P + NameMax <= S->Start + S->Size, "a store name outside the package");
  UINTN Length = 0;
  while (Length < NameMax && Name[Length] != 0) Length++;
  S->Stores++;
  return TRUE;
}

void RunOne(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Copy(Data, Data + Size);  // exactly the input: a read past it is caught
  UINTN Found = 0;
  CONST UINT8 *Opcodes = FindFormSetOpcodes(Copy.data(), Copy.size(), &Found);
  if (Opcodes == nullptr) return;
  Fuzz::Expect(Opcodes >= Copy.data() && Opcodes + Found <= Copy.data() + Copy.size(), "opcodes outside the input");
  Span S = {Copy.data(), Copy.size(), 0};
  WalkVarStores(Opcodes, Found, Visit, &S);
}

std::vector<Fuzz::Bytes> Seeds() {
  // A forms package: FORM_SET (length 24) and one VARSTORE "QX_TAGS".
  Fuzz::Bytes Package = {0, 0, 0, 0x02, 0x0E, 0x80 | 24};
  Package.insert(Package.end(), 22, 0);
  Fuzz::Bytes Store = {0x24, 30};
  Store.insert(Store.end(), 16, 0xAB);
  Store.insert(Store.end(), {12, 0, 0x44, 0x01, 'Q', 'X', '_', 'T', 'A', 'G', 'S', 0});
  Package.insert(Package.end(), Store.begin(), Store.end());
  Package.insert(Package.end(), {0x29, 0x02});
  Package[0] = uint8_t(Package.size());
  Fuzz::Bytes End = {4, 0, 0, 0xDF};
  Fuzz::Bytes List = Package;
  List.insert(List.end(), End.begin(), End.end());
  return {List};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SetupFormWalk", RunOne, Seeds};
