/** @file
  The management engine's host interface (HECI) as a PEI service: messages to
  and from the engine over the HECI functions of bus 0 device 22, and the
  engine's decoded status and mode.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gMeHostInterfacePpiGuid = {
    0xd14319e2, 0x407a, 0x9580, {0x8d, 0xe5, 0x51, 0xa8, 0xff, 0xc6, 0xd7, 0xd7}};

// The reply overwrites Message; *ReplyLength is the room in bytes on the way in
// and the reply's length on the way out.
typedef EFI_STATUS(EFIAPI *ME_SEND_AND_RECEIVE)(UINT32 Function, UINT32 *Message, UINT32 Length,
                                                UINT32 *ReplyLength, UINT8 HostAddress, UINT8 MeAddress);
typedef EFI_STATUS(EFIAPI *ME_READ_MESSAGE)(UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length);
typedef EFI_STATUS(EFIAPI *ME_SEND_MESSAGE)(UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                                            UINT8 MeAddress);
typedef EFI_STATUS(EFIAPI *ME_RESET_INTERFACE)(UINT32 Function);
typedef EFI_STATUS(EFIAPI *ME_GET_STATUS)(UINT32 *Status);
typedef EFI_STATUS(EFIAPI *ME_GET_MODE)(UINT32 *Mode);

typedef struct {
  ME_SEND_AND_RECEIVE SendAndReceive;
  ME_READ_MESSAGE ReadMessage;
  ME_SEND_MESSAGE SendMessage;
  ME_RESET_INTERFACE ResetInterface;
  ME_GET_STATUS GetMeStatus;
  ME_GET_MODE GetMeMode;
} ME_HOST_INTERFACE_PPI;

// GetMeMode answers.
#define ME_MODE_NORMAL 0
#define ME_MODE_DEBUG 2
#define ME_MODE_TEMP_DISABLED 3
#define ME_MODE_SECOVER 4
#define ME_MODE_FAILED 5
#define ME_MODE_OTHER 6
