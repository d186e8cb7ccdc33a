/** @file
  ME_HOST_INTERFACE_PROTOCOL: the management engine's host interface in DXE
  (outside the firmware's own modules): messages to the engine over HECI and
  its decoded status and mode. The members take no interface pointer, as the
  PEI service's do.

  The GUID is not given by the interface description; this value is the
  platform's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Ppi/MeHostInterface.h>

inline EFI_GUID gMeHostInterfaceProtocolGuid = {
    0xe9c3dbdd, 0x1ed6, 0x43ff, {0x9c, 0x54, 0x52, 0x66, 0x4d, 0x23, 0xae, 0xfa}};

typedef EFI_STATUS(EFIAPI *ME_HOST_RESERVED)(VOID);

typedef struct {
  ME_SEND_AND_RECEIVE SendAndReceive;  // 0
  ME_READ_MESSAGE ReadMessage;         // 1
  ME_SEND_MESSAGE SendMessage;         // 2
  ME_RESET_INTERFACE ResetInterface;   // 3
  ME_HOST_RESERVED Reserved4;
  ME_HOST_RESERVED Reserved5;
  ME_HOST_RESERVED Reserved6;
  ME_GET_STATUS GetMeStatus;           // 7
  ME_GET_MODE GetMeMode;               // 8
} ME_HOST_INTERFACE_PROTOCOL;

// GetMeStatus bits that do not keep the engine from taking a message.
#define ME_STATUS_IGNORED_BITS 0x180u
// Addresses of the ASF messages.
#define ME_HECI_DEVICE 0u
#define ME_HOST_ADDRESS_BIOS 1u
#define ME_ADDRESS_ASF 2u
