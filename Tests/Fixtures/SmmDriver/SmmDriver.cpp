// A small SMM driver: a root SMI handler that answers the DXE fixture's
// software SMI with a post code, and counts the SMIs it answered.
#include <QxTestDxeFixtures.h>

#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Register/AddressMap.h>

static EFI_HANDLE mDispatchHandle;
static UINT32 mAnswered;

static UINT32 EFIAPI GetAnswered(VOID) { return mAnswered; }

static QX_TEST_SMM_COUNTER_PROTOCOL mCounter = {GetAnswered};

static EFI_STATUS EFIAPI OnSmi(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                               UINTN *CommBufferSize) {
  if (IoRead8(AddressMap::kApmControlPort) != QX_TEST_SW_SMI_COMMAND) return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  IoWrite8(AddressMap::kPostCodePort, QX_TEST_SMI_POST_CODE);
  ++mAnswered;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = gSmst->SmiHandlerRegister(OnSmi, NULL, &mDispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gQxTestSmmCounterProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mCounter);
}
