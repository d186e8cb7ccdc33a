/** @file
  The simulated boards and the routine that puts one into a machine.
**/
#include "Board.h"
#include <Devices/Sio/Kbc8042.h>

#include <Devices/Hub/LanModel.h>
#include <Devices/Hub/SmiModel.h>
#include <Guid/RemoteBootVariables.h>
#include <IndustryStandard/Pci.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/PwrmFuseRegs.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace Host {

namespace {

constexpr uint32_t PciKey(uint8_t Bus, uint8_t Device, uint8_t Function) {
  return (uint32_t(Bus) << 8) | (uint32_t(Device & 0x1F) << 3) | (Function & 7);
}

// What both boards lack alike: the functions of bus 0 they do not carry are
// probed (vendor and device id) by the silicon code and the PCI enumeration;
// the management engine's redirection functions are hidden on these boards,
// and the firmware parks them in D3 without looking.
std::vector<AbsentAccess> CommonAbsent() {
  return {
      {TraceKind::Pci, PciKey(0, 0, 0), PciKey(0xFF, 31, 7), 0x000, 0x003,
       "presence probe (vendor and device id) of a function the board does not carry"},
      {TraceKind::Pci, PciKey(0, 22, 2), PciKey(0, 22, 3), 0x054, 0x057,
       "power state of the engine's redirection functions, hidden on this board"},
  };
}

// The hub's root-port controllers number their four ports as functions 0-3
// (first controller of a device) and 4-7 (second).
void AddRootPortStraps(HubProfile &Hub) {
  const uint8_t Controllers[] = {PchPid::kRootPortController0, PchPid::kRootPortController1,
                                 PchPid::kRootPortController2, PchPid::kRootPortController3,
                                 PchPid::kRootPortController4, PchPid::kRootPortController5};
  for (size_t I = 0; I < 6; I++) {
    Hub.Sideband.push_back({Controllers[I], PchRootPortRegs::kControllerStrap, RootPortStrap(I % 2 ? 4 : 0)});
  }
}

// A display card for a PEG slot: 256 MB of prefetchable memory, 16 MB of
// registers, an I/O range and an option ROM with a legacy and an x64 image.
// Ids: our choice.
PciFunctionSpec PegDisplayCard() {
  PciFunctionSpec Card;
  Card.Name = "peg-display";
  Card.VendorId = 0x10DE;
  Card.DeviceId = 0x1C82;
  Card.ClassCode = 0x030000;
  Card.Bars = {{0x10, 0x1000000, PciBarSpec::Kind::Mem32},
               {0x14, 0x10000000, PciBarSpec::Kind::Mem64, true},
               {0x24, 0x80, PciBarSpec::Kind::Io}};
  Card.Rom = BuildOptionRom({{0, 0, 64}, {3, 0x8664, 32}});
  return Card;
}

// A wireless controller behind the low-power board's first root port (ids: our choice).
PciFunctionSpec RootPortWireless() {
  PciFunctionSpec Card;
  Card.Name = "wireless";
  Card.VendorId = 0x8086;
  Card.DeviceId = 0x24FD;
  Card.ClassCode = 0x028000;
  Card.Bars = {{0x10, 0x2000, PciBarSpec::Kind::Mem64}};
  return Card;
}

// The hub's integrated LAN (bus 0 device 31 function 6). Device id: our choice.
PciEndpoint IntegratedLan(uint16_t DeviceId) {
  return {"network", {0, 31, 6}, 0x8086, DeviceId, 0x020000};
}

// An add-in card with a legacy (PC-AT) boot ROM of RomUnits 512-byte blocks
// naming the card's ids.
PciFunctionSpec AddInCard(std::string Name, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode,
                          std::vector<PciBarSpec> Bars, uint16_t RomUnits) {
  PciFunctionSpec Card;
  Card.Name = std::move(Name);
  Card.VendorId = VendorId;
  Card.DeviceId = DeviceId;
  Card.ClassCode = ClassCode;
  Card.Bars = std::move(Bars);
  RomImageSpec Legacy{0, 0, RomUnits};
  Legacy.VendorId = VendorId;
  Legacy.DeviceId = DeviceId;
  Card.Rom = BuildOptionRom({Legacy});
  return Card;
}

// The boards' add-in cards (ids: our choice): an Ethernet controller (class
// 02/00) and a RAID controller (class 01/04).
constexpr uint16_t kAddInNicVendor = 0x8086, kAddInNicDevice = 0x10D3;
PciFunctionSpec AddInEthernetCard() {
  return AddInCard("addin-ethernet", kAddInNicVendor, kAddInNicDevice, 0x020000,
                   {{0x10, 0x20000, PciBarSpec::Kind::Mem32}, {0x18, 0x20, PciBarSpec::Kind::Io}}, 2);
}
PciFunctionSpec AddInStorageCard() {
  return AddInCard("addin-storage", 0x1000, 0x005B, 0x010400, {{0x10, 0x4000, PciBarSpec::Kind::Mem64}}, 4);
}

// A root port of bus 0 with one card in its slot; Window is where the
// platform opened the port's memory window (the card's ROM at its start).
BoardDevices::AddInSlot AddInSlot(uint8_t Device, uint8_t Function, uint16_t PortDeviceId, PciFunctionSpec Card,
                                  uint32_t Window) {
  BoardDevices::AddInSlot Slot;
  Slot.Port.Name = "addin-port-" + std::to_string(Device) + "." + std::to_string(Function);
  Slot.Port.Device = Device;
  Slot.Port.Function = Function;
  Slot.Port.DeviceId = PortDeviceId;
  Slot.Port.ClassCode = 0x060400;
  Slot.Port.MultiFunction = true;
  Slot.Port.Below = {std::move(Card)};
  Slot.Window = Window;
  return Slot;
}

// The legacy ROM files of the platform's firmware volume: the enabled one a
// legacy image for the hub's SATA controller (0:23.0), the disabled one a
// spare image for the add-in Ethernet card.
std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> LegacyRomFiles() {
  RomImageSpec Sata{0, 0, 4};
  Sata.VendorId = 0x8086;
  Sata.DeviceId = 0xA282;
  RomImageSpec Card{0, 0, 2};
  Card.VendorId = kAddInNicVendor;
  Card.DeviceId = kAddInNicDevice;
  return {{gLegacyRomFileEmbeddedGuid, BuildOptionRom({Sata}, 0)}, {gLegacyRomFileSpareGuid, BuildOptionRom({Card}, 0)}};
}

BoardDisplay IntegratedDisplay() { return {1, 0, {0, 2, 0}, u"Integrated Graphics Controller"}; }

// An add-in display card in the low-power board's slot 1 (ids: those of the PEG card).
PciEndpoint AddInDisplay() { return {"display", {0, 3, 0}, 0x10DE, 0x1C82, 0x030000}; }

// The USB-C port policy's data of the desktop boards (values: our choice).
// The adapter classes are watts; the power limits are in 1/8 W (65 W, 35 W).
// Both USB-C ports are implemented and kept powered, S4/S5 power is kept, and
// the factory leaves the user's choice alone.
UsbcBoardSettings DesktopUsbc() {
  UsbcBoardSettings U;
  U.ClassLow = 45;
  U.ClassMid = 90;
  U.ClassHigh = 135;
  U.ClassRegular = 65;
  U.AlertMasks[0] = 0x0E;
  U.AlertMasks[1] = 0x06;
  U.AlertMasks[2] = 0x06;
  U.PowerLimit = 0x0208;
  U.PowerLimitReduced = 0x0118;
  // Both USB-C ports implemented and kept powered in S4/S5 are the board's
  // setting variables (DesktopSetupSettings).
  U.FactoryFlags = {0, 0};
  return U;
}

}  // namespace

Lpddr3Wiring LowPowerLpddr3Wiring() {
  // The devices' bytes 0-3 on lanes 0-3, 4-7 on lanes 4-7; pins 1 and 3 of each
  // channel's control group carry rank 1.
  Lpddr3Wiring W;
  W.Types = {{{2, 0, 3, 1, 5, 4, 7, 6}, {0, 1, 3, 2, 6, 4, 5, 7}}};
  W.RankPins = 0xAA;
  return W;
}

// LPDDR3 memory-down: one package of two x32 ranks per channel, 1867 MT/s,
// SPD images in the platform block's table. The wiring is the board's own:
// each lane's DQ-byte type and a bit order per lane, and the control pins'
// ranks. A lane belongs to the clock sub-channel of the device half its byte
// comes from (bytes 4-7: the second); the CA groups are the same halves. The
// engine is told the types, the sub-channels' lanes and the pins' ranks, and
// learns the bit order by CA training.
void AddLpddr3MemoryDown(BoardDescription &B, const Lpddr3Wiring &W) {
  MemoryBoardSettings &M = B.Memory;
  M.Models.Dimms.clear();
  M.Models.MemoryDown = {{0, MakeLpddr3Spd()}, {2, MakeLpddr3Spd()}};
  M.DimmSlots = {2, 2};   // DIMM 0 of each channel; slot 1 disabled
  M.LpddrDqByteMap = W.RankPins;
  M.TrainingOptions = 1u << 6;   // the write-latency set step runs
  M.Table12.clear();
  M.Table8.clear();
  for (uint8_t Channel = 0; Channel < 2; Channel++) {
    uint8_t Second = 0;
    for (uint8_t Lane = 0; Lane < 8; Lane++) Second |= W.Types[Channel][Lane] >= 4 ? uint8_t(1u << Lane) : 0;
    uint8_t First = uint8_t(~Second);
    // Clock sub-channels 0 and 1, CA groups 0 and 1 (bytes 0, 1, 4 and 5; byte 6 repeats 4, byte 3 repeats 5).
    const uint8_t Board12[12] = {First, Second, 0x00, Second, First, Second, First, 0, 0, 0, 0, 0};
    M.Table12.insert(M.Table12.end(), Board12, Board12 + 12);
    for (uint8_t Lane = 0; Lane < 8; Lane++) {
      uint8_t Type = W.Types[Channel][Lane];
      M.Table8.push_back(Type);
      M.Models.ByteMap[Channel][Lane] = Type;
      for (uint8_t Bit = 0; Bit < 8; Bit++) {
        M.Models.BitMap[Channel][Lane][Bit] = uint8_t(8 * Type + (5 * Bit + Lane + 2 * Channel) % 8);
      }
    }
  }
}

namespace {

// The setting variables of the desktop: front (4 ports) and rear (6 ports)
// USB groups with legacy charging and two Type-C ports, all kept powered in
// S4/S5, SATA ports 0-3, three slots (the x16, an x1 and an M.2 SSD), 256 MB
// video memory of range code 4, integrated video on, every processor
// technology, the TPM's own two bytes, audio, an M.2 radio, a card reader,
// and the cover sensor's mode "notify" (the cover driver records what the
// sensor and the lock answer).
BoardSetupSettings DesktopSetupSettings() {
  BoardSetupSettings S;
  S.Variables = {
      {u"ExUsbPortImplementation2", 0, {1, 4, 1, 6}},
      {u"ExUsbPortImplementation2", 14, {1, 1, 1}},
      {u"ExUsbPortConfig2", 0, {1, 1, 1, 1, 1}},
      {u"ExUsbPortConfig2", 11, {1, 1, 1, 1, 1, 1, 1}},
      {u"ExUsbPortConfig2", 68, {1}},
      {u"ExUsbPortConfig2", 71, {1, 1}},
      {u"SataPortImplemented", 0, {1, 1, 1, 1, 0, 0, 0xFF}},
      {u"SataPortConfig", 0, {1, 1, 1, 1}},
      {u"ExpansionSlotInfo", 0, {1, 1, 1, 0, 0, 0, 6, 1, 10, 0, 0, 0}},
      {u"ExpansionSlotConfig", 0, {1, 1, 1}},
      {u"UmaVideoMemory", 0, {3, 1, 4}},
      {u"IgdPolicy2Setup", 0, {1, 1, 1}},
      {u"IntelTechnologiesOptions", 0, {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {u"TpmOptions", 0, {1, 1}},
      {u"HddOptions", 0, {1}},
      {u"IntelOptaneOptionsImplemented", 0, {1}},
      {u"SystemAudioDevice", 0, {1, 1, 1, 1}},
      {u"InternalUSBImplement", 0, {1}},
      {u"InternalUSBPortConfig", 0, {1}},
      {u"MediaCardReaderImplemented", 0, {1}},
      {u"MediaCardReaderConfig", 0, {1}},
      {u"SerrDisableOptions", 0, {1}},
      {u"DeepS3Support", 0, {1}},
      {u"QX_AudioAlert", 0, {1, 1}},
      {u"UefiCaAllowDisable", 0, {1}},
      {u"MeOptions", 0, {1}},
      {u"ChipsetAdvancedSetupoptions", 0, {1}},
      {u"ChipsetAdvancedSetupoptions", 31, {1, 1, 1, 1, 1, 1, 1, 1}},
      {u"SmartCoverInfo", 2, {1}},
  };
  return S;
}

BoardDescription DefaultBoard() {
  BoardDescription B;
  B.Name = "default";
  B.Title = "desktop, second-generation high-end hub, two DDR4 DIMMs, integrated LAN";
  B.Numbers = BoardProfile::Default();
  B.Numbers.Name = B.Name;
  B.Hub.Name = B.Name;
  // Nothing of this hub is fused off.
  B.Hub.PwrmFuseDisable = 0;
  B.Cpu.Signature = B.Hub.CpuSignature;
  B.Cpu.LogicalProcessors = 12;
  B.Memory.SmbusIoBase = 0xEFA0;
  B.Devices.Pci = {IntegratedLan(0x15BC)};
  // A desktop part with PEG ports and an x16 display card, integrated
  // graphics on automatic with the card as primary display.
  B.Sa.PegPorts = true;
  B.Sa.PlatformInfo = 0x0000000000002400ull;
  B.Sa.HubDmiSpeed = 3;
  B.Sa.Peg[0] = {PegDisplayCard()};
  // The slots' reset line: pad 5 of the hub's third GPIO group (community 1), low while asserted.
  B.Sa.PegPolicy.ResetPad = (1u << 24) | (2u << 16) | 5u;
  B.Sa.PegPolicy.ResetActiveLevel = 0;
  B.Sa.PegPolicy.ResetPresent = 1;
  B.Sa.PegLinks.ResetPid = PchPid::kGpioCommunity1;
  B.Sa.PegLinks.ResetPadConfig = 0x400 + 8 * 5;
  B.Sa.PegLinks.ResetActiveHigh = false;
  B.Sa.GraphicsFlags = 1u | (2u << 3) | (1u << 5) | (3u << 14);
  // The PEG card's bus is routed only while PEI scans it: the controller
  // table lists the integrated device alone.
  B.Devices.Displays = {IntegratedDisplay()};
  // Two USB-C controllers of the 16-bit kind (variant member 0 says the
  // second is fitted); a 20 V adapter on the first port, attached sink.
  B.Devices.PdControllers = {{PdController::Kind::Wide16, 0x40}, {PdController::Kind::Wide16, 0x42}};
  B.Devices.VariantFlags[0] = 1;
  B.Devices.PdAdapterStatus = 0x408;
  B.Devices.PdAdapterPdos = {300u | 400u << 10, 300u | 100u << 10};
  // Board 0 of the EC; the EC knows a mid-class adapter (class code 10).
  B.Devices.Usbc = DesktopUsbc();
  B.Devices.Usbc.EcBoardId = 0;
  B.Devices.Usbc.AdapterClass = 0x81;
  B.Setup = DesktopSetupSettings();
  B.Absent = CommonAbsent();
  // Storage: a SATA SSD on port 0 (security off), a frozen disk on port 1,
  // an NVMe drive in slot 3 behind root port 0:29.0.
  B.Devices.SataDrives = {{0, "QX SATA SSD 256GB", "QXS0000001"},
                          {1, "QX SATA HDD 1TB", "QXH0000002", 0x8050, 0, true}};
  // A drive on port 3 protected by a user password (our choice of drive and password).
  BoardDevices::SataDrive Protected{3, "QX SATA SSD 512GB", "QXS0000003"};
  Protected.UserPassword = "qx-port3-user";
  B.Devices.SataDrives.push_back(Protected);
  B.Devices.Nvme = BoardDevices::NvmeDrive{29, 3, "QX NVMe SSD 512GB", "QXN0001234567"};
  B.Devices.SataPortLabels = {{0, u"SATA0 "}};
  B.Devices.SecureEraseLog = true;
  // Two add-in cards on the third root-port controller's ports (bus 2 and
  // bus 3 once the PEG port has bus 1). Port ids and windows: our choice.
  B.Devices.AddInCards = {AddInSlot(27, 0, 0xA2E7, AddInEthernetCard(), 0xD0000000u),
                          AddInSlot(27, 4, 0xA2EB, AddInStorageCard(), 0xD0100000u)};
  B.Devices.LegacyRomFiles = LegacyRomFiles();
  return B;
}

BoardDescription LowPowerBoard() {
  BoardDescription B = DefaultBoard();
  B.Name = "lowpower";
  B.Title = "low-power hub and processor, LPDDR3 memory-down, integrated LAN";
  B.Numbers.Name = B.Name;
  B.Hub.Name = B.Name;
  B.Hub.LpcDeviceId = 0x9D4E;
  B.Hub.LpcRevision = 0x21;
  B.Hub.CpuSignature = 0x000806EA;
  B.Hub.HostBridgeDeviceId = 0x5914;
  // The low-power part has its PSF2 group fused off.
  B.Hub.PwrmFuseDisable = PwrmFuseRegs::kFusePsf2Group;
  B.Cpu.Signature = B.Hub.CpuSignature;
  B.Cpu.LogicalProcessors = 4;
  B.Identity.BoardHookId = 0x48;
  B.Devices.Pci = {IntegratedLan(0x15D8), AddInDisplay()};
  B.Devices.Displays = {IntegratedDisplay(), {2, 1, AddInDisplay().Function, u"Add-in Display Controller (Slot 1)"}};
  // No PEG ports: the integrated graphics device drives the display, and a
  // wireless card sits behind the first root port.
  B.Sa.PegPorts = false;
  B.Sa.Peg[0].clear();
  B.Sa.HubDmiSpeed = 2;
  B.Sa.IgdDeviceId = 0x5916;
  B.Sa.RootPorts = {{28, 0, 0x9D10, {RootPortWireless()}}};
  AddRootPortStraps(B.Hub);
  B.Sa.GraphicsFlags = (2u << 3) | (1u << 5) | (3u << 14);
  // Also the 8-bit controller (option member 1 says it is fitted).
  B.Devices.PdControllers.push_back({PdController::Kind::Narrow8, 0x08});
  B.Devices.OptionFlags[1] = 1;
  // Board 8 of the EC; the adapter's class comes from its sense pin, which reads high (mid class).
  B.Devices.Usbc.EcBoardId = 8;
  B.Devices.Usbc.ClassSource = 1;
  B.Devices.Usbc.AdapterClass = 0;
  B.Devices.Usbc.AdapterPinHigh = true;
  // The low-power hub has no third root-port controller: the cards sit on the
  // first controller's second group of ports (bus 2 and 3 after the wireless card's).
  B.Devices.AddInCards = {AddInSlot(28, 4, 0x9D14, AddInEthernetCard(), 0xD0000000u),
                          AddInSlot(28, 5, 0x9D15, AddInStorageCard(), 0xD0100000u)};
  AddLpddr3MemoryDown(B, LowPowerLpddr3Wiring());
  return B;
}

BoardDescription BootTestBoard() {
  BoardDescription B;
  B.Name = "boottest";
  B.Title = "boot test board: SATA, xHCI, NVMe behind a root port, LPC with floppy, network card";
  B.Devices.EcSio = false;
  // Device ids: our choice.
  B.Devices.Pci = {
      {"xhci", {0, 20, 0}, 0x8086, 0xA2AF, 0x0C0330},
      {"sata", {0, 23, 0}, 0x8086, 0xA282, 0x010601},
      {"root-port", {0, 29, 0}, 0x8086, 0xA298, 0x060400, 0x01},
      // Behind the root port: the enumerator gives it the first secondary bus.
      {"nvme", {1, 0, 0}, 0x1C5C, 0x1327, 0x010802},
      {"lpc", {0, 31, 0}, 0x8086, 0xA2C6, 0x060100, 0x80},
      IntegratedLan(0x15BC),
  };
  return B;
}

bool InRange(uint64_t Value, uint64_t First, uint64_t Last) { return Value >= First && Value <= Last; }

}  // namespace

bool BoardDescription::IsAbsent(const TraceEvent &Event) const {
  for (const AbsentAccess &Entry : Absent) {
    if (Entry.Kind != Event.Kind) continue;
    if (Event.Kind == TraceKind::Pci) {
      if (InRange(Event.Address >> 12, Entry.First, Entry.Last) &&
          InRange(Event.Address & 0xFFF, Entry.RegisterFirst, Entry.RegisterLast))
        return true;
    } else if (InRange(Event.Address, Entry.First, Entry.Last)) {
      return true;
    }
  }
  return false;
}

const PciEndpoint *BoardDescription::Endpoint(const std::string &EndpointName) const {
  for (const PciEndpoint &E : Devices.Pci) {
    if (E.Name == EndpointName) return &E;
  }
  return nullptr;
}

const std::vector<BoardDescription> &KnownBoards() {
  static const std::vector<BoardDescription> kBoards = {DefaultBoard(), LowPowerBoard()};
  return kBoards;
}

const BoardDescription &BootTestBoardDescription() {
  static const BoardDescription kBoard = BootTestBoard();
  return kBoard;
}

const BoardDescription *FindBoard(const std::string &Name) {
  for (const BoardDescription &B : KnownBoards()) {
    if (B.Name == Name) return &B;
  }
  return nullptr;
}

std::string KnownBoardNames() {
  std::string Names;
  for (const BoardDescription &B : KnownBoards()) Names += (Names.empty() ? "" : ", ") + B.Name;
  return Names;
}

namespace {
// The hub's integrated LAN decodes its memory BAR (the sleep preparation
// reaches its PHY through it); the machine owns the model.
struct IntegratedLanDevice : Device {
  IntegratedLanDevice(Machine &M, uint16_t DeviceId) : Device("lan-model"), Lan(M, DeviceId) {}
  LanController Lan;
};
}  // namespace

std::vector<RegisterFile *> InstallPciEndpoints(Machine &M, const BoardDescription &Board) {
  std::vector<RegisterFile *> Out;
  for (const PciEndpoint &E : Board.Devices.Pci) {
    if (E.Function == LanController::kFunction && (E.ClassCode >> 16) == 0x02) {
      Out.push_back(&M.AddDevice<IntegratedLanDevice>(M, E.DeviceId).Lan.Config());
      continue;
    }
    auto &Config = M.AddDevice<RegisterFile>("pci-" + E.Name, 0x1000);
    Config.SetResetValue(0x00, 2, E.VendorId);
    Config.SetResetValue(0x02, 2, E.DeviceId);
    Config.SetResetValue(0x08, 4, E.ClassCode << 8);
    Config.SetResetValue(0x0C, 4, uint32_t(E.HeaderType) << 16);
    Config.SetReadOnlyMask(0x00, 4, 0xFFFFFFFFu);
    Config.SetReadOnlyMask(0x08, 4, 0xFFFFFFFFu);
    Config.SetReadOnlyMask(0x0C, 4, 0x00FF0000u);
    M.router().ClaimPci(E.Function, &Config);
    Out.push_back(&Config);
  }
  return Out;
}

std::vector<PciSubtree> InstallAddInCards(Machine &M, const BoardDevices &Devices) {
  constexpr uint32_t kMemoryWindow = 0x20;  // a bridge's memory base and limit
  std::vector<PciSubtree> Installed;
  for (const BoardDevices::AddInSlot &Slot : Devices.AddInCards) {
    const PciFunction Port{0, Slot.Port.Device, Slot.Port.Function};
    if ((M.router().PciRead(Port, 0, 2) & 0xFFFF) != 0xFFFF) continue;  // the machine has it from an earlier boot
    PciSubtree Tree = InstallPciFunction(M, Slot.Port);
    // The window the platform opened: base and limit in 1 MB units (bits 4-15 and 20-31).
    const uint32_t Base = Slot.Window & 0xFFF00000u;
    Tree.Top()->SetResetRegister(kMemoryWindow, 4, Base | (Base >> 16));
    Tree.Top()->SetResetRegister(PCI_COMMAND_OFFSET, 2, EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);
    for (size_t I = 1; I < Tree.Functions.size(); I++) {
      if (!Tree.Functions[I]->Spec().Rom.empty()) Tree.Functions[I]->SetResetRegister(PCI_EXPANSION_ROM_BASE, 4, Base);
    }
    // The values take effect as the machine's reset would have left them.
    for (PciFunctionModel *F : Tree.Functions) F->OnReset(ResetKind::PowerOn);
    Installed.push_back(Tree);
  }
  return Installed;
}

InstalledBoard InstallBoard(Machine &M, const BoardDescription &Board) {
  InstalledBoard Installed;
  Installed.HubDevice = &InstallHub(M, Board.Hub);
  Installed.Cpu = InstallCpuModels(M, *Installed.HubDevice, Board.Cpu);
  // The host bridge's fuses and device enables are one set of registers: the
  // memory half's fuse bits (memory types allowed) join the agent's (link
  // limits), and the device enables are the agent's, which knows what the
  // board carries.
  SaBoardSettings Sa = Board.Sa;
  Sa.CapabilityA |= Board.Memory.Models.CapabilityA;
  Sa.CapabilityB |= Board.Memory.Models.CapabilityB;
  MemoryBoardSettings Memory = Board.Memory;
  Memory.Models.CapabilityA = Sa.CapabilityA;
  Memory.Models.CapabilityB = Sa.CapabilityB;
  Installed.Sa = InstallSa(M, *Installed.HubDevice, Sa);
  Memory.Models.DeviceEnables = Installed.Sa.HostBridge->DeviceEnable();
  Installed.Memory = &InstallMemoryBoard(M, *Installed.HubDevice, Memory);
  Installed.Smi = &InstallHubSmi(M, *Installed.HubDevice);
  // The embedded controller's alert is one of the hub's SMI sources.
  if (Board.Devices.EcSio) {
    Installed.EcAndSio = InstallEcSio(M, Installed.Smi);
    Installed.Usbc = &InstallUsbcEc(M, Installed.EcAndSio, Board.Devices.Usbc);
    // The EC's hardware monitor with the board's fans and hood switch.
    Installed.Monitor = &InstallHwMonitor(M, *Installed.EcAndSio.Ec, Installed.EcAndSio.Sio);
    for (uint32_t Slot = 0; Slot < Board.Devices.FanKinds.size(); Slot++) {
      if (Board.Devices.FanKinds[Slot] != 0xFF) Installed.Monitor->FitFan(Slot, Board.Devices.FanTach[Slot]);
    }
    Installed.Monitor->SetHoodSensorInstalled(Board.Devices.HoodSensor);
    // The Super-I/O's keyboard controller (the remote boot's key injection).
    InstallKbc8042(M);
  }
  if (Board.Devices.EcSio && !Board.Devices.PdControllers.empty()) {
    Installed.Pd = &InstallPdControllers(M, Installed.EcAndSio, Board.Devices.PdControllers);
    if (!Board.Devices.PdAdapterPdos.empty()) {
      Installed.Pd->At(0).AttachAdapter(0, Board.Devices.PdAdapterStatus, Board.Devices.PdAdapterPdos);
    }
  }
  Installed.Endpoints = InstallPciEndpoints(M, Board);
  for (const BoardDevices::RootPort &R : Board.Devices.RootPorts) {
    Installed.RootPorts.push_back(std::make_shared<PcieRootPort>(M, *Installed.Smi, R.Port, R.Caps));
    const auto &Functions = Installed.RootPorts.back()->Tree().Functions;
    if (R.BelowCaps)
      for (size_t I = 1; I < Functions.size(); I++) AddPcieCapabilities(*Functions[I], *R.BelowCaps);
  }
  // The SATA controller 0:23.0 (AHCI) with the board's drives on its ports.
  if (!Board.Devices.SataDrives.empty()) {
    Installed.Sata = &M.AddDevice<AhciController>(M);
    for (const BoardDevices::SataDrive &D : Board.Devices.SataDrives) {
      AtaDriveSpec Spec;
      Spec.Model = D.Model;
      Spec.Serial = D.Serial;
      Spec.EraseTime = D.EraseTime;
      Spec.EnhancedErase = D.EnhancedEraseTime != 0;
      Spec.EnhancedEraseTime = D.EnhancedEraseTime;
      Spec.EraseNs = D.EraseSeconds * 1000000000ull;
      AtaDrive &Drive = Installed.Sata->AddDrive(D.Port, Spec, std::make_shared<DiskImage>(D.Blocks));
      // At power-on: a drive with a password is locked.
      if (!D.UserPassword.empty()) Drive.SetUserPassword(D.UserPassword, true);
      if (D.Frozen) Drive.Freeze();
    }
  }
  return Installed;
}

UnclaimedAccesses CollectUnclaimed(const std::vector<TraceEvent> &Events, size_t From,
                                   const BoardDescription *Board) {
  UnclaimedAccesses Result;
  std::vector<std::pair<std::string, size_t>> Lines;
  std::map<std::string, size_t> Index;
  for (size_t K = std::min(From, Events.size()); K < Events.size(); ++K) {
    const TraceEvent &E = Events[K];
    if (!E.Unclaimed) continue;
    if (E.Kind != TraceKind::Io && E.Kind != TraceKind::Mmio && E.Kind != TraceKind::Pci && E.Kind != TraceKind::Mem)
      continue;
    ++Result.Total;
    const bool Absent = Board != nullptr && Board->IsAbsent(E);
    if (!Absent) ++Result.Unexpected;
    // The line without the time stamp: the same access at another time is the same entry.
    std::string Line = E.ToText() + (Absent ? " [absent on this board]" : " [UNEXPECTED]");
    auto [It, New] = Index.emplace(Line, Lines.size());
    if (New) Lines.push_back({Line, 0});
    ++Lines[It->second].second;
  }
  for (auto &[Line, Count] : Lines) Result.Lines.push_back(Line + " x" + std::to_string(Count));
  return Result;
}

}  // namespace Host
