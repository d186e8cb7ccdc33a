/** @file
  PCD access in DXE through the PCD protocol.

  A token number means something only to a database that holds it: the PCD
  services leave undefined what happens to a token they do not hold (a
  platform database built without the system's tokens may index its tables
  with it and call through whatever it finds there). So every access first
  finds, among the PCD protocol instances, the first that holds the token,
  asking each through its token walk, and goes there; a token no instance
  holds reads 0 (NULL, FALSE), and a set or a callback registration returns
  EFI_NOT_FOUND, as when there is no database at all. A database that does
  not walk its tokens holds nothing as far as this library knows.

  The instances are collected once, at the first access that finds any (an
  SMM driver makes its accesses at entry; its SMI handlers must not reach
  boot services), and a token's instance is remembered once found: a
  database never loses a token.
**/
#include <Uefi.h>
#include <Protocol/Pcd.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// More PCD databases than this in one machine would be a platform's own
// business; the first ones are the ones asked.
constexpr UINTN kMaxDatabases = 4;
// Bounds the walk of a database that never ends its token list.
constexpr UINTN kMaxWalkSteps = 0x10000;
// Tokens remembered with the database that holds them.
constexpr UINTN kMaxRemembered = 16;

PCD_PROTOCOL *mDatabases[kMaxDatabases];
UINTN mDatabaseCount = 0;

struct RememberedToken {
  BOOLEAN HasSpace;
  GUID Space;
  UINTN Token;
  PCD_PROTOCOL *Database;
};
RememberedToken mRemembered[kMaxRemembered];
UINTN mRememberedCount = 0;

BOOLEAN SameGuid(CONST GUID *A, CONST GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN I = 0; I < sizeof(GUID); I++) {
    if (X[I] != Y[I]) return FALSE;
  }
  return TRUE;
}

VOID CollectDatabases(VOID) {
  if (mDatabaseCount != 0 || gBS == NULL) return;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gPcdProtocolGuid, NULL, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count && mDatabaseCount < kMaxDatabases; I++) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gPcdProtocolGuid, &Interface)) && Interface != NULL) {
      mDatabases[mDatabaseCount++] = (PCD_PROTOCOL *)Interface;
    }
  }
  gBS->FreePool(Handles);
}

// Whether Database lists Token in its token space (the local one for a NULL
// Guid). Token numbers come in ascending order within a space.
BOOLEAN Holds(PCD_PROTOCOL *Database, CONST GUID *Guid, UINTN Token) {
  if (Token == PCD_INVALID_TOKEN_NUMBER || Database->GetNextToken == NULL) return FALSE;
  UINTN Walk = PCD_INVALID_TOKEN_NUMBER;
  for (UINTN Step = 0; Step < kMaxWalkSteps; Step++) {
    if (EFI_ERROR(Database->GetNextToken(Guid, &Walk)) || Walk == PCD_INVALID_TOKEN_NUMBER) return FALSE;
    if (Walk == Token) return TRUE;
    if (Guid == NULL && Walk > Token) return FALSE;
  }
  return FALSE;
}

// The first database that holds Token, NULL when none does.
PCD_PROTOCOL *Holder(CONST GUID *Guid, UINTN Token) {
  for (UINTN I = 0; I < mRememberedCount; I++) {
    CONST RememberedToken &R = mRemembered[I];
    if (R.Token == Token && R.HasSpace == (Guid != NULL) && (Guid == NULL || SameGuid(&R.Space, Guid))) {
      return R.Database;
    }
  }
  CollectDatabases();
  for (UINTN I = 0; I < mDatabaseCount; I++) {
    if (!Holds(mDatabases[I], Guid, Token)) continue;
    if (mRememberedCount < kMaxRemembered) {
      RememberedToken &R = mRemembered[mRememberedCount++];
      R.HasSpace = Guid != NULL;
      if (Guid != NULL) R.Space = *Guid;
      R.Token = Token;
      R.Database = mDatabases[I];
    }
    return mDatabases[I];
  }
  return NULL;
}

// The database a token space walk goes to: the first that knows the space.
PCD_PROTOCOL *SpaceHolder(CONST GUID *Guid) {
  CollectDatabases();
  for (UINTN I = 0; I < mDatabaseCount; I++) {
    UINTN First = PCD_INVALID_TOKEN_NUMBER;
    if (mDatabases[I]->GetNextToken != NULL && !EFI_ERROR(mDatabases[I]->GetNextToken(Guid, &First))) {
      return mDatabases[I];
    }
  }
  return NULL;
}

}  // namespace

UINTN EFIAPI LibPcdSetSku(UINTN SkuId) {
  // The SKU belongs to the platform's database, the first one.
  CollectDatabases();
  if (mDatabaseCount != 0) mDatabases[0]->SetSku(SkuId);
  return SkuId;
}

UINT8 EFIAPI LibPcdGet8(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Get8(T) : 0;
}
UINT16 EFIAPI LibPcdGet16(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Get16(T) : 0;
}
UINT32 EFIAPI LibPcdGet32(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Get32(T) : 0;
}
UINT64 EFIAPI LibPcdGet64(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Get64(T) : 0;
}
VOID *EFIAPI LibPcdGetPtr(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->GetPtr(T) : NULL;
}
BOOLEAN EFIAPI LibPcdGetBool(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->GetBool(T) : FALSE;
}
UINTN EFIAPI LibPcdGetSize(UINTN T) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->GetSize(T) : 0;
}
UINT8 EFIAPI LibPcdGetEx8(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Get8Ex(G, T) : 0;
}
UINT16 EFIAPI LibPcdGetEx16(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Get16Ex(G, T) : 0;
}
UINT32 EFIAPI LibPcdGetEx32(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Get32Ex(G, T) : 0;
}
UINT64 EFIAPI LibPcdGetEx64(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Get64Ex(G, T) : 0;
}
VOID *EFIAPI LibPcdGetExPtr(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->GetPtrEx(G, T) : NULL;
}
BOOLEAN EFIAPI LibPcdGetExBool(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->GetBoolEx(G, T) : FALSE;
}
UINTN EFIAPI LibPcdGetExSize(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->GetSizeEx(G, T) : 0;
}
RETURN_STATUS EFIAPI LibPcdSet8S(UINTN T, UINT8 V) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Set8(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN T, UINT16 V) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Set16(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN T, UINT32 V) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Set32(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN T, UINT64 V) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->Set64(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN T, UINTN *S, CONST VOID *B) {
  if (S == NULL || (B == NULL && *S != 0)) return EFI_INVALID_PARAMETER;
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->SetPtr(T, S, (VOID *)B) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN T, BOOLEAN V) {
  PCD_PROTOCOL *P = Holder(NULL, T);
  return P ? P->SetBool(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx8S(CONST GUID *G, UINTN T, UINT8 V) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Set8Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx16S(CONST GUID *G, UINTN T, UINT16 V) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Set16Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx32S(CONST GUID *G, UINTN T, UINT32 V) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Set32Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST GUID *G, UINTN T, UINT64 V) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->Set64Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetExPtrS(CONST GUID *G, UINTN T, UINTN *S, CONST VOID *B) {
  if (S == NULL || (B == NULL && *S != 0)) return EFI_INVALID_PARAMETER;
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->SetPtrEx(G, T, S, (VOID *)B) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetExBoolS(CONST GUID *G, UINTN T, BOOLEAN V) {
  PCD_PROTOCOL *P = G ? Holder(G, T) : NULL;
  return P ? P->SetBoolEx(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdCallbackOnSet(CONST GUID *G, UINTN T, PCD_CALLBACK F) {
  PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->CallbackOnSet(G, T, (PCD_PPI_CALLBACK)F) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdCancelCallback(CONST GUID *G, UINTN T, PCD_CALLBACK F) {
  PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->CancelCallback(G, T, (PCD_PPI_CALLBACK)F) : EFI_NOT_FOUND;
}
UINTN EFIAPI LibPcdGetNextToken(CONST GUID *G, UINTN T) {
  PCD_PROTOCOL *P = SpaceHolder(G);
  if (P == NULL || EFI_ERROR(P->GetNextToken(G, &T))) return 0;
  return T;
}
GUID *EFIAPI LibPcdGetNextTokenSpace(CONST GUID *G) {
  CollectDatabases();
  if (mDatabaseCount == 0 || EFI_ERROR(mDatabases[0]->GetNextTokenSpace(&G))) return NULL;
  return (GUID *)G;
}
