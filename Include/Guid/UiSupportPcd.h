/** @file
  The dynamic PCDs the user-interface modules and the boot manager library
  share (PcdUsbHostControllersConnected, PcdPostErrorPointerModeSwitch; all
  BOOLEAN, addressed by number alone): their tokens are named in PcdTokens.h.
**/
#pragma once
#include <PcdTokens.h>
