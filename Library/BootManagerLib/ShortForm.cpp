// Hard-drive short forms (a path that starts at the partition node): expanded
// to the full partition path through the HDDP cache of partitions that served
// before, most recent first, or by a full connect and search.
#include <Library/BootManagerLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

BOOLEAN IsHardDriveShortForm(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return IsDevicePathValid(Path, 0) && DevicePathType(Path) == MEDIA_DEVICE_PATH &&
         DevicePathSubType(Path) == MEDIA_HARDDRIVE_DP && DevicePathNodeLength(Path) >= sizeof(HARDDRIVE_DEVICE_PATH);
}

// Size of the instance at Path with its closing end node.
UINTN InstanceSize(CONST UINT8 *Path) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)Path;
  while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
  return (UINTN)((CONST UINT8 *)Node - Path) + DevicePathNodeLength(Node);
}

// The end node that closes the instance at Path (an instance end may be
// longer than 4 bytes: it is valid, and only its start says where it is).
CONST EFI_DEVICE_PATH_PROTOCOL *InstanceEnd(CONST UINT8 *Path) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)Path;
  while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
  return Node;
}

// A stand-alone copy of one instance, closed by a 4-byte end-of-path node.
EFI_DEVICE_PATH_PROTOCOL *CopyInstance(CONST UINT8 *Instance) {
  UINTN Body = (UINTN)((CONST UINT8 *)InstanceEnd(Instance) - Instance);
  UINT8 *Copy = (UINT8 *)AllocatePool(Body + END_DEVICE_PATH_LENGTH);
  if (Copy != NULL) {
    CopyMem(Copy, Instance, Body);
    SetDevicePathEndNode(Copy + Body);
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

// First, then the instances of Rest (may be NULL), cut after the cache's
// limit of instances.
EFI_DEVICE_PATH_PROTOCOL *PrependInstance(EFI_DEVICE_PATH_PROTOCOL *First, EFI_DEVICE_PATH_PROTOCOL *Rest) {
  UINTN FirstSize = GetDevicePathSize(First);
  UINTN RestSize = Rest != NULL ? GetDevicePathSize(Rest) : 0;
  if (FirstSize == 0) return NULL;
  UINT8 *Out = (UINT8 *)AllocatePool(FirstSize + RestSize);
  if (Out == NULL) return NULL;
  CopyMem(Out, First, FirstSize);
  if (RestSize != 0) {
    ((EFI_DEVICE_PATH_PROTOCOL *)(Out + FirstSize - END_DEVICE_PATH_LENGTH))->SubType =
        END_INSTANCE_DEVICE_PATH_SUBTYPE;
    CopyMem(Out + FirstSize, Rest, RestSize);
  }
  // Keep at most HDDP_MAX_INSTANCES: close the path after the last one kept.
  UINTN Offset = 0;
  for (UINTN Count = 1;; Count++) {
    UINTN One = InstanceSize(Out + Offset);
    EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)InstanceEnd(Out + Offset);
    if (IsDevicePathEnd(End)) break;
    if (Count == HDDP_MAX_INSTANCES) {
      SetDevicePathEndNode(End);
      break;
    }
    Offset += One;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Out;
}

VOID WriteCache(EFI_DEVICE_PATH_PROTOCOL *Cache) {
  if (Cache == NULL) return;
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES,
                                       GetDevicePathSize(Cache), Cache);
  if (Status == EFI_INVALID_PARAMETER) {
    // A cache stored with other attributes (an older writer): a variable's
    // attributes only change through a delete.
    gRT->SetVariable((CHAR16 *)HDDP_VARIABLE_NAME, &gHddpVariableGuid, 0, 0, NULL);
    gRT->SetVariable((CHAR16 *)HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES,
                     GetDevicePathSize(Cache), Cache);
  }
}

// The cache as stored, or NULL; a value that is not a device path of exactly
// its stored size is deleted (it only costs a full search).
EFI_DEVICE_PATH_PROTOCOL *ReadCache() {
  VOID *Value = NULL;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariable2(HDDP_VARIABLE_NAME, &gHddpVariableGuid, &Value, &Size)) || Value == NULL) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Cache = (EFI_DEVICE_PATH_PROTOCOL *)Value;
  if (Size < END_DEVICE_PATH_LENGTH || !IsDevicePathValid(Cache, Size) || GetDevicePathSize(Cache) != Size) {
    FreePool(Value);
    gRT->SetVariable((CHAR16 *)HDDP_VARIABLE_NAME, &gHddpVariableGuid, 0, 0, NULL);
    return NULL;
  }
  return Cache;
}

// Tries the cached partitions in order; the full path on success.
EFI_DEVICE_PATH_PROTOCOL *ExpandFromCache(EFI_DEVICE_PATH_PROTOCOL *Cache, HARDDRIVE_DEVICE_PATH *ShortForm,
                                          EFI_DEVICE_PATH_PROTOCOL *Rest) {
  UINTN Index = 0;
  for (UINT8 *Instance = (UINT8 *)Cache;; Index++) {
    UINTN Size = InstanceSize(Instance);
    BOOLEAN Last = IsDevicePathEnd(InstanceEnd(Instance));
    EFI_DEVICE_PATH_PROTOCOL *Candidate = CopyInstance(Instance);
    if (Candidate != NULL && BmMatchPartitionDevicePathNode(Candidate, ShortForm) &&
        !EFI_ERROR(EfiBootManagerConnectDevicePath(Candidate, NULL))) {
      EFI_DEVICE_PATH_PROTOCOL *Full = AppendDevicePath(Candidate, Rest);
      if (Index != 0) {
        // Most recently used first.
        EFI_DEVICE_PATH_PROTOCOL *Others = BmDelPartMatchInstance(Cache, Candidate);
        EFI_DEVICE_PATH_PROTOCOL *Reordered = PrependInstance(Candidate, Others);
        WriteCache(Reordered);
        if (Reordered != NULL) FreePool(Reordered);
        if (Others != NULL) FreePool(Others);
      }
      FreePool(Candidate);
      return Full;
    }
    if (Candidate != NULL) FreePool(Candidate);
    if (Last) return NULL;
    Instance += Size;
  }
}

EFI_DEVICE_PATH_PROTOCOL *ExpandBySearch(EFI_DEVICE_PATH_PROTOCOL *Cache, HARDDRIVE_DEVICE_PATH *ShortForm,
                                         EFI_DEVICE_PATH_PROTOCOL *Rest) {
  EfiBootManagerConnectAll();
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, NULL, &Count, &Handles))) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Full = NULL;
  for (UINTN Index = 0; Index < Count && Full == NULL; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Partition = DevicePathFromHandle(Handles[Index]);
    if (Partition == NULL || !BmMatchPartitionDevicePathNode(Partition, ShortForm)) continue;
    Full = AppendDevicePath(Partition, Rest);
    EFI_DEVICE_PATH_PROTOCOL *Others = Cache != NULL ? BmDelPartMatchInstance(Cache, Partition) : NULL;
    EFI_DEVICE_PATH_PROTOCOL *Updated = PrependInstance(Partition, Others);
    WriteCache(Updated);
    if (Updated != NULL) FreePool(Updated);
    if (Others != NULL) FreePool(Others);
  }
  FreePool(Handles);
  return Full;
}

}  // namespace

VOID ExpandHardDriveShortPath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == NULL || *DevicePath == NULL) return;
  EFI_DEVICE_PATH_PROTOCOL *ShortPath = *DevicePath;
  EFI_DEVICE_PATH_PROTOCOL *Full = NULL;
  if (IsHardDriveShortForm(ShortPath)) {
    HARDDRIVE_DEVICE_PATH *ShortForm = (HARDDRIVE_DEVICE_PATH *)ShortPath;
    EFI_DEVICE_PATH_PROTOCOL *Rest = NextDevicePathNode(ShortPath);
    EFI_DEVICE_PATH_PROTOCOL *Cache = ReadCache();
    if (Cache != NULL) Full = ExpandFromCache(Cache, ShortForm, Rest);
    if (Full == NULL) Full = ExpandBySearch(Cache, ShortForm, Rest);
    if (Cache != NULL) FreePool(Cache);
  }
  FreePool(ShortPath);
  *DevicePath = Full;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandShortFormHdPath(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsHardDriveShortForm(DevicePath)) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(DevicePath);
  ExpandHardDriveShortPath(&Copy);
  return Copy;
}
