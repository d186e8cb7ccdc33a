// DevicePathLib over device paths from outside (load options, variables,
// handles of other drivers): the validity check and everything a caller does
// with a path that passed it.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <DxeCore.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Treats the input bytes as a device path in two stages: the first node alone, when its header and
// length fit the input, then the whole path, once the validity check accepts it. A valid path is
// measured first, and that size is the yardstick for its duplicate and for the path appended to
// itself. The seeds are built node by node with matching lengths, so that runs start from input
// with a proper structure.
void EnsureCore() { Fuzz::OnceDxeCore(); }

// The callers drop the count: the walk matters, as it reads each character up to the NUL. Text
// must not be null.
size_t TextLength(const CHAR16 *Text) {
  size_t N = 0;
  while (Text[N] != 0) N++;
  return N;
}

void RunOne(const uint8_t *Data, size_t Size) {
  EnsureCore();
  // The path sits in a buffer of exactly its size, so any read past it is caught.
  std::vector<uint8_t> Buffer(Data, Data + Size);
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer.data());
  if (Size == 0) return;

  // A single node the caller has checked against the buffer.
  if (Size >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && DevicePathNodeLength(Path) <= Size) {
    CHAR16 *NodeText = ConvertDeviceNodeToText(Path, FALSE, FALSE);
    if (NodeText != nullptr) {
      TextLength(NodeText);
      FreePool(NodeText);
    }
    EFI_GUID *Name = EfiGetNameGuidFromFwVolDevicePathNode(reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Path));
    if (Name != nullptr) {
      // The name lies inside the node, so 4 bytes of header and 16 of GUID need a length of at
      // least 20.
      Fuzz::Expect(DevicePathNodeLength(Path) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), "short file node");
    }
  }

  if (!IsDevicePathValid(Path, Size)) return;
  UINTN PathSize = GetDevicePathSize(Path);
  // Bytes after the end node are allowed: an end node followed by 6 more bytes has Size 10 and
  // PathSize 4.
  Fuzz::Expect(PathSize >= END_DEVICE_PATH_LENGTH && PathSize <= Size, "size of a valid path outside its buffer");

  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
  Fuzz::Expect(Copy != nullptr && GetDevicePathSize(Copy) == PathSize, "duplicate differs");
  Fuzz::Expect(std::memcmp(Copy, Path, PathSize) == 0, "duplicate bytes differ");

  CHAR16 *Text = ConvertDevicePathToText(Path, FALSE, TRUE);
  Fuzz::Expect(Text != nullptr, "no text for a valid path");
  TextLength(Text);
  FreePool(Text);

  EFI_DEVICE_PATH_PROTOCOL *Twice = AppendDevicePath(Path, Copy);
  if (Twice != nullptr) {
    // The join drops the first path's end node, so two bare end nodes of 4 bytes give 4, not 8.
    Fuzz::Expect(GetDevicePathSize(Twice) <= 2 * PathSize, "appended path too long");
    FreePool(Twice);
  }
  if (!IsDevicePathEnd(Path)) {
    // Appends only the first node of Path, by that node's own length. Copy is a source here too,
    // so it is freed last.
    EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(Copy, Path);
    if (WithNode != nullptr) FreePool(WithNode);
  }
  FreePool(Copy);
}

void PutNode(Fuzz::Bytes &B, uint8_t Type, uint8_t Sub, const Fuzz::Bytes &Body) {
  Fuzz::Put8(B, Type);
  Fuzz::Put8(B, Sub);
  // The length counts the 4-byte header: the 2-byte PCI body gives 6, the empty body of an end
  // node 4.
  Fuzz::Put16(B, uint16_t(4 + Body.size()));
  B.insert(B.end(), Body.begin(), Body.end());
}

std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes End;
  PutNode(End, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  Fuzz::Bytes PciRoot = {0x41, 0xD0, 0x03, 0x0A, 0, 0, 0, 0};
  Fuzz::Bytes Guid(16, 0x5A);
  std::vector<Fuzz::Bytes> Out;
  {  // PciRoot(0)/Pci(0x17,0)/Sata(0,0xFFFF,0)/HD(1,GPT)/\EFI\BOOT\BOOTX64.EFI
    Fuzz::Bytes B;
    PutNode(B, ACPI_DEVICE_PATH, ACPI_DP, PciRoot);
    PutNode(B, HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x17});
    PutNode(B, MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0});
    // The partition number is at 0, the partition format at 36 and the signature type at 37;
    // start, size and signature stay zero.
    Fuzz::Bytes Hd(38, 0);
    Hd[0] = 1;
    Hd[36] = 2;
    Hd[37] = SIGNATURE_TYPE_GUID;
    PutNode(B, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Hd);
    Fuzz::Bytes File;
    for (const char *P = "\\EFI\\BOOT\\BOOTX64.EFI"; *P; P++) Fuzz::Put16(File, uint16_t(*P));
    Fuzz::Put16(File, 0);
    PutNode(B, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, File);
    B.insert(B.end(), End.begin(), End.end());
    Out.push_back(B);
  }
  {  // Fv(...)/FvFile(...), two instances
    Fuzz::Bytes B;
    PutNode(B, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Guid);
    PutNode(B, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Guid);
    // Ends an instance, not the path: the size runs on to the last end node, 20 + 20 + 4 + 20 + 4
    // = 68 bytes.
    PutNode(B, END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {});
    PutNode(B, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Guid);
    B.insert(B.end(), End.begin(), End.end());
    Out.push_back(B);
  }
  {  // USB, NVMe, MAC, memory-mapped, BBS, controller, ACPI address
    Fuzz::Bytes B;
    PutNode(B, MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0});
    PutNode(B, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Fuzz::Bytes(12, 1));
    PutNode(B, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Fuzz::Bytes(33, 2));
    PutNode(B, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Fuzz::Bytes(20, 3));
    PutNode(B, BBS_DEVICE_PATH, BBS_BBS_DP, {1, 0, 0, 0, 'x', 0});
    PutNode(B, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0});
    PutNode(B, ACPI_DEVICE_PATH, ACPI_ADR_DP, {0, 1, 0, 0});
    PutNode(B, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, {0, 1, 0, 0});
    B.insert(B.end(), End.begin(), End.end());
    Out.push_back(B);
  }
  // The shortest valid path, 4 bytes; RunOne skips the node append for it.
  Out.push_back(End);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"DevicePath", RunOne, Seeds};
