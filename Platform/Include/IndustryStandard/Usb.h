/** @file
  USB standard requests and descriptors as they travel on the bus
  (little endian, byte packed).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Descriptor types.
#define USB_DESC_TYPE_DEVICE 0x01
#define USB_DESC_TYPE_CONFIG 0x02
#define USB_DESC_TYPE_STRING 0x03
#define USB_DESC_TYPE_INTERFACE 0x04
#define USB_DESC_TYPE_ENDPOINT 0x05
#define USB_DESC_TYPE_HID 0x21
#define USB_DESC_TYPE_REPORT 0x22

// Standard requests.
#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIG 0x08
#define USB_REQ_SET_CONFIG 0x09
#define USB_REQ_GET_INTERFACE 0x0A
#define USB_REQ_SET_INTERFACE 0x0B

// bmRequestType.
#define USB_DEV_GET_DESCRIPTOR_REQ_TYPE 0x80
#define USB_DEV_SET_CONFIGURATION_REQ_TYPE 0x00

// Classes the platform code looks for.
#define USB_CLASS_HID 0x03
#define USB_CLASS_MASS_STORAGE 0x08
#define USB_CLASS_HUB 0x09

// Endpoint attributes (transfer type in bits 0-1) and direction (bit 7 of the address).
#define USB_ENDPOINT_CONTROL 0x00
#define USB_ENDPOINT_ISO 0x01
#define USB_ENDPOINT_BULK 0x02
#define USB_ENDPOINT_INTERRUPT 0x03
#define USB_ENDPOINT_DIR_IN 0x80

#pragma pack(push, 1)
typedef struct {
  UINT8 RequestType;
  UINT8 Request;
  // For GET_DESCRIPTOR the type is in the high byte and the index in the low one: 0x0302 asks for
  // string 2.
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
} USB_DEVICE_REQUEST;
static_assert(sizeof(USB_DEVICE_REQUEST) == 8);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  // Lies at offset 7, so the first 8 bytes of the descriptor are enough to learn it.
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
} USB_DEVICE_DESCRIPTOR;
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Covers this descriptor and all that follow it: one interface with two endpoints gives 9 + 9 +
  // 2 * 7 = 32. Read the 9 bytes first, then the whole block by this size.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  // The value that SET_CONFIG takes, not the index used to fetch the descriptor.
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
} USB_CONFIG_DESCRIPTOR;
static_assert(sizeof(USB_CONFIG_DESCRIPTOR) == 9);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
} USB_INTERFACE_DESCRIPTOR;
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

// Class descriptors such as HID may stand between the interface and its endpoints, so step through
// the block by Length and check DescriptorType.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 EndpointAddress;
  UINT8 Attributes;
  // Bits 0-10 are the size; at high speed bits 11-12 add transactions per microframe: 0x1400 is
  // 1024 bytes with two extra.
  UINT16 MaxPacketSize;
  UINT8 Interval;
} USB_ENDPOINT_DESCRIPTOR;
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Runs to the end given by Length and has no NUL: Length 10 means (10 - 2) / 2 = 4 characters.
  CHAR16 String[1];
} EFI_USB_STRING_DESCRIPTOR;
#pragma pack(pop)

typedef USB_DEVICE_REQUEST EFI_USB_DEVICE_REQUEST;
typedef USB_DEVICE_DESCRIPTOR EFI_USB_DEVICE_DESCRIPTOR;
typedef USB_CONFIG_DESCRIPTOR EFI_USB_CONFIG_DESCRIPTOR;
typedef USB_INTERFACE_DESCRIPTOR EFI_USB_INTERFACE_DESCRIPTOR;
typedef USB_ENDPOINT_DESCRIPTOR EFI_USB_ENDPOINT_DESCRIPTOR;
