/** @file
  Registration of the controller hub's SMI sources that the PI dispatch
  protocols do not cover: TCO events, PCI Express root-port events, ACPI wake
  events, the GPIO-unlock event and a group of miscellaneous sources.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Declares five tables of the same shape, one per family of SMI sources. A caller picks an event
// by the Register member it calls, passes a callback and receives a dispatch handle, which it
// later gives to UnRegister of the same table. Four families share this callback type, whose only
// argument is a handle; root ports have their own, which adds a context naming the port. Callbacks
// return nothing, so they have no status with which to report a failure.
typedef VOID(EFIAPI *CHIPSET_SMI_CALLBACK)(EFI_HANDLE DispatchHandle);

typedef struct {
  // One byte here but a UINTN at registration: an index such as 256 can be passed there but cannot
  // be reported here.
  UINT8 RootPortIndex;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
} ROOT_PORT_SMI_CONTEXT;

// Not interchangeable with CHIPSET_SMI_CALLBACK because of the second argument. Nothing here
// states how long Context stays valid, so a callback that needs the port later has to copy the
// four bytes.
typedef VOID(EFIAPI *CHIPSET_ROOT_PORT_SMI_CALLBACK)(EFI_HANDLE DispatchHandle, ROOT_PORT_SMI_CONTEXT *Context);

// ---- TCO ----
typedef struct _CHIPSET_TCO_SMI_DISPATCH_PROTOCOL CHIPSET_TCO_SMI_DISPATCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_TCO_SMI_REGISTER)(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This,
                                                    CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle);
// Takes the handle itself, not its address. EFI_HANDLE is a VOID pointer, so passing the address
// of the handle variable by mistake also compiles.
typedef EFI_STATUS(EFIAPI *CHIPSET_TCO_SMI_UNREGISTER)(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This,
                                                      EFI_HANDLE DispatchHandle);
struct _CHIPSET_TCO_SMI_DISPATCH_PROTOCOL {
  // Callers reach the members by offset: with 8-byte pointers Revision is at 0, UnRegister at 8
  // and RegisterCpuSmi at 16. Inserting or reordering members breaks modules built against the old
  // layout.
  UINTN Revision;
  CHIPSET_TCO_SMI_UNREGISTER UnRegister;
  CHIPSET_TCO_SMI_REGISTER RegisterCpuSmi;
  CHIPSET_TCO_SMI_REGISTER RegisterTcoTimeout;
  CHIPSET_TCO_SMI_REGISTER RegisterOsTcoSmi;
  CHIPSET_TCO_SMI_REGISTER RegisterNmi;
  CHIPSET_TCO_SMI_REGISTER RegisterIntruderDetect;
  // SPI and LPC write events are separate sources; a driver that wants both registers twice and
  // keeps two handles.
  CHIPSET_TCO_SMI_REGISTER RegisterSpiBiosWrite;
  CHIPSET_TCO_SMI_REGISTER RegisterLpcBiosWrite;
  CHIPSET_TCO_SMI_REGISTER RegisterNewCentury;
};
// Being inline, this is one object shared by all source files that include the header. It is not
// const, so it can be passed to services that take a plain EFI_GUID pointer.
inline EFI_GUID gChipsetTcoSmiDispatchProtocolGuid = {
    0x9E71D609, 0x6D24, 0x47FD, {0xB5, 0x72, 0x61, 0x40, 0xF8, 0xD9, 0xC2, 0xA4}};

// ---- PCI Express root ports ----
typedef struct _CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL;
// One call covers one event on one port: watching two events on four ports takes eight calls and
// yields eight handles to keep.
typedef EFI_STATUS(EFIAPI *CHIPSET_ROOT_PORT_SMI_REGISTER)(CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *This,
                                                          CHIPSET_ROOT_PORT_SMI_CALLBACK Callback,
                                                          UINTN RootPortIndex, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *CHIPSET_ROOT_PORT_SMI_UNREGISTER)(CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *This,
                                                            EFI_HANDLE DispatchHandle);
struct _CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL {
  UINTN Revision;
  CHIPSET_ROOT_PORT_SMI_UNREGISTER UnRegister;
  CHIPSET_ROOT_PORT_SMI_REGISTER RegisterHotPlug;
  CHIPSET_ROOT_PORT_SMI_REGISTER RegisterLinkActive;
  CHIPSET_ROOT_PORT_SMI_REGISTER RegisterLinkEqualization;
};
inline EFI_GUID gChipsetRootPortSmiDispatchProtocolGuid = {
    0x3E7D2B56, 0x3F47, 0x42AA, {0x8F, 0x6B, 0x22, 0xF5, 0x19, 0x81, 0x8D, 0xAB}};

// ---- ACPI wake events ----
typedef struct _CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_ACPI_SMI_REGISTER)(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL *This,
                                                     CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *CHIPSET_ACPI_SMI_UNREGISTER)(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL *This,
                                                       EFI_HANDLE DispatchHandle);
struct _CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL {
  UINTN Revision;
  CHIPSET_ACPI_SMI_UNREGISTER UnRegister;
  CHIPSET_ACPI_SMI_REGISTER RegisterPme;
  CHIPSET_ACPI_SMI_REGISTER RegisterPmeB0;
  CHIPSET_ACPI_SMI_REGISTER RegisterRtcAlarm;
  CHIPSET_ACPI_SMI_REGISTER RegisterTimerOverflow;
};
inline EFI_GUID gChipsetAcpiSmiDispatchProtocolGuid = {
    0xD52BB262, 0xF022, 0x49EC, {0x86, 0xD2, 0x7A, 0x29, 0x3A, 0x7A, 0x05, 0x4B}};

// ---- GPIO unlock ----
typedef struct _CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_GPIO_UNLOCK_SMI_REGISTER)(CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL *This,
                                                            CHIPSET_SMI_CALLBACK Callback,
                                                            EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *CHIPSET_GPIO_UNLOCK_SMI_UNREGISTER)(CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL *This,
                                                              EFI_HANDLE DispatchHandle);
// This family has a single source, so the plain Register member needs no event name.
struct _CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL {
  UINTN Revision;
  CHIPSET_GPIO_UNLOCK_SMI_UNREGISTER UnRegister;
  CHIPSET_GPIO_UNLOCK_SMI_REGISTER Register;
};
inline EFI_GUID gChipsetGpioUnlockSmiDispatchProtocolGuid = {
    0x83339EF7, 0x9392, 0x4716, {0x8D, 0x3A, 0xD1, 0xFC, 0x67, 0xCD, 0x55, 0xDB}};

// ---- miscellaneous ----
typedef struct _CHIPSET_MISC_SMI_DISPATCH_PROTOCOL CHIPSET_MISC_SMI_DISPATCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CHIPSET_MISC_SMI_REGISTER)(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL *This,
                                                     CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *CHIPSET_MISC_SMI_UNREGISTER)(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL *This,
                                                       EFI_HANDLE DispatchHandle);
// Handles carry no type, so the compiler does not notice when one obtained from another table is
// passed to UnRegister here.
struct _CHIPSET_MISC_SMI_DISPATCH_PROTOCOL {
  UINTN Revision;
  CHIPSET_MISC_SMI_UNREGISTER UnRegister;
  CHIPSET_MISC_SMI_REGISTER RegisterSerialIrq;
  CHIPSET_MISC_SMI_REGISTER RegisterMicrocontroller;
  CHIPSET_MISC_SMI_REGISTER RegisterSmbus;
  CHIPSET_MISC_SMI_REGISTER RegisterSpiAsync;
};
inline EFI_GUID gChipsetMiscSmiDispatchProtocolGuid = {
    0xE6A81BBF, 0x873D, 0x47FD, {0xB6, 0xBE, 0x61, 0xB3, 0xE5, 0x72, 0x09, 0x93}};
