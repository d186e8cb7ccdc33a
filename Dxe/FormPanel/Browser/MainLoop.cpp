/** @file
  The browser's main loop: one form of one form set at a time in the form
  area, the tab form sets in the menu bar, a focus over the selectable
  statements, scrolling, and keys, mouse and touch turned into navigation
  and statement activation. Pointer input is resolved through the screen's
  hit plane. The loop is where the browser meets the questions: it puts
  together the statement class table and opens the help balloons.
**/
#include "Dialog.h"
#include "FormBrowser.h"
#include "Questions.h"

#include <Library/UefiRuntimeServicesTableLib.h>

// The help balloons the browser opens: the general help of the help button,
// and a statement's help anchored at its help marker.
EFI_STATUS ShowGeneralHelp(VOID) { return ShowHelpBalloon(nullptr, mUiTexts.GeneralHelp, 0, 0); }

EFI_STATUS ShowStatementHelp(STATEMENT *Statement, CHAR16 *Prompt, CHAR16 *HelpText, UINT32 MarkerColumn,
                             UINT32 MarkerRow) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Y = FORM_AREA_Y + Statement->Row + MarkerRow;
  Y = Y > mNav.Offset ? Y - mNav.Offset : 0;
  ShowHelpBalloon(Prompt, HelpText, FORM_AREA_X + MarkerColumn, Y);
  return EFI_SUCCESS;
}

// The statement classes of the browser and of the questions, one per opcode.
STATEMENT_CLASS *StatementClassTable[STATEMENT_CLASS_ENTRIES] = {
    nullptr,           // 0x00
    &mPlainClass,      // FORM
    &mSubtitleClass,   // SUBTITLE
    &mTextClass,       // TEXT
    &mEmptyClass,      // IMAGE
    &mOneOfClass,      // ONE_OF
    &mCheckboxClass,   // CHECKBOX
    &mNumericClass,    // NUMERIC
    &mEmptyClass,      // PASSWORD
    &mOptionClass,     // ONE_OF_OPTION
    &mConditionClass,  // SUPPRESS_IF
    &mPlainClass,      // LOCKED
    &mActionClass,     // ACTION
    &mPlainClass,      // RESET_BUTTON
    &mPlainClass,      // FORM_SET
    &mRefClass,        // REF
    &mPlainClass,      // NO_SUBMIT_IF, and the end of an option list
    &mEmptyClass,      // INCONSISTENT_IF
    &mEmptyClass,      // EQ_ID_VAL
    &mEmptyClass,      // EQ_ID_ID
    &mEmptyClass,      // EQ_ID_VAL_LIST
    &mEmptyClass,      // AND
    &mEmptyClass,      // OR
    &mEmptyClass,      // NOT
    &mPlainClass,      // RULE, and the end of a condition
    &mConditionClass,  // GRAY_OUT_IF
    &mDateClass,       // DATE
    &mTimeClass,       // TIME
    &mEmptyClass,      // STRING
    &mEmptyClass,      // REFRESH
    &mEmptyClass,      // DISABLE_IF
    &mEmptyClass,      // ANIMATION
    &mEmptyClass,      // TO_LOWER
    &mEmptyClass,      // TO_UPPER
    nullptr,           // MAP
    &mOrderedListClass, // ORDERED_LIST
    nullptr,           // VARSTORE
    nullptr,           // VARSTORE_NAME_VALUE
    nullptr,           // VARSTORE_EFI
};

namespace {

enum class Step { ShowFormSet, ShowForm, Draw, Input, Leave };

constexpr UINT32 kPageStep = 80;
// The 80x25 window counts its offset in lines, not pixel rows: Up and Down
// move it by a line, so that every line of a long page can be brought into
// it (steps of 40 lines would only reach its two ends).
constexpr UINT32 kTextLineStep = 1;
constexpr UINT32 kFocusMark = 0;  // text front end: the focused line's column

// The focus the 80x25 window last followed. The window follows the focus
// only when it moved (or a form was shown), as the graphics area does: a
// page whose only selectable line is its first would otherwise snap back to
// it on every drawing, and no key could show the lines below.
UINT32 mFollowedFocus = NO_FOCUS;
BOOLEAN mFollowedOnce = FALSE;

STATEMENT_CLASS *ClassOfStatement(STATEMENT *Statement) {
  return Statement != nullptr ? ClassOf(Statement->Opcode) : nullptr;
}

FORMSET_RECORD *CurrentFormSet() {
  return mFormsets != nullptr && mNav.FormSetIndex < mFormsetCount ? mFormsets[mNav.FormSetIndex] : nullptr;
}

UINT16 FormSetIndexOf(FORMSET_RECORD *FormSet) {
  for (UINT16 K = 0; K < mFormsetCount; ++K) {
    if (mFormsets[K] == FormSet) {
      return K;
    }
  }
  return 0;
}

UINT8 ClockMinute() {
  EFI_TIME Now;
  if (gRT == nullptr || EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
    return mNav.LastMinute;
  }
  return Now.Minute;
}

VOID ClearFocusColumn() {
  for (UINT32 Row = 0; Row < TEXT_WINDOW_ROWS; ++Row) {
    mScreen->TextRows[TEXT_WINDOW_FIRST_ROW + Row][kFocusMark] = u' ';
  }
}

VOID ClampOffset() {
  UINT32 Height = ContentHeight(mNav.Form);
  UINT32 Area = AreaHeight();
  if (Height <= Area) {
    mNav.Offset = 0;
  } else if (mNav.Offset > Height - Area) {
    mNav.Offset = Height - Area;
  }
}

// The offset that shows a statement wholly (graphics).
VOID ShowStatement(STATEMENT *Statement) {
  UINT32 Bottom = Statement->Row + StatementHeight(Statement);
  if (Statement->Row < mNav.Offset) {
    mNav.Offset = Statement->Row;
  } else if (Bottom > mNav.Offset + AreaHeight()) {
    mNav.Offset = Bottom - AreaHeight();
  }
}

Step ShowForm() {
  if (IsTextFrontEnd() && mScreen != nullptr) {
    ClearFocusColumn();
  }
  if (mNav.Form != nullptr) {
    LayoutPage(mNav.Form);
  }
  mNav.Focus = NearestSelectable(mNav.Form, NO_FOCUS, TRUE);
  mNav.Offset = 0;
  mFollowedOnce = FALSE;
  if ((mNav.HoveredWord & HIT_KIND_MASK) == HIT_KIND_STATEMENT) {
    mNav.Hovered = nullptr;
    mNav.HoveredWord = 0;
  }
  return Step::Draw;
}

Step DrawPage() {
  FORM_RECORD *Form = mNav.Form;
  BOOLEAN Text = IsTextFrontEnd();
  STATEMENT *Focused = nullptr;
  if (Form != nullptr) {
    LayoutPage(Form);
    if (!Text && (mNav.HoveredWord & HIT_KIND_MASK) == HIT_KIND_STATEMENT) {
      STATEMENT *Hovered = static_cast<STATEMENT *>(mNav.Hovered);
      if (Hovered != nullptr && Hovered->Form == Form) {
        if (!IsStatementSelectable(Hovered)) {
          return Step::ShowForm;
        }
        STATEMENT_CLASS *Class = ClassOfStatement(Hovered);
        if (Class != nullptr && Class->RenderHover != nullptr) {
          Class->RenderHover(Hovered);
        }
        if (Hovered->HoverBitmap.Pixels != nullptr) {
          CopyImage(&Form->Content, &Hovered->HoverBitmap, Hovered->Row, 0);
        }
      }
    }
    Focused = FocusedStatement();
    if (Focused != nullptr) {
      if (!IsStatementSelectable(Focused)) {
        return Step::ShowForm;
      }
      STATEMENT_CLASS *Class = ClassOfStatement(Focused);
      if (Class != nullptr && Class->RenderFocus != nullptr) {
        Class->RenderFocus(Focused);
      }
      if (!Text && Focused->FocusBitmap.Pixels != nullptr) {
        CopyImage(&Form->Content, &Focused->FocusBitmap, Focused->Row, 0);
      }
      if (Text && (!mFollowedOnce || mFollowedFocus != mNav.Focus)) {
        mFollowedFocus = mNav.Focus;
        mFollowedOnce = TRUE;
        // The whole statement when it fits the window, else its first lines.
        UINT32 Lines = StatementHeight(Focused);
        UINT32 Shown = Lines < TEXT_WINDOW_ROWS ? Lines : TEXT_WINDOW_ROWS;
        if (Focused->Row < mNav.Offset) {
          mNav.Offset = Focused->Row;
        } else if (Focused->Row + Shown > mNav.Offset + TEXT_WINDOW_ROWS) {
          mNav.Offset = Focused->Row + Shown - TEXT_WINDOW_ROWS;
        }
      }
    }
  }
  ClampOffset();
  DrawFormPage(Form, mNav.Offset);
  if (Text && mScreen != nullptr) {
    ClearFocusColumn();
    if (Focused != nullptr && Focused->Row >= mNav.Offset && Focused->Row < mNav.Offset + TEXT_WINDOW_ROWS) {
      mScreen->TextRows[TEXT_WINDOW_FIRST_ROW + Focused->Row - mNav.Offset][kFocusMark] = u'>';
    }
  }
  PresentWholeScreen();
  return Step::Input;
}

Step AfterActivate(UINT16 SetBefore, FORM_RECORD *FormBefore) {
  if (mNav.FormSetIndex != SetBefore) {
    return Step::ShowFormSet;
  }
  if (mNav.Form != FormBefore) {
    return Step::ShowForm;
  }
  if (mNav.Form != nullptr) {
    LayoutPage(mNav.Form);
  }
  return IsStatementSelectable(FocusedStatement()) ? Step::Draw : Step::ShowForm;
}

Step ActivateFocused() {
  STATEMENT *Focused = FocusedStatement();
  STATEMENT_CLASS *Class = ClassOfStatement(Focused);
  if (Class == nullptr || Class->Activate == nullptr) {
    return Step::Input;
  }
  UINT16 SetBefore = mNav.FormSetIndex;
  FORM_RECORD *FormBefore = mNav.Form;
  Class->Activate(Focused);
  return AfterActivate(SetBefore, FormBefore);
}

Step ConfirmExit() { return ConfirmExitWithChoice() ? Step::Leave : Step::Draw; }

Step NextTab(BOOLEAN Forward) {
  if (mTabCount == 0 || mTabFormsets == nullptr) {
    return Step::Input;
  }
  FORMSET_RECORD *Current = CurrentFormSet();
  UINT16 Position = 0;
  for (UINT16 K = 0; K < mTabCount; ++K) {
    if (mTabFormsets[K] == Current) {
      Position = K;
    }
  }
  Position = Forward ? (UINT16)((Position + 1) % mTabCount) : (UINT16)((Position + mTabCount - 1) % mTabCount);
  mNav.FormSetIndex = FormSetIndexOf(mTabFormsets[Position]);
  return Step::ShowFormSet;
}

// Up and Page Up (Up TRUE), Down and Page Down, by Rows.
Step MoveFocus(BOOLEAN Up, UINT32 Rows) {
  FORM_RECORD *Form = mNav.Form;
  UINT32 Height = ContentHeight(Form);
  UINT32 Area = AreaHeight();
  if (Up) {
    mNav.Offset = Height <= Area || mNav.Offset < Rows ? 0 : mNav.Offset - Rows;
  } else if (Height > Area) {
    mNav.Offset = mNav.Offset + Area + Rows < Height ? mNav.Offset + Rows : Height - Area;
  }
  UINT32 Next = NearestSelectable(Form, mNav.Focus, !Up);
  if (Next != NO_FOCUS) {
    mNav.Focus = Next;
  }
  STATEMENT *Focused = FocusedStatement();
  if (!IsTextFrontEnd() && Focused != nullptr) {
    UINT32 Bottom = Focused->Row + StatementHeight(Focused);
    if (Focused->Row >= mNav.Offset && Bottom > mNav.Offset + Area) {
      mNav.Offset = Bottom - Area;
    }
  }
  return Step::Draw;
}

// Page Up and Page Down of the 80x25 window: the window moves by a window
// (not past the page's ends) and the focus goes to the first selectable
// statement that starts in it, or stays where it was when none does. The
// window then stays where the key put it: a focus that stayed above or below
// it does not pull it back.
Step PageTextWindow(BOOLEAN Up) {
  FORM_RECORD *Form = mNav.Form;
  UINT32 Height = ContentHeight(Form);
  if (Form == nullptr || Height <= TEXT_WINDOW_ROWS) {
    return Step::Input;
  }
  UINT32 Last = Height - TEXT_WINDOW_ROWS;
  UINT32 Before = mNav.Offset;
  if (Up) {
    mNav.Offset = mNav.Offset < TEXT_WINDOW_ROWS ? 0 : mNav.Offset - TEXT_WINDOW_ROWS;
  } else {
    mNav.Offset = mNav.Offset + TEXT_WINDOW_ROWS < Last ? mNav.Offset + TEXT_WINDOW_ROWS : Last;
  }
  if (mNav.Offset == Before) {
    return Step::Input;
  }
  for (UINT32 K = NearestSelectable(Form, NO_FOCUS, TRUE); K != NO_FOCUS; K = NearestSelectable(Form, K, TRUE)) {
    UINT32 Row = Form->Statements[K]->Row;
    if (Row >= mNav.Offset && Row < mNav.Offset + TEXT_WINDOW_ROWS && StatementHeight(Form->Statements[K]) != 0) {
      mNav.Focus = K;
      break;
    }
  }
  mFollowedFocus = mNav.Focus;
  mFollowedOnce = TRUE;
  return Step::Draw;
}

Step HandleKey(EFI_INPUT_KEY Key) {
  BOOLEAN Taller = ContentHeight(mNav.Form) > AreaHeight();
  UINT32 LineStep = IsTextFrontEnd() ? kTextLineStep : SCROLL_STEP;
  switch (Key.ScanCode) {
    case SCAN_F10:
      return ConfirmExit();
    case SCAN_ESC: {
      FORMSET_RECORD *FormSet = CurrentFormSet();
      if (mNav.Form != nullptr && FormSet != nullptr && FormSet->FormCount != 0 && FormSet->Forms[0] != mNav.Form) {
        return Step::ShowFormSet;  // back to the form set's first form, no prompt
      }
      return ConfirmExit();
    }
    case SCAN_F1:
      ShowGeneralHelp();
      return Step::Draw;
    case SCAN_F3: {
      STATEMENT *Focused = FocusedStatement();
      STATEMENT_CLASS *Class = ClassOfStatement(Focused);
      if (!IsTextFrontEnd() && Class != nullptr && Class->ShowHelp != nullptr) {
        Class->ShowHelp(Focused);
        PresentWholeScreen();
      }
      return Step::Input;
    }
    case SCAN_LEFT:
      return NextTab(FALSE);
    case SCAN_RIGHT:
      return NextTab(TRUE);
    case SCAN_UP:
      return MoveFocus(TRUE, LineStep);
    case SCAN_PAGE_UP:
      if (IsTextFrontEnd()) {
        return PageTextWindow(TRUE);
      }
      return Taller ? MoveFocus(TRUE, kPageStep) : Step::Input;
    case SCAN_DOWN:
      return MoveFocus(FALSE, LineStep);
    case SCAN_PAGE_DOWN:
      if (IsTextFrontEnd()) {
        return PageTextWindow(FALSE);
      }
      return Taller ? MoveFocus(FALSE, kPageStep) : Step::Input;
    default:
      break;
  }
  if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
    return ActivateFocused();
  }
  if (Key.UnicodeChar == CHAR_TAB) {
    return NextTab(TRUE);
  }
  return Step::Input;
}

UINT32 HitWordAt(UINT64 X, UINT64 Y) {
  BLT_IMAGE *Plane = mScreen != nullptr ? &mScreen->HitPlane : nullptr;
  if (Plane == nullptr || Plane->Pixels == nullptr || X >= Plane->Width || Y >= Plane->Height) {
    return 0;
  }
  return Plane->Pixels[(UINTN)Y * Plane->Width + (UINTN)X];
}

VOID LeaveHovered() {
  UINT32 Kind = mNav.HoveredWord & HIT_KIND_MASK;
  if (Kind == HIT_KIND_TAB) {
    DrawTabBar(CurrentFormSet(), nullptr);
    PresentWholeScreen();
  } else if (Kind == HIT_KIND_BUTTON) {
    DrawButton(static_cast<SCREEN_BUTTON *>(mNav.Hovered), FALSE);
    PresentWholeScreen();
  }
  mNav.Hovered = nullptr;
  mNav.HoveredWord = 0;
}

Step HandlePointer() {
  UINT32 Word = HitWordAt(mPointerEvent.X, mPointerEvent.Y);
  UINT32 Latched = mNav.LatchedWord;
  BOOLEAN DragEnded = FALSE;
  if (mPointerEvent.Dragging) {
    if (Latched == 0) {
      mNav.LatchedWord = Latched = Word;
    }
    Word = Latched;
  } else {
    DragEnded = Latched != 0 && (Latched & HIT_FLAG_DRAG) != 0;
    mNav.LatchedWord = 0;
  }
  if ((Word & 0xFF) == 0) {
    if (mNav.Hovered != nullptr) {
      BOOLEAN Statement = (mNav.HoveredWord & HIT_KIND_MASK) == HIT_KIND_STATEMENT;
      LeaveHovered();
      return Statement ? Step::Draw : Step::Input;
    }
    return Step::Input;
  }
  VOID *Object = LookupHitObject(Word);
  UINT32 Kind = Word & HIT_KIND_MASK;
  Step Next = Step::Input;
  if (Object != mNav.Hovered && mNav.Hovered != nullptr) {
    if ((mNav.HoveredWord & HIT_KIND_MASK) == HIT_KIND_STATEMENT) {
      Next = Step::Draw;
    }
    LeaveHovered();
  }
  if (mPointerEvent.LeftClick && !DragEnded && (Word & HIT_FLAG_CLICK) != 0 && Object != nullptr) {
    if (Kind == HIT_KIND_TAB) {
      mNav.FormSetIndex = FormSetIndexOf(static_cast<FORMSET_RECORD *>(Object));
      return Step::ShowFormSet;
    }
    if (Kind == HIT_KIND_BUTTON) {
      SCREEN_BUTTON *Button = static_cast<SCREEN_BUTTON *>(Object);
      FORM_RECORD *Before = mNav.Form;
      if (Button->Handler != nullptr) {
        Button->Handler();
      }
      return mNav.Form != Before ? Step::ShowForm : Step::Draw;
    }
    if (Kind == HIT_KIND_STATEMENT) {
      STATEMENT *Statement = static_cast<STATEMENT *>(Object);
      STATEMENT_CLASS *Class = ClassOfStatement(Statement);
      if ((Word & HIT_FLAG_HELP) != 0) {
        if (Class != nullptr && Class->ShowHelp != nullptr) {
          Class->ShowHelp(Statement);
        }
        PresentWholeScreen();
        return Next;
      }
      if (Class != nullptr && Class->Activate != nullptr && Statement->Form == mNav.Form) {
        for (UINT32 K = 0; K < mNav.Form->StatementCount; ++K) {
          if (mNav.Form->Statements[K] == Statement) {
            mNav.Focus = K;
          }
        }
        LayoutPage(mNav.Form);
        ShowStatement(Statement);
        DrawFormPage(mNav.Form, mNav.Offset);
        PresentWholeScreen();
        return ActivateFocused();
      }
    }
    return Next;
  }
  if (!mPointerEvent.LeftClick && !mPointerEvent.RightDown && (Word & HIT_FLAG_HOVER) != 0 &&
      Object != mNav.Hovered && Object != nullptr) {
    mNav.Hovered = Object;
    mNav.HoveredWord = Word;
    if (Kind == HIT_KIND_TAB) {
      DrawTabBar(CurrentFormSet(), static_cast<FORMSET_RECORD *>(Object));
      PresentWholeScreen();
    } else if (Kind == HIT_KIND_BUTTON) {
      DrawButton(static_cast<SCREEN_BUTTON *>(Object), TRUE);
      PresentWholeScreen();
    } else {
      Next = Step::Draw;
    }
  }
  if (mPointerEvent.Dragging && (Word & HIT_FLAG_DRAG) != 0 && Kind == HIT_KIND_BUTTON && Object != nullptr) {
    SCREEN_BUTTON *Button = static_cast<SCREEN_BUTTON *>(Object);
    if (Button->Handler != nullptr) {
      Button->Handler();
    }
    Next = Step::Draw;
  }
  return Next;
}

Step WaitForInput() {
  for (;;) {
    if (!IsTextFrontEnd() && mScreen != nullptr) {
      if (!EFI_ERROR(PollPointer(&mPointerEvent, &mScreen->Screen))) {
        BrowserInputHoldoff = BROWSER_HOLDOFF_TICKS;
        Step Next = HandlePointer();
        if (Next != Step::Input) {
          return Next;
        }
        continue;
      }
    }
    EFI_INPUT_KEY Key;
    if ((IsTextFrontEnd() || BrowserInputHoldoff == 0) && !EFI_ERROR(DialogReadKey(&Key))) {
      Step Next = HandleKey(Key);
      if (Next != Step::Input) {
        return Next;
      }
      continue;
    }
    UINT8 Minute = ClockMinute();
    if (Minute != mNav.LastMinute) {
      mNav.LastMinute = Minute;
      return Step::Draw;  // the date and time questions stay current
    }
  }
}

}  // namespace

VOID BrowserMainLoop(VOID) {
  mPointerEvent = {};
  if (mScreen != nullptr && mScreen->Screen.Pixels != nullptr) {
    mPointerEvent.X = mScreen->Screen.Width / 2;
    mPointerEvent.Y = mScreen->Screen.Height / 2;
  }
  StartBrowserTick();
  if (!IsTextFrontEnd()) {
    if (!mPointerActive) {
      StartPointerHandling();
    }
    PrimeTouchDevices();
  }
  mNav = {0, nullptr, NO_FOCUS, 0, TRUE, SCROLL_STEP, FALSE, 0, nullptr, 0, 0, 0};
  mNav.LastMinute = ClockMinute();
  Step Next = Step::Draw;  // no tab: an empty page whose F10 and ESC open the exit prompt
  for (UINT16 K = 0; K < mFormsetCount && mFormsets != nullptr; ++K) {
    if (mFormsets[K]->IsTab) {
      mNav.FormSetIndex = K;
      Next = Step::ShowFormSet;
      break;
    }
  }
  for (;;) {
    switch (Next) {
      case Step::ShowFormSet: {
        RequestFormSet(mNav.FormSetIndex);
        DrawTabBar(CurrentFormSet(), nullptr);
        Next = Step::ShowForm;
        break;
      }
      case Step::ShowForm:
        Next = ShowForm();
        break;
      case Step::Draw:
        Next = DrawPage();
        break;
      case Step::Input:
        Next = WaitForInput();
        break;
      case Step::Leave:
        return;
    }
  }
}
