// BoardHooksEarlyPei: registers its board-hook tables, publishes its
// dispatcher, and hands the early per-board data to the silicon code in
// dynamic PCDs. Board records and tables live in EarlyBoardData.cpp, the
// board hooks as rows in EarlyHookRows.cpp.
#include <Library/Addr32Lib.h>
#include <Library/PcdLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PeiServicesLib.h>

#include "EarlyBoardData.h"

namespace {

// Bytes of the caller's board-configuration record this module reads.
constexpr UINTN kContextLaneSelect = 2;
constexpr UINT32 kLaneConfigured = 0x01020007;

UINT8 ContextByte(VOID *BoardContext, UINTN Offset) { return static_cast<UINT8 *>(BoardContext)[Offset]; }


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
  SetTable(PCD_BOARD_TABLE_I, PCD_BOARD_TABLE_I_COUNT, I);
  SetTable(PCD_BOARD_TABLE_J, PCD_BOARD_TABLE_J_COUNT, J);
}

// The first token of a port's descriptor.
constexpr UINTN PortDescriptor(UINTN Port) { return PCD_PORT_DESCRIPTOR_FIRST + PCD_PORT_DESCRIPTOR_TOKENS * Port; }

// Port descriptors of the rows that match the board (and revision).
VOID SetPortDescriptors(UINT16 BoardId, UINT16 Revision) {
  UINTN Count = 0;
  CONST PORT_DESCRIPTOR_ROW *Rows = EarlyPortDescriptors(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST PORT_DESCRIPTOR_ROW *R = &Rows[Index];
    if (R->BoardId != BoardId || (R->Revision != 0xFFFF && R->Revision != Revision)) continue;
    if (R->Port >= PCD_PORT_DESCRIPTOR_COUNT) continue;
    UINTN Base = PortDescriptor(R->Port);
    BoardPcdSetBool(Base + PCD_PORT_DESCRIPTOR_PRESENT, TRUE);
    BoardPcdSet8(Base + PCD_PORT_DESCRIPTOR_WIDTH, R->Width);
    BoardPcdSet32(Base + PCD_PORT_DESCRIPTOR_PAD, R->PadId);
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

// Publishes a board table of a record: TagNone leaves the PCDs alone, TagNull
// publishes NULL with count 0.
VOID SetRecordTable(UINTN Token, UINTN CountToken, EARLY_TABLE_TAG Tag) {
  if (Tag == TagNone) return;
  if (Tag == TagNull) {
    BoardPcdSetTableAndCount(Token, CountToken, nullptr, 0);
  } else {
    SetTable(Token, CountToken, Tag);
  }
}

}  // namespace

// The any-board hook: the running board's record, applied in the order the
// silicon code expects the PCDs.
EFI_STATUS EFIAPI ConfigureBoardEarly(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  CONST EARLY_BOARD_RECORD &Board = EarlyBoardRecord(Id);

  // 1. Board tables.
  SetTable(PCD_COMMON_TABLE_E, PCD_COMMON_TABLE_E_COUNT, TagCommonE);
  SetTable(PCD_COMMON_TABLE_F, PCD_COMMON_TABLE_F_COUNT, TagCommonF);
  SetTable(PCD_COMMON_TABLE_A, PCD_COMMON_TABLE_A_COUNT, TagCommonA);
  SetTable(PCD_COMMON_TABLE_B, PCD_COMMON_TABLE_B_COUNT, TagCommonB);
  if (Board.HubTableA != TagNone) {
    bool NoTableA = Board.NoHubTableAOnSecondHubGeneration && GetPchGeneration() == 2;
    SetRecordTable(PCD_BOARD_TABLE_C, PCD_BOARD_TABLE_C_COUNT, NoTableA ? TagNull : Board.HubTableA);
    SetRecordTable(PCD_BOARD_TABLE_D, PCD_BOARD_TABLE_D_COUNT, Board.HubTableB);
  }
  SetRecordTable(PCD_EARLY_TABLE_A, PCD_EARLY_TABLE_A_COUNT, Board.BoardTableA);
  SetRecordTable(PCD_EARLY_TABLE_B, PCD_EARLY_TABLE_B_COUNT, Board.BoardTableB);

  // 2. SPD addresses and related tables and flags.
  if (Board.PairedSpdAddresses) {
    SetSpd(0xA2, 0xA0, 0xA2, 0xA0);
  } else {
    SetSpd(0xA0, 0xA2, 0xA4, 0xA6);
  }
  SetTables72To77(TagG, TagH, TagI, TagJ);
  if (Board.EarlyFlags78And79) {
    BoardPcdSetBool(PCD_BOARD_FLAG_78, TRUE);
    BoardPcdSetBool(PCD_BOARD_FLAG_79, TRUE);
  }
  if (Board.BoardSelector != 0) BoardPcdSet8(PCD_BOARD_SELECTOR, Board.BoardSelector);

  // 3. Port descriptors.
  SetPortDescriptors(Id, Rev);

  // 4. Board class.
  if (Board.BoardClass != 0) {
    bool Rev68 = Rev == 0x68 && Board.BoardClassOnRevision68 != 0;
    BoardPcdSet8(PCD_BOARD_CLASS, Rev68 ? Board.BoardClassOnRevision68 : Board.BoardClass);
  }
  if (Board.BoardClassCompanion != 0) BoardPcdSet16(PCD_BOARD_CLASS_COMPANION, Board.BoardClassCompanion);

  // 5. Port map. Its allocation failing does not stop the remaining steps.
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Mask = (Rev == 0x67 || Rev == 0x69) && Board.PortMaskOnRevision67Or69 != 0 ? Board.PortMaskOnRevision67Or69
                                                                                     : Board.PortMask;
  if (Mask != 0 && EFI_ERROR(SetPortMap(Mask, 0))) Status = EFI_OUT_OF_RESOURCES;
  BoardPcdSet64(PCD_PORT_MAP_COMPANION, Board.PortMapCompanion);

  // 6. Lanes.
  if (EFI_ERROR(SetLaneDescriptors(BoardContext))) Status = EFI_OUT_OF_RESOURCES;
  SetLaneBytes(Board.LaneValues);

  // 7. Board values.
  BoardPcdSet32(PCD_BOARD_VALUES, Board.BoardValues ? 0x106 : 0);
  BoardPcdSet32(PCD_BOARD_VALUES + 1, Board.BoardValues ? 0x103 : 0);
  BoardPcdSet32(PCD_BOARD_VALUES + 2, Board.BoardValues ? 0x104 : 0);

  // 8. Flags.
  if (Board.EarlyFlag15) BoardPcdSetBool(PCD_BOARD_FLAG_A, TRUE);
  BoardPcdSet64(PCD_BOARD_MASK_201, 0xFF);
  if (Board.EarlyFlag200) BoardPcdSetBool(PCD_BOARD_FLAG_200, TRUE);
  if (OnRevisions(0x07, 0x13).Match(Rev)) BoardPcdSetBool(PCD_BOARD_FLAG_200, FALSE);
  if (Board.EarlyFlag199) BoardPcdSetBool(PCD_BOARD_FLAG_199, TRUE);
  BoardPcdSetBool(PCD_BOARD_FLAG_198, !Board.EarlyFlag198Clear);
  if (Board.EarlyFlag203) BoardPcdSetBool(PCD_BOARD_FLAG_203, TRUE);
  BoardPcdSetBool(PCD_BOARD_FLAG_B, FALSE);
  // The walk's other steps ran regardless; an allocation failure is still reported.
  return Status;
}

namespace {

// Sets Count lane bytes from the first: (Index [+ revision]) % modulus, the
// bytes from ContextFrom on zero when the step's context byte is zero.
VOID ApplyLaneBytes(CONST EARLY_STEP &S, VOID *BoardContext, UINT16 Rev) {
  BOOLEAN ZeroTail = S.ContextByte != kNoContext && ContextByte(BoardContext, S.ContextByte) == 0;
  for (UINTN Index = 0; Index < S.Count; Index++) {
    UINT8 Value = static_cast<UINT8>(((S.AddRevision ? Index + Rev : Index)) % S.Value);
    if (ZeroTail && Index >= S.ContextFrom) Value = 0;
    BoardPcdSet8(S.Token + Index, Value);
  }
}

// Runs Count steps for the running board's revision; the result follows
// each step's failure rule.
EFI_STATUS ApplyEarlySteps(CONST EARLY_STEP *Steps, UINTN Count, VOID *BoardContext, UINT16 Rev) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST EARLY_STEP &S = Steps[Index];
    if (!S.When.Match(Rev)) continue;
    EFI_STATUS Status = EFI_SUCCESS;
    switch (S.Op) {
      case EARLY_OP::Include: Status = ApplyEarlySteps(S.List, S.ListCount, BoardContext, Rev); break;
      case EARLY_OP::Value: BoardPcdSetValue(S.Token, S.Width, S.Value); break;
      case EARLY_OP::Run:
        for (UINTN Token = S.Token; Token < UINTN(S.Token) + S.Count; Token++) BoardPcdSetValue(Token, S.Width, S.Value);
        break;
      case EARLY_OP::Pointer: BoardPcdSetTable(S.Token, EarlyTable(S.Tag).Rows); break;
      case EARLY_OP::Table: SetTable(S.Token, S.Token + 1, S.Tag); break;
      case EARLY_OP::SpdAddresses:
        if (S.Value) {
          SetSpd(0xA2, 0xA0, 0xA2, 0xA0);
        } else {
          SetSpd(0xA0, 0xA2, 0xA4, 0xA6);
        }
        break;
      case EARLY_OP::PortDescriptors: SetPortDescriptors(static_cast<UINT16>(S.Value), Rev); break;
      case EARLY_OP::PortMap: {
        UINT32 Used = static_cast<UINT32>(S.Value);
        if (S.ContextByte != kNoContext && ContextByte(BoardContext, S.ContextByte) != 0) Used |= S.ContextPorts;
        Status = SetPortMap(Used, S.Mask);
        break;
      }
      case EARLY_OP::LaneBytes: ApplyLaneBytes(S, BoardContext, Rev); break;
    }
    if (!EFI_ERROR(Status) || S.Failure == STEP_FAILURE::Ignored) continue;
    if (S.Failure == STEP_FAILURE::Stops) return Status;
    Result = Status;
  }
  return Result;
}

// Every board hook of the module's tables: its row, applied to the running board.
template <CONST EARLY_HOOK_ROW *Row>
EFI_STATUS EFIAPI EarlyBoardHook(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  return ApplyEarlySteps(Row->Steps, Row->Count, BoardContext, Rev);
}

}  // namespace

// The early dispatcher clears the list after its walk: a later dispatch finds
// none until tables are registered again.
EFI_STATUS EFIAPI RunBoardHooks(VOID *BoardContext) { return WalkBoardHookList(BoardContext, TRUE); }

EFI_STATUS EFIAPI BoardHooksEarlyEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  static CONST BOARD_HOOK_SET Hooks = {
      ConfigureBoardEarly,           EarlyBoardHook<&kEarlyHook04>, EarlyBoardHook<&kEarlyHook14>,
      EarlyBoardHook<&kEarlyHook05>, EarlyBoardHook<&kEarlyHook0B>, EarlyBoardHook<&kEarlyHook1B>,
      EarlyBoardHook<&kEarlyHook0C>, EarlyBoardHook<&kEarlyHook44>, EarlyBoardHook<&kEarlyHook45>,
      EarlyBoardHook<&kEarlyHook48>};
  RegisterBoardHookTables(&Hooks, 0);
  if (LibPcdGet32(PCD_EARLY_BOARD_HOOK_DISPATCHER) == 0) {
    BoardPcdSet32(PCD_EARLY_BOARD_HOOK_DISPATCHER, PtrToAddr32(reinterpret_cast<CONST VOID *>(RunBoardHooks)));
  }
  return EFI_SUCCESS;
}
