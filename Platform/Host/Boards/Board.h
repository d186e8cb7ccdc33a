/** @file
  One record per simulated board: everything that makes one board differ from
  another, in one place. The model installers take their part of it (the hub
  its profile, the processor models their settings, the memory half its DIMMs,
  the EC/Super-I/O and the endpoints their presence), the simulator takes the
  whole record, and the platform's stand-ins take the factory data.

  Adding a board is one more record in Boards.cpp (or, in a test, a copy of a
  known record with its differences); adding a device to a board is one field
  or one row of its record. Later issues add their devices as new fields of
  BoardDevices (disks, USB devices, fans and sensors, USB-C ports) with the
  installer beside their model.
**/
#pragma once
#include <Machine.h>

#include <Devices/Cpu/CpuModels.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Ec/UsbcEc.h>
#include <Devices/Ec/HwMonitorModel.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/PcieRootPort.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Devices/Pd/PdController.h>
#include <Devices/Sa/SaModels.h>
#include <Devices/Storage/AhciController.h>

#include <Uefi/UefiBaseType.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class HubSmi;

// What identifies a board beyond its silicon: the SMBIOS board id and the
// factory data written at manufacture.
struct BoardIdentity {
  uint16_t SmbiosBoardId = 0x8054;
  // What the platform's board detection publishes in PcdBoardIdRecord for
  // the board-hook modules (ids of their tables; our choice per board).
  uint16_t BoardHookId = 0x0A;
  uint16_t BoardHookRevision = 0;
  std::u16string Serial = u"QXSIM00001";
  std::u16string Sku = u"QX600-SIM";
  std::u16string Family = u"QX Desk";
  std::u16string BoardSerial = u"QXBRD0000001";
  std::u16string Product = u"QX Desk 600";
  EFI_GUID SystemUuid = {0x51D0C0DE, 0x6000, 0x4001, {0x80, 0x00, 0x51, 0x4D, 0x00, 0x00, 0x00, 0x01}};
  std::u16string AssetTag = u"SIM-ASSET-0001";
  std::u16string FactoryConfig = u"SIMFEATURES";
  std::u16string BuildId = u"QXSIM#001";
};

// A PCI function soldered on the board (or in one of its slots) beyond the
// hub's and the processor's own functions: its configuration header answers
// with these ids; the function's registers are plain storage until an issue
// needs more of the device.
struct PciEndpoint {
  std::string Name;          // "network", "display", ...
  PciFunction Function;
  uint16_t VendorId = 0;
  uint16_t DeviceId = 0;
  uint32_t ClassCode = 0;    // base class << 16 | sub-class << 8 | programming interface
  // Header type byte: bit 7 more functions follow, layout 1 a PCI-to-PCI
  // bridge (its bus-number registers are writable).
  uint8_t HeaderType = 0;
};

// A display controller as the platform's controller table lists it (the
// table marks it present when its function answers on the bus).
struct BoardDisplay {
  uint8_t Kind = 0;          // 1: the integrated controller
  uint8_t Slot = 0;          // 0 integrated, 1-5 the add-in slots
  PciFunction Function;
  std::u16string Name;
};

// A portable battery of the board (its smart-battery data as the platform
// reads them: the serial number and manufacture date are numbers).
struct BoardBattery {
  std::string Location = "Internal";
  std::string Manufacturer;
  std::string DeviceName;
  std::string SbdsVersion = "1.1";
  std::string SbdsChemistry = "LION";
  uint16_t DesignCapacityMwh = 0;
  uint16_t DesignVoltageMv = 0;
  uint16_t SerialNumber = 0;
  uint16_t ManufactureYear = 2026;  // 1980-2107
  uint8_t ManufactureMonth = 1;
  uint8_t ManufactureDay = 1;
};

// The devices a board carries. Each installer looks at its own field.
struct BoardDevices {
  // The embedded controller and its Super-I/O on the host interface ports.
  bool EcSio = true;
  // Network controller, display, PEG endpoints.
  std::vector<PciEndpoint> Pci;
  // The display controllers of the platform's controller table.
  std::vector<BoardDisplay> Displays;
  // USB-C power-delivery controllers on the EC's SMBus, in table order, and
  // what the platform's board flags answer about them (members 0 and 1).
  std::vector<PdControllerSpec> PdControllers;
  uint32_t VariantFlags[2] = {0, 0};
  uint32_t OptionFlags[2] = {0, 0};
  // A power adapter on controller 0 port 0 at power-on (none without objects):
  // the port status it leaves and the supplies it offers.
  uint32_t PdAdapterStatus = 0;
  std::vector<uint32_t> PdAdapterPdos;
  // The USB-C port policy's board data: the EC's board id and adapter class,
  // the PCDs and the factory variable.
  UsbcBoardSettings Usbc;
  // The EC's hardware monitor and what the platform says of it: the kind of
  // each of the four fan slots (0 CPU, 1 front chassis, 2 rear chassis, 3
  // power supply, 4 chassis, 0xFF none) and the count each fitted fan shows,
  // the hood sensor and the cover lock, and the EC temperature registers of
  // the monitor's query (n = 1-20 selects EC RAM 311 + n; 0 keeps the
  // defaults). The cover mode setup starts with is a setting variable
  // (BoardSetupSettings).
  std::array<uint8_t, 4> FanKinds = {0, 4, 0xFF, 3};
  std::array<uint16_t, 4> FanTach = {0x0A80, 0x0640, 0, 0x0910};
  bool HoodSensor = true;
  bool CoverLock = false;
  uint8_t TemperatureSensor1 = 0, TemperatureSensor2 = 0;
  // PCI Express root ports on bus 0 (with what sits below them) whose slot
  // raises the hub's hot-plug SMI; none on the known boards yet.
  struct RootPort {
    PciFunctionSpec Port;
    PcieCapabilities Caps;
    // The PCI Express capabilities of every function below the port (none: plain functions).
    std::optional<PcieCapabilities> BelowCaps;
  };
  std::vector<RootPort> RootPorts;
  // The drives the platform's storage drivers find when setup starts: SATA
  // drives on the ports of the SATA controller 0:23.0, an NVMe drive behind
  // a root port with a slot, the labels the platform gives the SATA ports
  // (its boot table's drive-port lists) and whether the board's first boot
  // makes the (empty) secure-erase log.
  struct SataDrive {
    uint16_t Port = 0;
    std::string Model, Serial;
    uint16_t EraseTime = 0x8010;         // IDENTIFY word 89
    uint16_t EnhancedEraseTime = 0;      // word 90 (enhanced erase when not 0)
    bool Frozen = false;
    uint64_t EraseSeconds = 75;          // how long the drive's erase takes
    uint64_t Blocks = 1ull << 21;        // 1 GB of 512-byte blocks
    // The drive's ATA user password (empty: none). A drive with one comes up
    // locked; the platform's drive-password driver unlocks it at boot with
    // this and hands it to the unlock on S3 resume.
    std::string UserPassword;
  };
  std::vector<SataDrive> SataDrives;
  struct NvmeDrive {
    uint8_t RootPortDevice = 29;
    uint16_t Slot = 3;
    std::string Model, Serial;
    uint8_t CurrentFormat = 0;
    uint64_t FormatSeconds = 20;
    uint64_t Blocks = 1ull << 21;
  };
  std::optional<NvmeDrive> Nvme;
  std::vector<std::pair<uint16_t, std::u16string>> SataPortLabels;  // port, label (second list)
  bool SecureEraseLog = false;
  // Portable batteries, as the platform's SMBIOS lists them (type 22, one
  // record each): none on the desktop boards.
  std::vector<BoardBattery> Batteries;
  // The pointer-mode switch the platform asks for (dynamic PCD 315) around
  // booting from a BitLocker disk and in the POST screens.
  bool PointerModeSwitch = true;
  // Add-in cards in the slots of root ports on bus 0, each port with its
  // card below it. The platform's resource allocation has already opened
  // the port's memory window (1 MB at Window) and placed the card's option
  // ROM at its start, so the PCI enumeration finds the ROM's images.
  struct AddInSlot {
    PciFunctionSpec Port;   // a bridge on bus 0; Below holds the card
    uint32_t Window = 0;    // 1 MB aligned
  };
  std::vector<AddInSlot> AddInCards;
  // The legacy option-ROM images the platform keeps as firmware-volume
  // files (a raw section each), by file GUID.
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> LegacyRomFiles;
  // The platform's compatibility support module (its Legacy BIOS protocol),
  // there when the boot-device selection starts.
  bool LegacyBios = true;
};

// A register access that nothing answers on this board by design: the read
// returns all ones and a write is dropped, as on the real board (a probe for
// a device the board does not have). First and Last are I/O ports or MMIO
// addresses; for PCI they are function keys (bus << 8 | device << 3 |
// function) and the register range narrows the entry.
struct AbsentAccess {
  TraceKind Kind = TraceKind::Io;
  uint64_t First = 0, Last = 0;
  uint32_t RegisterFirst = 0, RegisterLast = 0xFFF;
  std::string Why;
};

// Setting variables that the board's own drivers would write (what its
// hardware has: USB ports, SATA ports, slots, video memory, processor
// technologies...), laid over the form defaults when the board-setting
// stand-in creates the setup's missing stores.
struct BoardSettingBytes {
  std::u16string Variable;
  uint16_t Offset = 0;
  std::vector<uint8_t> Bytes;
};
struct BoardSetupSettings {
  std::vector<BoardSettingBytes> Variables;
  uint8_t SystemInfoPage = 0;  // SetupMemFlags byte 2: 0 the basic page, 1 the full one

  // Variable's Size bytes as the board gives them, zero elsewhere (without
  // the form defaults: for tests of the drivers that read one variable).
  std::vector<uint8_t> Image(const std::u16string &Variable, size_t Size) const {
    std::vector<uint8_t> Out(Size, 0);
    for (const BoardSettingBytes &B : Variables)
      for (size_t K = 0; B.Variable == Variable && K < B.Bytes.size() && B.Offset + K < Size; ++K)
        Out[B.Offset + K] = B.Bytes[K];
    return Out;
  }
};

struct BoardDescription {
  std::string Name;
  std::string Title;             // one line for the list of boards
  BoardProfile Numbers;          // the machine's own numbers (DRAM, flash size, TSC...)
  HubProfile Hub;                // hub and processor ids, flash layout, fuses, ME, SMBus
  CpuModelSettings Cpu;          // processor models (signature, threads, TXT, TPM)
  MemoryBoardSettings Memory;    // DIMMs: SPD image per slot
  SaBoardSettings Sa;            // system agent: fuses, DMI, graphics, display topology, its policy
  BoardDevices Devices;
  BoardIdentity Identity;        // factory data
  BoardSetupSettings Setup;      // the setting variables its drivers provide
  std::vector<AbsentAccess> Absent;

  // True when the access is on the board's list of absent registers.
  bool IsAbsent(const TraceEvent &Event) const;
  // The first endpoint of that name, or nullptr.
  const PciEndpoint *Endpoint(const std::string &Name) const;
};

// The boot test board of the boot manager's tests: no silicon models, only
// the PCI functions its drives and cards sit below (SATA, xHCI, an NVMe drive
// behind a root port, the LPC bridge with the floppy controller, the network
// card). Not a board the simulator boots.
const BoardDescription &BootTestBoardDescription();

// How an LPDDR3 memory-down board wires its devices: per channel the device
// byte (DQ-byte type) each lane carries, and the channel's control pins' ranks
// (the LPDDR DQ-byte map: one nibble per channel, bit k the rank of pin k).
struct Lpddr3Wiring {
  std::array<std::array<uint8_t, 8>, 2> Types;
  uint8_t RankPins;
};
// The low-power board's wiring.
Lpddr3Wiring LowPowerLpddr3Wiring();
// Makes the board's memory LPDDR3 memory-down wired as W: the devices, the
// engine's board tables and the models' wiring, from the one description.
void AddLpddr3MemoryDown(BoardDescription &B, const Lpddr3Wiring &W);

// The known boards, "default" first.
const std::vector<BoardDescription> &KnownBoards();
// The known board of that name, or nullptr.
const BoardDescription *FindBoard(const std::string &Name);
// "default, lowpower": for messages about a wrong name.
std::string KnownBoardNames();

// The models of one board installed in a machine.
struct InstalledBoard {
  Hub *HubDevice = nullptr;
  CpuModels Cpu;
  MemoryBoard *Memory = nullptr;
  SaModels Sa;
  HubSmi *Smi = nullptr;
  EcSio EcAndSio;                // empty when the board has none
  EcHardwareMonitor *Monitor = nullptr;  // the EC's hardware monitor (NULL without EC)
  PdControllers *Pd = nullptr;   // NULL without EC or controllers
  UsbcEcFirmware *Usbc = nullptr;  // the EC's USB-C side; NULL without EC
  std::vector<RegisterFile *> Endpoints;  // in the order of Devices.Pci
  std::vector<std::shared_ptr<PcieRootPort>> RootPorts;  // in the order of Devices.RootPorts
  AhciController *Sata = nullptr;  // the SATA controller with the board's drives (NULL without drives)
};

// Installs every model of Board into M: the hub, the processor models, the
// memory half, the hub's SMI sources, the EC/Super-I/O and the PCI endpoints.
InstalledBoard InstallBoard(Machine &M, const BoardDescription &Board);
// Only the board's PCI endpoints (installed by InstallBoard).
std::vector<RegisterFile *> InstallPciEndpoints(Machine &M, const BoardDescription &Board);
// The board's add-in cards with their root ports, on a machine that does not
// carry them yet (the boot-device selection's PCI enumeration finds them).
// Returns the ports installed now.
std::vector<PciSubtree> InstallAddInCards(Machine &M, const BoardDevices &Devices);

// Unclaimed register accesses of a stretch of trace: port, MMIO, PCI and
// physical-memory accesses nothing decoded. One line per distinct access,
// in first-seen order, "<trace line> x<count>", the absent ones marked.
struct UnclaimedAccesses {
  size_t Total = 0;         // every unclaimed access
  size_t Unexpected = 0;    // those not on the board's absent list
  std::vector<std::string> Lines;
};
UnclaimedAccesses CollectUnclaimed(const std::vector<TraceEvent> &Events, size_t From,
                                   const BoardDescription *Board);

}  // namespace Host
