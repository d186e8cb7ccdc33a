// Connecting controllers: everything, along one device path, or the USB host
// controllers below which a USB short form may appear.
#include <Library/BootManagerLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PciIo.h>

namespace {

// The DXE dispatcher, when the platform publishes one.
EFI_STATUS RunDispatcher() {
  // Dispatch reports EFI_SUCCESS only if it started at least one more driver and EFI_NOT_FOUND if
  // none was ready. A missing table gives that same EFI_NOT_FOUND, so callers need just one test
  // for "nothing new to hope for".
  if (gDS == NULL || gDS->Dispatch == NULL) return EFI_NOT_FOUND;
  return gDS->Dispatch();
}

// Reads the three class code bytes at PCI configuration offset 9. Base class 0x0C with subclass
// 0x03 is USB. The programming interface is left untested, so UHCI, EHCI and xHCI controllers all
// pass.
BOOLEAN IsUsbHostController(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT8 ClassCode[3] = {0, 0, 0};  // programming interface, subclass, base class
  if (PciIo == NULL || EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode))) return FALSE;
  return ClassCode[2] == 0x0C && ClassCode[1] == 0x03;
}

}  // namespace

// The returned status is the dispatcher's, not that of the connects: EFI_SUCCESS means new drivers
// were started, so another pass may connect more.
EFI_STATUS EfiBootManagerConnectAll(VOID) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, &Handles))) {
    // The handle list is a snapshot. The recursive flag (TRUE) also reaches children created
    // during the connect, which the list cannot hold. Many handles are no controllers at all, so a
    // failed connect must not stop the loop.
    for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
    FreePool(Handles);
  }
  return RunDispatcher();
}

// Goes down the path one level per pass: find the deepest existing handle, connect it towards the
// rest of the path, look again. For PciRoot/Pci/Usb the first pass may find only PciRoot, and
// connecting that produces the Pci handle the second pass finds. EFI_SUCCESS means the whole path
// has a handle.
EFI_STATUS EfiBootManagerConnectDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *MatchingHandle) {
  if (DevicePath == NULL) return EFI_INVALID_PARAMETER;
  // The dispatcher may only run at TPL_APPLICATION: learn the caller's level.
  EFI_TPL CurrentTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(CurrentTpl);

  EFI_HANDLE Previous = NULL;
  EFI_STATUS Status;
  EFI_DEVICE_PATH_PROTOCOL *Remaining;
  do {
    // LocateDevicePath moves this pointer past the part it matched, so each pass has to start
    // again from the full path.
    Remaining = DevicePath;
    EFI_HANDLE Handle = NULL;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle);
    if (EFI_ERROR(Status)) break;
    // Staying on the same handle is allowed only after a dispatch that started something, so the
    // loop ends once no driver is left to start.
    if (Handle == Previous) {
      // No progress since the last connect: a driver that is not dispatched
      // yet may be what is missing.
      Status = CurrentTpl == TPL_APPLICATION ? RunDispatcher() : EFI_NOT_FOUND;
      if (EFI_ERROR(Status)) break;
    }
    Previous = Handle;
    // A controller that has nothing more to start is no failure here: whether
    // the path went deeper is decided by the next LocateDevicePath. Drivers
    // start only at TPL_APPLICATION (ConnectController is refused above it),
    // so a raised caller gets only what is connected already.
    if (CurrentTpl == TPL_APPLICATION) {
      // Passing the remaining path lets a bus driver create just the child that is wanted. No
      // recursion is needed, as the next pass handles the next level.
      gBS->ConnectController(Handle, NULL, IsDevicePathEnd(Remaining) ? NULL : Remaining, FALSE);
    }
    // Written on every pass, so after a failure it can hold the deepest handle reached. It stands
    // for the full path only when the status is EFI_SUCCESS.
    if (MatchingHandle != NULL) *MatchingHandle = Handle;
  } while (!IsDevicePathEnd(Remaining));
  return Status;
}

// A short form names a device but not the controller it hangs on, so every USB host controller is
// tried. EFI_SUCCESS means at least one connect succeeded, not that a matching device was found.
EFI_STATUS EfiBootManagerConnectUsbShortFormDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == NULL || DevicePathType(DevicePath) != MESSAGING_DEVICE_PATH ||
      (DevicePathSubType(DevicePath) != MSG_USB_CLASS_DP && DevicePathSubType(DevicePath) != MSG_USB_WWID_DP)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles)) || Count == 0) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN AtLeastOne = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo))) continue;
    if (!IsUsbHostController(PciIo)) continue;
    // The short form itself is the remaining path, which tells the USB drivers below which devices
    // are wanted.
    if (!EFI_ERROR(gBS->ConnectController(Handles[Index], NULL, DevicePath, FALSE))) AtLeastOne = TRUE;
  }
  FreePool(Handles);
  return AtLeastOne ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Each field of the node either equals the device's value or is a wildcard: 0xFFFF for the two
// IDs, 0xFF for class, subclass and protocol.
BOOLEAN BmMatchUsbClass(EFI_USB_IO_PROTOCOL *UsbIo, USB_CLASS_DEVICE_PATH *UsbClass) {
  if (UsbIo == NULL || UsbClass == NULL || DevicePathType(UsbClass) != MESSAGING_DEVICE_PATH ||
      DevicePathSubType(UsbClass) != MSG_USB_CLASS_DP || DevicePathNodeLength(UsbClass) < sizeof(*UsbClass)) {
    return FALSE;
  }
  USB_CLASS_DEVICE_PATH Node;
  // Device path nodes have no guaranteed alignment, so fields are read from a local copy. The
  // length check above keeps the copy inside the node.
  CopyMem(&Node, UsbClass, sizeof(Node));
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return FALSE;
  if (Node.VendorId != 0xFFFF && Node.VendorId != Device.IdVendor) return FALSE;
  if (Node.ProductId != 0xFFFF && Node.ProductId != Device.IdProduct) return FALSE;
  UINT8 Class = Device.DeviceClass, SubClass = Device.DeviceSubClass, Protocol = Device.DeviceProtocol;
  if (Class == 0) {
    // The class is given per interface.
    EFI_USB_INTERFACE_DESCRIPTOR Interface;
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) return FALSE;
    Class = Interface.InterfaceClass;
    SubClass = Interface.InterfaceSubClass;
    Protocol = Interface.InterfaceProtocol;
  }
  // A typical USB stick has device class 0 and interface class 08/06/50, so a node with 08/FF/FF
  // matches it, while one with 03/FF/FF does not.
  return (Node.DeviceClass == 0xFF || Node.DeviceClass == Class) &&
         (Node.DeviceSubClass == 0xFF || Node.DeviceSubClass == SubClass) &&
         (Node.DeviceProtocol == 0xFF || Node.DeviceProtocol == Protocol);
}

// Matches one interface of one particular device: interface number, vendor, product and the end of
// the serial number must all agree. There are no wildcards, and a device without a serial number
// string (index 0) never matches.
BOOLEAN BmMatchUsbWwid(EFI_USB_IO_PROTOCOL *UsbIo, USB_WWID_DEVICE_PATH *UsbWwid) {
  if (UsbIo == NULL || UsbWwid == NULL || DevicePathType(UsbWwid) != MESSAGING_DEVICE_PATH ||
      DevicePathSubType(UsbWwid) != MSG_USB_WWID_DP) {
    return FALSE;
  }
  UINTN NodeLength = DevicePathNodeLength(UsbWwid);
  // Must come before the subtraction below, which is unsigned and would wrap for a shorter node.
  if (NodeLength < sizeof(USB_WWID_DEVICE_PATH)) return FALSE;
  USB_WWID_DEVICE_PATH Node;
  CopyMem(&Node, UsbWwid, sizeof(Node));

  EFI_USB_DEVICE_DESCRIPTOR Device;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) ||
      EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) {
    return FALSE;
  }
  if (Interface.InterfaceNumber != Node.InterfaceNumber || Device.IdVendor != Node.VendorId ||
      Device.IdProduct != Node.ProductId || Device.StrSerialNumber == 0) {
    return FALSE;
  }

  // The node's serial number: whole characters only, a trailing NUL not counted.
  CONST UINT8 *Serial = (CONST UINT8 *)UsbWwid + sizeof(USB_WWID_DEVICE_PATH);
  // The fixed part is 10 bytes, so a 20-byte node carries 5 characters, or 4 if the last is NUL.
  // The division drops an odd trailing byte.
  UINTN CompareLength = (NodeLength - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  if (CompareLength > 0) {
    CHAR16 Last;
    CopyMem(&Last, Serial + (CompareLength - 1) * sizeof(CHAR16), sizeof(Last));
    if (Last == 0) CompareLength--;
  }

  UINT16 *Languages = NULL;
  UINT16 TableSize = 0;
  if (EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &TableSize)) || Languages == NULL ||
      TableSize < sizeof(UINT16)) {
    return FALSE;
  }
  // TableSize is in bytes, so 4 means two languages. The serial number is requested in each until
  // one matches; a language that fails is skipped.
  for (UINTN Index = 0; Index < TableSize / sizeof(UINT16); Index++) {
    CHAR16 *DeviceSerial = NULL;
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, Languages[Index], Device.StrSerialNumber, &DeviceSerial)) ||
        DeviceSerial == NULL) {
      continue;
    }
    // With device serial "ABC12345" and node serial "2345", the lengths are 8 and 4, so the
    // comparison starts at character 4.
    UINTN Length = StrLen(DeviceSerial);
    // Compare the end of the device's serial, which must be at least as long
    // as the node's: a shorter one never matches (and is never read before its start).
    BOOLEAN Match = Length >= CompareLength &&
                    CompareMem(DeviceSerial + (Length - CompareLength), Serial, CompareLength * sizeof(CHAR16)) == 0;
    FreePool(DeviceSerial);
    if (Match) return TRUE;
  }
  return FALSE;
}

// Returns the handles of the USB devices that match the short-form node and lie below the parent
// path. The array comes from pool and is the caller's to free; with no match the result is NULL
// and *Count is 0.
EFI_HANDLE *BmFindUsbDevice(EFI_DEVICE_PATH_PROTOCOL *ParentPath, UINTN ParentSize, UINTN *Count) {
  if (Count == NULL) return NULL;
  *Count = 0;
  if (ParentPath == NULL) return NULL;
  // The first ParentSize bytes of ParentPath are the parent, without an end node, and the
  // short-form node must follow directly. Nothing here checks this layout, so the caller has to
  // guarantee it.
  EFI_DEVICE_PATH_PROTOCOL *ShortNode = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)ParentPath + ParentSize);
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiUsbIoProtocolGuid, NULL, &HandleCount, &Handles))) {
    return NULL;
  }
  // One slot per handle is enough, since a handle is added at most once. The extra byte keeps the
  // request above zero.
  EFI_HANDLE *Found = (EFI_HANDLE *)AllocatePool(HandleCount * sizeof(EFI_HANDLE) + 1);
  if (Found == NULL) {
    FreePool(Handles);
    return NULL;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_USB_IO_PROTOCOL *UsbIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo))) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    if (Path == NULL) continue;
    UINTN Size = GetDevicePathSize(Path);
    // The first test protects the unsigned subtraction, the second keeps the comparison below
    // inside Path. A 22-byte path has 18 bytes before its end node, so a parent of 18 bytes passes
    // and one of 24 is skipped.
    if (Size < END_DEVICE_PATH_LENGTH || Size - END_DEVICE_PATH_LENGTH < ParentSize) continue;
    if (ParentSize != 0 && CompareMem(Path, ParentPath, ParentSize) != 0) continue;
    // Any subtype other than USB class goes to the WWID matcher, which checks type and subtype
    // itself and refuses foreign nodes.
    BOOLEAN Match = DevicePathSubType(ShortNode) == MSG_USB_CLASS_DP
                        ? BmMatchUsbClass(UsbIo, (USB_CLASS_DEVICE_PATH *)ShortNode)
                        : BmMatchUsbWwid(UsbIo, (USB_WWID_DEVICE_PATH *)ShortNode);
    if (Match) Found[(*Count)++] = Handles[Index];
  }
  FreePool(Handles);
  if (*Count == 0) {
    FreePool(Found);
    return NULL;
  }
  return Found;
}
