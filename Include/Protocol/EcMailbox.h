/** @file
  EC_MAILBOX_PROTOCOL: the platform's SMM service that reaches the embedded
  controller through its host mailbox of sixteen byte registers.

  Registers: 12 command/status (0 = idle), 13 address, 14 data; register 10 is
  the EC's panel/lid status byte (bit 7 set = panel off). Commands written to
  register 12: EC_MAILBOX_CMD_CLAIM claims the mailbox for the host,
  EC_MAILBOX_CMD_WRITE_RAM writes EC RAM byte [13] = [14], EC_MAILBOX_CMD_READ_RAM
  reads EC RAM byte [13] into [14]. The EC clears register 12 when it is done.

  Member 0 (Revision) is data; the platform leaves any member it does not
  offer NULL, and callers treat a NULL member as EFI_UNSUPPORTED.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define EC_MAILBOX_PROTOCOL_REVISION 1u
#define EC_MAILBOX_REGISTER_COUNT 16u
#define EC_MAILBOX_REG_PANEL 10u
#define EC_MAILBOX_REG_COMMAND 12u
#define EC_MAILBOX_REG_ADDRESS 13u
#define EC_MAILBOX_REG_DATA 14u
#define EC_MAILBOX_CMD_IDLE 0u
#define EC_MAILBOX_CMD_CLAIM 1u
#define EC_MAILBOX_CMD_READ_RAM 7u
#define EC_MAILBOX_CMD_WRITE_RAM 8u

typedef struct _EC_MAILBOX_PROTOCOL EC_MAILBOX_PROTOCOL;

// Register above 15 -> EFI_INVALID_PARAMETER; Value NULL -> EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI *EC_MAILBOX_READ)(EC_MAILBOX_PROTOCOL *This, UINT8 Register, UINT8 *Value);
typedef EFI_STATUS(EFIAPI *EC_MAILBOX_WRITE)(EC_MAILBOX_PROTOCOL *This, UINT8 Register, UINT8 Value);
// TRUE when the caller now owns the mailbox (and must call Release after its
// transaction); FALSE when the host must claim it with EC_MAILBOX_CMD_CLAIM.
typedef BOOLEAN(EFIAPI *EC_MAILBOX_ACQUIRE)(EC_MAILBOX_PROTOCOL *This);
typedef VOID(EFIAPI *EC_MAILBOX_RELEASE)(EC_MAILBOX_PROTOCOL *This);

struct _EC_MAILBOX_PROTOCOL {
  UINTN Revision;              // member 0
  EC_MAILBOX_READ Read;        // member 1
  EC_MAILBOX_WRITE Write;      // member 2
  EC_MAILBOX_ACQUIRE Acquire;  // member 3
  EC_MAILBOX_RELEASE Release;  // member 4
};

inline EFI_GUID gEcMailboxProtocolGuid = {
    0x803c6a67, 0x4af4, 0x43df, {0x9e, 0x0d, 0x17, 0xf1, 0x7a, 0xf0, 0xdd, 0x59}};
