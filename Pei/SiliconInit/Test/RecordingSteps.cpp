// Doubles of the steps later work supplies: each records its name, so the
// sequence test can see which ran and in what order.
#include <string>
#include <vector>

#include "SiliconInit.h"

std::vector<std::string> gStepLog;
EFI_STATUS gConfigureMeStatus = EFI_SUCCESS;

EFI_STATUS PchPreMemInit(VOID) { gStepLog.push_back("PchPreMemInit"); return EFI_SUCCESS; }
EFI_STATUS ConfigureMeDevices(VOID) { gStepLog.push_back("ConfigureMeDevices"); return gConfigureMeStatus; }
EFI_STATUS InstallMeHostInterfacePpi(VOID) { gStepLog.push_back("InstallMeHostInterfacePpi"); return EFI_SUCCESS; }
EFI_STATUS PchPreMemPolicyInit(VOID *) { gStepLog.push_back("PchPreMemPolicyInit"); return EFI_DEVICE_ERROR; }
EFI_STATUS CpuPreMemInit(VOID *) { gStepLog.push_back("CpuPreMemInit"); return EFI_SUCCESS; }
EFI_STATUS PresetSleepTypeS5(VOID) { gStepLog.push_back("PresetSleepTypeS5"); return EFI_SUCCESS; }
EFI_STATUS SaPreMemInit(VOID) { gStepLog.push_back("SaPreMemInit"); return EFI_SUCCESS; }
EFI_STATUS RegisterMemoryInit(VOID) { gStepLog.push_back("RegisterMemoryInit"); return EFI_OUT_OF_RESOURCES; }
EFI_STATUS RequestMeGlobalReset(VOID) { gStepLog.push_back("RequestMeGlobalReset"); return EFI_NOT_FOUND; }
