/** @file
  DATE and TIME: three numeric fields after the prompt, edited in place in
  a modal field editor. A question without a variable store shows and sets
  the real-time clock; writing it back changes only the question's own
  three fields of the clock.
**/
#include "Questions.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Keeps a DATE or TIME as three fields that point into one small byte buffer, either the
// question's place in the variable store or the record's ClockValue. RefreshDateTimeFields drops
// the pictures when those bytes or the edited field have changed, then RenderDateTime draws them
// and notes where each field lies on the screen. Activation runs EditFields, which changes the
// buffer in place and finds a clicked field by those notes; its result decides whether the old
// bytes come back or the clock is written. While a field is marked as being edited the clock is
// not read again, so it cannot overwrite the edit.
constexpr UINT32 kFlagsOffset = 13;
constexpr UINT32 kDefaultValueOffset = 5;
constexpr UINT32 kValueColumnPercent = 40;
constexpr UINT32 kFieldGap = 8;
constexpr UINT32 kBandRow = 5;
constexpr UINT32 kArrowGap = 5;
constexpr UINT32 kArrowLead = 10;
constexpr UINT32 kCancelOffset = 50;
constexpr UINT32 kAcceptGap = 3;
constexpr UINT32 kTwoDigitLimit = 100;  // a Maximum above this shows 4 digits
constexpr UINT32 kOneByteLimit = 100;   // a Maximum below this is a one-byte value
constexpr UINT16 kFirstYear = 2010;
constexpr UINT16 kLastYear = 2097;

BOOLEAN IsDate(STATEMENT *Statement) { return Statement->Opcode == EFI_IFR_DATE_OP; }
UINT32 ValueSize(STATEMENT *Statement) { return IsDate(Statement) ? 4 : 3; }
// Valid only for statements from CreateDateTime, and only while Base is the record's first member.
DATE_TIME_STATEMENT *AsDateTime(STATEMENT *Statement) { return reinterpret_cast<DATE_TIME_STATEMENT *>(Statement); }

// The field's width is told from its Maximum: the year takes two bytes, low byte first, and the
// others one. Reading two bytes for a month would take in the day stored right after it.
UINT16 FieldValue(CONST DATE_TIME_FIELD *Field) {
  if (Field->Value == nullptr) {
    return 0;
  }
  return Field->Maximum < kOneByteLimit ? Field->Value[0] : (UINT16)(Field->Value[0] | (Field->Value[1] << 8));
}

// Must choose the width by the same test as FieldValue. The year 2024 is 0x07E8 and is stored as
// 0xE8, 0x07; a one-byte field leaves its neighbour untouched.
VOID SetFieldValue(DATE_TIME_FIELD *Field, UINT16 Value) {
  if (Field->Value == nullptr) {
    return;
  }
  Field->Value[0] = (UINT8)Value;
  if (Field->Maximum >= kOneByteLimit) {
    Field->Value[1] = (UINT8)(Value >> 8);
  }
}

// Where each field's bytes lie in the value (DATE: month, day, year; TIME: hour, minute, second).
VOID PointFields(DATE_TIME_STATEMENT *Record, UINT8 *V) {
  // The fields are in display order, not storage order: a DATE is stored as year (bytes 0 and 1),
  // month (2), day (3), so its first field, the month, points to byte 2 and its third, the year,
  // to byte 0.
  static CONST UINT8 kDateOffsets[DATE_TIME_FIELDS] = {2, 3, 0};
  static CONST UINT8 kTimeOffsets[DATE_TIME_FIELDS] = {0, 1, 2};
  CONST UINT8 *Offsets = IsDate(&Record->Base) ? kDateOffsets : kTimeOffsets;
  for (UINT32 K = 0; K < DATE_TIME_FIELDS; ++K) {
    Record->Fields[K].Value = V + Offsets[K];
  }
}

// A record without a stored value works on its own ClockValue. Both buffers have the same layout,
// so the code that edits and compares need not know which one it has.
UINT8 *CurrentValue(DATE_TIME_STATEMENT *Record) {
  return Record->Value != nullptr ? Record->Value : Record->ClockValue;
}

VOID ReadClock(DATE_TIME_STATEMENT *Record) {
  EFI_TIME Now;
  if (gRT == nullptr || EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
    return;  // the last reading stays
  }
  // The clock's parts are packed exactly as a stored value would be, the year low byte first, so
  // PointFields can use the same offsets for both.
  if (IsDate(&Record->Base)) {
    Record->ClockValue[0] = (UINT8)Now.Year;
    Record->ClockValue[1] = (UINT8)(Now.Year >> 8);
    Record->ClockValue[2] = Now.Month;
    Record->ClockValue[3] = Now.Day;
  } else {
    Record->ClockValue[0] = Now.Hour;
    Record->ClockValue[1] = Now.Minute;
    Record->ClockValue[2] = Now.Second;
  }
}

// Returns -1 when no field is being edited, which is also how the refresh knows that it may read
// the clock.
INT32 EditingIndex(DATE_TIME_FIELD *Fields) {
  INT32 Index = -1;
  for (UINT32 K = 0; K < DATE_TIME_FIELDS; ++K) {
    if (Fields[K].Editing == 1) {
      Index = (INT32)K;
    }
  }
  return Index;
}

// Clears every other mark, so at most one field is edited at a time; an Index of -1 clears them
// all.
VOID SelectField(DATE_TIME_FIELD *Fields, INT32 Index) {
  for (UINT32 K = 0; K < DATE_TIME_FIELDS; ++K) {
    Fields[K].Editing = (INT32)K == Index ? 1 : 0;
  }
}

INT32 FirstShownField(DATE_TIME_FIELD *Fields) {
  for (UINT32 K = 0; K < DATE_TIME_FIELDS; ++K) {
    if (Fields[K].Suppressed == 0) {
      return (INT32)K;
    }
  }
  return -1;
}

// The next field that is shown, from Index on in Direction (+1 or -1), wrapping.
INT32 NextShownField(DATE_TIME_FIELD *Fields, INT32 Index, INT32 Direction) {
  for (INT32 Step = 1; Step <= (INT32)DATE_TIME_FIELDS; ++Step) {
    // The remainder can be negative in C++, so the field count is added before the second one:
    // from field 0 going left, -1 % 3 is -1, plus 3 is 2, the last field. The third step comes
    // back to Index itself, so a lone shown field is its own neighbour.
    INT32 K = ((Index + Direction * Step) % (INT32)DATE_TIME_FIELDS + (INT32)DATE_TIME_FIELDS) % (INT32)DATE_TIME_FIELDS;
    if (Fields[K].Suppressed == 0) {
      return K;
    }
  }
  return Index;
}

// Fills the digits from the right, with leading zeros: a 7 in two places gives "7" in the second
// place, then "0" in the first. Out needs room for four digits and the terminator.
VOID FormatField(CONST DATE_TIME_FIELD *Field, CHAR16 *Out) {
  UINT32 Places = Field->Maximum <= kTwoDigitLimit ? 2 : 4;
  UINT16 V = FieldValue(Field);
  for (UINT32 K = Places; K > 0; --K) {
    Out[K - 1] = (CHAR16)(u'0' + V % 10);
    V /= 10;
  }
  Out[Places] = 0;
}

EFI_STATUS CreateDateTime(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    if (Statement != nullptr) {
      *Statement = nullptr;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  // The flags byte at offset 13 has to lie inside the opcode. A shorter one gives success with a
  // null statement, so the question is left out without stopping the caller.
  if (IFR_LENGTH(Opcode) <= kFlagsOffset) {
    return EFI_SUCCESS;
  }
  BOOLEAN Date = Opcode[0] == EFI_IFR_DATE_OP;
  UINT32 Size = Date ? 4 : 3;
  UINT16 VarStoreId = IfrRead16(Opcode, 8);
  UINT8 *Value = nullptr;
  // Store id 0 marks a clock-backed question, whose Value stays null. With any other id, a null
  // pointer means the value has no place in the store, and the question is dropped instead of
  // falling back to the clock.
  if (VarStoreId != 0) {
    Value = QuestionValuePointer(VarStoreId, IfrRead16(Opcode, 10), Size);
    if (Value == nullptr) {
      return EFI_SUCCESS;
    }
  }
  DATE_TIME_STATEMENT *Record = static_cast<DATE_TIME_STATEMENT *>(AllocateZeroPool(sizeof(DATE_TIME_STATEMENT)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Base.Opcode = Opcode[0];
  Record->Base.Flags = STATEMENT_FLAG_QUESTION;
  Record->Prompt.StringId = IfrRead16(Opcode, 2);
  Record->Value = Value;
  Record->IfrFlags = Opcode[kFlagsOffset];
  // DATE: bit 0 the year (field 3), bit 1 the month, bit 2 the day; TIME: hour, minute, second.
  Record->Fields[0].Suppressed = (Record->IfrFlags & (Date ? 0x02 : 0x01)) != 0;
  Record->Fields[1].Suppressed = (Record->IfrFlags & (Date ? 0x04 : 0x02)) != 0;
  Record->Fields[2].Suppressed = (Record->IfrFlags & (Date ? 0x01 : 0x04)) != 0;
  // A stored value with an empty part takes the question's default.
  CONST UINT8 *Next = Opcode + IFR_LENGTH(Opcode);
  // A default counts only if it is the very next opcode and long enough to hold the value: at
  // least 5 + 4 = 9 bytes for a DATE and 8 for a TIME.
  if (Value != nullptr && Next[0] == EFI_IFR_DEFAULT_OP && IFR_LENGTH(Next) >= kDefaultValueOffset + Size) {
    BOOLEAN Empty = Date ? ((Value[0] | Value[1]) == 0 || Value[2] == 0 || Value[3] == 0)
                         : (Value[0] == 0 || Value[1] == 0 || Value[2] == 0);
    if (Empty) {
      CopyMem(Value, Next + kDefaultValueOffset, Size);
    }
  }
  // The limits do more than stop the arrows: Maximum also sets how many bytes a field takes and
  // how many digits it shows, so a new limit has to stay on the right side of 100.
  if (Date) {
    Record->Fields[0].Minimum = 1, Record->Fields[0].Maximum = 12;
    Record->Fields[1].Minimum = 1, Record->Fields[1].Maximum = 31;
    Record->Fields[2].Minimum = kFirstYear, Record->Fields[2].Maximum = kLastYear;
    Record->LastEditingField = -1;
  } else {
    Record->Fields[0].Minimum = 0, Record->Fields[0].Maximum = 23;
    Record->Fields[1].Minimum = 0, Record->Fields[1].Maximum = 59;
    Record->Fields[2].Minimum = 0, Record->Fields[2].Maximum = 59;
    Record->LastEditingField = 0;
  }
  // The pointers lead into the record or the store, so edits through a field change the value
  // itself and no copying back is needed.
  PointFields(Record, CurrentValue(Record));
  *Statement = &Record->Base;
  return EFI_SUCCESS;
}

EFI_STATUS RefreshDateTimeFields(STATEMENT *Statement, UINT32 Look) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATE_TIME_STATEMENT *Record = AsDateTime(Statement);
  INT32 Editing = EditingIndex(Record->Fields);
  // The clock is read only while nothing is being edited; otherwise each redraw in the editor
  // would undo the user's changes.
  if (Record->Value == nullptr && Editing < 0) {
    ReadClock(Record);
  }
  UINT8 *V = CurrentValue(Record);
  UINT32 Size = ValueSize(Statement);
  // RenderDateTime keeps a picture that is already there, so a changed value or a moved edit mark
  // shows up only if the looks are freed first. LastValue and LastEditingField describe what the
  // present looks show.
  if (CompareMem(V, Record->LastValue, Size) != 0 || Editing != Record->LastEditingField) {
    FreeStatementLooks(Statement);
    CopyMem(Record->LastValue, V, Size);
    Record->LastEditingField = (INT8)Editing;
  }
  PointFields(Record, V);
  return RenderDateTime(Statement, Look, &Record->Prompt, IsDate(Statement) ? u"/" : u":", Record->Fields);
}

EFI_STATUS RenderDateTimeNormal(STATEMENT *Statement) { return RefreshDateTimeFields(Statement, LOOK_NORMAL); }
EFI_STATUS RenderDateTimeFocus(STATEMENT *Statement) { return RefreshDateTimeFields(Statement, LOOK_FOCUS); }
EFI_STATUS RenderDateTimeHover(STATEMENT *Statement) { return RefreshDateTimeFields(Statement, LOOK_HOVER); }

// Sits in the DATE table only. ChangeField calls it on each move between fields, so going from the
// month to the day works out the day's limit before the arrows can step the day.
VOID DateFieldChanged(STATEMENT *Statement) { AdjustDayLimit(Statement); }

EFI_STATUS WriteClock(DATE_TIME_STATEMENT *Record);

EFI_STATUS ActivateDateTime(STATEMENT *Statement) {
  if (IsTextFrontEnd()) {
    return EFI_UNSUPPORTED;
  }
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATE_TIME_STATEMENT *Record = AsDateTime(Statement);
  if (FirstShownField(Record->Fields) < 0) {
    return EFI_SUCCESS;  // no field to edit
  }
  UINT32 Size = ValueSize(Statement);
  UINT8 *V = CurrentValue(Record);
  PointFields(Record, V);
  // The editor works directly on the value, so the old bytes are set aside first; four bytes hold
  // the larger of the two kinds, a DATE.
  UINT8 Kept[4];
  CopyMem(Kept, V, Size);
  STATEMENT_CLASS *Class = ClassOf(Statement->Opcode);
  // The editor reaches the question's kind only through these callbacks; a TIME has no
  // FieldChanged, which ChangeField allows for.
  FIELD_CALLBACKS Callbacks = {Class->RefreshFields, Class->FieldChanged};
  UINT32 Result = EditFields(Statement, Record->Fields, &Callbacks);
  EFI_STATUS Status = EFI_SUCCESS;
  // Result 1 puts a stored value back as it was. Result 0 needs no work for a stored value, which
  // already holds the edit, but a clock-backed one still has to be written out. Result 2 means
  // that no editing took place, so neither applies.
  if (Result == 1 && Record->Value != nullptr) {
    CopyMem(Record->Value, Kept, Size);
  } else if (Result == 0 && Record->Value == nullptr) {
    Status = WriteClock(Record);
  }
  // The looks follow the value kept (a clock-backed question reads the clock again).
  FreeStatementLooks(Statement);
  RefreshDateTimeFields(Statement, LOOK_NORMAL);
  RefreshDateTimeFields(Statement, LOOK_FOCUS);
  ShowQuestionFocus(Statement);
  return Status;
}

// Only the question's own three fields of the clock change.
EFI_STATUS WriteClock(DATE_TIME_STATEMENT *Record) {
  {
    EFI_TIME Now;
    // SetTime takes a complete time, so the current one is read first to supply the parts the
    // question does not own: writing a DATE keeps the hour, minute and second. If the read fails,
    // the clock is left alone.
    EFI_STATUS Status = gRT->GetTime(&Now, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (IsDate(&Record->Base)) {
      Now.Year = (UINT16)(Record->ClockValue[0] | (Record->ClockValue[1] << 8));
      Now.Month = Record->ClockValue[2];
      Now.Day = Record->ClockValue[3];
    } else {
      Now.Hour = Record->ClockValue[0];
      Now.Minute = Record->ClockValue[1];
      Now.Second = Record->ClockValue[2];
    }
    return gRT->SetTime(&Now);
  }
}

// Positions of the field editor's pieces.
struct FIELD_EDITOR {
  EDITOR_VIEW View;
  UINT32 L, Y;
  UINT32 ArrowRow, UpX, DownX;
};

VOID DrawFieldEditor(STATEMENT *Statement, FIELD_CALLBACKS *Callbacks, FIELD_EDITOR *Editor, CHAR16 **Hints) {
  // The looks are rendered anew for every redraw, since the focus look pasted below has to show
  // the digits and the edit mark as they are now.
  FreeStatementLooks(Statement);
  Callbacks->RefreshFields(Statement, LOOK_NORMAL);
  Callbacks->RefreshFields(Statement, LOOK_FOCUS);
  EDITOR_VIEW *View = &Editor->View;
  BLT_IMAGE *Focus = &Statement->FocusBitmap;
  // The saved screen is copied first and everything else goes on top, which wipes the previous
  // redraw's digits, hints and arrows.
  CopyImage(&View->Canvas, &View->Background, 0, 0);
  CopyImage(&View->Canvas, Focus, Editor->Y, Editor->L);
  for (UINT32 K = 0; K < 2; ++K) {
    // The hint strips do not change during an edit, so they are built at the first redraw and
    // reused.
    if (View->Hint[K].Pixels == nullptr) {
      BuildHintStrip(View, K, Hints[K], Focus->Width);
    }
  }
  UINT32 H1 = View->Hint[0].Height;
  UINT32 H2 = View->Hint[1].Height;
  // A strip goes below the question if it still fits above the screen's lower edge. The second is
  // placed from the first one's row, so the two are worked out in this order.
  BOOLEAN Below1 = (UINT64)Focus->Height + H1 + Editor->Y < SCREEN_HEIGHT;
  UINT32 Row1 = PlaceHintStrip(Below1, Editor->Y + Focus->Height, H1, Editor->Y);
  BOOLEAN Below2 = (UINT64)Focus->Height + H2 + Row1 < SCREEN_HEIGHT;
  UINT32 Row2 = PlaceHintStrip(Below2, Row1 + H1, H2, Row1);
  CopyImage(&View->Canvas, &View->Hint[0], Row1, Editor->L);
  CopyImage(&View->Canvas, &View->Hint[1], Row2, Editor->L);
  UINT32 CancelX = Editor->L + kCancelOffset + View->HintTextWidth[1];
  PlaceEditorButtons(View, Row2, H2, Below2, CancelX, CancelX + mScreen->CancelButton.Picture.Width + kAcceptGap);
  DrawEditorButtons(View);
  BLT_IMAGE *Up = &mScreen->UpArrow;
  BLT_IMAGE *Down = &mScreen->DownArrow;
  Editor->ArrowRow = Editor->Y + kBandRow;
  UINT32 ValueColumn = Editor->L + Focus->Width * kValueColumnPercent / 100;
  UINT32 Span = kArrowLead + Up->Width + Down->Width;
  // The arrows end just before the value column. With a focus look 500 wide and arrows 16 wide,
  // the value starts at L + 200, the span is 10 + 16 + 16 = 42, so Up is at L + 158 and Down at L
  // + 158 + 16 + 5 = L + 179, ending 5 short of the value. The test keeps the unsigned subtraction
  // from wrapping.
  Editor->UpX = ValueColumn > Span ? ValueColumn - Span : 0;
  Editor->DownX = Editor->UpX + Up->Width + kArrowGap;
  AlphaBlit(&View->Canvas, Up, Editor->ArrowRow, Editor->UpX);
  AlphaBlit(&View->Canvas, Down, Editor->ArrowRow, Editor->DownX);
  PresentScreen(TRUE, View->Canvas.Pixels, 0, 0, 0, 0, View->Canvas.Width, View->Canvas.Height, 0);
}

// The shown field under (X, Y) in the value band; -1 for none.
INT32 FieldAt(DATE_TIME_FIELD *Fields, UINT32 BandRow, UINT32 BandHeight, UINT64 X, UINT64 Y) {
  if (Y < BandRow || Y >= (UINT64)BandRow + BandHeight) {
    return -1;
  }
  for (UINT32 K = 0; K < DATE_TIME_FIELDS; ++K) {
    // Left and Right are screen columns noted by the last drawing, with Right exclusive.
    // Suppressed fields are never drawn, so their columns mean nothing and are passed over.
    if (Fields[K].Suppressed == 0 && X >= Fields[K].Left && X < Fields[K].Right) {
      return (INT32)K;
    }
  }
  return -1;
}

// The mark moves before the callback runs, so the callback already sees the newly selected field.
VOID ChangeField(DATE_TIME_FIELD *Fields, FIELD_CALLBACKS *Callbacks, STATEMENT *Statement, INT32 Index) {
  SelectField(Fields, Index);
  if (Callbacks->FieldChanged != nullptr) {
    Callbacks->FieldChanged(Statement);
  }
}

EFI_STATUS DestroyDateTime(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FreeQuestionRecord(Statement, &reinterpret_cast<DATE_TIME_STATEMENT *>(Statement)->Prompt, nullptr);
}

}  // namespace

STATEMENT_CLASS mDateClass = {CreateDateTime,      DestroyDateTime,  nullptr, RenderDateTimeNormal,
                              RenderDateTimeHover, RenderDateTimeFocus, ActivateDateTime, nullptr,
                              nullptr,             RefreshDateTimeFields, DateFieldChanged};
STATEMENT_CLASS mTimeClass = {CreateDateTime,      DestroyDateTime,  nullptr, RenderDateTimeNormal,
                              RenderDateTimeHover, RenderDateTimeFocus, ActivateDateTime, nullptr,
                              nullptr,             RefreshDateTimeFields, nullptr};

EFI_STATUS RenderDateTime(STATEMENT *Statement, UINT32 Look, STRING_IMAGE *Prompt, CONST CHAR16 *Separator,
                          DATE_TIME_FIELD *Fields) {
  if (Statement == nullptr || Prompt == nullptr || Separator == nullptr || Fields == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_HANDLE Package = StatementPackage(Statement);
  if (Package == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = RefreshTextLabel(Package, Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (IsTextFrontEnd()) {
    // The longest text is a full date such as "[03/07/2024]", 12 characters and the terminator,
    // which fits in the 24.
    CHAR16 Value[24];
    UINTN At = 0;
    Value[At++] = u'[';
    for (UINT32 K = 0; K < DATE_TIME_FIELDS; ++K) {
      if (Fields[K].Suppressed != 0) {
        continue;
      }
      if (K != 0) {
        Value[At++] = Separator[0];
      }
      FormatField(&Fields[K], Value + At);
      At += StrLen(Value + At);
    }
    Value[At++] = u']';
    Value[At] = 0;
    return PutStatementLines(Statement, Prompt->Text, Value);
  }
  BLT_IMAGE *Target = LookPicture(Statement, Look);
  // An existing picture is kept as it is, along with the field columns noted when it was drawn; a
  // caller that wants new digits frees the looks first.
  if (Target->Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  CONST COLOR_PAIR *Pair = StatementColor(Look);
  UINT32 Foreground = Pair->Foreground;
  UINT32 Background = Pair->Background;
  Status = RenderPromptForLook(Prompt, Look);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Width = QuestionAreaWidth();
  Status = CreateImage(Target, Prompt->Image.Height + 2, Width, Background);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyImage(Target, &Prompt->Image, 1, 0);
  STRING_IMAGE Sep = {};
  Sep.Text = const_cast<CHAR16 *>(Separator);
  Status = RenderStringImage(&Sep, &Foreground, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
  // The values start at 40 percent of the width, 200 in a picture 500 wide, however long the
  // prompt is. DrawFieldEditor uses the same share to place its arrows, so the two must agree.
  UINT32 X = Width * kValueColumnPercent / 100;
  UINT32 L = QuestionScreenX();
  for (UINT32 K = 0; K < DATE_TIME_FIELDS && !EFI_ERROR(Status); ++K) {
    DATE_TIME_FIELD *Field = &Fields[K];
    if (Field->Suppressed != 0) {
      continue;
    }
    if (K != 0) {
      CopyImage(Target, &Sep.Image, 1, X);
      X += Sep.Image.Width + kFieldGap;
    }
    Field->Left = L + X;
    CHAR16 Digits[6];
    FormatField(Field, Digits);
    STRING_IMAGE Label = {};
    Label.Text = Digits;
    // The edited field is drawn in black on a clear ground and blended in, which sets it apart
    // from the others, drawn in the look's own colors and copied.
    if (Field->Editing == 1) {
      UINT32 Black = COLOR_BLACK;
      UINT32 Clear = COLOR_CLEAR;
      Status = RenderStringImage(&Label, &Black, &Clear, nullptr, FALSE, TEXT_FACTOR_BODY);
      AlphaBlit(Target, &Label.Image, 1, X);
    } else {
      Status = RenderStringImage(&Label, &Foreground, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
      CopyImage(Target, &Label.Image, 1, X);
    }
    X += Label.Image.Width + kFieldGap;
    // The gap after the digits belongs to the field, so a click just behind them still selects it.
    Field->Right = L + X;
    // The digits are in a local array, so the label lets go of them before it is reset; the
    // separator, which is the caller's, is detached in the same way below.
    Label.Text = nullptr;
    ResetStringImage(&Label);
  }
  Sep.Text = nullptr;
  ResetStringImage(&Sep);
  // The hit mask is the same for all looks, so whichever is drawn first fills it. A prompt wider
  // than the limit adds a second line's height to both the mask and the area that reacts.
  if (Statement->HitMask.Pixels == nullptr) {
    BOOLEAN Wide = Prompt->Image.Width > QUESTION_WIDE_PROMPT;
    UINT32 Extra = Wide ? QUESTION_SECOND_LINE : 0;
    UINT32 Id = QuestionHitId(Statement, &AsDateTime(Statement)->HitId);
    FillQuestionHits(Statement, Target->Height + Extra, Target->Width, 1, Prompt->Image.Height + Extra,
                     HIT_WORD(Id, QUESTION_HIT_WORD));
  }
  return Status;
}

// Reads month and year from the value's bytes and sets only the day field's upper limit: February
// 2024 gives 29, February 2023 gives 28, April gives 30. It leaves the day itself as it is and
// does nothing for a TIME.
VOID AdjustDayLimit(STATEMENT *Statement) {
  if (Statement == nullptr || !IsDate(Statement)) {
    return;
  }
  DATE_TIME_STATEMENT *Record = AsDateTime(Statement);
  UINT8 *V = CurrentValue(Record);
  UINT16 Year = (UINT16)(V[0] | (V[1] << 8));
  UINT8 Month = V[2];
  BOOLEAN Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  UINT16 Days = 31;
  if (Month == 2) {
    Days = Leap ? 29 : 28;
  } else if (Month == 4 || Month == 6 || Month == 9 || Month == 11) {
    Days = 30;
  }
  Record->Fields[1].Maximum = Days;
}

// Runs the modal loop until the edit ends: 0 for accepted, 1 for cancelled or no memory for the
// editor's pictures, 2 when there is no screen or a needed argument is missing. Changes go
// straight into the fields' bytes, so undoing them after a 1 is the caller's task.
UINT32 EditFields(STATEMENT *Statement, DATE_TIME_FIELD *Fields, FIELD_CALLBACKS *Callbacks) {
  if (Statement == nullptr || Fields == nullptr || Callbacks == nullptr || Callbacks->RefreshFields == nullptr ||
      mScreen == nullptr || mScreen->Screen.Pixels == nullptr) {
    return 2;
  }
  FIELD_EDITOR Editor = {};
  Editor.L = QuestionScreenX();
  Editor.Y = QuestionScreenY(Statement);
  // Editor starts zeroed, so the view can be freed whichever of the two pictures could not be
  // made.
  if (EFI_ERROR(CloneImage(&Editor.View.Background, &mScreen->Screen)) ||
      EFI_ERROR(CreateImage(&Editor.View.Canvas, mScreen->Screen.Height, mScreen->Screen.Width, 0))) {
    FreeEditorView(&Editor.View);
    return 1;
  }
  CHAR16 *Hints[2] = {LoadUiString(UI_STRING_DATE_TIME_HINT1), LoadUiString(UI_STRING_DATE_TIME_HINT2)};
  UINT32 BandHeight = mScreen->UpArrow.Height;
  // The field under the pointer, else the first field shown.
  INT32 First = FieldAt(Fields, Editor.Y + kBandRow, BandHeight, mPointerEvent.X, mPointerEvent.Y);
  SelectField(Fields, First >= 0 ? First : FirstShownField(Fields));
  UINT32 Result = 1;
  BOOLEAN Redraw = TRUE;
  for (BOOLEAN Done = FALSE; !Done;) {
    if (Redraw) {
      DrawFieldEditor(Statement, Callbacks, &Editor, Hints);
      Redraw = FALSE;
    }
    EFI_INPUT_KEY Key = {};
    EDITOR_INPUT Input = EditorPoll(&Editor.View.Canvas, &Key, TRUE);
    if (Input == EditorInputPointer) {
      // Hovering alone asks for a redraw only if the buttons report a change; the clicks below may
      // still ask for one.
      Redraw = TrackEditorButtons(&Editor.View);
      if (mPointerEvent.LeftClick) {
        // The click is used up here, so one press acts once and is not left over for whatever
        // reads the pointer after the editor closes.
        mPointerEvent.LeftClick = FALSE;
        UINT64 X = mPointerEvent.X;
        UINT64 Y = mPointerEvent.Y;
        INT32 Pointed = FieldAt(Fields, Editor.ArrowRow, BandHeight, X, Y);
        BOOLEAN InSpin = Y >= Editor.ArrowRow && Y < (UINT64)Editor.ArrowRow + BandHeight && X >= Editor.UpX &&
                         X < (UINT64)Editor.DownX + mScreen->DownArrow.Width;
        if (InSpin) {
          // Clicks on the arrows and buttons are turned into the matching keys, so mouse and
          // keyboard share the code below. The small gap between the arrows counts as Up, because
          // only columns from DownX on are Down.
          Key = {X < Editor.DownX ? (UINT16)EDITOR_SCAN_UP : (UINT16)EDITOR_SCAN_DOWN, 0};
          Input = EditorInputKey;
        } else if (Pointed >= 0) {
          ChangeField(Fields, Callbacks, Statement, Pointed);
          Redraw = TRUE;
        } else if (OverAccept(&Editor.View, X, Y)) {
          Key = {0, EDITOR_CHAR_ENTER};
          Input = EditorInputKey;
        } else if (OverCancel(&Editor.View, X, Y)) {
          Key = {EDITOR_SCAN_ESC, 0};
          Input = EditorInputKey;
        }
      }
    }
    if (Input != EditorInputKey) {
      continue;
    }
    INT32 Editing = EditingIndex(Fields);
    DATE_TIME_FIELD *Field = Editing >= 0 ? &Fields[Editing] : nullptr;
    if (Key.ScanCode == EDITOR_SCAN_ESC || Key.UnicodeChar == EDITOR_CHAR_ENTER) {
      Result = Key.ScanCode == EDITOR_SCAN_ESC ? 1 : 0;
      // With no field marked, the caller's next refresh redraws the value without the edit mark
      // and may read the clock again.
      SelectField(Fields, -1);
      Done = TRUE;
    } else if (Key.ScanCode == EDITOR_SCAN_UP && Field != nullptr) {
      UINT16 V = FieldValue(Field);
      // Stepping stops at the limits and does not wrap: an hour of 23 stays 23. Testing before
      // adding also keeps the value within the field's bytes.
      if (V < Field->Maximum) {
        SetFieldValue(Field, (UINT16)(V + 1));
      }
      Redraw = TRUE;
    } else if (Key.ScanCode == EDITOR_SCAN_DOWN && Field != nullptr) {
      UINT16 V = FieldValue(Field);
      if (V > Field->Minimum) {
        SetFieldValue(Field, (UINT16)(V - 1));
      }
      Redraw = TRUE;
    } else if (Key.ScanCode == EDITOR_SCAN_RIGHT || Key.UnicodeChar == EDITOR_CHAR_TAB ||
               Key.ScanCode == EDITOR_SCAN_LEFT) {
      INT32 Direction = Key.ScanCode == EDITOR_SCAN_LEFT ? -1 : 1;
      // Tab moves like Right. Suppressed fields are skipped and the ends wrap, so Right from the
      // last field goes to the first one shown.
      ChangeField(Fields, Callbacks, Statement, NextShownField(Fields, Editing, Direction));
      Redraw = TRUE;
    }
  }
  for (CHAR16 *Hint : Hints) {
    if (Hint != nullptr) {
      FreePool(Hint);
    }
  }
  FreeEditorView(&Editor.View);
  return Result;
}
