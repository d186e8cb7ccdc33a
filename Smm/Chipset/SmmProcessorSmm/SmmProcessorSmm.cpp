/** @file
  The driver's start: reads the layer's configuration once (PCDs and the
  system-agent data HOB) and leaves the layer inert on a processor it does
  not serve.
**/
#include "SmmProcessorSmm.h"

#include <Library/DebugLib.h>

EFI_STATUS EFIAPI SmmProcessorSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  SMM_PROCESSOR_CONFIG Config;
  ReadSmmProcessorConfig(&Config);
  ConfigureSmmProcessor(&Config);
  if (FindSmmCpuModel() == nullptr) {
    DEBUG((DEBUG_INFO, "SmmProcessorSmm: processor model not served, layer inert\n"));
  }
  return EFI_SUCCESS;
}
