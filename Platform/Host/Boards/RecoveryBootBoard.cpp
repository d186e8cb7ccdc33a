#include "RecoveryBootBoard.h"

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

Bytes SataPath(UINT8 Port) {
  Bytes Path = PciDevicePath({{0x17, 0}});
  Path.resize(Path.size() - 4);
  Bytes Node{MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 0, Port, 0, 0xFF, 0xFF, 0, 0};
  Path.insert(Path.end(), Node.begin(), Node.end());
  Bytes End = DevicePathEnd();
  Path.insert(Path.end(), End.begin(), End.end());
  return Path;
}

void Put(Bytes &B, size_t Offset, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; I++) B[Offset + I] = UINT8(Value >> (8 * I));
}

constexpr UINT32 kIbv1Sata = 0x10;

}  // namespace

Bytes RecoveryBootBoard::NtfsBootSector() {
  Bytes S(512, 0);
  S[0] = 0xEB;
  S[1] = 0x52;
  S[2] = 0x90;
  std::memcpy(&S[3], "NTFS    ", 8);
  Put(S, 11, 512, 2);   // bytes per sector
  S[13] = 8;            // sectors per cluster
  Put(S, 40, kNtfsBlocks - 1, 8);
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
  Storage &Disks = Board.Disks();

  // ---- the recording images of the loaders ----
  const std::pair<const char *, const EFI_GUID *> Images[] = {{"system-recovery", &kSystemRecoveryLoaderGuid},
                                                             {"windows", &kWindowsLoaderGuid},
                                                             {"preboot-auth", &kPrebootAuthAppGuid}};
  for (auto [Name, Guid] : Images) {
    std::string N = Name;
    Core.AddHostImage(Board.LoaderVolume, std::string("recovery-") + Name, *Guid, ImageType::UefiApplication,
                      [this, N](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) { return RunLoader(N, Image); });
  }

  // ---- GPT disk with the loaders ----
  GptDiskPath = SataPath(kGptDiskPort);
  {
    auto Disk = std::make_shared<DiskImage>(1 << 16);
    PartitionSpec Esp;
    Esp.StartLba = kEspStart;
    Esp.Blocks = kEspBlocks;
    Esp.Unique = kEspGuid;
    Esp.Name = u"EFI system partition";
    WriteGpt(*Disk, kGptDiskGuid, {Esp});
    auto Tree = std::make_shared<FileTree>();
    if (Config.SystemRecoveryLoader)
      Tree->AddFile(u"\\EFI\\QX\\SystemRecovery\\bootmgfw.efi", BootTestBoard::LoaderImage(kSystemRecoveryLoaderGuid));
    if (Config.WindowsLoader)
      Tree->AddFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", BootTestBoard::LoaderImage(kWindowsLoaderGuid));
    if (Config.PrebootAuthApp)
      Tree->AddFile(u"\\EFI\\Winmagic\\wmsinit64.efi", BootTestBoard::LoaderImage(kPrebootAuthAppGuid));
    FormatVolume(*Disk, kEspStart, Tree);
    BlockDeviceOptions O;
    O.DevicePath = GptDiskPath;
    GptDisk = &Disks.AddDisk(Disk, O);
  }

  // ---- MBR disk with the NTFS recovery partition ----
  if (Config.MbrRecoveryDisk) {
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
    if (Config.LabelOffset + 2 * (Label.size() + 1) > Record.size())
      throw std::runtime_error("recovery board: the label does not fit the record");
    for (size_t I = 0; I <= Label.size(); I++) {
      char16_t C = I < Label.size() ? Label[I] : 0;
      Record[Config.LabelOffset + 2 * I] = UINT8(C);
      Record[Config.LabelOffset + 2 * I + 1] = UINT8(C >> 8);
    }
    Disk->Write(kVolumeRecordLba * 512, Record.data(), Record.size());
    BlockDeviceOptions O;
    O.DevicePath = MbrDiskPath;
    MbrDisk = &Disks.AddDisk(Disk, O);
  }

  // ---- self-encrypting drive ----
  if (Config.SelfEncryptingDrive) {
    SedPath = SataPath(kSedPort);
    BlockDeviceOptions O;
    O.DevicePath = SedPath;
    Sed = &Disks.AddDisk(std::make_shared<DiskImage>(1 << 14), O);
    SelfEncryptingDrive Answer;
    Answer.LockingEnabled = Config.SedLocked;
    Answer.Locked = Config.SedLocked;
    SedAnswer = &AttachStorageSecurity(Core, Sed->Handle(), Answer);
  }

  for (BlockDevice *D : {GptDisk, MbrDisk, Sed}) {
    if (D != nullptr) Core.ConnectController(D->Handle(), nullptr, nullptr, TRUE);
  }
  // The ESP's file system: the handle whose path is the disk's with a hard-drive node.
  for (EFI_HANDLE H : Core.Handles()) {
    VOID *Fs = nullptr;
    if (Core.HandleProtocol(H, &gEfiSimpleFileSystemProtocolGuid, &Fs) != EFI_SUCCESS) continue;
    Bytes Path = HandlePath(Core, H);
    if (Path.size() > GptDiskPath.size() && std::memcmp(Path.data(), GptDiskPath.data(), GptDiskPath.size() - 4) == 0)
      EspVolume = H;
  }
  if (EspVolume == nullptr) throw std::runtime_error("recovery board: the EFI system partition has no file system");

  Launch = &InstallPrebootAuthLaunch(Core);
  Region = &InstallLegacyRegion(Core);
  Passwords = &InstallPasswordStore(Core);
}

RecoveryBootBoard::~RecoveryBootBoard() = default;

void RecoveryBootBoard::AddBbsEntries(LegacyBiosStandIn &Bios) {
  const std::pair<UINT16, UINT16> Entries[] = {{kMbrDiskEntry, kMbrDiskPort}, {kSedEntry, kSedPort}};
  for (auto [Index, Port] : Entries) {
    BBS_TABLE &E = Bios.SetEntry(Index, BBS_HARDDISK, 0, 0x17, 0);
    E.Class = 1;
    E.SubClass = 6;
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
  if (auto *Current = Machine::Get().variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      Current != nullptr && Current->Data.size() == 2) {
    Run.BootCurrent = UINT16(Current->Data[0] | Current->Data[1] << 8);
  }
  Runs.push_back(Run);
  if (OnLoaderStart) OnLoaderStart(Name);
  auto It = LoaderResult.find(Name);
  return It == LoaderResult.end() ? EFI_SUCCESS : It->second;
}

}  // namespace Host
