/** @file
  Callbacks on the SMI sources of the controller hub's eSPI interface.
**/
#pragma once
#include <Protocol/ChipsetSmiDispatch.h>

/* Lets a caller attach a callback to one eSPI event source. The caller picks the source by the
   member it calls, receives a dispatch handle, and gives that handle to UnRegister to detach. The
   callback type comes from the general SMI dispatch header. */
typedef struct _CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_ESPI_SMI_REGISTER)(CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *This,
                                                     CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *CHIPSET_ESPI_SMI_UNREGISTER)(CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *This,
                                                       EFI_HANDLE DispatchHandle);
struct _CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL {
  UINTN Revision;
  CHIPSET_ESPI_SMI_UNREGISTER UnRegister;
  /* From here on the members share one type, so swapping two still compiles but makes separately
     built callers subscribe to the wrong source. */
  CHIPSET_ESPI_SMI_REGISTER RegisterBiosWriteProtect;
  CHIPSET_ESPI_SMI_REGISTER RegisterBiosWriteReport;
  CHIPSET_ESPI_SMI_REGISTER RegisterPeripheralNonFatal;
  CHIPSET_ESPI_SMI_REGISTER RegisterPeripheralFatal;
  CHIPSET_ESPI_SMI_REGISTER RegisterVirtualWireNonFatal;
  CHIPSET_ESPI_SMI_REGISTER RegisterVirtualWireFatal;
  CHIPSET_ESPI_SMI_REGISTER RegisterFlashNonFatal;
  CHIPSET_ESPI_SMI_REGISTER RegisterFlashFatal;
  CHIPSET_ESPI_SMI_REGISTER RegisterLinkType1Error;
  CHIPSET_ESPI_SMI_REGISTER RegisterSlaveSmi;
};
inline EFI_GUID gChipsetEspiSmiDispatchProtocolGuid = {
    0xB3C14FF3, 0xBAE8, 0x456C, {0x86, 0x31, 0x27, 0xFE, 0x0C, 0xEB, 0x34, 0x0C}};
