/*
 * Builds a simulated UEFI machine for boot tests: PCI controllers, disks, USB sticks, a network
 * card, firmware volumes with loaders, and the boot variables that point at them. The constructor
 * picks the storage and USB back ends, runs the part installers in a fixed order and writes the
 * variables last, because these use device paths the installers fill in. Loader images call back
 * into RunLoader, which records what the loader saw and then returns a chosen status or hands off
 * to the system by throwing. Driver records live outside the board object, so a later board reuses
 * and overwrites those of an earlier one.
 */
#include "BootTestBoard.h"
#include "DevicePathNodes.h"
#include <Services/Bds.h>

#include <Boards/Board.h>
#include <Bus/Pci.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/FactoryData.h>
#include <Guid/GlobalVariable.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/PointerMode.h>

#include <cstring>
#include <list>
#include <stdexcept>

namespace Host {

// A loader's GUID is used twice: as its file name in the loader volume, where the entry point is
// registered, and in the PE image placed on a disk or served by the network. Both uses must keep
// the same value.
const EFI_GUID BootTestBoard::kSataLoaderGuid = {0x7a1c0001, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0x01}};
const EFI_GUID BootTestBoard::kNvmeLoaderGuid = {0x7a1c0002, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0x02}};
const EFI_GUID BootTestBoard::kRedirectedLoaderGuid = {0x7a1c00b0, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0xb0}};
const EFI_GUID BootTestBoard::kUsbLoaderGuid = {0x7a1c0003, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0x03}};
const EFI_GUID BootTestBoard::kNetworkLoaderGuid = {0x7a1c0004, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0x04}};
const EFI_GUID BootTestBoard::kFvAppGuid = {0x7a1c0005, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0x05}};
const EFI_GUID BootTestBoard::kAppVolumeGuid = {0x7a1c00f1, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0xf1}};
const EFI_GUID BootTestBoard::kLoaderVolumeGuid = {0x7a1c00f2, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0xf2}};
const EFI_GUID BootTestBoard::kSataDiskGuid = {0x7a1c00d1, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0xd1}};
const EFI_GUID BootTestBoard::kSataEspGuid = {0x7a1c00e1, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0xe1}};

namespace {

using Bytes = std::vector<UINT8>;
using BoardPaths::Extend;
using BoardPaths::Node;

// Low byte first, whatever the host's byte order: 0x1234 is appended as 34 12. The wider helpers
// build on this one and append their low half first.
void Put16(Bytes &B, UINT16 V) {
  B.push_back(UINT8(V));
  B.push_back(UINT8(V >> 8));
}
void Put32(Bytes &B, UINT32 V) {
  Put16(B, UINT16(V));
  Put16(B, UINT16(V >> 16));
}
void Put64(Bytes &B, UINT64 V) {
  Put32(B, UINT32(V));
  Put32(B, UINT32(V >> 32));
}
// Body of a hard drive node: 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, before Node adds the header.
// SigSize must be at most 16, since the copy into the signature field is not checked.
Bytes HdNode(UINT32 Number, UINT64 Start, UINT64 Size, const void *Signature, size_t SigSize, UINT8 MbrType,
             UINT8 SigType) {
  Bytes B;
  Put32(B, Number);
  Put64(B, Start);
  Put64(B, Size);
  // The field has a fixed width of 16 bytes: a GUID fills it, while a 4-byte MBR signature leaves
  // twelve zero bytes behind it.
  Bytes Sig(16, 0);
  std::memcpy(Sig.data(), Signature, SigSize);
  B.insert(B.end(), Sig.begin(), Sig.end());
  B.push_back(MbrType);
  B.push_back(SigType);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, B);
}
// A partition of Blocks blocks at Start.
PartitionSpec Part(UINT64 Start, UINT64 Blocks, uint8_t MbrType = 0xEF) {
  PartitionSpec P;
  P.StartLba = Start;
  P.Blocks = Blocks;
  P.MbrType = MbrType;
  return P;
}

// The mass-storage driver of the stick: connecting the USB device starts its
// Block I/O (here: connects the stick's disk handle, which already exists).
struct MassStorageDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: This is the driver
  DxeCore *Core;
  EFI_HANDLE UsbDevice;
  EFI_HANDLE Disk;
  // Set by Start and cleared by Stop; while it is set, Supported turns the device down, so the
  // stick is not started twice.
  bool Started;
};
// One record for each entry of kSticks, picked by its Driver index. They have static storage
// because the installed binding is a pointer into the record.
MassStorageDriver gMassStorage[3];

// A USB stick (mass storage, SCSI, bulk-only) on a port of the xHCI:
// manufacturer string 1, product 2, serial number 3.
UsbDeviceScript StickScript(UINT16 Product, UINT8 Port, std::map<uint8_t, std::u16string> Strings) {
  UsbDeviceScript Script;
  Script.Device.Length = 18;
  Script.Device.DescriptorType = 1;
  Script.Device.BcdUSB = 0x0200;
  Script.Device.MaxPacketSize0 = 64;
  Script.Device.IdVendor = 0x1234;
  Script.Device.IdProduct = Product;
  Script.Device.StrManufacturer = 1;
  Script.Device.StrProduct = 2;
  Script.Device.StrSerialNumber = 3;
  Script.Device.NumConfigurations = 1;
  Script.Configuration = {9, 2, 18, 0, 1, 1, 0, 0x80, 50,  // configuration
                          9, 4, 0, 0, 0, 8, 6, 0x50, 0};    // mass storage, SCSI, bulk-only
  Script.Strings = std::move(Strings);
  // Must be the xHCI function that AddControllers looks up as device 0x14, or the stick hangs
  // below a controller the board does not have.
  Script.ControllerPath = PciDevicePath({{0x14, 0}});
  Script.Port = Port;
  return Script;
}

// A driver that only names its controller (Component Name 2) and holds the
// controller's PCI I/O the way a bus driver would.
struct NamingDriver {
  EFI_COMPONENT_NAME2_PROTOCOL Name2;  // first: This is the driver
  EFI_HANDLE Controller;
  // Not owned: callers of GetControllerName receive a pointer into this string, so it must outlive
  // the driver and must not be changed while in use.
  const std::u16string *Name;
};
NamingDriver gNvmeNaming, gNetworkNaming;
// A language added here must also be accepted in NamingControllerName, which compares against its
// own two literals.
char gNamingLanguages[] = "en-US;fr-FR";

EFI_STATUS EFIAPI NamingDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *, CHAR16 **) { return EFI_UNSUPPORTED; }
// Answers for the one controller in the record and gives the same name in both languages. The
// caller gets a pointer to the record's string, not a copy, and must not free it.
EFI_STATUS EFIAPI NamingControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE,
                                       CHAR8 *Language, CHAR16 **Name) {
  if (This == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<NamingDriver *>(This);
  if (std::strcmp(reinterpret_cast<const char *>(Language), "en-US") != 0 &&
      std::strcmp(reinterpret_cast<const char *>(Language), "fr-FR") != 0)
    return EFI_UNSUPPORTED;
  if (Controller != D->Controller || D->Name == nullptr) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(D->Name->c_str());
  return EFI_SUCCESS;
}

// Fills the record, installs it on a new handle and opens the controller's PCI I/O for that
// handle. The result is the driver handle, which callers use as agent when they register children.
// D must stay at its address afterwards, because the installed interface points into it.
EFI_HANDLE InstallNamingDriver(DxeCore &Core, NamingDriver &D, EFI_HANDLE Controller, const std::u16string *Name) {
  // Clears what an earlier board may have left in the record.
  D = NamingDriver{};
  D.Name2 = {NamingDriverName, NamingControllerName, reinterpret_cast<CHAR8 *>(gNamingLanguages)};
  D.Controller = Controller;
  D.Name = Name;
  EFI_HANDLE Driver = nullptr;
  if (Core.InstallProtocolInterface(&Driver, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &D.Name2) !=
      EFI_SUCCESS)
    throw std::runtime_error("boot test board: naming driver install failed");
  VOID *Interface = nullptr;
  // The BY_DRIVER open is what ties driver and controller together: code that walks the
  // open-protocol information finds this agent and, on its handle, the Component Name 2 instance.
  // It also fails if another driver already holds the controller.
  if (Core.OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, Driver, Controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS)
    throw std::runtime_error("boot test board: naming driver cannot hold its controller");
  return Driver;
}


// Matches by handle alone: the record serves one USB device, and only while it is not started.
EFI_STATUS EFIAPI MassStorageSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *) {
  auto *D = reinterpret_cast<MassStorageDriver *>(This);
  return Controller == D->UsbDevice && !D->Started ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MassStorageStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  auto *D = reinterpret_cast<MassStorageDriver *>(This);
  // Set before the nested connect, so that a Supported call made during it already sees the device
  // as taken.
  D->Started = true;
  // Recursive, so the partitions and file systems on the disk are connected as well. The status is
  // not passed on: the start succeeds even if nothing binds to the disk.
  D->Core->ConnectController(D->Disk, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MassStorageStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  // Makes the device eligible for another start. The disk handle is left as it is, not
  // disconnected.
  reinterpret_cast<MassStorageDriver *>(This)->Started = false;
  return EFI_SUCCESS;
}

// Installs the mass-storage driver instance that starts Disk when Device connects.
void InstallMassStorage(DxeCore &Core, MassStorageDriver &D, EFI_HANDLE Device, EFI_HANDLE Disk) {
  D = MassStorageDriver{};
  D.Binding = {MassStorageSupported, MassStorageStart, MassStorageStop, 0x10, nullptr, nullptr};
  D.Core = &Core;
  D.UsbDevice = Device;
  D.Disk = Disk;
  EFI_HANDLE Driver = nullptr;
  if (Core.InstallProtocolInterface(&Driver, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &D.Binding) !=
      EFI_SUCCESS)
    throw std::runtime_error("boot test board: mass-storage driver install failed");
  // The handle exists only after the install above, so the binding is published with null handles
  // first and completed here.
  D.Binding.ImageHandle = Driver;
  D.Binding.DriverBindingHandle = Driver;
}

}  // namespace

// Serialises a load option: attributes, path length, description with its terminating zero, device
// path, optional data, then an 8-byte trailer of flags and four letters. The length field covers
// Path alone, so a reader takes everything behind the path as optional data: with the two bytes
// 'q', 'x' that is 2 + 8 = 10 bytes. Path must be shorter than 64 KB to fit the field.
Bytes BootTestBoard::LoadOptionBytes(UINT32 Attributes, const std::u16string &Description, const Bytes &Path,
                                     const Bytes &Optional, UINT32 TrailerFlags) {
  Bytes B;
  Put32(B, Attributes);
  Put16(B, UINT16(Path.size()));
  for (char16_t C : Description) Put16(B, UINT16(C));
  Put16(B, 0);
  B.insert(B.end(), Path.begin(), Path.end());
  B.insert(B.end(), Optional.begin(), Optional.end());
  // The trailer is written even when Optional is empty, so it can be found from the end of the
  // data. Flags of 16 give the bytes 10 00 00 00 before the letters.
  Put32(B, TrailerFlags);
  B.insert(B.end(), {'I', 'S', 'X', 'Q'});
  return B;
}

Bytes BootTestBoard::LoaderImage(const EFI_GUID &FileGuid, UINT16 Machine) {
  return MakeHostPeImage(FileGuid, ImageType::UefiApplication, Machine);
}

// A single 512-byte sector that carries just enough of a volume header to be recognised as
// BitLocker; there is no encrypted data behind it.
Bytes BootTestBoard::BitLockerBootSector() {
  Bytes S(512, 0);
  S[0] = 0xEB;
  S[1] = 0x58;
  S[2] = 0x90;
  // Fills bytes 3 to 10 without the terminating zero, right up to the sector-size field at 11.
  std::memcpy(&S[3], "-FVE-FS-", 8);
  S[11] = 0x00;  // bytes per sector 512
  S[12] = 0x02;
  S[13] = 8;     // sectors per cluster; 14-20, 22-23 and 32-35 stay 0
  S[510] = 0x55;
  S[511] = 0xAA;
  return S;
}

// Sets Boolean PCDs in the process-wide database, so the values apply beyond this board. The
// arguments decide three of them; 317 and 320 are fixed at false.
void BootTestBoard::DefinePcds(bool MemoryTypeInfoUpdate, bool PointerModeSwitch, bool ResetOnMemoryTypeChange) {
  PcdDatabase &Pcd = PcdDatabase::Instance();
  Pcd.DefineValue(nullptr, 18, PcdDatabase::Kind::Bool, MemoryTypeInfoUpdate ? 1 : 0);
  Pcd.DefineValue(nullptr, 315, PcdDatabase::Kind::Bool, PointerModeSwitch ? 1 : 0);
  Pcd.DefineValue(nullptr, 317, PcdDatabase::Kind::Bool, 0);
  Pcd.DefineValue(nullptr, 320, PcdDatabase::Kind::Bool, 0);
  Pcd.DefineValue(&gMemoryTypeResetPcdTokenSpaceGuid, 2, PcdDatabase::Kind::Bool, ResetOnMemoryTypeChange ? 1 : 0);
}

// Common entry point of the board's host images. The order matters: state is recorded first, then
// the test's callback runs, then comes the hand-off if configured. Since the hand-off throws,
// LoaderResult is consulted only when it is off.
EFI_STATUS BootTestBoard::RunLoader(const std::string &Name, EFI_HANDLE Image) {
  BootTestLoaderRun Run;
  Run.Name = Name;
  VOID *Interface = nullptr;
  if (mCore.HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface) == EFI_SUCCESS) {
                           auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
    if (Li->LoadOptions != nullptr && Li->LoadOptionsSize != 0) {
      auto *P = static_cast<const UINT8 *>(Li->LoadOptions);
      // Copies the bytes, so the record stays valid after the image and its options are gone.
      Run.LoadOptions.assign(P, P + Li->LoadOptionsSize);
    }
  }
  if (auto *Current = Machine::Get().variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      Current != nullptr && Current->Data.size() == 2) {
    // The variable holds a little-endian 16-bit number: 03 00 means Boot0003. If it is absent or
    // not two bytes long, the field keeps its initial value.
    Run.BootCurrent = UINT16(Current->Data[0] | Current->Data[1] << 8);
  }
  // The counts split the logs: entries from this index on were added after the loader was entered.
  Run.StatusCodesBefore = mCore.StatusCodes().size();
  Run.WatchdogCallsBefore = mCore.Watchdog().size();
  // Zero can also mean that no watchdog call was made; WatchdogCallsBefore tells the two cases
  // apart.
  Run.LastWatchdogTimeout = mCore.Watchdog().empty() ? 0 : mCore.Watchdog().back().Timeout;
  // Stored before the callback, which can therefore inspect the current run as the last element.
  Runs.push_back(Run);
  if (OnLoaderStart) OnLoaderStart(Name);
  if (mHandOff) HandOff(Name);
  // Looked up after the callback, so OnLoaderStart can still choose the result. A name without an
  // entry succeeds.
  auto It = LoaderResult.find(Name);
  return It == LoaderResult.end() ? EFI_SUCCESS : It->second;
}

// Does not return: it ends by throwing OsHandOff, which unwinds out of the boot manager the way a
// real loader would never come back.
void BootTestBoard::HandOff(const std::string &Name) {
  // What an operating-system loader does last: say which it is, take the
  // memory map and leave boot services.
  if (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = mCore.SystemTable()->ConOut; Out != nullptr) {
                                                               std::u16string Line = u"QX test loader \"";
    // Widens character by character, which is enough for the plain ASCII loader names used here.
    Line.append(Name.begin(), Name.end());
    Line += u"\": starting the operating system\r\n";
    Out->OutputString(Out, const_cast<CHAR16 *>(Line.c_str()));
  }
  // What the pointer switch around the boot left for the loader.
  std::optional<UINT32> PointerMode;
  POINTER_MODE_PROTOCOL *Pointer = nullptr;
  UINT32 Mode = 0;
  if (mCore.LocateProtocol(&gPointerModeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Pointer)) == EFI_SUCCESS &&
                           Pointer != nullptr && Pointer->GetMode(&Mode) == EFI_SUCCESS)
    PointerMode = Mode;
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // Called with a size of zero to learn the space needed; its error status is expected and
  // ignored.
  mCore.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // Four spare descriptors leave room for the map to grow between the two calls.
  std::vector<UINT8> Map(Size + 4 * sizeof(EFI_MEMORY_DESCRIPTOR));
  Size = Map.size();
  // Must be the last service call before the exit: ExitBootServices accepts only the key of the
  // current map, and console output or allocations in between could make it stale.
  mCore.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize, &Version);
  EFI_STATUS Status = mCore.BootServices()->ExitBootServices(mCore.ImageHandle(), Key);
  // Thrown whether the exit worked or not; the receiver has to check the status it carries.
  throw OsHandOff{Name, Status, PointerMode};
}

// A USB stick of the board: what it answers on the bus and what its disk holds.
struct BootTestStick {
  UINT16 Product;
  UINT8 Port;
  const char16_t *Manufacturer, *ProductName, *Serial;  // NULL: the string cannot be read
  UINT64 DiskBlocks;
  UINT32 Signature;  // of the MBR; one FAT partition at 2048
  UINT64 FatBlocks;
  const EFI_GUID *Loader;  // \EFI\BOOT\BOOTX64.EFI on the partition (NULL: left unformatted)
  // The member pointers tell AddStick which fields of the board to fill, so one routine can serve
  // all the sticks.
  std::vector<UINT8> BootTestBoard::*Path;
  std::vector<UINT8> BootTestBoard::*DiskPath;
  BlockDevice *BootTestBoard::*Drive;
  // Must differ between sticks on the same board, because installing a driver clears the record it
  // uses.
  size_t Driver;  // which mass-storage driver record serves it
};

namespace {
// Partitions must fit their disks. For the first stick 2048 + 32768 = 34816 of 65536 blocks are
// used, for the second 2048 + 8192 = 10240 of 16384.
const BootTestStick kSticks[] = {
    {0x5678, 3, u"  AcmeFlash", u"Stick", u"SN0001", 1 << 16, BootTestBoard::kUsbDiskSignature, 32768,
     &BootTestBoard::kUsbLoaderGuid, &BootTestBoard::UsbPath, &BootTestBoard::UsbDiskPath, &BootTestBoard::UsbStick, 0},
    // The product string (2) is not there.
    {0x5679, 4, u"   Zeta", nullptr, u"SN0002", 1 << 14, 0x55534232, 8192, nullptr, &BootTestBoard::Usb2Path,
     &BootTestBoard::Usb2DiskPath, &BootTestBoard::UsbStick2, 1},
    // The engine's storage-redirection drive on root port 0xB.
    {0x5680, 0x0B, u"Intel", u"USBr", u"USBR0001", 1 << 16, 0x55534252, 32768, &BootTestBoard::kRedirectedLoaderGuid,
     &BootTestBoard::RedirectedPath, &BootTestBoard::RedirectedDiskPath, &BootTestBoard::Redirected, 2},
};
// Positions in kSticks; reorder both together.
enum StickIndex : size_t { kFirstStick, kSecondStick, kRedirectedStick };
}  // namespace

// Storage and bus supplied in the configuration are borrowed; otherwise the board creates its own
// and owns them. The rest of the code goes through mDisks and mBus and need not know which case
// applies.
BootTestBoard::BootTestBoard(DxeCore &Core, const BootTestBoardConfig &Config) : mCore(Core) {
  if (Config.PhaseStorage != nullptr) {
    mDisks = Config.PhaseStorage;
  } else {
    mStorage = std::make_unique<Storage>(Core);
    mDisks = mStorage.get();
  }
  if (Config.PhaseUsb != nullptr) {
    mBus = Config.PhaseUsb;
  } else {
    mUsb = std::make_unique<UsbBus>(Core);
    mBus = mUsb.get();
  }
  mHandOff = Config.HandOffToOs;

  // The board's parts in the order they are installed: the boot manager finds
  // the devices in handle order.
  using Step = void (BootTestBoard::*)(const BootTestBoardConfig &);
  static constexpr Step kParts[] = {
      &BootTestBoard::AddControllers, &BootTestBoard::AddVolumes,    &BootTestBoard::AddSataDisk,
      &BootTestBoard::AddNvmeDisk,    &BootTestBoard::AddFirstStick, &BootTestBoard::AddNetworkCard,
      &BootTestBoard::AddScsiDisk,    &BootTestBoard::AddSecondStick, &BootTestBoard::AddFloppy,
      &BootTestBoard::AddNonBlockFileSystem, &BootTestBoard::AddRedirectedDrive};
  for (Step Add : kParts) (this->*Add)(Config);

  // Has to follow the parts: the boot options embed paths such as NvmeLoaderPath and FvAppPath,
  // which are empty until then.
  if (Config.WriteVariables) WriteVariables();
}

// Puts a device on the bus, builds its disk and links the two with a mass-storage driver. The disk
// gets its handle at once, but it is connected through the stick only when the USB device is
// connected.
void BootTestBoard::AddStick(const BootTestStick &Stick) {
  std::map<uint8_t, std::u16string> Strings;
  // A string left out of the map is one the device cannot deliver; its index in the device
  // descriptor is still set.
  if (Stick.Manufacturer != nullptr) Strings[1] = Stick.Manufacturer;
  if (Stick.ProductName != nullptr) Strings[2] = Stick.ProductName;
  if (Stick.Serial != nullptr) Strings[3] = Stick.Serial;
  UsbDevice &Device = mBus->AddDevice(StickScript(Stick.Product, Stick.Port, std::move(Strings)));
  this->*Stick.Path = HandlePath(mCore, Device.Handles().at(0));
  auto Disk = std::make_shared<DiskImage>(Stick.DiskBlocks);
  // The partition entry is written for every stick; without a loader the partition simply holds no
  // file system.
  WriteMbr(*Disk, Stick.Signature, {Part(2048, Stick.FatBlocks, 0x0C)});
  if (Stick.Loader != nullptr) {
    auto Tree = std::make_shared<FileTree>();
    Tree->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", LoaderImage(*Stick.Loader));
    FormatVolume(*Disk, 2048, Tree);
  }
  BlockDeviceOptions O;
  O.Removable = true;
  // The mass-storage driver's Block I/O names the device's logical unit.
  this->*Stick.DiskPath = Extend(this->*Stick.Path, {Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {0})});
  O.DevicePath = this->*Stick.DiskPath;
  this->*Stick.Drive = &mDisks->AddDisk(Disk, O);
  // Last, since the driver record needs the handles of both the USB device and the disk.
  InstallMassStorage(mCore, gMassStorage[Stick.Driver], Device.Handles().at(0), (this->*Stick.Drive)->Handle());
}

void BootTestBoard::AddControllers(const BootTestBoardConfig &Config) {
  // The PCI functions of the board, enumerated.
  if (Config.InstallEndpoints) InstallPciEndpoints(Machine::Get(), BootTestBoardDescription());
  PciEnumeration &Pci = EnumeratePci(mCore);
  // A missing controller is an error only when this board installed the endpoints itself.
  // Otherwise the handle stays null, and the NVMe and network parts skip their naming drivers.
  auto PciHandle = [&Pci, &Config](uint8_t Bus, uint8_t Device, uint8_t Function) -> EFI_HANDLE {
    const PciDeviceInfo *Info = Pci.Find(Bus, Device, Function);
    if (Info != nullptr) return Info->Handle;
    if (!Config.InstallEndpoints) return nullptr;
    throw std::runtime_error("boot test board: a controller is missing on the PCI bus");
  };
  SataPci = PciHandle(0, 0x17, 0);
  XhciPci = PciHandle(0, 0x14, 0);
  // Bus 1 is the bus behind the bridge at device 0x1D; NvmeDiskPath describes the same function as
  // {0x1D, 0}, {0, 0}.
  NvmePci = PciHandle(1, 0, 0);
  NicPci = PciHandle(0, 0x1F, 6);
}

void BootTestBoard::AddVolumes(const BootTestBoardConfig &Config) {
  // The loaders' files and an application.
  LoaderVolume = mCore.AddVolume(FirmwareVolume{}, &kLoaderVolumeGuid);
  AppVolume = mCore.AddVolume(FirmwareVolume{}, &kAppVolumeGuid);
  const std::pair<const char *, const EFI_GUID *> Loaders[] = {
      {"sata", &kSataLoaderGuid}, {"nvme", &kNvmeLoaderGuid}, {"usb", &kUsbLoaderGuid},
      {"network", &kNetworkLoaderGuid}};
  for (auto [Name, Guid] : Loaders) {
    std::string N = Name;
    // The callback captures the board itself, so the board must outlive any start of these images.
    // The name is captured by value because the loop variable is gone by then.
    mCore.AddHostImage(LoaderVolume, std::string("loader-") + Name, *Guid, ImageType::UefiApplication,
                       [this, N](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) { return RunLoader(N, Image); });
  }
  if (Config.RedirectedDrive) {
    mCore.AddHostImage(LoaderVolume, "loader-usbr", kRedirectedLoaderGuid, ImageType::UefiApplication,
                       [this](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) { return RunLoader("usbr", Image); });
  }
  mCore.AddHostImage(AppVolume, "fv-app", kFvAppGuid, ImageType::UefiApplication,
                     [this](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) { return RunLoader("fv-app", Image); });
  // Kept for Boot0005, which starts the application straight from the firmware volume.
  FvAppPath = mCore.FvFilePath(AppVolume, kFvAppGuid);
}

void BootTestBoard::AddSataDisk(const BootTestBoardConfig &Config) {
  // The SATA disk: GPT and an EFI system partition.
  SataDiskPath = Extend(PciDevicePath({{0x17, 0}}),
                        {Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0})});
  auto Disk = std::make_shared<DiskImage>(1 << 18);  // 128 MB, sparse
  PartitionSpec Esp = Part(kEspStart, kEspBlocks);
  // The same GUID goes into the hard drive node below. A short-form path is resolved by matching
  // this signature, so the two must agree.
  Esp.Unique = kSataEspGuid;
  Esp.Name = u"EFI system partition";
  WriteGpt(*Disk, kSataDiskGuid, {Esp});
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", LoaderImage(kSataLoaderGuid));
  FormatVolume(*Disk, kEspStart, Tree);
  BlockDeviceOptions O;
  O.DevicePath = SataDiskPath;
  Sata = &mDisks->AddDisk(Disk, O);
  SataInfo = &mDisks->AttachDiskInfo(Sata->Handle(), {gEfiDiskInfoAhciInterfaceGuid, AtaIdentifyWithModel(kSataModel), {}});
  SataEspNode = HdNode(1, kEspStart, kEspBlocks, &kSataEspGuid, sizeof(EFI_GUID), MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                       SIGNATURE_TYPE_GUID);
  // Short form: it begins at the partition node, without the controller and disk in front, so the
  // boot manager has to search the disks for it.
  SataShortForm = Extend({}, {SataEspNode, FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
}

void BootTestBoard::AddNvmeDisk(const BootTestBoardConfig &Config) {
  // The NVMe disk, MBR: a FAT partition with a loader and a BitLocker volume.
  Bytes Namespace;
  Put32(Namespace, 1);
  Put64(Namespace, 0x0011223344556677ull);
  NvmeDiskPath =
      Extend(PciDevicePath({{0x1D, 0}, {0, 0}}), {Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Namespace)});
  auto Disk = std::make_shared<DiskImage>(1 << 17);  // 64 MB
  PartitionSpec Fat = Part(kNvmeFatStart, kNvmeFatBlocks, 0x0C);
  PartitionSpec Locked = Part(kBitLockerStart, kBitLockerBlocks, 0x07);
  WriteMbr(*Disk, kNvmeDiskSignature, {Fat, Locked});
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"\\EFI\\QX\\LOADER.EFI", LoaderImage(kNvmeLoaderGuid));
  FormatVolume(*Disk, kNvmeFatStart, Tree);
  Bytes Sector = BitLockerBootSector();
  // Write takes a byte offset, hence block number times 512. Only the first sector of the second
  // partition is filled.
  Disk->Write(kBitLockerStart * 512, Sector.data(), Sector.size());
  BlockDeviceOptions O;
  O.DevicePath = NvmeDiskPath;
  Nvme = &mDisks->AddDisk(Disk, O);
  NvmeInfo = &mDisks->AttachDiskInfo(Nvme->Handle(), {gEfiDiskInfoNvmeInterfaceGuid, {}, {}});
  if (NvmePci != nullptr) {
    NvmeDriver = InstallNamingDriver(mCore, gNvmeNaming, NvmePci, &NvmeControllerName);
    VOID *Interface = nullptr;
    // Registers the disk as a child of the controller, so that a search from the disk's handle can
    // reach the controller and its name.
    mCore.OpenProtocol(NvmePci, &gEfiPciIoProtocolGuid, &Interface, NvmeDriver, Nvme->Handle(),
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  // A local copy, because HdNode reads the signature through a pointer.
  UINT32 Sig = kNvmeDiskSignature;
  NvmeFatNode = HdNode(1, kNvmeFatStart, kNvmeFatBlocks, &Sig, 4, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  NvmeLoaderPath = Extend(NvmeDiskPath, {NvmeFatNode, FilePathNode(u"\\EFI\\QX\\LOADER.EFI")});
}

void BootTestBoard::AddFirstStick(const BootTestBoardConfig &Config) {
  // The USB stick below the xHCI and the nodes its boot options name.
  AddStick(kSticks[kFirstStick]);
  UINT32 Sig = kUsbDiskSignature;
  // Start, size and signature repeat the first entry of kSticks; change them together or the node
  // no longer matches the partition.
  UsbFatNode = HdNode(1, 2048, 32768, &Sig, 4, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  // Identifies the stick by vendor, product and serial number instead of by port. The serial has
  // no terminating zero: 3 * 2 + 6 * 2 = 18 bytes. The values must match StickScript and the first
  // entry of kSticks.
  Bytes Wwid;
  Put16(Wwid, 0);       // interface
  Put16(Wwid, 0x1234);  // vendor
  Put16(Wwid, 0x5678);  // product
  for (char16_t C : std::u16string(u"SN0001")) Put16(Wwid, UINT16(C));
  UsbWwidPath = Extend({}, {Node(MESSAGING_DEVICE_PATH, 0x10, Wwid)});
}

void BootTestBoard::AddNetworkCard(const BootTestBoardConfig &Config) {
  // The network card with IPv4 and IPv6 children.
  Bytes Mac(33, 0);
  const UINT8 Address[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
  std::memcpy(Mac.data(), Address, sizeof(Address));
  Mac[32] = 1;  // Ethernet
  NicPath = Extend(PciDevicePath({{0x1F, 6}}), {Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac)});
  VOID *PathCopy = nullptr;
  if (mCore.AllocatePool(EfiBootServicesData, NicPath.size(), &PathCopy) != EFI_SUCCESS)
                         throw std::runtime_error("boot test board: no memory");
  // The handle refers to this buffer from now on, so it is a pool copy independent of the NicPath
  // vector and is not freed here.
  std::memcpy(PathCopy, NicPath.data(), NicPath.size());
  if (mCore.InstallProtocolInterface(&Nic, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, PathCopy) !=
                                     EFI_SUCCESS)
    throw std::runtime_error("boot test board: NIC install failed");
  // Body lengths exclude the 4-byte node header: 23 + 4 = 27 bytes for IPv4 and 56 + 4 = 60 for
  // IPv6.
  Ipv4Path = Extend(NicPath, {Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0))});
  Ipv6Path = Extend(NicPath, {Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Bytes(56, 0))});
  // Ignores the requested path and boot policy: both address children deliver the same image.
  auto Loader = [](const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, std::vector<UINT8> &Out) {
    Out = LoaderImage(kNetworkLoaderGuid);
    return EFI_SUCCESS;
  };
  Ipv4 = mDisks->AddLoadFile(Ipv4Path, Loader);
  Ipv6 = mDisks->AddLoadFile(Ipv6Path, Loader);
  // The network driver holds the card and makes the address children.
  if (NicPci != nullptr) NetworkDriver = InstallNamingDriver(mCore, gNetworkNaming, NicPci, &NetworkControllerName);
  // Without a naming driver there is no agent to open with, so the list is empty and the children
  // stay unregistered.
  for (EFI_HANDLE Child : NetworkDriver != nullptr ? std::vector<EFI_HANDLE>{Ipv4, Ipv6} : std::vector<EFI_HANDLE>{}) {
    VOID *Interface = nullptr;
    if (mCore.OpenProtocol(Nic, &gEfiDevicePathProtocolGuid, &Interface, NetworkDriver, Child,
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != EFI_SUCCESS)
      throw std::runtime_error("boot test board: network child open failed");
  }
}

void BootTestBoard::AddScsiDisk(const BootTestBoardConfig &Config) {
  // A SCSI disk below the SATA controller, answering INQUIRY.
  Bytes Scsi;
  Put16(Scsi, 2);  // target
  Put16(Scsi, 0);  // logical unit
  ScsiPath = Extend(PciDevicePath({{0x17, 0}}), {Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Scsi)});
  auto Disk = std::make_shared<DiskImage>(1 << 12);
  // The partition is declared but not formatted, so this disk offers no loader.
  WriteMbr(*Disk, 0x53435349, {Part(2048, 1024, 0x0C)});
  BlockDeviceOptions O;
  O.DevicePath = ScsiPath;
  // The qualifier is needed: the local byte vector Scsi hides the member of the same name.
  this->Scsi = &mDisks->AddDisk(Disk, O);
  ScsiInfo = &mDisks->AttachDiskInfo(this->Scsi->Handle(),
                                       {gEfiDiskInfoScsiInterfaceGuid, {}, ScsiInquiry("QXSCSI", "Array Disk 2")});
}

void BootTestBoard::AddSecondStick(const BootTestBoardConfig &Config) {
  // A second USB stick: its product string cannot be read.
  AddStick(kSticks[kSecondStick]);
}

void BootTestBoard::AddFloppy(const BootTestBoardConfig &Config) {
  // A floppy drive (no diskette) below the LPC bridge.
  Bytes Body(8, 0);
  UINT32 Hid = EISA_PNP_ID(0x0604);
  std::memcpy(Body.data(), &Hid, 4);
  FloppyPath = Extend(PciDevicePath({{0x1F, 0}}), {Node(ACPI_DEVICE_PATH, ACPI_DP, Body)});
  BlockDeviceOptions O;
  O.Removable = true;
  O.DevicePath = FloppyPath;
  // A null image stands for an empty drive; the device still exists with its path.
  Floppy = &mDisks->AddDisk(nullptr, O);
}

void BootTestBoard::AddNonBlockFileSystem(const BootTestBoardConfig &Config) {
  // A file system that no block device carries.
  EFI_GUID Vendor = {0x7a1c00fa, 0x52b4, 0x4d7e, {0x9f, 0x10, 0x0b, 0x5e, 0x11, 0x20, 0x30, 0xfa}};
  Bytes Body(sizeof(Vendor));
  std::memcpy(Body.data(), &Vendor, sizeof(Vendor));
  NonBlockFsPath = Extend({}, {Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Body)});
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", LoaderImage(kUsbLoaderGuid));
  NonBlockFs = mDisks->AddFileSystem(NonBlockFsPath, Tree);
}

void BootTestBoard::AddRedirectedDrive(const BootTestBoardConfig &Config) {
  if (Config.RedirectedDrive) AddStick(kSticks[kRedirectedStick]);
}

BootTestBoard::~BootTestBoard() = default;

// Writes the boot options, the boot order and the QX settings. A variable that is not stored yet
// is written in any case; a stored one is replaced if MayReplace is empty or agrees after seeing
// the old data.
void BootTestBoard::WriteVariables(const ReplaceCheck &MayReplace) {
  VariableStore &Store = Machine::Get().variables();
  auto Put = [&](const char16_t *Name, const EFI_GUID &Guid, UINT32 Attributes, const Bytes &Data) {
    const VariableStore::Entry *Stored = Store.Find(Name, Guid);
    if (Stored == nullptr || !MayReplace || MayReplace(Name, Guid, Stored->Data)) Store.Put(Name, Guid, Attributes, Data);
  };
  // Non-volatile, boot-service and runtime access: 1 + 2 + 4.
  constexpr UINT32 kNvBsRt = 7;
  constexpr UINT32 kActive = 1, kApplication = 0x100;
  // Device class for the option's trailer, kept from bit 3 up: removable is 8, fixed is 16.
  // Network and application options pass 0.
  constexpr UINT32 kRemovable = 1u << 3, kFixed = 2u << 3;
  Put(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt,
      LoadOptionBytes(kActive, u"SATA EFI system partition", SataShortForm, {}, kFixed));
  Put(u"Boot0002", gEfiGlobalVariableGuid, kNvBsRt,
      LoadOptionBytes(kActive, u"NVMe loader", NvmeLoaderPath, {'q', 'x'}, kFixed));
  Put(u"Boot0003", gEfiGlobalVariableGuid, kNvBsRt, LoadOptionBytes(kActive, u"USB stick", UsbWwidPath, {}, kRemovable));
  Put(u"Boot0004", gEfiGlobalVariableGuid, kNvBsRt, LoadOptionBytes(kActive, u"IPv4 network", Ipv4Path, {}, 0));
  Put(u"Boot0005", gEfiGlobalVariableGuid, kNvBsRt,
      LoadOptionBytes(kActive | kApplication, u"Firmware application", FvAppPath, {}, 0));
  Bytes Order;
  // Five 16-bit numbers, ten bytes: 01 00 02 00 and so on up to 05 00. The bound must follow the
  // number of options written above.
  for (UINT16 N = 1; N <= 5; N++) Put16(Order, N);
  Put(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Order);

  // The QX lists and switches: both lists on, every entry on, every device class allowed.
  Bytes Uefi(104, 0);
  Uefi[0] = 5;
  // Each option number is entered in two tables, one with a stride of one byte and one with a
  // stride of two, and gets its own switch. For K = 4 this sets bytes 6 and 35 to 5 and byte 83 to
  // 1.
  for (UINT8 K = 0; K < 5; K++) {
    Uefi[2 + K] = UINT8(K + 1);
    Uefi[27 + 2 * K] = UINT8(K + 1);
    Uefi[79 + K] = 1;
  }
  Uefi[77] = 1;
  // Switched on but with no entries.
  Bytes Legacy(104, 0);
  Legacy[77] = 1;
  Put(u"QX_UefiBootOrder", gSetupOptionsVariableGuid, kNvBsRt, Uefi);
  Put(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, kNvBsRt, Legacy);
  Put(u"QX_BootOptions", gSetupOptionsVariableGuid, kNvBsRt, {1, 0, 0, 0, 1, 1});
  Bytes Factory(24, 0);
  Factory[19] = 1;
  Put(u"FactoryConfigFlags", gFactoryDataVariableGuid, kNvBsRt, Factory);
}

// For controllers outside the board's own two records. The name is copied, so the caller's string
// may go away. Throws if another driver already holds the controller's PCI I/O, for example after
// a second call for the same handle.
EFI_HANDLE InstallControllerNamingDriver(DxeCore &Core, EFI_HANDLE Controller, const std::u16string &Name) {
  // One record per named controller for the life of the process (the core keeps pointers into it).
  static std::list<std::pair<NamingDriver, std::u16string>> Drivers;
  // A list keeps its elements in place as it grows, which the pointers passed below depend on; a
  // vector would move them.
  Drivers.emplace_back(NamingDriver{}, Name);
  return InstallNamingDriver(Core, Drivers.back().first, Controller, &Drivers.back().second);
}

}  // namespace Host
