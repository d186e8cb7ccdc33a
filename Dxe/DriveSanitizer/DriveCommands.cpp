/** @file
  The drive commands of the secure-erase page: ATA IDENTIFY and the security
  commands through ATA Pass Thru, NVMe Identify Controller and Format NVM
  through NVM Express Pass Thru.
**/
#include "DriveSanitizer.h"

#include <IndustryStandard/Ata.h>
#include <IndustryStandard/Nvme.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DiskInfo.h>

namespace {

// One ATA command with at most one 512-byte block of PIO data. The block is
// pool memory that is wiped before it is freed: it may carry a password.
EFI_STATUS AtaCommand(EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, UINT16 Port, UINT16 PortMultiplierPort,
                      UINT8 Command, EFI_ATA_PASS_THRU_CMD_PROTOCOL Protocol, UINT8 *Data, UINT64 Timeout) {
  // These blocks can live on the stack because PassThru gets no event below: the call blocks until
  // the command has ended.
  EFI_ATA_COMMAND_BLOCK Acb;
  EFI_ATA_STATUS_BLOCK Asb;
  EFI_ATA_PASS_THRU_COMMAND_PACKET Packet;
  ZeroMem(&Acb, sizeof(Acb));
  ZeroMem(&Asb, sizeof(Asb));
  ZeroMem(&Packet, sizeof(Packet));
  Acb.AtaCommand = Command;
  // The port-multiplier port goes into the device register's low nibble; a
  // drive without one (0xFFFF) keeps only what fits in the byte.
  Acb.AtaDeviceHead = (UINT8)(Ata::kDeviceHeadBase | (PortMultiplierPort << 4));
  Packet.Acb = &Acb;
  Packet.Asb = &Asb;
  Packet.Timeout = Timeout;
  Packet.Protocol = Protocol;
  if (Protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN) {
    // The count of one sector and the 512-byte transfer length must agree, since Length announces
    // a byte count and names the sector count register as its carrier.
    Acb.AtaSectorCount = 1;
    Packet.InDataBuffer = Data;
    Packet.InTransferLength = Ata::kSectorBytes;
    Packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  } else if (Protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT) {
    Acb.AtaSectorCount = 1;
    Packet.OutDataBuffer = Data;
    Packet.OutTransferLength = Ata::kSectorBytes;
    Packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  } else {
    // Data is ignored on this path, so the erase-prepare command may pass NULL.
    Packet.Length = EFI_ATA_PASS_THRU_LENGTH_NO_DATA_TRANSFER;
  }
  return AtaPassThru->PassThru(AtaPassThru, Port, PortMultiplierPort, &Packet, NULL);
}

// A password data block: word 0, then the password from byte 2 (at most 32 bytes).
UINT8 *PasswordBlock(UINT16 Word0, CONST CHAR8 *Password, UINTN Length) {
  // The block starts zeroed, so a password shorter than the field is padded with zeros. The caller
  // owns the result and gives it back through FreeBlock.
  UINT8 *Data = (UINT8 *)AllocateZeroPool(Ata::kSectorBytes);
  if (Data == NULL) return NULL;
  // ATA words are stored low byte first: a Word0 of 0x0102 becomes the bytes 02 01.
  Data[0] = (UINT8)Word0;
  Data[1] = (UINT8)(Word0 >> 8);
  // Longer passwords are cut, not refused. Setting and erasing both build their block here, so the
  // drive sees the same cut password both times.
  if (Length > Ata::kPasswordBytes) Length = Ata::kPasswordBytes;
  CopyMem(Data + Ata::kPasswordOffset, Password, Length);
  return Data;
}

// Clears the full sector whatever was used of it. Data must not be NULL; the callers leave with
// EFI_OUT_OF_RESOURCES before they get here.
VOID FreeBlock(UINT8 *Data) {
  ZeroMem(Data, Ata::kSectorBytes);
  FreePool(Data);
}

// Sends one admin command and waits for it, as no event is passed. Commands without data use a
// NULL Buffer and a Length of 0. The namespace goes both into the command and to PassThru, and the
// two must match.
EFI_STATUS NvmeAdmin(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru, UINT8 Opcode, UINT32 NamespaceId, UINT32 Cdw10,
                     VOID *Buffer, UINT32 Length, UINT64 Timeout) {
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  ZeroMem(&Command, sizeof(Command));
  ZeroMem(&Completion, sizeof(Completion));
  ZeroMem(&Packet, sizeof(Packet));
  Command.Cdw0.OpCode = Opcode;
  Command.Nsid = NamespaceId;
  Command.Cdw10 = Cdw10;
  // Only command dword 10 is flagged as valid. A command that needs a further dword must set its
  // flag here too.
  Command.Flags = CDW10_VALID;
  Packet.CommandTimeout = Timeout;
  Packet.TransferBuffer = Buffer;
  Packet.TransferLength = Length;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  return NvmePassThru->PassThru(NvmePassThru, NamespaceId, &Packet, NULL);
}

}  // namespace

// Identify must have room for 512 bytes (256 words). It is written only when the command succeeds,
// so after an error it holds what the caller put there.
EFI_STATUS AtaIdentify(EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, UINT16 Port, UINT16 PortMultiplierPort,
                       UINT16 *Identify) {
  if (AtaPassThru == NULL || Identify == NULL) return EFI_INVALID_PARAMETER;
  UINT8 *Data = (UINT8 *)AllocateZeroPool(Ata::kSectorBytes);
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = AtaCommand(AtaPassThru, Port, PortMultiplierPort, Ata::kIdentifyDevice,
                                 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, Data, ATA_COMMAND_TIMEOUT);
  if (!EFI_ERROR(Status)) CopyMem(Identify, Data, Ata::kSectorBytes);
  FreeBlock(Data);
  return Status;
}

// An empty password is refused here, before any command reaches the drive.
EFI_STATUS AtaSecuritySetPassword(EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                  CONST CHAR8 *Password, UINTN Length) {
  if (AtaPassThru == NULL || Password == NULL || Length == 0) return EFI_INVALID_PARAMETER;
  // Word 0 = 0: the user password, high security.
  UINT8 *Data = PasswordBlock(0, Password, Length);
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = AtaCommand(AtaPassThru, Port, PortMultiplierPort, Ata::kSecuritySetPassword,
                                 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, Data, ATA_COMMAND_TIMEOUT);
  FreeBlock(Data);
  return Status;
}

// Identify must be this drive's own data, because it selects both the erase mode and the timeout.
// Password has to match the one the drive holds.
EFI_STATUS AtaSecurityErase(EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, UINT16 Port, UINT16 PortMultiplierPort,
                            CONST UINT16 *Identify, CONST CHAR8 *Password, UINTN Length) {
  if (AtaPassThru == NULL || Password == NULL || Identify == NULL || Length == 0) return EFI_INVALID_PARAMETER;
  // A drive accepts SECURITY ERASE UNIT only directly after SECURITY ERASE PREPARE, so no other
  // command to this drive may be put between the two.
  EFI_STATUS Status = AtaCommand(AtaPassThru, Port, PortMultiplierPort, Ata::kSecurityErasePrepare,
                                 EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, NULL, ATA_COMMAND_TIMEOUT);
  if (EFI_ERROR(Status)) return Status;
  // AtaEraseTimeUnits makes the same test, which keeps the timeout in step with the mode. If one
  // changes, the other has to follow, or an enhanced erase would run against the normal erase's
  // time.
  const BOOLEAN Enhanced = (Identify[Ata::kSecurityStatusWord] & Ata::kEnhancedEraseSupported) != 0;
  UINT8 *Data = PasswordBlock(Enhanced ? Ata::kEraseEnhanced : 0, Password, Length);
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  Status = AtaCommand(AtaPassThru, Port, PortMultiplierPort, Ata::kSecurityEraseUnit,
                      EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, Data,
                      AtaEraseTimeUnits(Identify) * ATA_ERASE_TIMEOUT_PER_UNIT);
  FreeBlock(Data);
  return Status;
}

// Identify must have room for Nvme::kIdentifyBytes. The namespace is 0 because the data describes
// the controller, not one namespace.
EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru, UINT8 *Identify) {
  if (NvmePassThru == NULL || Identify == NULL) return EFI_INVALID_PARAMETER;
  return NvmeAdmin(NvmePassThru, Nvme::kAdminIdentify, 0, Nvme::kIdentifyController, Identify, Nvme::kIdentifyBytes,
                   NVME_IDENTIFY_TIMEOUT);
}

EFI_STATUS NvmeFormatNvm(EFI_HANDLE ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru,
                         UINT32 NamespaceId, UINT64 Timeout) {
  if (NvmePassThru == NULL) return EFI_INVALID_PARAMETER;
  // Formatting also sets the LBA format, so the current one is read back first: a namespace on
  // format 1 stays on format 1. If the lookup finds nothing, format 0 is used.
  const UINT32 Cdw10 = (GetCurrentLbaFormat(ControllerHandle) & Nvme::kFormatLbafMask) | Nvme::kFormatSesUserData;
  return NvmeAdmin(NvmePassThru, Nvme::kAdminFormatNvm, NamespaceId, Cdw10, NULL, 0, Timeout);
}

// Searches the disk-info handles for the first NVMe disk whose device path leads to
// ControllerHandle and takes the format from its identify data. A result of 0 can mean format 0 or
// that no disk answered.
UINT8 GetCurrentLbaFormat(EFI_HANDLE ControllerHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDiskInfoProtocolGuid, NULL, &Count, &Handles))) return 0;
  UINT8 Format = 0;
  UINT8 *Identify = (UINT8 *)AllocateZeroPool(Nvme::kIdentifyBytes);
  // A failed allocation skips the loop, so the result is 0 and the handle buffer is still freed.
  for (UINTN Index = 0; Identify != NULL && Index < Count; Index++) {
    EFI_DISK_INFO_PROTOCOL *DiskInfo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDiskInfoProtocolGuid, (VOID **)&DiskInfo))) continue;
    // Identify data has the NVMe layout only for this interface; an ATA disk's data would be
    // misread at the FLBAS offset.
    if (!CompareGuid(&DiskInfo->Interface, &gEfiDiskInfoNvmeInterfaceGuid)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    EFI_HANDLE Controller = NULL;
    if (Path == NULL ||
        EFI_ERROR(gBS->LocateDevicePath(&gEfiNvmExpressPassThruProtocolGuid, &Path, &Controller)) ||
        Controller != ControllerHandle)
      continue;
    // Identify takes the buffer size in and gives the size out, so it has to be set again for each
    // disk.
    UINT32 Size = Nvme::kIdentifyBytes;
    // An answer that ends before the FLBAS byte is skipped, as that byte would not come from this
    // disk.
    if (EFI_ERROR(DiskInfo->Identify(DiskInfo, Identify, &Size)) || Size <= Nvme::kFlbasOffset) continue;
    Format = Identify[Nvme::kFlbasOffset] & Nvme::kFlbasFormatMask;
    break;
  }
  if (Identify != NULL) FreePool(Identify);
  FreePool(Handles);
  return Format;
}

// Identify is the controller data from NvmeIdentifyController. The 16-bit field is read unaligned
// because the buffer is only known as bytes.
BOOLEAN NvmeFormatSupported(CONST UINT8 *Identify) {
  return (ReadUnaligned16((CONST UINT16 *)(Identify + Nvme::kOacsOffset)) & Nvme::kOacsFormatNvm) != 0;
}

// Copies the fixed-width fields as they are: no terminator is added and the padding stays, so the
// results are not C strings.
VOID NvmeDriveText(CONST UINT8 *Identify, CHAR8 *Model, CHAR8 *Serial) {
  CopyMem(Model, Identify + Nvme::kModelOffset, Nvme::kModelBytes);
  CopyMem(Serial, Identify + Nvme::kSerialOffset, Nvme::kSerialBytes);
}
