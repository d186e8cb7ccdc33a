/** @file
  USB host-controller connect and the pointer-mode protocol lookup.
**/
#include <Library/UiSupportLib.h>

#include <Guid/UiSupportPcd.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PciIo.h>

namespace {
// Set by the first successful lookup and reused by later calls without asking the core again.
POINTER_MODE_PROTOCOL *mPointerMode = NULL;

constexpr UINT8 kPciClassSerialBus = 0x0C;
constexpr UINT8 kPciSubclassUsb = 0x03;
}  // namespace

// Walks the PCI functions and connects those whose class code is 0x0C/0x03. A handle whose
// protocol or class code cannot be read is skipped and leaves the result unchanged.
EFI_STATUS EFIAPI ConnectUsbHostControllers(VOID) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  // The handle array is allocated for the caller, hence the FreePool after the loop; on an error
  // there is nothing to free.
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // The last connect decides; no USB host controller at all is EFI_NOT_FOUND.
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; I++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) || PciIo == NULL) {
      continue;
    }
    // Configuration bytes 9-11: programming interface, subclass, base class.
    UINT8 ClassCode[3] = {0, 0, 0};
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode))) continue;
    if (ClassCode[2] != kPciClassSerialBus || ClassCode[1] != kPciSubclassUsb) continue;
    // TRUE makes the connect recursive, so the devices behind the controller are connected as
    // well.
    Result = gBS->ConnectController(Handles[I], NULL, NULL, TRUE);
  }
  FreePool(Handles);
  return Result;
}

EFI_STATUS EFIAPI ConnectUsbHostControllersOnce(VOID) {
  if (PcdGetBool(PcdUsbHostControllersConnected)) return EFI_ALREADY_STARTED;
  EFI_STATUS Status = ConnectUsbHostControllers();
  // Set only after success, so a call made before a driver exists does not block a later attempt.
  if (!EFI_ERROR(Status)) PcdSetBoolS(PcdUsbHostControllersConnected, TRUE);
  return Status;
}

// On failure the caller's pointer is not written, and nothing is kept, so the next call searches
// again.
EFI_STATUS EFIAPI LocatePointerModeProtocol(POINTER_MODE_PROTOCOL **Protocol) {
  if (Protocol == NULL) return EFI_INVALID_PARAMETER;
  if (mPointerMode == NULL) {
    VOID *Interface = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(&gPointerModeProtocolGuid, NULL, &Interface);
    if (EFI_ERROR(Status)) return Status;
    if (Interface == NULL) return EFI_NOT_FOUND;
    mPointerMode = (POINTER_MODE_PROTOCOL *)Interface;
  }
  *Protocol = mPointerMode;
  return EFI_SUCCESS;
}
