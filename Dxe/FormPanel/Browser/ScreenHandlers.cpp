/** @file
  Handlers of the screen's buttons: the scroll buttons and the regions of
  the scroll track, the thumb's drag and the back button (the general help,
  a balloon, is the main loop's).
  They change the navigation state; the main loop draws what follows.
**/
#include "FormBrowser.h"

namespace {

BOOLEAN FocusWithinArea(STATEMENT *Focused) {
  UINT32 Top = Focused->Row;
  UINT32 Bottom = Top + StatementHeight(Focused);
  return Top >= mNav.Offset && Bottom <= mNav.Offset + AreaHeight();
}

}  // namespace

EFI_STATUS ScrollUp(VOID) {
  FORM_RECORD *Form = mNav.Form;
  UINT32 Height = ContentHeight(Form);
  UINT32 Area = AreaHeight();
  if (mNav.Offset != 0 && Area < Height) {
    mNav.Offset = mNav.Offset > mNav.Step ? mNav.Offset - mNav.Step : 0;
  }
  STATEMENT *Focused = FocusedStatement();
  if (mNav.FollowFocus && Focused != nullptr && !FocusWithinArea(Focused)) {
    UINT32 Earlier = NearestSelectable(Form, mNav.Focus, FALSE);
    if (Earlier != NO_FOCUS) {
      mNav.Focus = Earlier;
      STATEMENT *Now = Form->Statements[Earlier];
      UINT32 End = Now->Row + StatementHeight(Now);
      mNav.Offset = End > Area ? End - Area : 0;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ScrollDown(VOID) {
  FORM_RECORD *Form = mNav.Form;
  UINT32 Height = ContentHeight(Form);
  UINT32 Area = AreaHeight();
  if (Height > mNav.Offset && Area < Height - mNav.Offset) {
    UINT32 Next = mNav.Offset + mNav.Step;
    mNav.Offset = Next < Height - Area ? Next : Height - Area;
  }
  STATEMENT *Focused = FocusedStatement();
  if (mNav.FollowFocus && Focused != nullptr && Focused->Row < mNav.Offset) {
    UINT32 Later = NearestSelectable(Form, mNav.Focus, TRUE);
    if (Later != NO_FOCUS) {
      mNav.Focus = Later;
      UINT32 Row = Form->Statements[Later]->Row;
      mNav.Offset = Height >= Area && Row <= Height - Area ? Row : (Height > Area ? Height - Area : 0);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ScrollDrag(VOID) {
  INT32 Delta = mPointerEvent.ScrollDelta;
  UINT64 Height = ContentHeight(mNav.Form);
  UINT64 Area = AreaHeight();
  UINT64 Track = mScreen != nullptr && mScreen->TrackLength != 0 ? mScreen->TrackLength : SCROLL_TRACK_LENGTH;
  if (Delta == 0 || Height <= Area) {
    return EFI_SUCCESS;
  }
  BOOLEAN Up = Delta < 0;
  if (Up != mNav.DragUp) {
    mNav.DragCarry = 0;
    mNav.DragUp = Up;
  }
  UINT64 Magnitude = Up ? (UINT64)(-(INT64)Delta) : (UINT64)Delta;
  // Thousandths of a row: the rows a pixel of thumb travel moves the content.
  UINT64 Carry = mNav.DragCarry + Magnitude * 1000 / (Track - Track * Area / Height + 5) * (Height - Area);
  mNav.Step = (UINT32)(Carry / 1000);
  mNav.DragCarry = (UINT32)(Carry % 1000);
  mNav.FollowFocus = FALSE;
  if (Up) {
    ScrollUp();
  } else {
    ScrollDown();
  }
  mNav.FollowFocus = TRUE;
  mNav.Step = SCROLL_STEP;
  return EFI_SUCCESS;
}

EFI_STATUS GoToFirstForm(VOID) {
  FORM_RECORD *Form = mNav.Form;
  if (Form != nullptr && Form->FormSet != nullptr && Form->FormSet->FormCount != 0) {
    RequestForm(Form->FormSet->Forms[0]);
  }
  return EFI_SUCCESS;
}
