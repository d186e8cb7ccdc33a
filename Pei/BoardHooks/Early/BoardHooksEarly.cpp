// BoardHooksEarlyPei: registers its board-hook tables, publishes its
// dispatcher, and hands the early per-board data to the silicon code in
// dynamic PCDs. Board rows live in EarlyBoardData.cpp.
#include <Library/Addr32Lib.h>
#include <Library/PcdLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PeiServicesLib.h>

#include "EarlyBoardData.h"

namespace {

// Bytes of the caller's board-configuration record this module reads.
constexpr UINTN kContextLaneSelect = 2;
constexpr UINTN kContextLaneOption = 4;
constexpr UINTN kContextPort4Option = 5;
constexpr UINT32 kLaneConfigured = 0x01020007;

UINT8 ContextByte(VOID *BoardContext, UINTN Offset) { return static_cast<UINT8 *>(BoardContext)[Offset]; }


template <typename... Ids>
bool IsOneOf(UINT16 Id, Ids... List) {
  return ((Id == List) || ...);
}

VOID SetTable(UINTN Token, UINTN CountToken, EARLY_TABLE_TAG Tag) {
  EARLY_TABLE T = EarlyTable(Tag);
  BoardPcdSetTableAndCount(Token, CountToken, T.Rows, T.Count);
}

VOID SetSpd(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  BoardPcdSet8(PCD_SPD_ADDRESS_FIRST + 0, A);
  BoardPcdSet8(PCD_SPD_ADDRESS_FIRST + 1, B);
  BoardPcdSet8(PCD_SPD_ADDRESS_FIRST + 2, C);
  BoardPcdSet8(PCD_SPD_ADDRESS_FIRST + 3, D);
}

VOID SetTables72To77(EARLY_TABLE_TAG G, EARLY_TABLE_TAG H, EARLY_TABLE_TAG I, EARLY_TABLE_TAG J) {
  BoardPcdSetTable(PCD_BOARD_TABLE_G, EarlyTable(G).Rows);
  BoardPcdSetTable(PCD_BOARD_TABLE_H, EarlyTable(H).Rows);
  SetTable(PCD_BOARD_TABLE_I, PCD_BOARD_TABLE_I + 1, I);
  SetTable(PCD_BOARD_TABLE_J, PCD_BOARD_TABLE_J + 1, J);
}

// Port descriptors of the rows that match the board (and revision).
VOID SetPortDescriptors(UINT16 BoardId, UINT16 Revision) {
  UINTN Count = 0;
  CONST PORT_DESCRIPTOR_ROW *Rows = EarlyPortDescriptors(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST PORT_DESCRIPTOR_ROW *R = &Rows[Index];
    if (R->BoardId != BoardId || (R->Revision != 0xFFFF && R->Revision != Revision)) continue;
    if (R->Port >= PCD_PORT_DESCRIPTOR_COUNT) continue;
    UINTN Base = PCD_PORT_DESCRIPTOR_FIRST + 3u * R->Port;
    BoardPcdSetBool(Base, TRUE);
    BoardPcdSet8(Base + 1, R->Width);
    BoardPcdSet32(Base + 2, R->PadId);
  }
}

// The 32 port-map entries are built in a zeroed 256-byte buffer, then written.
EFI_STATUS SetPortMap(UINT32 UsedMask, UINT32 OnlyPorts) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PeiServicesAllocatePool(PCD_PORT_MAP_ENTRIES * sizeof(UINT64), &Buffer)) || Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 *Map = static_cast<UINT64 *>(Buffer);
  for (UINTN Port = 0; Port < PCD_PORT_MAP_ENTRIES; Port++) {
    Map[Port] = (UsedMask >> Port) & 1 ? (0x10u | (Port & 0x0F)) : 0;
  }
  for (UINTN Port = 0; Port < PCD_PORT_MAP_ENTRIES; Port++) {
    if (OnlyPorts != 0 && ((OnlyPorts >> Port) & 1) == 0) continue;
    BoardPcdSet64(PCD_PORT_MAP_FIRST + Port, Map[Port]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetLaneDescriptors(VOID *BoardContext) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PeiServicesAllocatePool(PCD_LANE_COUNT * sizeof(UINT32) * 4, &Buffer)) || Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 *Lane = static_cast<UINT32 *>(Buffer);
  for (UINTN Index = 0; Index < PCD_LANE_COUNT; Index++) Lane[Index] = 0;
  UINT8 Select = ContextByte(BoardContext, kContextLaneSelect);
  if (Select == 2) {
    for (UINTN Index = 0; Index <= 9; Index++) Lane[Index] = kLaneConfigured;
  } else if (Select == 1) {
    for (UINTN Index = 10; Index < PCD_LANE_COUNT; Index++) Lane[Index] = kLaneConfigured;
  }
  for (UINTN Index = 0; Index < PCD_LANE_COUNT; Index++) BoardPcdSet32(PCD_LANE_DESCRIPTOR_FIRST + Index, Lane[Index]);
  return EFI_SUCCESS;
}

VOID SetLaneBytes(CONST UINT8 *Bytes) {
  for (UINTN Index = 0; Index < PCD_LANE_BYTE_COUNT; Index++) {
    BoardPcdSet8(PCD_LANE_BYTE_FIRST + Index, Bytes == nullptr ? 9 : Bytes[Index]);
  }
}

bool IsClass1Board(UINT16 Id) { return IsOneOf(Id, 0x40, 0x41, 0x42, 0x43, 0x46, 0x49, 0x50, 0x51, 0x58); }

}  // namespace

EFI_STATUS EFIAPI ConfigureBoardEarly(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);

  // 1. Board tables.
  SetTable(PCD_COMMON_TABLE_E, PCD_COMMON_TABLE_E + 1, TagCommonE);
  SetTable(PCD_COMMON_TABLE_F, PCD_COMMON_TABLE_F + 1, TagCommonF);
  SetTable(PCD_COMMON_TABLE_A, 27, TagCommonA);
  SetTable(PCD_COMMON_TABLE_B, 28, TagCommonB);
  struct { UINT16 Id; EARLY_TABLE_TAG C, D; } const ByBoard[] = {
      {0x40, TagC40, TagD40}, {0x41, TagC41, TagD41}, {0x42, TagC42, TagD42}, {0x43, TagC43, TagD43},
      {0x46, TagC46, TagD46}, {0x50, TagC50, TagD50}, {0x58, TagC58, TagD58}};
  for (const auto &Row : ByBoard) {
    if (Row.Id != Id) continue;
    if (Id == 0x42 && GetPchGeneration() == 2) {
      BoardPcdSetTableAndCount(PCD_BOARD_TABLE_C, PCD_BOARD_TABLE_C + 1, nullptr, 0);
    } else {
      SetTable(PCD_BOARD_TABLE_C, PCD_BOARD_TABLE_C + 1, Row.C);
    }
    SetTable(PCD_BOARD_TABLE_D, PCD_BOARD_TABLE_D + 1, Row.D);
  }
  if (Id == 0x02) {
    SetTable(PCD_EARLY_TABLE_A, 22, TagA02);
    SetTable(PCD_EARLY_TABLE_B, 24, TagB02);
  } else if (IsOneOf(Id, 0x0A, 0x1A)) {
    SetTable(PCD_EARLY_TABLE_A, 22, TagA0A);
    SetTable(PCD_EARLY_TABLE_B, 24, TagB0A);
  } else if (Id == 0x20) {
    BoardPcdSetTableAndCount(PCD_EARLY_TABLE_A, 22, nullptr, 0);
    SetTable(PCD_EARLY_TABLE_B, 24, TagB20);
  } else if (IsOneOf(Id, 0x55, 0x56)) {
    SetTable(PCD_EARLY_TABLE_A, 22, TagA55);
    SetTable(PCD_EARLY_TABLE_B, 24, TagB55);
  }

  // 2. SPD addresses and related tables and flags.
  if (IsOneOf(Id, 0x01, 0x0A, 0x1A)) {
    SetSpd(0xA2, 0xA0, 0xA2, 0xA0);
  } else {
    SetSpd(0xA0, 0xA2, 0xA4, 0xA6);
  }
  SetTables72To77(TagG, TagH, TagI, TagJ);
  if (IsOneOf(Id, 0x42, 0x50, 0x58)) {
    BoardPcdSetBool(PCD_BOARD_FLAG_78, TRUE);
    BoardPcdSetBool(PCD_BOARD_FLAG_79, TRUE);
  }
  if (IsOneOf(Id, 0x50, 0x58)) BoardPcdSet8(PCD_BOARD_VALUE_119, 1);  // SYNTHETIC board choice

  // 3. Port descriptors.
  SetPortDescriptors(Id, Rev);

  // 4. Board class.
  if (IsOneOf(Id, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x1A, 0x20, 0x21, 0x23, 0x54, 0x55, 0x56, 0x57, 0x61, 0x62)) {
    BoardPcdSet8(PCD_BOARD_CLASS, 5);
  } else if (IsOneOf(Id, 0x40, 0x41, 0x42, 0x43, 0x46, 0x49, 0x50, 0x51, 0x58)) {
    BoardPcdSet8(PCD_BOARD_CLASS, Rev == 0x68 ? 8 : 1);
  } else if (IsOneOf(Id, 0x73, 0x74)) {
    BoardPcdSet8(PCD_BOARD_CLASS, 7);
    BoardPcdSet16(PCD_BOARD_CLASS_COMPANION, 0x100);
  }

  // 5. Port map. Its allocation failing does not stop the remaining steps.
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Mask = EarlyPortMapMask(Id, Rev);
  if (Mask != 0 && EFI_ERROR(SetPortMap(Mask, 0))) Status = EFI_OUT_OF_RESOURCES;
  BoardPcdSet64(PCD_PORT_MAP_COMPANION,
                Id == 0x50 ? 0x13 : IsOneOf(Id, 0x0A, 0x1A, 0x40, 0x41, 0x42, 0x43, 0x46, 0x49, 0x51) ? 0x12 : 0);

  // 6. Lanes.
  if (EFI_ERROR(SetLaneDescriptors(BoardContext))) Status = EFI_OUT_OF_RESOURCES;
  SetLaneBytes(EarlyLaneBytes(Id));

  // 7. Board values.
  bool Values = IsOneOf(Id, 0x40, 0x41, 0x42, 0x43, 0x46, 0x49, 0x50, 0x51, 0x73, 0x74);
  BoardPcdSet32(PCD_BOARD_VALUE_195, Values ? 0x106 : 0);
  BoardPcdSet32(PCD_BOARD_VALUE_195 + 1, Values ? 0x103 : 0);
  BoardPcdSet32(PCD_BOARD_VALUE_195 + 2, Values ? 0x104 : 0);

  // 8. Flags.
  if (IsOneOf(Id, 0x0A, 0x1A)) BoardPcdSetBool(PCD_BOARD_FLAG_A, TRUE);
  BoardPcdSet64(PCD_BOARD_VALUE_201, 0xFF);
  if (IsOneOf(Id, 0x64, 0x20)) BoardPcdSetBool(PCD_BOARD_FLAG_200, TRUE);
  if (IsOneOf(Rev, 0x07, 0x13)) BoardPcdSetBool(PCD_BOARD_FLAG_200, FALSE);
  if (IsOneOf(Id, 0x43, 0x51)) BoardPcdSetBool(PCD_BOARD_FLAG_199, TRUE);
  BoardPcdSetBool(PCD_BOARD_FLAG_198, !IsOneOf(Id, 0x40, 0x43, 0x46, 0x48, 0x49, 0x51));
  if (Id == 0x42) BoardPcdSetBool(PCD_BOARD_FLAG_203, TRUE);
  BoardPcdSetBool(PCD_BOARD_FLAG_B, FALSE);
  (VOID)IsClass1Board;
  // The walk's other steps ran regardless; an allocation failure is still reported.
  return Status == EFI_SUCCESS ? EFI_SUCCESS : Status;
}

EFI_STATUS EFIAPI BoardHook04(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  SetPortDescriptors(0x04, Rev);
  BoardPcdSet8(PCD_PORT_PARAMETER, 8);
  SetTable(PCD_EARLY_TABLE_A, 22, TagA04);
  SetTable(PCD_EARLY_TABLE_B, 24, TagB04);
  // Ports 0, 4, 5, 7, 8, 9; port 4 used only when context byte 5 is non-zero (SYNTHETIC polarity).
  UINT32 Mask = 0x3A1u | (ContextByte(BoardContext, kContextPort4Option) != 0 ? 0x10u : 0);
  EFI_STATUS Status = SetPortMap(Mask, 0x3B1u);
  BoardPcdSet64(PCD_PORT_MAP_COMPANION, 0x12);  // SYNTHETIC value
  BoardPcdSet8(PCD_BOARD_CLASS, 5);
  SetSpd(0xA2, 0xA0, 0xA2, 0xA0);
  SetTables72To77(TagG, TagH, TagI, TagJ);
  for (UINTN Index = 0; Index <= 9; Index++) {
    BoardPcdSet32(PCD_LANE_DESCRIPTOR_FIRST + Index, Index == 8 ? 0x01020507 : kLaneConfigured);
  }
  // Lane bytes 169-190: two SYNTHETIC sets by revision 0x60; two change when context byte 4 is 0.
  for (UINTN Index = 0; Index <= 21; Index++) {
    UINT8 Value = static_cast<UINT8>(Rev == 0x60 ? (Index % 5) : (Index % 7));
    if (ContextByte(BoardContext, kContextLaneOption) == 0 && (Index == 20 || Index == 21)) Value = 0;
    BoardPcdSet8(PCD_LANE_BYTE_FIRST + Index, Value);
  }
  BoardPcdSetBool(PCD_BOARD_FLAG_A, TRUE);
  BoardPcdSet64(PCD_BOARD_VALUE_201, 0x00000B0000000001ULL);
  BoardPcdSetBool(PCD_BOARD_FLAG_200, TRUE);
  return Status;
}

EFI_STATUS EFIAPI BoardHook14(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook04(BoardContext);
  SetTable(PCD_EARLY_TABLE_A, 22, TagA14);
  SetTable(PCD_EARLY_TABLE_B, 24, TagB14);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook05(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook04(BoardContext);
  SetTable(PCD_EARLY_TABLE_A, 22, TagA05);
  SetTable(PCD_EARLY_TABLE_B, 24, TagB05);
  BoardPcdSet64(PCD_BOARD_VALUE_201, 0xFF);
  BoardPcdSetBool(PCD_BOARD_FLAG_200, FALSE);
  BoardPcdSet32(PCD_LANE_DESCRIPTOR_FIRST + 8, kLaneConfigured);
  return EFI_SUCCESS;
}

namespace {

// The revision part shared by board hooks 0B and 0C.
VOID RevisionPart0B(UINT16 Rev) {
  if (IsOneOf(Rev, 0x03, 0x07, 0x13)) {
    SetSpd(0xA2, 0xA0, 0xA2, 0xA0);
    SetTables72To77(TagG, TagH, TagI, TagJ);
  } else {
    BoardPcdSetBool(PCD_BOARD_FLAG_78, TRUE);
    BoardPcdSetBool(PCD_BOARD_FLAG_79, TRUE);
  }
  if (Rev == 0x07) BoardPcdSet8(PCD_BOARD_VALUE_119, 2);
  BoardPcdSet8(86, IsOneOf(Rev, 0x07, 0x13) ? 0x1C : 0x1D);
  // Port map by revision (SYNTHETIC masks).
  (VOID)SetPortMap(IsOneOf(Rev, 0x07, 0x13) ? 0x0Fu : 0x3Fu, 0);
  // Lane bytes by revision (SYNTHETIC).
  for (UINTN Index = 0; Index < PCD_LANE_BYTE_COUNT; Index++) {
    BoardPcdSet8(PCD_LANE_BYTE_FIRST + Index, static_cast<UINT8>((Index + Rev) % 10));
  }
  if (Rev == 0x03) {
    BoardPcdSet32(PCD_BOARD_VALUE_195, 0x202);
    BoardPcdSet32(PCD_BOARD_VALUE_195 + 1, 0x206);
    BoardPcdSet32(PCD_BOARD_VALUE_195 + 2, 0x204);
  }
}

}  // namespace

EFI_STATUS EFIAPI BoardHook0B(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  RevisionPart0B(Rev);
  SetTable(PCD_EARLY_TABLE_A, 22, TagA0B);
  SetTable(PCD_EARLY_TABLE_B, 24, TagB0B);
  BoardPcdSetBool(PCD_BOARD_FLAG_200, !IsOneOf(Rev, 0x07, 0x13));
  BoardPcdSetBool(PCD_BOARD_FLAG_A, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook1B(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook0B(BoardContext);
  SetTable(PCD_EARLY_TABLE_A, 22, TagA1B);
  SetTable(PCD_EARLY_TABLE_B, 24, TagB1B);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook0C(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  RevisionPart0B(Rev);
  SetTable(PCD_EARLY_TABLE_A, 22, TagA0C);
  SetTable(PCD_EARLY_TABLE_B, 24, TagB0C);
  BoardPcdSet8(PCD_BOARD_VALUE_119, 2);
  BoardPcdSet64(PCD_BOARD_VALUE_201, 0xFF);
  BoardPcdSetBool(PCD_BOARD_FLAG_200, FALSE);
  return EFI_SUCCESS;
}

namespace {

VOID DescriptorPart44(VOID *BoardContext, UINT16 Rev) {
  SetPortDescriptors(0x44, Rev);
  (VOID)SetPortMap(0x000000FFu, 0);  // SYNTHETIC mask
  for (UINTN Index = 0; Index < PCD_LANE_BYTE_COUNT; Index++) {
    BoardPcdSet8(PCD_LANE_BYTE_FIRST + Index, static_cast<UINT8>(Index % 9));  // SYNTHETIC
  }
  BoardPcdSet32(PCD_BOARD_VALUE_195, 0x106);
  BoardPcdSet32(PCD_BOARD_VALUE_195 + 1, 0x103);
  BoardPcdSet32(PCD_BOARD_VALUE_195 + 2, 0x104);
  BoardPcdSetBool(PCD_BOARD_FLAG_198, FALSE);
}

}  // namespace

EFI_STATUS EFIAPI BoardHook44(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  DescriptorPart44(BoardContext, Rev);
  SetTable(PCD_BOARD_TABLE_C, PCD_BOARD_TABLE_C + 1, TagC44);
  SetTable(PCD_BOARD_TABLE_D, PCD_BOARD_TABLE_D + 1, TagD44);
  BoardPcdSet8(PCD_BOARD_CLASS, 1);
  BoardPcdSetBool(PCD_BOARD_FLAG_78, TRUE);
  BoardPcdSetBool(PCD_BOARD_FLAG_79, TRUE);
  BoardPcdSetTable(PCD_BOARD_TABLE_G, EarlyTable(TagG44).Rows);
  BoardPcdSetTable(PCD_BOARD_TABLE_H, EarlyTable(TagH44).Rows);
  BoardPcdSet8(PCD_BOARD_VALUE_119, 2);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook45(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook44(BoardContext);
  SetTable(PCD_BOARD_TABLE_C, PCD_BOARD_TABLE_C + 1, TagC45);
  SetTable(PCD_BOARD_TABLE_D, PCD_BOARD_TABLE_D + 1, TagD45);
  SetTable(PCD_EXTRA_TABLE, PCD_EXTRA_TABLE + 1, TagExtra45);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook48(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  DescriptorPart44(BoardContext, Rev);
  BoardPcdSet8(PCD_BOARD_CLASS, 5);
  BoardPcdSetBool(PCD_BOARD_FLAG_202, TRUE);
  SetSpd(0xA2, 0xA0, 0xA2, 0xA0);
  SetTables72To77(TagG48, TagH48, TagI48, TagJ48);
  SetTable(PCD_BOARD_TABLE_C, PCD_BOARD_TABLE_C + 1, TagC48);
  SetTable(PCD_BOARD_TABLE_D, PCD_BOARD_TABLE_D + 1, TagD48);
  return EFI_SUCCESS;
}

// The early dispatcher clears the list after its walk: a later dispatch finds
// none until tables are registered again.
EFI_STATUS EFIAPI RunBoardHooks(VOID *BoardContext) { return WalkBoardHookList(BoardContext, TRUE); }

EFI_STATUS EFIAPI BoardHooksEarlyEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  static CONST BOARD_HOOK_SET Hooks = {ConfigureBoardEarly, BoardHook04, BoardHook14, BoardHook05, BoardHook0B,
                                       BoardHook1B,         BoardHook0C, BoardHook44, BoardHook45, BoardHook48};
  RegisterBoardHookTables(&Hooks, 0);
  if (LibPcdGet32(PCD_EARLY_BOARD_HOOK_DISPATCHER) == 0) {
    BoardPcdSet32(PCD_EARLY_BOARD_HOOK_DISPATCHER, PtrToAddr32(reinterpret_cast<CONST VOID *>(RunBoardHooks)));
  }
  return EFI_SUCCESS;
}
