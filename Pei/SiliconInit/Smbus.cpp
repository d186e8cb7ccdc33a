/** @file
  The controller hub's SMBus host controller (0:31.4) before memory exists:
  transactions, SMBus 2.0 address resolution with its map HOB, host-notify
  callbacks, and the EFI_PEI_SMBUS2_PPI that publishes them.
**/
#include "SiliconInit.h"

#include <Guid/SmbusArpMapHob.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/SmbusRegs.h>

namespace {

using namespace SmbusRegs;
constexpr UINTN kSmbusCfg = PchPci::kSmbus;
// Limits counted in polls of 10 us: 100000 polls give a transaction about one second, 100 polls
// give a single byte about one millisecond.
constexpr UINT32 kCompletionPolls = 100000, kByteDonePolls = 100, kPollUs = 10;
// A 7-bit address: RunTransaction turns it into 0xC2 on the wire for writes and 0xC3 for reads.
constexpr UINT8 kArpAddress = 0x61;
// Get UDID plus failed Assign on the same slot: a device that keeps answering
// but never takes its address ends the whole-bus walk after this many tries.
constexpr UINT32 kArpAssignRetryLimit = 16;

// Entries are in 8-bit form, the 7-bit address shifted left by one, so a candidate must be shifted
// before it is compared. 0xC2, for example, keeps the ARP address 0x61 from being handed out.
CONST UINT8 gSmbusFixedReservedAddresses[] = {
    0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x18, 0x50, 0x6E, 0xC2, 0xF0, 0xF2, 0xF4, 0xF6, 0xF8, 0xFA,
    0xFC, 0xFE, 0x12, 0x14, 0x16, 0x58, 0x5A, 0x80, 0x82, 0x84, 0x86, 0x88, 0x90, 0x92, 0x94, 0x96, 0x1A, 0x1C, 0x1E};
static_assert(sizeof(gSmbusFixedReservedAddresses) == 38, "38 fixed reserved addresses");

// Reads the base from configuration space on each access, so nothing here works until SmbusInit
// has programmed it.
UINT16 SmbusBase() { return (UINT16)(PciExpressRead32(kSmbusCfg + kIoBase) & kIoBaseMask); }
UINT8 SmbusRead(UINT32 Register) { return IoRead8(SmbusBase() + Register); }
VOID SmbusWrite(UINT32 Register, UINT8 Value) { IoWrite8(SmbusBase() + Register, Value); }

// Steps back from the embedded Ppi member to the instance around it. This must be the published
// pointer: a caller's own copy of the PPI structure would lead to unrelated memory.
SMBUS_CONTROLLER_INSTANCE *InstanceOf(CONST EFI_PEI_SMBUS2_PPI *This) {
  return reinterpret_cast<SMBUS_CONTROLLER_INSTANCE *>(reinterpret_cast<UINTN>(This) -
                                                       offsetof(SMBUS_CONTROLLER_INSTANCE, Ppi));
}

// Status flags are cleared by writing ones to them. Zeroing the auxiliary control keeps the PEC
// and block-buffer modes of one transaction from carrying over into the next.
VOID CleanUp() {
  SmbusWrite(kHostStatus, kStsAll);
  SmbusWrite(kAuxStatus, kAuxCrcError);
  SmbusWrite(kAuxControl, 0);
}

// Checks that the controller can take a new transaction; it does not wait. EFI_TIMEOUT here means
// the controller was taken or busy at this moment, and a caller may try again.
EFI_STATUS HostIdle() {
  UINT8 Status = SmbusRead(kHostStatus);
  // The controller is held by another user, so its registers are left untouched.
  if (Status & kStsInUse) return EFI_TIMEOUT;
  if (Status & kStsBusy) {
    SmbusWrite(kHostStatus, kStsAll);
    return EFI_TIMEOUT;
  }
  // Writing back the value just read clears exactly the flags that were set, so stale completion
  // bits cannot end the next poll early.
  SmbusWrite(kHostStatus, Status);
  return EFI_SUCCESS;
}

BOOLEAN WaitByteDone() {
  for (UINT32 Poll = 0; Poll < kByteDonePolls; Poll++) {
    if (SmbusRead(kHostStatus) & kStsByteDone) return TRUE;
    MicroSecondDelay(kPollUs);
  }
  return FALSE;
}

// What a finished transaction hands back: the data bytes read, with the
// lengths the device stated checked against the caller's room.
EFI_STATUS ReadResult(UINT32 Operation, BOOLEAN I2cRead, UINTN *Length, UINT8 *Buffer) {
  switch (Operation) {
    case EfiSmbusReceiveByte:
      Buffer[0] = SmbusRead(kHostData0);
      break;
    case EfiSmbusReadByte:
      // A one-byte read leaves its result in the data register. Longer reads run as an I2C read,
      // where the bytes arrive one at a time through the block data register.
      if (!I2cRead) {
        Buffer[0] = SmbusRead(kHostData0);
        break;
      }
      for (UINTN Index = 0; Index < *Length; Index++) {
        if (Index + 1 < *Length && !WaitByteDone()) return EFI_TIMEOUT;
        Buffer[Index] = SmbusRead(kBlockData);
        UINT8 Control = SmbusRead(kHostControl);
        // The controller has to know about the final byte before it starts to receive it, so the
        // flag is set while the next-to-last byte is handled. With a length of 4 it is set at
        // index 2 and removed at index 3.
        if (Index + 2 == *Length) SmbusWrite(kHostControl, Control | kLastByte);
        if (Index + 1 == *Length) SmbusWrite(kHostControl, Control & (UINT8)~kLastByte);
        // Clearing byte-done lets the controller go on to the next byte, so it must follow the
        // data read and the last-byte update.
        SmbusWrite(kHostStatus, kStsByteDone);
      }
      break;
    case EfiSmbusReadWord:
    case EfiSmbusProcessCall:
      // The low byte is in data register 0 and lands in Buffer[0], so the word is stored
      // little-endian.
      Buffer[1] = SmbusRead(kHostData1);
      Buffer[0] = SmbusRead(kHostData0);
      break;
    case EfiSmbusReadBlock: {
      UINT8 Count = SmbusRead(kHostData0);
      // The device states the count: more than the caller's room is
      // reported without reading, so nothing lands past the buffer.
      if (*Length < Count) {
        *Length = Count;
        // *Length now holds the room the device's reply needs.
        return EFI_BUFFER_TOO_SMALL;
      }
      // Each read of the block data register yields the next byte of the controller's buffer.
      for (UINTN Index = 0; Index < Count; Index++) Buffer[Index] = SmbusRead(kBlockData);
      *Length = Count;
      break;
    }
    case EfiSmbusWriteBlock:
      SmbusWrite(kHostStatus, kStsByteDone);
      break;
    case EfiSmbusBWBRProcessCall: {
      UINT8 Count = SmbusRead(kHostData0);
      if (Count == 0) return EFI_BUFFER_TOO_SMALL;
      // *Length still holds the number of bytes sent, and both directions together may not exceed
      // 32. Sending 20 and getting 13 back makes 33 and fails; sending 4 and getting 10 back
      // passes here but then reports that 10 bytes of room are needed.
      if (Count + *Length > 32) return EFI_DEVICE_ERROR;
      // The reply may be longer than what was sent: only the caller's room is written.
      if (Count > *Length) {
        *Length = Count;
        return EFI_BUFFER_TOO_SMALL;
      }
      for (UINTN Index = 0; Index < Count; Index++) Buffer[Index] = SmbusRead(kBlockData);
      *Length = Count;
      break;
    }
    // Quick commands, send byte and the byte and word writes have no data to hand back.
    default:
      break;
  }
  return EFI_SUCCESS;
}

// One transaction after the idle check; the caller cleans up.
EFI_STATUS RunTransaction(UINT8 Command, UINT32 Operation, UINT8 SlaveAddress, BOOLEAN PecCheck, UINTN *Length,
                          UINT8 *Buffer) {
  // Only a bus error leads to another pass; every other outcome returns. A retry sets up all
  // registers again from the caller's arguments.
  for (UINT32 Collisions = 0;;) {
    // Bit 0 of the address byte is the direction and starts as read; the write operations clear it
    // below. Address 0x50 gives 0xA1 for a read and 0xA0 for a write.
    UINT8 Address = (UINT8)((SlaveAddress << 1) | 1);
    UINT8 HostCommand = 0, AuxControl = 0;
    BOOLEAN I2cRead = FALSE;
    switch (Operation) {
      case EfiSmbusQuickRead:
      case EfiSmbusQuickWrite:
        // A quick command carries no data byte, so there is nowhere to put a packet error code.
        if (PecCheck) return EFI_UNSUPPORTED;
        HostCommand = kCmdQuick;
        if (Operation == EfiSmbusQuickWrite) Address &= 0xFE;
        break;
      case EfiSmbusReceiveByte:
      case EfiSmbusSendByte:
        if (*Length < 1) return EFI_BUFFER_TOO_SMALL;
        *Length = 1;
        HostCommand = kCmdByte;
        if (Operation == EfiSmbusSendByte) {
          Address &= 0xFE;
          // Send byte has no separate command: the data byte itself goes out through the command
          // register, and the caller's Command is ignored.
          Command = Buffer[0];
        }
        break;
      case EfiSmbusReadByte:
        if (*Length == 0) return EFI_BUFFER_TOO_SMALL;
        // The read-byte operation also serves longer reads: length 1 is an ordinary byte read, 2
        // to 256 become an I2C read, which is refused together with PEC.
        if (*Length > 256) return EFI_INVALID_PARAMETER;
        if (*Length == 1) {
          HostCommand = kCmdByteData;
        } else {
          if (PecCheck) return EFI_UNSUPPORTED;
          HostCommand = kCmdI2cRead;
          I2cRead = TRUE;
        }
        break;
      case EfiSmbusWriteByte:
        if (*Length < 1) return EFI_BUFFER_TOO_SMALL;
        *Length = 1;
        HostCommand = kCmdByteData;
        Address &= 0xFE;
        SmbusWrite(kHostData0, Buffer[0]);
        break;
      case EfiSmbusReadWord:
      case EfiSmbusWriteWord:
      case EfiSmbusProcessCall:
        if (*Length < 2) return EFI_BUFFER_TOO_SMALL;
        *Length = 2;
        HostCommand = (Operation == EfiSmbusProcessCall) ? kCmdProcessCall : kCmdWordData;
        if (Operation == EfiSmbusWriteWord) Address &= 0xFE;
        // A process call sends a word and gets one back in the same transaction, so it loads the
        // data registers like a write and later overwrites Buffer with the reply.
        if (Operation != EfiSmbusReadWord) {
          SmbusWrite(kHostData1, Buffer[1]);
          SmbusWrite(kHostData0, Buffer[0]);
        }
        break;
      case EfiSmbusReadBlock:
      case EfiSmbusWriteBlock:
      case EfiSmbusBWBRProcessCall:
        // 32 bytes is the SMBus block limit, and also what the controller's block buffer holds.
        if (*Length < 1 || *Length > 32) return EFI_INVALID_PARAMETER;
        HostCommand = (Operation == EfiSmbusBWBRProcessCall) ? kCmdBlockProcess : kCmdBlock;
        AuxControl = kAuxBlockBuffer;
        if (Operation == EfiSmbusWriteBlock) Address &= 0xFE;
        // For outgoing blocks, data register 0 carries the byte count. After a block read or block
        // process call the same register holds the count the device stated.
        if (Operation != EfiSmbusReadBlock) SmbusWrite(kHostData0, (UINT8)*Length);
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }

    if (PecCheck) AuxControl |= kAuxPec;
    // The block-buffer mode has to be on before the bytes are written below, and the index reset
    // that follows makes them start at the first position.
    SmbusWrite(kAuxControl, AuxControl);
    (VOID) SmbusRead(kHostControl);  // resets the block-buffer index
    if (Operation == EfiSmbusWriteBlock || Operation == EfiSmbusBWBRProcessCall) {
      for (UINTN Index = 0; Index < *Length; Index++) SmbusWrite(kBlockData, Buffer[Index]);
    }
    SmbusWrite(kSlaveAddress, Address);
    // An I2C read takes its command byte from data register 1 instead of the command register.
    SmbusWrite(I2cRead ? kHostData1 : kHostCommand, Command);
    // The start bit goes last, once address, command, data and auxiliary control are all in place.
    SmbusWrite(kHostControl, (UINT8)(HostCommand + kStart));

    UINT8 Status = 0;
    UINT32 Poll = 0;
    for (; Poll < kCompletionPolls; Poll++) {
      Status = SmbusRead(kHostStatus);
      // Byte-done counts as an end too, because an I2C read stops after each byte and ReadResult
      // collects the rest.
      if (Status & (kStsInterrupt | kStsDeviceError | kStsBusError | kStsByteDone)) break;
      MicroSecondDelay(kPollUs);
    }
    if (Poll == kCompletionPolls) return EFI_TIMEOUT;
    // The auxiliary status tells a failed packet error check from a device that did not answer or
    // refused. ArpWholeBus relies on this difference: it treats EFI_DEVICE_ERROR as no response.
    if (Status & kStsDeviceError) return (SmbusRead(kAuxStatus) & kAuxCrcError) ? EFI_CRC_ERROR : EFI_DEVICE_ERROR;
    if (Status & kStsBusError) {
      SmbusWrite(kHostStatus, kStsBusError);
      SmbusWrite(kHostStatus, kStsAll);
      SmbusWrite(kAuxStatus, kAuxCrcError);
      MicroSecondDelay(kPollUs);
      // A collision clears the status and tries again; the third one gives up, so a transaction is
      // started at most three times.
      if (++Collisions >= 3) return EFI_DEVICE_ERROR;
      continue;
    }

    return ReadResult(Operation, I2cRead, Length, Buffer);
  }
}

// Host notifications are polled: this runs after each Execute call through the PPI and after each
// registration. Without ARP support or a registered callback, a pending notification is left as it
// is.
VOID CheckHostNotify(SMBUS_CONTROLLER_INSTANCE *Instance) {
  if (!Instance->ArpEnabled || Instance->NotifyCount == 0) return;
  if ((SmbusRead(kSlaveStatus) & kHostNotifyStatus) == 0) return;
  // The register keeps the address in its upper seven bits; the shift gives the 7-bit form stored
  // in the table.
  UINT8 Address = SmbusRead(kNotifyAddress) >> 1;
  UINT32 Count = Instance->NotifyCount;
  if (Count > SMBUS_MAX_NOTIFY) Count = SMBUS_MAX_NOTIFY;
  for (UINT32 Index = 0; Index < Count; Index++) {
    SMBUS_NOTIFY_ENTRY &Entry = Instance->NotifyTable[Index];
    if (Entry.SlaveAddress != Address) continue;
    UINT16 Data = (UINT16)((SmbusRead(kNotifyDataHigh) << 8) | SmbusRead(kNotifyDataLow));
    // The device sends 16 bits, so only the low half of the registered value counts: an entry with
    // 0x11234 matches 0x1234. All matching entries are called, in order of registration.
    if (Data == (UINT16)Entry.Data) {
      EFI_SMBUS_DEVICE_ADDRESS Slave = {};
      Slave.SmbusDeviceAddress = Address;
      Entry.Function(&Instance->Ppi, Slave, Data);
    }
  }
  // Cleared after the address and data have been read. A notification that matched no entry is
  // dropped here as well.
  SmbusWrite(kSlaveStatus, kHostNotifyStatus);
}

// Checks a 7-bit address against the devices already mapped, the platform's reserved list and the
// fixed list. The map holds 7-bit addresses, the two lists 8-bit ones, hence the shifts below.
BOOLEAN IsAddressFree(SMBUS_CONTROLLER_INSTANCE *Instance, UINT8 Address) {
  for (UINT32 Index = 0; Index < Instance->DeviceCount && Index < SMBUS_MAX_DEVICES; Index++) {
    if (Instance->DeviceMap[Index].SmbusDeviceAddress.SmbusDeviceAddress == Address) return FALSE;
  }
  UINT32 Reserved = Instance->ReservedCount;
  if (Reserved > SMBUS_MAX_RESERVED) Reserved = SMBUS_MAX_RESERVED;
  for (UINT32 Index = 0; Index < Reserved; Index++) {
    if (Instance->ReservedAddress[Index] == (UINT8)(Address << 1)) return FALSE;
  }
  for (UINT8 Fixed : gSmbusFixedReservedAddresses) {
    if (Fixed == (UINT8)(Address << 1)) return FALSE;
  }
  return TRUE;
}

// Returns the lowest free address. The fixed list covers 0x03 to 0x0F, so with an empty map and no
// platform reservations the first result is 0x10. 0x7F is left out because it marks a device
// without an address.
BOOLEAN FindFreeAddress(SMBUS_CONTROLLER_INSTANCE *Instance, UINT8 *Address) {
  for (UINT8 Candidate = 0x03; Candidate <= 0x7E; Candidate++) {
    if (IsAddressFree(Instance, Candidate)) {
      *Address = Candidate;
      return TRUE;
    }
  }
  return FALSE;
}

// Lays out the UDID as it travels on the bus, high byte first: a vendor ID of 0x1234 becomes 0x12,
// 0x34. Byte 16 adds the address in 8-bit form. DecodeUdid must stay the exact reverse.
VOID EncodeUdid(CONST EFI_SMBUS_UDID &Udid, UINT8 Address, UINT8 Bytes[17]) {
  Bytes[0] = Udid.DeviceCapabilities;
  Bytes[1] = Udid.VendorRevision;
  Bytes[2] = (UINT8)(Udid.VendorId >> 8);
  Bytes[3] = (UINT8)Udid.VendorId;
  Bytes[4] = (UINT8)(Udid.DeviceId >> 8);
  Bytes[5] = (UINT8)Udid.DeviceId;
  Bytes[6] = (UINT8)(Udid.Interface >> 8);
  Bytes[7] = (UINT8)Udid.Interface;
  Bytes[8] = (UINT8)(Udid.SubsystemVendorId >> 8);
  Bytes[9] = (UINT8)Udid.SubsystemVendorId;
  Bytes[10] = (UINT8)(Udid.SubsystemDeviceId >> 8);
  Bytes[11] = (UINT8)Udid.SubsystemDeviceId;
  Bytes[12] = (UINT8)(Udid.VendorSpecificId >> 24);
  Bytes[13] = (UINT8)(Udid.VendorSpecificId >> 16);
  Bytes[14] = (UINT8)(Udid.VendorSpecificId >> 8);
  Bytes[15] = (UINT8)Udid.VendorSpecificId;
  Bytes[16] = (UINT8)(Address << 1);
}

VOID DecodeUdid(CONST UINT8 Bytes[17], EFI_SMBUS_UDID *Udid, UINT8 *Address) {
  Udid->DeviceCapabilities = Bytes[0];
  Udid->VendorRevision = Bytes[1];
  Udid->VendorId = (UINT16)((Bytes[2] << 8) | Bytes[3]);
  Udid->DeviceId = (UINT16)((Bytes[4] << 8) | Bytes[5]);
  Udid->Interface = (UINT16)((Bytes[6] << 8) | Bytes[7]);
  Udid->SubsystemVendorId = (UINT16)((Bytes[8] << 8) | Bytes[9]);
  Udid->SubsystemDeviceId = (UINT16)((Bytes[10] << 8) | Bytes[11]);
  // The bytes are widened before the shift; otherwise a top byte of 0x80 or more would be shifted
  // into the sign bit of an int.
  Udid->VendorSpecificId =
      ((UINT32)Bytes[12] << 24) | ((UINT32)Bytes[13] << 16) | ((UINT32)Bytes[14] << 8) | (UINT32)Bytes[15];
  *Address = Bytes[16] >> 1;
}

// Compares field by field, so padding in the structure cannot make equal identifiers differ.
BOOLEAN SameUdid(CONST EFI_SMBUS_UDID &A, CONST EFI_SMBUS_UDID &B) {
  return A.VendorSpecificId == B.VendorSpecificId && A.SubsystemDeviceId == B.SubsystemDeviceId &&
         A.SubsystemVendorId == B.SubsystemVendorId && A.Interface == B.Interface && A.DeviceId == B.DeviceId &&
         A.VendorId == B.VendorId && A.VendorRevision == B.VendorRevision &&
         A.DeviceCapabilities == B.DeviceCapabilities;
}

// Index of the map entry with this UDID (DeviceCount when none).
UINT32 FindMappedDevice(SMBUS_CONTROLLER_INSTANCE *Instance, CONST EFI_SMBUS_UDID &Udid) {
  // The search ends before the slot at DeviceCount. ArpWholeBus decodes the new UDID into that
  // very slot, and would otherwise find the entry it is looking up.
  for (UINT32 Index = 0; Index < Instance->DeviceCount && Index < SMBUS_MAX_DEVICES; Index++) {
    if (SameUdid(Instance->DeviceMap[Index].SmbusDeviceUdid, Udid)) return Index;
  }
  return Instance->DeviceCount;
}

// Sends the UDID together with the address; the device whose UDID matches takes it. Both ARP paths
// go through here, always with PEC.
EFI_STATUS AssignAddress(CONST EFI_SMBUS_UDID &Udid, UINT8 Address) {
  UINT8 Bytes[17];
  EncodeUdid(Udid, Address, Bytes);
  UINTN Length = sizeof(Bytes);
  // A block write carries at most 32 bytes; 17 fits.
  return SmbusExecute(0x04, EfiSmbusWriteBlock, kArpAddress, TRUE, &Length, Bytes);
}

// Prepares all devices for ARP, then repeatedly asks for a UDID and assigns an address until no
// device answers. Devices already mapped stay in the map, so the walk can be run again.
EFI_STATUS ArpWholeBus(SMBUS_CONTROLLER_INSTANCE *Instance) {
  UINT8 Prepare = 0x01;
  UINTN Length = 1;
  EFI_STATUS Status = SmbusExecute(0, EfiSmbusSendByte, kArpAddress, TRUE, &Length, &Prepare);
  // Nobody acknowledged the ARP address: the bus has no device to resolve, which is not an error.
  if (Status == EFI_DEVICE_ERROR) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // Counts over the whole walk and is not reset by a success, so failures of different devices add
  // up to the limit.
  UINT32 FailedAssigns = 0;
  while (Instance->DeviceCount < SMBUS_MAX_DEVICES) {
    UINT8 Bytes[32];
    Length = 17;
    Status = SmbusExecute(0x03, EfiSmbusReadBlock, kArpAddress, TRUE, &Length, Bytes);
    // Once every device has its address, none answers the request. Any error or a reply of another
    // length is therefore taken as the normal end of the walk.
    if (EFI_ERROR(Status) || Length != 17) return EFI_SUCCESS;
    // The next free slot serves as scratch space. It becomes part of the map only when DeviceCount
    // is raised, so leaving early needs no undoing.
    EFI_SMBUS_DEVICE_MAP &Entry = Instance->DeviceMap[Instance->DeviceCount];
    UINT8 Address = 0;
    DecodeUdid(Bytes, &Entry.SmbusDeviceUdid, &Address);
    // Prepare to ARP makes every device answer again: one already in the map
    // gets its recorded address back instead of a second entry and a new address.
    UINT32 Known = FindMappedDevice(Instance, Entry.SmbusDeviceUdid);
    if (Known < Instance->DeviceCount) {
      Status = AssignAddress(Entry.SmbusDeviceUdid,
                             (UINT8)Instance->DeviceMap[Known].SmbusDeviceAddress.SmbusDeviceAddress);
      if (Status == EFI_DEVICE_ERROR) {
        if (++FailedAssigns >= kArpAssignRetryLimit) return EFI_DEVICE_ERROR;
        continue;
      }
      if (EFI_ERROR(Status)) return Status;
      continue;
    }
    // Capability bits 7:6 equal to zero mean a fixed address. Such a device keeps the address it
    // reports even if that is on a reserved list; others are moved when theirs is not free.
    BOOLEAN Fixed = (Entry.SmbusDeviceUdid.DeviceCapabilities & 0xC0) == 0;
    if (Address == 0x7F || (!Fixed && !IsAddressFree(Instance, Address))) {
      if (!FindFreeAddress(Instance, &Address)) return EFI_OUT_OF_RESOURCES;
    }
    Status = AssignAddress(Entry.SmbusDeviceUdid, Address);
    // The device did not take the address. The next pass asks for a UDID again and reuses the same
    // slot.
    if (Status == EFI_DEVICE_ERROR) {
      if (++FailedAssigns >= kArpAssignRetryLimit) return EFI_DEVICE_ERROR;
      continue;
    }
    if (EFI_ERROR(Status)) return Status;
    Entry.SmbusDeviceAddress.SmbusDeviceAddress = Address;
    Instance->DeviceCount++;
  }
  return EFI_SUCCESS;
}

// Assigns an address to the one device the caller names by UDID, without the prepare command or a
// UDID request. Slave and the map are updated only after the device has accepted.
EFI_STATUS ArpOneDevice(SMBUS_CONTROLLER_INSTANCE *Instance, EFI_SMBUS_UDID *Udid, EFI_SMBUS_DEVICE_ADDRESS *Slave) {
  // Also guarantees that the slot referenced below lies inside the map.
  if (Instance->DeviceCount >= SMBUS_MAX_DEVICES) return EFI_OUT_OF_RESOURCES;
  UINT8 Address = 0;
  if (!FindFreeAddress(Instance, &Address)) return EFI_OUT_OF_RESOURCES;
  EFI_SMBUS_DEVICE_MAP &Entry = Instance->DeviceMap[Instance->DeviceCount];
  Entry.SmbusDeviceUdid = *Udid;
  EFI_STATUS Status = AssignAddress(*Udid, Address);
  if (EFI_ERROR(Status)) return Status;
  Entry.SmbusDeviceAddress.SmbusDeviceAddress = Address;
  Instance->DeviceCount++;
  Slave->SmbusDeviceAddress = Address;
  return EFI_SUCCESS;
}

// Copies the map into a HOB so that later stages can find the assigned addresses. If no HOB can be
// created, the map is still available through the PPI.
VOID BuildArpMapHob(SMBUS_CONTROLLER_INSTANCE *Instance) {
  UINT32 Count = Instance->DeviceCount;
  SMBUS_ARP_MAP_ENTRY *Out =
      static_cast<SMBUS_ARP_MAP_ENTRY *>(BuildGuidHob(&gSmbusArpMapHobGuid, Count * sizeof(SMBUS_ARP_MAP_ENTRY)));
  if (Out == NULL) return;
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST EFI_SMBUS_DEVICE_MAP &In = Instance->DeviceMap[Index];
    SMBUS_ARP_MAP_ENTRY Entry;
    Entry.Address = (UINT32)In.SmbusDeviceAddress.SmbusDeviceAddress;
    Entry.VendorSpecificId = In.SmbusDeviceUdid.VendorSpecificId;
    Entry.SubsystemDeviceId = In.SmbusDeviceUdid.SubsystemDeviceId;
    Entry.SubsystemVendorId = In.SmbusDeviceUdid.SubsystemVendorId;
    Entry.Interface = In.SmbusDeviceUdid.Interface;
    Entry.DeviceId = In.SmbusDeviceUdid.DeviceId;
    Entry.VendorId = In.SmbusDeviceUdid.VendorId;
    Entry.VendorRevision = In.SmbusDeviceUdid.VendorRevision;
    Entry.DeviceCapabilities = In.SmbusDeviceUdid.DeviceCapabilities;
    CONST UINT8 *From = reinterpret_cast<CONST UINT8 *>(&Entry);
    UINT8 *To = reinterpret_cast<UINT8 *>(&Out[Index]);
    for (UINTN Byte = 0; Byte < sizeof(Entry); Byte++) To[Byte] = From[Byte];
  }
}

// ---- PPI members -------------------------------------------------------------------------------
EFI_STATUS EFIAPI SmbusPpiExecute(CONST EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                  EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                                  BOOLEAN PecCheck, UINTN *Length, VOID *Buffer) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = SmbusExecute((UINT8)Command, (UINT32)Operation, (UINT8)SlaveAddress.SmbusDeviceAddress,
                                   PecCheck, Length, static_cast<UINT8 *>(Buffer));
  // Runs whether or not the transaction succeeded, and does not change the status returned.
  CheckHostNotify(InstanceOf(This));
  return Status;
}

EFI_STATUS EFIAPI SmbusPpiArpDevice(CONST EFI_PEI_SMBUS2_PPI *This, BOOLEAN ArpAll, EFI_SMBUS_UDID *SmbusUdid,
                                    EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  SMBUS_CONTROLLER_INSTANCE *Instance = InstanceOf(This);
  if (!Instance->ArpEnabled) return EFI_UNSUPPORTED;
  UINT8 Before = Instance->DeviceCount;
  EFI_STATUS Status;
  if (ArpAll) {
    Status = ArpWholeBus(Instance);
  } else {
    if (SmbusUdid == NULL || SlaveAddress == NULL) return EFI_INVALID_PARAMETER;
    Status = ArpOneDevice(Instance, SmbusUdid, SlaveAddress);
  }
  if (EFI_ERROR(Status)) return Status;
  // The HOB is built by the successful call that takes the map from empty to filled. Devices added
  // by later calls appear in the map from GetArpMap but not in the HOB.
  if (Before == 0 && Instance->DeviceCount > 0) BuildArpMapHob(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmbusPpiGetArpMap(CONST EFI_PEI_SMBUS2_PPI *This, UINTN *Length, EFI_SMBUS_DEVICE_MAP **Map) {
  if (This == NULL || Length == NULL || Map == NULL) return EFI_INVALID_PARAMETER;
  SMBUS_CONTROLLER_INSTANCE *Instance = InstanceOf(This);
  if (!Instance->ArpEnabled) return EFI_UNSUPPORTED;
  *Length = (UINTN)Instance->DeviceCount * sizeof(EFI_SMBUS_DEVICE_MAP);
  *Map = Instance->DeviceMap;
  return EFI_SUCCESS;
}

// Registers a callback for one address and data value. Entries cannot be removed, so the table's
// slots are used up for good.
EFI_STATUS EFIAPI SmbusPpiNotify(CONST EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, UINTN Data,
                                 EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  SMBUS_CONTROLLER_INSTANCE *Instance = InstanceOf(This);
  if (!Instance->ArpEnabled) return EFI_UNSUPPORTED;
  if (NotifyFunction == NULL) return EFI_INVALID_PARAMETER;
  if (Instance->NotifyCount >= SMBUS_MAX_NOTIFY) return EFI_OUT_OF_RESOURCES;
  SMBUS_NOTIFY_ENTRY &Entry = Instance->NotifyTable[Instance->NotifyCount++];
  Entry.SlaveAddress = (UINT32)SlaveAddress.SmbusDeviceAddress;
  Entry.Data = (UINT32)Data;
  Entry.Function = NotifyFunction;
  // A notification already pending is delivered at once instead of waiting for the next
  // transaction. The entry must be complete by now, since it may be called here.
  CheckHostNotify(Instance);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SmbusExecute(UINT8 Command, UINT32 Operation, UINT8 SlaveAddress, BOOLEAN PecCheck, UINTN *Length,
                        UINT8 *Buffer) {
  // Quick commands transfer no data, so they alone may come without a length and buffer.
  if (Operation != EfiSmbusQuickRead && Operation != EfiSmbusQuickWrite && (Length == NULL || Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = HostIdle();
  // Returns without CleanUp, which would write to a controller that may be in someone else's
  // hands.
  if (EFI_ERROR(Status)) return Status;
  Status = RunTransaction(Command, Operation, SlaveAddress, PecCheck, Length, Buffer);
  // Runs for every outcome, including a refused argument or a timeout, so the controller is left
  // with cleared status.
  CleanUp();
  return Status;
}

// The instance is zeroed before it is filled: the pool is not, and the map
// and the notify table are read before every slot has been written.
EFI_STATUS SmbusInit(VOID *SiliconPolicy) {
  VOID *Memory = NULL;
  if (EFI_ERROR(PeiServicesAllocatePool(sizeof(SMBUS_CONTROLLER_INSTANCE), &Memory)) || Memory == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Memory);
  for (UINTN Index = 0; Index < sizeof(SMBUS_CONTROLLER_INSTANCE); Index++) Bytes[Index] = 0;
  auto *Instance = static_cast<SMBUS_CONTROLLER_INSTANCE *>(Memory);
  Instance->Signature = SMBUS_INSTANCE_SIGNATURE;
  // Without a policy block the flags and the I/O base stay 0: ARP is off, but Execute is still
  // published.
  VOID *Block = FindPolicyBlock(&gSmbusPreMemConfigGuid);
  UINT32 Flags = 0;
  if (Block != NULL) {
    Flags = PolicyRead32(Block, 28);
    Instance->IoBase = PolicyRead16(Block, 32);
    UINT8 Count = PolicyRead8(Block, 35);
    Instance->ReservedCount = (Count > SMBUS_MAX_RESERVED) ? SMBUS_MAX_RESERVED : Count;
    // Only what the block really holds is copied.
    UINT16 BlockSize = PolicyRead16(Block, 2);
    // With a block size of 40, offsets 36 to 39 give four addresses. Slots beyond the block stay
    // 0, which matches no candidate address even if ReservedCount includes them.
    for (UINTN Index = 0; Index < SMBUS_MAX_RESERVED && 36 + Index < BlockSize; Index++) {
      Instance->ReservedAddress[Index] = PolicyRead8(Block, 36 + Index);
    }
  }
  // Gates ArpDevice, GetArpMap and Notify, which return EFI_UNSUPPORTED without it.
  Instance->ArpEnabled = (Flags & BIT1) ? TRUE : FALSE;
  Instance->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Instance->Descriptor.Guid = &gEfiPeiSmbus2PpiGuid;
  // The descriptor and the PPI lie inside the instance, so this pool block must stay allocated for
  // as long as the PPI is installed.
  Instance->Descriptor.Ppi = &Instance->Ppi;
  Instance->Ppi.Execute = SmbusPpiExecute;
  Instance->Ppi.ArpDevice = SmbusPpiArpDevice;
  Instance->Ppi.GetArpMap = SmbusPpiGetArpMap;
  Instance->Ppi.Notify = SmbusPpiNotify;
  Instance->Ppi.Identifier = gQxSmbusControllerIdGuid;

  PciExpressWrite32(kSmbusCfg + kTimingConfig, kTimingValue);
  // The policy's base is ORed onto the base bits already there, so a policy value of 0 leaves an
  // earlier setting in force.
  PciExpressWrite32(kSmbusCfg + kIoBase, (PciExpressRead32(kSmbusCfg + kIoBase) & kIoBaseMask) | Instance->IoBase);
  // I/O decoding is turned on after the base is set and before the first register access through
  // it, the status write below.
  PciExpressOr16(kSmbusCfg + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_IO_SPACE);
  if (Flags & BIT3) PciExpressOr8(kSmbusCfg + kHostConfig, kSpdWriteDisable);
  PciExpressOr8(kSmbusCfg + kHostConfig, kSoftReset);
  PciExpressAndThenOr8(kSmbusCfg + kHostConfig, (UINT8)~kHostConfigModeMask, kHostEnable);
  SmbusWrite(kHostStatus, kStsAll);
  // Published last: installing may at once run callbacks that use the PPI, and by now the
  // controller is enabled.
  PeiServicesInstallPpi(&Instance->Descriptor);
  return EFI_SUCCESS;
}
