// A small DXE driver: installs a protocol and, at the end of DXE, raises a
// software SMI for the SMM fixture to answer.
#include <QxTestDxeFixtures.h>

#include <Guid/EventGroup.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Register/AddressMap.h>

static QX_TEST_DXE_PROTOCOL mProtocol = {QX_TEST_DXE_SIGNATURE};
static EFI_EVENT mEndOfDxe;

static VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  gBS->CloseEvent(Event);
  IoWrite8(AddressMap::kApmStatusPort, 0);
  IoWrite8(AddressMap::kApmControlPort, QX_TEST_SW_SMI_COMMAND);
}

EFI_STATUS EFIAPI DxeDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The constructor of the library this image links ran before this entry.
  VOID *Mark = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gQxTestConstructorMarkGuid, NULL, &Mark))) return EFI_NOT_STARTED;
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gQxTestDxeProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
  if (EFI_ERROR(Status)) return Status;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &gEfiEndOfDxeEventGroupGuid,
                            &mEndOfDxe);
}
