// The PE/COFF headers of a loader as the boot manager library reads them:
// the removable-media loader check (\EFI\BOOT\BOOTX64.EFI's DOS and PE
// headers, machine and subsystem), the volume search that picks the
// bootable file system of a disk, and reading the loader to hand to
// LoadImage. The input is the loader file's contents on a FAT volume of a
// simulated fixed disk.
//
// Whatever the file holds, a loader is only taken when every header it
// needs lies inside the file, and the bytes read are the file's.
#include "BootManagerFuzz.h"

#include <Boards/BootTestBoard.h>
#include <Storage/Storage.h>

#include <Library/MemoryAllocationLib.h>

namespace {

struct World {
  Host::Storage *Storage = nullptr;
  Host::FileNode *Loader = nullptr;
  Fuzz::Bytes DiskPath;
  EFI_HANDLE FileSystem = nullptr;
};

World &Once() {
  static World W = [] {
    World Made;
    Host::DxeCore &Core = BmFuzz::Core();
    Made.Storage = new Host::Storage(Core);
    Made.DiskPath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0),
                                  BmFuzz::Node(3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0})});
    auto Disk = std::make_shared<Host::DiskImage>(8192, 512);
    Host::PartitionSpec Fat;
    Fat.StartLba = 64;
    Fat.Blocks = 4096;
    Fat.MbrType = 0x0C;
    Host::WriteMbr(*Disk, 0x4C4F4144, {Fat});
    auto Tree = std::make_shared<Host::FileTree>();
    Made.Loader = &Tree->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", {});
    Host::FormatVolume(*Disk, 64, Tree);
    Host::BlockDeviceOptions O;
    O.DevicePath = Made.DiskPath;
    Made.Storage->AddDisk(Disk, O);
    EfiBootManagerConnectAll();
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) ==
            EFI_SUCCESS &&
        Count == 1) {
      Made.FileSystem = Handles[0];
    }
    if (Handles != nullptr) gBS->FreePool(Handles);
    Fuzz::Expect(Made.FileSystem != nullptr, "the loader volume is not there");
    return Made;
  }();
  return W;
}

uint16_t Le16(const Fuzz::Bytes &B, size_t At) { return uint16_t(B[At] | B[At + 1] << 8); }
uint32_t Le32(const Fuzz::Bytes &B, size_t At) { return uint32_t(Le16(B, At)) | uint32_t(Le16(B, At + 2)) << 16; }

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  BmFuzz::BeginInput();
  const Fuzz::Bytes File(Data, Data + Size);
  W.Loader->Data = File;

  // What the headers say, read here from the file itself.
  bool Headers = false, Bootable = false;
  if (File.size() >= 64 && Le16(File, 0) == 0x5A4D) {
    uint64_t Lfanew = Le32(File, 0x3C);
    if (Lfanew + 264 <= File.size() && Le32(File, Lfanew) == 0x00004550) {
      uint16_t Magic = Le16(File, Lfanew + 24);
      Headers = Magic == 0x10B || Magic == 0x20B;
      uint16_t Machine = Le16(File, Lfanew + 4);
      Bootable = Headers && (Machine == 0x8664 || Machine == 0x0EBC) && Le16(File, Lfanew + 92) == 10;
    }
  }

  // The headers land in buffers of exactly the sizes the library gives.
  std::vector<uint8_t> Dos(BM_DOS_HEADER_SIZE), Pe(BM_PE_HEADER_SIZE);
  EFI_STATUS Status = BmGetImageHeader(W.FileSystem, Dos.data(), Pe.data());
  Fuzz::Expect((Status == EFI_SUCCESS) == Headers, "header check disagrees with the file");
  if (Status == EFI_SUCCESS) {
    Fuzz::Expect(std::memcmp(Dos.data(), File.data(), Dos.size()) == 0, "DOS header is not the file's");
    Fuzz::Expect(std::memcmp(Pe.data(), File.data() + Le32(File, 0x3C), Pe.size()) == 0, "PE header is not the file's");
  }

  EFI_DEVICE_PATH_PROTOCOL *DiskPath = BmFuzz::PoolPath(W.DiskPath);
  EFI_HANDLE Found = BmGetBootableHandle(DiskPath);
  Fuzz::Expect(Found == (Bootable ? W.FileSystem : nullptr), "bootable volume chosen against its loader's headers");

  // The removable-media path: the disk's path becomes the loader's.
  UINTN Read = 0;
  VOID *Image = ExpandRemovableMediaPath(&DiskPath, &Read);
  Fuzz::Expect((Image != nullptr) == Bootable, "loader read against its headers");
  if (Image != nullptr) {
    Fuzz::Expect(Read == File.size() && std::memcmp(Image, File.data(), Read) == 0, "loader bytes differ");
    Fuzz::Expect(DiskPath != nullptr && IsDevicePathValid(DiskPath, 0), "no loader path");
    // The core's loader meets the same bytes.
    EFI_HANDLE Loaded = nullptr;
    if (gBS->LoadImage(FALSE, gImageHandle, DiskPath, Image, Read, &Loaded) == EFI_SUCCESS && Loaded != nullptr) {
      gBS->UnloadImage(Loaded);
    }
    FreePool(Image);
  }
  if (DiskPath != nullptr) FreePool(DiskPath);
  W.Loader->Data.clear();
}

std::vector<Fuzz::Bytes> Seeds() {
  const EFI_GUID Guid = Host::BootTestBoard::kSataLoaderGuid;
  std::vector<Fuzz::Bytes> Out;
  Fuzz::Bytes Loader = Host::BootTestBoard::LoaderImage(Guid);
  Out.push_back(Loader);
  Out.push_back(Host::BootTestBoard::LoaderImage(Guid, 0x0EBC));
  Out.push_back(Host::BootTestBoard::LoaderImage(Guid, 0x014C));  // IA-32: no loader here
  Fuzz::Bytes Pe32 = Loader;
  Pe32[0x58] = 0x0B;
  Pe32[0x59] = 0x01;
  Out.push_back(Pe32);
  Fuzz::Bytes Driver = Loader;
  Driver[0x58 + 68] = 11;  // a boot-service driver
  Out.push_back(Driver);
  Out.push_back(Fuzz::Bytes(Loader.begin(), Loader.begin() + 0x40 + 200));  // cut inside the PE header
  Fuzz::Bytes Far = Loader;
  Far[0x3C] = 0xF0;
  Far[0x3D] = 0x03;  // e_lfanew near the end
  Out.push_back(Far);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PeHeader", RunOne, Seeds};
