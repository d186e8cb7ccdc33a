/*
 * Answers the legacy BIOS protocol from a BBS table and scripted values, and records the ROM and
 * boot calls it gets. The constructor takes the interface block and the table from the core's
 * pool, marks the entries unused, clears the string area and only then installs the protocol. The
 * protocol functions find their object through the Owner pointer stored behind the protocol.
 * GetBbsInfo hands out the table itself, so the priorities a caller writes there are the ones
 * LegacyBoot later reads to choose an entry.
 */
#include "LegacyBiosStandIn.h"

#include <HostMachine.h>
#include <Machine.h>

#include <Protocol/PciIo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Host {

// The protocol first, so that This leads back to the stand-in.
struct LegacyBiosStandIn::Interface {
  EFI_LEGACY_BIOS_PROTOCOL Protocol;
  // Set to null by the destructor, which leaves the block in the pool. A caller that kept the
  // protocol pointer then runs into the check in Of instead of a destroyed object.
  LegacyBiosStandIn *Owner;
};

LegacyBiosStandIn::LegacyBiosStandIn(DxeCore &Core, UINT16 EntryCount) : mCore(Core) {
  VOID *Memory = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(Interface), &Memory) != EFI_SUCCESS)
    throw std::runtime_error("legacy BIOS stand-in: no memory");
  // Protocol members that are not assigned below stay null because of this.
  std::memset(Memory, 0, sizeof(Interface));
  mInterface = static_cast<Interface *>(Memory);
  mInterface->Owner = this;
  mInterface->Protocol.CheckPciRom = CheckPciRom;
  mInterface->Protocol.InstallPciRom = InstallPciRom;
  mInterface->Protocol.LegacyBoot = LegacyBoot;
  mInterface->Protocol.GetBbsInfo = GetBbsInfo;

  // mCapacity is the size allocated and does not change; mCount is what callers are told and can
  // be lowered. mCount must not exceed mCapacity, as LegacyBoot indexes the table by it directly.
  mCapacity = mCount = EntryCount;
  Memory = nullptr;
  // A table of no entries still gets room for one, so the allocation is not of zero bytes.
  if (Core.AllocatePool(EfiBootServicesData, sizeof(BBS_TABLE) * (EntryCount == 0 ? 1 : EntryCount), &Memory) !=
      EFI_SUCCESS)
    throw std::runtime_error("legacy BIOS stand-in: no memory");
  mTable = static_cast<BBS_TABLE *>(Memory);
  for (UINT16 Index = 0; Index < EntryCount; Index++) ClearEntry(Index);
  HostPhysSet(kStringArea, kStringAreaSize, 0);

  if (Core.InstallProtocolInterface(&mHandle, &gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &mInterface->Protocol) != EFI_SUCCESS)
    throw std::runtime_error("legacy BIOS stand-in: install failed");
}

LegacyBiosStandIn::~LegacyBiosStandIn() {
  Uninstall();
  if (mInterface != nullptr) mInterface->Owner = nullptr;
}

void LegacyBiosStandIn::Uninstall() {
  // A null handle marks the protocol as uninstalled, so the destructor can follow an explicit
  // Uninstall without removing it twice.
  if (mHandle == nullptr) return;
  mCore.UninstallProtocolInterface(mHandle, &gEfiLegacyBiosProtocolGuid, &mInterface->Protocol);
  mHandle = nullptr;
}

EFI_LEGACY_BIOS_PROTOCOL *LegacyBiosStandIn::Protocol() { return &mInterface->Protocol; }

BBS_TABLE &LegacyBiosStandIn::Entry(UINT16 Index) {
  // Checked against the capacity, not the reported count, so entries beyond a lowered count can
  // still be set up and inspected.
  if (Index >= mCapacity) throw std::out_of_range("legacy BIOS stand-in: BBS index");
  return mTable[Index];
}

void LegacyBiosStandIn::ClearEntry(UINT16 Index) {
  BBS_TABLE &E = Entry(Index);
  std::memset(&E, 0, sizeof(E));
  E.BootPriority = BBS_IGNORE_ENTRY;
}

BBS_TABLE &LegacyBiosStandIn::SetEntry(UINT16 Index, UINT16 DeviceType, UINT32 Bus, UINT32 Device,
                                       UINT32 Function) {
  // Clearing also drops the string pointers of an earlier use, so SetStrings has to come after
  // SetEntry.
  ClearEntry(Index);
  BBS_TABLE &E = Entry(Index);
  // LegacyBoot does not choose an entry with this priority. It becomes bootable once a caller
  // writes a real priority into the table.
  E.BootPriority = BBS_UNPRIORITIZED_ENTRY;
  E.DeviceType = DeviceType;
  E.Bus = Bus;
  E.Device = Device;
  E.Function = Function;
  return E;
}

std::pair<UINT16, UINT16> LegacyBiosStandIn::PlaceString(const std::string &Text) {
  // The terminating NUL counts too; the last usable byte is at 0xE7FFF.
  if (mNextString + Text.size() + 1 > kStringArea + kStringAreaSize)
    throw std::runtime_error("legacy BIOS stand-in: string area full");
  UINT64 Address = mNextString;
  HostPhysWrite(Address, Text.c_str(), Text.size() + 1);
  // Rounds up to the next multiple of 16, so that each string starts on a real-mode paragraph: a
  // text of 5 characters takes 6 bytes and advances by 16.
  mNextString += (Text.size() + 1 + 15) & ~UINT64(15);
  // Address 0xE0010 becomes segment 0xE001, offset 0. The area ends below 1 MB, so the segment
  // fits in 16 bits.
  return {UINT16(Address >> 4), UINT16(Address & 0xF)};
}

// Each call places new copies and the space of older ones is not reused, so repeated calls use up
// the string area.
void LegacyBiosStandIn::SetStrings(UINT16 Index, const std::optional<std::string> &Manufacturer,
                                   const std::optional<std::string> &Description) {
  BBS_TABLE &E = Entry(Index);
  E.MfgStringSegment = E.MfgStringOffset = 0;
  E.DescStringSegment = E.DescStringOffset = 0;
  if (Manufacturer) {
    auto [Segment, Offset] = PlaceString(*Manufacturer);
    E.MfgStringSegment = Segment;
    E.MfgStringOffset = Offset;
  }
  if (Description) {
    auto [Segment, Offset] = PlaceString(*Description);
    E.DescStringSegment = Segment;
    E.DescStringOffset = Offset;
  }
}

LegacyBiosStandIn &LegacyBiosStandIn::Of(EFI_LEGACY_BIOS_PROTOCOL *This) {
  auto *I = reinterpret_cast<Interface *>(This);
  if (I == nullptr || I->Owner == nullptr) throw std::logic_error("legacy BIOS stand-in: called after it was gone");
  return *I->Owner;
}

namespace {

// The first PC-AT image of an option ROM (walking its images within Size),
// or nullptr. Every offset read is checked against the ROM's size.
const UINT8 *FindLegacyImage(const UINT8 *Rom, UINTN Size, UINTN *ImageSize) {
  auto Word = [Rom](UINTN At) { return UINT16(Rom[At] | Rom[At + 1] << 8); };
  // 0x1A bytes must remain because the word at 0x18, read below, ends there.
  for (UINTN Offset = 0; Rom != nullptr && Offset + 0x1A <= Size;) {
    if (Word(Offset) != 0xAA55) return nullptr;
    // The word at 0x18 counts from the start of this image, not of the whole ROM.
    const UINTN Pcir = Offset + Word(Offset + 0x18);
    // Makes sure that the fields at 0x10, 0x14 and 0x15 of the PCIR structure lie within the ROM
    // before they are read.
    if (Pcir + 0x18 > Size || std::memcmp(Rom + Pcir, "PCIR", 4) != 0) return nullptr;
    // The length is stored in units of 512 bytes: 2 means 1024. A length of 0 is refused below,
    // since Offset would then never advance.
    const UINTN Length = UINTN(Word(Pcir + 0x10)) * 512;
    if (Length == 0) return nullptr;
    // Code type 0 is a PC-AT image; others, such as EFI images, are stepped over. The size
    // reported is cut to what is left of the ROM when the header claims more.
    if (Rom[Pcir + 0x14] == 0) {
      *ImageSize = std::min<UINTN>(Length, Size - Offset);
      return Rom + Offset;
    }
    if (Rom[Pcir + 0x15] & 0x80) return nullptr;  // the last image
    Offset += Length;
  }
  return nullptr;
}

}  // namespace

std::string LegacyBiosStandIn::DescribePci(EFI_HANDLE PciHandle, const UINT8 **Legacy, UINTN *LegacySize) {
  *Legacy = nullptr;
  *LegacySize = 0;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  if (mCore.HandleProtocol(PciHandle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo)) != EFI_SUCCESS ||
      PciIo == nullptr)
    return "a handle without PCI I/O";
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  // Preset so that the text shows FFFF:FFFF if the read delivers nothing.
  UINT16 Ids[2] = {0xFFFF, 0xFFFF};
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0, 2, Ids);
  *Legacy = FindLegacyImage(static_cast<const UINT8 *>(PciIo->RomImage), UINTN(PciIo->RomSize), LegacySize);
  char Text[48];
  // The bus is printed in decimal and the device in hex: bus 16, device 31, function 0 reads
  // "16:1F.0". The segment is left out.
  std::snprintf(Text, sizeof(Text), "%u:%02X.%u %04X:%04X", unsigned(Bus), unsigned(Device), unsigned(Function),
                Ids[0], Ids[1]);
  return Text;
}

void LegacyBiosStandIn::Log(const std::string &Line) {
  RomLog.push_back(Line);
  HostTraceNote(("legacy BIOS: " + Line).c_str());
}

EFI_STATUS EFIAPI LegacyBiosStandIn::CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                                 UINTN *RomSize, UINTN *Flags) {
  LegacyBiosStandIn &Self = Of(This);
  Self.RomChecks.push_back(PciHandle);
  auto It = Self.RomAnswers.find(PciHandle);
  if (RomImage != nullptr) *RomImage = nullptr;
  if (RomSize != nullptr) *RomSize = 0;
  // A scripted answer for the handle wins over the device's own ROM, even with AnswerFromPciRom
  // set.
  if (It == Self.RomAnswers.end() && Self.AnswerFromPciRom) {
    const UINT8 *Legacy = nullptr;
    UINTN Size = 0;
    const std::string Device = Self.DescribePci(PciHandle, &Legacy, &Size);
    Self.Log("CheckPciRom " + Device + (Legacy != nullptr ? ": legacy image, " + std::to_string(Size) + " bytes"
                                                          : ": no legacy image"));
    if (Flags != nullptr) *Flags = Legacy != nullptr ? 2 : 0;
    if (Legacy == nullptr) return EFI_UNSUPPORTED;
    if (RomImage != nullptr) *RomImage = const_cast<UINT8 *>(Legacy);
    if (RomSize != nullptr) *RomSize = Size;
    return EFI_SUCCESS;
  }
  // A scripted success sets Flags but leaves the image null and its size 0, as cleared above.
  EFI_STATUS Status = It == Self.RomAnswers.end() ? EFI_UNSUPPORTED : It->second;
  if (Flags != nullptr) *Flags = Status == EFI_SUCCESS ? 2 : 0;  // a legacy ROM is present
  return Status;
}

EFI_STATUS EFIAPI LegacyBiosStandIn::InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                   VOID **RomImage, UINTN *, UINT8 *, UINT8 *, VOID **, UINT32 *) {
  LegacyBiosStandIn &Self = Of(This);
  Self.RomInstalls.push_back(PciHandle);
  // A handle with a scripted answer installs successfully whatever that answer is, and this path
  // adds no line to RomLog.
  if (!Self.AnswerFromPciRom || Self.RomAnswers.count(PciHandle) != 0) return EFI_SUCCESS;
  const UINT8 *Legacy = nullptr;
  UINTN Size = 0;
  const std::string Device = Self.DescribePci(PciHandle, &Legacy, &Size);
  if (RomImage != nullptr && *RomImage != nullptr) {
    // An image the caller found elsewhere (a firmware-volume file); its size
    // is not passed, so the stand-in does not read it.
    Self.Log("InstallPciRom " + Device + ": the caller's image");
    return EFI_SUCCESS;
  }
  if (Legacy == nullptr) {
    Self.Log("InstallPciRom " + Device + ": no legacy image");
    return EFI_UNSUPPORTED;
  }
  Self.Log("InstallPciRom " + Device + ": the device's image, " + std::to_string(Size) + " bytes");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBiosStandIn::GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo,
                                                UINT16 *BbsCount, BBS_TABLE **BbsTable) {
  LegacyBiosStandIn &Self = Of(This);
  // A scripted error returns before any output is written, so the caller's variables keep their
  // values.
  if (Self.BbsInfoError) return *Self.BbsInfoError;
  if (HddCount != nullptr) *HddCount = 0;
  if (HddInfo != nullptr) *HddInfo = nullptr;
  if (BbsCount != nullptr) *BbsCount = Self.mCount;
  if (BbsTable != nullptr) *BbsTable = Self.mTable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBiosStandIn::LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                                UINT32 LoadOptionsSize, VOID *LoadOptions) {
  LegacyBiosStandIn &Self = Of(This);
  LegacyBootCall Call;
  for (UINT16 Index = 0; Index < Self.mCount; Index++) Call.Priorities.push_back(UINT16(Self.mTable[Index].BootPriority));
  if (BootOption != nullptr) {
    // The whole path, node by node, bounded by the size a path may have.
    const auto *P = reinterpret_cast<const UINT8 *>(BootOption);
    size_t Size = 0;
    while (Size + 4 <= 0x10000) {
      // Bytes 2 and 3 of a node hold its length, low byte first. A value below 4 cannot cover the
      // node's own header and would stall the walk. A node of 30 bytes followed by the 4-byte end
      // node gives a Size of 34.
      size_t Length = size_t(P[Size + 2]) | size_t(P[Size + 3]) << 8;
      if (Length < 4) break;
      bool End = P[Size] == 0x7F && P[Size + 1] == 0xFF;
      Size += Length;
      if (End) break;
    }
    Call.BootOption.assign(P, P + Size);
  }
  if (LoadOptions != nullptr && LoadOptionsSize != 0) {
    const auto *L = static_cast<const UINT8 *>(LoadOptions);
    Call.LoadOptions.assign(L, L + LoadOptionsSize);
  }
  // Recorded before the outcome is decided, so calls that return an error are in Boots as well.
  Self.Boots.push_back(Call);
  if (Self.BootError) return *Self.BootError;

  // What the CSM boots: the entry of highest priority.
  int Chosen = -1;
  for (UINT16 Index = 0; Index < Self.mCount; Index++) {
    UINT16 P = Self.mTable[Index].BootPriority;
    // A lower number is a higher priority, and values from BBS_DO_NOT_BOOT_FROM up cannot be
    // booted. The strict comparison keeps the first of equals: priorities 0xFFFE, 3, 1, 1 choose
    // entry 2.
    if (P < BBS_DO_NOT_BOOT_FROM && (Chosen < 0 || P < Self.mTable[Chosen].BootPriority)) Chosen = Index;
  }
  if (Chosen < 0) return EFI_NOT_FOUND;  // nothing the CSM may boot
  // The CSM has the machine now: the firmware stops here, as when it halts.
  std::string Reason = "legacy boot of BBS entry " + std::to_string(Chosen);
  // In a BBS node the name follows 4 header bytes, 2 of device type and 2 of status flags. strnlen
  // keeps the read within the copied path when the name has no NUL.
  if (Call.BootOption.size() > 8) {
    const char *Name = reinterpret_cast<const char *>(Call.BootOption.data() + 8);
    Reason += " \"" + std::string(Name, strnlen(Name, Call.BootOption.size() - 8)) + "\"";
  }
  Reason += "; priorities";
  for (UINT16 Index = 0; Index < Self.mCount; Index++) {
    UINT16 P = Self.mTable[Index].BootPriority;
    if (P == BBS_IGNORE_ENTRY) continue;
    char Item[24];
    std::snprintf(Item, sizeof(Item), " %u:%X", unsigned(Index), unsigned(P));
    Reason += Item;
  }
  // No status is returned after this, so EndBoot has to leave the function by itself.
  Machine::Get().EndBoot(BootEndKind::Halt, Reason);
}

}  // namespace Host
