/** @file
  The platform's debug-message service (outside the firmware's own modules).
  Modules bind to it when it is installed, or register a notification that
  binds when it arrives; this firmware prints nothing through it, so only
  its presence matters. The GUID value is this firmware's own choice: no
  value is given for it elsewhere.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gDebugMessageProtocolGuid = {
    0x3bb5f2d4, 0x7c61, 0x4e0a, {0x9d, 0x2e, 0x51, 0x8a, 0x0c, 0x6f, 0x47, 0xb3}};
