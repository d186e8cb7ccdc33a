/** @file
  Marker protocols (installed with a NULL interface) by which the boot-flow
  service tells the user-interface modules about this boot:

  - gFullBootRequiredProtocolGuid: a remote-management request needs a full
    boot; IsFastBootActive answers FALSE while it is installed.
  - gSolConsoleActiveProtocolGuid: serial-over-LAN is active; the browser
    and its dialogs use the 80x25 text front end.
  - gPreBootPromptReadyProtocolGuid: the consoles are up and prompts may be
    shown; the POST error screens run when it appears.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gFullBootRequiredProtocolGuid = {
    0x43b3c11f, 0x2b67, 0x4261, {0xae, 0x45, 0x7b, 0x81, 0xd2, 0x31, 0x00, 0x67}};

inline EFI_GUID gSolConsoleActiveProtocolGuid = {
    0x1eb375b8, 0x384d, 0x4393, {0x80, 0x1b, 0xa4, 0x89, 0xff, 0x92, 0xec, 0x23}};

inline EFI_GUID gPreBootPromptReadyProtocolGuid = {
    0x2c9bcc51, 0x3e9d, 0x4efe, {0x9b, 0xc3, 0xe5, 0x82, 0x3d, 0xe6, 0xf6, 0xc0}};
