/** @file
  SMM Communication: how code outside SMM hands a message to an SMM handler
  registered under the message's GUID.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#pragma pack(push, 1)
// The message: the handler GUID, the payload length, then the payload.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
} EFI_SMM_COMMUNICATE_HEADER;
#pragma pack(pop)

#define SMM_COMMUNICATE_HEADER_SIZE (OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data))
#if defined(QX_HOST) || defined(QX_X64)
static_assert(SMM_COMMUNICATE_HEADER_SIZE == 24, "GUID + UINTN MessageLength");
#endif

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;

// CommSize may be NULL: the length is then taken from MessageLength. On return
// *CommSize holds the header plus the length the handler left in MessageLength.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

inline EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xc68ed8e2, 0x9dc6, 0x4cbd, {0x9d, 0x94, 0xdb, 0x65, 0xac, 0xc5, 0xc3, 0x32}};
