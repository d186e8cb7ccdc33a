/** @file
  The platform's drive-password driver and the resume code's unlock SMI
  (see DrivePasswordStandIn.h).
**/
#include "DrivePasswordStandIn.h"

#include <Devices/Storage/AhciController.h>
#include <Guid/DrivePasswordS3.h>
#include <IndustryStandard/Ata.h>
#include <Machine.h>
#include <Protocol/QxSmmLockBox.h>
#include <Reporters.h>
#include <Protocol/SmmCommunication.h>
#include <Register/AddressMap.h>
#include <SmmCore.h>

#include <cstdio>
#include <cstring>

namespace Host {

namespace {

// Prepares the board's SATA drives at boot, hands the list of password-protected ones to an SMM
// handler, and on resume raises the SMI that unlocks them. SendDrivePasswordList leaves its report
// in BootLines(), AddDriveRestoreList appends to it, and the summary section takes the lines out
// and empties it. AddDriveRestoreList therefore has an effect only after a list was sent and
// before the summary is written. The resume path is separate: RaiseDriveUnlockSmi sends a message
// without data and reports into the caller's vector.
constexpr PciFunction kSata{0, 23, 0};

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// A pool block that holds a password: marked secret, wiped before it is freed.
struct SecretBlock {
  DxeCore &Core;
  UINT8 *Bytes = nullptr;
  UINTN Size;
  SecretBlock(DxeCore &C, UINTN S) : Core(C), Size(S) {
    VOID *Memory = nullptr;
    // On failure Bytes stays null, which users of the block must check; the destructor then does
    // nothing.
    if (EFI_ERROR(Core.AllocatePool(EfiBootServicesData, Size, &Memory))) return;
    Bytes = static_cast<UINT8 *>(Memory);
    std::memset(Bytes, 0, Size);
    Core.MarkSecret(Bytes, Size);
  }
  ~SecretBlock() {
    if (Bytes == nullptr) return;
    // The volatile writes cannot be dropped as dead stores, which plain writes just before a free
    // could be.
    volatile UINT8 *Wipe = Bytes;
    for (UINTN K = 0; K < Size; K++) Wipe[K] = 0;
    Core.FreePool(Bytes);
  }
};

// The platform's PCI code gives the controller its register window.
void PlaceAbar(Router &Bus) {
  // Offset 0x24 is BAR 5, the AHCI register base. The low four bits are flags, so they are masked
  // off, and an address already assigned is kept.
  if ((Bus.PciRead(kSata, 0x24, 4) & 0xFFFFFFF0u) == 0) Bus.PciWrite(kSata, 0x24, 4, AddressMap::kPchSataAbar);
  // Sets memory decoding (bit 1) and bus mastering (bit 2) in the PCI command register and keeps
  // its other bits.
  Bus.PciWrite(kSata, 0x04, 2, Bus.PciRead(kSata, 0x04, 2) | 0x6);
}

// Gives the restored byte as 0 to 255, or -1 when there is no SMM core, no lock box protocol or no
// successful restore, so a stored 0 differs from nothing stored.
int LockBoxByte() {
  if (!SmmCore::Exists()) return -1;
  SmmCore &Smm = SmmCore::Get();
  auto *Store = static_cast<QX_SMM_LOCK_BOX_PROTOCOL *>(Smm.FindProtocol(gQxSmmLockBoxProtocolGuid));
  if (Store == nullptr) return -1;
  UINT8 Byte = 0;
  UINTN Length = sizeof Byte;
  RETURN_STATUS Status = RETURN_NOT_FOUND;
  Smm.RunInsideSmi([&] { Status = Store->Restore(Store, &gDrivePasswordS3ListLockBoxGuid, &Byte, &Length); });
  return Status == RETURN_SUCCESS ? Byte : -1;
}

// This boot's lines, until its summary shows them.
std::vector<std::string> &BootLines() {
  static std::vector<std::string> Lines;
  return Lines;
}

// Works in a fixed order: register window, unlock, freeze, then the message. Without a controller
// or an SMM core it returns no lines, and the summary section stays out.
std::vector<std::string> SendList(DxeCore &Core, const BoardDevices &Devices) {
  std::vector<std::string> Lines;
  AhciController *Controller = AhciController::Installed();
  if (Controller == nullptr || !SmmCore::Exists()) return Lines;
  Router &Bus = Machine::Get().router();
  PlaceAbar(Bus);
  std::vector<const BoardDevices::SataDrive *> Protected;
  for (const BoardDevices::SataDrive &D : Devices.SataDrives) {
    AtaDrive *Drive = Controller->Drive(D.Port);
    if (Drive == nullptr) continue;
    if (!D.UserPassword.empty()) {
      Protected.push_back(&D);
      // The boot's unlock with the board's password.
      if (Drive->State() == AtaDrive::Security::Locked) {
        // The block starts zeroed: word 0 as 0 selects the user password, and a password shorter
        // than the field is padded with zeros. A longer one is cut to the field.
        SecretBlock Data(Core, Ata::kSectorBytes);
        if (Data.Bytes != nullptr) {
          std::memcpy(Data.Bytes + Ata::kPasswordOffset, D.UserPassword.data(),
                      std::min<size_t>(D.UserPassword.size(), Ata::kPasswordBytes));
          AtaTaskFile Task;
          Task.Command = Ata::kSecurityUnlock;
          Task.SectorCount = 1;
          Task.Device = Ata::kDeviceHeadBase;
          AtaOutcome Outcome = Drive->Execute(Task, Data.Bytes, Data.Size, nullptr, 0);
          Lines.push_back("SATA port " + std::to_string(D.Port) + ": unlocked at boot with the board's password: " +
                          (Outcome.Failed() ? "refused" : "ok"));
        }
      }
    }
    // Must follow the unlock, since a frozen drive refuses security commands until it is reset.
    if (D.Frozen) Drive->Freeze();
  }

  // The message: the list (secret), an empty bridge block, through SMM communication.
  const UINTN ListBytes = Protected.size() * sizeof(DRIVE_PASSWORD_S3_DEVICE);
  // An empty list still gets one byte, so a null pointer means only that the pool ran out. The
  // size sent in the message remains 0.
  SecretBlock List(Core, ListBytes == 0 ? 1 : ListBytes);
  SecretBlock Bridges(Core, DRIVE_PASSWORD_S3_BRIDGE_BLOCK_SIZE);
  const UINTN CommBytes = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(DRIVE_PASSWORD_S3_COMM);
  SecretBlock Comm(Core, CommBytes);
  if (List.Bytes == nullptr || Bridges.Bytes == nullptr || Comm.Bytes == nullptr) {
    Lines.push_back("drive-password list: out of pool");
    return Lines;
  }
  for (size_t K = 0; K < Protected.size(); K++) {
    DRIVE_PASSWORD_S3_DEVICE Record{};
    Record.Bus = kSata.Bus;
    Record.Device = kSata.Device;
    Record.Function = kSata.Function;
    Record.Port = Protected[K]->Port;
    Record.PortMultiplierPort = DRIVE_PASSWORD_S3_NO_PORT_MULTIPLIER;
    std::memcpy(Record.Password, Protected[K]->UserPassword.data(),
                std::min<size_t>(Protected[K]->UserPassword.size(), sizeof Record.Password));
    std::memcpy(List.Bytes + K * sizeof Record, &Record, sizeof Record);
    // The record on the stack is a further copy of the password, so it is wiped as soon as it is
    // in the list.
    volatile UINT8 *Wipe = Record.Password;
    for (size_t B = 0; B < sizeof Record.Password; B++) Wipe[B] = 0;
  }
  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Comm.Bytes);
  Header->HeaderGuid = gDrivePasswordS3SmmCommGuid;
  Header->MessageLength = sizeof(DRIVE_PASSWORD_S3_COMM);
  DRIVE_PASSWORD_S3_COMM Message{};
  // The message carries addresses, not the records themselves, so List and Bridges must live until
  // Communicate returns. Their destructors wipe them when this function ends.
  Message.DeviceList = uintptr_t(List.Bytes);
  Message.DeviceListSize = ListBytes;
  Message.BridgeList = uintptr_t(Bridges.Bytes);
  Message.BridgeCount = 0;
  std::memcpy(Header->Data, &Message, sizeof Message);
  EFI_STATUS Sent = SmmCore::Get().Communicate(Header, nullptr);
  // The handler answers in the same buffer, so the message is read back for its Status.
  std::memcpy(&Message, Header->Data, sizeof Message);
  std::string Ports;
  for (const BoardDevices::SataDrive *D : Protected) Ports += (Ports.empty() ? "" : ", ") + std::to_string(D->Port);
  Lines.push_back("drive-password list sent: " + std::to_string(Protected.size()) + " drive(s) (SATA port " +
                  (Ports.empty() ? "none" : Ports) + " on 00:17.0, user password), 0 bridges: " +
                  (EFI_ERROR(Sent) ? "not delivered " + Hex(Sent) : "status " + Hex(Message.Status)));
  const int Box = LockBoxByte();
  Lines.push_back("lock box gDrivePasswordS3ListLockBoxGuid: " + (Box < 0 ? std::string("none") : std::to_string(Box)));
  return Lines;
}

// Finds the first ready-to-boot SMI at or after From, then lists the PCI configuration reads
// traced up to the next SMI.
std::string RestoreListLine(size_t From) {
  const std::vector<TraceEvent> &Events = Machine::Get().trace().Events();
  size_t K = From;
  while (K < Events.size() && !(Events[K].Kind == TraceKind::Smi && Events[K].Text.rfind("ready-to-boot", 0) == 0)) K++;
  if (K == Events.size()) return "restore list at SmmReadyToBoot: not in the trace";
  std::string Registers;
  size_t Count = 0;
  bool Cf8 = false;
  // Steps past the ready-to-boot event first; being an SMI itself, it would end the loop at once.
  for (K++; K < Events.size() && Events[K].Kind != TraceKind::Smi; K++) {
    const TraceEvent &E = Events[K];
    // Follows the enable bit (bit 31) of the last write to the configuration address port. PCI
    // reads count only while it is set.
    if (E.Kind == TraceKind::Io && E.Address == AddressMap::kPciConfigAddressPort && E.Write) Cf8 = (E.Value & 0x80000000u) != 0;
    if (E.Kind != TraceKind::Pci || E.Write || !Cf8) continue;
    // The address holds the register in its low 12 bits and bus, device and function above.
    // 0xB8010 gives key 0xB8, so a 4-byte read prints as 00:17.0 010/32.
    const uint32_t Key = uint32_t(E.Address >> 12);
    char Text[40];
    std::snprintf(Text, sizeof Text, " %02x:%02x.%x %03x/%u", Key >> 8, (Key >> 3) & 0x1F, Key & 7,
                  unsigned(E.Address & 0xFFF), unsigned(E.Width) * 8);
    Registers += Text;
    Count++;
  }
  return "restore list at SmmReadyToBoot: " + std::to_string(Count) + " registers:" + Registers;
}

}  // namespace

void SendDrivePasswordList(DxeCore &Core, const BoardDevices &Devices) {
  BootLines() = SendList(Core, Devices);
  // Shown once, at the end of this boot's DXE phase.
  MachineReporters().AddSection(SummaryOrder::kDrivePassword, "drive password", [](SummaryWriter &Out) {
    // Taking the lines out and clearing the rest keeps them from showing again in a later summary.
    const std::vector<std::string> Lines = std::move(BootLines());
    BootLines().clear();
    if (Lines.empty()) return;
    Out.Line("  drive password:");
    for (const std::string &Line : Lines) Out.Line("    " + Line);
  });
}

void AddDriveRestoreList(size_t From) {
  // Lines still waiting are the sign that a list was handled at this boot; with none, nothing is
  // added.
  if (!BootLines().empty()) BootLines().push_back(RestoreListLine(From));
}

void RaiseDriveUnlockSmi(std::vector<std::string> &Lines) {
  AhciController *Controller = AhciController::Installed();
  if (Controller == nullptr || !SmmCore::Exists()) return;
  Machine &M = Machine::Get();
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(M.arena().Main().AllocatePool(sizeof(EFI_SMM_COMMUNICATE_HEADER)));
  if (Header == nullptr) return;
  Header->HeaderGuid = gDriveUnlockOnResumeSmiGuid;
  Header->MessageLength = 0;
  HostTraceNote("resume: drive unlock SMI");
  EFI_STATUS Status = SmmCore::Get().Communicate(Header, nullptr);
  M.arena().Main().FreePool(Header);
  Lines.push_back(std::string("drive unlock SMI: ") + (EFI_ERROR(Status) ? "no handler" : "handled"));
  // AHCI allows at most 32 ports. Drives without a user password are skipped, as the unlock does
  // not concern them.
  for (uint32_t Port = 0; Port < 32; Port++) {
    AtaDrive *Drive = Controller->Drive(Port);
    if (Drive == nullptr || !Drive->HasUserPassword()) continue;
    const bool Reads = Drive->MediaAccess() == EFI_SUCCESS;
    std::string Line = "SATA port " + std::to_string(Port) + ": " +
                       (Drive->State() == AtaDrive::Security::Locked ? "locked" : "unlocked") + ", the medium " +
                       (Reads ? "reads" : "refuses reads");
    HostTraceNote(("resume: " + Line).c_str());
    Lines.push_back(Line);
  }
}

}  // namespace Host
