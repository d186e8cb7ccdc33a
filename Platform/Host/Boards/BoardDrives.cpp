/** @file
  The board's SATA and NVMe drives on the simulated platform.
**/
#include "BoardDrives.h"

#include <Bus/Pci.h>
#include <Devices/Hub/Device23Model.h>
#include <Devices/Hub/PcieRootPort.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Devices/Storage/AhciController.h>
#include <Guid/SecureErase.h>
#include <Machine.h>
#include <Reporters.h>
#include <Services/BootStandIns.h>
#include <Boards/BootTestBoard.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// Shared by the constructor and the destructor, so the section removed is exactly the one that was
// added.
constexpr const char *kSecureEraseSection = "secure erase";

// The hub's SATA controller, added to a machine that has none yet (its
// registers then stay with the machine across boots; the model lives as
// long as the process, as the machine's devices point into it).
void EnsureSataController(Machine &M) {
  static std::vector<std::unique_ptr<Device23Model>> Controllers;
  // A configuration read that no function answers returns all ones, so any other vendor id means
  // the controller is already there. This makes repeated calls on one machine harmless.
  if ((M.router().PciRead(Device23Model::kFunction, 0, 2) & 0xFFFF) != 0xFFFF) return;
  Controllers.push_back(std::make_unique<Device23Model>(M));
}

}  // namespace

// Hardware goes onto the bus first, then the bus is enumerated, and only then are the protocols
// installed, because both Add...Drive steps look their controller up in the enumeration result and
// throw when it is missing. The summary section is registered last: its callback holds this
// object, and the destructor that removes it does not run if an earlier step throws.
BoardDrives::BoardDrives(DxeCore &Core, Storage &Disks, const BoardDevices &Devices) {
  Machine &M = Machine::Get();
  // The root port and its drive join the bus before it is enumerated.
  if (Devices.Nvme) AddNvmeRootPort(M, *Devices.Nvme);
  if (!Devices.SataDrives.empty()) EnsureSataController(M);
  PciEnumeration &Pci = EnumeratePci(Core);
  if (!Devices.SataDrives.empty()) AddSataDrives(Core, Disks, Pci, Devices);
  if (Devices.Nvme) AddNvmeDrive(Core, Disks, Pci, *Devices.Nvme);
  MachineReporters().AddSection(SummaryOrder::kSecureErase, kSecureEraseSection, [this](SummaryWriter &Out) {
    Out.Line("  secure erase:");
    for (const std::string &Line : SummaryLines()) Out.Line("    " + Line);
    Out.Line("    " + SecureEraseLogLine(Machine::Get()));
  });
}

// The section's callback captured this object, so it must not stay registered after the object is
// gone.
BoardDrives::~BoardDrives() { MachineReporters().RemoveSection(kSecureEraseSection); }

void BoardDrives::AddNvmeRootPort(Machine &M, const BoardDevices::NvmeDrive &Nvme) {
  PciFunctionSpec Port{"nvme-root-port", Nvme.RootPortDevice, 0, 0x8086, 0xA298, 0x060400};
  Port.Below = {PciFunctionSpec{"nvme", 0, 0, 0x1C5C, 0x1327, 0x010802}};
  PciSubtree Tree = InstallPciFunction(M, Port);
  PcieCapabilities Caps;
  Caps.PortType = 4;
  // The physical slot number starts at bit 19 of the slot capabilities register: slot 3 becomes
  // 0x180000.
  Caps.SlotCaps = uint32_t(Nvme.Slot) << 19;
  AddPcieCapabilities(*Tree.Top(), Caps);
  // A root port with a slot says so in its capabilities register.
  Tree.Top()->SetResetRegister(0x42, 2, (4u << 4) | 2u | 0x100u);
  mNvmeSlot = Nvme.Slot;
}

// Each drive gets three views of one model: ATA Pass Thru for commands, a block device over its
// medium, and Disk Info carrying its IDENTIFY data. The pass-thru entry and the device path must
// name the same port; 0xFFFF means directly attached, with no port multiplier between.
void BoardDrives::AddSataDrives(DxeCore &Core, Storage &Disks, PciEnumeration &Pci, const BoardDevices &Devices) {
  const PciDeviceInfo *Sata = Pci.Find(0, 23, 0);
  if (Sata == nullptr) throw std::runtime_error("board drives: no SATA controller at 0:23.0");
  std::vector<uint8_t> ControllerPath = HandlePath(Core, Sata->Handle);
  mAta = &InstallAtaPassThru(Core, Sata->Handle, ControllerPath);
  std::vector<DrivePortLabel> Labels;
  for (const BoardDevices::SataDrive &D : Devices.SataDrives) {
    AtaDrive &Drive = SataDriveOn(D);
    // InstallBoard has already frozen a drive held by the board's controller, but a model newly
    // made by SataDriveOn is frozen only here.
    if (D.Frozen) Drive.Freeze();
    mAta->AddDrive(D.Port, 0xFFFF, Drive);
    std::vector<uint8_t> Path = AppendPath(ControllerPath, SataNode(D.Port, 0xFFFF));
    BlockDeviceOptions Options;
    Options.DevicePath = Path;
    BlockDevice &Disk = Disks.AddDisk(Drive.Medium(), Options);
    // The gate asks the drive at the time of the call, so a lock or unlock after this point
    // counts. It holds a reference, so the drive must outlive the disk's use of it.
    Disk.AccessGate = [&Drive] { return Drive.MediaAccess(); };
    Disks.AttachDiskInfo(Disk.Handle(), {gEfiDiskInfoAhciInterfaceGuid, Drive.Identify(), {}});
    // Labels are matched by port, so one for a port without a drive is dropped, and a drive may
    // have none: on the default board only port 0 is labelled, not ports 1 and 3.
    for (const auto &[LabelPort, Text] : Devices.SataPortLabels)
      if (LabelPort == D.Port) Labels.push_back({Path, Text});
  }
  if (!Labels.empty()) AddDrivePortLabels(Core, {}, Labels);
}

AtaDrive &BoardDrives::SataDriveOn(const BoardDevices::SataDrive &D) {
  // The drive on the board's controller when the board carries one (its
  // state is the machine's: a password, a lock after power loss).
  AhciController *Controller = AhciController::Installed();
  // Falls through to a private model both when no controller is installed and when its port is
  // empty.
  if (AtaDrive *OnBoard = Controller != nullptr ? Controller->Drive(D.Port) : nullptr; OnBoard != nullptr)
    return *OnBoard;
  AtaDriveSpec Spec;
  Spec.Model = D.Model;
  Spec.Serial = D.Serial;
  Spec.EraseTime = D.EraseTime;
  Spec.EnhancedErase = D.EnhancedEraseTime != 0;
  Spec.EnhancedEraseTime = D.EnhancedEraseTime;
  // Seconds to nanoseconds: the default 75 becomes 75,000,000,000, which needs the 64-bit type.
  Spec.EraseNs = D.EraseSeconds * 1000000000ull;
  // Drives are held by pointer, so references returned earlier stay valid when the vector grows.
  mSata.push_back(std::make_unique<AtaDrive>(Spec, std::make_shared<DiskImage>(D.Blocks)));
  return *mSata.back();
}

void BoardDrives::AddNvmeDrive(DxeCore &Core, Storage &Disks, PciEnumeration &Pci,
                               const BoardDevices::NvmeDrive &Nvme) {
  const PciDeviceInfo *Function = nullptr;
  // The function is found by its class code (01/08/02, NVM Express) because its bus number is only
  // assigned by enumeration. The loop does not stop at a match, so the last one found is used.
  for (const PciDeviceInfo &Info : Pci.Devices())
    if (Info.BaseClass == 0x01 && Info.SubClass == 0x08 && Info.Interface == 0x02) Function = &Info;
  if (Function == nullptr) throw std::runtime_error("board drives: the NVMe function was not enumerated");
  NvmeControllerSpec Spec;
  Spec.Model = Nvme.Model;
  Spec.Serial = Nvme.Serial;
  Spec.FormatNs = Nvme.FormatSeconds * 1000000000ull;
  // The same image is handed to the block device below, so controller and disk share one medium.
  Spec.Namespaces[0].Medium = std::make_shared<DiskImage>(Nvme.Blocks);
  // Index 0 here is namespace 1 in the calls below, as NVMe namespace ids start at 1.
  Spec.Namespaces[0].CurrentFormat = Nvme.CurrentFormat;
  mNvme = std::make_unique<NvmeController>(Spec);
  mNvmePass = &InstallNvmePassThru(Core, Function->Handle, *mNvme);
  BlockDeviceOptions Options;
  Options.DevicePath = AppendPath(HandlePath(Core, Function->Handle), NvmeNamespaceNode(1));
  BlockDevice &Disk = Disks.AddDisk(Spec.Namespaces[0].Medium, Options);
  Disks.AttachDiskInfo(Disk.Handle(), {gEfiDiskInfoNvmeInterfaceGuid, mNvme->IdentifyNamespace(1), {}});
  // The NVMe driver names its controller "serial<blanks>-model".
  std::u16string Name;
  std::string Serial = Spec.Serial;
  // Pads or cuts to the 20 characters of the NVMe serial field: "QXN0001234567" has 13, so seven
  // blanks come before the dash.
  Serial.resize(20, ' ');
  for (char C : Serial + "-" + Spec.Model) Name += char16_t(C);
  EFI_HANDLE Driver = InstallControllerNamingDriver(Core, Function->Handle, Name);
  VOID *Interface = nullptr;
  // Opened for the relationship, not the interface: it records the disk as a child of the
  // controller under the naming driver, which lets the driver be found from the disk.
  Core.OpenProtocol(Function->Handle, &gEfiPciIoProtocolGuid, &Interface, Driver, Disk.Handle(),
                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

std::vector<std::string> BoardDrives::SummaryLines() const {
  std::vector<std::string> Lines;
  char Text[200];
  if (mAta != nullptr) {
    for (const auto &D : mAta->Devices) {
      // Frozen is tested first, so a drive that is both frozen and locked shows as "frozen".
      const char *State = D.Drive->Frozen()                                   ? "frozen"
                          : D.Drive->State() == AtaDrive::Security::Locked    ? "locked"
                          : D.Drive->State() == AtaDrive::Security::Unlocked  ? "password set"
                                                                              : "security off";
      std::snprintf(Text, sizeof(Text), "SATA port %u: %s, serial %s (%s)", D.Port, D.Drive->Spec().Model.c_str(),
                    D.Drive->Spec().Serial.c_str(), State);
      Lines.push_back(Text);
    }
  }
  if (mNvme != nullptr) {
    // The format comes from the namespace rather than from the spec the controller was built with.
    std::snprintf(Text, sizeof(Text), "NVMe slot %u: %s, serial %s, namespace 1 LBA format %u", mNvmeSlot,
                  mNvme->Spec().Model.c_str(), mNvme->Spec().Serial.c_str(), mNvme->Namespace(1)->CurrentFormat);
    Lines.push_back(Text);
  }
  if (mAta != nullptr)
    for (const std::string &L : mAta->Trace) Lines.push_back("ATA " + L);
  if (mNvmePass != nullptr)
    for (const std::string &L : mNvmePass->Trace) Lines.push_back("NVMe " + L);
  return Lines;
}

void WriteSecureEraseLogRecord(Machine &M, const BoardDevices &Devices) {
  if (!Devices.SecureEraseLog) return;
  VariableStore &Store = M.variables();
  // An existing record is kept, so a later boot does not wipe a recorded erase.
  if (Store.Find(SECURE_ERASE_LOG_VARIABLE_NAME, gSetupOptionsVariableGuid) != nullptr) return;
  Store.Put(SECURE_ERASE_LOG_VARIABLE_NAME, gSetupOptionsVariableGuid, SECURE_ERASE_LOG_ATTRIBUTES,
            std::vector<uint8_t>(sizeof(SECURE_ERASE_LOG), 0));
}

std::string SecureEraseLogLine(Machine &M) {
  const VariableStore::Entry *E = M.variables().Find(SECURE_ERASE_LOG_VARIABLE_NAME, gSetupOptionsVariableGuid);
  if (E == nullptr) return "SecureEraseLog: none";
  // This must come before the copy, which would otherwise read past the end of a short record.
  if (E->Data.size() < sizeof(SECURE_ERASE_LOG)) return "SecureEraseLog: " + std::to_string(E->Data.size()) + " bytes";
  SECURE_ERASE_LOG Log;
  std::memcpy(&Log, E->Data.data(), sizeof(Log));
  auto Field = [](const CHAR8 *F, size_t N) {
    std::string S;
    // Stops at the field's size as well as at a zero, since a full field may have no terminator;
    // unprintable characters become '?'.
    for (size_t I = 0; I < N && F[I] != 0; I++) S += (F[I] >= 0x20 && F[I] < 0x7F) ? F[I] : '?';
    while (!S.empty() && S.back() == ' ') S.pop_back();
    return S;
  };
  // A freshly made record is all zeros, and its zero status would print as "success", so the empty
  // date is checked first.
  if (Log.Date[0] == 0) return "SecureEraseLog: no erase recorded";
  char Text[200];
  std::snprintf(Text, sizeof(Text), "SecureEraseLog: serial \"%s\", model \"%s\", %s, %s",
                Field(Log.Serial, sizeof(Log.Serial)).c_str(), Field(Log.Model, sizeof(Log.Model)).c_str(),
                Field(Log.Date, sizeof(Log.Date)).c_str(), Log.Status == 0 ? "success" : "failed or interrupted");
  return Text;
}

}  // namespace Host
