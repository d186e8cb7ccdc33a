/** @file
  The browser's own statement classes (the empty, plain and option
  classes), the option class table, the plain record that also marks the
  stream's ends, the one-of option with its rendered pictures, the
  collection of a question's options, the help marker and the text-front-
  end line every class builds.

**/
#include "FormBrowser.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

STATEMENT_CLASS mEmptyClass = {};

STATEMENT_CLASS mPlainClass = {CreatePlainRecord};

namespace {

constexpr UINT32 kOptionMinLength = 7;  // string 2-3, flags 4, type 5, value from 6

EFI_STATUS OptionDescribe(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  (void)VarStoreName, (void)VarStoreGuid;
  if (Statement == nullptr || PromptId == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *PromptId = reinterpret_cast<ONE_OF_OPTION_STATEMENT *>(Statement)->Option.StringId;
  return EFI_SUCCESS;
}

EFI_STATUS CreateOption(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  if (IFR_LENGTH(Opcode) < kOptionMinLength) {
    return EFI_SUCCESS;  // no value to keep: no option
  }
  ONE_OF_OPTION_STATEMENT *Option =
      static_cast<ONE_OF_OPTION_STATEMENT *>(AllocateZeroPool(sizeof(ONE_OF_OPTION_STATEMENT)));
  if (Option == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Option->Base.Opcode = Opcode[0];
  Option->Option.StringId = IfrRead16(Opcode, 2);
  Option->OptionFlags = Opcode[4];
  Option->Value = Opcode[6];  // wider values keep their first byte
  *Statement = &Option->Base;
  return EFI_SUCCESS;
}

OPTION_CLASS mOptionRenderClass = {RenderOption};

VOID FreeLine(CHAR16 **Line) {
  if (*Line != nullptr) {
    FreePool(*Line);
    *Line = nullptr;
  }
}

// Takes the picture just rendered into Label out of it (the next rendering
// of the same label builds a new one).
VOID TakePicture(STRING_IMAGE *Label, BLT_IMAGE *Into) {
  FreeImage(Into);
  *Into = Label->Image;
  Label->Image = {};
}

}  // namespace

OPTION_CLASS *OptionClassTable[STATEMENT_CLASS_ENTRIES] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &mOptionRenderClass,
};

STATEMENT_CLASS mOptionClass = {CreateOption, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr,      nullptr, OptionDescribe};

STATEMENT_CLASS *ClassOf(UINT8 Opcode) { return Opcode < STATEMENT_CLASS_ENTRIES ? StatementClassTable[Opcode] : nullptr; }

EFI_STATUS CreatePlainRecord(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STATEMENT *Record = static_cast<STATEMENT *>(AllocateZeroPool(sizeof(STATEMENT)));
  *Statement = Record;
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Opcode = Opcode[0];
  return EFI_SUCCESS;
}

EFI_HII_HANDLE StatementPackage(STATEMENT *Statement) {
  if (Statement == nullptr || Statement->Form == nullptr || Statement->Form->FormSet == nullptr) {
    return nullptr;
  }
  return Statement->Form->FormSet->HiiHandle;
}

EFI_STATUS PutTextLine(CHAR16 **Line, UINT32 Column, CONST CHAR16 *Text) {
  if (Line == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Line == nullptr) {
    *Line = static_cast<CHAR16 *>(AllocatePool((TEXT_LINE_CHARS + 1) * sizeof(CHAR16)));
    if (*Line == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Column = 0;
  }
  if (Column == 0) {
    for (UINT32 K = 0; K < TEXT_LINE_CHARS; ++K) {
      (*Line)[K] = u' ';
    }
    (*Line)[TEXT_LINE_CHARS] = 0;
  }
  for (UINT32 K = Column; Text != nullptr && *Text != 0 && K < TEXT_LINE_CHARS; ++K, ++Text) {
    (*Line)[K] = *Text;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PutBracketedLine(CHAR16 **Line, CONST CHAR16 *Text) {
  EFI_STATUS Status = PutTextLine(Line, 0, u"[");
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Length = Text != nullptr ? (UINT32)StrLen(Text) : 0;
  PutTextLine(Line, 1, Text);
  UINT32 Close = 1 + Length;
  if (Close < TEXT_LINE_CHARS) {
    (*Line)[Close] = u']';
  }
  return EFI_SUCCESS;
}

namespace {

// A prompt ends a blank before its value's column.
constexpr UINT32 kPromptWidth = TEXT_VALUE_COLUMN - 1;
constexpr UINT32 kValueWidth = TEXT_LINE_SHOWN - TEXT_VALUE_COLUMN;

// How far the rows after a text's first go in: as far as the text's own
// indent, or past a bracketed value's "[" (at most half the width).
UINT32 HangingIndent(CONST CHAR16 *Text, UINT32 Width) {
  UINT32 Indent = 0;
  while (Text != nullptr && Text[Indent] == u' ') {
    ++Indent;
  }
  if (Text != nullptr && Text[Indent] == u'[') {
    ++Indent;
  }
  return Indent <= Width / 2 ? Indent : 0;
}

// Writes Text wrapped into the statement's lines from Column and returns
// the rows it takes; with Lines NULL only counts them.
UINT32 PutWrapped(CHAR16 *Lines, UINT32 Count, CONST CHAR16 *Text, UINT32 Column, UINT32 Width) {
  return TextWrapInto(Lines, TEXT_LINE_STRIDE, Count, Column, Width, HangingIndent(Text, Width), Text);
}

}  // namespace

EFI_STATUS PutStatementLines(STATEMENT *Statement, CONST CHAR16 *Prompt, CONST CHAR16 *Value) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN WithValue = Value != nullptr && Value[0] != 0;
  UINT32 PromptWidth = WithValue ? kPromptWidth : TEXT_LINE_SHOWN;
  UINT32 Count = PutWrapped(nullptr, 0, Prompt, 0, PromptWidth);
  UINT32 ValueRows = WithValue ? PutWrapped(nullptr, 0, Value, TEXT_VALUE_COLUMN, kValueWidth) : 0;
  if (ValueRows > Count) {
    Count = ValueRows;
  }
  // The page is laid out again on every drawing: lines of the same count are
  // written over in place.
  if (Statement->TextLine == nullptr || Statement->TextLineCount != Count) {
    if (Statement->TextLine != nullptr) {
      FreePool(Statement->TextLine);
    }
    Statement->TextLineCount = 0;
    Statement->TextLine = static_cast<CHAR16 *>(AllocatePool((UINTN)Count * TEXT_LINE_STRIDE * sizeof(CHAR16)));
    if (Statement->TextLine == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  for (UINT32 Row = 0; Row < Count; ++Row) {
    CHAR16 *Line = Statement->TextLine + (UINTN)Row * TEXT_LINE_STRIDE;
    for (UINT32 K = 0; K < TEXT_LINE_CHARS; ++K) {
      Line[K] = u' ';
    }
    Line[TEXT_LINE_CHARS] = 0;
  }
  PutWrapped(Statement->TextLine, Count, Prompt, 0, PromptWidth);
  if (WithValue) {
    PutWrapped(Statement->TextLine, Count, Value, TEXT_VALUE_COLUMN, kValueWidth);
  }
  Statement->TextLineCount = Count;
  return EFI_SUCCESS;
}

CHAR16 *BracketedText(CONST CHAR16 *Text) {
  UINTN Length = Text != nullptr ? StrLen(Text) : 0;
  CHAR16 *Bracketed = static_cast<CHAR16 *>(AllocatePool((Length + 3) * sizeof(CHAR16)));
  if (Bracketed != nullptr) {
    Bracketed[0] = u'[';
    if (Length != 0) {
      CopyMem(Bracketed + 1, Text, Length * sizeof(CHAR16));
    }
    Bracketed[Length + 1] = u']';
    Bracketed[Length + 2] = 0;
  }
  return Bracketed;
}

EFI_STATUS RenderOption(ONE_OF_OPTION_STATEMENT *Option, FRAME_PIECES *Frame, BLT_IMAGE *OwnerLooks) {
  if (Option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Before = Option->Option.Text;
  EFI_STATUS Status = RefreshTextLabel(StatementPackage(&Option->Base), &Option->Option, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Option->Option.Text != Before && Before != nullptr) {
    // A new text: every picture of the old one goes.
    FreeImage(&Option->NormalImage);
    FreeImage(&Option->SelectedImage);
    FreeImage(&Option->HoverImage);
    FreeLine(&Option->OptionLine);
  }
  if (IsTextFrontEnd()) {
    return PutBracketedLine(&Option->OptionLine, Option->Option.Text);
  }
  if (Option->NormalImage.Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  if (OwnerLooks != nullptr) {
    // The owning question shows its options: it is drawn again.
    STATEMENT *Owner = BASE_CR(OwnerLooks, STATEMENT, Bitmap);
    FreeImage(&Owner->Bitmap);
    FreeImage(&Owner->FocusBitmap);
    FreeImage(&Owner->HoverBitmap);
    FreeImage(&Owner->GrayBitmap);
    FreeImage(&Owner->HitMask);
    FreeLine(&Owner->TextLine);
  }
  struct {
    UINT32 Foreground;
    UINT32 Background;
    BLT_IMAGE *Into;
  } Looks[3] = {{COLOR_BLACK, COLOR_CLEAR, &Option->NormalImage},
                {COLOR_BLACK, COLOR_HOVER_GRAY, &Option->HoverImage},
                {COLOR_WHITE, COLOR_ACCENT, &Option->SelectedImage}};
  for (auto &Look : Looks) {
    Status = RenderStringImage(&Option->Option, &Look.Foreground, &Look.Background, Frame, TRUE, TEXT_FACTOR_BODY);
    if (!EFI_ERROR(Status)) {
      TakePicture(&Option->Option, Look.Into);
    }
  }
  return Status;
}

EFI_STATUS CollectOptions(STATEMENT *Question, UINT8 *Count, ONE_OF_OPTION_STATEMENT ***Options) {
  if (Question == nullptr || Count == nullptr || Options == nullptr || Question->Form == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FORM_RECORD *Form = Question->Form;
  UINT32 Start = Form->StatementCount;
  for (UINT32 K = 0; K < Form->StatementCount; ++K) {
    if (Form->Statements[K] == Question) {
      Start = K + 1;
      break;
    }
  }
  // A byte counts the options: at most 255.
  ONE_OF_OPTION_STATEMENT **List =
      static_cast<ONE_OF_OPTION_STATEMENT **>(AllocateZeroPool(255 * sizeof(ONE_OF_OPTION_STATEMENT *)));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 Found = 0;
  for (UINT32 K = Start; K < Form->StatementCount && Found < 255; ++K) {
    STATEMENT *Statement = Form->Statements[K];
    if (Statement->Opcode == STREAM_OPTIONS_END) {
      break;
    }
    OPTION_CLASS *Class = Statement->Opcode < STATEMENT_CLASS_ENTRIES ? OptionClassTable[Statement->Opcode] : nullptr;
    if (Class == nullptr || Class->RenderOption == nullptr) {
      continue;
    }
    ONE_OF_OPTION_STATEMENT *Option = reinterpret_cast<ONE_OF_OPTION_STATEMENT *>(Statement);
    Class->RenderOption(Option, nullptr, nullptr);
    List[Found++] = Option;
  }
  *Count = Found;
  *Options = List;
  return EFI_SUCCESS;
}

VOID DrawHelpMarker(BLT_IMAGE *Look, CHAR16 *HelpText, UINT32 *Background, BLT_IMAGE *Marker, STATEMENT *Statement,
                    UINT32 HitValue, UINT32 *MarkerColumn, UINT32 *MarkerRow) {
  if (IsTextFrontEnd() || Look == nullptr || Look->Pixels == nullptr || Marker == nullptr ||
      Marker->Pixels == nullptr || Background == nullptr || HelpText == nullptr) {
    return;
  }
  BOOLEAN Blank = TRUE;
  for (CONST CHAR16 *C = HelpText; *C != 0; ++C) {
    Blank = Blank && *C == u' ';
  }
  if (Blank) {
    return;
  }
  // The rightmost column holding anything but the background; a look of
  // background only puts the marker at its left edge.
  UINT32 Column = 0;
  for (UINT32 X = Look->Width; X > 0; --X) {
    BOOLEAN Drawn = FALSE;
    for (UINT32 Y = 0; Y < Look->Height && !Drawn; ++Y) {
      Drawn = Look->Pixels[(UINTN)Y * Look->Width + X - 1] != *Background;
    }
    if (Drawn) {
      Column = X - 1 + 10;
      break;
    }
  }
  UINT32 Row = Look->Height > Marker->Height ? (Look->Height - Marker->Height) / 2 : 0;
  if (*Background != 0) {
    AlphaBlit(Look, Marker, Row, Column);
  } else {
    CopyImage(Look, Marker, Row, Column);
  }
  if (MarkerColumn != nullptr) {
    *MarkerColumn = Column;
  }
  if (MarkerRow != nullptr) {
    *MarkerRow = Row;
  }
  if (Statement != nullptr && HitValue != 0 && Statement->HitMask.Pixels != nullptr) {
    BLT_IMAGE Hit;
    if (!EFI_ERROR(CreateImage(&Hit, Marker->Height, Marker->Width, HitValue))) {
      CopyImage(&Statement->HitMask, &Hit, Row, Column);
      FreeImage(&Hit);
    }
  }
}
