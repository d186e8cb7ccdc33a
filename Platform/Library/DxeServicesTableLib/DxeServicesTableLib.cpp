/** @file
  The running image's DXE services table.
**/
#include <Library/DxeServicesTableLib.h>

DXE_SERVICES *gDS = NULL;
