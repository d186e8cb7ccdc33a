/** @file
  The setup and factory variables behind the USB-C ports' power in sleep
  states: which ports the board implements, which the user keeps powered,
  the S4/S5 power saving and the factory's override. Setup owns them; the
  USB-C SMM drivers only read them.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/FactoryData.h>
#include <Guid/SetupOptionsVariable.h>

// ExUsbPortImplementation2 (setup, 30 bytes): non-zero = the port is implemented.
#define EX_USB_PORT_IMPLEMENTATION2_NAME u"ExUsbPortImplementation2"
#define EX_USB_PORT_IMPLEMENTATION2_SIZE 30
#define EX_USB_IMPL_FIRST_USBC 15     // the first controller's USB-C port
#define EX_USB_IMPL_SECOND_USBC 16    // the second controller's

// ExUsbPortConfig2 (setup, 85 bytes): non-zero = the port is kept powered.
#define EX_USB_PORT_CONFIG2_NAME u"ExUsbPortConfig2"
#define EX_USB_PORT_CONFIG2_SIZE 85
#define EX_USB_CONFIG_SLEEP_POWER 68  // the ports keep power in S4 and S5
#define EX_USB_CONFIG_FIRST_USBC 71
#define EX_USB_CONFIG_SECOND_USBC 72

// S5MaxPowerSavings (setup, 1 byte): non-zero = every port unpowered in S4/S5.
#define S5_MAX_POWER_SAVINGS_NAME u"S5MaxPowerSavings"
#define S5_MAX_POWER_SAVINGS_SIZE 1

// UsbPortsFactoryConfigFlags (factory data, 2 bytes): either byte non-zero =
// the factory wants every port unpowered in sleep states.
#define USB_PORTS_FACTORY_CONFIG_FLAGS_NAME u"UsbPortsFactoryConfigFlags"
#define USB_PORTS_FACTORY_CONFIG_FLAGS_SIZE 2
