/** @file
  The OS-recovery half of the boot test board: the disks and services the
  recovery boot and the pre-boot authentication filter look at.

  - a GPT disk (PciRoot(0)/Pci(0x17,0)/Sata(1,0xFFFF,0)) whose EFI system
    partition holds, as chosen, EFI\QX\SystemRecovery\bootmgfw.efi,
    EFI\Microsoft\Boot\bootmgfw.efi and EFI\Winmagic\wmsinit64.efi, each a
    recording image;
  - an MBR disk (Sata(4,0xFFFF,0)) with an NTFS partition (type 0x07) at LBA
    63: boot sector with 512 bytes per sector, 8 sectors per cluster, MFT
    cluster 4 and 0xF6 at byte 64, so the volume record (MFT record 3, 1024
    bytes) is at LBA 101; the record holds "QX_RECOVERY" in UCS-2 at a
    chosen byte offset;
  - a self-encrypting drive (Sata(5,0xFFFF,0)) without partitions, with
    Storage Security answering Level 0 Discovery;
  - the legacy region (its F-segment write-protected until unlocked), the
    authentication launcher and the password store;
  - BBS entries 4 (the MBR disk, SATA port 4) and 5 (the self-encrypting
    drive, port 5) in a legacy BIOS stand-in when one is given.

  Every disk is connected, so its partitions and file systems exist. Add it
  to a BootTestBoard after the board is built.
**/
#pragma once
#include <Boards/BootTestBoard.h>
#include <Services/LegacyBiosStandIn.h>
#include <Services/SetupFormStandIns.h>
#include <Services/RecoveryStandIns.h>
#include <Storage/Storage.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct RecoveryBootBoardConfig {
  bool SystemRecoveryLoader = true;
  bool WindowsLoader = false;
  bool PrebootAuthApp = true;
  bool MbrRecoveryDisk = true;
  size_t LabelOffset = 601;             // in the volume record; odd, in its second sector
  bool SelfEncryptingDrive = false;
  bool SedLocked = true;                // locking enabled (and locked)
};

struct RecoveryLoaderRun {
  std::string Name;                     // "system-recovery", "windows", "preboot-auth"
  std::vector<UINT8> LoadOptions;
  std::optional<UINT16> BootCurrent;
};

class RecoveryBootBoard {
 public:
  RecoveryBootBoard(BootTestBoard &Board, const RecoveryBootBoardConfig &Config = {});
  ~RecoveryBootBoard();
  RecoveryBootBoard(const RecoveryBootBoard &) = delete;
  RecoveryBootBoard &operator=(const RecoveryBootBoard &) = delete;

  static constexpr UINT16 kMbrDiskEntry = 4, kSedEntry = 5;
  static constexpr UINT16 kMbrDiskPort = 4, kSedPort = 5, kGptDiskPort = 1;
  static constexpr UINT32 kNtfsStart = 63, kNtfsBlocks = 20000;
  static constexpr UINT64 kVolumeRecordLba = 101;
  static constexpr UINT64 kEspStart = 2048, kEspBlocks = 32768;

  // Writes the two BBS entries into the legacy BIOS's table.
  void AddBbsEntries(LegacyBiosStandIn &Bios);

  BlockDevice *GptDisk = nullptr, *MbrDisk = nullptr, *Sed = nullptr;
  std::vector<UINT8> GptDiskPath, MbrDiskPath, SedPath;
  EFI_HANDLE EspVolume = nullptr;  // the GPT partition's file system
  SelfEncryptingDrive *SedAnswer = nullptr;
  PrebootAuthLaunchRecord *Launch = nullptr;
  LegacyRegionRecord *Region = nullptr;
  PasswordStoreScript *Passwords = nullptr;

  // Loader runs in order; the status each loader returns (EFI_SUCCESS when unset).
  std::vector<RecoveryLoaderRun> Runs;
  std::map<std::string, EFI_STATUS> LoaderResult;
  // Called when a loader starts, after its run is recorded.
  std::function<void(const std::string &Name)> OnLoaderStart;

  static const EFI_GUID kSystemRecoveryLoaderGuid, kWindowsLoaderGuid, kPrebootAuthAppGuid, kGptDiskGuid, kEspGuid;
  // The sector at kNtfsStart.
  static std::vector<UINT8> NtfsBootSector();

 private:
  void AddGptDisk(const RecoveryBootBoardConfig &Config);
  void AddMbrRecoveryDisk(const RecoveryBootBoardConfig &Config);
  void AddSelfEncryptingDrive(const RecoveryBootBoardConfig &Config);
  void FindEspVolume();
  EFI_STATUS RunLoader(const std::string &Name, EFI_HANDLE Image);
  BootTestBoard &mBoard;
};

}  // namespace Host
