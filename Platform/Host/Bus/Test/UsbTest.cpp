// Scripted USB devices through USB I/O: descriptors, strings, languages,
// recorded control transfers, stalls, port reset and bulk transfers.
#include <Bus/Pci.h>
#include <Bus/Usb.h>

#include <Machine.h>
#include <Protocol/DevicePath.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

// A keyboard-and-storage composite: interface 0 (HID, one interrupt IN
// endpoint), interface 0 alternate 1 (ignored), interface 1 (mass storage,
// bulk IN and OUT).
std::vector<uint8_t> CompositeConfiguration() {
  // Each row is one descriptor that starts with its own length, and the rows follow the order in
  // which a parser walks them. The class-specific HID row sits between interface and endpoint on
  // purpose: it has to be stepped over by its length.
  std::vector<uint8_t> C = {9, USB_DESC_TYPE_CONFIG, 0, 0, 2, 1, 0, 0xA0, 50,
                            9, USB_DESC_TYPE_INTERFACE, 0, 0, 1, USB_CLASS_HID, 1, 1, 4,
                            9, USB_DESC_TYPE_HID, 0x11, 0x01, 0, 1, USB_DESC_TYPE_REPORT, 63, 0,
                            7, USB_DESC_TYPE_ENDPOINT, 0x81, USB_ENDPOINT_INTERRUPT, 8, 0, 10,
                            9, USB_DESC_TYPE_INTERFACE, 0, 1, 0, USB_CLASS_HID, 1, 1, 0,
                            9, USB_DESC_TYPE_INTERFACE, 1, 0, 2, USB_CLASS_MASS_STORAGE, 6, 0x50, 0,
                            7, USB_DESC_TYPE_ENDPOINT, 0x82, USB_ENDPOINT_BULK, 0, 2, 0,
                            7, USB_DESC_TYPE_ENDPOINT, 0x02, USB_ENDPOINT_BULK, 0, 2, 0};
  // TotalLength is filled in once the size is known: 66 bytes here. Only the low byte is written,
  // so the configuration has to stay below 256 bytes.
  C[2] = uint8_t(C.size());
  return C;
}

// The bus is built on the core and the core runs on the machine, so SetUp creates them in that
// order and TearDown destroys the bus before the core.
struct UsbFixture : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Bus = std::make_unique<UsbBus>(*Core);
  }
  void TearDown() override {
    Bus.reset();
    Core.reset();
  }
  UsbDevice &AddComposite() {
    UsbDeviceScript S;
    // Values follow the field order of the USB device descriptor. Near the end, 1 and 2 are the
    // string indexes of maker and product, 0 means no serial number string, and the last 1 is the
    // number of configurations.
    S.Device = {18, USB_DESC_TYPE_DEVICE, 0x0200, 0, 0, 0, 64, 0x046D, 0xC31C, 0x0100, 1, 2, 0, 1};
    S.Configuration = CompositeConfiguration();
    S.Languages = {0x0409, 0x0407};
    // Strings are keyed by index alone, so one text serves both languages; a language still has to
    // be in Languages to be accepted.
    S.Strings = {{1, u"Maker"}, {2, u"Keyboard Plus"}};
    S.Port = 3;
    // Only the bulk IN endpoint 0x82 gets data. Other endpoints succeed with Data left as it came.
    S.OnTransfer = [](uint8_t Endpoint, std::vector<uint8_t> &Data, UINT32 *) {
      if (Endpoint == 0x82) Data = {'U', 'S', 'B', 'S'};
      return EFI_SUCCESS;
    };
    return Bus->AddDevice(std::move(S));
  }
  EFI_USB_IO_PROTOCOL *Io(EFI_HANDLE Handle) {
    VOID *P = nullptr;
    // EXPECT is used because the ASSERT macros need a function returning void. If the lookup
    // fails, the caller gets the null P.
    EXPECT_EQ(Core->HandleProtocol(Handle, &gEfiUsbIoProtocolGuid, &P), EFI_SUCCESS);
    return static_cast<EFI_USB_IO_PROTOCOL *>(P);
  }
  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<UsbBus> Bus;
};

TEST_F(UsbFixture, EachInterfaceHasUsbIoWithItsDescriptorsStringsAndPath) {
  UsbDevice &D = AddComposite();
  ASSERT_EQ(D.Handles().size(), 2u);  // the alternate setting makes no handle
  // Handles come in interface order: index 0 is the HID interface, index 1 mass storage.
  EFI_USB_IO_PROTOCOL *Hid = Io(D.Handles()[0]), *Storage = Io(D.Handles()[1]);

  EFI_USB_DEVICE_DESCRIPTOR Device{};
  ASSERT_EQ(Hid->UsbGetDeviceDescriptor(Hid, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device.IdVendor, 0x046D);
  EFI_USB_CONFIG_DESCRIPTOR Config{};
  ASSERT_EQ(Storage->UsbGetConfigDescriptor(Storage, &Config), EFI_SUCCESS);
  EXPECT_EQ(Config.NumInterfaces, 2);
  EFI_USB_INTERFACE_DESCRIPTOR If{};
  ASSERT_EQ(Storage->UsbGetInterfaceDescriptor(Storage, &If), EFI_SUCCESS);
  EXPECT_EQ(If.InterfaceClass, USB_CLASS_MASS_STORAGE);
  EFI_USB_ENDPOINT_DESCRIPTOR Ep{};
  // The argument is a zero-based position within the interface, not an endpoint address: position
  // 1 is the second endpoint, 0x02. Its packet size bytes 0, 2 read as 0x200, or 512.
  ASSERT_EQ(Storage->UsbGetEndpointDescriptor(Storage, 1, &Ep), EFI_SUCCESS);
  EXPECT_EQ(Ep.EndpointAddress, 0x02);
  EXPECT_EQ(Ep.MaxPacketSize, 512);
  EXPECT_EQ(Hid->UsbGetEndpointDescriptor(Hid, 1, &Ep), EFI_NOT_FOUND);  // the HID descriptor is no endpoint
  // Positions run from 0 to 15. One in range but absent is not found, as above, while 16 is an
  // invalid argument.
  EXPECT_EQ(Hid->UsbGetEndpointDescriptor(Hid, 16, &Ep), EFI_INVALID_PARAMETER);

  UINT16 *Languages = nullptr, Size = 0;
  ASSERT_EQ(Hid->UsbGetSupportedLanguages(Hid, &Languages, &Size), EFI_SUCCESS);
  ASSERT_EQ(Size, 4);  // bytes
  EXPECT_EQ(Languages[1], 0x0407);
  CHAR16 *Product = nullptr;
  ASSERT_EQ(Hid->UsbGetStringDescriptor(Hid, 0x0407, 2, &Product), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Product), u"Keyboard Plus");
  // The string is allocated from pool for the caller, who has to free it.
  Core->FreePool(Product);
  EXPECT_EQ(Hid->UsbGetStringDescriptor(Hid, 0x0411, 2, &Product), EFI_NOT_FOUND);
  EXPECT_EQ(Hid->UsbGetStringDescriptor(Hid, 0x0409, 9, &Product), EFI_NOT_FOUND);
  // Product still held the freed address after the successful call, so null here shows that a
  // failing call clears the output.
  EXPECT_EQ(Product, nullptr);

  // HostController/USB(port, interface): below PciRoot(0)/Pci(0x14,0) by default.
  std::vector<uint8_t> Expected = PciDevicePath({{0x14, 0}});
  // Drops the 4-byte end node so that the USB node can follow the controller's path; the next line
  // adds a new end node.
  Expected.resize(Expected.size() - 4);
  // The USB node is 6 bytes long, with port 3 from the script and interface number 1, the storage
  // interface.
  Expected.insert(Expected.end(), {MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 0, 3, 1, 0x7F, 0xFF, 4, 0});
  VOID *Path = nullptr;
  ASSERT_EQ(Core->HandleProtocol(D.Handles()[1], &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Path, Expected.data(), Expected.size()), 0);
}

TEST_F(UsbFixture, ControlTransfersAreRecordedAndUnknownRequestsStall) {
  UsbDevice &D = AddComposite();
  EFI_USB_IO_PROTOCOL *Hid = Io(D.Handles()[0]);
  UINT32 Status = 0xFFFF;
  UINT8 Buffer[64] = {};
  // The value holds the descriptor type in its high byte and index 0 in the low byte. The request
  // length of 8 limits the answer, although the buffer offers 64 bytes.
  EFI_USB_DEVICE_REQUEST GetDevice{USB_DEV_GET_DESCRIPTOR_REQ_TYPE, USB_REQ_GET_DESCRIPTOR,
                                   USB_DESC_TYPE_DEVICE << 8, 0, 8};
  ASSERT_EQ(Hid->UsbControlTransfer(Hid, &GetDevice, EfiUsbDataIn, 100, Buffer, sizeof(Buffer), &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, UINT32(EFI_USB_NOERROR));
  // Byte 7 of the device descriptor is the packet size of endpoint 0, which the script sets to 64.
  EXPECT_EQ(Buffer[7], 64);  // the first 8 bytes, as a host asks at first
  EFI_USB_DEVICE_REQUEST SetIdle{0x21, 0x0A, 0, 0, 0};
  EXPECT_EQ(Hid->UsbControlTransfer(Hid, &SetIdle, EfiUsbNoData, 100, nullptr, 0, &Status), EFI_SUCCESS);
  EFI_USB_DEVICE_REQUEST GetReport{0xA1, 0x01, 0x0100, 0, 8};
  EXPECT_EQ(Hid->UsbControlTransfer(Hid, &GetReport, EfiUsbDataIn, 100, Buffer, 8, &Status), EFI_DEVICE_ERROR);
  EXPECT_EQ(Status, UINT32(EFI_USB_ERR_STALL));
  // The only configuration has value 1, so selecting 7 is refused.
  EFI_USB_DEVICE_REQUEST BadConfig{USB_DEV_SET_CONFIGURATION_REQ_TYPE, USB_REQ_SET_CONFIG, 7, 0, 0};
  EXPECT_EQ(Hid->UsbControlTransfer(Hid, &BadConfig, EfiUsbNoData, 100, nullptr, 0, &Status), EFI_DEVICE_ERROR);
  // A missing status pointer is rejected before the request reaches the device, so of the five
  // calls so far only four are recorded.
  EXPECT_EQ(Hid->UsbControlTransfer(Hid, &GetDevice, EfiUsbDataIn, 100, Buffer, 8, nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(D.ControlTransfers().size(), 4u);
  EXPECT_EQ(D.ControlTransfers()[0].Data.size(), 8u);
  EXPECT_EQ(D.ControlTransfers()[1].Request.Request, 0x0A);
  // Stalled requests are recorded too, with the status the caller received.
  EXPECT_EQ(D.ControlTransfers()[2].Status, EFI_DEVICE_ERROR);

  // A port reset leaves the device configured again, through a recorded SET_CONFIGURATION.
  ASSERT_EQ(Hid->UsbPortReset(Hid), EFI_SUCCESS);
  EXPECT_EQ(D.PortResets(), 1u);
  EXPECT_EQ(D.ActiveConfiguration(), 1);
  EXPECT_EQ(D.ControlTransfers().back().Request.Request, USB_REQ_SET_CONFIG);

  // Bulk transfers reach the script only on a bulk endpoint of the interface.
  EFI_USB_IO_PROTOCOL *Storage = Io(D.Handles()[1]);
  // Length goes in as the buffer's capacity, 64, and comes back as the number of bytes moved, 4.
  UINTN Length = sizeof(Buffer);
  ASSERT_EQ(Storage->UsbBulkTransfer(Storage, 0x82, Buffer, &Length, 100, &Status), EFI_SUCCESS);
  EXPECT_EQ(Length, 4u);
  EXPECT_EQ(std::memcmp(Buffer, "USBS", 4), 0);
  // Endpoint 0x82 exists on the device but belongs to the storage interface, so the HID
  // interface's USB I/O refuses it.
  EXPECT_EQ(Hid->UsbBulkTransfer(Hid, 0x82, Buffer, &Length, 100, &Status), EFI_INVALID_PARAMETER);
}

TEST_F(UsbFixture, MalformedConfigurationIsRefused) {
  UsbDeviceScript S;
  S.Configuration = {9, USB_DESC_TYPE_CONFIG, 40, 0, 1, 1, 0, 0x80, 50};  // TotalLength past the bytes
  EXPECT_THROW(Bus->AddDevice(S), std::invalid_argument);
  // TotalLength 11 matches the bytes this time, so the first check is passed and the walk reaches
  // the trailing 0, 4. A length of zero would never move the walk forward, so it has to be
  // refused.
  S.Configuration = {9, USB_DESC_TYPE_CONFIG, 11, 0, 1, 1, 0, 0x80, 50, 0, 4};  // zero-length descriptor
  EXPECT_THROW(Bus->AddDevice(S), std::invalid_argument);
}

}  // namespace
