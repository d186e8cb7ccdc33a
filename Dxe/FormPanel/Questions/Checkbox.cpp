/** @file
  CHECKBOX: the prompt framed by the empty or ticked box, six looks built
  once (three looks of each value), and a toggle of the one-byte value that
  switches between them without rendering text again.
**/
#include "Questions.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// Turns a checkbox opcode into a record whose Value pointer leads straight to the stored byte, so
// the tick is worked out from that byte and never kept separately. Rendering fills the record's
// six looks, three for each value, and PointLooks then clones the three that match the current
// value into the base statement, with CurrentSet remembering which value they show. A toggle flips
// the byte and runs only that last step, so it has pictures to switch only after a render. The
// text front end skips the pictures and rewrites one character in the statement's line.
constexpr UINT32 kLookTop = 5;
constexpr UINT32 kLookLeft = 4;
constexpr UINT32 kLookExtra = 10;
constexpr UINT32 kTextBoxColumn = TEXT_VALUE_COLUMN;

// The cast holds only for statements that CreateCheckbox made, since it hands out the record's
// Base, and only while Base stays the record's first member.
CHECKBOX_STATEMENT *AsCheckbox(STATEMENT *Statement) { return reinterpret_cast<CHECKBOX_STATEMENT *>(Statement); }

// Any nonzero byte counts as ticked, so a stored 5 shows the same as a 1.
BOOLEAN IsChecked(CHECKBOX_STATEMENT *Box) { return Box->Value != nullptr && *Box->Value != 0; }

VOID FreeSixLooks(CHECKBOX_STATEMENT *Box) {
  BLT_IMAGE *Six[] = {&Box->UncheckedNormal, &Box->CheckedNormal,  &Box->UncheckedFocus,
                      &Box->CheckedFocus,    &Box->UncheckedHover, &Box->CheckedHover};
  for (BLT_IMAGE *Look : Six) {
    FreeImage(Look);
  }
}

// The statement's three looks are copies of the value's set: whoever frees a
// look (a language change, a layout) never frees the set itself.
EFI_STATUS PointLooks(CHECKBOX_STATEMENT *Box) {
  BOOLEAN Checked = IsChecked(Box);
  UINT32 Set = Checked ? CHECKBOX_SET_CHECKED : CHECKBOX_SET_UNCHECKED;
  // The clones are kept only if they show the same value and are still there; a freed Bitmap
  // forces new clones even when the value did not change.
  if (Set == Box->CurrentSet && Box->Base.Bitmap.Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  // The gray picture goes with the old value's looks, so it cannot outlast a switch.
  FreeImage(&Box->Base.GrayBitmap);
  EFI_STATUS Status = CloneImage(&Box->Base.Bitmap, Checked ? &Box->CheckedNormal : &Box->UncheckedNormal);
  if (!EFI_ERROR(Status)) {
    Status = CloneImage(&Box->Base.FocusBitmap, Checked ? &Box->CheckedFocus : &Box->UncheckedFocus);
  }
  if (!EFI_ERROR(Status)) {
    Status = CloneImage(&Box->Base.HoverBitmap, Checked ? &Box->CheckedHover : &Box->UncheckedHover);
  }
  // After a failed clone the set counts as none, so the next call tries again instead of taking a
  // half-filled trio for finished.
  Box->CurrentSet = EFI_ERROR(Status) ? CHECKBOX_SET_NONE : Set;
  return Status;
}

// Overwrites just the middle of the "[ ]" that the render put at the value column, one column to
// the right of the bracket. A statement without a text line is left alone.
VOID PutTextBox(CHECKBOX_STATEMENT *Box) {
  if (Box->Base.TextLine != nullptr) {
    Box->Base.TextLine[kTextBoxColumn + 1] = IsChecked(Box) ? u'X' : u' ';
  }
}

EFI_STATUS CreateCheckbox(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  // An opcode too short for the fields read below yields success with a null statement, so the
  // caller has to test the pointer as well as the status.
  if (IFR_LENGTH(Opcode) < QUESTION_MIN_LENGTH) {
    return EFI_SUCCESS;
  }
  UINT16 VarStoreId = IfrRead16(Opcode, 8);
  UINT8 *Value = QuestionValuePointer(VarStoreId, IfrRead16(Opcode, 10), 1);
  if (Value == nullptr) {
    return EFI_SUCCESS;  // nowhere to keep the value: the question is not shown
  }
  CHECKBOX_STATEMENT *Box = static_cast<CHECKBOX_STATEMENT *>(AllocateZeroPool(sizeof(CHECKBOX_STATEMENT)));
  if (Box == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Box->Base.Opcode = Opcode[0];
  Box->Base.Flags = STATEMENT_FLAG_QUESTION;
  Box->Prompt.StringId = IfrRead16(Opcode, 2);
  Box->HelpId = IfrRead16(Opcode, 4);
  Box->QuestionId = IfrRead16(Opcode, 6);
  Box->VarStoreId = VarStoreId;
  Box->Value = Value;
  // Flags follow the 12 bytes of opcode header, prompt, help, question id, store id and store
  // offset read above; the callback bit is kept as 1 or 0 for the toggle.
  Box->HasCallback = (Opcode[12] & EFI_IFR_FLAG_CALLBACK) != 0 ? 1 : 0;
  *Statement = &Box->Base;
  return EFI_SUCCESS;
}

EFI_STATUS RenderCheckbox(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHECKBOX_STATEMENT *Box = AsCheckbox(Statement);
  EFI_HII_HANDLE Package = StatementPackage(Statement);
  EFI_STATUS Status = RefreshTextLabel(Package, &Box->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RefreshStatementHelp(Package, Box);
  if (IsTextFrontEnd()) {
    // The line is always laid out with an empty box and then marked from the value, so a later
    // toggle has to touch only that one character.
    Status = PutStatementLines(Statement, Box->Prompt.Text, u"[ ]");
    if (!EFI_ERROR(Status)) {
      PutTextBox(Box);
    }
    return Status;
  }
  // Pictures are rebuilt when the base look was freed or the sets were never finished; otherwise
  // the call falls through to PointLooks, which picks up a value changed elsewhere.
  if (Statement->Bitmap.Pixels == nullptr || Box->CheckedNormal.Pixels == nullptr) {
    FreeSixLooks(Box);
    FreeStatementLooks(Statement);
    Box->CurrentSet = CHECKBOX_SET_NONE;
    struct {
      UINT32 Look;
      BLT_IMAGE *Unchecked;
      BLT_IMAGE *Checked;
    } Builds[3] = {{LOOK_NORMAL, &Box->UncheckedNormal, &Box->CheckedNormal},
                   {LOOK_FOCUS, &Box->UncheckedFocus, &Box->CheckedFocus},
                   {LOOK_HOVER, &Box->UncheckedHover, &Box->CheckedHover}};
    FRAME_PIECES *Off = mScreen != nullptr ? &mScreen->FrameSets[FRAME_SET_CHECK_OFF] : nullptr;
    FRAME_PIECES *On = mScreen != nullptr ? &mScreen->FrameSets[FRAME_SET_CHECK_ON] : nullptr;
    for (auto &B : Builds) {
      CONST COLOR_PAIR *Pair = StatementColor(B.Look);
      UINT32 Foreground = Pair->Foreground;
      UINT32 Background = Pair->Background;
      // Both values are drawn from the one Prompt label, which each build renders anew with its
      // own frame and colors; the result is copied into the look before the next build replaces
      // it.
      Status = BuildCheckboxLook(B.Unchecked, &Box->Prompt, &Background, &Foreground, Off);
      if (!EFI_ERROR(Status)) {
        Status = BuildCheckboxLook(B.Checked, &Box->Prompt, &Background, &Foreground, On);
      }
      if (EFI_ERROR(Status)) {
        // All six go, not just the failed one. CheckedNormal is then empty, which makes the next
        // render start over.
        FreeSixLooks(Box);
        return Status;
      }
    }
    // The question's hits cover the whole look, so they are laid down before the help marker adds
    // its own. CheckedNormal can stand for all six because every look has the same width and comes
    // from the same prompt.
    UINT32 Id = QuestionHitId(Statement, &Box->HitId);
    FillQuestionHits(Statement, Box->CheckedNormal.Height, Box->CheckedNormal.Width, 0, Box->CheckedNormal.Height,
                     HIT_WORD(Id, QUESTION_HIT_WORD));
    for (auto &B : Builds) {
      UINT32 Background = StatementColor(B.Look)->Background;
      BLT_IMAGE *Marker = mScreen != nullptr ? &mScreen->Markers[B.Look == LOOK_NORMAL ? 0 : 1] : nullptr;
      DrawHelpMarker(B.Unchecked, Box->HelpText, &Background, Marker, nullptr, 0, nullptr, nullptr);
      // Just one of the six calls passes the statement, the hit word and the places for the
      // marker's position, since the looks share one hit mask and one marker position.
      if (B.Look == LOOK_NORMAL) {
        DrawHelpMarker(B.Checked, Box->HelpText, &Background, Marker, Statement,
                       Id != 0 ? HIT_WORD(Id, QUESTION_HELP_HIT_WORD) : 0, &Box->MarkerColumn, &Box->MarkerRow);
      } else {
        DrawHelpMarker(B.Checked, Box->HelpText, &Background, Marker, nullptr, 0, nullptr, nullptr);
      }
    }
  }
  return PointLooks(Box);
}

EFI_STATUS DestroyCheckbox(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHECKBOX_STATEMENT *Box = AsCheckbox(Statement);
  // The sets are reached through the record, so they are freed before the record itself is given
  // up.
  FreeSixLooks(Box);
  return FreeQuestionRecord(Statement, &Box->Prompt, &Box->HelpText);
}

EFI_STATUS CheckboxNoOp(STATEMENT *Statement) {
  (void)Statement;
  return EFI_SUCCESS;
}

EFI_STATUS DescribeCheckbox(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHECKBOX_STATEMENT *Box = AsCheckbox(Statement);
  return DescribeQuestion(Box->Prompt.StringId, Box->VarStoreId, PromptId, VarStoreName, VarStoreGuid);
}

}  // namespace

// The two no-op slots are where the DATE and TIME tables have their hover and focus renderers;
// here RenderCheckbox already provides all three looks in one call.
STATEMENT_CLASS mCheckboxClass = {CreateCheckbox, DestroyCheckbox, nullptr,         RenderCheckbox,  CheckboxNoOp,
                                  CheckboxNoOp,   ToggleCheckbox, ShowRecordHelp<CHECKBOX_STATEMENT>, DescribeCheckbox};

EFI_STATUS BuildCheckboxLook(BLT_IMAGE *Look, STRING_IMAGE *Prompt, UINT32 *Background, UINT32 *Foreground,
                             FRAME_PIECES *FrameSet) {
  if (Look == nullptr || Prompt == nullptr || Background == nullptr || Foreground == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = RenderStringImage(Prompt, Foreground, Background, FrameSet, TRUE, TEXT_FACTOR_BODY);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreeImage(Look);
  // The extra 10 rows leave 5 above and 5 below the prompt: a prompt 20 rows high gives a look of
  // 30 rows, with the prompt on rows 5 to 24.
  Status = CreateImage(Look, Prompt->Image.Height + kLookExtra, QuestionAreaWidth(), COLOR_CLEAR);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyImage(Look, &Prompt->Image, kLookTop, kLookLeft);
  // With a background of 0 the look keeps its clear surroundings. Otherwise the look is blended
  // over a filled picture of the same size, which then takes its place; Filled's pixels pass to
  // Look and must not be freed here.
  if (*Background != 0) {
    BLT_IMAGE Filled;
    Status = CreateImage(&Filled, Look->Height, Look->Width, *Background);
    if (EFI_ERROR(Status)) {
      FreeImage(Look);
      return Status;
    }
    AlphaBlit(&Filled, Look, 0, 0);
    FreeImage(Look);
    *Look = Filled;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ToggleCheckbox(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHECKBOX_STATEMENT *Box = AsCheckbox(Statement);
  *Box->Value = *Box->Value == 0 ? 1 : 0;
  // The callback runs after the byte has changed and before anything is redrawn, so it sees the
  // new value, and a value it sets itself is the one that gets shown.
  if (Box->HasCallback == 1 && Statement->Form != nullptr) {
    FormsetCallbackEntry(Statement->Form->FormSet, Box->QuestionId);
  }
  if (IsTextFrontEnd()) {
    PutTextBox(Box);
    return EFI_SUCCESS;
  }
  // Without built sets there is nothing to switch; the first render will take its looks from the
  // new value.
  if (Box->CheckedNormal.Pixels != nullptr) {
    PointLooks(Box);
    ShowQuestionFocus(Statement);
  }
  return EFI_SUCCESS;
}
