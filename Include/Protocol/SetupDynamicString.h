/** @file
  SETUP_DYNAMIC_STRING_PROTOCOL: the platform's setter of setup's run-time
  strings. Member 0 takes no interface pointer: it sets setup string number
  Index (a setup-string table index) to Text in the current language.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupDynamicStringProtocolGuid = {
    0x4c55150b, 0x5245, 0x4f24, {0xae, 0x9e, 0x9c, 0xea, 0x02, 0x55, 0xf9, 0x86}};

// Setup string indices set by other drivers.
#define SETUP_DYNAMIC_STRING_MFG_ERROR_LOG 111u
#define SETUP_DYNAMIC_STRING_BUILD_NUMBER 115u

// EFI_SUCCESS when the string was set.
typedef EFI_STATUS(EFIAPI *SETUP_DYNAMIC_STRING_SET)(IN UINT32 Index, IN CONST CHAR16 *Text);

typedef struct {
  SETUP_DYNAMIC_STRING_SET SetDynamicString;  // member 0
} SETUP_DYNAMIC_STRING_PROTOCOL;
