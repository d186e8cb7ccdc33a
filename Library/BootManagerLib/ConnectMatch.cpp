// Device-path comparisons used by the short forms, the BitLocker test and the
// descriptions. Paths come from variables and other drivers: every walk is
// bounded by a validity check first.
#include <Library/BootManagerLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// The length test belongs to the check: callers copy a whole PCI_DEVICE_PATH out of a node
// accepted here.
BOOLEAN IsPciNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_PCI_DP &&
         DevicePathNodeLength(Node) >= sizeof(PCI_DEVICE_PATH);
}

// Compares the header along with the data, so type and subtype count too. Equal lengths are
// established first, which keeps the comparison within B.
BOOLEAN SameNode(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Length = DevicePathNodeLength(A);
  return Length == DevicePathNodeLength(B) && CompareMem(A, B, Length) == 0;
}

// Stops at the first end node of either kind, so only the first instance of a multi-instance path
// is counted. Like the two helpers below, it needs a path already checked as valid.
UINTN NodeCount(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Count = 0;
  for (; !IsDevicePathEndType(Path); Path = NextDevicePathNode(Path)) Count++;
  return Count;
}

// Size of the instance starting at Path without its closing end node (which
// may be longer than 4 bytes).
UINTN InstanceBody(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
  return (UINTN)((CONST UINT8 *)Node - (CONST UINT8 *)Path);
}

// Size of the instance starting at Path, its closing end node included.
UINTN InstanceSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // This is the step from one instance to the next: a body of 18 bytes with a 4-byte end node
  // gives 22.
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
  return (UINTN)((CONST UINT8 *)Node - (CONST UINT8 *)Path) + DevicePathNodeLength(Node);
}

}  // namespace

// Compares the first hard drive node of the block device's path with the wanted one. Only MBR
// type, signature type and signature decide; partition number, start and size play no part.
BOOLEAN BmMatchPartitionDevicePathNode(EFI_DEVICE_PATH_PROTOCOL *BlockIoDevicePath,
                                       HARDDRIVE_DEVICE_PATH *HardDriveDevicePath) {
  if (!IsDevicePathValid(BlockIoDevicePath, 0) || HardDriveDevicePath == NULL ||
      DevicePathNodeLength(HardDriveDevicePath) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return FALSE;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = BlockIoDevicePath;
  // IsDevicePathEnd is true only for the end of the entire path, so the search continues across
  // instance ends.
  while (!IsDevicePathEnd(Node) &&
         !(DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_HARDDRIVE_DP)) {
    Node = NextDevicePathNode(Node);
  }
  if (IsDevicePathEnd(Node) || DevicePathNodeLength(Node) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
  HARDDRIVE_DEVICE_PATH Found, Wanted;
  CopyMem(&Found, Node, sizeof(Found));
  CopyMem(&Wanted, HardDriveDevicePath, sizeof(Wanted));
  if (Found.MBRType != Wanted.MBRType || Found.SignatureType != Wanted.SignatureType) return FALSE;
  switch (Found.SignatureType) {
    // An MBR signature fills just the first 4 bytes of the 16-byte field; the rest is ignored.
    case SIGNATURE_TYPE_MBR:
      return CompareMem(Found.Signature, Wanted.Signature, sizeof(UINT32)) == 0;
    case SIGNATURE_TYPE_GUID:
      return CompareMem(Found.Signature, Wanted.Signature, 16) == 0;
    // Without a known signature type there is nothing to identify the partition by, so even
    // identical nodes do not match.
    default:
      return FALSE;
  }
}

// Builds a new path from the instances of Multi that do not match Single; the caller frees it and
// Multi stays unchanged. NULL comes back for an invalid Multi, for failed allocation and when no
// instance is left.
EFI_DEVICE_PATH_PROTOCOL *BmDelPartMatchInstance(EFI_DEVICE_PATH_PROTOCOL *Multi, EFI_DEVICE_PATH_PROTOCOL *Single) {
  if (!IsDevicePathValid(Multi, 0)) return NULL;
  UINTN MultiSize = GetDevicePathSize(Multi);
  // An invalid or empty Single gives 0, which the loop takes as "remove nothing", so the result
  // keeps every instance.
  UINTN SingleSize = IsDevicePathValid(Single, 0) ? GetDevicePathSize(Single) - END_DEVICE_PATH_LENGTH : 0;
  // Large enough in every case: a kept instance writes its body plus 4 bytes, and its original end
  // node was at least that long.
  UINT8 *Out = (UINT8 *)AllocatePool(MultiSize);
  if (Out == NULL) return NULL;
  UINTN OutSize = 0;
  for (UINT8 *Instance = (UINT8 *)Multi;;) {
    UINTN Size = InstanceSize((EFI_DEVICE_PATH_PROTOCOL *)Instance);
    UINTN Body = InstanceBody((EFI_DEVICE_PATH_PROTOCOL *)Instance);
    // Only the shorter length is compared, so a prefix in either direction counts as a match. An
    // 18-byte Single removes a 12-byte instance that equals its first 12 bytes.
    UINTN Compare = Body < SingleSize ? Body : SingleSize;
    BOOLEAN Last = IsDevicePathEnd(Instance + Body);
    if (SingleSize == 0 || CompareMem(Instance, Single, Compare) != 0) {
      CopyMem(Out + OutSize, Instance, Body);
      // Every kept instance closes with a fresh 4-byte instance end (a longer
      // one copied would claim bytes it does not have); the last one gets the
      // path end below.
      SetDevicePathEndNode(Out + OutSize + Body);
      ((EFI_DEVICE_PATH_PROTOCOL *)(Out + OutSize + Body))->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      OutSize += Body + END_DEVICE_PATH_LENGTH;
    }
    if (Last) break;
    Instance += Size;
  }
  if (OutSize == 0) {
    FreePool(Out);
    return NULL;
  }
  // Turns the last instance end into the path end. Kept bodies of 18 and 24 bytes give an OutSize
  // of 22 + 28 = 50, so the path end goes to offset 46.
  SetDevicePathEndNode(Out + OutSize - END_DEVICE_PATH_LENGTH);
  return (EFI_DEVICE_PATH_PROTOCOL *)Out;
}

// TRUE if some instance of Multi equals Single or is a leading part of it. Unlike in
// BmDelPartMatchInstance, an instance longer than Single does not match.
BOOLEAN BmMatchDevicePaths(EFI_DEVICE_PATH_PROTOCOL *Multi, EFI_DEVICE_PATH_PROTOCOL *Single) {
  if (!IsDevicePathValid(Multi, 0) || !IsDevicePathValid(Single, 0)) return FALSE;
  UINTN SingleSize = GetDevicePathSize(Single);
  for (UINT8 *Instance = (UINT8 *)Multi;;) {
    UINTN Size = InstanceSize((EFI_DEVICE_PATH_PROTOCOL *)Instance);
    UINTN Body = InstanceBody((EFI_DEVICE_PATH_PROTOCOL *)Instance);
    // The length test comes first so that the comparison never runs into Single's end node.
    if (Body <= SingleSize - END_DEVICE_PATH_LENGTH && CompareMem(Instance, Single, Body) == 0) return TRUE;
    if (IsDevicePathEnd(Instance + Body)) return FALSE;
    Instance += Size;
  }
}

// The nodes of First must all occur in Second in the same order, though others may lie between
// them. A/C matches A/B/C, but C/A does not. An empty First matches any valid path.
BOOLEAN MatchDevicePathNodes(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (!IsDevicePathValid(First, 0) || !IsDevicePathValid(Second, 0)) return FALSE;
  if (NodeCount(Second) < NodeCount(First)) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Next = Second;
  for (EFI_DEVICE_PATH_PROTOCOL *A = First; !IsDevicePathEndType(A); A = NextDevicePathNode(A)) {
    while (!IsDevicePathEndType(Next) && !SameNode(A, Next)) Next = NextDevicePathNode(Next);
    // Second ran out before this node of First was found.
    if (IsDevicePathEndType(Next)) return FALSE;
    Next = NextDevicePathNode(Next);  // each node of Second serves once
  }
  return TRUE;
}

// Stricter than MatchDevicePathNodes on PCI nodes: the first PCI node of First must agree with the
// first of Second, and so on, with none skipped. Pci(1,0) against Pci(2,0)/Pci(1,0) fails here,
// although the plain node match would accept it.
BOOLEAN MatchDevicePathByPciNodes(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (!IsDevicePathValid(First, 0) || !IsDevicePathValid(Second, 0)) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *B = Second;
  for (EFI_DEVICE_PATH_PROTOCOL *A = First; !IsDevicePathEndType(A); A = NextDevicePathNode(A)) {
    if (!IsPciNode(A)) continue;
    while (!IsDevicePathEndType(B) && !IsPciNode(B)) B = NextDevicePathNode(B);
    // Second has fewer PCI nodes than First. Extra ones at its end are allowed.
    if (IsDevicePathEndType(B)) return FALSE;
    PCI_DEVICE_PATH Pa, Pb;
    CopyMem(&Pa, A, sizeof(Pa));
    CopyMem(&Pb, B, sizeof(Pb));
    if (Pa.Device != Pb.Device || Pa.Function != Pb.Function) return FALSE;
    B = NextDevicePathNode(B);
  }
  return MatchDevicePathNodes(First, Second);
}

// Byte for byte over the full size, so all instances and end nodes must agree as well.
BOOLEAN IsSameDevicePath(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (!IsDevicePathValid(First, 0) || !IsDevicePathValid(Second, 0)) return FALSE;
  UINTN Size = GetDevicePathSize(First);
  return Size == GetDevicePathSize(Second) && CompareMem(First, Second, Size) == 0;
}

namespace {
// Returns the first node of the given type and subtype in any instance. *Found points into the
// caller's path, so it lives only as long as that path, and it is left untouched when nothing is
// found.
BOOLEAN FindNode(EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType, EFI_DEVICE_PATH_PROTOCOL **Found) {
  if (!IsDevicePathValid(Path, 0)) return FALSE;
  for (; !IsDevicePathEnd(Path); Path = NextDevicePathNode(Path)) {
    if (DevicePathType(Path) == Type && DevicePathSubType(Path) == SubType) {
      if (Found != NULL) *Found = Path;
      return TRUE;
    }
  }
  return FALSE;
}
}  // namespace

// Looks for full USB nodes only; the USB class and WWID short forms have other subtypes and give
// FALSE.
BOOLEAN IsUsbDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return FindNode(DevicePath, MESSAGING_DEVICE_PATH, MSG_USB_DP, NULL);
}

BOOLEAN FindSataNode(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Found) {
  return FindNode(DevicePath, MESSAGING_DEVICE_PATH, MSG_SATA_DP, Found);
}

BOOLEAN FindNvmeNode(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Found) {
  return FindNode(DevicePath, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Found);
}

BOOLEAN CompareSizedBuffers(CONST VOID *First, UINTN FirstSize, CONST VOID *Second, UINTN SecondSize) {
  // Two NULL buffers are equal whatever their sizes. A NULL and a non-NULL buffer differ even when
  // both sizes are 0.
  if (First == NULL && Second == NULL) return TRUE;
  if (First == NULL || Second == NULL || FirstSize != SecondSize) return FALSE;
  return CompareMem(First, Second, FirstSize) == 0;
}
