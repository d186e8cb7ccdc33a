// USB descriptors and serial strings through the boot manager's matching of
// USB short forms (class and WWID nodes): two devices on the simulated USB
// bus (one interface, and two) answer with the input's device descriptors,
// language tables and strings; the input's short-form node is matched
// against every interface, searched for below a parent path, and booted
// from as the removable-media expansion does.
//
// Input: per device, 18 bytes of device descriptor, a language count and
// the languages, a string count and per string its index, length and
// characters; then the node (its type byte, its length, its bytes) and a
// byte of path choices (bit 0: under the host controller's path; bit 1: a
// file node after it).
#include "BootManagerFuzz.h"

#include <Bus/Usb.h>

#include <Library/MemoryAllocationLib.h>

namespace {

struct World {
  Host::UsbBus *Bus = nullptr;
  Host::UsbDevice *Devices[2] = {};
  Fuzz::Bytes ControllerPath;  // without its end node
};

World &Once() {
  static World W = [] {
    World Made;
    Made.Bus = new Host::UsbBus(BmFuzz::Core());
    Made.ControllerPath = {};
    Fuzz::Bytes Root = BmFuzz::PciRoot(), Xhci = BmFuzz::Pci(0x14, 0);
    Made.ControllerPath.insert(Made.ControllerPath.end(), Root.begin(), Root.end());
    Made.ControllerPath.insert(Made.ControllerPath.end(), Xhci.begin(), Xhci.end());
    Host::UsbDeviceScript Stick;
    Stick.Device.Length = 18;
    Stick.Device.DescriptorType = 1;
    Stick.Device.NumConfigurations = 1;
    Stick.Configuration = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 8, 6, 0x50, 0};
    Stick.Port = 3;
    Made.Devices[0] = &Made.Bus->AddDevice(Stick);
    Host::UsbDeviceScript Combo = Stick;
    // A keyboard and a vendor interface.
    Combo.Configuration = {9, 2, 27, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 3, 1, 1, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0};
    Combo.Port = 4;
    Made.Devices[1] = &Made.Bus->AddDevice(Combo);
    return Made;
  }();
  return W;
}

void ReadDevice(Fuzz::Reader &In, Host::UsbDeviceScript &Script) {
  Fuzz::Bytes Descriptor = In.Take(sizeof(Script.Device));
  Descriptor.resize(sizeof(Script.Device), 0);
  std::memcpy(&Script.Device, Descriptor.data(), sizeof(Script.Device));
  Script.Languages.clear();
  for (unsigned N = In.U8() % 5; N > 0; N--) Script.Languages.push_back(In.U16());
  Script.Strings.clear();
  for (unsigned N = In.U8() % 5; N > 0; N--) {
    uint8_t Index = In.U8();
    std::u16string Text;
    for (unsigned Chars = In.U8() % 130; Chars > 0 && In.Left() > 0; Chars--) Text.push_back(char16_t(In.U16()));
    Script.Strings[Index] = Text;
  }
}

// The serial the device answers for Index in a language it lists, as the
// bus hands it out (cut at 126 characters and at a NUL); none: not there.
bool DeviceSerial(const Host::UsbDeviceScript &Script, std::u16string &Serial) {
  auto It = Script.Strings.find(Script.Device.StrSerialNumber);
  if (Script.Device.StrSerialNumber == 0 || It == Script.Strings.end() || Script.Languages.empty()) return false;
  Serial = It->second.substr(0, 126);
  size_t Nul = Serial.find(u'\0');
  if (Nul != std::u16string::npos) Serial.resize(Nul);
  return true;
}

// A WWID match is only made when the device's serial ends with the node's.
void CheckWwid(const Host::UsbDeviceScript &Script, const Fuzz::Bytes &Node) {
  std::u16string Serial;
  Fuzz::Expect(DeviceSerial(Script, Serial), "WWID matched a device without a serial number");
  size_t Chars = (Node.size() - 10) / 2;
  std::u16string Wanted;
  for (size_t K = 0; K < Chars; K++) Wanted.push_back(char16_t(Node[10 + 2 * K] | Node[11 + 2 * K] << 8));
  if (!Wanted.empty() && Wanted.back() == 0) Wanted.pop_back();
  Fuzz::Expect(Serial.size() >= Wanted.size() && Serial.compare(Serial.size() - Wanted.size(), Wanted.size(), Wanted) == 0,
               "WWID matched another serial number");
  uint16_t Interface = uint16_t(Node[4] | Node[5] << 8), Vendor = uint16_t(Node[6] | Node[7] << 8),
           Product = uint16_t(Node[8] | Node[9] << 8);
  Fuzz::Expect(Vendor == Script.Device.IdVendor && Product == Script.Device.IdProduct && Interface <= 1,
               "WWID matched another device");
}

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  BmFuzz::BeginInput();
  Fuzz::Reader In(Data, Size);
  for (Host::UsbDevice *Device : W.Devices) {
    ReadDevice(In, Device->mScript);
    Device->mControl.clear();
  }
  uint8_t SubType = In.U8() & 1 ? MSG_USB_WWID_DP : MSG_USB_CLASS_DP;
  size_t Length = 4 + In.U8() % 252;
  Fuzz::Bytes Node{MESSAGING_DEVICE_PATH, SubType, uint8_t(Length), 0};
  Fuzz::Bytes Body = In.Take(Length - 4);
  Body.resize(Length - 4, 0);
  Node.insert(Node.end(), Body.begin(), Body.end());
  uint8_t Choices = In.U8();

  // Every interface against the node, which sits in a buffer of exactly its length.
  for (Host::UsbDevice *Device : W.Devices) {
    for (EFI_HANDLE Handle : Device->Handles()) {
      EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
      if (gBS->HandleProtocol(Handle, &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo) != EFI_SUCCESS) continue;
      Fuzz::Bytes Copy = Node;
      if (SubType == MSG_USB_CLASS_DP) {
        BmMatchUsbClass(UsbIo, reinterpret_cast<USB_CLASS_DEVICE_PATH *>(Copy.data()));
      } else if (BmMatchUsbWwid(UsbIo, reinterpret_cast<USB_WWID_DEVICE_PATH *>(Copy.data()))) {
        CheckWwid(Device->mScript, Node);
      }
    }
  }

  // The short form in a path: found below its parent, then booted from.
  Fuzz::Bytes Parent = Choices & 1 ? W.ControllerPath : Fuzz::Bytes{};
  Fuzz::Bytes Path = Parent;
  Path.insert(Path.end(), Node.begin(), Node.end());
  if (Choices & 2) {
    Fuzz::Bytes File = BmFuzz::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
    Path.insert(Path.end(), File.begin(), File.end());
  }
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  if (!BmFuzz::IsPathOfSize(Path)) return;
  EFI_DEVICE_PATH_PROTOCOL *Pool = BmFuzz::PoolPath(Path);
  UINTN Count = 0;
  EFI_HANDLE *Found = BmFindUsbDevice(Pool, Parent.size(), &Count);
  Fuzz::Expect((Found == nullptr) == (Count == 0) && Count <= 3, "found devices and count disagree");
  for (UINTN K = 0; K < Count; K++) {
    EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
    Fuzz::Expect(gBS->HandleProtocol(Found[K], &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo) == EFI_SUCCESS,
                 "found a handle without USB I/O");
    Fuzz::Bytes Copy = Node;
    bool Match = SubType == MSG_USB_CLASS_DP
                     ? BmMatchUsbClass(UsbIo, reinterpret_cast<USB_CLASS_DEVICE_PATH *>(Copy.data()))
                     : BmMatchUsbWwid(UsbIo, reinterpret_cast<USB_WWID_DEVICE_PATH *>(Copy.data()));
    Fuzz::Expect(Match, "found a device that does not match");
  }
  if (Found != nullptr) FreePool(Found);

  // No volume below any device here: nothing boots, nothing breaks.
  UINTN FileSize = 0;
  VOID *Image = ExpandRemovableMediaPath(&Pool, &FileSize);
  Fuzz::Expect(Image == nullptr, "booted from a device without media");
  if (Pool != nullptr) FreePool(Pool);
}

// ---- seeds: the boot test board's stick and a keyboard ----
void PutDevice(Fuzz::Bytes &B, uint16_t Vendor, uint16_t Product, uint8_t Class, uint8_t Serial,
               const std::vector<std::pair<uint8_t, std::u16string>> &Strings) {
  Host::UsbDeviceScript S;
  S.Device.Length = 18;
  S.Device.DescriptorType = 1;
  S.Device.BcdUSB = 0x0200;
  S.Device.DeviceClass = Class;
  S.Device.MaxPacketSize0 = 64;
  S.Device.IdVendor = Vendor;
  S.Device.IdProduct = Product;
  S.Device.StrManufacturer = 1;
  S.Device.StrProduct = 2;
  S.Device.StrSerialNumber = Serial;
  S.Device.NumConfigurations = 1;
  Fuzz::PutBytes(B, &S.Device, sizeof(S.Device));
  B.push_back(1);
  Fuzz::Put16(B, 0x0409);
  B.push_back(uint8_t(Strings.size()));
  for (const auto &[Index, Text] : Strings) {
    B.push_back(Index);
    B.push_back(uint8_t(Text.size()));
    for (char16_t C : Text) Fuzz::Put16(B, uint16_t(C));
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto Devices = [] {
    Fuzz::Bytes B;
    PutDevice(B, 0x1234, 0x5678, 0, 3, {{1, u"  AcmeFlash"}, {2, u"Stick"}, {3, u"SN0001"}});
    PutDevice(B, 0x0461, 0x4D15, 0, 3, {{3, u"KB-0042"}});
    return B;
  };
  // WWID of the stick (the boot test board's USB option), also with a NUL, under the controller, with a file.
  for (bool Nul : {false, true}) {
    Fuzz::Bytes B = Devices();
    Fuzz::Bytes Body;
    Fuzz::Put16(Body, 0);
    Fuzz::Put16(Body, 0x1234);
    Fuzz::Put16(Body, 0x5678);
    for (char16_t C : std::u16string(u"SN0001")) Fuzz::Put16(Body, uint16_t(C));
    if (Nul) Fuzz::Put16(Body, 0);
    B.push_back(1);
    B.push_back(uint8_t(Body.size()));
    B.insert(B.end(), Body.begin(), Body.end());
    B.push_back(Nul ? 3 : 0);
    Out.push_back(B);
  }
  // Class nodes: mass storage of any vendor, a keyboard of one vendor.
  for (Fuzz::Bytes Body : {Fuzz::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 8, 6, 0x50}, Fuzz::Bytes{0x61, 0x04, 0xFF, 0xFF, 3, 1, 1}}) {
    Fuzz::Bytes B = Devices();
    B.push_back(0);
    B.push_back(uint8_t(Body.size()));
    B.insert(B.end(), Body.begin(), Body.end());
    B.push_back(2);
    Out.push_back(B);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"UsbWwid", RunOne, Seeds};
