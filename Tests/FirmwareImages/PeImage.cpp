/*
 * Checks the headers of a PE/COFF image held in memory against what its module type requires and
 * returns the faults as text. CheckFirmwareImage walks from the DOS header to the section table,
 * reading each field through the bounds-checked Get and collecting the values in a PeFacts. A
 * fault in the structure ends the walk at once, since later offsets depend on earlier fields. Once
 * the walk is complete, the policy checks run one after another, so a single call can report
 * several mismatches.
 */
#include "PeImage.h"

#include <cstdio>
#include <cstring>

namespace QxTest {
namespace {

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemApplication = 10;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
// Positions in the data directory table, whose entries are 8 bytes: an address, then a size.
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirDelayImport = 13;

// Returns false and leaves the value untouched when the field does not fit. Subtracting from the
// size avoids the overflow that Offset + sizeof(T) could have: in a 0x400-byte image, 4 bytes at
// 0x3FE fail because only 2 remain. The memcpy allows fields at unaligned offsets.
template <typename T>
bool Get(const std::vector<uint8_t> &Image, size_t Offset, T *Value) {
  if (Offset > Image.size() || Image.size() - Offset < sizeof(T)) {
    return false;
  }
  std::memcpy(Value, Image.data() + Offset, sizeof(T));
  return true;
}

}  // namespace

// An empty result means the image passed. Out may be null; otherwise it receives the facts on
// every return, only partly filled when the walk stopped early.
std::vector<std::string> CheckFirmwareImage(const std::vector<uint8_t> &Image, const std::string &ModuleType,
                                            PeFacts *Out) {
  std::vector<std::string> Faults;
  PeFacts Facts;
  auto Finish = [&]() {
    if (Out != nullptr) {
      *Out = Facts;
    }
    return Faults;
  };

  // The type is settled before any byte is read, because every expected value below depends on it.
  const bool Peim = ModuleType == "PEIM";
  const bool Application = ModuleType == "UEFI_APPLICATION";
  if (!Peim && !Application && ModuleType != "DXE_DRIVER" && ModuleType != "DXE_SMM_DRIVER") {
    Faults.push_back("unknown module type '" + ModuleType + "'");
    return Finish();
  }

  uint16_t DosMagic = 0;
  uint32_t PeOffset = 0;
  if (!Get(Image, 0, &DosMagic) || DosMagic != 0x5A4D || !Get(Image, 0x3C, &PeOffset)) {
    Faults.push_back("no MZ header");
    return Finish();
  }
  uint32_t Signature = 0;
  // PeOffset comes from the image and may be anything; a value such as 0xFFFFFFF0 fails the bounds
  // check in Get and is reported here.
  if (!Get(Image, PeOffset, &Signature) || Signature != 0x00004550) {
    Faults.push_back("no PE signature at e_lfanew");
    return Finish();
  }
  const size_t FileHeader = PeOffset + 4;
  uint16_t SectionCount = 0, OptionalSize = 0;
  if (!Get(Image, FileHeader + 0, &Facts.Machine) || !Get(Image, FileHeader + 2, &SectionCount) ||
      !Get(Image, FileHeader + 16, &OptionalSize) || !Get(Image, FileHeader + 18, &Facts.Characteristics)) {
    Faults.push_back("truncated COFF file header");
    return Finish();
  }
  const size_t Optional = FileHeader + 20;
  if (!Get(Image, Optional, &Facts.Magic)) {
    Faults.push_back("truncated optional header");
    return Finish();
  }
  const bool Plus = Facts.Magic == kMagicPe32Plus;
  if (Facts.Magic != kMagicPe32 && !Plus) {
    Faults.push_back("optional header magic is neither PE32 nor PE32+");
    return Finish();
  }
  // Offsets that differ between PE32 and PE32+.
  const size_t RvaCountOffset = Optional + (Plus ? 108 : 92);
  // The table starts right after the 4-byte directory count: 108 + 4 = 112, or 92 + 4 = 96.
  const size_t DirectoryOffset = Optional + (Plus ? 112 : 96);
  uint32_t RvaCount = 0;
  // The declared size must cover the fixed part and every directory the header claims, 112 + 8 *
  // 16 = 240 for a usual PE32+ image. The 8ull makes the product 64-bit; in 32 bits a count of
  // 0x20000000 would wrap to 0 and pass.
  if (OptionalSize < (Plus ? 112 : 96) || !Get(Image, Optional + 16, &Facts.EntryPoint) ||
      !Get(Image, Optional + 68, &Facts.Subsystem) || !Get(Image, RvaCountOffset, &RvaCount) ||
      OptionalSize < (Plus ? 112 : 96) + 8ull * RvaCount) {
    Faults.push_back("truncated optional header");
    return Finish();
  }
  // An index exists only if the count is greater than it. An image with fewer directories is
  // valid, and its import facts keep their initial values.
  if (RvaCount > kDirImport) {
    Get(Image, DirectoryOffset + 8 * kDirImport, &Facts.ImportRva);
    Get(Image, DirectoryOffset + 8 * kDirImport + 4, &Facts.ImportSize);
  }
  if (RvaCount > kDirDelayImport) {
    Get(Image, DirectoryOffset + 8 * kDirDelayImport, &Facts.DelayImportRva);
    Get(Image, DirectoryOffset + 8 * kDirDelayImport + 4, &Facts.DelayImportSize);
  }

  // The section table is found through the declared size of the optional header, not a fixed one.
  // Its entries are 40 bytes each.
  const size_t Sections = Optional + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    const size_t Header = Sections + 40u * Index;
    uint32_t VirtualSize = 0, VirtualAddress = 0, RawSize = 0, Flags = 0;
    if (!Get(Image, Header + 8, &VirtualSize) || !Get(Image, Header + 12, &VirtualAddress) ||
        !Get(Image, Header + 16, &RawSize) || !Get(Image, Header + 36, &Flags)) {
      Faults.push_back("truncated section table");
      return Finish();
    }
    // A virtual size of 0 falls back to the raw size, so such a section can still contain the
    // entry point.
    const uint32_t Extent = VirtualSize != 0 ? VirtualSize : RawSize;
    // Either flag marks a section as code. Testing the lower bound first keeps the unsigned
    // subtraction from wrapping. With a section at 0x200 of extent 0x100, entry 0x240 is inside
    // (0x40 < 0x100) and 0x380 is not.
    if ((Flags & (kScnCntCode | kScnMemExecute)) != 0 && Facts.EntryPoint >= VirtualAddress &&
        Facts.EntryPoint - VirtualAddress < Extent) {
      Facts.EntryInCode = true;
    }
  }

  // Only PEIMs are 32-bit here; the other three types must be x64 PE32+ images.
  const uint16_t WantMachine = Peim ? kMachineI386 : kMachineAmd64;
  const uint16_t WantMagic = Peim ? kMagicPe32 : kMagicPe32Plus;
  const uint16_t WantSubsystem = Application ? kSubsystemApplication : kSubsystemBootServiceDriver;
  auto Hex = [](unsigned Value) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%X", Value);
    return std::string(Text);
  };
  if (Facts.Machine != WantMachine) {
    Faults.push_back("machine " + Hex(Facts.Machine) + ", expected " + Hex(WantMachine));
  }
  if (Facts.Magic != WantMagic) {
    Faults.push_back("optional header magic " + Hex(Facts.Magic) + ", expected " + Hex(WantMagic));
  }
  if (Facts.Subsystem != WantSubsystem) {
    Faults.push_back("subsystem " + std::to_string(Facts.Subsystem) + ", expected " + std::to_string(WantSubsystem));
  }
  if ((Facts.Characteristics & kExecutableImage) == 0) {
    Faults.push_back("not marked as an executable image");
  }
  if ((Facts.Characteristics & kRelocsStripped) != 0) {
    Faults.push_back("relocations stripped: the image cannot be loaded away from its base");
  }
  // Zero is tested first so that a missing entry point yields one fault, not a second one about
  // code sections.
  if (Facts.EntryPoint == 0) {
    Faults.push_back("entry point is zero");
  } else if (!Facts.EntryInCode) {
    Faults.push_back("entry point " + Hex(Facts.EntryPoint) + " is not inside a code section");
  }
  // Either field being set is enough, so a half-filled directory entry is reported too.
  if (Facts.ImportRva != 0 || Facts.ImportSize != 0) {
    Faults.push_back("has an import directory (links a hosted runtime)");
  }
  if (Facts.DelayImportRva != 0 || Facts.DelayImportSize != 0) {
    Faults.push_back("has a delay-load import directory");
  }
  return Finish();
}

}  // namespace QxTest
