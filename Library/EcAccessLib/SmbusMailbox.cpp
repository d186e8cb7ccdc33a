/** @file
  The EC's SMBus mailbox: one SMBus/I2C transaction on the bus behind the EC.
  A transfer of n bytes sits in the data area last byte first: the byte sent or
  received k-th is at EC_SMBUS_DATA + n - 1 - k.
**/
#include <Library/EcAccessLib.h>

EFI_STATUS EFIAPI EcSmbusWaitIdle(VOID) {
  for (UINT32 Poll = 0; Poll < EC_SMBUS_IDLE_POLLS; ++Poll) {
    if ((EcReadByte(EC_SMBUS_CONTROL) & 0x01) == 0) {
      return EFI_SUCCESS;
    }
  }
  return EFI_TIMEOUT;
}

namespace {

// Register bytes are placed by the caller; this sets up the header, starts the
// transaction and, for a read, waits for it and copies the reply out.
EFI_STATUS EcSmbusReadTransaction(UINT8 Address7, const UINT8 *RegisterBytes, UINT8 RegisterCount, UINT8 Length,
                                  UINT8 *Data) {
  if (Length > EC_SMBUS_DATA_SIZE || (Length != 0 && Data == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EcSmbusWaitIdle();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EcWriteByte(EC_SMBUS_ADDRESS, Address7);
  EcWriteByte(EC_SMBUS_READ_COUNT, Length);
  EcWriteByte(EC_SMBUS_WRITE_COUNT, RegisterCount);
  for (UINT8 Index = 0; Index < RegisterCount; ++Index) {
    EcWriteByte((UINT16)(EC_SMBUS_DATA + Index), RegisterBytes[Index]);
  }
  EcWriteByte(EC_SMBUS_CONTROL, 1);
  Status = EcSmbusWaitIdle();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT8 Index = 0; Index < Length; ++Index) {
    Data[Index] = EcReadByte((UINT16)(EC_SMBUS_DATA + Length - 1 - Index));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EcSmbusWriteTransaction(UINT8 Address7, const UINT8 *RegisterBytes, UINT8 RegisterCount, UINT8 Length,
                                   const UINT8 *Data) {
  // Everything must fit the 21-byte data area: nothing past it belongs to the mailbox.
  if ((UINT32)Length + RegisterCount > EC_SMBUS_DATA_SIZE || (Length != 0 && Data == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EcSmbusWaitIdle();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EcWriteByte(EC_SMBUS_ADDRESS, Address7);
  EcWriteByte(EC_SMBUS_READ_COUNT, 0);
  EcWriteByte(EC_SMBUS_WRITE_COUNT, (UINT8)(Length + RegisterCount));
  for (UINT8 Index = 0; Index < Length; ++Index) {
    EcWriteByte((UINT16)(EC_SMBUS_DATA + Index), Data[Length - 1 - Index]);
  }
  for (UINT8 Index = 0; Index < RegisterCount; ++Index) {
    EcWriteByte((UINT16)(EC_SMBUS_DATA + Length + Index), RegisterBytes[Index]);
  }
  // The write is not waited for: the next transaction's idle wait does that.
  EcWriteByte(EC_SMBUS_CONTROL, 1);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI EcSmbusRead(UINT8 Address7, UINT8 Command, UINT8 Length, UINT8 *Data) {
  return EcSmbusReadTransaction(Address7, &Command, 1, Length, Data);
}

EFI_STATUS EFIAPI EcSmbusRead16(UINT8 Address7, UINT16 Register, UINT8 Length, UINT8 *Data) {
  // Reversed in the data area, so the low byte goes on the bus first.
  const UINT8 RegisterBytes[2] = {(UINT8)(Register >> 8), (UINT8)(Register & 0xFF)};
  return EcSmbusReadTransaction(Address7, RegisterBytes, 2, Length, Data);
}

EFI_STATUS EFIAPI EcSmbusWrite(UINT8 Address7, UINT8 Command, UINT8 Length, CONST UINT8 *Data) {
  return EcSmbusWriteTransaction(Address7, &Command, 1, Length, Data);
}

EFI_STATUS EFIAPI EcSmbusWrite16(UINT8 Address7, UINT16 Register, UINT8 Length, CONST UINT8 *Data) {
  const UINT8 RegisterBytes[2] = {(UINT8)(Register >> 8), (UINT8)(Register & 0xFF)};
  return EcSmbusWriteTransaction(Address7, RegisterBytes, 2, Length, Data);
}
