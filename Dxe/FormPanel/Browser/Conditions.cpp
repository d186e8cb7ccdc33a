/** @file
  How a statement behaves on its page: its hidden and grayed bits, set from
  the SUPPRESS_IF and GRAY_OUT_IF conditions of its form; the platform's
  statement filters, which may hide, gray or lock any statement; and the
  question callback of the form set's driver, after which the browser
  follows a change of the platform language.

  Conditions nest: each governs the statements up to its own end marker,
  and a statement is hidden (grayed) while any SUPPRESS_IF (GRAY_OUT_IF)
  around it holds.
**/
#include "FormBrowser.h"

#include <Guid/GlobalVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

// Create copies a condition's opcodes into a CONDITION_STATEMENT, and evaluating any one condition
// recomputes the hidden and grayed bits of its whole form. GetStatementState later reads those
// bits and lets the loaded filters tighten them. The filter table and the evaluation stack are
// file-wide state, built on first use.
STATEMENT_CLASS mConditionClass = {CreateConditionStatement, DestroyConditionStatement, nullptr,
                                   EvaluateCondition,        EvaluateCondition,         EvaluateCondition,
                                   EvaluateCondition,        nullptr,                   nullptr};

namespace {

constexpr UINT32 kConditionStackSize = 255;
// With one push at most per opcode, 101 opcodes starting from slot 7 reach slot 108 at the
// highest, well inside the 255-byte stack.
constexpr UINT32 kMaxExpressionOpcodes = 101;
// Evaluation starts above seven zero slots, so an operator short of operands reads FALSE for them.
// Seven ANDs with no comparison before them take Second from 6 to -1, and an eighth ends the
// evaluation.
constexpr INT32 kStackFirstTop = 7;
constexpr UINT32 kEqIdValMinLength = 6;

STATEMENT_FILTER_PROTOCOL **mFilters;
UINTN mFilterCount;
// Records that a lookup was tried, even one that found nothing, so GetStatementState does not
// search the handle database for every statement.
BOOLEAN mFiltersLoaded;
// Allocated by the first evaluation, then kept and shared by all later ones, so ConditionHolds
// must not be entered again while it runs.
UINT8 *mConditionStack;

// The range is 0x12 to 0x17: EQ_ID_VAL, EQ_ID_ID, EQ_ID_VAL_LIST, AND, OR and NOT. The first
// opcode outside it ends a condition's expression.
BOOLEAN IsExpressionOpcode(UINT8 Opcode) { return Opcode >= EFI_IFR_EQ_ID_VAL_OP && Opcode <= EFI_IFR_NOT_OP; }

BOOLEAN IsCondition(STATEMENT *Statement) {
  return Statement->Opcode == EFI_IFR_SUPPRESS_IF_OP || Statement->Opcode == EFI_IFR_GRAY_OUT_IF_OP;
}

// The expression's value over the current question values. An expression
// that would take the stack below its bottom or past its top is FALSE.
BOOLEAN ConditionHolds(CONDITION_STATEMENT *Condition) {
  if (mConditionStack == nullptr) {
    mConditionStack = static_cast<UINT8 *>(AllocatePool(kConditionStackSize));
    if (mConditionStack == nullptr) {
      return FALSE;
    }
  }
  // Clearing the stack keeps results of the previous condition from being read as operands of this
  // one.
  ZeroMem(mConditionStack, kConditionStackSize);
  INT32 Top = kStackFirstTop;
  INT32 Second = kStackFirstTop - 1;
  UINT8 *Expression = Condition->Expression;
  if (Expression == nullptr || Condition->ExpressionLength < 2) {
    return FALSE;
  }
  FORMSET_RECORD *FormSet = Condition->Base.Form != nullptr ? Condition->Base.Form->FormSet : nullptr;
  // The copy begins with the condition opcode itself, so the walk starts behind it. For (EQ a) (EQ
  // b) OR the comparisons fill slots 8 and 9, OR stores its result in 8, and Top ends there.
  for (UINT32 Pos = IFR_LENGTH(Expression); Pos + 2 <= Condition->ExpressionLength;) {
    UINT8 *Opcode = Expression + Pos;
    UINT8 Length = IFR_LENGTH(Opcode);
    // A malformed length stops the walk instead of failing it; whatever is on top by then decides
    // the result. A length below 2 could otherwise keep Pos from advancing.
    if (Length < 2 || Pos + Length > Condition->ExpressionLength) {
      break;
    }
    switch (Opcode[0]) {
      case EFI_IFR_NOT_OP:
        mConditionStack[Top] = !mConditionStack[Top];
        break;
      case EFI_IFR_AND_OP:
      case EFI_IFR_OR_OP:
        if (Second < 0) {
          return FALSE;
        }
        mConditionStack[Second] = Opcode[0] == EFI_IFR_AND_OP ? (mConditionStack[Top] && mConditionStack[Second])
                                                              : (mConditionStack[Top] || mConditionStack[Second]);
        --Top;
        --Second;
        break;
      case EFI_IFR_EQ_ID_VAL_OP: {
        if (Top + 1 >= (INT32)kConditionStackSize) {
          return FALSE;
        }
        ++Top;
        ++Second;
        BOOLEAN Equal = FALSE;
        // Six bytes are the two-byte header, the question id at offset 2 and the value at offset
        // 4. A shorter opcode still pushes its slot, as FALSE. A question that is not listed reads
        // as 0 and so equals a compare value of 0.
        if (Length >= kEqIdValMinLength) {
          Equal = ReadQuestionValue(FormSet, IfrRead16(Opcode, 2)) == IfrRead16(Opcode, 4);
        }
        mConditionStack[Top] = Equal ? 1 : 0;
        break;
      }
      default:
        break;  // EQ_ID_ID and EQ_ID_VAL_LIST are not evaluated
    }
    Pos += Length;
  }
  return Top >= 0 && mConditionStack[Top] != 0;
}

// Sets the hidden and grayed bits of every statement of Form from the
// conditions around it.
VOID ApplyFormConditions(FORM_RECORD *Form) {
  if (Form == nullptr || Form->Statements == nullptr || Form->StatementCount == 0) {
    return;
  }
  // One entry per open condition: bit 0 suppress, bit 1 gray, bit 7 holds.
  UINT8 *Open = static_cast<UINT8 *>(AllocatePool(Form->StatementCount));
  if (Open == nullptr) {
    return;
  }
  UINT32 Depth = 0;
  // These are counts rather than flags because conditions of one kind nest: with two holding
  // SUPPRESS_IFs, closing the inner one goes from 2 to 1 and the statements after it stay hidden.
  UINT32 Suppressing = 0;
  UINT32 Graying = 0;
  for (UINT32 K = 0; K < Form->StatementCount; ++K) {
    STATEMENT *Statement = Form->Statements[K];
    // The bits are set before the statement's own opcode is looked at, so a condition is marked by
    // those around it and not by itself.
    Statement->Flags = (UINT8)(Statement->Flags & ~(STATEMENT_FLAG_SUPPRESSED | STATEMENT_FLAG_GRAYED));
    if (Suppressing != 0) {
      Statement->Flags |= STATEMENT_FLAG_SUPPRESSED;
    }
    if (Graying != 0) {
      Statement->Flags |= STATEMENT_FLAG_GRAYED;
    }
    if (Statement->Opcode == STREAM_CONDITION_END) {
      if (Depth != 0) {
        // The result stored at opening decides what is taken back, which keeps the counts balanced
        // without a second evaluation. An end marker with nothing open is ignored.
        UINT8 Closed = Open[--Depth];
        if ((Closed & 0x80) != 0) {
          Suppressing -= (Closed & 1) != 0 ? 1 : 0;
          Graying -= (Closed & 2) != 0 ? 1 : 0;
        }
      }
    } else if (IsCondition(Statement)) {
      BOOLEAN Holds = ConditionHolds(reinterpret_cast<CONDITION_STATEMENT *>(Statement));
      UINT8 Kind = Statement->Opcode == EFI_IFR_SUPPRESS_IF_OP ? 1 : 2;
      Open[Depth++] = (UINT8)(Kind | (Holds ? 0x80 : 0));
      if (Holds) {
        Suppressing += Kind == 1 ? 1 : 0;
        Graying += Kind == 2 ? 1 : 0;
      }
    }
  }
  FreePool(Open);
}

}  // namespace

VOID ResetStatementFilters(VOID) {
  // Only the table is freed; the protocol interfaces belong to the drivers that installed them.
  if (mFilters != nullptr) {
    FreePool(mFilters);
  }
  mFilters = nullptr;
  mFilterCount = 0;
  mFiltersLoaded = FALSE;
}

VOID LoadStatementFilters(VOID) {
  if (mFilters != nullptr) {
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gStatementFilterProtocolGuid, nullptr, &Count, &Handles))) {
    return;
  }
  mFilters = static_cast<STATEMENT_FILTER_PROTOCOL **>(AllocateZeroPool(Count * sizeof(STATEMENT_FILTER_PROTOCOL *)));
  if (mFilters != nullptr) {
    for (UINTN K = 0; K < Count; ++K) {
      VOID *Interface = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[K], &gStatementFilterProtocolGuid, &Interface)) &&
          Interface != nullptr) {
        // Handles that yield no interface are left out, so the table is dense and mFilterCount may
        // be smaller than Count.
        mFilters[mFilterCount++] = static_cast<STATEMENT_FILTER_PROTOCOL *>(Interface);
      }
    }
  }
  FreePool(Handles);
}

EFI_STATUS GetStatementState(STATEMENT *Statement, STATEMENT_STATE *State) {
  if (State == nullptr || Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  State->Hidden = (Statement->Flags & STATEMENT_FLAG_SUPPRESSED) != 0;
  State->Grayed = (Statement->Flags & STATEMENT_FLAG_GRAYED) != 0;
  State->Selectable = STATEMENT_IS_SELECTABLE(Statement);
  if (!mFiltersLoaded) {
    mFiltersLoaded = TRUE;
    LoadStatementFilters();
  }
  for (UINTN K = 0; K < mFilterCount; ++K) {
    // Each filter gets a copy holding the results so far, so one that changes nothing has no
    // effect. Verdicts can only add hiding or graying and remove selectability; no filter can undo
    // an earlier one.
    STATEMENT_STATE Verdict = *State;
    if (mFilters[K]->Check == nullptr ||
        EFI_ERROR(mFilters[K]->Check(Statement->Opcode, Statement, GetStatementInfo, &Verdict))) {
      continue;
    }
    State->Hidden = State->Hidden || Verdict.Hidden;
    State->Grayed = State->Grayed || Verdict.Grayed;
    State->Selectable = State->Selectable && Verdict.Selectable && !State->Hidden && !State->Grayed;
  }
  return EFI_SUCCESS;
}

BOOLEAN IsStatementSelectable(STATEMENT *Statement) {
  STATEMENT_STATE State;
  if (Statement == nullptr || EFI_ERROR(GetStatementState(Statement, &State))) {
    return FALSE;
  }
  return State.Selectable;
}

// Filters receive this function along with an opaque record and use it to query the statement. The
// prompt, store name and GUID are filled in even when Describe fails; the form fields only when it
// succeeds.
EFI_STATUS EFIAPI GetStatementInfo(VOID *Record, STATEMENT_INFO *Info) {
  STATEMENT *Statement = static_cast<STATEMENT *>(Record);
  if (Statement == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem(Info, sizeof(*Info));
  STATEMENT_CLASS *Class = ClassOf(Statement->Opcode);
  if (Class == nullptr || Class->Describe == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 PromptId = 0;
  CHAR16 *Name = nullptr;
  EFI_GUID Guid = {};
  EFI_STATUS Status = Class->Describe(Statement, &PromptId, &Name, &Guid);
  Info->PromptId = PromptId;
  Info->VarStoreName = Name;
  CopyMem(&Info->VarStoreGuid, &Guid, sizeof(Guid));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Statement->Form != nullptr) {
    Info->FormInfoWord = Statement->Form->FormInfoWord;
    if (Statement->Form->FormSet != nullptr) {
      Info->FormSetTitleId = Statement->Form->FormSet->Title.StringId;
      Info->HiiHandle = Statement->Form->FormSet->HiiHandle;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateConditionStatement(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  Opcode[1] &= 0x7F;  // the stream's end marker closes it, not an END
  CONDITION_STATEMENT *Condition = static_cast<CONDITION_STATEMENT *>(AllocateZeroPool(sizeof(CONDITION_STATEMENT)));
  if (Condition == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Condition->Base.Opcode = Opcode[0];
  UINT32 Length = IFR_LENGTH(Opcode);
  UINT8 *Next = Opcode + Length;
  // The form's last byte, 0x0B, is no expression opcode, so the walk stops there before reading a
  // length. A 2-byte condition followed by a 6-byte EQ_ID_VAL and a 2-byte NOT gives a Length of
  // 10.
  for (UINT32 Count = 0; Count < kMaxExpressionOpcodes && IsExpressionOpcode(Next[0]) && IFR_LENGTH(Next) >= 2;
       ++Count) {
    Length += IFR_LENGTH(Next);
    Next += IFR_LENGTH(Next);
  }
  Condition->Expression = static_cast<UINT8 *>(AllocateCopyPool(Length, Opcode));
  if (Condition->Expression == nullptr) {
    FreePool(Condition);
    return EFI_OUT_OF_RESOURCES;
  }
  Condition->ExpressionLength = Length;
  *Statement = &Condition->Base;
  return EFI_SUCCESS;
}

EFI_STATUS DestroyConditionStatement(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast relies on Base being the first member of CONDITION_STATEMENT.
  CONDITION_STATEMENT *Condition = reinterpret_cast<CONDITION_STATEMENT *>(Statement);
  if (Condition->Expression != nullptr) {
    FreePool(Condition->Expression);
  }
  Condition->Expression = nullptr;
  Condition->ExpressionLength = 0;
  FreePool(Condition);
  return EFI_SUCCESS;
}

EFI_STATUS EvaluateCondition(STATEMENT *Statement) {
  if (Statement != nullptr) {
    // The whole form is redone because nested conditions act together on the statements they
    // share.
    ApplyFormConditions(Statement->Form);
  }
  return EFI_SUCCESS;
}

EFI_STATUS InvokeQuestionCallback(FORMSET_RECORD *FormSet, UINT16 QuestionId, EFI_IFR_TYPE_VALUE *Value) {
  if (FormSet == nullptr || FormSet->ConfigAccess == nullptr || FormSet->ConfigAccess->Callback == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID *Before = nullptr;
  UINTN BeforeSize = 0;
  // The language is read before and after the callback, since the driver may set the variable
  // itself.
  GetEfiGlobalVariable2(u"PlatformLang", &Before, &BeforeSize);
  // Drivers write their request through this pointer; none is acted on.
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = FormSet->ConfigAccess->Callback(FormSet->ConfigAccess, EFI_BROWSER_ACTION_CHANGING, QuestionId,
                                                      EFI_IFR_TYPE_NUM_SIZE_8, Value, &Request);
  VOID *After = nullptr;
  UINTN AfterSize = 0;
  GetEfiGlobalVariable2(u"PlatformLang", &After, &AfterSize);
  // A variable that appeared or vanished counts as a change. CompareMem is reached only when both
  // values exist and have equal sizes.
  BOOLEAN Changed = (Before == nullptr) != (After == nullptr) ||
                    (Before != nullptr && (BeforeSize != AfterSize || CompareMem(Before, After, AfterSize) != 0));
  if (Changed) {
    LoadUiStrings();
    // Titles are read again before the tab bar is drawn, so it can show them in the new language.
    for (UINT16 K = 0; K < mTabCount && mTabFormsets != nullptr; ++K) {
      RefreshTextLabel(mTabFormsets[K]->HiiHandle, &mTabFormsets[K]->Title, nullptr);
    }
    if (!IsTextFrontEnd() && mScreen != nullptr) {
      BuildTabPictures();
      DrawHelpStrip();
    }
    FORMSET_RECORD *Current = mNav.Form != nullptr ? mNav.Form->FormSet : nullptr;
    DrawTabBar(Current, nullptr);
  }
  // Signalled after every callback made, whether or not it succeeded or the language changed.
  SignalNamedEvent(&gSetupCallbackDoneEventGuid);
  if (Before != nullptr) {
    FreePool(Before);
  }
  if (After != nullptr) {
    FreePool(After);
  }
  return Status;
}

EFI_STATUS FormsetCallbackEntry(FORMSET_RECORD *FormSet, UINT16 QuestionId) {
  // For callers without a value to pass: the driver gets a zeroed one.
  EFI_IFR_TYPE_VALUE Value;
  ZeroMem(&Value, sizeof(Value));
  return InvokeQuestionCallback(FormSet, QuestionId, &Value);
}
