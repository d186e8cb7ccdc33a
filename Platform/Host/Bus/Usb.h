/** @file
  Scripted USB devices under the simulated DXE core: a board or a test adds a
  device with its descriptors and strings below a host controller's device
  path; the bus publishes one handle per interface with USB I/O and the
  device path HostController/USB(port, interface). Descriptor and string
  requests are answered from the script; every control transfer is recorded;
  other requests and bulk/interrupt transfers go to optional handlers.

  A UsbBus belongs to one DxeCore; keep it alive as long as the core.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/UsbIo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Host {

struct UsbDeviceScript {
  USB_DEVICE_DESCRIPTOR Device{};
  // The whole answer to GET_DESCRIPTOR(CONFIGURATION): the configuration
  // descriptor followed by its interface, class and endpoint descriptors.
  std::vector<uint8_t> Configuration;
  std::vector<uint16_t> Languages = {0x0409};
  // String descriptors by index, the same text in every language of Languages.
  std::map<uint8_t, std::u16string> Strings;
  // The host controller's device path (for example a PCI function's); empty:
  // PciRoot(0)/Pci(0x14,0), where the hub's xHCI sits.
  std::vector<uint8_t> ControllerPath;
  uint8_t Port = 0;
  // Requests the script does not answer itself (class requests, SET_REPORT...):
  // Data holds what the host sent (out) or receives (in; resize to the answer).
  std::function<EFI_STATUS(const EFI_USB_DEVICE_REQUEST &Request, EFI_USB_DATA_DIRECTION Direction,
                           std::vector<uint8_t> &Data, UINT32 *Status)>
      OnControl;
  // Bulk and synchronous interrupt transfers; unset: EFI_UNSUPPORTED.
  std::function<EFI_STATUS(uint8_t Endpoint, std::vector<uint8_t> &Data, UINT32 *Status)> OnTransfer;
};

struct UsbControlRecord {
  EFI_USB_DEVICE_REQUEST Request;
  EFI_USB_DATA_DIRECTION Direction;
  std::vector<uint8_t> Data;  // sent (out) or returned (in)
  EFI_STATUS Status;
};

class UsbDevice {
 public:
  const std::vector<EFI_HANDLE> &Handles() const { return mHandles; }  // one per interface
  const std::vector<UsbControlRecord> &ControlTransfers() const { return mControl; }
  uint32_t PortResets() const { return mPortResets; }
  uint8_t ActiveConfiguration() const { return mConfiguration; }

  struct Interface;
  ~UsbDevice();

 private:
  friend class UsbBus;
  UsbDevice() = default;

 public:
  // The device's state, kept by the bus (the USB I/O functions update it).
  DxeCore *mCore = nullptr;
  UsbDeviceScript mScript;
  std::vector<std::unique_ptr<Interface>> mInterfaces;
  std::vector<EFI_HANDLE> mHandles;
  std::vector<UsbControlRecord> mControl;
  uint32_t mPortResets = 0;
  uint8_t mConfiguration = 0;
};

class UsbBus {
 public:
  explicit UsbBus(DxeCore &Core) : mCore(Core) {}
  UsbBus(const UsbBus &) = delete;
  UsbBus &operator=(const UsbBus &) = delete;
  // Publishes the device (configured with its first configuration). Throws
  // std::invalid_argument when the configuration bytes are malformed.
  UsbDevice &AddDevice(UsbDeviceScript Script);
  const std::vector<std::unique_ptr<UsbDevice>> &Devices() const { return mDevices; }

 private:
  DxeCore &mCore;
  std::vector<std::unique_ptr<UsbDevice>> mDevices;
};

}  // namespace Host
