/** @file
  The platform's password store: the administrator and power-on password
  records and the credential data kept for pre-boot authentication. Produced
  outside the system. Members are listed by their position in the interface;
  the ones this header leaves untyped are not called by the code that
  includes it yet.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Member 6: a pool buffer holding the stored credential data and its size in
// bytes. The receiver owns the buffer; it wipes the bytes before it frees it.
typedef EFI_STATUS(EFIAPI *PASSWORD_STORE_GET_CREDENTIAL_BUFFER)(VOID **Buffer, UINTN *Size);

typedef struct {
  VOID *Member0;
  VOID *Member1;
  VOID *Member2;
  VOID *Member3;
  VOID *Member4;
  VOID *Member5;
  PASSWORD_STORE_GET_CREDENTIAL_BUFFER GetCredentialBuffer;  // member 6
} PASSWORD_STORE_PROTOCOL;

inline EFI_GUID gPasswordStoreProtocolGuid = {
    0xdc6fb3a7, 0x45c9, 0x6444, {0xfc, 0xde, 0x37, 0x9c, 0x56, 0xad, 0x38, 0x7b}};
