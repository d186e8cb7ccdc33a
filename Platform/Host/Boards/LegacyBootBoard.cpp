#include "LegacyBootBoard.h"

#include <Bus/Pci.h>
#include <Protocol/DiskInfo.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace Host {

namespace {

using Bytes = std::vector<UINT8>;

Bytes Node(UINT8 Type, UINT8 Sub, const Bytes &Body) {
  Bytes N{Type, Sub, UINT8(4 + Body.size()), UINT8((4 + Body.size()) >> 8)};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}
Bytes Extend(const Bytes &Path, std::initializer_list<Bytes> Nodes) {
  Bytes Out(Path.begin(), Path.end() - 4);
  for (const Bytes &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  Bytes End = DevicePathEnd();
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

// IBV1 bit 4: the entry is a SATA device, the rest of IBV1 its port.
constexpr UINT32 kIbv1Sata = 0x10;
constexpr uint32_t kDiscBlockSize = 2048;
constexpr uint64_t kDiscBlocks = 64;

// Drives that answer one read with EFI_MEDIA_CHANGED, and their real reads.
struct MediaChangeHook {
  EFI_BLOCK_READ Real = nullptr;
  bool Pending = false;
};
std::map<EFI_BLOCK_IO_PROTOCOL *, MediaChangeHook> gMediaChanges;

EFI_STATUS EFIAPI ReadWithMediaChange(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                      VOID *Buffer) {
  auto It = gMediaChanges.find(This);
  if (It == gMediaChanges.end()) return EFI_DEVICE_ERROR;
  if (It->second.Pending) {
    It->second.Pending = false;
    return EFI_MEDIA_CHANGED;
  }
  return It->second.Real(This, MediaId, Lba, Size, Buffer);
}

}  // namespace

std::shared_ptr<DiskImage> LegacyBootBoard::Disc(DiscKind Kind) {
  if (Kind == DiscKind::None) return nullptr;
  auto Disc = std::make_shared<DiskImage>(kDiscBlocks, kDiscBlockSize);
  // Every disc starts with a primary volume descriptor at block 16.
  Bytes Volume(kDiscBlockSize, 0);
  Volume[0] = 1;
  std::memcpy(&Volume[1], "CD001", 5);
  Volume[6] = 1;
  Disc->Write(16 * kDiscBlockSize, Volume.data(), Volume.size());
  Bytes Record(kDiscBlockSize, 0);
  if (Kind == DiscKind::Bootable) {
    Record[0] = 0;  // boot record
    std::memcpy(&Record[1], "CD001", 5);
    Record[6] = 1;
    std::memcpy(&Record[7], "EL TORITO SPECIFICATION", 23);
    std::memcpy(&Record[71], &kCatalogLba, 4);
    Bytes Catalog(kDiscBlockSize, 0);
    Catalog[0] = 1;  // validation entry
    Catalog[30] = 0x55;
    Catalog[31] = 0xAA;
    Catalog[32] = 0x88;  // default entry: bootable
    Disc->Write(uint64_t(kCatalogLba) * kDiscBlockSize, Catalog.data(), Catalog.size());
  } else {
    Record[0] = 0xFF;  // the descriptor set ends: no boot record
    std::memcpy(&Record[1], "CD001", 5);
    Record[6] = 1;
  }
  Disc->Write(17 * kDiscBlockSize, Record.data(), Record.size());
  return Disc;
}

LegacyBootBoard::LegacyBootBoard(BootTestBoard &Board) : mBoard(Board) {
  DxeCore &Core = Board.Core();
  Storage &Disks = Board.Disks();

  SataDvdPath = Extend(PciDevicePath({{0x17, 0}}),
                       {Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {UINT8(kDvdPort), 0, 0xFF, 0xFF, 0, 0})});
  BlockDeviceOptions Dvd;
  Dvd.Removable = true;
  Dvd.ReadOnly = true;
  Dvd.DevicePath = SataDvdPath;
  SataDvd = &Disks.AddDisk(Disc(DiscKind::Bootable), Dvd);
  Disks.AttachDiskInfo(SataDvd->Handle(), {gEfiDiskInfoAhciInterfaceGuid, AtaIdentifyWithModel("QX DVD-RW"), {}});

  UsbCdPath = Extend(PciDevicePath({{0x14, 0}}), {Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {5, 0}),
                                                  Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {0})});
  BlockDeviceOptions Cd;
  Cd.Removable = true;
  Cd.ReadOnly = true;
  Cd.DevicePath = UsbCdPath;
  UsbCd = &Disks.AddDisk(Disc(DiscKind::Bootable), Cd);
  Disks.AttachDiskInfo(UsbCd->Handle(), {gEfiDiskInfoUsbInterfaceGuid, {}, ScsiInquiry("QX", "USB CD-ROM", 5)});

  mBios = std::make_unique<LegacyBiosStandIn>(Core);
  mBios->RomAnswers[Board.NicPci] = EFI_SUCCESS;
  FillBbsTable();
}

LegacyBootBoard::~LegacyBootBoard() {
  for (BlockDevice *Drive : {SataDvd, UsbCd}) {
    if (Drive != nullptr) gMediaChanges.erase(Drive->BlockIo());
  }
}

void LegacyBootBoard::FillBbsTable() {
  LegacyBiosStandIn &B = *mBios;
  for (UINT16 Index = 0; Index < B.Count(); Index++) B.ClearEntry(Index);

  BBS_TABLE &Sata = B.SetEntry(kSataDisk, BBS_HARDDISK, 0, 0x17, 0);
  Sata.Class = 1;
  Sata.SubClass = 6;
  Sata.IBV1 = kIbv1Sata | 0;
  Sata.IBV2 = 0xFFFF;
  B.SetStrings(kSataDisk, std::string("QX Storage"), std::string("SATA SSD 256GB"));

  BBS_TABLE &Nvme = B.SetEntry(kNvmeDisk, BBS_HARDDISK, 1, 0, 0);
  Nvme.Class = 1;
  Nvme.SubClass = 8;
  Nvme.IBV2 = 1;

  BBS_TABLE &Dvd = B.SetEntry(kSataDvd, BBS_CDROM, 0, 0x17, 0);
  Dvd.Class = 1;
  Dvd.SubClass = 6;
  Dvd.IBV1 = kIbv1Sata | kDvdPort;
  Dvd.IBV2 = 0xFFFF;
  B.SetStrings(kSataDvd, std::nullopt, std::string("QX DVD-RW"));

  B.SetEntry(kUsbStick, BBS_USB, 0, 0x14, 0);
  B.SetStrings(kUsbStick, std::string("AcmeFlash"), std::string("Stick"));
  B.SetEntry(kUsbCd, BBS_CDROM, 0, 0x14, 0);
  B.SetStrings(kUsbCd, std::string("QX"), std::string("USB CD-ROM"));

  B.SetEntry(kNetwork, BBS_EMBED_NETWORK, 0, 0x1F, 6);
  B.SetStrings(kNetwork, std::string("QX Boot Agent"), std::string("PXE"));
}

std::u16string LegacyBootBoard::EntryName(UINT16 Index) {
  switch (Index) {
    case kSataDisk: return u"QX Storage: SATA SSD 256GB";
    case kNvmeDisk: return u"Harddisk";
    case kSataDvd: return u"CDROM: QX DVD-RW";
    case kUsbStick: return u"AcmeFlash: Stick";
    case kUsbCd: return u"QX: USB CD-ROM";
    case kNetwork: return u"QX Boot Agent: PXE";
    default: return u"";
  }
}

void LegacyBootBoard::SetDisc(BlockDevice &Drive, DiscKind Kind) {
  if (Drive.Media().MediaPresent) Drive.Eject();
  if (Kind != DiscKind::None) Drive.Insert(Disc(Kind));
}

void LegacyBootBoard::MediaChangesOnce(BlockDevice &Drive) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Drive.BlockIo();
  auto &Hook = gMediaChanges[BlockIo];
  if (Hook.Real == nullptr) {
    Hook.Real = BlockIo->ReadBlocks;
    BlockIo->ReadBlocks = ReadWithMediaChange;
  }
  Hook.Pending = true;
}

}  // namespace Host
