#include "LegacyBootBoard.h"
#include "DevicePathNodes.h"

#include <Bus/Pci.h>
#include <Protocol/DiskInfo.h>

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace Host {

namespace {

using Bytes = std::vector<UINT8>;

using BoardPaths::Extend;
using BoardPaths::Node;

// IBV1 bit 4: the entry is a SATA device, the rest of IBV1 its port.
constexpr UINT32 kIbv1Sata = 0x10;
constexpr uint32_t kDiscBlockSize = 2048;
// Must stay above kCatalogLba (20), the highest block Disc writes.
constexpr uint64_t kDiscBlocks = 64;

// Drives that answer one read with EFI_MEDIA_CHANGED, and their real reads.
struct MediaChangeHook {
  EFI_BLOCK_READ Real = nullptr;
  bool Pending = false;
};
// Keyed by protocol pointer because This is all a ReadBlocks call offers to identify its drive.
std::map<EFI_BLOCK_IO_PROTOCOL *, MediaChangeHook> gMediaChanges;

EFI_STATUS EFIAPI ReadWithMediaChange(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                      VOID *Buffer) {
  auto It = gMediaChanges.find(This);
  if (It == gMediaChanges.end()) return EFI_DEVICE_ERROR;
  if (It->second.Pending) {
    // Cleared before returning, so the caller's retry reaches the real read.
    It->second.Pending = false;
    return EFI_MEDIA_CHANGED;
  }
  return It->second.Real(This, MediaId, Lba, Size, Buffer);
}

}  // namespace

// Builds a new image on each call, so drives never share a disc. Both kinds carry a descriptor at
// block 17; only its type byte and what follows decide whether the disc boots.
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
    // Copied in host byte order: on a little-endian host, LBA 20 becomes 14 00 00 00 in bytes 71
    // to 74.
    std::memcpy(&Record[71], &kCatalogLba, 4);
    Bytes Catalog(kDiscBlockSize, 0);
    Catalog[0] = 1;  // validation entry
    Catalog[30] = 0x55;
    Catalog[31] = 0xAA;
    // Catalog entries are 32 bytes long, so the second one starts here.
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

// An optical drive of the board: where it sits, what its Disk Info answers.
// Each holds a bootable disc when the board is built.
struct LegacyOpticalDrive {
  // Pointers to members let a constant row name the board fields that AddOpticalDrive fills in.
  std::vector<UINT8> LegacyBootBoard::*Path;
  BlockDevice *LegacyBootBoard::*Drive;
  UINT8 PciDevice;                       // on bus 0, function 0
  std::vector<BoardPaths::Bytes> Nodes;  // below the controller
  const EFI_GUID *Interface;
  const char *AtaModel;                  // IDENTIFY carries it (NULL: no IDENTIFY)
  const char *ScsiVendor, *ScsiProduct;  // INQUIRY, peripheral type 5 (NULL: no INQUIRY)
};

// A BBS entry of the board and the name the library gives it.
struct LegacyBbsRow {
  UINT16 Index;
  UINT16 DeviceType;
  UINT32 Bus, Device, Function;
  UINT8 Class, SubClass;
  UINT32 Ibv1, Ibv2;
  const char *Manufacturer, *Description;  // NULL: no string
  // Only EntryName reads this; it is not written to the BBS table.
  const char16_t *Name;
};

namespace {

// The SATA body is little-endian: port 2, multiplier port 0xFFFF, LUN 0.
const LegacyOpticalDrive kOpticalDrives[] = {
    {&LegacyBootBoard::SataDvdPath, &LegacyBootBoard::SataDvd, 0x17,
     {Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {UINT8(LegacyBootBoard::kDvdPort), 0, 0xFF, 0xFF, 0, 0})},
     &gEfiDiskInfoAhciInterfaceGuid, "QX DVD-RW", nullptr, nullptr},
    {&LegacyBootBoard::UsbCdPath, &LegacyBootBoard::UsbCd, 0x14,
     {Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {5, 0}), Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {0})},
     &gEfiDiskInfoUsbInterfaceGuid, nullptr, "QX", "USB CD-ROM"},
};

// The rows cover the naming cases: both strings give "QX Storage: SATA SSD 256GB", a description
// alone follows the device type as in "CDROM: QX DVD-RW", and no strings leave "Harddisk". The
// DVD's IBV1 is 0x10 | 2 = 0x12.
const LegacyBbsRow kBbsRows[] = {
    {LegacyBootBoard::kSataDisk, BBS_HARDDISK, 0, 0x17, 0, 1, 6, kIbv1Sata | 0, 0xFFFF, "QX Storage", "SATA SSD 256GB",
     u"QX Storage: SATA SSD 256GB"},
    // Namespace 1 in IBV2.
    {LegacyBootBoard::kNvmeDisk, BBS_HARDDISK, 1, 0, 0, 1, 8, 0, 1, nullptr, nullptr, u"Harddisk"},
    {LegacyBootBoard::kSataDvd, BBS_CDROM, 0, 0x17, 0, 1, 6, kIbv1Sata | LegacyBootBoard::kDvdPort, 0xFFFF, nullptr,
     "QX DVD-RW", u"CDROM: QX DVD-RW"},
    {LegacyBootBoard::kUsbStick, BBS_USB, 0, 0x14, 0, 0, 0, 0, 0, "AcmeFlash", "Stick", u"AcmeFlash: Stick"},
    {LegacyBootBoard::kUsbCd, BBS_CDROM, 0, 0x14, 0, 0, 0, 0, 0, "QX", "USB CD-ROM", u"QX: USB CD-ROM"},
    {LegacyBootBoard::kNetwork, BBS_EMBED_NETWORK, 0, 0x1F, 6, 0, 0, 0, 0, "QX Boot Agent", "PXE",
     u"QX Boot Agent: PXE"},
};

// Keeps a missing string distinct from an empty one; building a std::string from NULL would be
// undefined.
std::optional<std::string> BbsString(const char *Text) {
  return Text != nullptr ? std::optional<std::string>(Text) : std::nullopt;
}

}  // namespace

LegacyBootBoard::LegacyBootBoard(BootTestBoard &Board) : mBoard(Board) {
  for (const LegacyOpticalDrive &Row : kOpticalDrives) AddOpticalDrive(Row);
  mBios = std::make_unique<LegacyBiosStandIn>(Board.Core());
  mBios->RomAnswers[Board.NicPci] = EFI_SUCCESS;
  FillBbsTable();
}

void LegacyBootBoard::AddOpticalDrive(const LegacyOpticalDrive &Row) {
  Storage &Disks = mBoard.Disks();
  std::vector<UINT8> &Path = this->*Row.Path;
  Path = PciDevicePath({{Row.PciDevice, 0}});
  // Extend drops the old end node and appends a new one, so the path is complete after every step.
  for (const BoardPaths::Bytes &N : Row.Nodes) Path = Extend(Path, {N});
  BlockDeviceOptions O;
  O.Removable = true;
  O.ReadOnly = true;
  O.DevicePath = Path;
  BlockDevice *Drive = &Disks.AddDisk(Disc(DiscKind::Bootable), O);
  this->*Row.Drive = Drive;
  DiskInfoSpec Info{*Row.Interface, {}, {}};
  if (Row.AtaModel != nullptr) Info.Identify = AtaIdentifyWithModel(Row.AtaModel);
  if (Row.ScsiVendor != nullptr) Info.Inquiry = ScsiInquiry(Row.ScsiVendor, Row.ScsiProduct, 5);
  Disks.AttachDiskInfo(Drive->Handle(), Info);
}

LegacyBootBoard::~LegacyBootBoard() {
  for (BlockDevice *Drive : {SataDvd, UsbCd}) {
    // The map outlives this object; a stale entry could hand a later protocol at the same address
    // the wrong real read.
    if (Drive != nullptr) gMediaChanges.erase(Drive->BlockIo());
  }
}

void LegacyBootBoard::FillBbsTable() {
  LegacyBiosStandIn &B = *mBios;
  // Clearing first means a repeated call also removes entries a test has added.
  for (UINT16 Index = 0; Index < B.Count(); Index++) B.ClearEntry(Index);
  for (const LegacyBbsRow &Row : kBbsRows) {
    BBS_TABLE &E = B.SetEntry(Row.Index, Row.DeviceType, Row.Bus, Row.Device, Row.Function);
    E.Class = Row.Class;
    E.SubClass = Row.SubClass;
    E.IBV1 = Row.Ibv1;
    E.IBV2 = Row.Ibv2;
    // A row with neither string, such as the NVMe disk, gets no SetStrings call.
    if (Row.Manufacturer != nullptr || Row.Description != nullptr)
      B.SetStrings(Row.Index, BbsString(Row.Manufacturer), BbsString(Row.Description));
  }
}

std::u16string LegacyBootBoard::EntryName(UINT16 Index) {
  for (const LegacyBbsRow &Row : kBbsRows)
    if (Row.Index == Index) return Row.Name;
  // An index without a row yields an empty name.
  return u"";
}

void LegacyBootBoard::SetDisc(BlockDevice &Drive, DiscKind Kind) {
  // An empty drive is not ejected, so None on an empty drive does nothing.
  if (Drive.Media().MediaPresent) Drive.Eject();
  if (Kind != DiscKind::None) Drive.Insert(Disc(Kind));
}

void LegacyBootBoard::MediaChangesOnce(BlockDevice &Drive) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Drive.BlockIo();
  auto &Hook = gMediaChanges[BlockIo];
  // Hook only once: a second pass would save ReadWithMediaChange as its own real read and recurse
  // without end.
  if (Hook.Real == nullptr) {
    Hook.Real = BlockIo->ReadBlocks;
    BlockIo->ReadBlocks = ReadWithMediaChange;
  }
  // A flag, not a count: two calls before a read still produce one EFI_MEDIA_CHANGED.
  Hook.Pending = true;
}

}  // namespace Host
