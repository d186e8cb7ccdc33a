/** @file
  Private declarations of the boot manager library, shared by its sources.
**/
#pragma once
#include <Uefi.h>
#include <Library/BootManagerLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Guid/GlobalVariable.h>
#include <Pi/PiStatusCode.h>

#define BM_VARIABLE_NV_BS_RT (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
#define BM_VARIABLE_BS_RT (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
#define BM_VARIABLE_NV_BS (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

// Reads a 16-bit little-endian value at an unaligned place.
static inline UINT16 BmRead16(CONST VOID *Address) {
  CONST UINT8 *B = (CONST UINT8 *)Address;
  return (UINT16)(B[0] | (B[1] << 8));
}

// Forgets the image's cached policy variables, freeing them when asked (tests
// and fuzzing that run several simulated machines in one process; buffers of
// a machine that is gone are only forgotten).
VOID EFIAPI BmResetPolicyCache(BOOLEAN FreeBuffers);
// Forget the cached platform boot table and modal guard (BmResetPolicyCache calls them).
VOID BmForgetBdsTable(VOID);
VOID BmForgetModalGuard(VOID);
// Forgets that a filter was acting (a simulated reset ended it mid-way).
VOID BmForgetPrebootAuthState(VOID);

// ---- status codes (LibContext.cpp) -----------------------------------------------------------
// A status code with the image's package-list GUID as caller id.
EFI_STATUS EFIAPI BmReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                     CONST EFI_GUID *DataType, CONST VOID *Data, UINTN DataSize);

// Handles of a protocol in a pool buffer (NULL and 0 when none).
EFI_HANDLE *BmHandlesOf(EFI_GUID *Protocol, UINTN *Count);
// The handle's own device path when it has a valid one, else NULL.
EFI_DEVICE_PATH_PROTOCOL *BmValidPathOf(EFI_HANDLE Handle);

// TRUE when the last PrepareOsRecovery booted the recovery itself (the
// start after the locked-drive reset).
BOOLEAN BmRecoveryBootedByPrepare(VOID);

// The legacy refresh RegisterLegacyBootSupport stored (NULL: none).
BM_LEGACY_REFRESH BmRegisteredLegacyRefresh(VOID);

// ================================================================================================
// Declarations of the booting, hotkey and connection sources follow here.
// ================================================================================================
