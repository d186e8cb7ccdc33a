// BoardHooksLatePei: registers its board-hook tables, publishes its
// dispatcher, and hands GPIO tables, HD-audio verb tables, wake pads and the
// late callback to the silicon code in dynamic PCDs.
//
// The verb-table hooks write each table's count into its header, so they need
// the module's data writable: on the host the tables are module data; a
// flash-resident image would have to copy them into memory allocated after
// memory is installed before publishing them.
#include <Library/Addr32Lib.h>
#include <Library/CpuLib.h>
#include <Library/PcdLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/ReadOnlyVariable2.h>

#include "LateBoardData.h"

namespace {

// A table with its count: every late table's count token follows its pointer token.
VOID SetGpio(UINTN Token, LATE_TABLE_TAG Tag) {
  LATE_TABLE T = LateTable(Tag);
  BoardPcdSetTableAndCount(Token, Token + 1, T.Rows, T.Count);
}

VOID SetPtr(UINTN Token, LATE_TABLE_TAG Tag) { BoardPcdSetTable(Token, LateTable(Tag).Rows); }

// The count goes into the header first, then the address is published.
VOID SetVerbs(UINTN Token, LATE_TABLE_TAG Tag) {
  LATE_TABLE T = LateTable(Tag);
  if (T.Rows != nullptr && T.Verbs) static_cast<HDA_VERB_TABLE_HEADER *>(T.Rows)->VerbCount = T.Count;
  BoardPcdSetTable(Token, T.Rows);
}

VOID SetWakePad(UINTN Base, CONST WAKE_PAD &W) {
  BoardPcdSet32(Base + WAKE_PAD_KIND, W.Kind);
  BoardPcdSet8(Base + WAKE_PAD_MODE, W.Mode);
  BoardPcdSet8(Base + WAKE_PAD_COUNT, W.Count);
  BoardPcdSet8(Base + WAKE_PAD_RESERVED, 0);
  BoardPcdSet32(Base + WAKE_PAD_PAD, W.Pad);
  BoardPcdSetBool(Base + WAKE_PAD_ENABLED, TRUE);
  BoardPcdSet8(Base + WAKE_PAD_LEVEL, 1);
  BoardPcdSet32(Base + WAKE_PAD_PAD2, W.Pad2);
  BoardPcdSetBool(Base + WAKE_PAD_PAD2_ON, FALSE);
  BoardPcdSetBool(Base + WAKE_PAD_SHARED, W.Shared);
  BoardPcdSet32(Base + WAKE_PAD_GPE, W.Gpe);
  BoardPcdSet32(Base + WAKE_PAD_METHOD, W.Method);
  BoardPcdSet16(Base + WAKE_PAD_DEVICE, W.Device);
  BoardPcdSet8(Base + WAKE_PAD_PARAM, W.Param);
}

EFI_STATUS EFIAPI EmptyLateCallback(VOID) { return EFI_SUCCESS; }

VOID SetLateCallback(BOARD_LATE_CALLBACK Callback) {
  BoardPcdSet32(PCD_LATE_CALLBACK, PtrToAddr32(reinterpret_cast<CONST VOID *>(Callback)));
}

// Reads "Setup" into Buffer; *Size receives the bytes returned.
EFI_STATUS ReadSetup(UINT8 *Buffer, UINTN *Size) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = nullptr;
  EFI_STATUS Status = PeiServicesLocatePpi(&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr,
                                           reinterpret_cast<VOID **>(&Variables));
  if (EFI_ERROR(Status)) return Status;
  if (Variables == nullptr) return EFI_NOT_FOUND;
  *Size = SETUP_VARIABLE_SIZE;
  return Variables->GetVariable(Variables, u"Setup", &gSetupVariableGuid, nullptr, Size, Buffer);
}

// A setting byte of "Setup", or Default when the variable is too short to hold it.
UINT8 SetupByte(CONST UINT8 *Setup, UINTN Size, UINTN Offset, UINT8 Default) {
  return Offset < Size ? Setup[Offset] : Default;
}

}  // namespace

EFI_STATUS EFIAPI ApplySetupGpioGates(VOID) {
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINTN Size = 0;
  EFI_STATUS Status = ReadSetup(Setup, &Size);
  if (EFI_ERROR(Status)) return Status;
  // A short variable leaves the gates at their default (enabled, pad not driven).
  if (SetupByte(Setup, Size, SETUP_OFFSET_GATE_A, 1) == 0) (VOID)GpioSetOutputLevel(0x0204000B, 0);
  if (SetupByte(Setup, Size, SETUP_OFFSET_GATE_B, 1) == 0) (VOID)GpioSetOutputLevel(0x02060006, 0);
  if (SetupByte(Setup, Size, SETUP_OFFSET_GATE_C, 1) == 0) {
    (VOID)GpioSetOutputLevel(0x0200000C, 0);
    (VOID)GpioSetOutputLevel(0x02000010, 0);
  }
  (VOID)GpioSetOutputLevel(0x02000015, 0);
  return EFI_SUCCESS;
}

// The any-board hook: the running board's record, applied in the order the
// silicon code expects the PCDs.
EFI_STATUS EFIAPI ConfigureBoardLate(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  CONST LATE_BOARD_RECORD &Board = LateBoardRecord(Id, Rev);

  // 1. GPIO tables.
  if (Board.Gpio != LNone) SetGpio(PCD_GPIO_TABLE, Board.Gpio);
  if (Board.Gpio2 != LNone) SetGpio(PCD_GPIO_TABLE_2, Board.Gpio2);

  // 2., 3. Board tables.
  if (Board.Table37 != LNone) {
    SetGpio(PCD_LATE_TABLE_37, Board.Table37);
  } else {
    BoardPcdSetTableAndCount(PCD_LATE_TABLE_37, PCD_LATE_TABLE_37_COUNT, nullptr, 0);
  }
  if (Board.Table52 == Table52Set) {
    SetPtr(PCD_LATE_TABLE_52, LTable52);
  } else if (Board.Table52 == Table52Null) {
    BoardPcdSetTable(PCD_LATE_TABLE_52, nullptr);
  }
  BoardPcdSetTable(PCD_LATE_TABLE_53, nullptr);

  // 4. Verb tables: the board's, the processor's, and the three every board has.
  if (Board.Verbs != LNone) {
    SetVerbs(PCD_BOARD_VERB_TABLE, Board.Verbs);
    if (Board.Verbs2 != LNone) SetVerbs(PCD_BOARD_VERB_TABLE_2, Board.Verbs2);
  } else {
    BoardPcdSetTable(PCD_BOARD_VERB_TABLE, nullptr);
  }
  UINT32 Eax = 0;
  AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  UINT32 FamilyModel = Eax & 0x0FFF0FF0;
  UINT32 Stepping = Eax & 0x0F;
  bool GroupA = ((FamilyModel == 0x406E0 || FamilyModel == 0x506E0) && Stepping >= 4 && Stepping <= 12) ||
                FamilyModel == 0x806E0 || FamilyModel == 0x906E0;
  SetVerbs(PCD_CPU_VERB_TABLE, GroupA ? LVerbCpuA : LVerbCpuB);
  SetVerbs(PCD_COMMON_VERB_TABLE_1, LVerbFixed62);
  SetVerbs(PCD_COMMON_VERB_TABLE_2, LVerbFixed68a);
  SetVerbs(PCD_COMMON_VERB_TABLE_3, LVerbFixed68b);

  // 5. Flags; flags 66 and 67 each bring PCDs 264 and 265 along.
  auto LateFlag = [&](UINTN Token) {
    bool On = (Board.LateFlags >> (Token - PCD_LATE_FLAG_63)) & 1;
    BoardPcdSetBool(Token, On);
    if (On && (Token == PCD_LATE_FLAG_66 || Token == PCD_LATE_FLAG_67)) {
      BoardPcdSetBool(PCD_LATE_FLAG_264, TRUE);
      BoardPcdSet8(PCD_LATE_VALUE_265, Board.Value265);
    }
  };
  static CONST UINT8 kFlagOrder[] = {PCD_LATE_FLAG_63, PCD_LATE_FLAG_68, PCD_LATE_FLAG_69, PCD_LATE_FLAG_64,
                                     PCD_LATE_FLAG_65, PCD_LATE_FLAG_66, PCD_LATE_FLAG_67};
  for (UINT8 Token : kFlagOrder) LateFlag(Token);
  BoardPcdSetBool(PCD_LATE_FLAG_263, Board.LateFlag263);

  // 6. First wake pad.
  if (Board.WakePad != nullptr) SetWakePad(PCD_WAKE_PAD_1, *Board.WakePad);

  // 7. Late callback.
  if (Board.SetupGpioGates) {
    SetLateCallback(ApplySetupGpioGates);
    BoardPcdSet8(PCD_LATE_CALLBACK_COMPANION, 3);
  } else {
    SetLateCallback(EmptyLateCallback);
  }
  return EFI_SUCCESS;
}

namespace {

// What a hook's steps read besides the board: "Setup" and the boot mode, once
// a ReadSetup step has read them.
struct LATE_HOOK_RUN {
  UINT16 Revision;
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINTN SetupSize;
  EFI_BOOT_MODE BootMode;
};

EFI_STATUS ReadSetupAndBootMode(LATE_HOOK_RUN &Run) {
  EFI_STATUS Status = ReadSetup(Run.Setup, &Run.SetupSize);
  if (EFI_ERROR(Status)) return Status;
  return PeiServicesGetBootMode(&Run.BootMode);
}

// The S3-gated table stays out on an S3 resume unless "Setup" asks for it
// (a short variable reads as asking).
BOOLEAN S3GatedTableWanted(CONST LATE_HOOK_RUN &Run) {
  return !(Run.BootMode == BOOT_ON_S3_RESUME && SetupByte(Run.Setup, Run.SetupSize, SETUP_OFFSET_S3_TABLE, 1) != 1);
}

// Runs Count steps for the running board's revision; the result follows
// each step's failure rule.
EFI_STATUS ApplyLateSteps(CONST LATE_STEP *Steps, UINTN Count, LATE_HOOK_RUN &Run) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST LATE_STEP &S = Steps[Index];
    if (!S.When.Match(Run.Revision)) continue;
    EFI_STATUS Status = EFI_SUCCESS;
    switch (S.Op) {
      case LATE_OP::Include: Status = ApplyLateSteps(S.List, S.ListCount, Run); break;
      case LATE_OP::ReadSetup: Status = ReadSetupAndBootMode(Run); break;
      case LATE_OP::Value: BoardPcdSetValue(S.Token, S.Width, S.Value); break;
      case LATE_OP::Gpio: SetGpio(S.Token, S.Tag); break;
      case LATE_OP::Pointer:
        if (S.Tag == LNone) {
          BoardPcdSetTable(S.Token, nullptr);
        } else {
          SetPtr(S.Token, S.Tag);
        }
        break;
      case LATE_OP::S3GatedPointer:
        if (S3GatedTableWanted(Run)) SetPtr(S.Token, S.Tag);
        break;
      case LATE_OP::Verbs: SetVerbs(S.Token, S.Tag); break;
      case LATE_OP::WakePad: SetWakePad(S.Token, *S.Pad); break;
      case LATE_OP::NoLateCallback: SetLateCallback(EmptyLateCallback); break;
    }
    if (!EFI_ERROR(Status) || S.Failure == STEP_FAILURE::Ignored) continue;
    if (S.Failure == STEP_FAILURE::Stops) return Status;
    Result = Status;
  }
  return Result;
}

// Every board hook of the module's tables: its row, applied to the running board.
template <CONST LATE_HOOK_ROW *Row>
EFI_STATUS EFIAPI LateBoardHook(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  LATE_HOOK_RUN Run{};
  GetBoardIdOrAny(&Id, &Run.Revision);
  return ApplyLateSteps(Row->Steps, Row->Count, Run);
}

}  // namespace

// The late dispatcher leaves the list in place.
EFI_STATUS EFIAPI RunBoardHooks(VOID *BoardContext) { return WalkBoardHookList(BoardContext, FALSE); }

EFI_STATUS EFIAPI BoardHooksLateEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  static CONST BOARD_HOOK_SET Hooks = {
      ConfigureBoardLate,          LateBoardHook<&kLateHook04>, LateBoardHook<&kLateHook14>,
      LateBoardHook<&kLateHook05>, LateBoardHook<&kLateHook0B>, LateBoardHook<&kLateHook1B>,
      LateBoardHook<&kLateHook0C>, LateBoardHook<&kLateHook44>, LateBoardHook<&kLateHook45>,
      LateBoardHook<&kLateHook48>};
  RegisterBoardHookTables(&Hooks, 1);
  // Only the low half is tested; the high half of the address is 0.
  if ((LibPcdGet64(PCD_LATE_BOARD_HOOK_DISPATCHER) & 0xFFFFFFFFu) == 0) {
    BoardPcdSet64(PCD_LATE_BOARD_HOOK_DISPATCHER, PtrToAddr32(reinterpret_cast<CONST VOID *>(RunBoardHooks)));
  }
  return EFI_SUCCESS;
}
