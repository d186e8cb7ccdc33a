/** @file
  ADMIN_PASSWORD_GATE_PROTOCOL: the platform's guard of administrator-only
  actions (outside the system). The menus call two of its members, neither
  with an interface pointer: CheckAccess guards the actions only an
  administrator may take; PromptAdminPassword asks for the password when
  the security policy wants one, and may be NULL (then the answer is no).
  EFI_SUCCESS lets the action run; anything else refuses it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gAdminPasswordGateProtocolGuid = {
    0xa930f125, 0xc24e, 0x4e80, {0xab, 0x2a, 0x10, 0x9c, 0x7f, 0x9c, 0x19, 0x53}};

typedef EFI_STATUS(EFIAPI *ADMIN_PASSWORD_GATE_CHECK)(VOID);

typedef struct {
  ADMIN_PASSWORD_GATE_CHECK CheckAccess;          // member 0
  VOID *Reserved1;                                // members 1-4: not used by the system
  VOID *Reserved2;
  VOID *Reserved3;
  VOID *Reserved4;
  ADMIN_PASSWORD_GATE_CHECK PromptAdminPassword;  // member 5; may be NULL
} ADMIN_PASSWORD_GATE_PROTOCOL;
