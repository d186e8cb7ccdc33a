/** @file
  The driver's start: reads the layer's configuration once (PCDs and the
  system-agent data HOB), then hands the layer's hooks to the platform's SMM
  CPU driver, which relocates the processors through them. On a processor
  the layer does not serve, the hooks leave everything to the driver.
**/
#include "SmmProcessorSmm.h"

#include <Library/DebugLib.h>

namespace {

UINT32 EFIAPI ModelClass(VOID) {
  const SMM_CPU_MODEL *Model = FindSmmCpuModel();
  return Model == nullptr ? kSmmCpuModelNone : Model->Class;
}

constexpr SMM_CPU_FEATURE_HOOKS kHooks = {
    kSmmCpuFeatureHooksRevision, ModelClass,        InitializeSmmProcessor,    ReadSmmFeatureRegister,
    WriteSmmFeatureControl,      SmmProcessorSmrr2InUse, ProgramSmrr2,         IsSmmFeatureSupported,
    ReadSaveStateRegisterMsr,    WriteSaveStateRegisterMsr, ReportSmmCpuError, SmmCpuFeatureFlag,
    SmmProcessorIedBase,
};

}  // namespace

const SMM_CPU_FEATURE_HOOKS *EFIAPI SmmProcessorHooks(VOID) { return &kHooks; }

EFI_STATUS EFIAPI SmmProcessorSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  SMM_PROCESSOR_CONFIG Config;
  ReadSmmProcessorConfig(&Config);
  ConfigureSmmProcessor(&Config);
  ResetSmmCpuFeatureFlag();
  if (FindSmmCpuModel() == nullptr) {
    DEBUG((DEBUG_INFO, "SmmProcessorSmm: processor model not served, layer inert\n"));
  }
  EFI_STATUS Status = RegisterSmmCpuFeatureHooks(SmmProcessorHooks());
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "SmmProcessorSmm: SMM CPU driver refused the hooks: %r\n", Status));
  }
  return Status;
}
