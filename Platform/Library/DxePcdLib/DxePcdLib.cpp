/** @file
  PCD access in DXE, and in SMM drivers at their entry.

  A token addressed by number alone is answered only by the platform's own
  database, the one built with the system's token numbers: the PCD_PROTOCOL
  on the handle that carries gSystemPcdDatabaseProtocolGuid. Another
  database on the machine (firmware that loads the system's modules brings
  one for its own) numbers its tokens for itself: its token 18 is not the
  system's token 18, however alike they look. Without the platform's
  database a local token reads 0 (NULL, FALSE) and a set or a callback
  registration returns EFI_NOT_FOUND; the debug console is told so once.

  A token addressed by token-space GUID goes through EFI_PCD_PROTOCOL, to
  the first instance (the platform's first) whose walk of that space lists
  it: a GUID names a space the same way for every database, but a database
  may do anything with a token it does not hold (index its tables with it,
  call through what it finds there), so none is handed one. A token no
  instance lists reads 0 and cannot be set.

  A DXE image that found no platform database looks again at its next
  access while boot services run (the platform's database may be installed
  after the image started). An SMM driver keeps what it found at its first
  access, made at its entry: its SMI handlers must not call boot services.
**/
#include <Uefi.h>
#include <Library/DebugConsoleLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>

namespace {

// More EFI_PCD_PROTOCOL instances than this in one machine would be a
// platform's own business; the first ones are the ones asked.
constexpr UINTN kMaxSpaceDatabases = 4;
// Bounds the walk of a database that never ends its token list.
constexpr UINTN kMaxWalkSteps = 0x10000;
// Tokens of a space remembered with the database that holds them.
constexpr UINTN kMaxRemembered = 16;

// What the last look found.
BOOLEAN mLooked = FALSE;
BOOLEAN mSmmImage = FALSE;
BOOLEAN mToldMissing = FALSE;
PCD_PROTOCOL *mSystem = NULL;
EFI_PCD_PROTOCOL *mSpaces[kMaxSpaceDatabases];  // the platform's first, when it has one
UINTN mSpaceCount = 0;

struct RememberedToken {
  GUID Space;
  UINTN Token;
  EFI_PCD_PROTOCOL *Database;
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

BOOLEAN BootServicesRun(VOID) { return gBS != NULL && gST != NULL && gST->BootServices != NULL; }

// TRUE when this image runs in SMM (asked once, at the first look).
BOOLEAN RunsInSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *Base = NULL;
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&Base)) || Base == NULL ||
      Base->InSmm == NULL || EFI_ERROR(Base->InSmm(Base, &InSmram))) {
    return FALSE;
  }
  return InSmram;
}

VOID AddSpaceDatabase(EFI_PCD_PROTOCOL *Database) {
  if (Database == NULL || mSpaceCount == kMaxSpaceDatabases) return;
  for (UINTN I = 0; I < mSpaceCount; I++) {
    if (mSpaces[I] == Database) return;
  }
  mSpaces[mSpaceCount++] = Database;
}

// The platform's database, then every EFI_PCD_PROTOCOL instance.
VOID Collect(VOID) {
  mSystem = NULL;
  mSpaceCount = 0;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gSystemPcdDatabaseProtocolGuid, NULL, &Count, &Handles))) {
    for (UINTN I = 0; I < Count && mSystem == NULL; I++) {
      VOID *Local = NULL;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gPcdProtocolGuid, &Local)) || Local == NULL) continue;
      mSystem = (PCD_PROTOCOL *)Local;
      VOID *Spaces = NULL;
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPcdProtocolGuid, &Spaces))) {
        AddSpaceDatabase((EFI_PCD_PROTOCOL *)Spaces);
      }
    }
    gBS->FreePool(Handles);
  }
  Count = 0;
  Handles = NULL;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPcdProtocolGuid, NULL, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; I++) {
      VOID *Spaces = NULL;
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPcdProtocolGuid, &Spaces))) {
        AddSpaceDatabase((EFI_PCD_PROTOCOL *)Spaces);
      }
    }
    gBS->FreePool(Handles);
  }
}

// Looks for the databases the first time, and again while a DXE image has
// not found the platform's and boot services still run.
VOID Look(VOID) {
  if (mLooked && (mSystem != NULL || mSmmImage || !BootServicesRun())) return;
  if (!BootServicesRun()) return;
  if (!mLooked) mSmmImage = RunsInSmm();
  mLooked = TRUE;
  Collect();
}

// The platform's database for a token addressed by number alone.
PCD_PROTOCOL *System(VOID) {
  Look();
  if (mSystem == NULL && !mToldMissing) {
    mToldMissing = TRUE;
    DebugConsoleWrite("PcdLib: no platform PCD database; tokens without a token space read 0 and cannot be set");
  }
  return mSystem;
}

// Whether Database lists Token in the space Guid.
BOOLEAN Holds(EFI_PCD_PROTOCOL *Database, CONST GUID *Guid, UINTN Token) {
  if (Token == 0 || Database->GetNextToken == NULL) return FALSE;
  UINTN Walk = 0;
  for (UINTN Step = 0; Step < kMaxWalkSteps; Step++) {
    if (EFI_ERROR(Database->GetNextToken(Guid, &Walk)) || Walk == 0) return FALSE;
    if (Walk == Token) return TRUE;
  }
  return FALSE;
}

// The first EFI_PCD_PROTOCOL instance that holds Token of the space Guid,
// NULL when none does (or Guid is NULL).
EFI_PCD_PROTOCOL *Holder(CONST GUID *Guid, UINTN Token) {
  if (Guid == NULL) return NULL;
  for (UINTN I = 0; I < mRememberedCount; I++) {
    if (mRemembered[I].Token == Token && SameGuid(&mRemembered[I].Space, Guid)) return mRemembered[I].Database;
  }
  Look();
  for (UINTN I = 0; I < mSpaceCount; I++) {
    if (!Holds(mSpaces[I], Guid, Token)) continue;
    if (mRememberedCount < kMaxRemembered) mRemembered[mRememberedCount++] = {*Guid, Token, mSpaces[I]};
    return mSpaces[I];
  }
  return NULL;
}

// The instance a walk of the space Guid goes to: the first that knows it.
EFI_PCD_PROTOCOL *SpaceHolder(CONST GUID *Guid) {
  Look();
  for (UINTN I = 0; I < mSpaceCount; I++) {
    UINTN First = 0;
    if (mSpaces[I]->GetNextToken != NULL && !EFI_ERROR(mSpaces[I]->GetNextToken(Guid, &First))) return mSpaces[I];
  }
  return NULL;
}

}  // namespace

UINTN EFIAPI LibPcdSetSku(UINTN SkuId) {
  PCD_PROTOCOL *P = System();
  if (P != NULL) P->SetSku(SkuId);
  return SkuId;
}

UINT8 EFIAPI LibPcdGet8(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->Get8(T) : 0;
}
UINT16 EFIAPI LibPcdGet16(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->Get16(T) : 0;
}
UINT32 EFIAPI LibPcdGet32(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->Get32(T) : 0;
}
UINT64 EFIAPI LibPcdGet64(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->Get64(T) : 0;
}
VOID *EFIAPI LibPcdGetPtr(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->GetPtr(T) : NULL;
}
BOOLEAN EFIAPI LibPcdGetBool(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->GetBool(T) : FALSE;
}
UINTN EFIAPI LibPcdGetSize(UINTN T) {
  PCD_PROTOCOL *P = System();
  return P ? P->GetSize(T) : 0;
}
UINT8 EFIAPI LibPcdGetEx8(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Get8(G, T) : 0;
}
UINT16 EFIAPI LibPcdGetEx16(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Get16(G, T) : 0;
}
UINT32 EFIAPI LibPcdGetEx32(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Get32(G, T) : 0;
}
UINT64 EFIAPI LibPcdGetEx64(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Get64(G, T) : 0;
}
VOID *EFIAPI LibPcdGetExPtr(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->GetPtr(G, T) : NULL;
}
BOOLEAN EFIAPI LibPcdGetExBool(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->GetBool(G, T) : FALSE;
}
UINTN EFIAPI LibPcdGetExSize(CONST GUID *G, UINTN T) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->GetSize(G, T) : 0;
}
RETURN_STATUS EFIAPI LibPcdSet8S(UINTN T, UINT8 V) {
  PCD_PROTOCOL *P = System();
  return P ? P->Set8(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN T, UINT16 V) {
  PCD_PROTOCOL *P = System();
  return P ? P->Set16(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN T, UINT32 V) {
  PCD_PROTOCOL *P = System();
  return P ? P->Set32(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN T, UINT64 V) {
  PCD_PROTOCOL *P = System();
  return P ? P->Set64(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN T, UINTN *S, CONST VOID *B) {
  if (S == NULL || (B == NULL && *S != 0)) return EFI_INVALID_PARAMETER;
  PCD_PROTOCOL *P = System();
  return P ? P->SetPtr(T, S, (VOID *)B) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN T, BOOLEAN V) {
  PCD_PROTOCOL *P = System();
  return P ? P->SetBool(T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx8S(CONST GUID *G, UINTN T, UINT8 V) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Set8(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx16S(CONST GUID *G, UINTN T, UINT16 V) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Set16(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx32S(CONST GUID *G, UINTN T, UINT32 V) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Set32(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST GUID *G, UINTN T, UINT64 V) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->Set64(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetExPtrS(CONST GUID *G, UINTN T, UINTN *S, CONST VOID *B) {
  if (S == NULL || (B == NULL && *S != 0)) return EFI_INVALID_PARAMETER;
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->SetPtr(G, T, S, (VOID *)B) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetExBoolS(CONST GUID *G, UINTN T, BOOLEAN V) {
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->SetBool(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdCallbackOnSet(CONST GUID *G, UINTN T, PCD_CALLBACK F) {
  if (G == NULL) {
    PCD_PROTOCOL *P = System();
    return P ? P->CallbackOnSet(NULL, T, (PCD_PPI_CALLBACK)F) : EFI_NOT_FOUND;
  }
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->CallbackOnSet(G, T, (EFI_PCD_PROTOCOL_CALLBACK)F) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdCancelCallback(CONST GUID *G, UINTN T, PCD_CALLBACK F) {
  if (G == NULL) {
    PCD_PROTOCOL *P = System();
    return P ? P->CancelCallback(NULL, T, (PCD_PPI_CALLBACK)F) : EFI_NOT_FOUND;
  }
  EFI_PCD_PROTOCOL *P = Holder(G, T);
  return P ? P->CancelCallback(G, T, (EFI_PCD_PROTOCOL_CALLBACK)F) : EFI_NOT_FOUND;
}
UINTN EFIAPI LibPcdGetNextToken(CONST GUID *G, UINTN T) {
  if (G == NULL) {
    PCD_PROTOCOL *P = System();
    if (P == NULL || EFI_ERROR(P->GetNextToken(NULL, &T))) return 0;
    return T;
  }
  EFI_PCD_PROTOCOL *P = SpaceHolder(G);
  if (P == NULL || EFI_ERROR(P->GetNextToken(G, &T))) return 0;
  return T;
}
GUID *EFIAPI LibPcdGetNextTokenSpace(CONST GUID *G) {
  PCD_PROTOCOL *P = System();
  if (P == NULL || EFI_ERROR(P->GetNextTokenSpace(&G))) return NULL;
  return (GUID *)G;
}
