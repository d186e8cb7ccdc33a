// The boot manager library's readers of runtime-writable variables: Boot####
// images (parse, validate, write back, the policy predicates on the result),
// the 104-byte QX boot-order lists (cache, compaction) and BootOrder/BootNext
// with the list built from them.
//
// Input: byte 0 selects the mode, the rest is the mode's data.
//   0  a Boot#### image
//   1  a QX_UefiBootOrder value, then (after 104 bytes) QX_BootOptions
//   2  UINT8 n, n bytes of BootOrder, UINT8 m, m bytes of BootNext, then
//      Boot0000..Boot0003 images, each as UINT16 length + bytes
//
// Pool buffers of the library come from the host heap here (not the
// machine's arena), so that AddressSanitizer sees every read past one.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <DxeCore.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Library/BootManagerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BootManagerLibInternal.h"

#include <cstdlib>

namespace {

// A zero-size request gets one byte, because malloc(0) may return null and would then be reported
// as out of resources. The memory type is ignored.
EFI_STATUS EFIAPI HeapAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
// Must only see buffers from HeapAllocatePool, since std::free cannot take a block of the core's
// own pool. Null succeeds, as free ignores it.
EFI_STATUS EFIAPI HeapFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

Host::DxeCore *gCore = nullptr;
// Static because gBS keeps pointing at it after EnsureCore returns.
EFI_BOOT_SERVICES gHeapBootServices;

// Runs once, with gCore as the done mark. The boot services table is copied before its two pool
// entries are replaced, so only callers that go through gBS get heap buffers; the core's own table
// keeps its pool functions.
void EnsureCore() {
  if (gCore != nullptr) return;
  gCore = &Fuzz::OnceDxeCore();
  gHeapBootServices = *gCore->BootServices();
  gHeapBootServices.AllocatePool = HeapAllocatePool;
  gHeapBootServices.FreePool = HeapFreePool;
  gBS = &gHeapBootServices;
  gRT = gCore->RuntimeServices();
  BootManagerLibSetImageContext(gImageHandle, nullptr);
}

Host::VariableStore &Store() { return Host::Machine::Get().variables(); }
// Attributes 7 are non-volatile, boot service and runtime access together.
void Put(const std::u16string &Name, const EFI_GUID &Guid, const Fuzz::Bytes &Data) {
  Store().Put(Name, Guid, 7, Data);
}

// The sizes are compared first so that memcmp stays within both paths. A size of 0 counts as
// different, so two missing paths do not pass as equal.
bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Size = GetDevicePathSize(A);
  return Size != 0 && Size == GetDevicePathSize(B) && std::memcmp(A, B, Size) == 0;
}

// The answers are dropped: these calls only have to get through whatever option or cached list the
// input produced.
void Predicates(const BOOT_OPTION *Option) {
  IsBbsBootOption(Option);
  IsUsbBootOption(Option);
  IsNetworkBootOption(Option);
  IsOpticalBootOption(Option);
  IsOptionDisabledInQxOrder(Option);
  IsBootOptionAllowed(Option);
}

void RunLoadOption(const Fuzz::Bytes &Image) {
  // Checked in a buffer of exactly its size first.
  BOOLEAN Valid = BmValidateOption(Image.empty() ? nullptr : Image.data(), Image.size());
  // An empty image only tries the validator with a null pointer and size 0; nothing is stored or
  // loaded for it.
  if (Image.empty()) return;
  Put(u"Boot0001", gEfiGlobalVariableGuid, Image);
  BOOT_OPTION Option{};
  EFI_STATUS Status = LoadBootOptionByNumber(1, &Option);
  Fuzz::Expect((Status == EFI_SUCCESS) == (Valid != FALSE), "parse and validation disagree");
  if (EFI_ERROR(Status)) return;
  Fuzz::Expect(Option.OptionNumber == 1 && Option.OptionType == LOAD_OPTION_TYPE_BOOT, "number or type");
  Fuzz::Expect(Option.OptionalDataSize < Image.size(), "optional data larger than the variable");
  Fuzz::Expect((Option.OptionalData == nullptr) == (Option.OptionalDataSize == 0), "optional data pointer and size");
  // The 6 bytes are the image's fixed head, a UINT32 of attributes and the UINT16 path length. For
  // the "Plain" seed the sum is 12 + 32 + 9 + 6 = 59, exactly the image's size, so one byte read
  // too many would show.
  Fuzz::Expect(StrSize(Option.Description) + GetDevicePathSize(Option.FilePath) + Option.OptionalDataSize + 6 <=
                   Image.size(),
               "parsed parts larger than the variable");
  // Holds for images without a trailer too: the signature must be in the record after every
  // successful load.
  Fuzz::Expect(Option.Trailer.Signature == BOOT_OPTION_TRAILER_SIGNATURE, "record without signature");
  Predicates(&Option);

  // Written back and read again, the option is the same.
  Option.OptionNumber = 2;
  Fuzz::Expect(EfiBootManagerLoadOptionToVariable(&Option) == EFI_SUCCESS, "write-back failed");
  BOOT_OPTION Again{};
  Fuzz::Expect(LoadBootOptionByNumber(2, &Again) == EFI_SUCCESS, "written option does not parse");
  // With no optional data the pointer is null, so the size is tested before memcmp.
  Fuzz::Expect(Again.Attributes == Option.Attributes && StrCmp(Again.Description, Option.Description) == 0 &&
                   SamePath(Again.FilePath, Option.FilePath) && Again.OptionalDataSize == Option.OptionalDataSize &&
                   (Option.OptionalDataSize == 0 ||
                    std::memcmp(Again.OptionalData, Option.OptionalData, Option.OptionalDataSize) == 0) &&
                   Again.Trailer.Flags == Option.Trailer.Flags,
               "round trip changed the option");
  Fuzz::Expect(EfiBootManagerFindLoadOption(&Option, &Again, 1, TRUE) == 0, "round trip does not find itself");
  EfiBootManagerFreeLoadOption(&Again);
  EfiBootManagerFreeLoadOption(&Option);
}

void RunQxOrder(const Fuzz::Bytes &Value) {
  // The cap keeps the iterator within short input: 40 bytes give a 40-byte order and no options,
  // and the removal checks below are then skipped.
  Fuzz::Bytes Order(Value.begin(), Value.begin() + std::min<size_t>(Value.size(), 104));
  Fuzz::Bytes Options(Value.begin() + Order.size(), Value.end());
  // An empty part is not stored, so the library meets a missing variable, the store having been
  // cleared by RunOne.
  if (!Order.empty()) {
    Put(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid, Order);
    Put(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid, Order);
  }
  if (!Options.empty()) Put(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, Options);
  BOOLEAN Loaded = LoadQxBootVariables(TRUE);
  if (Loaded) Fuzz::Expect(GetCachedQxBootOrder(FALSE)->Count <= QX_BOOT_ORDER_MAX_ENTRIES, "count not clamped");
  IsNetworkBootEnabled();
  IsLegacyEntryEnabled(5);

  static const UINT8 Disk[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  for (UINT16 Number = 0; Number < 4; Number++) {
    BOOT_OPTION Option{};
    if (EfiBootManagerInitializeLoadOption(&Option, Number, 0, 1, u"Disk", (const EFI_DEVICE_PATH_PROTOCOL *)Disk,
                                           nullptr, 0, nullptr) == EFI_SUCCESS) {
      Predicates(&Option);
      EfiBootManagerFreeLoadOption(&Option);
    }
  }

  if (Order.size() == sizeof(QX_BOOT_ORDER)) {
    QX_BOOT_ORDER Copy;
    std::memcpy(&Copy, Order.data(), sizeof(Copy));
    // Clamped to the 25 slots of the list, as the count in the input can be larger: the second
    // seed's 255 becomes 25.
    UINT16 Before = Copy.Count > 25 ? 25 : Copy.Count;
    // Takes the list's first option number, little-endian at bytes 27 and 28, so the removal has a
    // match in slot 0 whenever the count is not zero.
    UINT16 Number = Order.size() > 28 ? UINT16(Order[27] | (Order[28] << 8)) : 0;
    if (QxBootOrderRemoveOption(&Copy, Number)) {
      // With the first seed the count goes from 3 to 2, and Order[2], the slot vacated by the
      // shift, must be 0.
      Fuzz::Expect(Copy.Count + 1 == Before, "compaction count");
      Fuzz::Expect(Copy.Order[Before - 1] == 0, "compaction left the last order byte");
    }
    // The same through BootOrder: the variable keeps its 104 bytes.
    Put(u"BootOrder", gEfiGlobalVariableGuid, {UINT8(Number), UINT8(Number >> 8)});
    DeleteFromOrderVariable(u"BootOrder", Number);
    auto *After = Store().Find(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid);
    Fuzz::Expect(After != nullptr && After->Data.size() == sizeof(QX_BOOT_ORDER), "QX list size changed");
  }
  LoadQxBootVariables(TRUE);
}

void RunList(Fuzz::Reader &In) {
  Put(u"BootOrder", gEfiGlobalVariableGuid, In.Take(In.U8()));
  Put(u"BootNext", gEfiGlobalVariableGuid, In.Take(In.U8()));
  for (int Index = 0; Index < 4 && In.Left() > 0; Index++) {
    CHAR16 Name[BM_OPTION_NAME_LENGTH];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, UINTN(Index));
    Put(std::u16string((const char16_t *)Name), gEfiGlobalVariableGuid, In.Take(In.U16()));
  }
  auto *BootOrder = Store().Find(u"BootOrder", gEfiGlobalVariableGuid);
  // An odd last byte is no number: 7 bytes list 3 options.
  size_t Listed = BootOrder != nullptr ? BootOrder->Data.size() / 2 : 0;
  UINTN Count = 0;
  BOOT_OPTION *List = GetBootOptionList(&Count);
  // The one extra is for BootNext, which may name an option that BootOrder does not list.
  Fuzz::Expect(Count <= Listed + 1, "more options than numbers");
  Fuzz::Expect((List == nullptr) == (Count == 0), "list and count disagree");
  for (UINTN Index = 0; Index < Count; Index++) Predicates(&List[Index]);
  if (List != nullptr) EfiBootManagerFreeLoadOptions(List, Count);
  UINTN Free = 0;
  GetFreeOptionNumber(u"BootOrder", &Free);
}

void RunOne(const uint8_t *Data, size_t Size) {
  EnsureCore();
  Store().Clear();
  // The library's cached state outlives a call, so it is dropped before and after each input;
  // otherwise a result could depend on the input run before.
  BmResetPolicyCache(TRUE);
  Fuzz::Reader In(Data, Size);
  // The modulo gives every byte value a mode, for example 5 runs the list mode.
  switch (In.U8() % 3) {
    case 0:
      RunLoadOption(In.Rest());
      break;
    case 1:
      RunQxOrder(In.Rest());
      break;
    default:
      RunList(In);
      break;
  }
  BmResetPolicyCache(TRUE);
}

// ---- seeds: the valid inputs of the unit tests ----
void Put16(Fuzz::Bytes &B, UINT16 V) { Fuzz::Put16(B, V); }
Fuzz::Bytes Path(std::initializer_list<Fuzz::Bytes> Nodes) {
  Fuzz::Bytes P;
  for (auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  P.insert(P.end(), {0x7F, 0xFF, 4, 0});
  return P;
}
// The length byte counts the 4-byte header as well, so an 8-byte body gives 12. The high length
// byte is fixed at 0, which limits a body to 251 bytes.
Fuzz::Bytes Node(UINT8 Type, UINT8 Sub, Fuzz::Bytes Body) {
  Fuzz::Bytes N{Type, Sub, UINT8(4 + Body.size()), 0};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}
// Lays out attributes, path length, null-terminated UTF-16 description, path and optional data.
// The trailer adds 8 bytes at the very end: the flags, then the four signature letters.
Fuzz::Bytes Image(const std::u16string &Description, const Fuzz::Bytes &FilePath, const Fuzz::Bytes &Optional,
                  bool Trailer, UINT32 Flags = 0) {
  Fuzz::Bytes B;
  Fuzz::Put32(B, 1);
  Put16(B, UINT16(FilePath.size()));
  for (char16_t C : Description) Put16(B, C);
  Put16(B, 0);
  B.insert(B.end(), FilePath.begin(), FilePath.end());
  B.insert(B.end(), Optional.begin(), Optional.end());
  if (Trailer) {
    Fuzz::Put32(B, Flags);
    B.insert(B.end(), {'I', 'S', 'X', 'Q'});
  }
  return B;
}
// Order bytes start at 2, the UINT16 numbers at 27 and the enabled bytes at 79. Each array has
// room for 25 entries; more would run into the next one or past the buffer. Only the count's low
// byte is kept, so 0xFFFF is stored as 255.
Fuzz::Bytes Qx(UINT16 Count, Fuzz::Bytes Order, std::vector<UINT16> Numbers, Fuzz::Bytes Enabled) {
  Fuzz::Bytes B(104, 0);
  B[0] = UINT8(Count);
  for (size_t I = 0; I < Order.size(); I++) B[2 + I] = Order[I];
  for (size_t I = 0; I < Numbers.size(); I++) {
    B[27 + 2 * I] = UINT8(Numbers[I]);
    B[28 + 2 * I] = UINT8(Numbers[I] >> 8);
  }
  B[77] = 1;
  for (size_t I = 0; I < Enabled.size(); I++) B[79 + I] = Enabled[I];
  return B;
}

std::vector<Fuzz::Bytes> Seeds() {
  const Fuzz::Bytes Root = Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  const Fuzz::Bytes Disk = Path({Root, Node(1, 1, {0, 0x17}), Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
  const Fuzz::Bytes Usb = Path({Root, Node(1, 1, {0, 0x14}), Node(3, 5, {3, 0})});
  const Fuzz::Bytes Bbs = Path({Node(5, 1, {2, 0, 0, 0, 'D', 'i', 's', 'k', 0})});
  std::vector<Fuzz::Bytes> Out;
  auto Mode = [](UINT8 M, const Fuzz::Bytes &Rest) {
    Fuzz::Bytes B{M};
    B.insert(B.end(), Rest.begin(), Rest.end());
    return B;
  };
  Out.push_back(Mode(0, Image(u"Windows Boot Manager", Disk, {0xA1, 0xB2, 0xC3}, true, 0x11)));
  Out.push_back(Mode(0, Image(u"Plain", Disk, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, false)));
  // The optional data is the signature letters alone. The four bytes before them are the path's
  // end node, so a parser that checks only the letters would take path bytes as flags.
  Out.push_back(Mode(0, Image(u"Tricky", Disk, {'I', 'S', 'X', 'Q'}, false)));
  Out.push_back(Mode(0, Image(u"Stick", Usb, {}, true, 0x08)));
  Out.push_back(Mode(0, Image(u"Legacy", Bbs, {18, 0}, true, 0x10)));
  Fuzz::Bytes QxSeed = Qx(3, {2, 3, 1}, {1, 4, 7}, {1, 0, 1});
  QxSeed[27] = 4;  // the number the target deletes
  QxSeed[28] = 0;
  QxSeed[29] = 1;
  // These six bytes lie past the 104 of the list, so RunQxOrder stores them as QX_BootOptions.
  QxSeed.insert(QxSeed.end(), {1, 0, 0, 0, 1, 1});
  Out.push_back(Mode(1, QxSeed));
  Fuzz::Bytes Full = Qx(0xFFFF, {}, {}, {});
  Out.push_back(Mode(1, Full));
  Fuzz::Bytes List{2};
  Fuzz::Bytes Order{5, 0, 3, 0, 2, 0};
  List.push_back(UINT8(Order.size()));
  List.insert(List.end(), Order.begin(), Order.end());
  // Two bytes of BootNext, naming option 5. BootOrder lists 5 too, but only Boot0000 to Boot0003
  // are stored.
  List.insert(List.end(), {2, 5, 0});
  for (int I = 0; I < 4; I++) {
    // Boot0002 is cut off inside its description, with no terminator and no path, so the list has
    // to cope with a listed but malformed option.
    Fuzz::Bytes Option = I == 2 ? Fuzz::Bytes{1, 0, 0, 0, 4, 0, 'x', 0} : Image(u"Option", Disk, {}, true);
    Put16(List, UINT16(Option.size()));
    List.insert(List.end(), Option.begin(), Option.end());
  }
  Out.push_back(List);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"LoadOption", RunOne, Seeds};
