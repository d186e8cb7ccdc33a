/** @file
  The page of a form: its statements made from the form's stream, laid out
  top-down into one content picture with its hit plane (or into 78-column
  lines in the text front end), and drawn into the form area with the
  scroll bar, the back button and the part of the content the scroll
  offset shows.
**/
#include "FormBrowser.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UiSupportLib.h>

// Turns a form's opcode stream into a list of statements, stacks their rendered pictures or text
// lines into one content buffer, and copies the part at the scroll offset to the screen.
// CreatePage must fill the statement list before LayoutPage can place anything, and DrawFormPage
// shows whatever the last layout left in the form record. Pictures and hit planes are kept the
// same size and moved together, so a pointer position finds the statement drawn there. The
// navigation helpers at the end read and change mNav, the state shared with the scroll and back
// button handlers.
PAGE_CLASS mPageClass = {CreatePage, nullptr, LayoutPage};
BROWSER_NAV mNav = {0, nullptr, NO_FOCUS, 0, TRUE, SCROLL_STEP, FALSE, 0, nullptr, 0, 0, 0xFF};

namespace {

constexpr UINT32 kInitialStatements = 512;
constexpr UINT32 kStatementGrowth = 128;
constexpr UINT32 kFormTitleMinLength = 6;  // title at 4-5
constexpr UINT32 kTextLineWidth = TEXT_LINE_SHOWN;
constexpr UINT64 kAttributeSelectable = 0x70;
constexpr UINT64 kAttributeStatic = 0x71;
constexpr UINT64 kAttributeGrayed = 0x78;
// First and last screen rows, both inclusive, of the column painted white when no scroll bar is
// needed: 647 - 168 + 1 = 480 rows.
constexpr UINT32 kScrollColumnWhiteFirst = 168;
constexpr UINT32 kScrollColumnWhiteLast = 647;
constexpr UINT32 kThumbInset = 5;

// The stream's own end markers are two bytes long; IFR's NO_SUBMIT_IF and
// RULE, which share their opcodes, are longer and make no statement.
BOOLEAN IsForeignMarkerOpcode(CONST UINT8 *Opcode) {
  return (Opcode[0] == STREAM_OPTIONS_END || Opcode[0] == STREAM_CONDITION_END) &&
         IFR_LENGTH(Opcode) != STREAM_MARKER_LENGTH;
}

// Options and stream end markers stay in the statement list without a Render method. They take no
// room on the page and can't receive the focus.
BOOLEAN HasRender(STATEMENT *Statement) {
  STATEMENT_CLASS *Class = ClassOf(Statement->Opcode);
  return Class != nullptr && Class->Render != nullptr;
}

VOID FillImage(BLT_IMAGE *Image, UINT32 Value) {
  if (Image->Pixels != nullptr) {
    SetMem32(Image->Pixels, (UINTN)Image->Height * Image->Width * sizeof(UINT32), Value);
  }
}

// The rows Top..Top+Height of Source (a picture as wide as the area) as a
// picture of their own that shares Source's pixels.
BLT_IMAGE Rows(BLT_IMAGE *Source, UINT32 Top, UINT32 Height) {
  // The result must not be passed to FreeImage, since the pixels belong to Source. A window that
  // runs past the end is cut: Top 700 and Height 600 in a 1000-row picture give 300 rows.
  // Comparing Source->Height - Top avoids a sum that could overflow.
  BLT_IMAGE Part = {};
  if (Source->Pixels == nullptr || Top >= Source->Height) {
    return Part;
  }
  Part.Pixels = Source->Pixels + (UINTN)Top * Source->Width;
  Part.Height = Source->Height - Top < Height ? Source->Height - Top : Height;
  Part.Width = Source->Width;
  return Part;
}

VOID DrawTextPage(FORM_RECORD *Form, UINT32 Offset) {
  for (UINT32 Row = 0; Row < TEXT_WINDOW_ROWS; ++Row) {
    UINT32 ScreenRow = TEXT_WINDOW_FIRST_ROW + Row;
    // Each row is blanked and given the grayed attribute first, so rows beyond the last content
    // line show nothing from the previous page.
    TextScreenClearRow(mScreen, ScreenRow);
    mScreen->TextAttributes[ScreenRow] = kAttributeGrayed;
    UINT32 Line = Offset + Row;
    if (Form == nullptr || Form->TextLines == nullptr || Line >= Form->TextLineCount) {
      continue;
    }
    // Page lines are packed without a terminator, so each one is copied into a buffer with room
    // for the NUL.
    CHAR16 Text[kTextLineWidth + 1];
    CopyMem(Text, Form->TextLines + (UINTN)Line * kTextLineWidth, kTextLineWidth * sizeof(CHAR16));
    Text[kTextLineWidth] = 0;
    TextScreenPut(mScreen, ScreenRow, 1, Text, 1 + kTextLineWidth);
    mScreen->TextAttributes[ScreenRow] = Form->LineAttributes[Line];
  }
}

// Needs Height to be greater than the visible area, which DrawFormPage ensures; Height is also the
// divisor below.
VOID DrawScrollBar(UINT32 Offset, UINT32 Height) {
  SCREEN_LAYOUT *Layout = mScreen;
  // Putting back the saved column erases the thumb drawn at the previous offset.
  CopyImage(&Layout->Screen, &Layout->ScrollColumnSaved, SCROLL_BAR_Y, SCROLL_BAR_X);
  UINT32 Area = AreaHeight();
  UINT32 Track = Layout->TrackLength != 0 ? Layout->TrackLength : SCROLL_TRACK_LENGTH;
  // The thumb covers the same share of the track as the visible rows do of the content. For
  // example, with a track of 400, an area of 500, a height of 1000 and an offset of 250, it spans
  // 100 to 300 from the track's start, or 105 to 295 after the insets. The 64-bit product keeps
  // large offsets from overflowing.
  UINT32 Top = SCROLL_TRACK_Y + (UINT32)((UINT64)Track * Offset / Height) + kThumbInset;
  UINT32 Bottom = SCROLL_TRACK_Y + (UINT32)((UINT64)Track * (Area + Offset) / Height) - kThumbInset;
  // With very long content the share is smaller than the two insets together, which would put the
  // end before the start; the thumb then becomes empty.
  if (Bottom < Top) {
    Bottom = Top;
  }
  // The three bands meet at Top and Bottom, so a press on the track falls above, on or below the
  // thumb as it is drawn now.
  FillHitBand(&Layout->HitPlane, &Layout->TrackAbove.Hit, Layout->TrackAbove.HitWord, SCROLL_BAND_X, SCROLL_TRACK_Y,
              Top);
  FillHitBand(&Layout->HitPlane, &Layout->Thumb.Hit, Layout->Thumb.HitWord, SCROLL_BAND_X, Top, Bottom);
  FillHitBand(&Layout->HitPlane, &Layout->TrackBelow.Hit, Layout->TrackBelow.HitWord, SCROLL_BAND_X, Bottom,
              SCROLL_DOWN_Y);
  for (UINT32 Row = Top; Row < Bottom; ++Row) {
    AlphaBlit(&Layout->Screen, &Layout->ThumbRow, Row, SCROLL_BAND_X);
  }
  // The button hits are written on each drawing because a page that fits the area clears them.
  CopyImage(&Layout->HitPlane, &Layout->ScrollUpButton.Hit, SCROLL_BAR_Y, SCROLL_BAR_X);
  CopyImage(&Layout->HitPlane, &Layout->ScrollDownButton.Hit, SCROLL_DOWN_Y, SCROLL_BAR_X);
}

}  // namespace

// The unit follows the front end, text rows or pixel rows. ContentHeight, StatementHeight and the
// scroll offset use the same one, so they can be compared directly.
UINT32 AreaHeight(VOID) { return IsTextFrontEnd() ? TEXT_WINDOW_ROWS : FORM_AREA_HEIGHT; }

UINT32 ContentHeight(FORM_RECORD *Form) {
  if (Form == nullptr) {
    return 0;
  }
  return IsTextFrontEnd() ? Form->TextLineCount : Form->Content.Height;
}

UINT32 StatementHeight(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return 0;
  }
  if (IsTextFrontEnd()) {
    return Statement->TextLine != nullptr ? Statement->TextLineCount : 0;
  }
  return Statement->Bitmap.Height;
}

EFI_STATUS CreatePage(FORM_RECORD *Form) {
  if (Form == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The stream has to open with a form opcode long enough to hold the title's string id in bytes 4
  // and 5.
  if (Form->Opcodes == nullptr || Form->OpcodesLength < kFormTitleMinLength || Form->Opcodes[0] != EFI_IFR_FORM_OP ||
      IFR_LENGTH(Form->Opcodes) < kFormTitleMinLength) {
    return EFI_NOT_FOUND;
  }
  if (Form->Title == nullptr) {
    EFI_HII_HANDLE Package = Form->FormSet != nullptr ? Form->FormSet->HiiHandle : nullptr;
    Form->Title = GetStringWithFallback(Package, IfrRead16(Form->Opcodes, 4));
    if (Form->Title == nullptr) {
      return EFI_NOT_FOUND;
    }
  }
  UINT32 Room = kInitialStatements;
  STATEMENT **Work = static_cast<STATEMENT **>(AllocatePool(Room * sizeof(STATEMENT *)));
  if (Work == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Count = 0;
  for (UINT32 Pos = 0; Pos < Form->OpcodesLength;) {
    // At least one byte is left here, so the opcode can be read. The Pos + 2 test must come before
    // IFR_LENGTH, which needs the second byte.
    UINT8 *Opcode = Form->Opcodes + Pos;
    // Nothing after a DISABLE_IF is shown.
    if (Opcode[0] == STREAM_FORM_END || Opcode[0] == EFI_IFR_DISABLE_IF_OP || Pos + 2 > Form->OpcodesLength) {
      break;
    }
    UINT8 Length = IFR_LENGTH(Opcode);
    // A length of zero would keep the loop on the same opcode for good, and one past the end would
    // let Create read outside the stream.
    if (Length < 2 || Pos + Length > Form->OpcodesLength) {
      break;
    }
    STATEMENT_CLASS *Class = ClassOf(Opcode[0]);
    if (Class != nullptr && Class->Create != nullptr &&
        (Opcode[0] == EFI_IFR_ORDERED_LIST_OP || Opcode[0] <= EFI_IFR_TIME_OP) && !IsForeignMarkerOpcode(Opcode)) {
      STATEMENT *Statement = nullptr;
      // Success alone is not enough: CreateOption, for one, returns EFI_SUCCESS with a NULL
      // statement when the opcode is too short to hold a value.
      if (!EFI_ERROR(Class->Create(&Statement, Opcode, StatementClassTable)) && Statement != nullptr) {
        // A full list grows by a fixed step, from 512 entries to 640 and so on. Room changes only
        // once the larger list exists.
        if (Count == Room) {
          STATEMENT **Grown = static_cast<STATEMENT **>(
              ReallocatePool(Room * sizeof(STATEMENT *), (Room + kStatementGrowth) * sizeof(STATEMENT *), Work));
          if (Grown == nullptr) {
            break;
          }
          Work = Grown;
          Room += kStatementGrowth;
        }
        // The back pointer is how StatementPackage finds the string package and CollectOptions
        // finds the statements that follow a question.
        Statement->Form = Form;
        Work[Count++] = Statement;
      }
    }
    Pos += Length;
  }
  Form->StatementCount = Count;
  if (Count == 0) {
    FreePool(Work);
    return EFI_NOT_FOUND;
  }
  // The form keeps a copy of exactly Count pointers, and the larger working list is released.
  Form->Statements = static_cast<STATEMENT **>(AllocateCopyPool(Count * sizeof(STATEMENT *), Work));
  FreePool(Work);
  if (Form->Statements == nullptr) {
    // The count goes back to zero so that loops over StatementCount never index the missing list.
    Form->StatementCount = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Works in two passes: the first renders the visible statements and adds up their heights, the
// second copies them into buffers of that total size. When memory runs out the content is left
// empty and the result is still EFI_SUCCESS.
EFI_STATUS LayoutPage(FORM_RECORD *Form) {
  if (Form == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Text = IsTextFrontEnd();
  // Which statements were placed (the same set is drawn below).
  BOOLEAN *Placed = Form->StatementCount != 0
                        ? static_cast<BOOLEAN *>(AllocateZeroPool(Form->StatementCount * sizeof(BOOLEAN)))
                        : nullptr;
  UINT32 Total = 0;
  for (UINT32 K = 0; K < Form->StatementCount && Placed != nullptr; ++K) {
    STATEMENT *Statement = Form->Statements[K];
    STATEMENT_STATE State;
    if (!HasRender(Statement) || EFI_ERROR(GetStatementState(Statement, &State)) || State.Hidden) {
      continue;
    }
    // Render has to come before StatementHeight, which reads the bitmap or the lines that
    // rendering produces.
    ClassOf(Statement->Opcode)->Render(Statement);
    Placed[K] = TRUE;
    Total += StatementHeight(Statement);
  }
  if (Text) {
    // Buffers are replaced only when the line count changes. The extra line in the allocations
    // keeps their size above zero for an empty page.
    if (Form->TextLines == nullptr || Form->TextLineCount != Total) {
      if (Form->TextLines != nullptr) {
        FreePool(Form->TextLines);
      }
      if (Form->LineAttributes != nullptr) {
        FreePool(Form->LineAttributes);
      }
      Form->TextLines = static_cast<CHAR16 *>(AllocatePool((Total + 1) * kTextLineWidth * sizeof(CHAR16)));
      Form->LineAttributes = static_cast<UINT64 *>(AllocateZeroPool((Total + 1) * sizeof(UINT64)));
      // Unless both buffers exist the count is zero, which makes DrawTextPage show blank rows
      // instead of reading a missing one.
      Form->TextLineCount = Form->TextLines != nullptr && Form->LineAttributes != nullptr ? Total : 0;
    }
    if (Form->TextLines != nullptr) {
      for (UINTN K = 0; K < (UINTN)Form->TextLineCount * kTextLineWidth; ++K) {
        Form->TextLines[K] = u' ';
      }
    }
  } else {
    UINT32 Width = mScreen != nullptr && mScreen->FormArea.Width != 0 ? mScreen->FormArea.Width : FORM_AREA_WIDTH;
    if (Form->Content.Pixels == nullptr || Form->Content.Width != Width || Form->Content.Height != Total) {
      FreeImage(&Form->Content);
      FreeImage(&Form->ContentHits);
      // Content and hit plane are created as a pair; if either fails, both are dropped so that
      // neither is used without the other.
      if (Total != 0 && (EFI_ERROR(CreateImage(&Form->Content, Total, Width, COLOR_CLEAR)) ||
                         EFI_ERROR(CreateImage(&Form->ContentHits, Total, Width, 0)))) {
        FreeImage(&Form->Content);
        FreeImage(&Form->ContentHits);
      }
    }
    // A reused picture still holds the last layout. Clearing the hit plane matters most, as a
    // statement that has since turned gray writes no hits over its old ones.
    FillImage(&Form->Content, COLOR_CLEAR);
    FillImage(&Form->ContentHits, 0);
  }
  UINT32 Row = 0;
  for (UINT32 K = 0; K < Form->StatementCount && Placed != nullptr; ++K) {
    if (!Placed[K]) {
      continue;
    }
    STATEMENT *Statement = Form->Statements[K];
    STATEMENT_STATE State;
    GetStatementState(Statement, &State);
    // ScrollUp and ScrollDown compare this row with the offset to keep the focused statement in
    // view.
    Statement->Row = Row;
    if (Text) {
      // Grayed wins over selectable when both are set.
      UINT64 Attribute = State.Grayed ? kAttributeGrayed : State.Selectable ? kAttributeSelectable : kAttributeStatic;
      for (UINT32 Line = 0; Line < StatementHeight(Statement); ++Line, ++Row) {
        if (Row < Form->TextLineCount) {
          // Source lines are TEXT_LINE_STRIDE characters apart while page lines are packed at
          // kTextLineWidth, so the two offsets are computed separately.
          CopyMem(Form->TextLines + (UINTN)Row * kTextLineWidth, Statement->TextLine + (UINTN)Line * TEXT_LINE_STRIDE,
                  kTextLineWidth * sizeof(CHAR16));
          Form->LineAttributes[Row] = Attribute;
        }
      }
      continue;
    }
    if (Form->Content.Pixels != nullptr && Statement->Bitmap.Pixels != nullptr) {
      if (State.Grayed) {
        // The gray picture is made only when there is none yet. No hit mask is copied in this
        // branch, so a grayed statement doesn't react to the pointer.
        if (Statement->GrayBitmap.Pixels == nullptr) {
          MakeGrayImage(&Statement->Bitmap);
        }
        CopyImage(&Form->Content, &Statement->GrayBitmap, Row, 0);
      } else {
        CopyImage(&Form->Content, &Statement->Bitmap, Row, 0);
        if (Statement->HitMask.Pixels != nullptr) {
          CopyImage(&Form->ContentHits, &Statement->HitMask, Row, 0);
        }
      }
    }
    // Advances by the same height the first pass added to Total, even if nothing was copied, so
    // later statements keep their places.
    Row += Statement->Bitmap.Height;
  }
  if (Placed != nullptr) {
    FreePool(Placed);
  }
  return EFI_SUCCESS;
}

VOID DrawFormPage(FORM_RECORD *Form, UINT32 Offset) {
  SCREEN_LAYOUT *Layout = mScreen;
  if (Layout == nullptr) {
    return;
  }
  if (IsTextFrontEnd()) {
    UINT32 Lines = ContentHeight(Form);
    // When all lines fit the window the offset is ignored and the page starts at its first line.
    DrawTextPage(Form, Lines <= TEXT_WINDOW_ROWS ? 0 : Offset);
    return;
  }
  if (Layout->Screen.Pixels == nullptr) {
    return;
  }
  SCREEN_BUTTON *Back = &Layout->BackButton;
  // The form set's first form has no back button, because GoToFirstForm leads to that very form. A
  // missing form or form set is treated the same way.
  BOOLEAN FirstForm = Form == nullptr || Form->FormSet == nullptr || Form->FormSet->FormCount == 0 ||
                      Form->FormSet->Forms[0] == Form;
  if (FirstForm) {
    CopyImage(&Layout->Screen, &Back->Blank, BACK_BUTTON_Y, BACK_BUTTON_X);
    ClearHitRect(&Layout->HitPlane, BACK_BUTTON_X, BACK_BUTTON_Y, Back->Blank.Width, Back->Blank.Height);
  } else {
    AlphaBlit(&Layout->Screen, &Back->Picture, BACK_BUTTON_Y, BACK_BUTTON_X);
    CopyImage(&Layout->HitPlane, &Back->Hit, BACK_BUTTON_Y, BACK_BUTTON_X);
  }
  // The background must be restored before the content is blended over it, or the previous page
  // would show through.
  CopyImage(&Layout->Screen, &Layout->FormAreaSaved, FORM_AREA_Y, FORM_AREA_X);
  ClearHitRect(&Layout->HitPlane, FORM_AREA_X, FORM_AREA_Y, FORM_AREA_WIDTH, FORM_AREA_HEIGHT);
  UINT32 Height = ContentHeight(Form);
  // A NULL form has height 0 and ends in this branch, so the code after it can use Form without a
  // check.
  if (Height <= FORM_AREA_HEIGHT) {
    if (Form != nullptr && Form->Content.Pixels != nullptr) {
      AlphaBlit(&Layout->Screen, &Form->Content, FORM_AREA_Y, FORM_AREA_X);
      CopyImage(&Layout->HitPlane, &Form->ContentHits, FORM_AREA_Y, FORM_AREA_X);
    }
    // Without a scroll bar, the hits of both buttons and of the track between them are removed, so
    // none is left from a longer page.
    ClearHitRect(&Layout->HitPlane, SCROLL_BAR_X, SCROLL_BAR_Y, SCROLL_BUTTON_WIDTH, SCROLL_BUTTON_HEIGHT);
    ClearHitRect(&Layout->HitPlane, SCROLL_BAR_X, SCROLL_DOWN_Y, SCROLL_BUTTON_WIDTH, SCROLL_BUTTON_HEIGHT);
    BLT_IMAGE White;
    if (!EFI_ERROR(CreateImage(&White, kScrollColumnWhiteLast - kScrollColumnWhiteFirst + 1, SCROLL_BUTTON_WIDTH,
                               COLOR_WHITE))) {
      CopyImage(&Layout->Screen, &White, kScrollColumnWhiteFirst, SCROLL_BAR_X);
      FreeImage(&White);
    }
    ClearHitRect(&Layout->HitPlane, SCROLL_BAND_X, SCROLL_TRACK_Y, SCROLL_BAND_WIDTH,
                 SCROLL_DOWN_Y - SCROLL_TRACK_Y);
    return;
  }
  // Keeps the last screenful in view: with 1000 rows of content and an area of 600, an offset of
  // 700 becomes 400. The subtraction can't wrap, as shorter content has already returned. Only the
  // local value changes, not mNav.Offset.
  if (Offset > Height - FORM_AREA_HEIGHT) {
    Offset = Height - FORM_AREA_HEIGHT;
  }
  BLT_IMAGE Shown = Rows(&Form->Content, Offset, FORM_AREA_HEIGHT);
  BLT_IMAGE ShownHits = Rows(&Form->ContentHits, Offset, FORM_AREA_HEIGHT);
  AlphaBlit(&Layout->Screen, &Shown, FORM_AREA_Y, FORM_AREA_X);
  CopyImage(&Layout->HitPlane, &ShownHits, FORM_AREA_Y, FORM_AREA_X);
  DrawScrollBar(Offset, Height);
}

// ---------------------------------------------------------------------------
// Navigation helpers shared with the statement classes.
// ---------------------------------------------------------------------------
STATEMENT *FocusedStatement(VOID) {
  FORM_RECORD *Form = mNav.Form;
  // The focus is an index that may not fit the current form, so it is checked against this form's
  // count before use.
  if (Form == nullptr || mNav.Focus == NO_FOCUS || mNav.Focus >= Form->StatementCount) {
    return nullptr;
  }
  return Form->Statements[mNav.Focus];
}

// The search leaves out From itself: from 3 it tries 4, 5 and on when going forward, and 2, 1, 0
// when going back. With NO_FOCUS a forward search starts at 0 and a backward one finds nothing.
UINT32 NearestSelectable(FORM_RECORD *Form, UINT32 From, BOOLEAN Forward) {
  if (Form == nullptr) {
    return NO_FOCUS;
  }
  if (Forward) {
    for (UINT32 K = From == NO_FOCUS ? 0 : From + 1; K < Form->StatementCount; ++K) {
      if (HasRender(Form->Statements[K]) && IsStatementSelectable(Form->Statements[K])) {
        return K;
      }
    }
    return NO_FOCUS;
  }
  // K stays one above the index tested, so the unsigned counter can stop at zero without wrapping.
  for (UINT32 K = From == NO_FOCUS ? 0 : From; K > 0; --K) {
    if (HasRender(Form->Statements[K - 1]) && IsStatementSelectable(Form->Statements[K - 1])) {
      return K - 1;
    }
  }
  return NO_FOCUS;
}

VOID RequestFormSet(UINT16 Index) {
  if (mFormsets == nullptr || Index >= mFormsetCount) {
    return;
  }
  mNav.FormSetIndex = Index;
  FORMSET_RECORD *FormSet = mFormsets[Index];
  // A form set without forms leaves no current form, which the drawing and scrolling code accepts.
  // Focus and offset are not reset here.
  mNav.Form = FormSet->FormCount != 0 ? FormSet->Forms[0] : nullptr;
}

VOID RequestForm(FORM_RECORD *Form) {
  // A NULL request keeps the current form.
  if (Form != nullptr) {
    mNav.Form = Form;
  }
}

// The form a message-and-wait shows: the first form with FormId 2 of the
// first main (class 193) form set, laid out so that its content picture or
// its text lines are current; NULL when there is none.
FORM_RECORD *LayOutMessageForm(VOID) {
  FORMSET_RECORD *FormSet = nullptr;
  for (UINT16 K = 0; K < mFormsetCount && mFormsets != nullptr; ++K) {
    if (mFormsets[K] != nullptr && mFormsets[K]->Class == FORMSET_CLASS_MAIN) {
      FormSet = mFormsets[K];
      // Only the first main form set is searched; if it lacks the message form, later ones are not
      // tried.
      break;
    }
  }
  if (FormSet == nullptr || FormSet->Forms == nullptr) {
    return nullptr;
  }
  for (UINT16 K = 0; K < FormSet->FormCount; ++K) {
    FORM_RECORD *Form = FormSet->Forms[K];
    if (Form != nullptr && Form->FormId == MESSAGE_FORM_ID) {
      LayoutPage(Form);
      return Form;
    }
  }
  return nullptr;
}
