/** @file
  Driver Binding: how ConnectController asks a driver whether it manages a
  controller, starts it and stops it.
**/
#pragma once
#include <Uefi/UefiSpec.h>

/* Declares the three entry points of the UEFI driver model. Supported probes a controller and must
   leave its state unchanged, Start then takes it over, and Stop undoes Start. Supported may run
   many times for one controller, so it should stay cheap. */
inline EFI_GUID gEfiDriverBindingProtocolGuid = {
    0x18a031ab, 0xb443, 0x4d1a, {0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71}};

typedef struct _EFI_DRIVER_BINDING_PROTOCOL EFI_DRIVER_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(IN EFI_DRIVER_BINDING_PROTOCOL *This,
                                                         IN EFI_HANDLE ControllerHandle,
                                                         IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(IN EFI_DRIVER_BINDING_PROTOCOL *This,
                                                     IN EFI_HANDLE ControllerHandle,
                                                     IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
/* With children present, a bus driver is first called with their handles in ChildHandleBuffer; a
   call with NumberOfChildren 0 then releases the controller itself. */
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(IN EFI_DRIVER_BINDING_PROTOCOL *This,
                                                    IN EFI_HANDLE ControllerHandle, IN UINTN NumberOfChildren,
                                                    IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

struct _EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  /* Among drivers of otherwise equal precedence, the higher version is tried first. */
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
