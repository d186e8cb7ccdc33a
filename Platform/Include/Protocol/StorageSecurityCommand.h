/** @file
  The UEFI Storage Security Command protocol: security-protocol IN and OUT
  commands (TCG, IEEE 1667) to a drive's media.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Carries security-protocol payloads between a caller and a drive. SendData delivers a command
// payload and ReceiveData fetches a response, both naming the security protocol and its specific
// data. MediaId ties a call to the medium the caller last saw, so a changed medium can be
// detected.
typedef struct _EFI_STORAGE_SECURITY_COMMAND_PROTOCOL EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;

// Timeout in 100 ns units (0: wait for ever).
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_RECEIVE_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                              UINT32 MediaId, UINT64 Timeout,
                                                              UINT8 SecurityProtocolId,
                                                              UINT16 SecurityProtocolSpecificData,
                                                              UINTN PayloadBufferSize, VOID *PayloadBuffer,
                                                              UINTN *PayloadTransferSize);
// Has no transferred-size output, unlike ReceiveData, whose response may be shorter than the
// buffer; here PayloadBufferSize is the length to send.
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_SEND_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                           UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                                           UINT16 SecurityProtocolSpecificData,
                                                           UINTN PayloadBufferSize, VOID *PayloadBuffer);

struct _EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STORAGE_SECURITY_RECEIVE_DATA ReceiveData;
  EFI_STORAGE_SECURITY_SEND_DATA SendData;
};

inline EFI_GUID gEfiStorageSecurityCommandProtocolGuid = {
    0xc88b0b6d, 0x0dfc, 0x49a7, {0x9c, 0xb4, 0x49, 0x07, 0x4b, 0x4c, 0x3a, 0x78}};
