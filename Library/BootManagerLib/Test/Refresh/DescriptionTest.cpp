// Boot descriptions: what each handler makes of what the board's devices
// report, the generic names, and the NVMe and network controller names.
#include "BootFixture.h"

#include <Protocol/DiskInfo.h>
#include <Services/BootStandIns.h>

namespace BootTest {
namespace {

struct DescriptionTest : Fixture {
  // The description a handler gives, "<null>" for NULL.
  static std::u16string Text(CHAR16 *Description) {
    if (Description == nullptr) return u"<null>";
    std::u16string Out(Description);
    FreePool(Description);
    return Out;
  }
  // A handle with only a device path (bytes kept alive by the fixture).
  EFI_HANDLE PathHandle(const Bytes &Path) {
    Kept.push_back(Path);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Core->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                             Kept.back().data()),
              EFI_SUCCESS);
    return Handle;
  }
  static Bytes Node(UINT8 Type, UINT8 SubType, Bytes Body) {
    Bytes N{Type, SubType, UINT8(4 + Body.size()), 0};
    N.insert(N.end(), Body.begin(), Body.end());
    return N;
  }
  std::vector<Bytes> Kept;
};

TEST_F(DescriptionTest, ExtraSpacesAreFolded) {
  struct Case {
    std::u16string In, Out;
  };
  for (const Case &C : {Case{u"  Acme  Flash   SN1", u"Acme Flash SN1"}, Case{u"Model   ", u"Model "},
                        Case{u"   ", u""}, Case{u"", u""}, Case{u"a b", u"a b"}}) {
    std::u16string Buffer = C.In;
    BmEliminateExtraSpaces(Buffer.data());
    EXPECT_EQ(std::u16string(Buffer.c_str()), C.Out) << std::string(C.In.begin(), C.In.end());
  }
}

TEST_F(DescriptionTest, EachDeviceGetsTheFirstHandlersDescription) {
  struct Case {
    const char *Device;
    EFI_HANDLE Handle;
    std::u16string Expected;
  };
  const Case Cases[] = {
      // Manufacturer, product and serial; leading blanks dropped.
      {"usb stick", Board->UsbStick->Handle(), u"AcmeFlash Stick SN0001"},
      // The product string cannot be read: one blank between the other two.
      {"usb stick 2", Board->UsbStick2->Handle(), u"Zeta SN0002"},
      // ATA model in reading order; its padding folds to one trailing blank.
      {"sata", Board->Sata->Handle(), u"QX SATA SSD 256GB "},
      // Model, '-', serial without its padding.
      {"nvme", Board->Nvme->Handle(), u"QX NVMe SSD 512GB-QXN0001234567"},
      {"scsi", Board->Scsi->Handle(), u"QXSCSI Array Disk 2 "},
      {"floppy", Board->Floppy->Handle(), u"Floppy"},
      {"non-block file system", Board->NonBlockFs, u"Misc Device"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Device);
    EXPECT_EQ(Text(BmGetBootDescription(C.Handle)), C.Expected);
  }
}

TEST_F(DescriptionTest, HandlersGiveNullForDevicesNotTheirs) {
  struct Case {
    UINTN Handler;
    EFI_HANDLE Handle;
  };
  const Case Cases[] = {
      {0, Board->Sata->Handle()},      // USB: no USB I/O on the path
      {1, Board->UsbStick->Handle()},  // Disk Info: none on the stick
      {1, Board->Nvme->Handle()},      // Disk Info of the NVMe kind: not ATA or SCSI
      {2, Board->Sata->Handle()},      // NVMe: an AHCI drive
      {3, Board->Sata->Handle()},      // provider: none attached
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Handler);
    EXPECT_EQ(Text(BmBootDescriptionHandler(C.Handler)(C.Handle)), u"<null>");
  }
  EXPECT_EQ(BmBootDescriptionHandler(BM_BOOT_DESCRIPTION_HANDLERS), nullptr);
}

TEST_F(DescriptionTest, AProviderNamesItsDevice) {
  ASSERT_EQ(Host::AttachBootDescription(*Core, Board->Floppy->Handle(), u"Front Floppy"), EFI_SUCCESS);
  EXPECT_EQ(Text(BmGetDescriptionFromProvider(Board->Floppy->Handle())), u"Front Floppy");
  EXPECT_EQ(Text(BmGetBootDescription(Board->Floppy->Handle())), u"Front Floppy");
}

TEST_F(DescriptionTest, DriveAnswersAreUsedOnlyAsFarAsTheyGo) {
  // An IDENTIFY that stops inside the model number is a failed command.
  Board->SataInfo->Identify.resize(ATA_IDENTIFY_MODEL_OFFSET + 10);
  EXPECT_EQ(Text(BmGetDescriptionFromDiskInfo(Board->Sata->Handle())), u"<null>");
  // So is an INQUIRY that stops inside the product identification.
  Board->ScsiInfo->Inquiry.resize(20);
  EXPECT_EQ(Text(BmGetDescriptionFromDiskInfo(Board->Scsi->Handle())), u"<null>");
  // A drive that fails the command.
  Board->ScsiInfo->Inquiry.clear();
  EXPECT_EQ(Text(BmGetDescriptionFromDiskInfo(Board->Scsi->Handle())), u"<null>");
  // A 36-byte INQUIRY (the usual short answer) carries both fields.
  Board->ScsiInfo->Inquiry = Host::ScsiInquiry("ACME", "Tape", 1);
  Board->ScsiInfo->Inquiry.resize(36);
  EXPECT_EQ(Text(BmGetDescriptionFromDiskInfo(Board->Scsi->Handle())), u"ACME Tape ");
}

TEST_F(DescriptionTest, NvmeNamesWithoutADashGiveNoDescription) {
  struct Case {
    std::u16string Name, Expected;
  };
  for (const Case &C : {Case{u"NO DASH HERE", u"<null>"}, Case{u"S1-M1", u"M1-S1"},
                        // The serial part is at most 19 characters, the model 39.
                        Case{u"ABCDEFGHIJKLMNOPQRSTUV-M", u"M-ABCDEFGHIJKLMNOPQRS"},
                        Case{u"S-" + std::u16string(45, u'm'), std::u16string(39, u'm') + u"-S"},
                        Case{u"SER   -MODEL   ", u"MODEL-SER"}}) {
    Board->NvmeControllerName = C.Name;
    EXPECT_EQ(Text(BmGetNvmeDescription(Board->Nvme->Handle())), C.Expected);
  }
}

TEST_F(DescriptionTest, NvmeDevicePathOnlyForNvmeDiskInfo) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EXPECT_EQ(GetNvmeDevicePathFromDiskInfo(nullptr, &Path), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNvmeDevicePathFromDiskInfo(Board->Nvme->Handle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNvmeDevicePathFromDiskInfo(Board->Floppy->Handle(), &Path), EFI_UNSUPPORTED);  // no Disk Info
  EXPECT_EQ(GetNvmeDevicePathFromDiskInfo(Board->Sata->Handle(), &Path), EFI_NOT_FOUND);      // AHCI
  ASSERT_EQ(GetNvmeDevicePathFromDiskInfo(Board->Nvme->Handle(), &Path), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(Path), Board->NvmeDiskPath);
  EXPECT_EQ(Text(GetNvmeControllerName(Board->Nvme->Handle())), std::u16string(Board->kNvmeControllerName));
  EXPECT_EQ(Text(GetNvmeControllerName(Board->Sata->Handle())), u"<null>");
}

TEST_F(DescriptionTest, GenericNamesFollowThePath) {
  Bytes Uri = Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 't', 'p'});
  Bytes Ipv4Unit = Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {0});
  Bytes Controller = Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0});
  Bytes Vlan = Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {5, 0});
  // A removable SATA drive is an optical one.
  Host::BlockDeviceOptions Dvd;
  Dvd.Removable = true;
  Dvd.DevicePath = Join({WithoutEnd(Board->SataDiskPath), Bytes{}});
  Dvd.DevicePath[Dvd.DevicePath.size() - 6] = 1;  // Sata(1,...)
  Dvd.DevicePath = Join({Dvd.DevicePath, Host::DevicePathEnd()});
  EFI_HANDLE DvdHandle = Board->Disks().AddDisk(nullptr, Dvd).Handle();
  struct Case {
    const char *What;
    EFI_HANDLE Handle;
    std::u16string Expected;
  };
  const Case Cases[] = {
      {"mac", Board->Nic, u"Misc Device"},
      {"ipv4", Board->Ipv4, u"IPV4 Network"},
      {"ipv6", Board->Ipv6, u"IPV6 Network"},
      {"uri", PathHandle(Join({WithoutEnd(Board->Ipv4Path), Uri, Host::DevicePathEnd()})), u"Http"},
      {"ipv4 then a unit", PathHandle(Join({WithoutEnd(Board->Ipv4Path), Ipv4Unit, Host::DevicePathEnd()})),
       u"IPV4 Network"},
      {"vlan", PathHandle(Join({WithoutEnd(Board->NicPath), Vlan, Host::DevicePathEnd()})), u"Misc Device"},
      {"floppy", Board->Floppy->Handle(), u"Floppy"},
      {"sata disk", Board->Sata->Handle(), u"Hard Drive"},
      {"sata dvd", DvdHandle, u"DVD/CDROM"},
      {"sata without block i/o", PathHandle(Board->SataDiskPath), u"Misc Device"},
      {"scsi", Board->Scsi->Handle(), u"SCSI Device"},
      {"usb device", Board->Usb().Devices().at(0)->Handles().at(0), u"USB Device"},
      {"nvme", Board->Nvme->Handle(), u"Misc Device"},
      {"controller node, no block i/o", PathHandle(Join({Controller, Host::DevicePathEnd()})), u"Misc Device"},
      {"no path", Board->NvmeDriver, u"Misc Device"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(Text(BmGetMiscDescription(C.Handle)), C.Expected);
  }
}

TEST_F(DescriptionTest, LoadFileDevicesAreNamedAfterTheirController) {
  EXPECT_EQ(Text(GetControllerNameOfDevice(Board->Ipv4)), u"Gigabit Network Connection");
  EXPECT_EQ(Text(GetControllerNameOfDevice(Board->Ipv6)), u"Gigabit Network Connection");
  // The card itself is nobody's child; a disk has no network driver.
  EXPECT_EQ(Text(GetControllerNameOfDevice(Board->Nic)), u"<null>");
  EXPECT_EQ(Text(GetControllerNameOfDevice(Board->Sata->Handle())), u"<null>");
}

}  // namespace
}  // namespace BootTest
