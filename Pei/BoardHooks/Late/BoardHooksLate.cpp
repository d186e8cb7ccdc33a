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

template <typename... Ids>
bool IsOneOf(UINT16 Id, Ids... List) {
  return ((Id == List) || ...);
}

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

constexpr UINT32 kMethodE0C = GpeMethod('_', 'E', '0', 'C');
constexpr UINT32 kMethodE11 = GpeMethod('_', 'E', '1', '1');
static_assert(kMethodE0C == 0x4330455F && GpeMethod('_', 'E', '5', '7') == 0x3735455F && kMethodE11 == 0x3131455F,
              "GPE names");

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

EFI_STATUS EFIAPI BoardHook04(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  SetGpio(PCD_GPIO_TABLE, LGpio04);
  SetGpio(PCD_GPIO_TABLE_2, Rev == 0x60 ? LGpio04b60 : LGpio04b);
  SetGpio(PCD_LATE_TABLE_37, Rev == 0x60 ? LTable37_04r60 : LTable37_04);
  SetPtr(PCD_LATE_TABLE_52, LTable52);
  BoardPcdSetTable(PCD_LATE_TABLE_53, nullptr);
  SetVerbs(PCD_BOARD_VERB_TABLE, LVerb152);
  SetGpio(PCD_EXTRA_TABLE_296, LTable296);
  BoardPcdSetBool(PCD_LATE_FLAG_63, FALSE);
  BoardPcdSetBool(PCD_LATE_FLAG_64, FALSE);
  BoardPcdSetBool(PCD_LATE_FLAG_65, FALSE);
  BoardPcdSetBool(PCD_LATE_FLAG_68, FALSE);
  BoardPcdSetBool(PCD_LATE_FLAG_69, TRUE);
  WAKE_PAD W = {1, 1, 2, 0x0D, 0x02010011, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
  SetWakePad(PCD_WAKE_PAD_1, W);
  SetLateCallback(EmptyLateCallback);
  if (Rev == 0x60) {
    BoardPcdSetBool(PCD_EXTRA_FLAG_295, TRUE);
    SetGpio(PCD_SMALL_TABLE_54, LSmall54);
    SetGpio(PCD_SMALL_TABLE_56, LSmall56);
    SetGpio(PCD_SMALL_TABLE_59, LSmall59);
    SetGpio(PCD_SMALL_TABLE_61, LSmall61);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook14(VOID *BoardContext) { return BoardHook04(BoardContext); }

EFI_STATUS EFIAPI BoardHook05(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook04(BoardContext);
  SetVerbs(PCD_BOARD_VERB_TABLE, LVerb05a);
  SetVerbs(PCD_BOARD_VERB_TABLE_2, LVerb05b);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook0B(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINTN Size = 0;
  EFI_STATUS Status = ReadSetup(Setup, &Size);
  if (EFI_ERROR(Status)) return Status;
  EFI_BOOT_MODE BootMode = 0;
  Status = PeiServicesGetBootMode(&BootMode);
  if (EFI_ERROR(Status)) return Status;

  BoardPcdSetBool(PCD_LATE_FLAG_69, TRUE);
  SetGpio(PCD_GPIO_TABLE, LGpio0B);
  bool Rev713 = IsOneOf(Rev, 0x07, 0x13);
  if (IsOneOf(Rev, 0x0B, 0x1B)) {
    SetGpio(PCD_GPIO_TABLE_2, LGpio0Bb);
  } else if (Rev713) {
    SetGpio(PCD_GPIO_TABLE_2, LGpio07b);
    SetGpio(PCD_LATE_TABLE_37, LTable37_32);
    SetGpio(PCD_SMALL_TABLE_61, LSmall61_0B);
    // Short variable: byte 0x524 reads as 1 (the table is published).
    if (!(BootMode == BOOT_ON_S3_RESUME && SetupByte(Setup, Size, SETUP_OFFSET_S3_TABLE, 1) != 1)) {
      SetPtr(PCD_S3_GATED_TABLE, LTable58);
    }
    SetGpio(PCD_SMALL_TABLE_59, LSmall59_0B);
  } else if (Rev == 0x03) {
    SetGpio(PCD_GPIO_TABLE_2, LGpio03b);
    SetGpio(PCD_LATE_TABLE_37, LTable37_36);
  } else if (Rev == 0x64) {
    SetGpio(PCD_GPIO_TABLE_2, LGpio64b);
  } else {
    SetGpio(PCD_LATE_TABLE_37, LTable37_32);
  }
  SetPtr(PCD_LATE_TABLE_52, LTable52);
  BoardPcdSetTable(PCD_LATE_TABLE_53, nullptr);
  SetVerbs(PCD_BOARD_VERB_TABLE, Rev713 ? LVerb68_0B : LVerb152);

  WAKE_PAD W = Rev713 ? WAKE_PAD{1, 1, 1, 0x02040000, 0x02010011, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE}
                      : WAKE_PAD{0x100, 9, 2, 0x0D, 0x02010011, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
  if (Rev == 0x03) W = {0x100, 9, 1, 0x02000008, 0x0203000A, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
  SetWakePad(PCD_WAKE_PAD_1, W);
  if (Rev == 0x03) {
    SetWakePad(PCD_WAKE_PAD_2, {0x10, 5, 1, 0x02000006, 0x02030009, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE});
  }
  if (Rev713) {
    BoardPcdSetBool(PCD_BOARD_FEATURE, TRUE);
    BoardPcdSet8(PCD_BOARD_FEATURE_PARAMETER_1, 1);
    BoardPcdSet8(PCD_BOARD_FEATURE_PARAMETER_2, 4);
  }
  if (Rev == 0x07) {
    BoardPcdSet32(PCD_EXTRA_VALUE_298, 0x0200000C);
    BoardPcdSetBool(PCD_EXTRA_FLAG_295, TRUE);
    BoardPcdSet32(PCD_EXTRA_VALUE_299, 0x0204000C);
  }
  SetLateCallback(EmptyLateCallback);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook1B(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook0B(BoardContext);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook0C(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = BoardHook0B(BoardContext);
  if (EFI_ERROR(Status)) return Status;
  SetVerbs(PCD_BOARD_VERB_TABLE, LVerb0Ca);
  SetVerbs(PCD_BOARD_VERB_TABLE_2, LVerb0Cb);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook44(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Id = 0;
  UINT16 Rev = 0;
  GetBoardIdOrAny(&Id, &Rev);
  BoardPcdSetBool(PCD_LATE_FLAG_68, TRUE);
  SetGpio(PCD_GPIO_TABLE, Rev == 6 ? LGpio44r6 : LGpio44);
  SetPtr(PCD_LATE_TABLE_52, LTable52);
  SetVerbs(PCD_BOARD_VERB_TABLE, LVerb164);
  WAKE_PAD W = {0x100100, 9, 1, Rev == 6 ? 0x0103000Bu : 0x01060010u, Rev == 6 ? 0x01030009u : 0x0106000Cu,
                kMethodE0C, 0x1881, 4, 0x0C, TRUE};
  SetWakePad(PCD_WAKE_PAD_1, W);
  SetLateCallback(EmptyLateCallback);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardHook45(VOID *BoardContext) { return BoardHook44(BoardContext); }

EFI_STATUS EFIAPI BoardHook48(VOID *BoardContext) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  BoardHook44(BoardContext);
  SetVerbs(PCD_BOARD_VERB_TABLE, LVerb48a);
  SetVerbs(PCD_BOARD_VERB_TABLE_3, LVerb48b);
  return EFI_SUCCESS;
}

// The late dispatcher leaves the list in place.
EFI_STATUS EFIAPI RunBoardHooks(VOID *BoardContext) { return WalkBoardHookList(BoardContext, FALSE); }

EFI_STATUS EFIAPI BoardHooksLateEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  static CONST BOARD_HOOK_SET Hooks = {ConfigureBoardLate, BoardHook04, BoardHook14, BoardHook05, BoardHook0B,
                                       BoardHook1B,        BoardHook0C, BoardHook44, BoardHook45, BoardHook48};
  RegisterBoardHookTables(&Hooks, 1);
  // Only the low half is tested; the high half of the address is 0.
  if ((LibPcdGet64(PCD_LATE_BOARD_HOOK_DISPATCHER) & 0xFFFFFFFFu) == 0) {
    BoardPcdSet64(PCD_LATE_BOARD_HOOK_DISPATCHER, PtrToAddr32(reinterpret_cast<CONST VOID *>(RunBoardHooks)));
  }
  return EFI_SUCCESS;
}
