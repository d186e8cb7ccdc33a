/** @file
  USB I/O: one interface of a USB device: transfers, its descriptors and
  strings, and a port reset.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <IndustryStandard/Usb.h>

// Gives a USB driver access to one interface of a device without dealing with the host controller.
// A driver usually reads the interface and endpoint descriptors first, to learn the endpoint
// addresses, and then passes those addresses to the transfer functions. Synchronous transfers
// report through their return value and a Status word of the result bits below; asynchronous ones
// deliver the same bits to a callback.
inline EFI_GUID gEfiUsbIoProtocolGuid = {
    0x2b2f68d6, 0x0cd2, 0x44cf, {0x8e, 0x8b, 0xbb, 0xa2, 0x0b, 0x1b, 0x5b, 0x75}};

typedef struct _EFI_USB_IO_PROTOCOL EFI_USB_IO_PROTOCOL;

// Applies to control transfers, whose endpoint address does not show a direction. EfiUsbNoData is
// for requests without a data stage.
typedef enum { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData } EFI_USB_DATA_DIRECTION;

// Transfer result bits.
#define EFI_USB_NOERROR 0x00
// The bits can combine, so test them with & and not ==: 0x42 means both a stall and a timeout.
#define EFI_USB_ERR_NOTEXECUTE 0x01
#define EFI_USB_ERR_STALL 0x02
#define EFI_USB_ERR_BUFFER 0x04
#define EFI_USB_ERR_BABBLE 0x08
#define EFI_USB_ERR_NAK 0x10
#define EFI_USB_ERR_CRC 0x20
#define EFI_USB_ERR_TIMEOUT 0x40
#define EFI_USB_ERR_BITSTUFF 0x80
// Needs a ninth bit, so a status kept in a UINT8 would lose it.
#define EFI_USB_ERR_SYSTEM 0x100

// Status holds EFI_USB_ERR_* bits; check it before using Data. Context is the pointer given when
// the transfer was submitted.
typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(IN VOID *Data, IN UINTN DataLength, IN VOID *Context,
                                                           IN UINT32 Status);

// Direction must agree with the direction bit in Request's type field. Timeout is in milliseconds,
// and 0 waits until the transfer ends.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_CONTROL_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This,
                                                        IN EFI_USB_DEVICE_REQUEST *Request,
                                                        IN EFI_USB_DATA_DIRECTION Direction, IN UINT32 Timeout,
                                                        IN OUT VOID *Data OPTIONAL, IN UINTN DataLength OPTIONAL,
                                                        OUT UINT32 *Status);
// DeviceEndpoint is an address whose bit 7 gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT
// endpoint 2. *DataLength goes in as the size wanted and comes back as the size moved.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_BULK_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                     IN OUT VOID *Data, IN OUT UINTN *DataLength, IN UINTN Timeout,
                                                     OUT UINT32 *Status);
// IsNewTransfer selects between two uses: TRUE starts polling at PollingInterval milliseconds,
// FALSE cancels the transfer already running on that endpoint. The later arguments are optional
// because a cancel does not need them.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                                IN BOOLEAN IsNewTransfer,
                                                                IN UINTN PollingInterval OPTIONAL,
                                                                IN UINTN DataLength OPTIONAL,
                                                                IN EFI_ASYNC_USB_TRANSFER_CALLBACK Callback OPTIONAL,
                                                                IN VOID *Context OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                               IN OUT VOID *Data, IN OUT UINTN *DataLength,
                                                               IN UINTN Timeout, OUT UINT32 *Status);
// DataLength is passed by value, so a short transfer cannot be reported through it.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ISOCHRONOUS_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                            IN OUT VOID *Data, IN UINTN DataLength, OUT UINT32 *Status);
// Returns before the data has moved, so the Data buffer must stay valid until the callback runs.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This,
                                                                  IN UINT8 DeviceEndpoint, IN OUT VOID *Data,
                                                                  IN UINTN DataLength,
                                                                  IN EFI_ASYNC_USB_TRANSFER_CALLBACK Callback,
                                                                  IN VOID *Context OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This,
                                                             OUT EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This,
                                                             OUT EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This,
                                                                OUT EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
// EndpointIndex counts from 0 to the interface's NumEndpoints - 1; it is not an endpoint address.
// Take the address from the returned descriptor.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 EndpointIndex,
                                                               OUT EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
// The string is allocated for the caller, who frees it from pool after use.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This, IN UINT16 LangID,
                                                             IN UINT8 StringID, OUT CHAR16 **String);
// TableSize is in bytes, not entries: 4 means two 16-bit language IDs. Pass one of them to the
// string call as LangID.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGE)(IN EFI_USB_IO_PROTOCOL *This, OUT UINT16 **LangIDTable,
                                                              OUT UINT16 *TableSize);
// Acts on the whole device's port, so other interfaces of the same device are affected too.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_PORT_RESET)(IN EFI_USB_IO_PROTOCOL *This);

struct _EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
  EFI_USB_IO_PORT_RESET UsbPortReset;
};
