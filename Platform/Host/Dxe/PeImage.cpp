/** @file
  PE/COFF headers of images handed to LoadImage: the checks a firmware
  loader makes before it maps an image, and the small valid PE32+ image that
  tests and stand-ins hand over in place of a real loader.
**/
#include <DxeCore.h>

#include <cstring>

namespace Host {
namespace {

constexpr UINT16 kDosMagic = 0x5A4D;         // "MZ"
constexpr UINTN kDosHeaderSize = 0x40;
constexpr UINTN kDosLfanew = 0x3C;
constexpr UINT32 kPeSignature = 0x00004550;  // "PE\0\0"
constexpr UINTN kFileHeaderSize = 20;
constexpr UINTN kSectionHeaderSize = 40;
constexpr UINT16 kMagicPe32 = 0x10B;
constexpr UINT16 kMagicPe32Plus = 0x20B;
constexpr UINT16 kSubsystemRuntimeDriver = 12;
constexpr UINT32 kDirectoryCount = 16;
constexpr UINT16 kExecutableImage = 0x0002;
constexpr UINT16 kLargeAddressAware = 0x0020;
constexpr UINT32 kScnInitializedData = 0x00000040;
constexpr UINT32 kScnMemRead = 0x40000000;
// The section of a host image's bytes that names the file it stands for.
constexpr char kFileIdSection[8] = {'.', 'q', 'x', 'f', 'i', 'l', 'e', 0};

// Offsets inside the COFF file header.
constexpr UINTN kFhMachine = 0, kFhSections = 2, kFhOptionalSize = 16, kFhCharacteristics = 18;
// Offsets inside the optional header (the same in PE32 and PE32+ up to the
// subsystem); the directory count moves with the wider fields of PE32+.
constexpr UINTN kOhMagic = 0, kOhEntry = 16, kOhBaseOfCode = 20, kOhSectionAlign = 32, kOhFileAlign = 36,
                kOhSizeOfImage = 56, kOhSizeOfHeaders = 60, kOhSubsystem = 68;
constexpr UINTN kOhDirCountPe32 = 92, kOhDirCountPe32Plus = 108;
constexpr UINTN kOptionalSizePe32Plus = kOhDirCountPe32Plus + 4 + 8 * kDirectoryCount;  // 240
// Offsets inside a section header.
constexpr UINTN kShVirtualSize = 8, kShVirtualAddress = 12, kShRawSize = 16, kShRawPointer = 20,
                kShCharacteristics = 36;

UINT16 Get16(const UINT8 *P) { return UINT16(P[0] | P[1] << 8); }
UINT32 Get32(const UINT8 *P) { return UINT32(Get16(P)) | UINT32(Get16(P + 2)) << 16; }
void Put16(UINT8 *P, UINT16 V) {
  P[0] = UINT8(V);
  P[1] = UINT8(V >> 8);
}
void Put32(UINT8 *P, UINT32 V) {
  Put16(P, UINT16(V));
  Put16(P + 2, UINT16(V >> 16));
}
bool PowerOfTwo(UINT32 V) { return V != 0 && (V & (V - 1)) == 0; }

}  // namespace

std::vector<UINT8> MakeHostPeImage(const EFI_GUID &FileGuid, ImageType Type, UINT16 Machine) {
  constexpr UINT32 kHeaders = 0x200, kSectionRva = 0x1000, kImageSize = 0x2000;
  std::vector<UINT8> Out(kHeaders + 0x200, 0);
  UINT8 *B = Out.data();
  Put16(B, kDosMagic);
  Put32(B + kDosLfanew, kDosHeaderSize);
  UINT8 *Pe = B + kDosHeaderSize;
  Put32(Pe, kPeSignature);
  UINT8 *Fh = Pe + 4;
  Put16(Fh + kFhMachine, Machine);
  Put16(Fh + kFhSections, 1);
  Put16(Fh + kFhOptionalSize, UINT16(kOptionalSizePe32Plus));
  Put16(Fh + kFhCharacteristics, kExecutableImage | kLargeAddressAware);
  UINT8 *Oh = Fh + kFileHeaderSize;
  Put16(Oh + kOhMagic, kMagicPe32Plus);
  Put32(Oh + kOhEntry, kSectionRva);
  Put32(Oh + kOhBaseOfCode, kSectionRva);
  Put32(Oh + kOhSectionAlign, 0x1000);
  Put32(Oh + kOhFileAlign, 0x200);
  Put32(Oh + kOhSizeOfImage, kImageSize);
  Put32(Oh + kOhSizeOfHeaders, kHeaders);
  Put16(Oh + kOhSubsystem, Type == ImageType::UefiApplication ? kPeSubsystemApplication
                                                               : kPeSubsystemBootServiceDriver);
  Put32(Oh + kOhDirCountPe32Plus, kDirectoryCount);
  UINT8 *Sh = Oh + kOptionalSizePe32Plus;
  std::memcpy(Sh, kFileIdSection, sizeof(kFileIdSection));
  Put32(Sh + kShVirtualSize, sizeof(EFI_GUID));
  Put32(Sh + kShVirtualAddress, kSectionRva);
  Put32(Sh + kShRawSize, 0x200);
  Put32(Sh + kShRawPointer, kHeaders);
  Put32(Sh + kShCharacteristics, kScnInitializedData | kScnMemRead);
  std::memcpy(B + kHeaders, &FileGuid, sizeof(EFI_GUID));
  return Out;
}

EFI_STATUS CheckPeImage(const VOID *Buffer, UINTN Size, PeImageFacts *Facts) {
  if (Buffer == nullptr || Size < kDosHeaderSize) return EFI_LOAD_ERROR;
  const UINT8 *B = (const UINT8 *)Buffer;
  if (Get16(B) != kDosMagic) return EFI_LOAD_ERROR;
  const UINT64 Lfanew = Get32(B + kDosLfanew);
  // The PE header follows the DOS header and lies wholly inside the buffer.
  if (Lfanew < kDosHeaderSize || Lfanew + 4 + kFileHeaderSize > Size) return EFI_LOAD_ERROR;
  if (Get32(B + Lfanew) != kPeSignature) return EFI_LOAD_ERROR;
  const UINT8 *Fh = B + Lfanew + 4;
  const UINT16 Machine = Get16(Fh + kFhMachine);
  const UINT16 Sections = Get16(Fh + kFhSections);
  const UINT64 OptionalSize = Get16(Fh + kFhOptionalSize);
  const UINT64 OptionalAt = Lfanew + 4 + kFileHeaderSize;
  if (OptionalSize < 2 || OptionalAt + OptionalSize > Size) return EFI_LOAD_ERROR;
  const UINT8 *Oh = B + OptionalAt;
  const UINT16 Magic = Get16(Oh + kOhMagic);
  if (Magic != kMagicPe32 && Magic != kMagicPe32Plus) return EFI_LOAD_ERROR;
  const UINTN DirCountAt = Magic == kMagicPe32Plus ? kOhDirCountPe32Plus : kOhDirCountPe32;
  if (OptionalSize < DirCountAt + 4) return EFI_LOAD_ERROR;
  const UINT32 Directories = Get32(Oh + DirCountAt);
  if (Directories > kDirectoryCount || OptionalSize < DirCountAt + 4 + 8ull * Directories) return EFI_LOAD_ERROR;

  const UINT32 Entry = Get32(Oh + kOhEntry);
  const UINT32 SectionAlign = Get32(Oh + kOhSectionAlign), FileAlign = Get32(Oh + kOhFileAlign);
  const UINT64 SizeOfImage = Get32(Oh + kOhSizeOfImage), SizeOfHeaders = Get32(Oh + kOhSizeOfHeaders);
  const UINT16 Subsystem = Get16(Oh + kOhSubsystem);
  if (!PowerOfTwo(SectionAlign) || !PowerOfTwo(FileAlign) || SectionAlign < FileAlign) return EFI_LOAD_ERROR;
  // The section table lies inside the headers, the headers inside the buffer
  // and the image, every section's bytes inside the buffer and its memory
  // inside the image.
  const UINT64 TableAt = OptionalAt + OptionalSize;
  const UINT64 TableEnd = TableAt + UINT64(Sections) * kSectionHeaderSize;
  if (TableEnd > Size || TableEnd > SizeOfHeaders || SizeOfHeaders > Size || SizeOfHeaders > SizeOfImage)
    return EFI_LOAD_ERROR;
  if (Entry >= SizeOfImage) return EFI_LOAD_ERROR;
  PeImageFacts Found{};
  for (UINT16 K = 0; K < Sections; ++K) {
    const UINT8 *Sh = B + TableAt + UINT64(K) * kSectionHeaderSize;
    const UINT64 VirtualSize = Get32(Sh + kShVirtualSize), VirtualAddress = Get32(Sh + kShVirtualAddress);
    const UINT64 RawSize = Get32(Sh + kShRawSize), RawPointer = Get32(Sh + kShRawPointer);
    if (RawSize != 0 && RawPointer + RawSize > Size) return EFI_LOAD_ERROR;
    const UINT64 Extent = VirtualSize != 0 ? VirtualSize : RawSize;
    if (VirtualAddress < SizeOfHeaders || VirtualAddress + Extent > SizeOfImage) return EFI_LOAD_ERROR;
    if (std::memcmp(Sh, kFileIdSection, sizeof(kFileIdSection)) == 0 && RawSize >= sizeof(EFI_GUID)) {
      Found.HasFileGuid = true;
      std::memcpy(&Found.FileGuid, B + RawPointer, sizeof(EFI_GUID));
    }
  }
  // Well formed; now whether this core can run it.
  if (Machine != kPeMachineX64) return EFI_UNSUPPORTED;
  if (Magic != kMagicPe32Plus) return EFI_LOAD_ERROR;  // an x64 image is PE32+
  if (Subsystem != kPeSubsystemApplication && Subsystem != kPeSubsystemBootServiceDriver &&
      Subsystem != kSubsystemRuntimeDriver)
    return EFI_UNSUPPORTED;
  Found.Machine = Machine;
  Found.Subsystem = Subsystem;
  Found.SizeOfImage = UINT32(SizeOfImage);
  if (Facts != nullptr) *Facts = Found;
  return EFI_SUCCESS;
}

}  // namespace Host
