/** @file
  The PCI function model: header, BAR sizing, expansion ROM, hiding.
**/
#include "PciFunctionModel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// Models a PCI function's configuration space on top of RegisterFile. The constructor turns the
// spec into reset values and read-only masks; later writes go through StoreWrite, which shapes BAR
// values so that sizing works and hands ROM BAR changes to PlaceRom. Install walks a spec tree and
// claims each function with the router, a bridge before what sits below it. BuildOptionRom stands
// apart and only produces image bytes.
constexpr uint32_t kCommand = 0x04;
constexpr uint32_t kMemoryDecode = 0x2;
constexpr uint32_t kBridgeWindow = 0x20;

// The modelled cards decode at least 4 KB of ROM: a 2 KB decode reads back
// as 0xFFFFF800, which the firmware takes for a ROM BAR that does not size.
uint64_t RoundUpPow2(uint64_t Value) {
  uint64_t P = 4096;
  while (P < Value) P <<= 1;
  return P;
}

}  // namespace

PciFunctionModel::PciFunctionModel(Machine &M, const PciFunctionSpec &Spec)
    : RegisterFile("pci-" + Spec.Name, 0x1000), mMachine(M), mSpec(Spec) {
  // Without an image mRomSize stays 0, which makes the ROM BAR store 0 and PlaceRom map nothing.
  // An image of 5000 bytes decodes 8192.
  if (!mSpec.Rom.empty()) mRomSize = RoundUpPow2(mSpec.Rom.size());
  Header();
}

PciFunctionModel::~PciFunctionModel() {
  if (mRomWindow != nullptr && Machine::Exists()) mMachine.router().ReleaseMmio(mRomWindow);
}

void PciFunctionModel::Header() {
  SetResetValue(0x00, 2, mSpec.VendorId);
  SetResetValue(0x02, 2, mSpec.DeviceId);
  SetResetValue(0x08, 4, mSpec.ClassCode << 8);
  SetResetValue(0x0E, 1, (mSpec.IsBridge() ? 0x01 : 0x00) | (mSpec.MultiFunction ? 0x80 : 0x00));
  SetReadOnlyMask(0x00, 4, 0xFFFFFFFFu);
  SetReadOnlyMask(0x08, 4, 0xFFFFFFFFu);
  SetReadOnlyMask(0x0E, 1, 0xFF);
  // BAR registers the function does not implement read 0 whatever is written.
  uint32_t LastBar = mSpec.IsBridge() ? 0x14 : 0x24;
  // A 64-bit BAR also claims the register after its own, so its upper half stays writable.
  for (uint32_t Register = 0x10; Register <= LastBar; Register += 4) {
    bool Used = false;
    for (const PciBarSpec &Bar : mSpec.Bars) {
      if (Register == Bar.Register || (Bar.Type == PciBarSpec::Kind::Mem64 && Register == Bar.Register + 4)) Used = true;
    }
    if (!Used) SetReadOnlyMask(Register, 4, 0xFFFFFFFFu);
  }
  for (const PciBarSpec &Bar : mSpec.Bars) {
    uint32_t Type = Bar.Type == PciBarSpec::Kind::Io ? 0x1 : Bar.Type == PciBarSpec::Kind::Mem64 ? 0x4 : 0x0;
    if (Bar.Prefetchable && Bar.Type != PciBarSpec::Kind::Io) Type |= 0x8;
    SetResetValue(Bar.Register, 4, Type);
  }
}

void PciFunctionModel::OnReset(ResetKind Kind) {
  RegisterFile::OnReset(Kind);
  // Runs after the base class has reset the registers, because the mapping is derived from the ROM
  // BAR's current value.
  PlaceRom();
}

uint32_t PciFunctionModel::PciRead(PciFunction Function, uint32_t Register, uint32_t Width) {
  if (Hidden()) return 0xFFFFFFFFu;
  if (mHooks.Before) mHooks.Before(Register, Width, false);
  return RegisterFile::PciRead(Function, Register, Width);
}

void PciFunctionModel::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  if (Hidden()) return;
  if (mHooks.Before) mHooks.Before(Register, Width, true);
  StoreWrite(Function, Register, Width, Value);
  // After receives the value as the host wrote it, not the masked value that was stored.
  if (mHooks.After) mHooks.After(Register, Width, Value);
}

void PciFunctionModel::StoreWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  uint32_t Dword = Register & ~3u;
  // Merge the bytes written into the dword so BARs see whole values.
  uint32_t Shift = (Register & 3) * 8;
  // A full-width write is handled apart because shifting a 32-bit value by 32 is undefined. One
  // byte at register 0x12 gives shift 16 and mask 0x00FF0000.
  uint32_t Mask = Width >= 4 ? 0xFFFFFFFFu : (((1u << (Width * 8)) - 1) << Shift);
  uint32_t Merged = (uint32_t(Get(Dword, 4)) & ~Mask) | ((Value << Shift) & Mask);
  for (const PciBarSpec &Bar : mSpec.Bars) {
    if (Dword == Bar.Register) {
      uint32_t TypeBits = uint32_t(Get(Dword, 4)) & (Bar.Type == PciBarSpec::Kind::Io ? 0x3 : 0xF);
      // Address bits below the size stay 0, which is how sizing learns it: all ones written to a 1
      // MB 32-bit BAR reads back 0xFFF00000 plus the type bits. From 4 GB up the low dword has no
      // address bits left.
      uint32_t AddressMask = Bar.Size >= 0x100000000ull ? 0 : ~uint32_t(Bar.Size - 1);
      AddressMask &= Bar.Type == PciBarSpec::Kind::Io ? ~0x3u : ~0xFu;
      RegisterFile::PciWrite(Function, Dword, 4, (Merged & AddressMask) | TypeBits);
      return;
    }
    if (Bar.Type == PciBarSpec::Kind::Mem64 && Dword == Bar.Register + 4) {
      // The upper half carries size bits only above 4 GB: for 8 GB the mask is 0xFFFFFFFE.
      uint32_t HighMask = Bar.Size > 0x100000000ull ? ~uint32_t((Bar.Size - 1) >> 32) : 0xFFFFFFFFu;
      RegisterFile::PciWrite(Function, Dword, 4, Merged & HighMask);
      return;
    }
  }
  if (Dword == RomRegister()) {
    // Only the address bits above the ROM size and the enable bit 0 are kept; a 64 KB ROM uses
    // mask 0xFFFF0001.
    uint32_t Stored = mRomSize == 0 ? 0 : (Merged & (~uint32_t(mRomSize - 1) | 0x1));
    RegisterFile::PciWrite(Function, Dword, 4, Stored);
    PlaceRom();
    return;
  }
  RegisterFile::PciWrite(Function, Register, Width, Value);
}

// The low half of the window register gives the base, the high half the limit, in 1 MB steps:
// 0xF010F000 covers 0xF0000000 to 0xF01FFFFF. A base above the limit covers no address.
bool PciFunctionModel::WindowCovers(uint64_t Address) const {
  if (Hidden() || !(Get(kCommand, 2) & kMemoryDecode)) return false;
  uint32_t Window = uint32_t(Get(kBridgeWindow, 4));
  uint64_t Base = uint64_t(Window & 0xFFF0) << 16;
  uint64_t Limit = (uint64_t(Window) & 0xFFF00000u) | 0xFFFFF;
  return Address >= Base && Address <= Limit;
}

// Releases the old placement first, so a moved or disabled ROM stops answering at its former
// address. The window device is created on first use and reused afterwards.
void PciFunctionModel::PlaceRom() {
  if (mRomWindow != nullptr) mMachine.router().ReleaseMmio(mRomWindow);
  mRomMapped = 0;
  uint32_t Rom = uint32_t(Get(RomRegister(), 4));
  if (mRomSize == 0 || !(Rom & 1) || (Rom & ~0x7FFu) == 0) return;
  if (mRomWindow == nullptr) {
    mRomWindow = &mMachine.AddDevice<FunctionDevice>(
        Name() + "-rom",
        [this](uint64_t Offset, uint32_t Width) -> uint64_t {
          // Reads pass only while every bridge above opens its window over the ROM.
          for (PciFunctionModel *Up = mParent; Up != nullptr; Up = Up->Parent()) {
            // Bridges are checked at each read, so a window opened or closed later takes effect
            // without placing the ROM again.
            if (!Up->WindowCovers(mRomMapped + Offset)) return ~0ull;
          }
          uint64_t Value = 0;
          for (uint32_t I = 0; I < Width; I++) {
            uint64_t At = Offset + I;
            // The decoded range can be larger than the image; bytes past its end read 0xFF.
            uint8_t Byte = At < mSpec.Rom.size() ? mSpec.Rom[At] : 0xFF;
            Value |= uint64_t(Byte) << (8 * I);
          }
          return Value;
        },
        [](uint64_t, uint32_t, uint64_t) {});
  }
  // mRomMapped is set only when the router accepts the range, so RomAddress() stays 0 after a
  // failed placement.
  if (mMachine.router().PlaceMmio(Rom & ~0x7FFu, mRomSize, mRomWindow)) mRomMapped = Rom & ~0x7FFu;
}

PciFunctionModel *PciSubtree::Find(const std::string &Name) const {
  for (PciFunctionModel *F : Functions) {
    if (F->Spec().Name == Name) return F;
  }
  return nullptr;
}

namespace {
void Install(Machine &M, const PciFunctionSpec &Spec, PciFunctionModel *Parent, PciSubtree &Out) {
  auto &Model = M.AddDevice<PciFunctionModel>(M, Spec);
  Model.SetParent(Parent);
  PciFunction Where{0, Spec.Device, Spec.Function};
  if (Spec.IsBridge()) {
    M.router().ClaimPciBridge(Where, &Model, Parent);
  } else if (Parent != nullptr) {
    M.router().ClaimPciBehind(Parent, Where, &Model);
  } else {
    M.router().ClaimPci(Where, &Model);
  }
  // Added before the recursion, so a parent precedes its children and Top() returns the root.
  Out.Functions.push_back(&Model);
  for (const PciFunctionSpec &Child : Spec.Below) Install(M, Child, &Model, Out);
}
}  // namespace

PciSubtree InstallPciFunction(Machine &M, const PciFunctionSpec &Spec, PciFunctionModel *Parent) {
  PciSubtree Out;
  Install(M, Spec, Parent, Out);
  return Out;
}

std::vector<uint8_t> BuildOptionRom(const std::vector<RomImageSpec> &Images, size_t MinimumSize) {
  std::vector<uint8_t> Rom;
  for (size_t I = 0; I < Images.size(); I++) {
    const RomImageSpec &Image = Images[I];
    size_t Start = Rom.size();
    // Zero units still get one 512-byte block, which keeps the header writes below inside the
    // buffer.
    Rom.resize(Start + size_t(std::max<uint16_t>(Image.Units, 1)) * 512, 0);
    // Taken after the resize, which may move the buffer and invalidate earlier pointers.
    uint8_t *H = &Rom[Start];
    H[0] = 0x55;
    H[1] = 0xAA;
    H[0x0A] = uint8_t(Image.MachineType);
    H[0x0B] = uint8_t(Image.MachineType >> 8);
    H[0x18] = 0x1C;   // the data structure right after the header
    uint8_t *P = H + 0x1C;
    std::memcpy(P, "PCIR", 4);
    P[0x10] = uint8_t(Image.Units);
    P[0x11] = uint8_t(Image.Units >> 8);
    P[0x14] = Image.CodeType;
    // Bit 7 marks the last image, which ends a reader's walk through the ROM.
    P[0x15] = I + 1 == Images.size() ? 0x80 : 0x00;
    if (Image.VendorId != 0 || Image.DeviceId != 0) {
      P[0x04] = uint8_t(Image.VendorId);
      P[0x05] = uint8_t(Image.VendorId >> 8);
      P[0x06] = uint8_t(Image.DeviceId);
      P[0x07] = uint8_t(Image.DeviceId >> 8);
      P[0x0A] = 0x1C;   // the structure's length
    }
  }
  // Padding follows the last image; with no images the result is MinimumSize bytes of 0xFF.
  if (Rom.size() < MinimumSize) Rom.resize(MinimumSize, 0xFF);
  return Rom;
}

}  // namespace Host
