/** @file
  The multi-list dialog: a list that does not block. Each call draws the
  dialog once, takes the pending keys and pointer events and returns
  EFI_NOT_STARTED while nothing is chosen. The 80x25 front end falls back
  to a blocking choice.
**/
#include "Dialog.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

namespace {

UINTN CountOf(VOID **List) {
  UINTN Count = 0;
  while (List != nullptr && List[Count] != nullptr) {
    ++Count;
  }
  return Count;
}

// Text front end: the lines, one blank line and the trailer in one list,
// the items in a copy of theirs, and a blocking choice without time-out.
EFI_STATUS ListDialogText(CHAR16 *Title, DIALOG_LINE **Lines, DIALOG_ITEM **Items, DIALOG_LINE **TrailerLines,
                          UINT16 *Index, UINT64 *Value) {
  UINTN LineCount = CountOf(reinterpret_cast<VOID **>(Lines));
  UINTN TrailerCount = CountOf(reinterpret_cast<VOID **>(TrailerLines));
  UINTN ItemCount = CountOf(reinterpret_cast<VOID **>(Items));
  DIALOG_LINE Blank = {0, 0, const_cast<CHAR16 *>(u" ")};
  DIALOG_LINE **Joined =
      static_cast<DIALOG_LINE **>(AllocateZeroPool((LineCount + TrailerCount + 2) * sizeof(DIALOG_LINE *)));
  DIALOG_ITEM **ItemCopy = static_cast<DIALOG_ITEM **>(AllocateZeroPool((ItemCount + 1) * sizeof(DIALOG_ITEM *)));
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Joined != nullptr && ItemCopy != nullptr) {
    UINTN K = 0;
    for (UINTN L = 0; L < LineCount; ++L) {
      Joined[K++] = Lines[L];
    }
    Joined[K++] = &Blank;
    for (UINTN L = 0; L < TrailerCount; ++L) {
      Joined[K++] = TrailerLines[L];
    }
    CopyMem(ItemCopy, Items, ItemCount * sizeof(DIALOG_ITEM *));
    Status = ChooseWithTimeout(Title, nullptr, Joined, ItemCount != 0 ? ItemCopy : nullptr, TRUE, *Index, Value,
                               FALSE, 0);
  }
  FreePoolAndNull(reinterpret_cast<VOID **>(&Joined));
  FreePoolAndNull(reinterpret_cast<VOID **>(&ItemCopy));
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI ShowListDialog(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                 DIALOG_LINE **TrailerLines, UINT16 *Index, UINT64 *Value, BOOLEAN ShowCursor) {
  // *Index is read as Items[*Index] on Enter: refuse one outside the list.
  UINTN Count = CountOf(reinterpret_cast<VOID **>(Items));
  if (Index == nullptr || Value == nullptr || (Items != nullptr && (Count == 0 || *Index >= Count))) {
    return EFI_INVALID_PARAMETER;
  }
  ClearDialogSteps();
  DialogStepInitialize();
  if (IsTextFrontEnd()) {
    if (Items == nullptr) {
      return EFI_ABORTED;
    }
    return ListDialogText(Title, Lines, Items, TrailerLines, Index, Value);
  }
  if (Items == nullptr) {
    return EFI_ABORTED;
  }
  if (mScreen == nullptr) {
    // No screen to show the list on (its layout could not be built): the
    // caller hears that, not a cancel, and nothing was chosen.
    *Value = DIALOG_VALUE_CANCELLED;
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN StartedPointer = FALSE;
  if (!mPointerActive) {
    StartPointerHandling();
    PrimeTouchDevices();
    StartedPointer = TRUE;
  }
  DialogStepInitialize();
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  BLT_IMAGE *TitleImage = BuildTitleImage(Title);
  BLT_IMAGE *Picture = BuildHeaderImage(Header);
  BLT_IMAGE *LinesImage = BuildLinesImage(Lines, &Foreground, &Background);
  BLT_IMAGE *Trailer = BuildLinesImage(TrailerLines, &Foreground, &Background);
  UINT32 *Positions = nullptr;
  BLT_IMAGE *Buttons = BuildButtonColumnImage(Items, *Index, &Positions);
  BLT_IMAGE *Canvas = NewDialogCanvas();
  UINT32 ButtonsX = DIALOG_BAND_X;
  UINT32 ButtonsY = 0;
  if (Canvas != nullptr) {
    DIALOG_STACK Stack = {TitleImage, Picture, Header != nullptr ? Header->Placement : 0, TRUE,
                          {LinesImage, Buttons, Trailer}, {}, 0};
    DrawDialogStack(Canvas, &Stack);
    ButtonsX = Stack.BlockColumn;
    ButtonsY = Stack.BlockRow[1];
    PresentScreen(ShowCursor && mPointerEvent.CursorShown, Canvas->Pixels, 0, 0, 0, 0, Canvas->Width,
                  Canvas->Height, 0);
  }

  // Take what is pending: the pass repeats while it read a key, changed
  // something, or the hold-off it set after a pointer event is not spent.
  EFI_STATUS Result = EFI_NOT_STARTED;
  BrowserInputHoldoff = 1;
  BOOLEAN Again = TRUE;
  while (Again && Result == EFI_NOT_STARTED) {
    Again = FALSE;
    if (BrowserInputHoldoff != 0) {
      BrowserInputHoldoff = (UINT8)(BrowserInputHoldoff - 1);
    }
    EFI_INPUT_KEY Key = {};
    BOOLEAN Enter = FALSE;
    BOOLEAN FromPointer = FALSE;
    if (!EFI_ERROR(DialogReadKey(&Key))) {
      Again = TRUE;
    } else if (Buttons != nullptr && !EFI_ERROR(PollPointer(&mPointerEvent, &mScreen->Screen))) {
      BrowserInputHoldoff = BROWSER_HOLDOFF_TICKS;
      FromPointer = TRUE;
      if (mPointerEvent.X >= ButtonsX && mPointerEvent.X <= (UINT64)ButtonsX + Buttons->Width &&
          mPointerEvent.Y >= ButtonsY && mPointerEvent.Y <= (UINT64)ButtonsY + Buttons->Height) {
        INT32 Pointed = PointedItem(Positions, (UINT32)(mPointerEvent.Y - ButtonsY));
        if (Pointed >= 0 && (UINTN)Pointed < Count) {
          if (mPointerEvent.LeftClick) {
            mPointerEvent.LeftClick = FALSE;
            *Index = (UINT16)Pointed;
            Enter = TRUE;
          } else if (*Index != (UINT16)Pointed) {
            *Index = (UINT16)Pointed;
            Again = TRUE;
          }
        }
      }
    }
    if (!FromPointer && Key.ScanCode == DIALOG_SCAN_UP && *Index > 0) {
      --*Index;
    } else if (!FromPointer && Key.ScanCode == DIALOG_SCAN_DOWN && *Index + 1u < Count) {
      ++*Index;
    }
    if (Enter || (!FromPointer && Key.UnicodeChar == DIALOG_CHAR_ENTER)) {
      *Value = Items[*Index]->Value;
      Result = EFI_SUCCESS;
    } else if (!FromPointer && Key.ScanCode == DIALOG_SCAN_ESC) {
      *Value = DIALOG_VALUE_CANCELLED;
      Result = EFI_ABORTED;
    }
    Again = Again || BrowserInputHoldoff != 0;
  }
  if (StartedPointer) {
    ReleasePointerState();
  }
  FreePicture(&TitleImage);
  FreePicture(&Picture);
  FreePicture(&LinesImage);
  FreePicture(&Trailer);
  FreePicture(&Buttons);
  FreePicture(&Canvas);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));
  return Result;
}
