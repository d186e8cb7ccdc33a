/** @file
  Dynamic PCD service of PEI: platform configuration values addressed by token
  number (and, for the Ex forms, by token-space GUID and token number).
  The PCD library of a PEI module reaches the database through it.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gPcdPpiGuid = {
    0x06e81c58, 0x4ad7, 0x44bc, {0x83, 0x90, 0xf1, 0x02, 0x65, 0xf7, 0x24, 0x80}};

#define PCD_INVALID_TOKEN_NUMBER ((UINTN)0)

typedef VOID(EFIAPI *PCD_PPI_SET_SKU)(IN UINTN SkuId);

typedef UINT8(EFIAPI *PCD_PPI_GET8)(IN UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_GET16)(IN UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_GET32)(IN UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_GET64)(IN UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_GET_POINTER)(IN UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_GET_BOOLEAN)(IN UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_GET_SIZE)(IN UINTN TokenNumber);

typedef UINT8(EFIAPI *PCD_PPI_GET_EX_8)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_GET_EX_16)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_GET_EX_32)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_GET_EX_64)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_GET_EX_POINTER)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_GET_EX_BOOLEAN)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_GET_EX_SIZE)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);

typedef EFI_STATUS(EFIAPI *PCD_PPI_SET8)(IN UINTN TokenNumber, IN UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET16)(IN UINTN TokenNumber, IN UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET32)(IN UINTN TokenNumber, IN UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET64)(IN UINTN TokenNumber, IN UINT64 Value);
// SizeOfBuffer is in/out: on EFI_INVALID_PARAMETER (too large) it receives the maximum size.
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_POINTER)(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer,
                                                IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_BOOLEAN)(IN UINTN TokenNumber, IN BOOLEAN Value);

typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_8)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_16)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_32)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_64)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_POINTER)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber,
                                                   IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_EX_BOOLEAN)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber,
                                                   IN BOOLEAN Value);

// Called after a token's value is set; CallBackGuid is NULL for a local token number.
typedef VOID(EFIAPI *PCD_PPI_CALLBACK)(IN CONST EFI_GUID *CallBackGuid OPTIONAL, IN UINTN CallBackToken,
                                       IN OUT VOID *TokenData, IN UINTN TokenDataSize);

typedef EFI_STATUS(EFIAPI *PCD_PPI_CALLBACK_ONSET)(IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber,
                                                   IN PCD_PPI_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *PCD_PPI_CANCEL_CALLBACK)(IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber,
                                                    IN PCD_PPI_CALLBACK CallBackFunction);

// Walks the tokens of a token space: start with PCD_INVALID_TOKEN_NUMBER; EFI_NOT_FOUND at the end.
typedef EFI_STATUS(EFIAPI *PCD_PPI_GET_NEXT_TOKEN)(IN CONST EFI_GUID *Guid OPTIONAL, IN OUT UINTN *TokenNumber);
// Walks the token spaces: start with *Guid == NULL; *Guid becomes NULL after the last one.
typedef EFI_STATUS(EFIAPI *PCD_PPI_GET_NEXT_TOKENSPACE)(IN OUT CONST EFI_GUID **Guid);

typedef struct {
  PCD_PPI_SET_SKU SetSku;

  PCD_PPI_GET8 Get8;
  PCD_PPI_GET16 Get16;
  PCD_PPI_GET32 Get32;
  PCD_PPI_GET64 Get64;
  PCD_PPI_GET_POINTER GetPtr;
  PCD_PPI_GET_BOOLEAN GetBool;
  PCD_PPI_GET_SIZE GetSize;

  PCD_PPI_GET_EX_8 Get8Ex;
  PCD_PPI_GET_EX_16 Get16Ex;
  PCD_PPI_GET_EX_32 Get32Ex;
  PCD_PPI_GET_EX_64 Get64Ex;
  PCD_PPI_GET_EX_POINTER GetPtrEx;
  PCD_PPI_GET_EX_BOOLEAN GetBoolEx;
  PCD_PPI_GET_EX_SIZE GetSizeEx;

  PCD_PPI_SET8 Set8;
  PCD_PPI_SET16 Set16;
  PCD_PPI_SET32 Set32;
  PCD_PPI_SET64 Set64;
  PCD_PPI_SET_POINTER SetPtr;
  PCD_PPI_SET_BOOLEAN SetBool;

  PCD_PPI_SET_EX_8 Set8Ex;
  PCD_PPI_SET_EX_16 Set16Ex;
  PCD_PPI_SET_EX_32 Set32Ex;
  PCD_PPI_SET_EX_64 Set64Ex;
  PCD_PPI_SET_EX_POINTER SetPtrEx;
  PCD_PPI_SET_EX_BOOLEAN SetBoolEx;

  PCD_PPI_CALLBACK_ONSET CallbackOnSet;
  PCD_PPI_CANCEL_CALLBACK CancelCallback;
  PCD_PPI_GET_NEXT_TOKEN GetNextToken;
  PCD_PPI_GET_NEXT_TOKENSPACE GetNextTokenSpace;
} PCD_PPI;
