/** @file
  Token numbers of the dynamic PCDs the user-interface modules and the boot
  manager library share (all BOOLEAN, addressed by number alone).
**/
#pragma once

// TRUE once the USB host controllers were connected in this boot (a fast
// boot leaves them unconnected until a dialog or a boot needs them).
#ifndef _PCD_TOKEN_PcdUsbHostControllersConnected
#define _PCD_TOKEN_PcdUsbHostControllersConnected 317u
#endif

// TRUE: switch the pointer mode to 2 around booting from a BitLocker disk
// when the factory flag asks for it.
#ifndef _PCD_TOKEN_PcdPostErrorPointerModeSwitch
#define _PCD_TOKEN_PcdPostErrorPointerModeSwitch 315u
#endif
