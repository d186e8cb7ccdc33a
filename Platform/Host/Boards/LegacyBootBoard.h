/** @file
  The legacy half of the boot test board: the legacy BIOS stand-in with a
  BBS table of the board's devices, and the optical drives a legacy boot
  looks at.

  - a SATA DVD drive (PciRoot(0)/Pci(0x17,0)/Sata(2,0xFFFF,0), removable,
    2048-byte blocks, Disk Info AHCI) holding a bootable El Torito disc
    (block 17: "CD001" at byte 1, "EL TORITO SPECIFICATION" at 7, the catalog
    LBA at 71; the catalog: 1 at byte 0, 0x55/0xAA at 30/31, 0x88 at 32);
    a data disc and no disc are the other choices, and the drive can answer
    one read with EFI_MEDIA_CHANGED;
  - a USB CD drive (PciRoot(0)/Pci(0x14,0)/USB(5,0)/Unit(0)) with a bootable
    disc and Disk Info (USB) answering INQUIRY with peripheral type 5;
  - BBS entries: 1 the SATA disk (IBV1 bit 4 with port 0), 2 the NVMe disk
    (class 1/8, namespace 1 in IBV2), 3 the SATA DVD (port 2), 17 the USB
    stick, 18 the USB CD, 22 the network card (type 6); the others unused.
    The CSM answers CheckPciRom for the network card only.

  Add it to a BootTestBoard after the board is built; the devices and the
  stand-in live as long as this object.
**/
#pragma once
#include <Boards/BootTestBoard.h>
#include <Services/LegacyBiosStandIn.h>
#include <Storage/Storage.h>

#include <memory>
#include <string>
#include <vector>

namespace Host {

enum class DiscKind { Bootable, Data, None };

struct LegacyOpticalDrive;

class LegacyBootBoard {
 public:
  explicit LegacyBootBoard(BootTestBoard &Board);
  ~LegacyBootBoard();

  static constexpr UINT16 kSataDisk = 1, kNvmeDisk = 2, kSataDvd = 3, kUsbStick = 17, kUsbCd = 18, kNetwork = 22;
  static constexpr UINT32 kDvdPort = 2;
  static constexpr UINT32 kCatalogLba = 20;

  LegacyBiosStandIn &Bios() { return *mBios; }
  // Writes the BBS entries listed above (every other entry unused).
  void FillBbsTable();
  // The name the library gives each entry of FillBbsTable.
  static std::u16string EntryName(UINT16 Index);

  // Puts a disc of that kind in the drive (None: ejects it).
  void SetDisc(BlockDevice &Drive, DiscKind Kind);
  // The drive answers its next read with EFI_MEDIA_CHANGED.
  void MediaChangesOnce(BlockDevice &Drive);
  static std::shared_ptr<DiskImage> Disc(DiscKind Kind);

  BlockDevice *SataDvd = nullptr, *UsbCd = nullptr;
  std::vector<UINT8> SataDvdPath, UsbCdPath;

 private:
  void AddOpticalDrive(const LegacyOpticalDrive &Row);
  BootTestBoard &mBoard;
  std::unique_ptr<LegacyBiosStandIn> mBios;
};

}  // namespace Host
