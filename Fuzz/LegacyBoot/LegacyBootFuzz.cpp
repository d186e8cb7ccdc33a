// What the legacy BIOS and the discs report, through the legacy part of the
// boot manager library: a BBS table of any entry count and content (real-mode
// string pointers anywhere below 1 MB, strings of any length in legacy
// memory), a stored legacy option with any BBS index, and the boot record
// and catalog blocks of the DVD in the SATA drive.
//
// The table is a heap block of exactly its entries, so a read past it is
// caught. The legacy refresh runs over it, then the priorities are set for
// booting each legacy option: every place the walk gives is given once
// (0, 1, 2... without gaps) and the chosen entry is first. A disc that the El
// Torito test accepts has the boot record and catalog marks it needs.
//
// Input: byte 0 flags (bit 0: the QX_LegacyBootOrder follows, 104 bytes;
// bit 1: the USB CD holds the disc instead of the DVD; bits 2-3: the size of
// the stored option's optional data), the entry count (byte), 69 bytes per
// entry, 256 bytes of legacy memory at 0xE0000, the stored option's BBS
// type (UINT16) and optional data, block 17 and the catalog block (2048
// bytes each; the catalog is written where block 17 points, else at 20).
#include "BootManagerFuzz.h"

#include <Boards/BootTestBoard.h>
#include <Storage/Storage.h>

#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PhysMemLib.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/LegacyBios.h>

#include "BootManagerLibInternal.h"

#include <cstdlib>
#include <map>

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint64_t kDiscBlocks = 64;
constexpr uint64_t kLegacyMemory = 0xE0000;
constexpr size_t kLegacyMemoryBytes = 256;
constexpr size_t kMaxEntries = 40;

struct Bios {
  EFI_LEGACY_BIOS_PROTOCOL Protocol{};
  BBS_TABLE *Table = nullptr;
  UINT16 Count = 0;
  unsigned Boots = 0;
};
Bios gBios;

EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE, VOID **, UINTN *, UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount,
                             BBS_TABLE **BbsTable) {
  *HddCount = 0;
  *HddInfo = nullptr;
  *BbsCount = gBios.Count;
  *BbsTable = gBios.Table;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *, BBS_BBS_DEVICE_PATH *, UINT32, VOID *) {
  gBios.Boots++;
  return EFI_DEVICE_ERROR;  // the CSM could not boot: the call returns
}

struct World {
  Host::BootTestBoard *Board = nullptr;
  Host::BlockDevice *Dvd = nullptr, *UsbCd = nullptr;
  std::shared_ptr<Host::DiskImage> DvdDisc, UsbDisc;
};

World &Once() {
  static World W = [] {
    World Made;
    Host::BootTestBoardConfig Config;
    Config.WriteVariables = false;
    Made.Board = new Host::BootTestBoard(BmFuzz::Core(), Config);
    Host::Storage &Disks = Made.Board->Disks();
    Made.DvdDisc = std::make_shared<Host::DiskImage>(kDiscBlocks, kBlock);
    Made.UsbDisc = std::make_shared<Host::DiskImage>(kDiscBlocks, kBlock);
    Host::BlockDeviceOptions Dvd;
    Dvd.Removable = true;
    Dvd.DevicePath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0), BmFuzz::Node(3, 0x12, {2, 0, 0xFF, 0xFF, 0, 0})});
    Made.Dvd = &Disks.AddDisk(Made.DvdDisc, Dvd);
    Disks.AttachDiskInfo(Made.Dvd->Handle(), {gEfiDiskInfoAhciInterfaceGuid, Host::AtaIdentifyWithModel("DVD"), {}});
    Host::BlockDeviceOptions Cd;
    Cd.Removable = true;
    Cd.DevicePath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x14, 0), BmFuzz::Node(3, 5, {5, 0})});
    Made.UsbCd = &Disks.AddDisk(Made.UsbDisc, Cd);
    Disks.AttachDiskInfo(Made.UsbCd->Handle(), {gEfiDiskInfoUsbInterfaceGuid, {}, Host::ScsiInquiry("QX", "CD", 5)});
    gBios.Protocol.CheckPciRom = CheckPciRom;
    gBios.Protocol.GetBbsInfo = GetBbsInfo;
    gBios.Protocol.LegacyBoot = LegacyBoot;
    EFI_HANDLE Handle = nullptr;
    gBS->InstallProtocolInterface(&Handle, &gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE, &gBios.Protocol);
    return Made;
  }();
  return W;
}

// The places the walk gave: each once, from 0 without gaps; the chosen entry first.
void CheckPriorities(UINT16 Chosen) {
  std::map<UINT16, int> Seen;
  for (UINT16 Index = 0; Index < gBios.Count; Index++) {
    UINT16 P = gBios.Table[Index].BootPriority;
    if (P < BBS_DO_NOT_BOOT_FROM) Seen[P]++;
  }
  UINT16 Expected = 0;
  for (const auto &[Place, Times] : Seen) {
    Fuzz::Expect(Times == 1, "two entries were given the same place");
    Fuzz::Expect(Place == Expected++, "the places have a gap");
  }
  Fuzz::Expect(Chosen < gBios.Count && gBios.Table[Chosen].BootPriority == 0, "the chosen entry is not first");
}

bool HasBootRecord(const Fuzz::Bytes &Block) {
  return std::memcmp(Block.data() + 1, "CD001", 5) == 0 && std::memcmp(Block.data() + 7, "EL TORITO SPECIFICATION", 23) == 0;
}

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  Fuzz::Reader In(Data, Size);
  BmFuzz::BeginInput();
  BmResetPolicyCache(TRUE);
  Host::VariableStore &Store = Host::Machine::Get().variables();
  uint8_t Flags = In.U8();
  Store.Put(u"QX_BootOptions", gSetupOptionsVariableGuid, 7, {1, 0, 0, 0, 1, 1});
  Fuzz::Bytes Uefi(104, 0);
  Uefi[77] = 1;
  Store.Put(u"QX_UefiBootOrder", gSetupOptionsVariableGuid, 7, Uefi);
  Fuzz::Bytes Legacy(104, 0);
  Legacy[77] = 1;
  if (Flags & 1) {
    Legacy = In.Take(104);
    Legacy.resize(104, 0);
  }
  Store.Put(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, 7, Legacy);

  // The table, exactly as large as its entries.
  size_t Count = In.U8() % (kMaxEntries + 1);
  std::free(gBios.Table);
  gBios.Table = static_cast<BBS_TABLE *>(std::malloc(Count == 0 ? 1 : Count * sizeof(BBS_TABLE)));
  gBios.Count = UINT16(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Fuzz::Bytes Entry = In.Take(sizeof(BBS_TABLE));
    Entry.resize(sizeof(BBS_TABLE), 0);
    std::memcpy(&gBios.Table[Index], Entry.data(), sizeof(BBS_TABLE));
  }
  Fuzz::Bytes Memory = In.Take(kLegacyMemoryBytes);
  Memory.resize(kLegacyMemoryBytes, 0);
  PhysCopyTo(kLegacyMemory, Memory.data(), Memory.size());

  // A stored legacy option with any index (or none).
  UINT16 Type = In.U16();
  Fuzz::Bytes Optional = In.Take((Flags >> 2) & 3);
  Fuzz::Bytes Bbs{5, 1, 10, 0, uint8_t(Type), uint8_t(Type >> 8), 0, 0, 'X', 0};
  Fuzz::Bytes Path = Bbs;
  Fuzz::Bytes Device = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0), BmFuzz::Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
  Path.insert(Path.end(), Device.begin(), Device.end());
  Store.Put(u"Boot0100", gEfiGlobalVariableGuid, 7,
            Host::BootTestBoard::LoadOptionBytes(1, u"X", Path, Optional, BOOT_TRAILER_MANAGED));
  Store.Put(u"BootOrder", gEfiGlobalVariableGuid, 7, {0x00, 0x01});

  // The disc.
  Fuzz::Bytes Record = In.Take(kBlock), Catalog = In.Take(kBlock);
  Record.resize(kBlock, 0);
  Catalog.resize(kBlock, 0);
  uint32_t CatalogLba;
  std::memcpy(&CatalogLba, Record.data() + 71, 4);
  if (CatalogLba >= kDiscBlocks || CatalogLba == 17) CatalogLba = 20;
  for (auto &Disc : {W.DvdDisc, W.UsbDisc}) {
    Fuzz::Bytes Zero(kDiscBlocks * kBlock, 0);
    Disc->Write(0, Zero.data(), Zero.size());
  }
  auto &Disc = (Flags & 2) ? W.UsbDisc : W.DvdDisc;
  Disc->Write(17 * kBlock, Record.data(), kBlock);
  Disc->Write(uint64_t(CatalogLba) * kBlock, Catalog.data(), kBlock);

  LegacyBmRefreshAllBootOption();

  // Every entry through the El Torito test, both ways.
  for (UINT16 Index = 0; Index < gBios.Count; Index++) {
    for (BOOLEAN Usb : {FALSE, TRUE}) {
      if (IsElToritoBootCatalogValid(&gBios.Table[Index], Usb)) {
        Fuzz::Expect(HasBootRecord(Record), "a disc without a boot record passed");
        Fuzz::Expect(Catalog[0] == 1 && Catalog[30] == 0x55 && Catalog[31] == 0xAA && Catalog[32] == 0x88,
                     "a catalog without its marks passed");
      }
    }
  }

  // The priorities for booting each legacy option (a fresh table each time).
  std::vector<BBS_TABLE> Original(gBios.Table, gBios.Table + Count);
  UINTN OptionCount = 0;
  BOOT_OPTION *Options = GetBootOptionList(&OptionCount);
  for (UINTN K = 0; K < OptionCount && K < 6; K++) {
    if (!IsBbsBootOption(&Options[K])) continue;
    if (Count != 0) std::memcpy(gBios.Table, Original.data(), Count * sizeof(BBS_TABLE));
    if (RefreshBbsTableForBoot(&Options[K]) == EFI_SUCCESS) {
      UINT16 Chosen = 0;
      Fuzz::Expect(GetBbsIndexOfOption(&Options[K], &Chosen), "an option without an index was booted");
      CheckPriorities(Chosen);
    }
  }
  if (OptionCount != 0) {
    unsigned Before = gBios.Boots;
    EFI_STATUS Status = LegacyBmBoot(&Options[0]);
    Fuzz::Expect(Options[0].Status == Status, "the option's status is not the boot's");
    Fuzz::Expect(gBios.Boots == Before || Status == EFI_DEVICE_ERROR, "the legacy boot's answer was lost");
  }
  if (Options != nullptr) EfiBootManagerFreeLoadOptions(Options, OptionCount);
}

// ---- seeds: the boot test board's legacy table and a bootable disc ----
Fuzz::Bytes EntryBytes(UINT16 Type, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Ibv1, UINT32 Ibv2,
                       UINT16 MfgOffset, UINT16 DescOffset, UINT8 Class = 0, UINT8 SubClass = 0) {
  BBS_TABLE E{};
  E.BootPriority = BBS_UNPRIORITIZED_ENTRY;
  E.DeviceType = Type;
  E.Bus = Bus;
  E.Device = Device;
  E.Function = Function;
  E.Class = Class;
  E.SubClass = SubClass;
  E.IBV1 = Ibv1;
  E.IBV2 = Ibv2;
  if (MfgOffset != 0xFFFF) {
    E.MfgStringSegment = 0xE000;
    E.MfgStringOffset = MfgOffset;
  }
  if (DescOffset != 0xFFFF) {
    E.DescStringSegment = 0xE000;
    E.DescStringOffset = DescOffset;
  }
  Fuzz::Bytes B(sizeof(E));
  std::memcpy(B.data(), &E, sizeof(E));
  return B;
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Flags : {0x08, 0x0A}) {
    Fuzz::Bytes B{Flags, 23};
    Fuzz::Bytes Unused = EntryBytes(0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF);
    Unused[0] = Unused[1] = 0xFF;
    for (UINT16 Index = 0; Index < 23; Index++) {
      Fuzz::Bytes E = Unused;
      if (Index == 1) E = EntryBytes(BBS_HARDDISK, 0, 0x17, 0, 0x10, 0xFFFF, 0, 16);
      if (Index == 2) E = EntryBytes(BBS_HARDDISK, 1, 0, 0, 0, 1, 0xFFFF, 0xFFFF, 1, 8);
      if (Index == 3) E = EntryBytes(BBS_CDROM, 0, 0x17, 0, 0x12, 0xFFFF, 0xFFFF, 32);
      if (Index == 18) E = EntryBytes(BBS_CDROM, 0, 0x14, 0, 0, 0, 48, 64);
      if (Index == 22) E = EntryBytes(BBS_EMBED_NETWORK, 0, 0x1F, 6, 0, 0, 80, 96);
      B.insert(B.end(), E.begin(), E.end());
    }
    Fuzz::Bytes Memory(kLegacyMemoryBytes, 0);
    const char *Texts[] = {"QX Storage", "SATA SSD 256GB", "QX DVD-RW", "QX", "USB CD-ROM", "QX Boot Agent", "PXE"};
    const size_t Offsets[] = {0, 16, 32, 48, 64, 80, 96};
    for (int K = 0; K < 7; K++) std::memcpy(Memory.data() + Offsets[K], Texts[K], std::strlen(Texts[K]));
    B.insert(B.end(), Memory.begin(), Memory.end());
    Fuzz::Put16(B, BBS_HARDDISK);
    Fuzz::Put16(B, 1);  // the stored option names entry 1
    Fuzz::Bytes Record(kBlock, 0), Catalog(kBlock, 0);
    std::memcpy(&Record[1], "CD001", 5);
    Record[6] = 1;
    std::memcpy(&Record[7], "EL TORITO SPECIFICATION", 23);
    Record[71] = 20;
    Catalog[0] = 1;
    Catalog[30] = 0x55;
    Catalog[31] = 0xAA;
    Catalog[32] = 0x88;
    B.insert(B.end(), Record.begin(), Record.end());
    B.insert(B.end(), Catalog.begin(), Catalog.end());
    Out.push_back(B);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"LegacyBoot", RunOne, Seeds};
