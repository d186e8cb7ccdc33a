/** @file
  Placeholders for the management-engine steps until they land. ConfigureMeDevices
  succeeds so that the host interface step runs; the global-reset request finds
  no engine, as on a platform without one.
**/
#include "SiliconInit.h"

EFI_STATUS ConfigureMeDevices(VOID) { return EFI_SUCCESS; }

EFI_STATUS InstallMeHostInterfacePpi(VOID) { return EFI_SUCCESS; }

EFI_STATUS RequestMeGlobalReset(VOID) { return EFI_NOT_FOUND; }
