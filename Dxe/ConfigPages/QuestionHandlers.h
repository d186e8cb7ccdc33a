/** @file
  ConfigPagesDxe's question handlers, one per row of the handler table.
  Each takes the callback record and answers EFI_INVALID_PARAMETER for a
  NULL record or a question id that is not its own.
**/
#pragma once
#include "ConfigPages.h"
#include <Protocol/SetupDefaults.h>

// A request of one entry {4, 0, 0}; the entry is one module-wide record.
SETUP_DEFAULTS_REQUEST FreshDefaultsRequest(VOID);
VOID SaveCustomDefaults(VOID);
LIST_ENTRY *CollectVarStores(VOID);
CHAR16 *MakeCustomDefaultsName(CONST CHAR16 *StoreName);

EFI_STATUS EFIAPI LaunchDiagnosticsHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI LaunchFirmwareUpdateHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI SaveCustomDefaultsHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI ApplyCustomDefaultsHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI ApplyFactoryDefaultsHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI RestoreSecurityDefaultsHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI IgnoreChangesAndExitHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI SaveChangesAndExitHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI EditTagHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI CreatePasswordHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI ChangePasswordHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI OptionRomPolicyHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI OptionRomManagementHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI FastBootHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI EditFeatureByteHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI EditBuildIdHandler(SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI EditMachineUniqueDataHandler(SETUP_CALLBACK_ARGS *Args);
