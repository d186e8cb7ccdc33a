/** @file
  The boot manager library: boot options and their variables, the boot
  policy, console variables and support routines, device connection and
  booting, boot descriptions, the refresh of boot options and the legacy
  (CSM) options and boot, the OS-recovery boot and the pre-boot
  authentication filter. Every image that links it has its own state (caches, lists,
  context).
**/
#pragma once
#include <Library/BootManagerLib/LoadOption.h>
#include <Library/BootManagerLib/BootPolicy.h>
#include <Library/BootManagerLib/Console.h>
#include <Library/BootManagerLib/Boot.h>
#include <Library/BootManagerLib/Recovery.h>
#include <Library/BootManagerLib/Refresh.h>
#include <Library/BootManagerLib/Legacy.h>
