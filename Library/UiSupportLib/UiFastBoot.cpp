/** @file
  The fast-boot test the dialogs, the menus and the boot manager share.
**/
#include <Library/UiSupportLib.h>

#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/FastBootQuery.h>
#include <Register/RtcRegs.h>

BOOLEAN EFIAPI IsFastBootActive(VOID) {
  VOID *Interface = NULL;
  // A remote-management request that needs a full boot wins over the switch.
  if (!EFI_ERROR(gBS->LocateProtocol(&gFullBootRequiredProtocolGuid, NULL, &Interface))) return FALSE;
  IoWrite8(RtcRegs::kExtendedIndexPort, EXTENDED_CMOS_FAST_BOOT);
  if ((IoRead8(RtcRegs::kExtendedDataPort) & EXTENDED_CMOS_FAST_BOOT_ENABLED) == 0) return FALSE;
  Interface = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gFastBootQueryProtocolGuid, NULL, &Interface)) || Interface == NULL) return TRUE;
  FAST_BOOT_QUERY_PROTOCOL *Query = (FAST_BOOT_QUERY_PROTOCOL *)Interface;
  if (Query->Query == NULL) return TRUE;
  FAST_BOOT_QUERY_RECORD Record = {FAST_BOOT_QUERY_REQUEST, {0, 0, 0}};
  if (EFI_ERROR(Query->Query(&Record))) return TRUE;
  return Record.Word == FAST_BOOT_QUERY_ANSWER_FAST;
}
