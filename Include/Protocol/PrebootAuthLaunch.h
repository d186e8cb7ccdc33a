/** @file
  The disk-encryption vendor's launcher of its pre-boot authentication
  application. Produced outside the system; only the results below have a
  meaning for the firmware.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Runs the application at ApplicationPath with the stored credential data
// (NULL and 0 when there is none) and returns its answer.
typedef UINTN(EFIAPI *PREBOOT_AUTH_LAUNCH)(CHAR16 *ApplicationPath, VOID *CredentialBuffer, UINT32 CredentialSize);

typedef struct {
  PREBOOT_AUTH_LAUNCH Launch;  // member 0
} PREBOOT_AUTH_LAUNCH_PROTOCOL;

// Answers of Launch; EFI_NOT_FOUND means the application could not be run,
// anything else lets the boot go on.
#define PREBOOT_AUTH_RESULT_OS_RECOVERY 0xFF01u
#define PREBOOT_AUTH_RESULT_BOOT_MENU 0xFF02u
#define PREBOOT_AUTH_RESULT_ERROR 0xFF0Fu

inline EFI_GUID gPrebootAuthLaunchProtocolGuid = {
    0xfea2bc49, 0x33d1, 0x4d3c, {0x9b, 0x22, 0x8b, 0x0d, 0x4a, 0x79, 0x81, 0x9b}};
