// MBR partition entries and boot sectors, as the boot manager library meets
// them: the first sectors of a fixed disk (512-byte or 4 KB blocks) come
// from the input; the partition driver scans them on a connect, hard-drive
// short forms of the partitions found (and of entries read straight from
// the MBR) are expanded through the partition search and the HDDP cache, and
// the encrypted-volume test that decides the pointer-mode switch reads the
// MBR and the sector at every entry's start.
//
// Input: byte 0 flags (bit 0: the 4 KB disk; bits 1-2: the partition number
// of the MBR short form; bits 3-5: the SetVariable call that fails, 0 none;
// bit 6: an HDDP cache follows, as UINT16 length + bytes), the rest the
// disk's bytes from LBA 0 on.
#include "BootManagerFuzz.h"

#include <Boards/BootTestBoard.h>
#include <Storage/Storage.h>

#include <IndustryStandard/Partition.h>
#include <Library/MemoryAllocationLib.h>

namespace {

constexpr size_t kMaxDiskBytes = 64 * 1024;  // what an input may set; the rest reads 0

struct Disk {
  std::shared_ptr<Host::DiskImage> Image;
  Host::BlockDevice *Device = nullptr;
  Fuzz::Bytes Path;
  size_t Written = 0;
};

struct World {
  Host::Storage *Storage = nullptr;
  Disk Disks[2];  // 512-byte blocks, 4 KB blocks
};

World &Once() {
  static World W = [] {
    World Made;
    Made.Storage = new Host::Storage(BmFuzz::Core());
    Made.Disks[0].Path = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0),
                                       BmFuzz::Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
    Made.Disks[0].Image = std::make_shared<Host::DiskImage>(8192, 512);
    Fuzz::Bytes Namespace;
    Fuzz::Put32(Namespace, 1);
    Fuzz::Put64(Namespace, 0x0011223344556677ull);
    Made.Disks[1].Path = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1D, 0), BmFuzz::Pci(0, 0),
                                       BmFuzz::Node(3, 0x17, Namespace)});
    Made.Disks[1].Image = std::make_shared<Host::DiskImage>(2048, 4096);
    for (Disk &D : Made.Disks) {
      Host::BlockDeviceOptions O;
      O.DevicePath = D.Path;
      D.Device = &Made.Storage->AddDisk(D.Image, O);
    }
    return Made;
  }();
  return W;
}

bool HasBitLockerSignature(const Fuzz::Bytes &Sector) {
  return Sector.size() >= 11 && std::memcmp(Sector.data() + 3, "-FVE-FS-", 8) == 0;
}

Fuzz::Bytes ReadSector(const Disk &D, uint64_t Lba) {
  Fuzz::Bytes Sector(D.Image->BlockSize());
  D.Image->Read(Lba * D.Image->BlockSize(), Sector.data(), Sector.size());
  return Sector;
}

// The encrypted-volume test on the whole disk: whatever it says, it only says
// yes when the MBR or a sector an entry starts at carries the signature.
bool CheckDiskTest(const Disk &D) {
  BOOLEAN Found = DiskHasBitLockerVolume(D.Device->BlockIo());
  if (!Found) return false;
  Fuzz::Bytes Mbr = ReadSector(D, 0);
  bool Signed = HasBitLockerSignature(Mbr);
  for (int Entry = 0; Entry < 4 && !Signed; Entry++) {
    uint32_t Start;
    std::memcpy(&Start, Mbr.data() + 454 + 16 * Entry, 4);
    if (Start < D.Image->Blocks()) Signed = HasBitLockerSignature(ReadSector(D, Start));
  }
  Fuzz::Expect(Signed, "encrypted volume found where no sector carries its signature");
  return true;
}

// Expands a short form; the result is a device path whose partition node is
// the one asked for.
void Expand(const Fuzz::Bytes &ShortForm, bool MustExpand) {
  EFI_DEVICE_PATH_PROTOCOL *Path = BmFuzz::PoolPath(ShortForm);
  if (Path == nullptr) return;
  auto *Wanted = reinterpret_cast<HARDDRIVE_DEVICE_PATH *>(const_cast<uint8_t *>(ShortForm.data()));
  ExpandHardDriveShortPath(&Path);
  if (MustExpand && !BmFuzz::S().Failed) Fuzz::Expect(Path != nullptr, "a partition's own short form did not expand");
  if (Path == nullptr) return;
  Fuzz::Expect(IsDevicePathValid(Path, 0), "expansion is not a device path");
  Fuzz::Expect(BmMatchPartitionDevicePathNode(Path, Wanted), "expanded to another partition");
  FreePool(Path);
}

// A boot option on the disk: the encrypted-volume test of the option.
BOOLEAN OptionOnBitLocker(const Fuzz::Bytes &FilePath) {
  BOOT_OPTION Option{};
  Option.FilePath = BmFuzz::PoolPath(FilePath);
  if (Option.FilePath == nullptr) return FALSE;
  BOOLEAN On = IsBootOptionOnBitLockerDisk(&Option);
  FreePool(Option.FilePath);
  return On;
}

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  Fuzz::Reader In(Data, Size);
  uint8_t Flags = In.U8();
  BmFuzz::BeginInput((Flags >> 3) & 7);
  Disk &D = W.Disks[Flags & 1];
  if (Flags & 0x40) {
    Fuzz::Bytes Cache = In.Take(In.U16());
    if (!Cache.empty()) Host::Machine::Get().variables().Put(HDDP_VARIABLE_NAME, gHddpVariableGuid, 7, Cache);
  }
  Fuzz::Bytes Bytes = In.Take(kMaxDiskBytes);

  // The disks as they were when the machine was built: nothing connected above them.
  for (Disk &Each : W.Disks) {
    gBS->DisconnectController(Each.Device->Handle(), nullptr, nullptr);
    if (Each.Written != 0) {
      Fuzz::Bytes Zero(Each.Written, 0);
      Each.Image->Write(0, Zero.data(), Zero.size());
      Each.Written = 0;
    }
  }
  if (!Bytes.empty()) D.Image->Write(0, Bytes.data(), Bytes.size());
  D.Written = Bytes.size();

  // Every first sector alone, in a buffer of exactly its size.
  for (size_t Offset = 0; Offset + 512 <= Bytes.size() && Offset < 8 * 512; Offset += 512) {
    Fuzz::Bytes Sector(Bytes.begin() + Offset, Bytes.begin() + Offset + 512);
    IsBitLockerBootSector(Sector.data());
  }

  EfiBootManagerConnectAll();
  bool DiskSaysYes = CheckDiskTest(D);

  // The partitions the driver found: their short forms expand to them (the
  // second time through the HDDP cache the first one wrote).
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<Fuzz::Bytes> ShortForms;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count && ShortForms.size() < 4; Index++) {
      EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathFromHandle(Handles[Index]);
      for (; Node != nullptr && !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
        if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_HARDDRIVE_DP) {
          const uint8_t *P = reinterpret_cast<const uint8_t *>(Node);
          Fuzz::Bytes HdNode(P, P + DevicePathNodeLength(Node));
          ShortForms.push_back(BmFuzz::Path({HdNode, BmFuzz::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
          break;
        }
      }
    }
    FreePool(Handles);
  }
  for (const Fuzz::Bytes &Short : ShortForms) Expand(Short, true);
  for (const Fuzz::Bytes &Short : ShortForms) Expand(Short, true);

  // A short form made from the MBR alone (disk signature, an entry's start and size).
  Fuzz::Bytes Mbr = ReadSector(D, 0);
  uint32_t Entry = (Flags >> 1) & 3;
  Fuzz::Bytes Body;
  Fuzz::Put32(Body, Entry + 1);
  uint32_t Start, Blocks;
  std::memcpy(&Start, Mbr.data() + 454 + 16 * Entry, 4);
  std::memcpy(&Blocks, Mbr.data() + 458 + 16 * Entry, 4);
  Fuzz::Put64(Body, Start);
  Fuzz::Put64(Body, Blocks);
  Fuzz::PutBytes(Body, Mbr.data() + 440, 4);
  Body.resize(Body.size() + 12, 0);
  Body.push_back(MBR_TYPE_PCAT);
  Body.push_back(SIGNATURE_TYPE_MBR);
  Fuzz::Bytes MbrShort = BmFuzz::Path({BmFuzz::Node(4, 1, Body)});
  Expand(MbrShort, false);

  // Options on the disk: by its full path, and by a short form.
  BOOLEAN ByPath = OptionOnBitLocker(
      BmFuzz::Path({Fuzz::Bytes(D.Path.begin(), D.Path.end() - 4), BmFuzz::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  if (DiskSaysYes) Fuzz::Expect(ByPath, "the option's disk has an encrypted volume but the option is not on it");
  for (const Fuzz::Bytes &Short : ShortForms) OptionOnBitLocker(Short);
  OptionOnBitLocker(MbrShort);
}

// ---- seeds: an MBR with the partitions the boot test board's disks have ----
void PutEntry(Fuzz::Bytes &Mbr, int Index, uint8_t Type, uint32_t Start, uint32_t Blocks, bool Bootable) {
  uint8_t *E = Mbr.data() + 446 + 16 * Index;
  E[0] = Bootable ? 0x80 : 0;
  E[1] = 0xFE;
  E[2] = 0xFF;
  E[3] = 0xFF;
  E[4] = Type;
  E[5] = 0xFE;
  E[6] = 0xFF;
  E[7] = 0xFF;
  std::memcpy(E + 8, &Start, 4);
  std::memcpy(E + 12, &Blocks, 4);
}

Fuzz::Bytes MbrSector(uint32_t Signature, size_t BlockSize) {
  Fuzz::Bytes Mbr(BlockSize, 0);
  std::memcpy(Mbr.data() + 440, &Signature, 4);
  Mbr[510] = 0x55;
  Mbr[511] = 0xAA;
  return Mbr;
}

Fuzz::Bytes BitLockerSector(size_t BlockSize) {
  Fuzz::Bytes S(BlockSize, 0);
  S[0] = 0xEB;
  S[1] = 0x58;
  S[2] = 0x90;
  std::memcpy(&S[3], "-FVE-FS-", 8);
  S[12] = 0x02;
  S[13] = 8;
  S[510] = 0x55;
  S[511] = 0xAA;
  return S;
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Big : {0, 1}) {
    size_t Block = Big ? 4096 : 512;
    // Two partitions, the second an encrypted volume whose boot sector is in the input.
    Fuzz::Bytes Two = MbrSector(0x4E564D45, Block);
    PutEntry(Two, 0, 0x0C, 2, 1000, true);
    PutEntry(Two, 1, 0x07, 1, 1, false);
    Fuzz::Bytes Disk{uint8_t(Big | (1 << 1))};
    Disk.insert(Disk.end(), Two.begin(), Two.end());
    Fuzz::Bytes Locked = BitLockerSector(Block);
    Disk.insert(Disk.end(), Locked.begin(), Locked.end());
    Out.push_back(Disk);
    // One FAT partition and an extended one.
    Fuzz::Bytes One = MbrSector(0x55534231, Block);
    PutEntry(One, 0, 0x0C, 4, 600, false);
    PutEntry(One, 1, 0x0F, 700, 100, false);
    Fuzz::Bytes Plain{Big};
    Plain.insert(Plain.end(), One.begin(), One.end());
    Out.push_back(Plain);
  }
  // A GPT disk with an EFI system partition: its first 34 sectors.
  {
    Host::DiskImage Gpt(8192, 512);
    Host::PartitionSpec Esp;
    Esp.StartLba = 40;
    Esp.Blocks = 2048;
    Esp.Unique = Host::BootTestBoard::kSataEspGuid;
    Esp.Name = u"EFI system partition";
    Host::WriteGpt(Gpt, Host::BootTestBoard::kSataDiskGuid, {Esp});
    Fuzz::Bytes Disk{0};
    Fuzz::Bytes Sectors(34 * 512);
    Gpt.Read(0, Sectors.data(), Sectors.size());
    Disk.insert(Disk.end(), Sectors.begin(), Sectors.end());
    Out.push_back(Disk);
  }
  // A cache of two partitions (the second the disk's first partition), then the MBR of that disk.
  {
    Fuzz::Bytes Hd;
    Fuzz::Put32(Hd, 1);
    Fuzz::Put64(Hd, 2);
    Fuzz::Put64(Hd, 1000);
    Fuzz::Put32(Hd, 0x4E564D45);
    Hd.resize(Hd.size() + 12, 0);
    Hd.push_back(MBR_TYPE_PCAT);
    Hd.push_back(SIGNATURE_TYPE_MBR);
    Fuzz::Bytes Other = Hd;
    Other[0] = 2;
    Fuzz::Bytes Sata = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0), BmFuzz::Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
    Sata.resize(Sata.size() - 4);
    Fuzz::Bytes Cache = Sata;
    Fuzz::Bytes A = BmFuzz::Node(4, 1, Other), B = BmFuzz::Node(4, 1, Hd);
    Cache.insert(Cache.end(), A.begin(), A.end());
    Cache.insert(Cache.end(), {0x7F, 0x01, 4, 0});
    Cache.insert(Cache.end(), Sata.begin(), Sata.end());
    Cache.insert(Cache.end(), B.begin(), B.end());
    Cache.insert(Cache.end(), {0x7F, 0xFF, 4, 0});
    Fuzz::Bytes Disk{0x40 | (1 << 1)};
    Fuzz::Put16(Disk, uint16_t(Cache.size()));
    Disk.insert(Disk.end(), Cache.begin(), Cache.end());
    Fuzz::Bytes Mbr = MbrSector(0x4E564D45, 512);
    PutEntry(Mbr, 0, 0x0C, 2, 1000, true);
    Disk.insert(Disk.end(), Mbr.begin(), Mbr.end());
    Out.push_back(Disk);
  }
  // A whole encrypted disk without a partition table, and an empty one.
  Fuzz::Bytes Whole{0};
  Fuzz::Bytes Locked = BitLockerSector(512);
  Whole.insert(Whole.end(), Locked.begin(), Locked.end());
  Out.push_back(Whole);
  Out.push_back({0});
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"BootSector", RunOne, Seeds};
