/** @file
  ATA Pass Thru and NVM Express Pass Thru over the drive models.
**/
#include "DrivePassThru.h"

#include <Machine.h>
#include <HostMachine.h>
#include <IndustryStandard/Ata.h>
#include <IndustryStandard/Nvme.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>

namespace Host {

namespace {

std::list<std::unique_ptr<AtaPassThruStandIn>> gAta;
std::list<std::unique_ptr<NvmePassThruStandIn>> gNvme;

const char *AtaCommandName(uint8_t Command) {
  switch (Command) {
    case Ata::kIdentifyDevice: return "IDENTIFY DEVICE";
    case Ata::kSecuritySetPassword: return "SECURITY SET PASSWORD";
    case Ata::kSecurityUnlock: return "SECURITY UNLOCK";
    case Ata::kSecurityErasePrepare: return "SECURITY ERASE PREPARE";
    case Ata::kSecurityEraseUnit: return "SECURITY ERASE UNIT";
    case Ata::kSecurityFreezeLock: return "SECURITY FREEZE LOCK";
    case Ata::kSecurityDisablePassword: return "SECURITY DISABLE PASSWORD";
    default: return "command";
  }
}

std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return "ok";
    case EFI_DEVICE_ERROR: return "device error";
    case EFI_TIMEOUT: return "time-out";
    case EFI_INVALID_PARAMETER: return "invalid parameter";
    default: {
      char Text[32];
      std::snprintf(Text, sizeof(Text), "status 0x%llx", (unsigned long long)Status);
      return Text;
    }
  }
}

// Lets the clock run while the drive is busy: EFI_SUCCESS when it finished
// within the time-out (100 ns units, 0 for ever), EFI_TIMEOUT otherwise.
EFI_STATUS WaitBusy(uint64_t BusyNs, uint64_t Timeout, uint64_t StepNs,
                    const std::function<void(uint64_t)> &WhileBusy) {
  if (BusyNs == 0) return EFI_SUCCESS;
  // The time-out is turned into nanoseconds: 1,500,000 becomes 150,000,000 ns. With 100 ms steps,
  // a drive busy for 250 ms then gets steps of 100 and 50 ms and the result is EFI_TIMEOUT.
  const uint64_t LimitNs = Timeout == 0 ? UINT64_MAX : Timeout * 100;
  const uint64_t WaitNs = std::min(BusyNs, LimitNs);
  Clock &Clk = Machine::Get().clock();
  uint64_t Elapsed = 0;
  while (Elapsed < WaitNs) {
    // A StepNs of 0 means one single step; used as it stands it would never move Elapsed. The
    // second bound shortens the last step, so the clock stops exactly at WaitNs.
    uint64_t Step = std::min(StepNs == 0 ? WaitNs : StepNs, WaitNs - Elapsed);
    Clk.Advance(Step);
    Elapsed += Step;
    if (WhileBusy) WhileBusy(Elapsed);
  }
  return BusyNs > LimitNs ? EFI_TIMEOUT : EFI_SUCCESS;
}

// The password of a security command's data (bytes 2-33, up to the first
// NUL): every pool block that holds it now is marked secret.
void MarkPasswordCopies(DxeCore &Core, const uint8_t *Data, size_t Length) {
  // Shorter data cannot hold the whole password field, and reading it would run past the buffer.
  if (Data == nullptr || Length < Ata::kPasswordOffset + Ata::kPasswordBytes) return;
  const uint8_t *Password = Data + Ata::kPasswordOffset;
  size_t Chars = 0;
  while (Chars < Ata::kPasswordBytes && Password[Chars] != 0) Chars++;
  // An empty pattern matches at the start of any block, so without this return every pool block
  // would become secret.
  if (Chars == 0) return;
  for (const auto &[Address, Allocation] : Core.LiveAllocations()) {
    if (Allocation.Pages) continue;
    const uint8_t *Block = reinterpret_cast<const uint8_t *>(Address);
    // A command buffer that starts a pool block needs no search. One that lies inside a larger
    // block is found by the search below, like any other copy.
    if (Block == Data) {
      Core.MarkSecret(Block, Allocation.Size);
      continue;
    }
    if (std::search(Block, Block + Allocation.Size, Password, Password + Chars) != Block + Allocation.Size)
      Core.MarkSecret(Block, Allocation.Size);
  }
}

// The cast holds only while Protocol is the first member of AtaPassThruStandIn.
AtaPassThruStandIn *AtaOf(EFI_ATA_PASS_THRU_PROTOCOL *This) { return reinterpret_cast<AtaPassThruStandIn *>(This); }

// Runs one ATA command to its end before returning, also when an Event is passed. A rejected
// packet returns before the drive is touched and leaves the status block and the trace as they
// were.
EFI_STATUS EFIAPI AtaPassThru(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort,
                              EFI_ATA_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  if (This == nullptr || Packet == nullptr || Packet->Acb == nullptr || Packet->Asb == nullptr)
    return EFI_INVALID_PARAMETER;
  AtaPassThruStandIn &S = *AtaOf(This);
  AtaDrive *Drive = S.Find(Port, PortMultiplierPort);
  if (Drive == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_ATA_COMMAND_BLOCK &Acb = *Packet->Acb;
  AtaTaskFile Tf;
  Tf.Command = Acb.AtaCommand;
  Tf.Features = Acb.AtaFeatures;
  // The Exp byte is the high half: count 0x01 with Exp 0x02 gives 0x0201.
  Tf.SectorCount = uint16_t(Acb.AtaSectorCount | Acb.AtaSectorCountExp << 8);
  Tf.Lba = uint64_t(Acb.AtaSectorNumber) | uint64_t(Acb.AtaCylinderLow) << 8 | uint64_t(Acb.AtaCylinderHigh) << 16;
  Tf.Device = Acb.AtaDeviceHead;
  // Any other protocol value runs as a command without data: both pointers stay null and both
  // lengths given to the drive are 0.
  const bool Out = Packet->Protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;
  const bool In = Packet->Protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
  const uint8_t *DataOut = Out ? static_cast<const uint8_t *>(Packet->OutDataBuffer) : nullptr;
  uint8_t *DataIn = In ? static_cast<uint8_t *>(Packet->InDataBuffer) : nullptr;
  if ((Out && DataOut == nullptr) || (In && DataIn == nullptr)) return EFI_INVALID_PARAMETER;
  // Done for each data-out command, whatever its opcode, and ahead of Execute, so the copies are
  // marked even if the drive refuses the command.
  if (Out && S.Core != nullptr) MarkPasswordCopies(*S.Core, DataOut, Packet->OutTransferLength);

  AtaOutcome R = Drive->Execute(Tf, DataOut, Out ? Packet->OutTransferLength : 0, DataIn,
                                In ? Packet->InTransferLength : 0);
  // The model has already given its answer here. A refused command takes no virtual time; an
  // accepted one may still end in EFI_TIMEOUT, with the drive's registers reported all the same.
  EFI_STATUS Status = R.Failed() ? EFI_DEVICE_ERROR : WaitBusy(R.BusyNs, Packet->Timeout, S.StepNs, S.WhileBusy);
  std::memset(Packet->Asb, 0, sizeof(*Packet->Asb));
  Packet->Asb->AtaStatus = R.Status;
  Packet->Asb->AtaError = R.Error;
  Packet->Asb->AtaDeviceHead = Acb.AtaDeviceHead;

  char Line[200];
  std::snprintf(Line, sizeof(Line), "port %u:%u %s (0x%02X)", Port, PortMultiplierPort, AtaCommandName(Tf.Command),
                Tf.Command);
  std::string Text = Line;
  // Word 0 is little-endian, so bytes 01 00 print as 0x0001. The password starts at byte 2, so the
  // trace must stop at this word.
  if (Out && Packet->OutTransferLength >= 2) {
    std::snprintf(Line, sizeof(Line), ", data word 0 = 0x%04X", DataOut[0] | DataOut[1] << 8);
    Text += Line;
  }
  std::snprintf(Line, sizeof(Line), ", time-out %llu: %s", (unsigned long long)Packet->Timeout,
                StatusName(Status).c_str());
  Text += Line;
  S.Trace.push_back(Text);
  HostTraceNote(("ATA " + Text).c_str());
  (void)Event;
  return Status;
}

// Walks the ports one call at a time: 0xFFFF asks for the first, a known port for the one after
// it. With drives on ports 0, 2 and 2, successive calls give 0, 2 and then EFI_NOT_FOUND.
EFI_STATUS EFIAPI AtaGetNextPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 *Port) {
  if (This == nullptr || Port == nullptr) return EFI_INVALID_PARAMETER;
  const AtaPassThruStandIn &S = *AtaOf(This);
  std::vector<uint16_t> Ports;
  // A port with several drives must be listed once; otherwise the search below would stop at its
  // first copy and return the same port again without end.
  for (const auto &D : S.Devices)
    if (std::find(Ports.begin(), Ports.end(), D.Port) == Ports.end()) Ports.push_back(D.Port);
  if (*Port == 0xFFFF) {
    if (Ports.empty()) return EFI_NOT_FOUND;
    *Port = Ports.front();
    return EFI_SUCCESS;
  }
  auto It = std::find(Ports.begin(), Ports.end(), *Port);
  if (It == Ports.end()) return EFI_INVALID_PARAMETER;
  if (++It == Ports.end()) return EFI_NOT_FOUND;
  *Port = *It;
  return EFI_SUCCESS;
}

// The same walk within one port, over its port-multiplier numbers in the order AddDrive keeps. A
// port without drives gives EFI_INVALID_PARAMETER, not EFI_NOT_FOUND.
EFI_STATUS EFIAPI AtaGetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 *PortMultiplierPort) {
  if (This == nullptr || PortMultiplierPort == nullptr) return EFI_INVALID_PARAMETER;
  const AtaPassThruStandIn &S = *AtaOf(This);
  std::vector<uint16_t> Pmps;
  for (const auto &D : S.Devices)
    if (D.Port == Port) Pmps.push_back(D.PortMultiplierPort);
  if (Pmps.empty()) return EFI_INVALID_PARAMETER;
  if (*PortMultiplierPort == 0xFFFF) {
    *PortMultiplierPort = Pmps.front();
    return EFI_SUCCESS;
  }
  auto It = std::find(Pmps.begin(), Pmps.end(), *PortMultiplierPort);
  if (It == Pmps.end()) return EFI_INVALID_PARAMETER;
  if (++It == Pmps.end()) return EFI_NOT_FOUND;
  *PortMultiplierPort = *It;
  return EFI_SUCCESS;
}

// The copy is made in the DXE core's pool because it passes to the caller, who frees it there. On
// failure *Path is unchanged.
EFI_STATUS PoolPath(DxeCore &Core, const std::vector<uint8_t> &Bytes, EFI_DEVICE_PATH_PROTOCOL **Path) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Core.AllocatePool(EfiBootServicesData, Bytes.size(), &Buffer))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
  return EFI_SUCCESS;
}

// Node comes in by value, so the append changes a copy. The four bytes are the UEFI node that ends
// an entire device path.
std::vector<uint8_t> WithEnd(std::vector<uint8_t> Node) {
  const uint8_t End[4] = {0x7F, 0xFF, 4, 0};
  Node.insert(Node.end(), End, End + 4);
  return Node;
}

EFI_STATUS EFIAPI AtaBuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort,
                                     EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (This == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  AtaPassThruStandIn &S = *AtaOf(This);
  if (S.Find(Port, PortMultiplierPort) == nullptr) return EFI_NOT_FOUND;
  return PoolPath(*S.Core, WithEnd(SataNode(Port, PortMultiplierPort)), DevicePath);
}

// The inverse of AtaBuildDevicePath. Only the first node is looked at, so the path must start at
// the SATA node, past the controller's part.
EFI_STATUS EFIAPI AtaGetDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 *Port,
                               UINT16 *PortMultiplierPort) {
  if (This == nullptr || DevicePath == nullptr || Port == nullptr || PortMultiplierPort == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *Node = reinterpret_cast<const uint8_t *>(DevicePath);
  if (Node[0] != MESSAGING_DEVICE_PATH || Node[1] != MSG_SATA_DP) return EFI_UNSUPPORTED;
  *Port = uint16_t(Node[4] | Node[5] << 8);
  *PortMultiplierPort = uint16_t(Node[6] | Node[7] << 8);
  return AtaOf(This)->Find(*Port, *PortMultiplierPort) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AtaResetPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16) {
  return This != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI AtaResetDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16, UINT16) {
  return This != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---- NVMe -----------------------------------------------------------------------------------------
NvmePassThruStandIn *NvmeOf(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) {
  return reinterpret_cast<NvmePassThruStandIn *>(This);
}

EFI_STATUS EFIAPI NvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  if (This == nullptr || Packet == nullptr || Packet->NvmeCmd == nullptr || Packet->NvmeCompletion == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Packet->QueueType != NVME_ADMIN_QUEUE) return EFI_UNSUPPORTED;
  NvmePassThruStandIn &S = *NvmeOf(This);
  const EFI_NVM_EXPRESS_COMMAND &Cmd = *Packet->NvmeCmd;
  NvmeAdminCommand C;
  C.Opcode = uint8_t(Cmd.Cdw0.OpCode);
  C.Nsid = NamespaceId;
  // A command dword counts only when its valid flag is set; otherwise the model gets 0 and not
  // whatever the caller left in the field.
  C.Cdw10 = (Cmd.Flags & CDW10_VALID) != 0 ? Cmd.Cdw10 : 0;
  C.Cdw11 = (Cmd.Flags & CDW11_VALID) != 0 ? Cmd.Cdw11 : 0;
  NvmeOutcome R = S.Model->Admin(C, static_cast<uint8_t *>(Packet->TransferBuffer),
                                 Packet->TransferBuffer != nullptr ? Packet->TransferLength : 0);
  EFI_STATUS Status = R.Status != 0 ? EFI_DEVICE_ERROR
                                    : WaitBusy(R.BusyNs, Packet->CommandTimeout, S.StepNs, S.WhileBusy);
  std::memset(Packet->NvmeCompletion, 0, sizeof(*Packet->NvmeCompletion));
  // In DW3 the status field sits above the command identifier and the phase tag, hence the shift.
  Packet->NvmeCompletion->DW3 = R.Status << Nvme::kStatusShift;
  char Line[160];
  std::snprintf(Line, sizeof(Line), "namespace %u opcode 0x%02X CDW10 0x%X, time-out %llu: %s", NamespaceId, C.Opcode,
                C.Cdw10, (unsigned long long)Packet->CommandTimeout, StatusName(Status).c_str());
  S.Trace.push_back(Line);
  HostTraceNote((std::string("NVMe ") + Line).c_str());
  (void)Event;
  return Status;
}

// With namespaces 1 and 3, 0xFFFFFFFF gives 1, then 1 gives 3, and 3 gives EFI_NOT_FOUND. Passing
// 2 matches nothing and gives EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI NvmeGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  if (This == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  const auto &Namespaces = NvmeOf(This)->Model->Spec().Namespaces;
  if (*NamespaceId == 0xFFFFFFFF) {
    if (Namespaces.empty()) return EFI_NOT_FOUND;
    *NamespaceId = Namespaces.front().Id;
    return EFI_SUCCESS;
  }
  for (size_t I = 0; I < Namespaces.size(); I++) {
    if (Namespaces[I].Id != *NamespaceId) continue;
    if (I + 1 == Namespaces.size()) return EFI_NOT_FOUND;
    *NamespaceId = Namespaces[I + 1].Id;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI NvmeBuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                      EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (This == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  NvmePassThruStandIn &S = *NvmeOf(This);
  if (S.Model->Namespace(NamespaceId) == nullptr) return EFI_NOT_FOUND;
  return PoolPath(*S.Core, WithEnd(NvmeNamespaceNode(NamespaceId)), DevicePath);
}

EFI_STATUS EFIAPI NvmeGetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   UINT32 *NamespaceId) {
  if (This == nullptr || DevicePath == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  auto *Node = reinterpret_cast<const uint8_t *>(DevicePath);
  if (Node[0] != MESSAGING_DEVICE_PATH || Node[1] != MSG_NVME_NAMESPACE_DP || (Node[2] | Node[3] << 8) < 16)
    return EFI_UNSUPPORTED;
  UINT32 Id;
  // Copied as bytes because a device path need not be aligned for a UINT32.
  std::memcpy(&Id, Node + 4, 4);
  if (NvmeOf(This)->Model->Namespace(Id) == nullptr) return EFI_NOT_FOUND;
  *NamespaceId = Id;
  return EFI_SUCCESS;
}

}  // namespace

void AtaPassThruStandIn::AddDrive(uint16_t Port, uint16_t PortMultiplierPort, AtaDrive &Drive) {
  // Only the drive's address is kept, so the drive must outlive its entry here.
  Device D{Port, PortMultiplierPort, &Drive};
  auto It = std::find_if(Devices.begin(), Devices.end(), [&](const Device &E) {
    // Adding 1 in 16 bits turns 0xFFFF (no port multiplier) into 0, so such a drive sorts ahead of
    // multiplier port 0, which becomes 1. Entries with equal numbers keep the order they were
    // added in.
    return E.Port > Port || (E.Port == Port && uint16_t(E.PortMultiplierPort + 1) > uint16_t(PortMultiplierPort + 1));
  });
  Devices.insert(It, D);
}

AtaDrive *AtaPassThruStandIn::Find(uint16_t Port, uint16_t PortMultiplierPort) const {
  for (const Device &D : Devices)
    if (D.Port == Port && D.PortMultiplierPort == PortMultiplierPort) return D.Drive;
  return nullptr;
}

// Numbers go low byte first: port 2 without a multiplier gives 02 00 FF FF. The last two bytes are
// the logical unit, 0.
std::vector<uint8_t> SataNode(uint16_t Port, uint16_t PortMultiplierPort) {
  return {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 0, uint8_t(Port), uint8_t(Port >> 8), uint8_t(PortMultiplierPort),
          uint8_t(PortMultiplierPort >> 8), 0, 0};
}

std::vector<uint8_t> NvmeNamespaceNode(uint32_t NamespaceId) {
  std::vector<uint8_t> Node = {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, 16, 0};
  // Low byte first: 0x01020304 is stored as 04 03 02 01. The resize then pads the 8 bytes so far
  // to the length the header declares.
  for (int I = 0; I < 4; I++) Node.push_back(uint8_t(NamespaceId >> (8 * I)));
  Node.resize(16, 0);
  return Node;
}

AtaPassThruStandIn &InstallAtaPassThru(DxeCore &Core, EFI_HANDLE Controller, std::vector<uint8_t> ControllerPath) {
  auto S = std::make_unique<AtaPassThruStandIn>();
  S->Core = &Core;
  S->Controller = Controller;
  S->ControllerPath = std::move(ControllerPath);
  S->Mode.Attributes = EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL;
  S->Mode.IoAlign = 0;
  S->Protocol = {&S->Mode,         AtaPassThru,  AtaGetNextPort, AtaGetNextDevice, AtaBuildDevicePath,
                 AtaGetDevice,     AtaResetPort, AtaResetDevice};
  // The install call takes the handle by address and may set it, as it does for a null handle, so
  // the result is stored back afterwards.
  EFI_HANDLE Handle = Controller;
  if (EFI_ERROR(Core.InstallProtocolInterface(&Handle, &gEfiAtaPassThruProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &S->Protocol)))
    throw std::runtime_error("ATA pass-thru stand-in: install failed");
  S->Controller = Handle;
  gAta.push_back(std::move(S));
  return *gAta.back();
}

NvmePassThruStandIn &InstallNvmePassThru(DxeCore &Core, EFI_HANDLE Controller, NvmeController &Model) {
  auto S = std::make_unique<NvmePassThruStandIn>();
  S->Core = &Core;
  S->Model = &Model;
  S->Mode.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  S->Mode.NvmeVersion = 0x00010300;
  S->Protocol = {&S->Mode, NvmePassThru, NvmeGetNextNamespace, NvmeBuildDevicePath, NvmeGetNamespace};
  EFI_HANDLE Handle = Controller;
  if (EFI_ERROR(Core.InstallProtocolInterface(&Handle, &gEfiNvmExpressPassThruProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &S->Protocol)))
    throw std::runtime_error("NVMe pass-thru stand-in: install failed");
  S->Controller = Handle;
  gNvme.push_back(std::move(S));
  return *gNvme.back();
}

void ResetDrivePassThruStandIns() {
  gAta.clear();
  gNvme.clear();
}

}  // namespace Host
