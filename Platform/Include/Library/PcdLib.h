/** @file
  Dynamic platform configuration values (PCDs). The PEI instance reaches the
  database through the PCD PPI; a DXE instance can do the same through the
  PCD protocol behind this same interface.

  A token is named in module code by a constant _PCD_TOKEN_<Name> that holds
  its token number, so that PcdGet32(PcdFoo) reads token _PCD_TOKEN_PcdFoo.
  Ex tokens are named by token-space GUID and token number.

  When the database cannot be reached, Get returns 0 (NULL, FALSE) and Set
  returns RETURN_NOT_FOUND.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define PcdToken(TokenName) _PCD_TOKEN_##TokenName
#define PcdTokenEx(Guid, TokenName) _PCD_TOKEN_##TokenName

#define PcdGet8(TokenName) LibPcdGet8(PcdToken(TokenName))
#define PcdGet16(TokenName) LibPcdGet16(PcdToken(TokenName))
#define PcdGet32(TokenName) LibPcdGet32(PcdToken(TokenName))
#define PcdGet64(TokenName) LibPcdGet64(PcdToken(TokenName))
#define PcdGetPtr(TokenName) LibPcdGetPtr(PcdToken(TokenName))
#define PcdGetBool(TokenName) LibPcdGetBool(PcdToken(TokenName))
#define PcdGetSize(TokenName) LibPcdGetSize(PcdToken(TokenName))
#define PcdSet8S(TokenName, Value) LibPcdSet8S(PcdToken(TokenName), (Value))
#define PcdSet16S(TokenName, Value) LibPcdSet16S(PcdToken(TokenName), (Value))
#define PcdSet32S(TokenName, Value) LibPcdSet32S(PcdToken(TokenName), (Value))
#define PcdSet64S(TokenName, Value) LibPcdSet64S(PcdToken(TokenName), (Value))
#define PcdSetPtrS(TokenName, SizeOfBuffer, Buffer) LibPcdSetPtrS(PcdToken(TokenName), (SizeOfBuffer), (Buffer))
#define PcdSetBoolS(TokenName, Value) LibPcdSetBoolS(PcdToken(TokenName), (Value))

#define PcdGetEx8(Guid, TokenName) LibPcdGetEx8((Guid), PcdTokenEx(Guid, TokenName))
#define PcdGetEx16(Guid, TokenName) LibPcdGetEx16((Guid), PcdTokenEx(Guid, TokenName))
#define PcdGetEx32(Guid, TokenName) LibPcdGetEx32((Guid), PcdTokenEx(Guid, TokenName))
#define PcdGetEx64(Guid, TokenName) LibPcdGetEx64((Guid), PcdTokenEx(Guid, TokenName))
#define PcdGetExPtr(Guid, TokenName) LibPcdGetExPtr((Guid), PcdTokenEx(Guid, TokenName))
#define PcdGetExBool(Guid, TokenName) LibPcdGetExBool((Guid), PcdTokenEx(Guid, TokenName))
#define PcdSetEx8S(Guid, TokenName, Value) LibPcdSetEx8S((Guid), PcdTokenEx(Guid, TokenName), (Value))
#define PcdSetEx16S(Guid, TokenName, Value) LibPcdSetEx16S((Guid), PcdTokenEx(Guid, TokenName), (Value))
#define PcdSetEx32S(Guid, TokenName, Value) LibPcdSetEx32S((Guid), PcdTokenEx(Guid, TokenName), (Value))
#define PcdSetEx64S(Guid, TokenName, Value) LibPcdSetEx64S((Guid), PcdTokenEx(Guid, TokenName), (Value))
#define PcdSetExPtrS(Guid, TokenName, SizeOfBuffer, Buffer) \
  LibPcdSetExPtrS((Guid), PcdTokenEx(Guid, TokenName), (SizeOfBuffer), (Buffer))
#define PcdSetExBoolS(Guid, TokenName, Value) LibPcdSetExBoolS((Guid), PcdTokenEx(Guid, TokenName), (Value))

// Called after a token is set; Guid is NULL for a token addressed by number alone.
typedef VOID(EFIAPI *PCD_CALLBACK)(CONST GUID *CallBackGuid OPTIONAL, UINTN CallBackToken, VOID *TokenData,
                                   UINTN TokenDataSize);

#ifdef __cplusplus
extern "C" {
#endif

UINTN EFIAPI LibPcdSetSku(UINTN SkuId);

UINT8 EFIAPI LibPcdGet8(UINTN TokenNumber);
UINT16 EFIAPI LibPcdGet16(UINTN TokenNumber);
UINT32 EFIAPI LibPcdGet32(UINTN TokenNumber);
UINT64 EFIAPI LibPcdGet64(UINTN TokenNumber);
VOID *EFIAPI LibPcdGetPtr(UINTN TokenNumber);
BOOLEAN EFIAPI LibPcdGetBool(UINTN TokenNumber);
UINTN EFIAPI LibPcdGetSize(UINTN TokenNumber);

UINT8 EFIAPI LibPcdGetEx8(CONST GUID *Guid, UINTN TokenNumber);
UINT16 EFIAPI LibPcdGetEx16(CONST GUID *Guid, UINTN TokenNumber);
UINT32 EFIAPI LibPcdGetEx32(CONST GUID *Guid, UINTN TokenNumber);
UINT64 EFIAPI LibPcdGetEx64(CONST GUID *Guid, UINTN TokenNumber);
VOID *EFIAPI LibPcdGetExPtr(CONST GUID *Guid, UINTN TokenNumber);
BOOLEAN EFIAPI LibPcdGetExBool(CONST GUID *Guid, UINTN TokenNumber);
UINTN EFIAPI LibPcdGetExSize(CONST GUID *Guid, UINTN TokenNumber);

RETURN_STATUS EFIAPI LibPcdSet8S(UINTN TokenNumber, UINT8 Value);
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN TokenNumber, UINT16 Value);
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN TokenNumber, UINT32 Value);
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is in/out: when the value is too large the database returns
// RETURN_INVALID_PARAMETER and the maximum size in *SizeOfBuffer.
RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, CONST VOID *Buffer);
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value);

RETURN_STATUS EFIAPI LibPcdSetEx8S(CONST GUID *Guid, UINTN TokenNumber, UINT8 Value);
RETURN_STATUS EFIAPI LibPcdSetEx16S(CONST GUID *Guid, UINTN TokenNumber, UINT16 Value);
RETURN_STATUS EFIAPI LibPcdSetEx32S(CONST GUID *Guid, UINTN TokenNumber, UINT32 Value);
RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST GUID *Guid, UINTN TokenNumber, UINT64 Value);
RETURN_STATUS EFIAPI LibPcdSetExPtrS(CONST GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, CONST VOID *Buffer);
RETURN_STATUS EFIAPI LibPcdSetExBoolS(CONST GUID *Guid, UINTN TokenNumber, BOOLEAN Value);

RETURN_STATUS EFIAPI LibPcdCallbackOnSet(CONST GUID *Guid OPTIONAL, UINTN TokenNumber, PCD_CALLBACK NotificationFunction);
RETURN_STATUS EFIAPI LibPcdCancelCallback(CONST GUID *Guid OPTIONAL, UINTN TokenNumber, PCD_CALLBACK NotificationFunction);
// 0 starts and ends the walk of a token space.
UINTN EFIAPI LibPcdGetNextToken(CONST GUID *Guid OPTIONAL, UINTN TokenNumber);
// NULL starts and ends the walk of the token spaces.
GUID *EFIAPI LibPcdGetNextTokenSpace(CONST GUID *TokenSpaceGuid OPTIONAL);

#ifdef __cplusplus
}
#endif
