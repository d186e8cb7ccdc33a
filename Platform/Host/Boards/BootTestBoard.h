/** @file
  The boot test board: the devices, images and variables the boot manager
  library boots from, on one DXE core.

  - a SATA disk (PciRoot(0)/Pci(0x17,0)/Sata(0,0xFFFF,0)) with GPT and an EFI
    system partition holding \EFI\BOOT\BOOTX64.EFI;
  - an NVMe disk (PciRoot(0)/Pci(0x1D,0)/Pci(0,0)/NVMe(1,...)) with an MBR: a
    FAT partition holding \EFI\QX\LOADER.EFI, and a partition whose first
    sector looks like a BitLocker volume;
  - a USB stick (PciRoot(0)/Pci(0x14,0)/USB(3,0)/Unit(0), serial "SN0001") with a FAT
    partition holding \EFI\BOOT\BOOTX64.EFI;
  - a network card (PciRoot(0)/Pci(0x1F,6)/MAC(...)) with IPv4 and IPv6
    children that hand out a network loader through Load File;
  - a firmware volume with an application, and a volume holding the loaders'
    files (LoadImage finds an image by the file GUID in its header);
  - the PCI functions of the board description "boottest" (SATA 0:17.0, xHCI
    0:14.0, root port 0:1D.0 with the NVMe drive behind it, LPC 0:1F.0, the
    network card 0:1F.6), enumerated so every device sits below a PCI I/O
    handle;
  - what the boot descriptions read: Disk Info (AHCI) on the SATA disk, Disk
    Info (NVMe) on the namespace with a driver that holds the controller's
    PCI I/O BY_DRIVER and names it "serial<blanks>-model" through Component
    Name 2, a SCSI disk answering INQUIRY, a second USB stick whose product
    string cannot be read, a floppy drive below Acpi(PNP0604,0), a file
    system without a block device, and a network driver that holds the card
    BY_DRIVER and its IPv4/IPv6 children BY_CHILD_CONTROLLER with Component
    Name 2;
  - Boot0001-Boot0005 and BootOrder, the QX_ policy variables, and
    "FactoryConfigFlags" (byte 19 = 1).

  The loaders are host images: each run is recorded with what the boot
  looked like when it started (BootCurrent, watchdog, status codes so far,
  pointer mode) and returns the status scripted for it.
**/
#pragma once
#include <Bus/Usb.h>
#include <DxeCore.h>
#include <Bus/Pci.h>
#include <Storage/Storage.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct BootTestLoaderRun {
  std::string Name;                  // "sata", "nvme", "usb", "network", "fv-app"
  std::vector<UINT8> LoadOptions;
  std::optional<UINT16> BootCurrent;  // the variable when the image started
  size_t StatusCodesBefore = 0;
  size_t WatchdogCallsBefore = 0;
  UINTN LastWatchdogTimeout = 0;
};

struct BootTestBoardConfig {
  bool WriteVariables = true;  // Boot####, BootOrder, QX_ fixtures, FactoryConfigFlags
  // The management engine's storage-redirection drive: a removable USB drive
  // on root port 0xB (serial "USBR0001") whose FAT partition holds
  // \EFI\BOOT\BOOTX64.EFI, the "usbr" loader.
  bool RedirectedDrive = false;
  // Joining a simulated board's DXE phase: the drives and sticks go on the
  // phase's own storage and USB bus (NULL: the board makes its own), the
  // board's PCI functions are already there (no endpoints are installed, and
  // a controller the board lacks leaves the devices below it without their
  // driver), and each loader prints its name, exits boot services and hands
  // over to the operating system (OsHandOff, Bds.h) instead of returning.
  Storage *PhaseStorage = nullptr;
  UsbBus *PhaseUsb = nullptr;
  bool InstallEndpoints = true;
  bool HandOffToOs = false;
};

struct BootTestStick;

class BootTestBoard {
 public:
  explicit BootTestBoard(DxeCore &Core, const BootTestBoardConfig &Config = {});
  ~BootTestBoard();
  BootTestBoard(const BootTestBoard &) = delete;
  BootTestBoard &operator=(const BootTestBoard &) = delete;

  DxeCore &Core() { return mCore; }
  Storage &Disks() { return *mDisks; }
  UsbBus &Usb() { return *mBus; }

  // Device paths (bytes, end node included).
  std::vector<UINT8> SataDiskPath, NvmeDiskPath, UsbPath, UsbDiskPath, NicPath, Ipv4Path, Ipv6Path;
  // Hard-drive nodes (42 bytes) of the partitions the options name.
  std::vector<UINT8> SataEspNode, NvmeFatNode, UsbFatNode;
  // The option paths of Boot0001..Boot0005.
  std::vector<UINT8> SataShortForm, NvmeLoaderPath, UsbWwidPath, FvAppPath;

  BlockDevice *Sata = nullptr, *Nvme = nullptr, *UsbStick = nullptr;
  BlockDevice *Scsi = nullptr, *UsbStick2 = nullptr, *Floppy = nullptr;
  // The redirected drive (with BootTestBoardConfig::RedirectedDrive).
  BlockDevice *Redirected = nullptr;
  std::vector<UINT8> RedirectedPath, RedirectedDiskPath;
  std::vector<UINT8> ScsiPath, Usb2Path, Usb2DiskPath, FloppyPath, NonBlockFsPath;
  EFI_HANDLE NonBlockFs = nullptr;
  // PCI I/O handles of the controllers.
  EFI_HANDLE SataPci = nullptr, XhciPci = nullptr, NvmePci = nullptr, NicPci = nullptr;
  // The drivers that name the NVMe controller and the network card.
  EFI_HANDLE NvmeDriver = nullptr, NetworkDriver = nullptr;
  // What the drives answer (change them to make a drive report something else).
  DiskInfoSpec *SataInfo = nullptr, *NvmeInfo = nullptr, *ScsiInfo = nullptr;
  std::u16string NvmeControllerName = kNvmeControllerName;
  std::u16string NetworkControllerName = kNetworkControllerName;
  static constexpr const char *kSataModel = "QX SATA SSD 256GB";
  static constexpr const char16_t *kNvmeControllerName = u"QXN0001234567       -QX NVMe SSD 512GB";
  static constexpr const char16_t *kNetworkControllerName = u"Gigabit Network Connection";
  EFI_HANDLE Nic = nullptr, Ipv4 = nullptr, Ipv6 = nullptr;
  EFI_HANDLE AppVolume = nullptr, LoaderVolume = nullptr;

  // Status each loader returns (EFI_SUCCESS when unset), and what it saw.
  std::map<std::string, EFI_STATUS> LoaderResult;
  std::vector<BootTestLoaderRun> Runs;
  // Called when a loader starts, after its run is recorded.
  std::function<void(const std::string &Name)> OnLoaderStart;

  // Boot#### image: attributes, description, path, optional data, trailer flags (+ "ISXQ").
  static std::vector<UINT8> LoadOptionBytes(UINT32 Attributes, const std::u16string &Description,
                                            const std::vector<UINT8> &Path, const std::vector<UINT8> &Optional,
                                            UINT32 TrailerFlags);
  // The file bytes of a loader: a valid PE32+ EFI application standing for
  // the host image FileGuid names; Machine overrides the machine word.
  static std::vector<UINT8> LoaderImage(const EFI_GUID &FileGuid, UINT16 Machine = 0x8664);
  // A first sector that passes the BitLocker test.
  static std::vector<UINT8> BitLockerBootSector();

  // Writes the variables listed above (done by the constructor unless
  // disabled). With MayReplace, one the machine already holds is written
  // only when MayReplace(its name, vendor, stored bytes) says so; an absent
  // one is always written.
  using ReplaceCheck =
      std::function<bool(const std::u16string &Name, const EFI_GUID &Guid, const std::vector<UINT8> &Stored)>;
  void WriteVariables(const ReplaceCheck &MayReplace = {});
  // Declares the dynamic PCD tokens the library reads: 18, 315, 317, 320 and
  // token 2 of the memory-type reset space.
  static void DefinePcds(bool MemoryTypeInfoUpdate, bool PointerModeSwitch, bool ResetOnMemoryTypeChange = false);

  static const EFI_GUID kRedirectedLoaderGuid;
  static const EFI_GUID kSataLoaderGuid, kNvmeLoaderGuid, kUsbLoaderGuid, kNetworkLoaderGuid, kFvAppGuid,
      kAppVolumeGuid, kLoaderVolumeGuid, kSataDiskGuid, kSataEspGuid;
  static constexpr UINT32 kNvmeDiskSignature = 0x4E564D45;
  static constexpr UINT32 kUsbDiskSignature = 0x55534231;
  static constexpr UINT64 kEspStart = 2048, kEspBlocks = 65536;
  static constexpr UINT64 kNvmeFatStart = 2048, kNvmeFatBlocks = 32768;
  static constexpr UINT64 kBitLockerStart = 40960, kBitLockerBlocks = 32768;

 private:
  // The board's parts, installed in this order by the constructor.
  void AddControllers(const BootTestBoardConfig &Config);
  void AddVolumes(const BootTestBoardConfig &Config);
  void AddSataDisk(const BootTestBoardConfig &Config);
  void AddNvmeDisk(const BootTestBoardConfig &Config);
  void AddFirstStick(const BootTestBoardConfig &Config);
  void AddNetworkCard(const BootTestBoardConfig &Config);
  void AddScsiDisk(const BootTestBoardConfig &Config);
  void AddSecondStick(const BootTestBoardConfig &Config);
  void AddFloppy(const BootTestBoardConfig &Config);
  void AddNonBlockFileSystem(const BootTestBoardConfig &Config);
  void AddRedirectedDrive(const BootTestBoardConfig &Config);
  void AddStick(const BootTestStick &Stick);
  EFI_STATUS RunLoader(const std::string &Name, EFI_HANDLE Image);
  [[noreturn]] void HandOff(const std::string &Name);
  DxeCore &mCore;
  std::unique_ptr<Storage> mStorage;  // owned when the board brings its own
  std::unique_ptr<UsbBus> mUsb;
  Storage *mDisks = nullptr;          // the storage and bus in use
  UsbBus *mBus = nullptr;
  bool mHandOff = false;
  std::vector<std::vector<UINT8>> mPaths;  // device paths installed on handles
};

// A driver that holds Controller's PCI I/O BY_DRIVER and names it Name (en-US
// and fr-FR) through Component Name 2, as the platform's storage and network
// drivers do for the boot descriptions. Returns the driver's handle.
EFI_HANDLE InstallControllerNamingDriver(DxeCore &Core, EFI_HANDLE Controller, const std::u16string &Name);

}  // namespace Host
