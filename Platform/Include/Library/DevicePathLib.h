/** @file
  Device path helpers: node access, size, duplicate, append, node builders
  (FV file, file path) and a text form for traces and messages. Nodes may be
  unaligned: the helpers read lengths byte by byte. Paths are read with a
  bound, so a damaged path (a node shorter than its header, no end node within
  the bound) is reported as invalid instead of being walked for ever.
  Allocation goes through MemoryAllocationLib: list this library before the
  allocation instance of the module.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/DevicePath.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest path the helpers accept (bytes, end node included).
#define QX_MAX_DEVICE_PATH_SIZE 0x10000

UINT8 EFIAPI DevicePathType(IN CONST VOID *Node);
UINT8 EFIAPI DevicePathSubType(IN CONST VOID *Node);
UINTN EFIAPI DevicePathNodeLength(IN CONST VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode(IN CONST VOID *Node);
BOOLEAN EFIAPI IsDevicePathEndType(IN CONST VOID *Node);
BOOLEAN EFIAPI IsDevicePathEnd(IN CONST VOID *Node);
BOOLEAN EFIAPI IsDevicePathEndInstance(IN CONST VOID *Node);
UINT16 EFIAPI SetDevicePathNodeLength(IN OUT VOID *Node, IN UINTN Length);
VOID EFIAPI SetDevicePathEndNode(OUT VOID *Node);
// TRUE when every node is at least a header long and an end node comes
// within MaxSize bytes (0: QX_MAX_DEVICE_PATH_SIZE).
BOOLEAN EFIAPI IsDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize);
// Bytes including the end node; 0 for NULL or an invalid path.
UINTN EFIAPI GetDevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// A new path: First's nodes then Second's (either may be NULL).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *First OPTIONAL,
                                                  IN CONST EFI_DEVICE_PATH_PROTOCOL *Second OPTIONAL);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                                      IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode OPTIONAL);
// A zeroed node of that type with its length set; NULL when Length < 4.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(IN UINT8 NodeType, IN UINT8 NodeSubType, IN UINT16 NodeLength);
// The device path on Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle(IN EFI_HANDLE Handle);
// Device's path (when Device is not NULL) followed by a file-path node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FileDevicePath(IN EFI_HANDLE Device OPTIONAL, IN CONST CHAR16 *FileName);
VOID EFIAPI EfiInitializeFwVolDevicepathNode(IN OUT MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *FvDevicePathNode,
                                             IN CONST EFI_GUID *NameGuid);
// The file GUID of an FV file node, or NULL when the node is not one.
EFI_GUID *EFIAPI EfiGetNameGuidFromFwVolDevicePathNode(IN CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *FvDevicePathNode);
// A pool string the caller frees, e.g. "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1)".
CHAR16 *EFIAPI ConvertDevicePathToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                       IN BOOLEAN AllowShortcuts);
CHAR16 *EFIAPI ConvertDeviceNodeToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                       IN BOOLEAN AllowShortcuts);

#ifdef __cplusplus
}
#endif
