/** @file
  The PCD library of PEI modules: every call goes to the PCD PPI, located
  afresh each time (the PPI moves when the PEI core shadows itself to memory).
**/
#include <PiPei.h>
#include <Ppi/Pcd.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>

namespace {

// Asks for the first instance of the PPI and needs no descriptor back. NULL covers every failure,
// including a PEI services table that is not there yet. The result serves the call at hand and
// must not be kept, since the PPI can move.
PCD_PPI *PcdPpi() {
  VOID *Ppi = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gPcdPpiGuid, 0, NULL, &Ppi))) {
    return NULL;
  }
  return (PCD_PPI *)Ppi;
}

// Calls a member of the PPI, or returns Fallback when the PPI (or the member) is missing.
template <typename R, typename Member, typename... Args>
R Call(Member PCD_PPI::*Function, R Fallback, Args... Arguments) {
  // R is deduced from Fallback, so that argument fixes both the default and the return type. This
  // is why the getters cast their zeros.
  PCD_PPI *Ppi = PcdPpi();
  // The order matters: the member can be read only once Ppi is known not to be NULL.
  if (Ppi == NULL || Ppi->*Function == NULL) {
    return Fallback;
  }
  return (R)(Ppi->*Function)(Arguments...);
}

}  // namespace

// Does not go through Call, because there is no result to hand on. SkuId comes back even when the
// PPI is missing, so the return value does not prove that the SKU was set.
UINTN EFIAPI LibPcdSetSku(UINTN SkuId) {
  PCD_PPI *Ppi = PcdPpi();
  if (Ppi != NULL && Ppi->SetSku != NULL) {
    Ppi->SetSku(SkuId);
  }
  return SkuId;
}

// The getters have no way to report an error: a missing PPI reads as 0, FALSE or NULL, which the
// caller cannot tell from a stored value of the same kind.
UINT8 EFIAPI LibPcdGet8(UINTN TokenNumber) { return Call(&PCD_PPI::Get8, (UINT8)0, TokenNumber); }
UINT16 EFIAPI LibPcdGet16(UINTN TokenNumber) { return Call(&PCD_PPI::Get16, (UINT16)0, TokenNumber); }
UINT32 EFIAPI LibPcdGet32(UINTN TokenNumber) { return Call(&PCD_PPI::Get32, (UINT32)0, TokenNumber); }
UINT64 EFIAPI LibPcdGet64(UINTN TokenNumber) { return Call(&PCD_PPI::Get64, (UINT64)0, TokenNumber); }
// NULL when the PPI is missing, so callers have to test the pointer before using it.
VOID *EFIAPI LibPcdGetPtr(UINTN TokenNumber) { return Call(&PCD_PPI::GetPtr, (VOID *)NULL, TokenNumber); }
BOOLEAN EFIAPI LibPcdGetBool(UINTN TokenNumber) { return Call(&PCD_PPI::GetBool, (BOOLEAN)FALSE, TokenNumber); }
UINTN EFIAPI LibPcdGetSize(UINTN TokenNumber) { return Call(&PCD_PPI::GetSize, (UINTN)0, TokenNumber); }

// The Ex forms name a token by token space GUID and number together. The GUID goes to the PPI
// unchecked.
UINT8 EFIAPI LibPcdGetEx8(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::Get8Ex, (UINT8)0, Guid, TokenNumber);
}
UINT16 EFIAPI LibPcdGetEx16(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::Get16Ex, (UINT16)0, Guid, TokenNumber);
}
UINT32 EFIAPI LibPcdGetEx32(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::Get32Ex, (UINT32)0, Guid, TokenNumber);
}
UINT64 EFIAPI LibPcdGetEx64(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::Get64Ex, (UINT64)0, Guid, TokenNumber);
}
VOID *EFIAPI LibPcdGetExPtr(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::GetPtrEx, (VOID *)NULL, Guid, TokenNumber);
}
BOOLEAN EFIAPI LibPcdGetExBool(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::GetBoolEx, (BOOLEAN)FALSE, Guid, TokenNumber);
}
UINTN EFIAPI LibPcdGetExSize(CONST GUID *Guid, UINTN TokenNumber) {
  return Call(&PCD_PPI::GetSizeEx, (UINTN)0, Guid, TokenNumber);
}

// The S setters return the PPI's own status, or RETURN_NOT_FOUND when the PPI or its member is
// missing. Unlike with the getters, a failure is visible to the caller.
RETURN_STATUS EFIAPI LibPcdSet8S(UINTN TokenNumber, UINT8 Value) {
  return Call(&PCD_PPI::Set8, RETURN_NOT_FOUND, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSet16S(UINTN TokenNumber, UINT16 Value) {
  return Call(&PCD_PPI::Set16, RETURN_NOT_FOUND, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSet32S(UINTN TokenNumber, UINT32 Value) {
  return Call(&PCD_PPI::Set32, RETURN_NOT_FOUND, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSet64S(UINTN TokenNumber, UINT64 Value) {
  return Call(&PCD_PPI::Set64, RETURN_NOT_FOUND, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, CONST VOID *Buffer) {
  // SizeOfBuffer is tested first because the second half dereferences it. A NULL Buffer is
  // accepted only with a size of 0.
  if (SizeOfBuffer == NULL || (Buffer == NULL && *SizeOfBuffer != 0)) {
    return RETURN_INVALID_PARAMETER;
  }
  // The size travels as a pointer, so the PPI can write a size back to the caller. The cast only
  // drops the const that the PPI's prototype lacks.
  return Call(&PCD_PPI::SetPtr, RETURN_NOT_FOUND, TokenNumber, SizeOfBuffer, (VOID *)Buffer);
}
RETURN_STATUS EFIAPI LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value) {
  return Call(&PCD_PPI::SetBool, RETURN_NOT_FOUND, TokenNumber, Value);
}

RETURN_STATUS EFIAPI LibPcdSetEx8S(CONST GUID *Guid, UINTN TokenNumber, UINT8 Value) {
  return Call(&PCD_PPI::Set8Ex, RETURN_NOT_FOUND, Guid, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSetEx16S(CONST GUID *Guid, UINTN TokenNumber, UINT16 Value) {
  return Call(&PCD_PPI::Set16Ex, RETURN_NOT_FOUND, Guid, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSetEx32S(CONST GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  return Call(&PCD_PPI::Set32Ex, RETURN_NOT_FOUND, Guid, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  return Call(&PCD_PPI::Set64Ex, RETURN_NOT_FOUND, Guid, TokenNumber, Value);
}
RETURN_STATUS EFIAPI LibPcdSetExPtrS(CONST GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, CONST VOID *Buffer) {
  // Same argument rule as in LibPcdSetPtrS, checked before the PPI is looked up.
  if (SizeOfBuffer == NULL || (Buffer == NULL && *SizeOfBuffer != 0)) {
    return RETURN_INVALID_PARAMETER;
  }
  return Call(&PCD_PPI::SetPtrEx, RETURN_NOT_FOUND, Guid, TokenNumber, SizeOfBuffer, (VOID *)Buffer);
}
RETURN_STATUS EFIAPI LibPcdSetExBoolS(CONST GUID *Guid, UINTN TokenNumber, BOOLEAN Value) {
  return Call(&PCD_PPI::SetBoolEx, RETURN_NOT_FOUND, Guid, TokenNumber, Value);
}

// Registers NotificationFunction for one token. A NULL function is refused here, so
// RETURN_INVALID_PARAMETER can come back without the PPI having been asked.
RETURN_STATUS EFIAPI LibPcdCallbackOnSet(CONST GUID *Guid, UINTN TokenNumber, PCD_CALLBACK NotificationFunction) {
  if (NotificationFunction == NULL) {
    return RETURN_INVALID_PARAMETER;
  }
  return Call(&PCD_PPI::CallbackOnSet, RETURN_NOT_FOUND, Guid, TokenNumber, NotificationFunction);
}

// Takes the same three values as LibPcdCallbackOnSet; pass the ones used to register.
RETURN_STATUS EFIAPI LibPcdCancelCallback(CONST GUID *Guid, UINTN TokenNumber, PCD_CALLBACK NotificationFunction) {
  if (NotificationFunction == NULL) {
    return RETURN_INVALID_PARAMETER;
  }
  return Call(&PCD_PPI::CancelCallback, RETURN_NOT_FOUND, Guid, TokenNumber, NotificationFunction);
}

// TokenNumber is the caller's value in a local copy. The PPI overwrites that copy with the
// following token, so feeding each result into the next call walks the token space.
UINTN EFIAPI LibPcdGetNextToken(CONST GUID *Guid, UINTN TokenNumber) {
  if (EFI_ERROR(Call(&PCD_PPI::GetNextToken, RETURN_NOT_FOUND, Guid, &TokenNumber))) {
    // The end of the list, a bad token and a missing PPI all come back as 0.
    return 0;
  }
  return TokenNumber;
}

GUID *EFIAPI LibPcdGetNextTokenSpace(CONST GUID *TokenSpaceGuid) {
  // Passes the address of the local parameter, which the PPI replaces with the next GUID pointer.
  // The caller's own variable does not change.
  if (EFI_ERROR(Call(&PCD_PPI::GetNextTokenSpace, RETURN_NOT_FOUND, &TokenSpaceGuid))) {
    return NULL;
  }
  // The cast removes const to match the return type; the GUID is not a copy, so callers should
  // treat it as read-only.
  return (GUID *)TokenSpaceGuid;
}
