/** @file
  Component Name (the older form): the same as Component Name 2, with ISO
  639-2 languages of three letters each, concatenated in SupportedLanguages.
**/
#pragma once
#include <Uefi/UefiSpec.h>

/* Declares the lookup of printable driver and controller names. A caller picks a language from
   SupportedLanguages and passes it to either method, which returns a pointer to a string owned by
   the driver, so the caller must not free it. */
inline EFI_GUID gEfiComponentNameProtocolGuid = {
    0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

typedef struct _EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL *This,
                                                               IN CHAR8 *Language, OUT CHAR16 **DriverName);
/* A NULL ChildHandle asks for the name of the controller itself, otherwise for that of the given
   child. */
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   IN EFI_HANDLE ControllerHandle,
                                                                   IN EFI_HANDLE ChildHandle OPTIONAL,
                                                                   IN CHAR8 *Language, OUT CHAR16 **ControllerName);

struct _EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  /* Without separators the list is read in steps of three: "engfra" holds eng at offset 0 and fra
     at offset 3. */
  CHAR8 *SupportedLanguages;
};
