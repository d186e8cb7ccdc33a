/** @file
  The choice dialogs: ChooseEx and its reductions (ChooseWithHotkeys,
  Choose, ChooseWithTimeout), with the 1-second countdown. The dialog runs
  at TPL_APPLICATION and polls the keyboard and the pointer; the countdown
  and the browser's key hold-off are counted down by timer notifications.
**/
#include "Dialog.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

// Puts a list of items on screen and returns the Value of the one the user takes. ChooseEx checks
// its arguments, runs the opening steps, starts the countdown and hands over to the text or the
// graphics loop; the shorter entry points only fill in arguments or translate the status. Both
// loops end on Enter, Esc, a hotkey or expiry, and the graphics one on a click too; each closes
// the countdown before ChooseEx restores the UI flag and the TPL. The timer notification lowers
// the shared seconds while the loops poll them, hence volatile.
volatile UINT8 mCountdownSeconds;
// Tells a countdown that ran out from no countdown at all: the seconds are 0 in both cases.
BOOLEAN mCountdownActive;
EFI_EVENT mCountdownEvent;

namespace {

// The list ends at its first NULL entry; a NULL list counts as 0 items.
UINTN CountItems(DIALOG_ITEM **Items) {
  UINTN Count = 0;
  while (Items != nullptr && Items[Count] != nullptr) {
    ++Count;
  }
  return Count;
}

// Overwrites the event handle, so an earlier countdown must have been closed first. A time-out of
// 0 leaves the countdown inactive and the dialog waits without limit.
VOID StartCountdown(UINT8 TimeoutSeconds) {
  NoteDialogStep('C');
  mCountdownActive = FALSE;
  mCountdownSeconds = 0;
  if (TimeoutSeconds == 0) {
    return;
  }
  mCountdownSeconds = TimeoutSeconds;
  mCountdownActive = TRUE;
  // Stays NULL if no event can be created, which is what CloseCountdown tests before closing it.
  mCountdownEvent = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountdownTick, nullptr,
                                  &mCountdownEvent))) {
    gBS->SetTimer(mCountdownEvent, TimerPeriodic, DIALOG_COUNTDOWN_PERIOD);
  }
}

// Does nothing on a second call, so the graphics loop can stop the countdown early and still close
// it again on its common way out. Afterwards CountdownExpired can no longer be true.
VOID CloseCountdown(VOID) {
  if (mCountdownActive) {
    if (mCountdownEvent != nullptr) {
      gBS->CloseEvent(mCountdownEvent);
      mCountdownEvent = nullptr;
    }
    mCountdownSeconds = 0;
    mCountdownActive = FALSE;
  }
}

BOOLEAN CountdownExpired(VOID) { return mCountdownActive && mCountdownSeconds == 0; }

// The item a hotkey takes: the first one bound to this F1-F12 scan code.
INTN HotkeyItem(UINT16 *Hotkeys, UINTN Count, UINT16 ScanCode) {
  // Codes outside F1-F12 are refused before the search, so a key with scan code 0, such as a
  // letter, can't match a 0 entry in the table.
  if (Hotkeys == nullptr || ScanCode < DIALOG_SCAN_F1 || ScanCode > DIALOG_SCAN_F12) {
    return -1;
  }
  // Hotkeys runs parallel to Items and must hold Count entries. With {0x0B, 0x0C}, F2 (0x0C) gives
  // item 1.
  for (UINTN K = 0; K < Count; ++K) {
    if (Hotkeys[K] == ScanCode) {
      return (INTN)K;
    }
  }
  return -1;
}

// Enter takes the highlighted item, Esc cancels, a bound F-key takes its
// item: TRUE with *Selected and *Result set when the key ends the choice.
BOOLEAN ChoiceEndingKey(CONST EFI_INPUT_KEY *Key, DIALOG_ITEM **Items, UINTN Count, UINT16 *Hotkeys, UINTN Highlight,
                        UINT64 *Selected, EFI_STATUS *Result) {
  if (Key->UnicodeChar == DIALOG_CHAR_ENTER) {
    *Selected = Items[Highlight]->Value;
    *Result = EFI_SUCCESS;
    return TRUE;
  }
  if (Key->ScanCode == DIALOG_SCAN_ESC) {
    *Selected = DIALOG_VALUE_CANCELLED;
    *Result = EFI_ABORTED;
    return TRUE;
  }
  INTN Hot = HotkeyItem(Hotkeys, Count, Key->ScanCode);
  // Any other key leaves *Selected and *Result untouched, and the caller's loop goes on.
  if (Hot < 0) return FALSE;
  *Selected = Items[Hot]->Value;
  *Result = EFI_SUCCESS;
  return TRUE;
}

// ---- the 80x25 front end ----
EFI_STATUS ChooseText(CHAR16 *Title, DIALOG_LINE **Lines, DIALOG_ITEM **Items, UINTN Count, UINT16 *Hotkeys,
                      UINT16 DefaultIndex, UINT64 *Selected) {
  TEXT_ROWS_RECORD *LineRows = BuildLineRows(Lines);
  TEXT_ROWS_RECORD *ItemRows = BuildItemRows(Items);
  TEXT_SCREEN_SAVE Save;
  // Must come before any TextPut call: saving also blanks the rows the dialog then writes.
  SaveTextScreen(&Save);
  UINT32 Row = TextPutTitleAndLines(Title, LineRows);
  UINT32 FirstItemRow = Row;
  // Items start in column 1 because column 0 is kept for the ">" marker.
  TextPutRows(ItemRows, Row, 1, DIALOG_ROW_CHARS);
  UINTN Highlight = DefaultIndex;
  EFI_STATUS Result;
  for (;;) {
    for (UINTN K = 0; K < Count; ++K) {
      // Item rows below the screen are dropped by TextPutRows, so they get no marker either.
      if (FirstItemRow + K < TEXT_ROWS) {
        TextPut(FirstItemRow + (UINT32)K, 0, K == Highlight ? u">" : u" ", 1);
      }
    }
    PresentScreen(FALSE, nullptr, 0, 0, 0, 0, 0, 0, 0);
    EFI_INPUT_KEY Key = {};
    BOOLEAN Expired = FALSE;
    // Expiry is tested before each key read, so a countdown that has run out wins over a key still
    // waiting.
    while (!(Expired = CountdownExpired()) && EFI_ERROR(DialogReadKey(&Key))) {
    }
    // Time-out takes the default item, not the highlighted one. Moving the highlight here does not
    // stop the countdown, unlike in a vertical graphics list.
    if (Expired) {
      *Selected = Items[DefaultIndex]->Value;
      Result = EFI_TIMEOUT;
      break;
    }
    // The highlight stops at both ends instead of wrapping; an arrow key at the end falls through
    // to ChoiceEndingKey, which ignores it.
    if (Key.ScanCode == DIALOG_SCAN_UP && Highlight > 0) {
      --Highlight;
    } else if (Key.ScanCode == DIALOG_SCAN_DOWN && Highlight + 1 < Count) {
      ++Highlight;
    } else if (ChoiceEndingKey(&Key, Items, Count, Hotkeys, Highlight, Selected, &Result)) {
      break;
    }
  }
  CloseCountdown();
  RestoreTextScreen(&Save);
  FreePoolAndNull(reinterpret_cast<VOID **>(&LineRows));
  FreePoolAndNull(reinterpret_cast<VOID **>(&ItemRows));
  return Result;
}

// ---- the graphics front end ----
struct CHOICE_VIEW {
  DIALOG_ITEM **Items;
  BOOLEAN Vertical;
  BOOLEAN Centered;
  BOOLEAN BackButton;
  BOOLEAN ShowCountdown;
  BLT_IMAGE *Title;
  BLT_IMAGE *Header;
  UINT32 Placement;
  BLT_IMAGE *Lines;
  BLT_IMAGE *Countdown;
  // The seconds shown in the current countdown picture; the loop redraws when the live count
  // differs.
  UINT8 CountdownDrawn;
  BLT_IMAGE *List;
  // Built together with List and replaced with it on each redraw, so the two always describe the
  // same highlight and window.
  UINT32 *Positions;
  UINT32 WindowStart;
  BLT_IMAGE *Canvas;
  // Where the list was last drawn; the loop subtracts this from the pointer position.
  UINT32 ListX;
  UINT32 ListY;
};

BOOLEAN Stacked(UINT32 Placement) {
  return Placement == DIALOG_PLACEMENT_ABOVE || Placement == DIALOG_PLACEMENT_BELOW;
}

// Rebuilds the list and composes the whole frame again, then presents it. Title, header and lines
// are reused from the view.
VOID DrawChoice(CHOICE_VIEW *V, UINT16 Highlight) {
  FreePicture(&V->List);
  FreePoolAndNull(reinterpret_cast<VOID **>(&V->Positions));
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  if (mCountdownActive && V->ShowCountdown) {
    FreePicture(&V->Countdown);
    // Takes one copy of the count, since a tick may change it between building the picture and
    // recording what it shows.
    V->CountdownDrawn = mCountdownSeconds;
    V->Countdown = BuildCountdownImage(V->CountdownDrawn, &Foreground, &Background);
  }
  // Starts from the bare page background so nothing of the previous frame remains.
  CopyImage(V->Canvas, &mScreen->PageBackground, 0, 0);
  // A header beside the content takes no rows from it; only one above or below does.
  UINT32 HeaderHeight = Stacked(V->Placement) ? PictureHeight(V->Header) : 0;
  // The countdown counts twice because a gap of its own height is left above it. With a header of
  // 100, lines of 60 and a countdown of 20, the list may take 607 - 100 - 60 - 40 = 407 rows. The
  // sum is signed because tall content can push it below zero; the list then gets a limit of 1.
  INT32 MaxHeight = DIALOG_MAX_LIST_HEIGHT - (INT32)HeaderHeight - (INT32)PictureHeight(V->Lines) -
                    2 * (INT32)PictureHeight(V->Countdown);
  V->List = BuildItemListImage(V->Items, V->Vertical, Highlight, MaxHeight > 1 ? (UINT32)MaxHeight : 1,
                               &V->Positions, &V->WindowStart);
  if (V->Title != nullptr) {
    AlphaBlit(V->Canvas, V->Title, DIALOG_TITLE_Y, DIALOG_TITLE_X);
  }
  // Continuing those numbers, a list of the full 407 rows leaves 608 - 100 - 60 - 407 - 40 = 1 row
  // free.
  INT32 Free = DIALOG_BAND_HEIGHT - (INT32)HeaderHeight - (INT32)PictureHeight(V->Lines) -
               (INT32)PictureHeight(V->List) - 2 * (INT32)PictureHeight(V->Countdown);
  UINT32 Y = FirstContentRow(Free);
  if (V->Placement == DIALOG_PLACEMENT_ABOVE && V->Header != nullptr) {
    AlphaBlit(V->Canvas, V->Header, Y, DIALOG_BAND_X);
    Y += V->Header->Height;
  }
  // A side header decides the column first; centring applies only to vertical lists without one.
  // An element 358 wide is centred at (758 - 358) / 2 + 133 = 333; one as wide as the band or
  // wider starts at its left edge.
  auto ColumnOf = [&](BLT_IMAGE *Element) -> UINT32 {
    if (V->Header != nullptr && V->Placement == DIALOG_PLACEMENT_RIGHT) {
      return DIALOG_BAND_X;
    }
    if (V->Header != nullptr && V->Placement == DIALOG_PLACEMENT_LEFT) {
      return DIALOG_SIDE_TEXT_X;
    }
    if (V->Vertical && V->Centered && Element != nullptr && Element->Width < DIALOG_BAND_WIDTH) {
      return (DIALOG_BAND_WIDTH - Element->Width) / 2 + DIALOG_BAND_X;
    }
    return DIALOG_BAND_X;
  };
  if (V->Lines != nullptr) {
    AlphaBlit(V->Canvas, V->Lines, Y, ColumnOf(V->Lines));
    Y += V->Lines->Height;
  }
  V->ListX = ColumnOf(V->List);
  V->ListY = Y;
  if (V->List != nullptr) {
    AlphaBlit(V->Canvas, V->List, Y, V->ListX);
    Y += V->List->Height;
  }
  if (V->Countdown != nullptr) {
    AlphaBlit(V->Canvas, V->Countdown, Y + V->Countdown->Height, ColumnOf(V->Countdown));
    Y += 2 * V->Countdown->Height;
  }
  if (V->Header != nullptr) {
    UINT32 H = V->Header->Height;
    if (V->Placement == DIALOG_PLACEMENT_BELOW) {
      AlphaBlit(V->Canvas, V->Header, Y, DIALOG_BAND_X);
    } else if (V->Placement == DIALOG_PLACEMENT_LEFT || V->Placement == DIALOG_PLACEMENT_RIGHT) {
      // The picture takes the side the content left free: column 133 when placed left, 384 when
      // placed right.
      AlphaBlit(V->Canvas, V->Header, SidePictureRow(V->Title, H, TRUE),
                V->Placement == DIALOG_PLACEMENT_LEFT ? DIALOG_BAND_X : DIALOG_SIDE_TEXT_X);
    }
  }
  if (V->BackButton) {
    DrawEscButton(V->Canvas);
  }
  PresentScreen(mPointerEvent.CursorShown, V->Canvas->Pixels, 0, 0, 0, 0, V->Canvas->Width, V->Canvas->Height, 0);
}

// Both ends are included: From 133 with Length 100 accepts 133 to 233. The sum is made in 64 bits
// so it can't wrap.
BOOLEAN Within(UINT64 Value, UINT32 From, UINT32 Length) { return Value >= From && Value <= (UINT64)From + Length; }

EFI_STATUS ChooseGraphics(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                          UINTN Count, UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex,
                          UINT64 *Selected, BOOLEAN ShowCountdown, BOOLEAN BackButton) {
  // Only the dialog that started pointer handling releases it; if it was already running, it is
  // left running for whoever started it.
  BOOLEAN StartedPointer = FALSE;
  if (!mPointerActive) {
    StartPointerHandling();
    StartBrowserTick();
    StartedPointer = TRUE;
  }
  PrimeTouchDevices();

  // Zeroed so that the first DrawChoice and the final cleanup find NULL where nothing was built.
  CHOICE_VIEW V = {};
  V.Items = Items;
  V.Vertical = Vertical;
  V.Centered = Centered;
  V.BackButton = BackButton;
  V.ShowCountdown = ShowCountdown;
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  V.Title = BuildTitleImage(Title);
  V.Header = BuildHeaderImage(Header);
  V.Placement = Header != nullptr ? Header->Placement : 0;
  V.Lines = BuildLinesImage(Lines, &Foreground, &Background);
  V.Canvas = NewDialogCanvas();
  UINT16 Highlight = DefaultIndex;
  // Remains the answer only when there is no canvas; every way out of the loop sets its own
  // result.
  EFI_STATUS Result = EFI_OUT_OF_RESOURCES;
  if (V.Canvas != nullptr) {
    DrawChoice(&V, Highlight);
    for (;;) {
      if (CountdownExpired()) {
        *Selected = Items[DefaultIndex]->Value;
        Result = EFI_TIMEOUT;
        break;
      }
      if (V.ShowCountdown && mCountdownActive && mCountdownSeconds != V.CountdownDrawn) {
        DrawChoice(&V, Highlight);
      }
      EFI_INPUT_KEY Key = {};
      EFI_STATUS KeyStatus = EFI_NOT_READY;
      // While the hold-off runs, no key is read and the pass goes to the pointer instead. Each
      // successful pointer poll starts the hold-off anew.
      if (BrowserInputHoldoff == 0) {
        KeyStatus = DialogReadKey(&Key);
      }
      if (EFI_ERROR(KeyStatus)) {
        if (!EFI_ERROR(PollPointer(&mPointerEvent, &mScreen->Screen))) {
          BrowserInputHoldoff = BROWSER_HOLDOFF_TICKS;
          // A click in the Esc button's box, columns 40 to 80 and rows 200 to 220, gives the same
          // answer as the Esc key.
          if (BackButton && mPointerEvent.LeftClick && mPointerEvent.X >= DIALOG_ESC_X &&
              mPointerEvent.X <= DIALOG_ESC_RIGHT && mPointerEvent.Y >= DIALOG_ESC_Y &&
              mPointerEvent.Y <= DIALOG_ESC_BOTTOM) {
            mPointerEvent.LeftClick = FALSE;
            *Selected = DIALOG_VALUE_CANCELLED;
            Result = EFI_ABORTED;
            break;
          }
          if (V.List != nullptr && Within(mPointerEvent.X, V.ListX, V.List->Width) &&
              Within(mPointerEvent.Y, V.ListY, V.List->Height)) {
            // Positions count from the top of the whole list; a cut window starts further down.
            UINT32 Offset = Vertical ? (UINT32)(mPointerEvent.Y - V.ListY) + V.WindowStart
                                     : (UINT32)(mPointerEvent.X - V.ListX);
            // Pointer row 300 on a list drawn at row 200, with the window starting at 50, looks up
            // offset 150.
            INT32 Pointed = PointedItem(V.Positions, Offset);
            // Keeps an offset that falls on no item, or past the last one, from indexing Items.
            if (Pointed >= 0 && (UINTN)Pointed < Count) {
              if (mPointerEvent.LeftClick) {
                mPointerEvent.LeftClick = FALSE;
                *Selected = Items[Pointed]->Value;
                Result = EFI_SUCCESS;
                break;
              }
              // Redraws only when the pointer reaches another item, as each redraw rebuilds the
              // list. Pointing moves the highlight but leaves the countdown running.
              if ((UINT16)Pointed != Highlight) {
                Highlight = (UINT16)Pointed;
                DrawChoice(&V, Highlight);
              }
            }
          }
          // Drops a click that hit nothing, so it can't act later when the pointer moves onto an
          // item.
          mPointerEvent.LeftClick = FALSE;
        }
        continue;
      }
      BOOLEAN Redraw = FALSE;
      if (!Vertical && Key.ScanCode == DIALOG_SCAN_LEFT && Highlight > 0) {
        --Highlight;
        Redraw = TRUE;
      } else if (!Vertical && Key.ScanCode == DIALOG_SCAN_RIGHT && Highlight + 1u < Count) {
        ++Highlight;
        Redraw = TRUE;
      } else if (Vertical && ((Key.ScanCode == DIALOG_SCAN_UP && Highlight > 0) ||
                              (Key.ScanCode == DIALOG_SCAN_DOWN && Highlight + 1u < Count))) {
        Highlight = Key.ScanCode == DIALOG_SCAN_UP ? Highlight - 1 : Highlight + 1;
        // Moving through a vertical list stops the countdown for good.
        CloseCountdown();
        // With the countdown inactive DrawChoice no longer replaces this picture; left in place,
        // it would still be drawn and take up rows.
        FreePicture(&V.Countdown);
        Redraw = TRUE;
      } else if (ChoiceEndingKey(&Key, Items, Count, Hotkeys, Highlight, Selected, &Result)) {
        break;
      }
      if (Redraw) {
        DrawChoice(&V, Highlight);
      }
    }
  } else {
    // Nothing can be shown without a canvas: nothing was chosen.
    *Selected = DIALOG_VALUE_CANCELLED;
  }
  CloseCountdown();
  // Leaves no click behind for the next reader of the shared pointer event.
  mPointerEvent.LeftClick = FALSE;
  if (StartedPointer) {
    ReleasePointerState();
    StopBrowserTick();
  }
  FreePicture(&V.Title);
  FreePicture(&V.Header);
  FreePicture(&V.Lines);
  FreePicture(&V.List);
  FreePicture(&V.Countdown);
  FreePicture(&V.Canvas);
  FreePoolAndNull(reinterpret_cast<VOID **>(&V.Positions));
  return Result;
}

}  // namespace

VOID EFIAPI CountdownTick(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  // Stops at 0 instead of wrapping to 255, so expiry stays visible until a loop polls it. A
  // time-out of 3 reaches 0 on the third tick.
  if (mCountdownSeconds != 0) {
    mCountdownSeconds = (UINT8)(mCountdownSeconds - 1);
  }
}

EFI_STATUS EFIAPI ChooseEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                           UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                           BOOLEAN ShowCountdown, UINT8 TimeoutSeconds, BOOLEAN BackButton) {
  // The answer on Enter and at time-out is read through these: refuse what
  // would read past the caller's list.
  UINTN Count = CountItems(Items);
  // A NULL list is accepted and an empty one refused: NULL runs the opening steps, returns
  // EFI_SUCCESS and leaves *Selected unset. Returning here is possible without cleanup because no
  // step has run yet.
  if (Selected == nullptr || (Items != nullptr && (Count == 0 || DefaultIndex >= Count))) {
    return EFI_INVALID_PARAMETER;
  }
  ClearDialogSteps();
  DialogStepUiFlag();
  DialogStepDrainKeys();
  DialogStepInitialize();
  // Must precede the wait loops: at TPL_APPLICATION the TPL_NOTIFY countdown tick can interrupt
  // their polling.
  EFI_TPL CallerTpl = DialogStepTpl();
  // The timer starts before the two steps below, so the time they take can count against the
  // time-out.
  StartCountdown(TimeoutSeconds);
  DialogStepAlert();
  DialogStepUsb();

  EFI_STATUS Result = EFI_SUCCESS;
  if (Items == nullptr) {
    // Nothing to show.
    CloseCountdown();
  } else if (mScreen == nullptr) {
    // No screen to ask on (its layout could not be built): nothing was
    // chosen, and the caller hears that the dialog could not be shown. A
    // cancel would be wrong: a caller that asks again after ESC would ask
    // for ever.
    CloseCountdown();
    *Selected = DIALOG_VALUE_CANCELLED;
    Result = EFI_OUT_OF_RESOURCES;
  } else if (IsTextFrontEnd()) {
    Result = ChooseText(Title, Lines, Items, Count, Hotkeys, DefaultIndex, Selected);
  } else {
    Result = ChooseGraphics(Title, Header, Lines, Items, Count, Hotkeys, Vertical, Centered, DefaultIndex, Selected,
                            ShowCountdown, BackButton);
  }
  // Undoes the opening steps for every outcome past the argument check, including when nothing was
  // shown.
  RestoreFirmwareUiActive();
  DialogRestoreTpl(CallerTpl);
  return Result;
}

// Always shows the Esc button in the graphics front end.
EFI_STATUS EFIAPI ChooseWithHotkeys(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                    UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex,
                                    UINT64 *Selected, BOOLEAN ShowCountdown, UINT8 TimeoutSeconds) {
  return ChooseEx(Title, Header, Lines, Items, Hotkeys, Vertical, Centered, DefaultIndex, Selected, ShowCountdown,
                  TimeoutSeconds, TRUE);
}

// Passes no hotkey table, so F-keys never end the choice.
EFI_STATUS EFIAPI Choose(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                         BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                         BOOLEAN ShowCountdown, UINT8 TimeoutSeconds) {
  return ChooseWithHotkeys(Title, Header, Lines, Items, nullptr, Vertical, Centered, DefaultIndex, Selected,
                           ShowCountdown, TimeoutSeconds);
}

EFI_STATUS EFIAPI ChooseWithTimeout(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                    BOOLEAN Vertical, UINT16 DefaultIndex, UINT64 *Selected, BOOLEAN ShowCountdown,
                                    UINT8 TimeoutSeconds) {
  EFI_STATUS Status =
      Choose(Title, Header, Lines, Items, Vertical, FALSE, DefaultIndex, Selected, ShowCountdown, TimeoutSeconds);
  // Replaces the default item's value that ChooseEx stored at expiry, so the caller sees a
  // time-out exactly as an Esc. Selected can't be NULL here, since ChooseEx would have refused it
  // with another status.
  if (Status == EFI_TIMEOUT) {
    *Selected = DIALOG_VALUE_CANCELLED;
    Status = EFI_ABORTED;
  }
  return Status;
}
