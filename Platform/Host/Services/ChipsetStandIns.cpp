/** @file
  Chipset NVS area and PCI root bridge stand-ins and the platform's
  lock-down (see ChipsetStandIns.h).
**/
#include "ChipsetStandIns.h"

#include <HostMachine.h>
#include <Guid/ChipsetConfigHob.h>
#include <Protocol/AcpiNvsAreas.h>
#include <Protocol/ChipsetNvsArea.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/UsbHostControllerList.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/LpcRegs.h>
#include <Register/PmcRegs.h>
#include <Register/SpiRegs.h>
#include <Services/SmmAccessStandIn.h>

#include <cstring>
#include <stdexcept>

namespace Host {

namespace {
// Appends Size raw bytes with no padding. Path walkers step by the length in each node's own
// header, so Size has to equal that length.
void Put(std::vector<uint8_t> &Path, const void *Node, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Node);
  Path.insert(Path.end(), Bytes, Bytes + Size);
}

void PutEnd(std::vector<uint8_t> &Path) {
  // The length is stored low byte first: {4, 0} is 4 bytes, the header alone.
  EFI_DEVICE_PATH_PROTOCOL End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  Put(Path, &End, sizeof(End));
}

void PutAcpi(std::vector<uint8_t> &Path, uint32_t Uid) {
  // Length 12 is the 4-byte header plus two 32-bit fields. The hardware id is an EISA id: 0x41D0
  // in the low word packs "PNP", 0x0A03 in the high word is the product number.
  ACPI_HID_DEVICE_PATH Acpi = {{ACPI_DEVICE_PATH, ACPI_DP, {12, 0}}, 0x0A0341D0, Uid};
  Put(Path, &Acpi, sizeof(Acpi));
}

// Gives bytes built in a local vector a lifetime beyond the caller's return, as an installed
// interface needs. Throws rather than returning null.
void *ArenaCopy(const void *Bytes, size_t Size) {
  void *Memory = HostAllocatePool(Size);
  if (Memory == nullptr) throw std::runtime_error("arena exhausted");
  std::memcpy(Memory, Bytes, Size);
  return Memory;
}
}  // namespace

ChipsetNvsStandIn InstallChipsetNvsArea(DxeCore &Core) {
  ChipsetNvsStandIn Result;
  // ACPI NVS, as the platform keeps it: SMM writes it while the OS runs.
  Result.Area = static_cast<uint8_t *>(HostAllocatePoolOfType(EfiACPIMemoryNVS, CHIPSET_NVS_AREA_SIZE));
  std::memset(Result.Area, 0, CHIPSET_NVS_AREA_SIZE);
  auto *Protocol = static_cast<CHIPSET_NVS_AREA_PROTOCOL *>(HostAllocatePool(sizeof(CHIPSET_NVS_AREA_PROTOCOL)));
  Protocol->Area = Result.Area;
  // Result.Handle goes in null, so the core creates a handle and writes it back for the caller.
  Core.InstallProtocolInterface(&Result.Handle, &gChipsetNvsAreaProtocolGuid, EFI_NATIVE_INTERFACE, Protocol);
  return Result;
}

void InstallPlatformInfo(DxeCore &Core, uint8_t AcpiEnableHandoff) {
  auto *Info = static_cast<PLATFORM_INFO_PROTOCOL *>(HostAllocatePool(sizeof(PLATFORM_INFO_PROTOCOL)));
  // Fields other than the handoff byte read as zero.
  std::memset(Info, 0, sizeof(*Info));
  Info->AcpiEnableHandoff = AcpiEnableHandoff;
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gPlatformInfoProtocolGuid, EFI_NATIVE_INTERFACE, Info);
}

AcpiNvsAreasStandIn InstallAcpiNvsAreas(DxeCore &Core) {
  AcpiNvsAreasStandIn Result;
  const EFI_GUID *Guids[3] = {&gAcpiNvsArea1ProtocolGuid, &gAcpiNvsArea2ProtocolGuid, &gAcpiNvsArea3ProtocolGuid};
  for (int I = 0; I < 3; I++) {
    Result.Area[I] = static_cast<uint8_t *>(HostAllocatePoolOfType(EfiACPIMemoryNVS, ACPI_NVS_AREA_SIZE));
    std::memset(Result.Area[I], 0, ACPI_NVS_AREA_SIZE);
    auto *Protocol = static_cast<ACPI_NVS_AREA_PROTOCOL *>(HostAllocatePool(sizeof(ACPI_NVS_AREA_PROTOCOL)));
    Protocol->Area = Result.Area[I];
    // Reset to null on each pass, so that each area gets a handle of its own instead of joining
    // the previous one.
    EFI_HANDLE Handle = nullptr;
    Core.InstallProtocolInterface(&Handle, Guids[I], EFI_NATIVE_INTERFACE, Protocol);
  }
  return Result;
}

void InstallUsbHostControllerList(SmmCore &Core, const std::vector<PciFunction> &Controllers) {
  MemoryRange &Smram = Core.Smram();
  auto *List = static_cast<USB_HOST_CONTROLLER_LIST_PROTOCOL *>(Smram.AllocatePool(sizeof(USB_HOST_CONTROLLER_LIST_PROTOCOL)));
  // An empty controller list still allocates one entry, so the null check below means exhaustion
  // only and Entries is a real pointer even when Count is 0.
  auto *Entries = static_cast<USB_HOST_CONTROLLER_ENTRY *>(
      Smram.AllocatePool(sizeof(USB_HOST_CONTROLLER_ENTRY) * (Controllers.empty() ? 1 : Controllers.size())));
  if (List == nullptr || Entries == nullptr) throw std::runtime_error("SMRAM exhausted");
  for (size_t I = 0; I < Controllers.size(); I++) {
    Entries[I] = {0, Controllers[I].Bus, Controllers[I].Device, Controllers[I].Function};
  }
  List->Entries = Entries;
  List->Count = Controllers.size();
  EFI_HANDLE Handle = nullptr;
  Core.Smst()->SmmInstallProtocolInterface(&Handle, &gUsbHostControllerListProtocolGuid, EFI_NATIVE_INTERFACE, List);
}

namespace {
// Creates one GUID extension HOB and copies Data directly behind its header. The HOB length is 16
// bits wide and includes the header, so Size must leave room for it.
EFI_STATUS AddGuidHob(CONST EFI_PEI_SERVICES **Services, const EFI_GUID &Guid, const void *Data, size_t Size) {
  VOID *Hob = nullptr;
  EFI_STATUS Status = (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION,
                                             UINT16(sizeof(EFI_HOB_GUID_TYPE) + Size), &Hob);
  if (EFI_ERROR(Status)) return Status;
  auto *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  GuidHob->Name = Guid;
  // Data may be null when Size is 0; the HOB is then just a header whose GUID is the whole
  // message.
  if (Size != 0) std::memcpy(GuidHob + 1, Data, Size);
  return EFI_SUCCESS;
}
}  // namespace

DispatchItem ChipsetHobStandIn(const ChipsetHobSettings &Settings) {
  DispatchItem Item;
  Item.Name = "ChipsetConfigHobs";
  Item.Dependencies = *Depex::Parse("gEfiPeiMemoryDiscoveredPpiGuid");
  // Settings is captured by value because the entry runs at dispatch, when the caller's object,
  // possibly the default argument's temporary, may be gone.
  Item.Entry = [Settings](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) -> EFI_STATUS {
    std::vector<uint8_t> Config(CHIPSET_CONFIG_HOB_MIN_SIZE, 0);
    for (size_t Index = 0; Index < CHIPSET_CONFIG_ROOT_PORT_POLICY_COUNT; Index++) {
      ROOT_PORT_PM_POLICY Policy{};
      Policy.Flags0 = ROOT_PORT_POLICY_FLAGS0_SMM_HOT_PLUG;
      Policy.Aspm = ROOT_PORT_ASPM_AUTO;
      Policy.LtrEnable = 1;
      Policy.DefaultSnoopLatency = Policy.DefaultNonSnoopLatency = 0x1003;
      // Copied bytewise into the byte buffer, where a slot need not be aligned for the structure.
      // Slot Index starts Index * sizeof(Policy) bytes after the policy offset.
      std::memcpy(&Config[CHIPSET_CONFIG_ROOT_PORT_POLICY_OFFSET + Index * sizeof(Policy)], &Policy, sizeof(Policy));
    }
    if (Settings.BiosWriteProtect) Config[CHIPSET_CONFIG_SMM_FLAGS_OFFSET] |= CHIPSET_CONFIG_BIOS_WRITE_PROTECT;
    if (Settings.Port61Emulation) Config[CHIPSET_CONFIG_PORT61_FLAGS_OFFSET] |= CHIPSET_CONFIG_PORT61_EMULATION;
    EFI_STATUS Status = AddGuidHob(Services, gChipsetConfigHobGuid, Config.data(), Config.size());
    // A failure ends the entry with that status; HOBs already created stay in the list.
    if (EFI_ERROR(Status)) return Status;
    uint8_t Pcie[CHIPSET_PCIE_CONFIG_HOB_MIN_SIZE] = {};
    Pcie[CHIPSET_PCIE_CONFIG_TEMP_SECONDARY_BUS_OFFSET] = Settings.TempSecondaryBus;
    Pcie[CHIPSET_PCIE_CONFIG_TEMP_SUBORDINATE_BUS_OFFSET] = Settings.TempSubordinateBus;
    Status = AddGuidHob(Services, gChipsetPcieConfigHobGuid, Pcie, sizeof(Pcie));
    if (EFI_ERROR(Status)) return Status;
    return AddGuidHob(Services, gPcieDeviceOverrideHobGuid, nullptr, 0);
  };
  return Item;
}

void AddChipsetMmioSpace(DxeCore &Core) {
  // Adds the ranges to the GCD maps without allocating from them, which is left to the drivers.
  // The MMIO range ends at 0xF7FFFFFF.
  Core.DxeServices()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xF7000000, 0x1000000, 0);
  Core.DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
}

EFI_HANDLE InstallPciRootBridge(DxeCore &Core) {
  std::vector<uint8_t> Path;
  PutAcpi(Path, 0);
  PutEnd(Path);
  void *PathCopy = ArenaCopy(Path.data(), Path.size());
  void *Interface = HostAllocatePool(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL));
  // Zeroing leaves the member function pointers null: the interface serves to be found, not to be
  // called.
  std::memset(Interface, 0, sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL));
  EFI_HANDLE Handle = nullptr;
  // Both protocols go on one handle, so a driver that locates the bridge can read its path from
  // the same handle.
  Core.InstallMultiple(&Handle, {{&gEfiPciRootBridgeIoProtocolGuid, Interface}, {&gEfiDevicePathProtocolGuid, PathCopy}});
  return Handle;
}

// Builds 22 bytes: a 12-byte ACPI node, a 6-byte PCI node and the 4-byte end node. The PCI node
// stores the function before the device, the reverse of the parameter order.
std::vector<uint8_t> PciDevicePath(uint8_t Device, uint8_t Function, uint32_t Uid) {
  std::vector<uint8_t> Path;
  PutAcpi(Path, Uid);
  PCI_DEVICE_PATH Pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, Function, Device};
  Put(Path, &Pci, sizeof(Pci));
  PutEnd(Path);
  return Path;
}

// Each bit of Parts is tested on its own, so kPlatformLockDownAll & ~kLockSmram (0xF & ~0x8 = 0x7)
// runs the first three steps and 0 touches nothing.
void PlatformLockDown(uint32_t Parts) {
  Router &R = Machine::Get().router();
  constexpr PciFunction kPmc{0, 31, 2}, kLpc{0, 31, 0}, kSpi{0, 31, 5};
  auto DmiRegister = [](uint32_t Offset) {
    // Each sideband port owns one stride-sized window, so a register's address is the base, plus
    // the port id times the stride, plus the offset.
    return AddressMap::kPchSidebandBase + uint64_t(PchPid::kDmi) * AddressMap::kPchSidebandPortStride + Offset;
  };
  if (Parts & kLockSmiEnables) {
    // An enable is set before its lock: a lock over a clear enable would keep the SMI off.
    const uint32_t SmiEnable = (R.PciRead(kPmc, PmcRegs::kAcpiBase, 4) & PmcRegs::kAcpiBaseMask) + AcpiIoRegs::kSmiEnable;
    // The I/O address comes from the base the PMC currently reports, not from a constant. Enables
    // other than these two are written back as read.
    R.IoWrite(SmiEnable, 4, R.IoRead(SmiEnable, 4) | AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kTcoSmiEnable);
    const uint32_t TcoBase = uint32_t(R.MmioRead(DmiRegister(PchDmiRegs::kTcoBase), 2)) & PchDmiRegs::kTcoBaseMask;
    // The lock is bit 12 of a 16-bit register, so it is reached through the upper byte, where it
    // is bit 4 (0x1000 >> 8 = 0x10). The lower byte is not written.
    const uint32_t TcoLockByte = TcoBase + TcoRegs::kTco1Control + 1;
    R.IoWrite(TcoLockByte, 1, R.IoRead(TcoLockByte, 1) | (TcoRegs::kTcoLock >> 8));
    R.PciWrite(kPmc, PmcRegs::kGenPmCon1, 1, R.PciRead(kPmc, PmcRegs::kGenPmCon1, 1) | PmcRegs::kGlobalSmiLock);
  }
  if (Parts & kLockBiosSmmWrites) {
    // The write enable is written clear with it: the region is protected before it is locked.
    R.PciWrite(kSpi, SpiRegs::kBiosControl, 1,
               (R.PciRead(kSpi, SpiRegs::kBiosControl, 1) & ~uint32_t(SpiRegs::kWriteProtectDisable)) |
                   SpiRegs::kSmmWriteOnly);
    // The LPC bridge has a BIOS control of its own, which gets the same treatment: write enable
    // cleared and SMM-only set in a single write.
    R.PciWrite(kLpc, LpcRegs::kBiosControl, 1,
               (R.PciRead(kLpc, LpcRegs::kBiosControl, 1) & ~LpcRegs::kBiosWriteEnable) | LpcRegs::kSmmWriteOnly);
  }
  if (Parts & kLockDecodes) {
    const uint64_t DecodeLock = DmiRegister(PchDmiRegs::kDecodeLock);
    R.MmioWrite(DecodeLock, 4, R.MmioRead(DecodeLock, 4) | PchDmiRegs::kDecodeLocked);
  }
  // SMRAM can't be reopened after its lock until a reset, so whatever needs it open has to be
  // finished before this call.
  if (Parts & kLockSmram) LockSmram();
}

}  // namespace Host
