/** @file
  Hands a processor feature layer's hooks to the platform's SMM CPU driver.
**/
#include <Library/SmmCpuFeatureHookLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/QxSmmCpuFrame.h>

EFI_STATUS EFIAPI RegisterSmmCpuFeatureHooks(CONST SMM_CPU_FEATURE_HOOKS *Hooks) {
  if (Hooks == NULL || Hooks->Revision != kSmmCpuFeatureHooksRevision) return EFI_INVALID_PARAMETER;
  VOID *Interface = NULL;
  if (gSmst == NULL || EFI_ERROR(gSmst->SmmLocateProtocol(&gQxSmmCpuFrameProtocolGuid, NULL, &Interface)) ||
      Interface == NULL) {
    return EFI_NOT_FOUND;
  }
  return ((QX_SMM_CPU_FRAME_PROTOCOL *)Interface)->RegisterHooks(Hooks);
}
