// ConIn, ConOut, ErrOut, their *Dev lists and the ConIn backup and marker
// are runtime-writable variables: whatever they hold (any bytes, any size,
// other attributes), updating a console variable and the reversible ConIn
// modification must not crash, must leave a console variable that is a
// device path of its size, and must bring ConIn back as it was.
//
// Input: byte 0 the SetVariable call that fails (low 4 bits, 0 none; bit 4
// picks EFI_OUT_OF_RESOURCES over EFI_DEVICE_ERROR), byte 1 which variables
// exist (bit per variable), byte 2 which of them carry other attributes;
// then each existing variable as UINT16 length + bytes (ConIn, ConOut,
// ErrOut, ConInDev, ConInBackup, ConInModify); then the variable index, the
// paths to add and remove (UINT8 length + bytes each; used when they are
// device paths), and the modifier's choice.
#include "BootManagerFuzz.h"

#include <Guid/GlobalVariable.h>
#include <Library/MemoryAllocationLib.h>

#include <algorithm>
#include <optional>

namespace {

constexpr EFI_GUID kVendor = {0x3c1c6a2f, 0x8e0b, 0x4b7d, {0x95, 0x1e, 0x6a, 0x42, 0x0d, 0x8c, 0x71, 0x5b}};
constexpr UINT32 kNvBsRt = 7, kBsRt = 6;

struct Variable {
  const char16_t *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
};
const Variable kVariables[] = {
    {u"ConIn", &gEfiGlobalVariableGuid, kNvBsRt},   {u"ConOut", &gEfiGlobalVariableGuid, kNvBsRt},
    {u"ErrOut", &gEfiGlobalVariableGuid, kNvBsRt},  {u"ConInDev", &gEfiGlobalVariableGuid, kBsRt},
    {u"ConInBackup", &kVendor, kNvBsRt},            {u"ConInModify", &kVendor, kNvBsRt},
};
const char16_t *const kUpdateNames[] = {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"};

Host::VariableStore &Store() { return Host::Machine::Get().variables(); }

std::optional<Fuzz::Bytes> Value(const char16_t *Name, const EFI_GUID &Guid) {
  const auto *V = Store().Find(Name, Guid);
  if (V == nullptr) return std::nullopt;
  return V->Data;
}

// The instances of a device path of its size, each without its end node.
std::vector<Fuzz::Bytes> Instances(const Fuzz::Bytes &Path) {
  std::vector<Fuzz::Bytes> Out;
  Fuzz::Bytes Current;
  for (size_t At = 0; At + 4 <= Path.size();) {
    size_t Length = Path[At + 2] | Path[At + 3] << 8;
    if (Path[At] == 0x7F) {
      Out.push_back(Current);
      Current.clear();
      if (Path[At + 1] == 0xFF) break;
    } else {
      Current.insert(Current.end(), Path.begin() + At, Path.begin() + At + Length);
    }
    At += Length;
  }
  return Out;
}
Fuzz::Bytes Body(const Fuzz::Bytes &Path) { return Instances(Path).front(); }

// The modifier of the ConIn modification: what a caller does with the path
// it is handed (checked first: ConIn comes from a variable).
uint8_t gModifierChoice = 0;
const Fuzz::Bytes kPs2Keyboard = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1F, 0), BmFuzz::Node(2, 1, {0xD0, 0x41, 0x03, 0x03, 0, 0, 0, 0})});

VOID EFIAPI Modifier(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  if (Path == nullptr || Size == nullptr || *Path == nullptr) return;
  if (!IsDevicePathValid(*Path, *Size) || GetDevicePathSize(*Path) != *Size) return;
  switch (gModifierChoice % 4) {
    case 0:  // nothing to change
      break;
    case 1:  // the keyboard of the modification
      *Path = BmFuzz::PoolPath(kPs2Keyboard);
      *Size = *Path != nullptr ? kPs2Keyboard.size() : 0;
      break;
    case 2:  // no ConIn at all
      *Path = nullptr;
      *Size = 0;
      break;
    default: {  // the path and a keyboard as one more instance
      Fuzz::Bytes Both(reinterpret_cast<const uint8_t *>(*Path), reinterpret_cast<const uint8_t *>(*Path) + *Size);
      Both[Both.size() - 3] = 0x01;
      Both.insert(Both.end(), kPs2Keyboard.begin(), kPs2Keyboard.end());
      *Path = BmFuzz::PoolPath(Both);
      *Size = *Path != nullptr ? Both.size() : 0;
      break;
    }
  }
}

Fuzz::Bytes OptionalPath(Fuzz::Reader &In) {
  Fuzz::Bytes Path = In.Take(In.U8());
  return BmFuzz::IsPathOfSize(Path) ? Path : Fuzz::Bytes{};
}

void RunOne(const uint8_t *Data, size_t Size) {
  BmFuzz::Core();
  Fuzz::Reader In(Data, Size);
  uint8_t Fault = In.U8();
  BmFuzz::BeginInput(Fault & 0x0F, Fault & 0x10 ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
  uint8_t Present = In.U8(), OtherAttributes = In.U8();
  for (unsigned K = 0; K < 6; K++) {
    if ((Present >> K & 1) == 0) continue;
    UINT32 Attributes = OtherAttributes >> K & 1 ? kVariables[K].Attributes ^ 1 : kVariables[K].Attributes;
    Fuzz::Bytes Bytes = In.Take(In.U16() & 0x3FF);
    // A store never holds a variable of no bytes.
    if (!Bytes.empty()) Store().Put(kVariables[K].Name, *kVariables[K].Guid, Attributes, Bytes);
  }
  UINTN Index = In.U8() % 7;  // 6: no such variable
  Fuzz::Bytes Add = OptionalPath(In), Remove = OptionalPath(In);
  gModifierChoice = In.U8();

  // ---- the update: the paths in buffers of exactly their size ----
  EFI_STATUS Status = EfiBootManagerUpdateConsoleVariable(
      Index, Add.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Add.data()),
      Remove.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remove.data()));
  if (Index == 6) Fuzz::Expect(Status == EFI_INVALID_PARAMETER, "an index past the console variables worked");
  if (Status == EFI_SUCCESS && Index < 6 && !(Add.empty() && Remove.empty())) {
    auto After = Value(kUpdateNames[Index], gEfiGlobalVariableGuid);
    if (After) {
      Fuzz::Expect(BmFuzz::IsPathOfSize(*After), "console variable is not a device path of its size");
      Fuzz::Expect(Store().Find(kUpdateNames[Index], gEfiGlobalVariableGuid)->Attributes == (Index < 3 ? kNvBsRt : kBsRt),
                   "console variable written with other attributes");
      auto Now = Instances(*After);
      if (!Add.empty() && Instances(Add).size() == 1) {
        Fuzz::Expect(std::find(Now.begin(), Now.end(), Body(Add)) != Now.end(), "the added console is not there");
      }
      if (!Remove.empty() && Add.empty() && Instances(Remove).size() == 1) {
        Fuzz::Bytes Prefix = Body(Remove);
        for (const Fuzz::Bytes &I : Now) {
          Fuzz::Expect(!(I.size() >= Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), I.begin())),
                       "a removed console stayed");
        }
      }
    } else {
      Fuzz::Expect(Add.empty(), "the added console is not there");
    }
  }

  // ---- the ConIn modification and its undoing ----
  // The checks hold when every write worked; a failed write may leave any
  // state but a marker whose backup is gone.
  auto ConIn = Value(u"ConIn", gEfiGlobalVariableGuid);
  bool Marked = Value(u"ConInModify", kVendor).has_value();
  unsigned WritesBefore = BmFuzz::S().Writes;
  BackupAndModifyConIn(&kVendor, Modifier);
  bool Clean = BmFuzz::S().Errors == 0;
  if (Marked) Fuzz::Expect(BmFuzz::S().Writes == WritesBefore, "a marked ConIn was modified again");
  if (!Marked && ConIn && Clean) {
    Fuzz::Expect(Value(u"ConInBackup", kVendor) == ConIn, "the backup is not ConIn");
    Fuzz::Expect(Value(u"ConInModify", kVendor).has_value(), "no marker after the modification");
  }
  if (!Marked && Value(u"ConInModify", kVendor)) {
    Fuzz::Expect(Value(u"ConInBackup", kVendor) == ConIn, "marker without the backup");
  }

  auto Backup = Value(u"ConInBackup", kVendor);
  bool MarkedNow = Value(u"ConInModify", kVendor).has_value();
  BackupAndModifyConIn(&kVendor, nullptr);
  Clean = BmFuzz::S().Errors == 0;
  if (MarkedNow && Clean) {
    if (Backup) Fuzz::Expect(Value(u"ConIn", gEfiGlobalVariableGuid) == Backup, "ConIn not brought back");
    Fuzz::Expect(!Value(u"ConInModify", kVendor), "the marker stayed");
    Fuzz::Expect(!Value(u"ConInBackup", kVendor), "the backup stayed");
  }
  // A marker may outlive its backup (its own delete failed), but only once ConIn is back.
  if (MarkedNow && Backup && Value(u"ConInModify", kVendor) && !Value(u"ConInBackup", kVendor)) {
    Fuzz::Expect(Value(u"ConIn", gEfiGlobalVariableGuid) == Backup, "the backup went before ConIn was back");
  }
}

// ---- seeds: the console paths the unit tests use ----
Fuzz::Bytes Sized(const Fuzz::Bytes &B) {
  Fuzz::Bytes Out;
  Fuzz::Put16(Out, uint16_t(B.size()));
  Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}
Fuzz::Bytes Small(const Fuzz::Bytes &B) {
  Fuzz::Bytes Out{uint8_t(B.size())};
  Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}
Fuzz::Bytes Multi(std::initializer_list<Fuzz::Bytes> Paths) {
  Fuzz::Bytes Out;
  for (const Fuzz::Bytes &P : Paths) {
    Out.insert(Out.end(), P.begin(), P.end());
    Out[Out.size() - 3] = 0x01;  // instance end
  }
  Out[Out.size() - 3] = 0xFF;
  return Out;
}

std::vector<Fuzz::Bytes> Seeds() {
  const Fuzz::Bytes Usb = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x14, 0), BmFuzz::Node(3, 5, {3, 0})});
  const Fuzz::Bytes Kbd = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x14, 0), BmFuzz::Node(3, 5, {3, 0}),
                                        BmFuzz::Node(3, 0x0F, {0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1})});
  const Fuzz::Bytes Serial = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1F, 0),
                                           BmFuzz::Node(2, 1, {0xD0, 0x41, 0x01, 0x05, 0, 0, 0, 0})});
  const Fuzz::Bytes Gop = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x02, 0), BmFuzz::Node(2, 3, Fuzz::Bytes(8, 0))});
  std::vector<Fuzz::Bytes> Out;
  auto Input = [&](uint8_t Fault, uint8_t Present, std::vector<Fuzz::Bytes> Values, uint8_t Index,
                   const Fuzz::Bytes &Add, const Fuzz::Bytes &Remove, uint8_t Choice) {
    Fuzz::Bytes B{Fault, Present, 0};
    for (const Fuzz::Bytes &V : Values) {
      Fuzz::Bytes S = Sized(V);
      B.insert(B.end(), S.begin(), S.end());
    }
    B.push_back(Index);
    Fuzz::Bytes A = Small(Add), R = Small(Remove);
    B.insert(B.end(), A.begin(), A.end());
    B.insert(B.end(), R.begin(), R.end());
    B.push_back(Choice);
    Out.push_back(B);
  };
  // ConIn with a keyboard and a serial console: add one, remove the USB ones, modify.
  Input(0, 0x01, {Multi({Kbd, Serial})}, 0, Gop, Usb, 1);
  Input(0, 0x03, {Multi({Kbd, Serial}), Gop}, 1, Gop, {}, 3);
  Input(0, 0x01, {Multi({Kbd, Serial})}, 0, {}, Usb, 2);
  // An interrupted modification (backup and marker there), and a marker alone.
  Input(0, 0x31, {Kbd, Multi({Kbd, Serial}), {1}}, 2, Serial, {}, 0);
  Input(0, 0x20, {{1}}, 3, Kbd, {}, 0);
  // Write failures at each step of the modification.
  for (uint8_t Fault : {1, 2, 3, 4, 0x12})  Input(Fault, 0x01, {Multi({Kbd, Serial})}, 0, Serial, {}, 1);
  // A damaged ConIn.
  Input(0, 0x01, {Fuzz::Bytes{1, 1, 6, 0, 0, 0x14}}, 0, Serial, {}, 3);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"ConsoleVariables", RunOne, Seeds};
