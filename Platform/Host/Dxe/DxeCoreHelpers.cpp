/** @file
  The DXE core's helpers: table CRCs and device-path size and text.
**/
#include "DxeCoreInternal.h"

namespace Host {

// Computes the CRC-32 stored in EFI table headers, and walks packed device paths to measure them
// or turn them into text. The checksum uses a lookup table built on the first call and kept for
// later ones. Both path walks step from node to node by NodeLength, give up on a node shorter than
// its header, and stop after a fixed number of nodes, so a path without an end node cannot loop
// forever. The handle database uses the measured size to compare paths.
UINT32 Crc32(const VOID *Data, UINTN Size) {
  static UINT32 Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (UINT32 I = 0; I < 256; ++I) {
      UINT32 V = I;
      // Eight shift steps of the reflected CRC-32 polynomial. For I = 0x80, seven shifts leave 1
      // and the eighth gives 0xEDB88320.
      for (int K = 0; K < 8; ++K) V = (V & 1) ? (V >> 1) ^ 0xEDB88320u : V >> 1;
      Table[I] = V;
    }
    Ready = true;
  }
  UINT32 Crc = 0xFFFFFFFFu;
  const UINT8 *P = (const UINT8 *)Data;
  for (UINTN I = 0; I < Size; ++I) Crc = Table[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}

void UpdateTableCrc(EFI_TABLE_HEADER *Header) {
  // The CRC field lies inside the summed bytes, so it must be zero while the sum is taken.
  Header->CRC32 = 0;
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

// Counts the end node too: a 6-byte PCI node and a 4-byte end node give 10. Null, malformed and
// unterminated paths give 0.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const UINT8 *Start = (const UINT8 *)Path;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Guard = 0; Guard < 4096; ++Guard) {
    UINTN Len = NodeLength(Node);
    if (Len < 4) return 0;  // malformed
    // An end-of-instance node does not stop the walk, so a multi-instance path is measured whole.
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return (const UINT8 *)Node - Start + Len;
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
  }
  return 0;
}

std::string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return "";
  std::string Out;
  char Buf[128];
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Guard = 0; Guard < 512; ++Guard) {
    UINTN Len = NodeLength(Node);
    if (Len < 4) return Out + "/<bad>";
    // Instances are joined with a comma, and no slash follows that comma.
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      if (Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
      Out += ",";
      Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
      continue;
    }
    if (!Out.empty() && Out.back() != ',') Out += "/";
    const UINT8 *B = (const UINT8 *)Node;
    auto Guid = [&](size_t Offset) {
      EFI_GUID G;
      // Node fields may be unaligned, so they are copied out and not read through a cast.
      std::memcpy(&G, B + Offset, sizeof(G));
      return FormatGuid(G);
    };
    auto U32 = [&](size_t Offset) {
      UINT32 V;
      std::memcpy(&V, B + Offset, 4);
      return V;
    };
    auto U16 = [&](size_t Offset) {
      UINT16 V;
      std::memcpy(&V, B + Offset, 2);
      return V;
    };
    // The length tests keep field reads inside the node; a known node that is too short falls
    // through to the generic text.
    if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP && Len >= 6) {
      std::snprintf(Buf, sizeof(Buf), "Pci(0x%X,0x%X)", B[5], B[4]);
    } else if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_DP && Len >= 12) {
      UINT32 Hid = U32(4);
      // The low half marks an EISA id and the high half is the PNP number: 0x0A0341D0 gives
      // 0x0A03, a PCI root.
      if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST) {
        UINT32 Num = Hid >> 16;
        if (Num == 0x0A03 || Num == 0x0A08)
          std::snprintf(Buf, sizeof(Buf), "PciRoot(0x%X)", U32(8));
        else
          std::snprintf(Buf, sizeof(Buf), "Acpi(PNP%04X,0x%X)", Num, U32(8));
      } else {
        std::snprintf(Buf, sizeof(Buf), "Acpi(0x%08X,0x%X)", Hid, U32(8));
      }
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_SATA_DP && Len >= 10) {
      std::snprintf(Buf, sizeof(Buf), "Sata(0x%X,0x%X,0x%X)", U16(4), U16(6), U16(8));
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_USB_DP && Len >= 6) {
      std::snprintf(Buf, sizeof(Buf), "USB(0x%X,0x%X)", B[4], B[5]);
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_NVME_NAMESPACE_DP && Len >= 16) {
      std::snprintf(Buf, sizeof(Buf), "NVMe(0x%X)", U32(4));
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP && Len >= 42) {
      std::snprintf(Buf, sizeof(Buf), "HD(%u)", U32(4));
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      std::string Name;
      // A file name goes straight to the output because it may be longer than Buf.
      for (UINTN I = 4; I + 1 < Len; I += 2) {
        UINT16 Ch = U16(I);
        if (Ch == 0) break;
        Name.push_back(Ch < 0x80 ? (char)Ch : '?');
      }
      Out += Name;
      Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
      continue;
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP && Len >= 20) {
      std::snprintf(Buf, sizeof(Buf), "FvFile(%s)", Guid(4).c_str());
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_VOL_DP && Len >= 20) {
      std::snprintf(Buf, sizeof(Buf), "Fv(%s)", Guid(4).c_str());
    } else if ((Node->SubType == HW_VENDOR_DP && Node->Type == HARDWARE_DEVICE_PATH) && Len >= 20) {
      std::snprintf(Buf, sizeof(Buf), "VenHw(%s)", Guid(4).c_str());
    } else {
      std::snprintf(Buf, sizeof(Buf), "Path(%u,%u)", Node->Type, Node->SubType);
    }
    Out += Buf;
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
  }
  return Out;
}

}  // namespace Host
