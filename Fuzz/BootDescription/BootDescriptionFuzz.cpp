// What drives and drivers report, through the boot descriptions: a drive's
// Disk Info answers (IDENTIFY or INQUIRY of any size, with any claimed
// size), a USB device's descriptor and strings, the NVMe controller name a
// driver gives, and a device path of any shape for the generic name. No
// description may read past what it was given, and each is a terminated
// string without leading or doubled blanks where the handler folds them.
//
// Input: the Disk Info kind (byte), the claimed answer size (UINT32), the
// answer's length (UINT16) and bytes; the USB device descriptor (18 bytes)
// and up to four strings (index, length, characters); the controller name
// (length, characters); the removable flag and the path bytes (rest).
#include "BootManagerFuzz.h"

#include <Bus/Usb.h>

#include <Library/MemoryAllocationLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/PciIo.h>

#include <string>

namespace {

struct Answers {
  EFI_GUID Interface{};
  uint32_t ClaimedSize = 0;
  Fuzz::Bytes Data;
  std::u16string ControllerName;
};
Answers gAnswers;

EFI_STATUS Answer(VOID *Buffer, UINT32 *Size) {
  // A driver that copies what fits and reports the size it claims.
  size_t Copy = gAnswers.Data.size() < *Size ? gAnswers.Data.size() : *Size;
  if (Buffer != nullptr && Copy != 0) std::memcpy(Buffer, gAnswers.Data.data(), Copy);
  *Size = gAnswers.ClaimedSize;
  return gAnswers.Data.empty() ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *, VOID *Data, UINT32 *Size) { return Answer(Data, Size); }
EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *, VOID *Data, UINT32 *Size) { return Answer(Data, Size); }
EFI_STATUS EFIAPI Sense(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI DriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *, CHAR16 **Name) {
  *Name = const_cast<CHAR16 *>(gAnswers.ControllerName.c_str());
  return EFI_SUCCESS;
}
char gLanguages[] = "en-US";

struct World {
  EFI_DISK_INFO_PROTOCOL DiskInfo{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  Fuzz::Bytes PciPath, NvmePath;
  EFI_HANDLE Pci = nullptr, Agent = nullptr, Drive = nullptr;
  Host::UsbBus *Bus = nullptr;
  Host::UsbDevice *Device = nullptr;
  UINT64 PciIoStandIn = 0;
};

World &Once() {
  static World W = [] {
    World Made;
    Host::DxeCore &Core = BmFuzz::Core();
    Made.PciPath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1D, 0)});
    Made.NvmePath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1D, 0), BmFuzz::Node(3, 0x17, Fuzz::Bytes(12, 1))});
    Core.InstallMultiple(&Made.Pci, {{&gEfiDevicePathProtocolGuid, Made.PciPath.data()},
                                     {&gEfiPciIoProtocolGuid, &Made.PciIoStandIn}});
    Made.Name2 = {DriverName, ControllerName, reinterpret_cast<CHAR8 *>(gLanguages)};
    Core.InstallProtocolInterface(&Made.Agent, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &Made.Name2);
    VOID *Interface = nullptr;
    Core.OpenProtocol(Made.Pci, &gEfiPciIoProtocolGuid, &Interface, Made.Agent, Made.Pci, EFI_OPEN_PROTOCOL_BY_DRIVER);
    Made.DiskInfo = {{}, Inquiry, Identify, Sense, WhichIde};
    Core.InstallMultiple(&Made.Drive, {{&gEfiDevicePathProtocolGuid, Made.NvmePath.data()},
                                       {&gEfiDiskInfoProtocolGuid, &Made.DiskInfo}});
    Made.Bus = new Host::UsbBus(Core);
    Host::UsbDeviceScript Stick;
    Stick.Device.Length = 18;
    Stick.Device.DescriptorType = 1;
    Stick.Device.NumConfigurations = 1;
    Stick.Configuration = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 8, 6, 0x50, 0};
    Stick.Port = 3;
    Made.Device = &Made.Bus->AddDevice(Stick);
    return Made;
  }();
  return W;
}

const EFI_GUID *Kind(uint8_t Choice) {
  static const EFI_GUID Other = {0x7a1c00ff, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  switch (Choice % 5) {
    case 0: return &gEfiDiskInfoIdeInterfaceGuid;
    case 1: return &gEfiDiskInfoAhciInterfaceGuid;
    case 2: return &gEfiDiskInfoScsiInterfaceGuid;
    case 3: return &gEfiDiskInfoNvmeInterfaceGuid;
    default: return &Other;
  }
}

// A description is a terminated pool string; folded ones have no leading or doubled blanks.
void Check(CHAR16 *Description, bool Folded, size_t MaxLength) {
  if (Description == nullptr) return;
  std::u16string Text(Description);
  Fuzz::Expect(Text.size() <= MaxLength, "description longer than its sources");
  if (Folded) {
    Fuzz::Expect(Text.empty() || Text[0] != u' ', "description starts with a blank");
    Fuzz::Expect(Text.find(u"  ") == std::u16string::npos, "description holds doubled blanks");
  }
  FreePool(Description);
}

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  BmFuzz::BeginInput();
  Host::DxeCore &Core = BmFuzz::Core();
  Fuzz::Reader In(Data, Size);

  // Disk Info.
  W.DiskInfo.Interface = *Kind(In.U8());
  gAnswers.ClaimedSize = In.U32();
  gAnswers.Data = In.Take(In.U16() % 700);
  Check(BmGetDescriptionFromDiskInfo(W.Drive), true, 40 + 1 + 16);

  // USB strings.
  Fuzz::Bytes Descriptor = In.Take(sizeof(W.Device->mScript.Device));
  Descriptor.resize(sizeof(W.Device->mScript.Device), 0);
  std::memcpy(&W.Device->mScript.Device, Descriptor.data(), Descriptor.size());
  W.Device->mScript.Strings.clear();
  for (unsigned N = In.U8() % 5; N > 0; N--) {
    uint8_t Index = In.U8();
    std::u16string Text;
    for (unsigned Chars = In.U8() % 130; Chars > 0 && In.Left() > 0; Chars--) Text.push_back(char16_t(In.U16()));
    W.Device->mScript.Strings[Index] = Text;
  }
  // The description joins the strings the three fields name, with a blank
  // between each two; a device may name one string in more than one field.
  size_t UsbMax = 2;
  for (uint8_t Index : {W.Device->mScript.Device.StrManufacturer, W.Device->mScript.Device.StrProduct,
                        W.Device->mScript.Device.StrSerialNumber}) {
    auto It = W.Device->mScript.Strings.find(Index);
    if (Index != 0 && It != W.Device->mScript.Strings.end()) UsbMax += It->second.size();
  }
  W.Device->mControl.clear();
  Check(BmGetUsbDescription(W.Device->Handles().at(0)), true, UsbMax);

  // The NVMe controller name.
  gAnswers.ControllerName.clear();
  for (unsigned Chars = In.U8(); Chars > 0 && In.Left() > 0; Chars--) {
    char16_t C = char16_t(In.U16());
    if (C != 0) gAnswers.ControllerName.push_back(C);
  }
  W.DiskInfo.Interface = gEfiDiskInfoNvmeInterfaceGuid;
  Check(BmGetNvmeDescription(W.Drive), false, 39 + 1 + 19);

  // The generic name of a device with any path (and maybe Block I/O).
  bool Removable = (In.U8() & 1) != 0;
  Fuzz::Bytes Path = In.Rest();
  if (!BmFuzz::IsPathOfSize(Path)) return;
  EFI_BLOCK_IO_MEDIA Media{};
  Media.RemovableMedia = Removable;
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  BlockIo.Media = &Media;
  EFI_HANDLE Handle = nullptr;
  if (Core.InstallMultiple(&Handle, {{&gEfiDevicePathProtocolGuid, Path.data()}, {&gEfiBlockIoProtocolGuid, &BlockIo}}) !=
      EFI_SUCCESS)
    return;
  CHAR16 *Misc = BmGetMiscDescription(Handle);
  Fuzz::Expect(Misc != nullptr, "no generic name");
  Check(Misc, false, 20);
  Check(BmGetBootDescription(Handle), false, UsbMax + 20);
  Core.UninstallMultiple(Handle, {{&gEfiDevicePathProtocolGuid, Path.data()}, {&gEfiBlockIoProtocolGuid, &BlockIo}});
}

// ---- seeds: the boot test board's drives ----
std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto Input = [](uint8_t Kind, const Fuzz::Bytes &Answer, const std::u16string &Name, const Fuzz::Bytes &Path) {
    Fuzz::Bytes B{Kind};
    Fuzz::Put32(B, uint32_t(Answer.size()));
    Fuzz::Put16(B, uint16_t(Answer.size()));
    B.insert(B.end(), Answer.begin(), Answer.end());
    USB_DEVICE_DESCRIPTOR D{};
    D.Length = 18;
    D.DescriptorType = 1;
    D.StrManufacturer = 1;
    D.StrProduct = 2;
    D.StrSerialNumber = 3;
    Fuzz::PutBytes(B, &D, sizeof(D));
    const std::pair<uint8_t, std::u16string> Strings[] = {{1, u"  AcmeFlash"}, {3, u"SN0001"}};
    B.push_back(2);
    for (const auto &[Index, Text] : Strings) {
      B.push_back(Index);
      B.push_back(uint8_t(Text.size()));
      for (char16_t C : Text) Fuzz::Put16(B, uint16_t(C));
    }
    B.push_back(uint8_t(Name.size()));
    for (char16_t C : Name) Fuzz::Put16(B, uint16_t(C));
    B.push_back(0);
    B.insert(B.end(), Path.begin(), Path.end());
    return B;
  };
  Fuzz::Bytes Identify(512, ' ');
  const char Model[] = "XQ ASAT SSD2 65BG";  // "QX SATA SSD 256GB" with its bytes swapped
  std::memcpy(Identify.data() + 54, Model, sizeof(Model) - 1);
  Fuzz::Bytes Inquiry(96, ' ');
  std::memcpy(Inquiry.data() + 8, "QXSCSI  Array Disk 2", 20);
  Fuzz::Bytes Floppy = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1F, 0),
                                     BmFuzz::Node(2, 1, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0})});
  Fuzz::Bytes Sata = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0), BmFuzz::Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
  Fuzz::Bytes Ipv4 = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x1F, 6), BmFuzz::Node(3, 0x0C, Fuzz::Bytes(23, 0)),
                                   BmFuzz::Node(3, 0x11, {0})});
  Out.push_back(Input(1, Identify, u"QXN0001234567       -QX NVMe SSD 512GB", Sata));
  Out.push_back(Input(2, Inquiry, u"S1-M1", Floppy));
  Out.push_back(Input(0, Fuzz::Bytes(60, 'A'), u"NO DASH", Ipv4));
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"BootDescription", RunOne, Seeds};
