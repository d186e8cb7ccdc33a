#include "RecoveryBootBoard.h"
#include "DevicePathNodes.h"

#include <Bus/Pci.h>
#include <Guid/GlobalVariable.h>
#include <Machine.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/LoadedImage.h>

#include <cstring>
#include <stdexcept>

namespace Host {

const EFI_GUID RecoveryBootBoard::kSystemRecoveryLoaderGuid = {0x3c5e0001, 0x8d2a, 0x4b61, {0xa7, 0x40, 0x5e, 0x19, 0x2d, 0x6f, 0x81, 0x01}};
const EFI_GUID RecoveryBootBoard::kWindowsLoaderGuid = {0x3c5e0002, 0x8d2a, 0x4b61, {0xa7, 0x40, 0x5e, 0x19, 0x2d, 0x6f, 0x81, 0x02}};
const EFI_GUID RecoveryBootBoard::kPrebootAuthAppGuid = {0x3c5e0003, 0x8d2a, 0x4b61, {0xa7, 0x40, 0x5e, 0x19, 0x2d, 0x6f, 0x81, 0x03}};
const EFI_GUID RecoveryBootBoard::kGptDiskGuid = {0x3c5e00d1, 0x8d2a, 0x4b61, {0xa7, 0x40, 0x5e, 0x19, 0x2d, 0x6f, 0x81, 0xd1}};
const EFI_GUID RecoveryBootBoard::kEspGuid = {0x3c5e00e1, 0x8d2a, 0x4b61, {0xa7, 0x40, 0x5e, 0x19, 0x2d, 0x6f, 0x81, 0xe1}};

namespace {

using Bytes = std::vector<UINT8>;

// PciRoot(0)/Pci(0x17,0)/Sata(Port,0xFFFF,0)
Bytes SataPath(UINT8 Port) {
  // The node's three fields are 16-bit little-endian values: the port fits the low byte of the
  // first, and 0xFFFF in the second means no port multiplier is in between.
  return BoardPaths::Extend(PciDevicePath({{0x17, 0}}),
                            {BoardPaths::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {Port, 0, 0xFF, 0xFF, 0, 0})});
}

// Stores Value little-endian, whatever the offset's alignment: Put(S, 11, 512, 2) writes 0x00 at
// byte 11 and 0x02 at byte 12. The caller keeps Offset + Width within B, since nothing checks it
// here.
void Put(Bytes &B, size_t Offset, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; I++) B[Offset + I] = UINT8(Value >> (8 * I));
}

constexpr UINT32 kIbv1Sata = 0x10;

}  // namespace

// A recording loader of the board and where the EFI system partition holds it.
struct RecoveryLoaderRow {
  const char *Name;
  const EFI_GUID *Guid;
  const char16_t *File;
  bool RecoveryBootBoardConfig::*Present;
};

namespace {
const RecoveryLoaderRow kLoaders[] = {
    {"system-recovery", &RecoveryBootBoard::kSystemRecoveryLoaderGuid, u"\\EFI\\QX\\SystemRecovery\\bootmgfw.efi",
     &RecoveryBootBoardConfig::SystemRecoveryLoader},
    {"windows", &RecoveryBootBoard::kWindowsLoaderGuid, u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
     &RecoveryBootBoardConfig::WindowsLoader},
    {"preboot-auth", &RecoveryBootBoard::kPrebootAuthAppGuid, u"\\EFI\\Winmagic\\wmsinit64.efi",
     &RecoveryBootBoardConfig::PrebootAuthApp},
};
}  // namespace

Bytes RecoveryBootBoard::NtfsBootSector() {
  Bytes S(512, 0);
  S[0] = 0xEB;
  S[1] = 0x52;
  S[2] = 0x90;
  std::memcpy(&S[3], "NTFS    ", 8);
  Put(S, 11, 512, 2);   // bytes per sector
  S[13] = 8;            // sectors per cluster
  // One less than the partition's size, 19999, because NTFS keeps the backup boot sector in the
  // last sector, outside the volume's count.
  Put(S, 40, kNtfsBlocks - 1, 8);
  // Must agree with kVolumeRecordLba: cluster 4 starts at 63 + 4 * 8 = 95, and record 3 at two
  // sectors per record lies 6 sectors on, at LBA 101.
  Put(S, 48, 4, 8);     // MFT cluster
  Put(S, 56, 2, 8);     // MFT mirror cluster
  S[64] = 0xF6;         // clusters per record: 2^10 bytes
  S[68] = 0x01;         // clusters per index block
  S[510] = 0x55;
  S[511] = 0xAA;
  return S;
}

RecoveryBootBoard::RecoveryBootBoard(BootTestBoard &Board, const RecoveryBootBoardConfig &Config) : mBoard(Board) {
  DxeCore &Core = Board.Core();
  // Every loader is registered whatever the configuration says; the Present flags only decide
  // which files the ESP gets. The name is captured by value so the callback owns its copy.
  for (const RecoveryLoaderRow &Row : kLoaders) {
    std::string N = Row.Name;
    Core.AddHostImage(Board.LoaderVolume, std::string("recovery-") + Row.Name, *Row.Guid, ImageType::UefiApplication,
                      [this, N](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) { return RunLoader(N, Image); });
  }
  AddGptDisk(Config);
  if (Config.MbrRecoveryDisk) AddMbrRecoveryDisk(Config);
  if (Config.SelfEncryptingDrive) AddSelfEncryptingDrive(Config);
  // Disks the configuration left out are still null here. The recursive connect is what brings up
  // partitions and file systems on top of the disks.
  for (BlockDevice *D : {GptDisk, MbrDisk, Sed}) {
    if (D != nullptr) Core.ConnectController(D->Handle(), nullptr, nullptr, TRUE);
  }
  FindEspVolume();
  Launch = &InstallPrebootAuthLaunch(Core);
  Region = &InstallLegacyRegion(Core);
  Passwords = &InstallPasswordStore(Core);
}

void RecoveryBootBoard::AddGptDisk(const RecoveryBootBoardConfig &Config) {
  // GPT, its EFI system partition holding the loaders the configuration names.
  GptDiskPath = SataPath(kGptDiskPort);
  auto Disk = std::make_shared<DiskImage>(1 << 16);
  PartitionSpec Esp;
  Esp.StartLba = kEspStart;
  Esp.Blocks = kEspBlocks;
  Esp.Unique = kEspGuid;
  Esp.Name = u"EFI system partition";
  WriteGpt(*Disk, kGptDiskGuid, {Esp});
  auto Tree = std::make_shared<FileTree>();
  for (const RecoveryLoaderRow &Row : kLoaders)
    if (Config.*Row.Present) Tree->AddFile(Row.File, BootTestBoard::LoaderImage(*Row.Guid));
  FormatVolume(*Disk, kEspStart, Tree);
  BlockDeviceOptions O;
  O.DevicePath = GptDiskPath;
  GptDisk = &mBoard.Disks().AddDisk(Disk, O);
}

void RecoveryBootBoard::AddMbrRecoveryDisk(const RecoveryBootBoardConfig &Config) {
  // MBR with the NTFS recovery partition; its volume record carries the label.
  MbrDiskPath = SataPath(kMbrDiskPort);
  auto Disk = std::make_shared<DiskImage>(1 << 15);
  PartitionSpec Ntfs;
  Ntfs.StartLba = kNtfsStart;
  Ntfs.Blocks = kNtfsBlocks;
  Ntfs.MbrType = 0x07;
  Ntfs.Bootable = true;
  WriteMbr(*Disk, 0x51585245, {Ntfs});
  Bytes Sector = NtfsBootSector();
  Disk->Write(uint64_t(kNtfsStart) * 512, Sector.data(), Sector.size());
  Bytes Record(1024, 0);
  std::memcpy(Record.data(), "FILE", 4);
  const std::u16string Label = u"QX_RECOVERY";
  // The label takes 11 characters plus a terminator, 24 bytes, so the largest offset that fits is
  // 1000; the default 601 ends at 625.
  if (Config.LabelOffset + 2 * (Label.size() + 1) > Record.size())
    throw std::runtime_error("recovery board: the label does not fit the record");
  // Runs one step past the label to write the terminator. Bytes are stored singly because the
  // offset may be odd.
  for (size_t I = 0; I <= Label.size(); I++) {
    char16_t C = I < Label.size() ? Label[I] : 0;
    Record[Config.LabelOffset + 2 * I] = UINT8(C);
    Record[Config.LabelOffset + 2 * I + 1] = UINT8(C >> 8);
  }
  Disk->Write(kVolumeRecordLba * 512, Record.data(), Record.size());
  BlockDeviceOptions O;
  O.DevicePath = MbrDiskPath;
  MbrDisk = &mBoard.Disks().AddDisk(Disk, O);
}

void RecoveryBootBoard::AddSelfEncryptingDrive(const RecoveryBootBoardConfig &Config) {
  SedPath = SataPath(kSedPort);
  BlockDeviceOptions O;
  O.DevicePath = SedPath;
  Sed = &mBoard.Disks().AddDisk(std::make_shared<DiskImage>(1 << 14), O);
  SelfEncryptingDrive Answer;
  Answer.LockingEnabled = Config.SedLocked;
  Answer.Locked = Config.SedLocked;
  SedAnswer = &AttachStorageSecurity(mBoard.Core(), Sed->Handle(), Answer);
}

void RecoveryBootBoard::FindEspVolume() {
  // The ESP's file system: the handle whose path is the disk's with a hard-drive node.
  DxeCore &Core = mBoard.Core();
  for (EFI_HANDLE H : Core.Handles()) {
    VOID *Fs = nullptr;
    if (Core.HandleProtocol(H, &gEfiSimpleFileSystemProtocolGuid, &Fs) != EFI_SUCCESS) continue;
    Bytes Path = HandlePath(Core, H);
    // The 4 bytes left out of the comparison are the disk path's end node; in a partition's path
    // further nodes stand in that place. The size test excludes the disk's own handle.
    if (Path.size() > GptDiskPath.size() && std::memcmp(Path.data(), GptDiskPath.data(), GptDiskPath.size() - 4) == 0)
      EspVolume = H;
  }
  if (EspVolume == nullptr) throw std::runtime_error("recovery board: the EFI system partition has no file system");
}

RecoveryBootBoard::~RecoveryBootBoard() = default;

void RecoveryBootBoard::AddBbsEntries(LegacyBiosStandIn &Bios) {
  const std::pair<UINT16, UINT16> Entries[] = {{kMbrDiskEntry, kMbrDiskPort}, {kSedEntry, kSedPort}};
  for (auto [Index, Port] : Entries) {
    BBS_TABLE &E = Bios.SetEntry(Index, BBS_HARDDISK, 0, 0x17, 0);
    E.Class = 1;
    E.SubClass = 6;
    // The port goes into the low bits: 0x14 for the MBR disk on port 4, 0x15 for the
    // self-encrypting drive on port 5.
    E.IBV1 = kIbv1Sata | Port;
    E.IBV2 = 0xFFFF;
  }
}

EFI_STATUS RecoveryBootBoard::RunLoader(const std::string &Name, EFI_HANDLE Image) {
  RecoveryLoaderRun Run;
  Run.Name = Name;
  DxeCore &Core = mBoard.Core();
  VOID *Interface = nullptr;
  if (Core.HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface) == EFI_SUCCESS) {
    auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
    if (Li->LoadOptions != nullptr && Li->LoadOptionsSize != 0) {
      auto *P = static_cast<const UINT8 *>(Li->LoadOptions);
      Run.LoadOptions.assign(P, P + Li->LoadOptionsSize);
    }
  }
  // BootCurrent is a little-endian 16-bit variable; if it is absent or not 2 bytes long, the run's
  // value stays unset rather than becoming 0.
  if (auto *Current = Machine::Get().variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      Current != nullptr && Current->Data.size() == 2) {
    Run.BootCurrent = UINT16(Current->Data[0] | Current->Data[1] << 8);
  }
  // The run is stored before the hook so the hook can inspect it, and the result is looked up
  // after the hook so the hook can still choose the status.
  Runs.push_back(Run);
  if (OnLoaderStart) OnLoaderStart(Name);
  auto It = LoaderResult.find(Name);
  return It == LoaderResult.end() ? EFI_SUCCESS : It->second;
}

}  // namespace Host
