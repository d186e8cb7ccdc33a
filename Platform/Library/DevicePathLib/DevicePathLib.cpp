/** @file
  Device path helpers and the text form of a path.
**/
#include <Uefi.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Walks, checks, joins and builds UEFI device paths and turns them into text. A path is a packed
// run of nodes, each stating its own length, closed by an end node. The single-node helpers trust
// that length, so functions that take a whole path first measure it with GetDevicePathSize, which
// returns 0 unless IsDevicePathValid accepts the path. Functions that duplicate, append or create
// return new pool buffers for the caller to free and leave their inputs unchanged. The text
// converters size a TextOut from the node or path length and let NodeText append to it.
static VOID Copy(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  CONST UINT8 *S = (CONST UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) D[Index] = S[Index];
}

UINT8 EFIAPI DevicePathType(CONST VOID *Node) { return ((CONST EFI_DEVICE_PATH_PROTOCOL *)Node)->Type; }
UINT8 EFIAPI DevicePathSubType(CONST VOID *Node) { return ((CONST EFI_DEVICE_PATH_PROTOCOL *)Node)->SubType; }
// The length includes the 4-byte header. It is put together from two bytes because packed nodes
// can start at any address.
UINTN EFIAPI DevicePathNodeLength(CONST VOID *Node) {
  CONST EFI_DEVICE_PATH_PROTOCOL *N = (CONST EFI_DEVICE_PATH_PROTOCOL *)Node;
  return (UINTN)N->Length[0] | ((UINTN)N->Length[1] << 8);
}
// Makes no check of its own: a node of length 0 would lead back to itself, so a path has to be
// validated before it is walked.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode(CONST VOID *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + DevicePathNodeLength(Node));
}
BOOLEAN EFIAPI IsDevicePathEndType(CONST VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE; }
BOOLEAN EFIAPI IsDevicePathEnd(CONST VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
// An instance end separates several paths held in one buffer. More nodes follow it, so a walk over
// the whole path must go on past it.
BOOLEAN EFIAPI IsDevicePathEndInstance(CONST VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}
// Only the low 16 bits are kept, so callers must stay within them: 0x10004 would be stored as 4.
UINT16 EFIAPI SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  EFI_DEVICE_PATH_PROTOCOL *N = (EFI_DEVICE_PATH_PROTOCOL *)Node;
  N->Length[0] = (UINT8)Length;
  N->Length[1] = (UINT8)(Length >> 8);
  return (UINT16)Length;
}
VOID EFIAPI SetDevicePathEndNode(VOID *Node) {
  EFI_DEVICE_PATH_PROTOCOL *N = (EFI_DEVICE_PATH_PROTOCOL *)Node;
  N->Type = END_DEVICE_PATH_TYPE;
  N->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(N, END_DEVICE_PATH_LENGTH);
}

// Walks the nodes without reading past MaxSize bytes. A MaxSize of 0, or one above
// QX_MAX_DEVICE_PATH_SIZE, means that limit. Instance ends are passed like ordinary nodes.
BOOLEAN EFIAPI IsDevicePathValid(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  UINTN Size = 0;
  if (DevicePath == NULL) return FALSE;
  if (MaxSize == 0 || MaxSize > QX_MAX_DEVICE_PATH_SIZE) MaxSize = QX_MAX_DEVICE_PATH_SIZE;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;; Node = NextDevicePathNode(Node)) {
    // A whole node header must fit before its length can be read. Size never exceeds MaxSize, so
    // the subtraction cannot wrap.
    if (MaxSize - Size < END_DEVICE_PATH_LENGTH) return FALSE;
    UINTN Length = DevicePathNodeLength(Node);
    // A length below the header size could keep the walk from moving on, and one beyond the
    // remaining bytes would carry it out of the buffer.
    if (Length < END_DEVICE_PATH_LENGTH || Length > MaxSize - Size) return FALSE;
    Size += Length;
    // GetDevicePathSize adds a fixed length for the end node, so the node must have exactly that
    // length.
    if (IsDevicePathEnd(Node)) return Length == END_DEVICE_PATH_LENGTH;
  }
}

// Returns 0 for a NULL or malformed path. A valid path holds at least its end node, so 0 is never
// a real size.
UINTN EFIAPI GetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return 0;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!IsDevicePathEnd(Node)) Node = NextDevicePathNode(Node);
  return (UINTN)((CONST UINT8 *)Node - (CONST UINT8 *)DevicePath) + END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  // A malformed path and a failed allocation both give NULL.
  if (Size == 0) return NULL;
  VOID *Copy1 = AllocatePool(Size);
  if (Copy1 != NULL) Copy(Copy1, DevicePath, Size);
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy1;
}

// NULL stands for an empty path, so the result is then a copy of the other one, or a lone end node
// if both are NULL. A malformed path gives NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                                  CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  static CONST EFI_DEVICE_PATH_PROTOCOL End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                               {END_DEVICE_PATH_LENGTH, 0}};
  if (First == NULL) First = &End;
  if (Second == NULL) Second = &End;
  UINTN Size1 = GetDevicePathSize(First);
  UINTN Size2 = GetDevicePathSize(Second);
  if (Size1 == 0 || Size2 == 0) return NULL;
  // The first path loses its end node and the second one's closes the result: 20 and 12 bytes join
  // to 28.
  UINTN Size = Size1 - END_DEVICE_PATH_LENGTH + Size2;
  // A longer result would be refused by IsDevicePathValid and so by the functions here that take a
  // whole path.
  if (Size > QX_MAX_DEVICE_PATH_SIZE) return NULL;
  UINT8 *Out = (UINT8 *)AllocatePool(Size);
  if (Out == NULL) return NULL;
  Copy(Out, First, Size1 - END_DEVICE_PATH_LENGTH);
  Copy(Out + Size1 - END_DEVICE_PATH_LENGTH, Second, Size2);
  return (EFI_DEVICE_PATH_PROTOCOL *)Out;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  // Without a node to add, the result is a copy of the path, or a lone end node if there is no
  // path either.
  if (DevicePathNode == NULL) return DevicePath != NULL ? DuplicateDevicePath(DevicePath) : AppendDevicePath(NULL, NULL);
  UINTN Length = DevicePathNodeLength(DevicePathNode);
  if (Length < END_DEVICE_PATH_LENGTH) return NULL;
  // The node gets its own end node and so becomes a small path, which AppendDevicePath can check
  // and join. This temporary copy is freed whether or not the join succeeds.
  UINT8 *Node = (UINT8 *)AllocatePool(Length + END_DEVICE_PATH_LENGTH);
  if (Node == NULL) return NULL;
  Copy(Node, DevicePathNode, Length);
  SetDevicePathEndNode(Node + Length);
  EFI_DEVICE_PATH_PROTOCOL *Out = AppendDevicePath(DevicePath, (EFI_DEVICE_PATH_PROTOCOL *)Node);
  FreePool(Node);
  return Out;
}

// The bytes after the header are zero for the caller to fill in. The length test makes sure that
// the header written here fits.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Node = (EFI_DEVICE_PATH_PROTOCOL *)AllocateZeroPool(NodeLength);
  if (Node != NULL) {
    Node->Type = NodeType;
    Node->SubType = NodeSubType;
    SetDevicePathNodeLength(Node, NodeLength);
  }
  return Node;
}

// The result is the interface installed on the handle, not a copy, so callers must not free it.
// NULL means that there are no boot services yet or that the handle has no device path.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle(EFI_HANDLE Handle) {
  VOID *Path = NULL;
  if (gBS == NULL || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path))) return NULL;
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

// Returns the device's path followed by a file path node. If Device is NULL or has no path, the
// result holds just the file node and the end node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FileDevicePath(EFI_HANDLE Device, CONST CHAR16 *FileName) {
  if (FileName == NULL) return NULL;
  UINTN Chars = 0;
  while (FileName[Chars] != 0) {
    // Keeps the node size within its 16-bit length field: 0x7FF0 characters and a terminator take
    // 0xFFE2 bytes, which makes 0xFFE6 with the header.
    if (++Chars > 0x7FF0) return NULL;
  }
  UINTN NodeSize = SIZE_OF_FILEPATH_DEVICE_PATH + (Chars + 1) * sizeof(CHAR16);
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (UINT16)NodeSize);
  if (Node == NULL) return NULL;
  Copy((UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, (Chars + 1) * sizeof(CHAR16));
  EFI_DEVICE_PATH_PROTOCOL *Base = Device != NULL ? DevicePathFromHandle(Device) : NULL;
  EFI_DEVICE_PATH_PROTOCOL *Out = AppendDevicePathNode(Base, Node);
  FreePool(Node);
  return Out;
}

// Fills in a node in the caller's storage; the end node is left to the caller.
VOID EFIAPI EfiInitializeFwVolDevicepathNode(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *FvDevicePathNode,
                                             CONST EFI_GUID *NameGuid) {
  FvDevicePathNode->Header.Type = MEDIA_DEVICE_PATH;
  FvDevicePathNode->Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&FvDevicePathNode->Header, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  Copy(&FvDevicePathNode->FvFileName, NameGuid, sizeof(EFI_GUID));
}

// The result points into the node and is valid only as long as the node is. The length test keeps
// the GUID inside it.
EFI_GUID *EFIAPI EfiGetNameGuidFromFwVolDevicePathNode(CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *FvDevicePathNode) {
  if (DevicePathType(&FvDevicePathNode->Header) == MEDIA_DEVICE_PATH &&
      DevicePathSubType(&FvDevicePathNode->Header) == MEDIA_PIWG_FW_FILE_DP &&
      DevicePathNodeLength(&FvDevicePathNode->Header) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return (EFI_GUID *)&FvDevicePathNode->FvFileName;
  }
  return NULL;
}

// ---- text form ------------------------------------------------------------------------------
namespace {
// Appends characters to a fixed buffer and silently drops what does not fit. Char keeps one place
// free, so the converters can put the terminator at Buffer[Length].
struct TextOut {
  CHAR16 *Buffer;
  UINTN Capacity;  // characters, terminator included
  UINTN Length;
  void Char(CHAR16 C) {
    if (Length + 1 < Capacity) Buffer[Length++] = C;
  }
  void Str(const char *S) {
    while (*S) Char((CHAR16)*S++);
  }
  void Hex(UINT64 V, UINTN MinDigits = 1) {
    Str("0x");
    HexDigits(V, MinDigits);
  }
  // Digits are gathered from the lowest up and written in reverse, padded with zeros to MinDigits:
  // 0xA3 with 4 digits gives 00A3. Zero still gives one digit, because the loop runs at least
  // once.
  void HexDigits(UINT64 V, UINTN MinDigits) {
    char Digits[16];
    UINTN N = 0;
    do {
      Digits[N++] = "0123456789ABCDEF"[V & 0xF];
      V >>= 4;
    } while (V != 0 && N < 16);
    while (N < MinDigits && N < 16) Digits[N++] = '0';
    while (N > 0) Char((CHAR16)Digits[--N]);
  }
  void Dec(UINT64 V) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    char Digits[20];
    UINTN N = 0;
    do {
      Digits[N++] = (char)('0' + V % 10);
      V /= 10;
    } while (V != 0);
    while (N > 0) Char((CHAR16)Digits[--N]);
  }
  // Copied into a local first, since P may be misaligned. Data1 to Data3 print as numbers and
  // Data4 byte by byte, so on a little-endian processor stored bytes 78 56 34 12 start the text
  // with 12345678.
  void Guid(const UINT8 *P) {
    EFI_GUID G;
    Copy(&G, P, sizeof(G));
    HexDigits(G.Data1, 8);
    Char('-');
    HexDigits(G.Data2, 4);
    Char('-');
    HexDigits(G.Data3, 4);
    Char('-');
    HexDigits(G.Data4[0], 2);
    HexDigits(G.Data4[1], 2);
    Char('-');
    for (int K = 2; K < 8; K++) HexDigits(G.Data4[K], 2);
  }
};

UINT32 Read32(const UINT8 *P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24); }
UINT16 Read16(const UINT8 *P) { return (UINT16)(P[0] | (P[1] << 8)); }

// Each branch that reads fixed offsets first tests the node's length, and offsets count from the
// start of the 4-byte header. A node too short for its type therefore ends up in the generic
// Path(type,subtype) form, as does an unknown one.
void NodeText(TextOut &T, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *B = (const UINT8 *)Node;
  UINTN Len = DevicePathNodeLength(Node);
  UINT8 Type = Node->Type, Sub = Node->SubType;
  if (Type == HARDWARE_DEVICE_PATH && Sub == HW_PCI_DP && Len >= 6) {
    // The function number is stored before the device number, but the text puts the device first.
    T.Str("Pci("); T.Hex(B[5]); T.Char(','); T.Hex(B[4]); T.Char(')');
  } else if (Type == HARDWARE_DEVICE_PATH && Sub == HW_MEMMAP_DP && Len >= 24) {
    T.Str("MemoryMapped("); T.Hex(Read32(B + 4)); T.Char(','); T.Hex(Read32(B + 8) | ((UINT64)Read32(B + 12) << 32));
    T.Char(','); T.Hex(Read32(B + 16) | ((UINT64)Read32(B + 20) << 32)); T.Char(')');
  } else if (Type == HARDWARE_DEVICE_PATH && Sub == HW_VENDOR_DP && Len >= 20) {
    T.Str("VenHw("); T.Guid(B + 4); T.Char(')');
  } else if (Type == HARDWARE_DEVICE_PATH && Sub == HW_CONTROLLER_DP && Len >= 8) {
    T.Str("Ctrl("); T.Hex(Read32(B + 4)); T.Char(')');
  } else if (Type == ACPI_DEVICE_PATH && Sub == ACPI_DP && Len >= 12) {
    UINT32 Hid = Read32(B + 4), Uid = Read32(B + 8);
    // The low half is the compressed PNP vendor code and the high half the product number. PNP0A03
    // and PNP0A08 are PCI and PCI Express host bridges, so 0x0A0341D0 becomes PciRoot.
    if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST && ((Hid >> 16) == 0x0A03 || (Hid >> 16) == 0x0A08)) {
      T.Str("PciRoot("); T.Hex(Uid); T.Char(')');
    } else if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST) {
      // For example, 0x050141D0 with unit 0 gives Acpi(PNP0501,0x0).
      T.Str("Acpi(PNP"); T.HexDigits(Hid >> 16, 4); T.Char(','); T.Hex(Uid); T.Char(')');
    } else {
      T.Str("Acpi("); T.Hex(Hid, 8); T.Char(','); T.Hex(Uid); T.Char(')');
    }
  } else if (Type == ACPI_DEVICE_PATH && Sub == ACPI_ADR_DP && Len >= 8) {
    T.Str("AcpiAdr("); T.Hex(Read32(B + 4)); T.Char(')');
  } else if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_SATA_DP && Len >= 10) {
    T.Str("Sata("); T.Hex(Read16(B + 4)); T.Char(','); T.Hex(Read16(B + 6)); T.Char(','); T.Hex(Read16(B + 8));
    T.Char(')');
  } else if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_USB_DP && Len >= 6) {
    T.Str("USB("); T.Hex(B[4]); T.Char(','); T.Hex(B[5]); T.Char(')');
  } else if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_NVME_NAMESPACE_DP && Len >= 16) {
    T.Str("NVMe("); T.Hex(Read32(B + 4)); T.Char(')');
  } else if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_ATAPI_DP && Len >= 8) {
    T.Str("Ata("); T.Dec(B[4]); T.Char(','); T.Dec(B[5]); T.Char(','); T.Dec(Read16(B + 6)); T.Char(')');
  } else if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_MAC_ADDR_DP && Len >= 37) {
    T.Str("MAC(");
    // The address field is 32 bytes long, of which the first six are shown. The interface type
    // follows it at byte 36.
    for (int K = 0; K < 6; K++) T.HexDigits(B[4 + K], 2);
    T.Char(','); T.Hex(B[36]); T.Char(')');
  } else if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_HARDDRIVE_DP && Len >= 42) {
    // Only the partition number and the signature type, held in byte 41, are shown; start, size
    // and the signature itself are left out.
    T.Str("HD("); T.Dec(Read32(B + 4)); T.Char(',');
    T.Str(B[41] == SIGNATURE_TYPE_GUID ? "GPT" : B[41] == SIGNATURE_TYPE_MBR ? "MBR" : "None");
    T.Char(')');
  } else if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_FILEPATH_DP) {
    // Ends at the terminator or at the end of the node, so an unterminated name is not read past
    // its node. The + 1 makes sure that both bytes of a character are inside.
    for (UINTN Offset = SIZE_OF_FILEPATH_DEVICE_PATH; Offset + 1 < Len; Offset += 2) {
      CHAR16 C = Read16(B + Offset);
      if (C == 0) break;
      T.Char(C);
    }
  } else if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_PIWG_FW_FILE_DP && Len >= 20) {
    T.Str("FvFile("); T.Guid(B + 4); T.Char(')');
  } else if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_PIWG_FW_VOL_DP && Len >= 20) {
    T.Str("Fv("); T.Guid(B + 4); T.Char(')');
  } else if (Type == BBS_DEVICE_PATH && Sub == BBS_BBS_DP && Len >= 8) {
    T.Str("BBS("); T.Hex(Read16(B + 4)); T.Char(')');
  } else {
    T.Str("Path("); T.Dec(Type); T.Char(','); T.Dec(Sub); T.Char(')');
  }
}

CHAR16 *NewText(UINTN Capacity, TextOut &T) {
  T.Buffer = (CHAR16 *)AllocatePool(Capacity * sizeof(CHAR16));
  T.Capacity = Capacity;
  T.Length = 0;
  return T.Buffer;
}
}  // namespace

// The two flags are unnamed and have no effect on the text. The node must really hold as many
// bytes as its length states, since there is no buffer size to check it against.
CHAR16 *EFIAPI ConvertDeviceNodeToText(CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN, BOOLEAN) {
  if (DeviceNode == NULL || DevicePathNodeLength(DeviceNode) < END_DEVICE_PATH_LENGTH) return NULL;
  TextOut T;
  if (NewText(DevicePathNodeLength(DeviceNode) * 3 + 64, T) == NULL) return NULL;
  NodeText(T, DeviceNode);
  T.Buffer[T.Length] = 0;
  return T.Buffer;
}

CHAR16 *EFIAPI ConvertDevicePathToText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN, BOOLEAN) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return NULL;
  TextOut T;
  // Each node's text is bounded by three characters per byte plus a fixed part.
  if (NewText(Size * 3 + 64 * (Size / 4 + 1), T) == NULL) return NULL;
  // Suppresses the slash before the first node of each instance, which gives text such as
  // PciRoot(0x0)/Pci(0x1F,0x2),PciRoot(0x1).
  bool First = true;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (IsDevicePathEndInstance(Node)) {
      T.Char(',');
      First = true;
      continue;
    }
    if (!First) T.Char('/');
    First = false;
    NodeText(T, Node);
  }
  // A path with only an end node gives an empty string rather than NULL.
  T.Buffer[T.Length] = 0;
  return T.Buffer;
}
