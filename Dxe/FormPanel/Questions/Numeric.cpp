/** @file
  NUMERIC: a one- or two-byte value in the value column (on a second line
  under a wide prompt), changed in a modal step editor within the IFR
  limits. A wider numeric makes no statement: the browser keeps its entry
  for the conditions, but shows nothing it could not store back whole.
**/
#include "Questions.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// IFR NUMERIC: flags at 13, then Minimum, Maximum and Step in the width the flags give.
constexpr UINT32 kNumericFlags = 13;
constexpr UINT32 kNumericData = 14;
// Used both to draw the value in RenderNumeric and to place the arrows in DrawNumericEditor, which
// keeps the arrows beside the value.
constexpr UINT32 kValueColumnPercent = 40;
constexpr UINT32 kSecondLineRow = 26;
constexpr UINT32 kSecondLineColumn = 40;
constexpr UINT32 kArrowRow = 5;
constexpr UINT32 kArrowGap = 5;
constexpr UINT32 kCancelOffset = 50;
constexpr UINT32 kAcceptGap = 3;
// Room for the five digits of 65535 and the terminator, with some to spare.
constexpr UINTN kValueChars = 8;

NUMERIC_STATEMENT *AsNumeric(STATEMENT *Statement) { return reinterpret_cast<NUMERIC_STATEMENT *>(Statement); }

// The value is read from its storage each time, low byte first, so bytes 0x34 0x12 give 0x1234.
// Going byte by byte means the storage need not be aligned.
UINT16 ReadValue(NUMERIC_STATEMENT *Numeric) {
  return Numeric->ValueWidth == 1 ? Numeric->Value[0] : (UINT16)(Numeric->Value[0] | (Numeric->Value[1] << 8));
}

// For a one-byte question the next byte is not part of the value, so it must stay untouched.
VOID WriteValue(NUMERIC_STATEMENT *Numeric, UINT16 Value) {
  Numeric->Value[0] = (UINT8)Value;
  if (Numeric->ValueWidth == 2) {
    Numeric->Value[1] = (UINT8)(Value >> 8);
  }
}

// The width is known only once the prompt has been rendered, so RenderPromptForLook has to come
// first.
BOOLEAN IsWide(STRING_IMAGE *Prompt) { return Prompt->Image.Width > QUESTION_WIDE_PROMPT; }

// EFI_SUCCESS with *Statement still null means that the opcode is valid input but gets no line on
// the form. Errors are kept for bad arguments and lack of memory.
EFI_STATUS CreateNumeric(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  // The flags byte at offset 13 may be read only if the opcode is at least 14 bytes long.
  if (IFR_LENGTH(Opcode) <= kNumericFlags) {
    return EFI_SUCCESS;
  }
  UINT8 Size = Opcode[kNumericFlags] & EFI_IFR_NUMERIC_SIZE;
  UINT8 Width = Size == EFI_IFR_NUMERIC_SIZE_1 ? 1 : Size == EFI_IFR_NUMERIC_SIZE_2 ? 2 : 0;
  // Minimum, Maximum and Step each take Width bytes, so a one-byte numeric needs 17 bytes and a
  // two-byte one 20. Every later read from Opcode relies on this check.
  if (Width == 0 || IFR_LENGTH(Opcode) < kNumericData + 3u * Width) {
    return EFI_SUCCESS;  // a wider numeric (or a cut one) is not shown
  }
  UINT16 VarStoreId = IfrRead16(Opcode, 8);
  UINT8 *Value = QuestionValuePointer(VarStoreId, IfrRead16(Opcode, 10), Width);
  if (Value == nullptr) {
    return EFI_SUCCESS;
  }
  NUMERIC_STATEMENT *Numeric = static_cast<NUMERIC_STATEMENT *>(AllocateZeroPool(sizeof(NUMERIC_STATEMENT)));
  if (Numeric == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Numeric->Base.Opcode = Opcode[0];
  Numeric->Base.Flags = STATEMENT_FLAG_QUESTION;
  Numeric->Prompt.StringId = IfrRead16(Opcode, 2);
  Numeric->QuestionId = IfrRead16(Opcode, 6);
  Numeric->VarStoreId = VarStoreId;
  // The statement holds a pointer and not a copy: each step of an edit is written through it at
  // once, which is why the editors remember the old value for Esc.
  Numeric->Value = Value;
  Numeric->ValueWidth = Width;
  Numeric->LastValue = NUMERIC_NO_VALUE;
  Numeric->HasCallback = (Opcode[12] & EFI_IFR_FLAG_CALLBACK) != 0 ? 1 : 0;
  // The three limits are packed in the value's own width: offsets 14, 15 and 16 for one byte, 14,
  // 16 and 18 for two.
  if (Width == 1) {
    Numeric->Minimum = Opcode[kNumericData];
    Numeric->Maximum = Opcode[kNumericData + 1];
    Numeric->Step = Opcode[kNumericData + 2];
  } else {
    Numeric->Minimum = IfrRead16(Opcode, kNumericData);
    Numeric->Maximum = IfrRead16(Opcode, kNumericData + 2);
    Numeric->Step = IfrRead16(Opcode, kNumericData + 4);
  }
  *Statement = &Numeric->Base;
  return EFI_SUCCESS;
}

EFI_STATUS RenderNumericNormal(STATEMENT *Statement) { return RenderNumeric(Statement, LOOK_NORMAL); }
EFI_STATUS RenderNumericFocus(STATEMENT *Statement) { return RenderNumeric(Statement, LOOK_FOCUS); }
EFI_STATUS RenderNumericHover(STATEMENT *Statement) { return RenderNumeric(Statement, LOOK_HOVER); }

EFI_STATUS DescribeNumeric(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NUMERIC_STATEMENT *Numeric = AsNumeric(Statement);
  return DescribeQuestion(Numeric->Prompt.StringId, Numeric->VarStoreId, PromptId, VarStoreName, VarStoreGuid);
}

// Reached only through Enter, when the final value is already stored, so the callback finds the
// new value in place. A statement not attached to a form has no form set to call and is passed
// over.
VOID RunCallback(NUMERIC_STATEMENT *Numeric) {
  if (Numeric->HasCallback == 1 && Numeric->Base.Form != nullptr) {
    FormsetCallbackEntry(Numeric->Base.Form->FormSet, Numeric->QuestionId);
  }
}

// A key of either editor: a step (Redraw set), or TRUE when Enter or Esc ends the edit.
BOOLEAN NumericKey(NUMERIC_STATEMENT *Numeric, CONST EFI_INPUT_KEY *Key, UINT16 Kept, BOOLEAN *Redraw) {
  if (IsUpKey(Key) || IsDownKey(Key)) {
    // The step goes straight into the question's storage; nothing is left to save when Enter
    // comes.
    WriteValue(Numeric, StepNumeric(Numeric, ReadValue(Numeric), IsUpKey(Key)));
    *Redraw = TRUE;
    return FALSE;
  }
  if (Key->UnicodeChar == EDITOR_CHAR_ENTER) {
    RunCallback(Numeric);
    return TRUE;
  }
  if (Key->ScanCode == EDITOR_SCAN_ESC) {
    WriteValue(Numeric, Kept);  // no callback
    return TRUE;
  }
  return FALSE;
}

// Row 0 shows the prompt, row 1 the value and row 3 the hint. The prompt text is used as it
// stands, without a refresh here. If the screen cannot be saved, the edit does not start and the
// value is unchanged.
EFI_STATUS EditNumericText(NUMERIC_STATEMENT *Numeric) {
  TEXT_SCREEN_SAVE Save;
  EFI_STATUS Status = SaveTextScreen(&Save);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TextPut(0, 0, Numeric->Prompt.Text, TEXT_COLUMNS);
  CHAR16 *Hint = LoadUiString(UI_STRING_NUMERIC_HINT);
  TextPut(3, 0, Hint, TEXT_COLUMNS);
  // Taken before the first key, since the steps overwrite the stored value.
  UINT16 Kept = ReadValue(Numeric);
  BOOLEAN Redraw = TRUE;
  for (;;) {
    // Starts out true for the first paint; after that only a step sets it, so keys without effect
    // cause no repaint.
    if (Redraw) {
      CHAR16 Text[kValueChars];
      FormatNumericValue(ReadValue(Numeric), Numeric->Maximum, Text, kValueChars);
      TextScreenClearRow(mScreen, 1);
      TextPut(1, 0, Text, TEXT_COLUMNS);
      TextScreenPresent(mScreen);
      Redraw = FALSE;
    }
    EFI_INPUT_KEY Key = {};
    if (EditorPoll(nullptr, &Key, FALSE) == EditorInputKey && NumericKey(Numeric, &Key, Kept, &Redraw)) {
      break;
    }
  }
  if (Hint != nullptr) {
    FreePool(Hint);
  }
  RestoreTextScreen(&Save);
  return EFI_SUCCESS;
}

// Filled by DrawNumericEditor and read by the click test in EditNumericGraphics, so the clickable
// area follows the last drawing. Both arrows share one row.
struct NUMERIC_ARROWS {
  UINT32 Row, UpX, DownX;
};

// Rebuilds the whole screen on every call. The focus picture is rendered first because the step
// may have made it out of date, and because the rendered prompt width decides where the arrows go.
VOID DrawNumericEditor(NUMERIC_STATEMENT *Numeric, EDITOR_VIEW *View, CONST CHAR16 *Hint, NUMERIC_ARROWS *Arrows) {
  STATEMENT *Statement = &Numeric->Base;
  RenderNumeric(Statement, LOOK_FOCUS);
  BLT_IMAGE *Focus = &Statement->FocusBitmap;
  UINT32 L = QuestionScreenX();
  UINT32 Y = QuestionScreenY(Statement);
  // The clean background goes down first and wipes the previous value, buttons and arrows.
  CopyImage(&View->Canvas, &View->Background, 0, 0);
  CopyImage(&View->Canvas, Focus, Y, L);
  // The strip does not depend on the value, so it is built on the first pass and reused until the
  // view is freed.
  if (View->Hint[0].Pixels == nullptr) {
    BuildHintStrip(View, 0, Hint, Focus->Width);
  }
  UINT32 StripHeight = View->Hint[0].Height;
  // The strip goes under the question only if it ends above the bottom of the screen; otherwise
  // PlaceHintStrip is told to use the other side.
  BOOLEAN Below = (UINT64)Focus->Height + StripHeight + Y < SCREEN_HEIGHT;
  UINT32 StripRow = PlaceHintStrip(Below, Y + Focus->Height, StripHeight, Y);
  CopyImage(&View->Canvas, &View->Hint[0], StripRow, L);
  UINT32 CancelX = L + kCancelOffset + View->HintTextWidth[0];
  PlaceEditorButtons(View, StripRow, StripHeight, Below, CancelX,
                     CancelX + mScreen->CancelButton.Picture.Width + kAcceptGap);
  DrawEditorButtons(View);
  BLT_IMAGE *Up = &mScreen->UpArrow;
  BLT_IMAGE *Down = &mScreen->DownArrow;
  // Under a wide prompt the arrows stand at the left of the second line, before the value.
  // Otherwise they end just left of the value column: with a 600-pixel picture and 16-pixel arrows
  // the value is at L + 240, the span is 42, and the arrows start at L + 198 and L + 219.
  if (IsWide(&Numeric->Prompt)) {
    Arrows->Row = Y + QUESTION_SECOND_LINE;
    Arrows->UpX = L;
  } else {
    Arrows->Row = Y + kArrowRow;
    UINT32 ValueColumn = L + Focus->Width * kValueColumnPercent / 100;
    UINT32 Span = Up->Width + kArrowGap + Down->Width + kArrowGap;
    // Guards the unsigned subtraction when the arrows need more room than there is left of the
    // value.
    Arrows->UpX = ValueColumn > Span ? ValueColumn - Span : 0;
  }
  Arrows->DownX = Arrows->UpX + Up->Width + kArrowGap;
  AlphaBlit(&View->Canvas, Up, Arrows->Row, Arrows->UpX);
  AlphaBlit(&View->Canvas, Down, Arrows->Row, Arrows->DownX);
  PresentScreen(TRUE, View->Canvas.Pixels, 0, 0, 0, 0, View->Canvas.Width, View->Canvas.Height, 0);
}

// Clicks are turned into the keys they stand for, so mouse and keyboard share NumericKey and its
// rules for stepping, accepting and cancelling.
EFI_STATUS EditNumericGraphics(NUMERIC_STATEMENT *Numeric) {
  if (mScreen == nullptr) {
    return EFI_NOT_READY;
  }
  EDITOR_VIEW View = {};
  EFI_STATUS Status = BuildDimmedBackground(&View.Background);
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&View.Canvas, View.Background.Height, View.Background.Width, 0);
  }
  if (EFI_ERROR(Status)) {
    FreeEditorView(&View);
    return Status;
  }
  CHAR16 *Hint = LoadUiString(UI_STRING_NUMERIC_HINT);
  UINT16 Kept = ReadValue(Numeric);
  NUMERIC_ARROWS Arrows = {};
  BOOLEAN Redraw = TRUE;
  for (BOOLEAN Done = FALSE; !Done;) {
    if (Redraw) {
      DrawNumericEditor(Numeric, &View, Hint, &Arrows);
      Redraw = FALSE;
    }
    EFI_INPUT_KEY Key = {};
    EDITOR_INPUT Input = EditorPoll(&View.Canvas, &Key, TRUE);
    if (Input == EditorInputPointer) {
      // Overwriting Redraw loses nothing, as it was cleared by the drawing at the top of the loop.
      // NumericKey can still set it afterwards.
      Redraw = TrackEditorButtons(&View);
      if (mPointerEvent.LeftClick) {
        UINT64 X = mPointerEvent.X;
        UINT64 Yp = mPointerEvent.Y;
        UINT32 ArrowHeight = mScreen->UpArrow.Height;
        // One area spans both arrows, and the split is at DownX, so the gap counts as up: with UpX
        // = 300 and 16-pixel arrows, columns 300 to 320 step up and 321 to 336 step down.
        if (Yp >= Arrows.Row && Yp < (UINT64)Arrows.Row + ArrowHeight && X >= Arrows.UpX &&
            X < (UINT64)Arrows.DownX + mScreen->DownArrow.Width) {
          Key.UnicodeChar = 0;
          Key.ScanCode = X < Arrows.DownX ? EDITOR_SCAN_UP : EDITOR_SCAN_DOWN;
          Input = EditorInputKey;
        } else if (OverAccept(&View, X, Yp)) {
          Key = {0, EDITOR_CHAR_ENTER};
          Input = EditorInputKey;
        } else if (OverCancel(&View, X, Yp)) {
          Key = {EDITOR_SCAN_ESC, 0};
          Input = EditorInputKey;
        }
        mPointerEvent.LeftClick = FALSE;
      }
    }
    // NumericKey runs only for a real or translated key; a mere pointer move cannot end the edit.
    Done = Input == EditorInputKey && NumericKey(Numeric, &Key, Kept, &Redraw);
  }
  if (Hint != nullptr) {
    FreePool(Hint);
  }
  FreeEditorView(&View);
  // While editing, only the focus look was redrawn, and Esc may have put back an older value. Both
  // looks are brought up to date before the question is shown on the form again.
  RenderNumeric(&Numeric->Base, LOOK_NORMAL);
  RenderNumeric(&Numeric->Base, LOOK_FOCUS);
  ShowQuestionFocus(&Numeric->Base);
  return EFI_SUCCESS;
}

EFI_STATUS DestroyNumeric(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FreeQuestionRecord(Statement, &reinterpret_cast<NUMERIC_STATEMENT *>(Statement)->Prompt, nullptr);
}

}  // namespace

// The table takes its renderers in the order normal, hover, focus, which differs from their order
// of definition above.
STATEMENT_CLASS mNumericClass = {CreateNumeric,      DestroyNumeric, nullptr, RenderNumericNormal, RenderNumericHover,
                                 RenderNumericFocus, EditNumeric, nullptr, DescribeNumeric};

// The text is right-aligned and padded with spaces to a width taken from Maximum, so it keeps its
// length while stepping: 7 with a Maximum of 255 gives two spaces and 7. The width stops at four,
// but a longer value extends it, so 12345 is still written whole.
VOID FormatNumericValue(UINT16 Value, UINT16 Maximum, CHAR16 *Out, UINTN OutCount) {
  UINTN Places = Maximum < 100 ? 2 : Maximum < 1000 ? 3 : 4;
  CHAR16 Digits[6];
  UINTN Count = 0;
  // The digits come out lowest first. Testing at the end lets a value of 0 produce one digit.
  do {
    Digits[Count++] = (CHAR16)(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0 && Count < 5);
  UINTN Length = Count > Places ? Count : Places;
  if (OutCount == 0) {
    return;
  }
  // In a short buffer the leading digits are lost, not the last ones: 12345 in four characters,
  // terminator included, becomes 345.
  if (Length >= OutCount) {
    Length = OutCount - 1;
  }
  for (UINTN K = 0; K < Length; ++K) {
    UINTN FromRight = Length - 1 - K;
    Out[K] = FromRight < Count ? Digits[FromRight] : u' ';
  }
  Out[Length] = 0;
}

// A step that would pass a limit stops on it, so the value can leave its step pattern: with
// Maximum 10 and Step 4, 8 goes up to 10, and from there down to 6. Stepping up from above
// Maximum, or down from below Minimum, lands on that limit. A Step of 0 leaves a value within the
// limits as it is.
UINT16 StepNumeric(NUMERIC_STATEMENT *Numeric, UINT16 V, BOOLEAN Up) {
  if (Up) {
    if (V == Numeric->Maximum) {
      return V;
    }
    // In 32 bits: V + Step must not wrap past 0xFFFF into a small number.
    return (UINT32)V + Numeric->Step > Numeric->Maximum ? Numeric->Maximum : (UINT16)(V + Numeric->Step);
  }
  if (V == Numeric->Minimum) {
    return V;
  }
  // Signed arithmetic lets the difference go below zero: 3 - 5 is -2, which is under a Minimum of
  // 0, where an unsigned result would look large.
  return (INT32)V - (INT32)Numeric->Step < (INT32)Numeric->Minimum ? Numeric->Minimum : (UINT16)(V - Numeric->Step);
}

// The text front end prints its line anew on each call. In graphics the picture for each look is
// kept and drawn again only after it has been dropped, so repeated calls are cheap.
EFI_STATUS RenderNumeric(STATEMENT *Statement, UINT32 Look) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NUMERIC_STATEMENT *Numeric = AsNumeric(Statement);
  EFI_STATUS Status = RefreshTextLabel(StatementPackage(Statement), &Numeric->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT16 Value = ReadValue(Numeric);
  if (IsTextFrontEnd()) {
    CHAR16 Text[kValueChars + 2] = u"[";
    CHAR16 Digits[kValueChars];
    FormatNumericValue(Value, Numeric->Maximum, Digits, kValueChars);
    CHAR16 *First = Digits;
    while (*First == u' ') {
      ++First;  // the digits alone
    }
    StrCatS(Text, kValueChars + 2, First);
    StrCatS(Text, kValueChars + 2, u"]");
    return PutStatementLines(Statement, Numeric->Prompt.Text, Text);
  }
  // The kept pictures all show LastValue. Once the stored value differs, every look is dropped,
  // not just the one asked for, or another look would later show the old number.
  if (Value != Numeric->LastValue) {
    FreeStatementLooks(Statement);
    Numeric->LastValue = Value;
  }
  BLT_IMAGE *Target = LookPicture(Statement, Look);
  if (Target->Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  Status = RenderPromptForLook(&Numeric->Prompt, Look);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 Text[kValueChars];
  FormatNumericValue(Value, Numeric->Maximum, Text, kValueChars);
  STRING_IMAGE ValueLabel = {};
  // Text is a local array, so it has to be detached before ResetStringImage on the failure path as
  // well as at the end.
  ValueLabel.Text = Text;
  Status = RenderPromptForLook(&ValueLabel, Look);
  if (EFI_ERROR(Status)) {
    ValueLabel.Text = nullptr;
    ResetStringImage(&ValueLabel);
    return Status;
  }
  UINT32 Background = StatementColor(Look)->Background;
  TrimImageColumns(&ValueLabel.Image, &Background);
  BOOLEAN Wide = IsWide(&Numeric->Prompt);
  UINT32 PromptHeight = Numeric->Prompt.Image.Height;
  UINT32 Width = QuestionAreaWidth();
  // The two extra rows are the margins above and below the prompt, which is copied to row 1. A
  // wide prompt adds the height of the second line.
  Status = CreateImage(Target, PromptHeight + (Wide ? 2 + QUESTION_SECOND_LINE : 2), Width, Background);
  if (!EFI_ERROR(Status)) {
    CopyImage(Target, &Numeric->Prompt.Image, 1, 0);
    if (Wide) {
      CopyImage(Target, &ValueLabel.Image, kSecondLineRow, kSecondLineColumn);
    } else {
      CopyImage(Target, &ValueLabel.Image, 1, Width * kValueColumnPercent / 100);
    }
    // One hit mask serves all looks, so it is filled only when missing. For a wide prompt it takes
    // in the second line, so that the value there belongs to the question too.
    if (Statement->HitMask.Pixels == nullptr) {
      UINT32 Id = QuestionHitId(Statement, &Numeric->HitId);
      FillQuestionHits(Statement, Target->Height, Target->Width, 1,
                       PromptHeight + (Wide ? QUESTION_SECOND_LINE : 0), HIT_WORD(Id, QUESTION_HIT_WORD));
    }
  }
  ValueLabel.Text = nullptr;
  ResetStringImage(&ValueLabel);
  return Status;
}

EFI_STATUS EditNumeric(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NUMERIC_STATEMENT *Numeric = AsNumeric(Statement);
  return IsTextFrontEnd() ? EditNumericText(Numeric) : EditNumericGraphics(Numeric);
}
