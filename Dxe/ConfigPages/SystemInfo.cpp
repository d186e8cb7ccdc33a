/** @file
  The system-information strings, filled once when the platform says the
  SMBIOS tables and variables behind them are in place.
**/
#include "ConfigPages.h"

#include <Library/UefiBootServicesTableLib.h>

VOID EFIAPI UpdateSystemInfoStrings(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  gBS->CloseEvent(Event);
}
