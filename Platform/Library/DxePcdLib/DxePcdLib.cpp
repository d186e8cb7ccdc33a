/** @file
  PCD access in DXE through the PCD protocol. Without the protocol, Get
  returns 0 (NULL, FALSE) and Set returns EFI_NOT_FOUND.
**/
#include <Uefi.h>
#include <Protocol/Pcd.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

static PCD_PROTOCOL *mPcd = NULL;

static PCD_PROTOCOL *Pcd(VOID) {
  if (mPcd == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, NULL, &Interface))) {
      mPcd = (PCD_PROTOCOL *)Interface;
    }
  }
  return mPcd;
}

UINTN EFIAPI LibPcdSetSku(UINTN SkuId) {
  if (Pcd() != NULL) Pcd()->SetSku(SkuId);
  return SkuId;
}
UINT8 EFIAPI LibPcdGet8(UINTN T) { return Pcd() ? Pcd()->Get8(T) : 0; }
UINT16 EFIAPI LibPcdGet16(UINTN T) { return Pcd() ? Pcd()->Get16(T) : 0; }
UINT32 EFIAPI LibPcdGet32(UINTN T) { return Pcd() ? Pcd()->Get32(T) : 0; }
UINT64 EFIAPI LibPcdGet64(UINTN T) { return Pcd() ? Pcd()->Get64(T) : 0; }
VOID *EFIAPI LibPcdGetPtr(UINTN T) { return Pcd() ? Pcd()->GetPtr(T) : NULL; }
BOOLEAN EFIAPI LibPcdGetBool(UINTN T) { return Pcd() ? Pcd()->GetBool(T) : FALSE; }
UINTN EFIAPI LibPcdGetSize(UINTN T) { return Pcd() ? Pcd()->GetSize(T) : 0; }
UINT8 EFIAPI LibPcdGetEx8(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->Get8Ex(G, T) : 0; }
UINT16 EFIAPI LibPcdGetEx16(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->Get16Ex(G, T) : 0; }
UINT32 EFIAPI LibPcdGetEx32(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->Get32Ex(G, T) : 0; }
UINT64 EFIAPI LibPcdGetEx64(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->Get64Ex(G, T) : 0; }
VOID *EFIAPI LibPcdGetExPtr(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->GetPtrEx(G, T) : NULL; }
BOOLEAN EFIAPI LibPcdGetExBool(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->GetBoolEx(G, T) : FALSE; }
UINTN EFIAPI LibPcdGetExSize(CONST GUID *G, UINTN T) { return Pcd() ? Pcd()->GetSizeEx(G, T) : 0; }
RETURN_STATUS EFIAPI LibPcdSet8S(UINTN T, UINT8 V) { return Pcd() ? Pcd()->Set8(T, V) : EFI_NOT_FOUND; }
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN T, UINT16 V) { return Pcd() ? Pcd()->Set16(T, V) : EFI_NOT_FOUND; }
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN T, UINT32 V) { return Pcd() ? Pcd()->Set32(T, V) : EFI_NOT_FOUND; }
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN T, UINT64 V) { return Pcd() ? Pcd()->Set64(T, V) : EFI_NOT_FOUND; }
RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN T, UINTN *S, CONST VOID *B) {
  if (S == NULL || (B == NULL && *S != 0)) return EFI_INVALID_PARAMETER;
  return Pcd() ? Pcd()->SetPtr(T, S, (VOID *)B) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN T, BOOLEAN V) { return Pcd() ? Pcd()->SetBool(T, V) : EFI_NOT_FOUND; }
RETURN_STATUS EFIAPI LibPcdSetEx8S(CONST GUID *G, UINTN T, UINT8 V) {
  return Pcd() ? Pcd()->Set8Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx16S(CONST GUID *G, UINTN T, UINT16 V) {
  return Pcd() ? Pcd()->Set16Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx32S(CONST GUID *G, UINTN T, UINT32 V) {
  return Pcd() ? Pcd()->Set32Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST GUID *G, UINTN T, UINT64 V) {
  return Pcd() ? Pcd()->Set64Ex(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetExPtrS(CONST GUID *G, UINTN T, UINTN *S, CONST VOID *B) {
  if (S == NULL || (B == NULL && *S != 0)) return EFI_INVALID_PARAMETER;
  return Pcd() ? Pcd()->SetPtrEx(G, T, S, (VOID *)B) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdSetExBoolS(CONST GUID *G, UINTN T, BOOLEAN V) {
  return Pcd() ? Pcd()->SetBoolEx(G, T, V) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdCallbackOnSet(CONST GUID *G, UINTN T, PCD_CALLBACK F) {
  return Pcd() ? Pcd()->CallbackOnSet(G, T, (PCD_PPI_CALLBACK)F) : EFI_NOT_FOUND;
}
RETURN_STATUS EFIAPI LibPcdCancelCallback(CONST GUID *G, UINTN T, PCD_CALLBACK F) {
  return Pcd() ? Pcd()->CancelCallback(G, T, (PCD_PPI_CALLBACK)F) : EFI_NOT_FOUND;
}
UINTN EFIAPI LibPcdGetNextToken(CONST GUID *G, UINTN T) {
  if (Pcd() == NULL || EFI_ERROR(Pcd()->GetNextToken(G, &T))) return 0;
  return T;
}
GUID *EFIAPI LibPcdGetNextTokenSpace(CONST GUID *G) {
  if (Pcd() == NULL || EFI_ERROR(Pcd()->GetNextTokenSpace(&G))) return NULL;
  return (GUID *)G;
}
