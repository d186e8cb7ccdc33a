/** @file
  Pointer input of the graphics front end (mouse and touch screen), the
  pointer mode word other modules switch touch input with, and the save,
  set and restore of the firmware-UI flag around full-screen screens.

  One pointer state is shared by the browser's loop and the dialogs. The
  polls try the pointer lock once and skip the device reads when it is
  taken, so a poll never waits on itself; the routines that combine the
  state wait for it (bounded by the platform's spin-lock time-out).
**/
#include "Dialog.h"

#include <Guid/UiSupportPcd.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/AbsolutePointer.h>
#include <Protocol/InputDevicePoll.h>
#include <Protocol/PointerInputSwitch.h>
#include <Protocol/SimplePointer.h>

// PollPointer drives the input path: it pumps the drivers, then PollMouse and PollTouch gather
// motion and button changes in the shared variables below. MapTouchPosition or MovePointerCursor
// turns these into a screen position, and the buttons are copied into the caller's POINTER_EVENT.
// A click is a release seen after a press, and while one is pending its kind of device is not read
// until PollPointer has handed it over. A session starts with StartPointerHandling and ends with
// ReleasePointerState.
SPIN_LOCK mPointerLock = SPIN_LOCK_RELEASED;
BOOLEAN mPointerActive;
// The address of this variable is installed as the protocol interface, so a module that locates it
// switches both polls on or off by writing the BOOLEAN.
BOOLEAN mPointerInputEnabled = TRUE;
POINTER_MODE_PROTOCOL mPointerModeProtocol = {PointerGetMode, PointerSetMode};

namespace {

// Mouse motion is scaled to 8 screen pixels per millimetre of travel.
constexpr INT64 kMousePixelsPerUnit = 8;
// Each poll pumps every INPUT_DEVICE_POLL2 driver this many times.
constexpr UINTN kPoll2Repeats = 5;

BOOLEAN mSwitchInstalled;
// mouse
INT32 mMouseDx;
// Mouse motion is kept in screen pixels and adds up over several polls until MovePointerCursor
// takes it and sets it to zero.
INT32 mMouseDy;
// The down flags remember the previous state, which is what turns a later "not pressed" reading
// into a click.
BOOLEAN mMouseLeftDown;
BOOLEAN mMouseLeftClick;
BOOLEAN mMouseRightDown;
BOOLEAN mMouseRightClick;
// touch
EFI_ABSOLUTE_POINTER_PROTOCOL **mTouchDevices;
UINTN mTouchCount;
UINT64 mTouchLastX;
// The last position and the deltas are in the device's own units; MapTouchPosition scales them to
// pixels.
UINT64 mTouchLastY;
INT32 mTouchDx;
INT32 mTouchDy;
UINT64 mTouchMinX;
UINT64 mTouchMinY;
UINT64 mTouchRangeX;
UINT64 mTouchRangeY;
BOOLEAN mTouchDown;
BOOLEAN mTouchClick;
// The alternate touch button is reported as the right button of the event.
BOOLEAN mAltDown;
BOOLEAN mAltClick;
BOOLEAN mTouchPrimed;
BOOLEAN mCursorDrawnOnce;
// INPUT_DEVICE_POLL2 handles, looked up once
EFI_HANDLE *mPoll2Handles;
UINTN mPoll2Count;
BOOLEAN mPoll2Found;
// the pointer mode and the saved firmware-UI flag
UINT32 mPointerMode;
BOOLEAN mUiActiveSaved;
BOOLEAN mUiActiveValue;

// The lock is a word: 1 free, 2 taken, taken by a compare-exchange from 1 to 2.
constexpr UINTN kLockWaitUs = 10000000;  // 10 s: a holder that never lets go is a fault, not a hang

// One attempt without waiting: a word of 1 becomes 2 and gives TRUE, a word of 2 stays and gives
// FALSE. Expected is set anew on each call because a failed exchange overwrites it.
BOOLEAN TryLock() {
  UINTN Expected = SPIN_LOCK_RELEASED;
  return __atomic_compare_exchange_n(const_cast<UINTN *>(&mPointerLock), &Expected, SPIN_LOCK_ACQUIRED, false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
// Waits for the lock, bounded; past the bound the state is taken over
// (only a notify that never returns could hold it that long).
VOID TakeLock() {
  // Each failed try stalls for one microsecond, so Waited counts roughly in microseconds. The lock
  // does not nest: a holder that calls this again waits out the whole bound.
  for (UINTN Waited = 0; !TryLock(); ++Waited) {
    if (Waited >= kLockWaitUs) {
      mPointerLock = SPIN_LOCK_ACQUIRED;
      return;
    }
    gBS->Stall(1);
  }
}
// The release order makes the state written under the lock visible before the word reads as free,
// and pairs with the acquire in TryLock.
VOID FreeLock() { __atomic_store_n(const_cast<UINTN *>(&mPointerLock), SPIN_LOCK_RELEASED, __ATOMIC_RELEASE); }

// Runs before the device reads and without the lock, so the drivers can bring their state up to
// date first.
VOID PumpInputDrivers() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gInputDevicePollProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN K = 0; K < Count; ++K) {
      INPUT_DEVICE_POLL_PROTOCOL *Poll = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[K], &gInputDevicePollProtocolGuid, reinterpret_cast<VOID **>(&Poll))) &&
          Poll != nullptr && Poll->Poll != nullptr) {
        Poll->Poll(Poll);
      }
    }
    FreePool(Handles);
  }
  if (!mPoll2Found) {
    // Set before the lookup, so a failed search is not repeated on every poll. The count of 0 then
    // leaves the loop below with nothing to do.
    mPoll2Found = TRUE;
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gInputDevicePoll2ProtocolGuid, nullptr, &mPoll2Count,
                                          &mPoll2Handles))) {
      mPoll2Handles = nullptr;
      mPoll2Count = 0;
    }
  }
  for (UINTN K = 0; K < mPoll2Count; ++K) {
    INPUT_DEVICE_POLL2_PROTOCOL *Poll = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(mPoll2Handles[K], &gInputDevicePoll2ProtocolGuid,
                                       reinterpret_cast<VOID **>(&Poll))) &&
        Poll != nullptr && Poll->Poll != nullptr) {
      for (UINTN Repeat = 0; Repeat < kPoll2Repeats; ++Repeat) {
        Poll->Poll(Poll);
      }
    }
  }
}

// Touch input runs only in pointer mode 1.
BOOLEAN TouchModeOn() {
  // Goes through the protocol rather than reading mPointerMode. A failure at any step counts as
  // touch being off.
  POINTER_MODE_PROTOCOL *Mode = nullptr;
  UINT32 Value = 0;
  return !EFI_ERROR(LocatePointerModeProtocol(&Mode)) && Mode != nullptr && !EFI_ERROR(Mode->GetMode(&Value)) &&
         Value == POINTER_MODE_TOUCH_ON;
}

VOID FreeTouchList() {
  if (mTouchDevices != nullptr) {
    FreePool(mTouchDevices);
    mTouchDevices = nullptr;
  }
  // The count is cleared with the array, so a loop over the list cannot reach freed memory.
  mTouchCount = 0;
}

// Every Absolute Pointer instance with a Mode (optionally reading each once).
VOID BuildTouchList(BOOLEAN Prime) {
  // The old list goes first, so a failed lookup leaves an empty list rather than a stale one.
  FreeTouchList();
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiAbsolutePointerProtocolGuid, nullptr, &Count, &Handles))) {
    return;
  }
  mTouchDevices =
      static_cast<EFI_ABSOLUTE_POINTER_PROTOCOL **>(AllocateZeroPool(Count * sizeof(EFI_ABSOLUTE_POINTER_PROTOCOL *)));
  for (UINTN K = 0; K < Count && mTouchDevices != nullptr; ++K) {
    EFI_ABSOLUTE_POINTER_PROTOCOL *Touch = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[K], &gEfiAbsolutePointerProtocolGuid, reinterpret_cast<VOID **>(&Touch))) ||
        Touch == nullptr) {
      continue;
    }
    // The state read here is dropped. Its purpose is the read itself, so a report already waiting
    // in the device is not later taken for a new touch.
    if (Prime) {
      EFI_ABSOLUTE_POINTER_STATE State;
      Touch->GetState(Touch, &State);
    }
    // PollTouch reads Mode without a test, so only devices that have one get in. The entries stay
    // packed: three handles, one of them without a Mode, give a count of 2.
    if (Touch->Mode != nullptr) {
      mTouchDevices[mTouchCount++] = Touch;
    }
  }
  FreePool(Handles);
}

// Presents a rectangle of Screen (cut at its edges) with the cursor blended at (CursorX, CursorY).
VOID PresentRect(BLT_IMAGE *Screen, INT64 X, INT64 Y, INT64 Width, INT64 Height, BOOLEAN WithCursor, UINT64 CursorX,
                 UINT64 CursorY) {
  if (Screen == nullptr || Screen->Pixels == nullptr || X >= Screen->Width || Y >= Screen->Height) {
    return;
  }
  // What lies left of the screen is cut from the width too: X = -5 with a width of 12 becomes X =
  // 0 with a width of 7.
  if (X < 0) {
    Width += X;
    X = 0;
  }
  if (Y < 0) {
    Height += Y;
    Y = 0;
  }
  if (Width > (INT64)Screen->Width - X) {
    Width = (INT64)Screen->Width - X;
  }
  if (Height > (INT64)Screen->Height - Y) {
    Height = (INT64)Screen->Height - Y;
  }
  if (Width <= 0 || Height <= 0) {
    return;
  }
  // The cursor is blended into a copy and never into Screen. That is why presenting the same
  // rectangle again without the cursor is enough to erase it.
  BLT_IMAGE Area = {};
  if (EFI_ERROR(CreateImage(&Area, (UINT32)Height, (UINT32)Width, 0))) {
    return;
  }
  CopyImageRegion(&Area, Screen, (UINT32)Y, (UINT32)X);
  if (WithCursor) {
    BLT_IMAGE *Cursor = CursorPicture();
    // The cursor may start left of or above the area only by the clip above: blend the part inside.
    if ((INT64)CursorX >= X && (INT64)CursorY >= Y) {
      AlphaBlit(&Area, Cursor, (UINT32)(CursorY - (UINT64)Y), (UINT32)(CursorX - (UINT64)X));
    }
  }
  // The last argument is the byte length of a row of Area, which is only as wide as the rectangle
  // and not as the screen.
  PresentScreen(FALSE, Area.Pixels, 0, 0, (UINTN)X, (UINTN)Y, (UINTN)Width, (UINTN)Height,
                (UINTN)Width * sizeof(UINT32));
  FreeImage(&Area);
}

}  // namespace

VOID StartPointerHandling(VOID) {
  // The lock is set free whatever its value was, so this belongs before polling starts and not
  // inside a section that holds the lock.
  mPointerLock = SPIN_LOCK_RELEASED;
  mPointerActive = TRUE;
}

VOID PollMouse(VOID) {
  if (!mSwitchInstalled) {
    // Set before the installation, so it is tried only once, even when it fails.
    mSwitchInstalled = TRUE;
    EFI_HANDLE Handle = nullptr;
    gBS->InstallProtocolInterface(&Handle, &gPointerInputSwitchProtocolGuid, EFI_NATIVE_INTERFACE,
                                  &mPointerInputEnabled);
  }
  if (!mPointerInputEnabled || IsTextFrontEnd() || mPresentInProgress) {
    return;
  }
  if (!TryLock()) {
    return;
  }
  // An untaken click stops further reading, so a second click cannot merge with the first.
  if (!mMouseLeftClick && !mMouseRightClick) {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimplePointerProtocolGuid, nullptr, &Count, &Handles))) {
      for (UINTN K = 0; K < Count; ++K) {
        EFI_SIMPLE_POINTER_PROTOCOL *Mouse = nullptr;
        if (EFI_ERROR(gBS->HandleProtocol(Handles[K], &gEfiSimplePointerProtocolGuid, reinterpret_cast<VOID **>(&Mouse))) ||
            Mouse == nullptr || Mouse->Mode == nullptr) {
          continue;
        }
        EFI_SIMPLE_POINTER_STATE State;
        if (EFI_ERROR(Mouse->GetState(Mouse, &State))) {
          continue;
        }
        // A press seen in one poll sets the down flag; the first poll that sees the button up
        // turns it into a click and clears the flag.
        if (State.LeftButton) {
          mMouseLeftDown = TRUE;
        } else if (mMouseLeftDown) {
          mMouseLeftClick = TRUE;
          mMouseLeftDown = FALSE;
        }
        if (State.RightButton) {
          mMouseRightDown = TRUE;
        } else if (mMouseRightDown) {
          mMouseRightClick = TRUE;
          mMouseRightDown = FALSE;
        }
        // The resolution divides the movement, so an axis that reports 0 is skipped. With 400
        // counts per millimetre a movement of 100 gives 100 * 8 / 400 = 2 pixels, and fractions
        // are dropped.
        if (Mouse->Mode->ResolutionX != 0) {
          mMouseDx += (INT32)((INT64)State.RelativeMovementX * kMousePixelsPerUnit / (INT64)Mouse->Mode->ResolutionX);
        }
        if (Mouse->Mode->ResolutionY != 0) {
          mMouseDy += (INT32)((INT64)State.RelativeMovementY * kMousePixelsPerUnit / (INT64)Mouse->Mode->ResolutionY);
        }
        // The down flags are shared by all mice. Stopping at the one with a held button keeps an
        // idle mouse later in the list from being read as its release.
        if (State.LeftButton || State.RightButton) {
          break;
        }
      }
      FreePool(Handles);
    }
  }
  FreeLock();
}

VOID PollTouch(VOID) {
  if (mPresentInProgress || !mPointerInputEnabled || !TouchModeOn()) {
    return;
  }
  // The list is rebuilt on each poll, so devices that came or went since the last one are taken
  // into account.
  BuildTouchList(FALSE);
  if (!TryLock()) {
    return;
  }
  if (!mTouchClick && !mAltClick) {
    for (UINTN K = 0; K < mTouchCount; ++K) {
      EFI_ABSOLUTE_POINTER_PROTOCOL *Touch = mTouchDevices[K];
      EFI_ABSOLUTE_POINTER_STATE State;
      if (EFI_ERROR(Touch->GetState(Touch, &State))) {
        continue;
      }
      // A coordinate of 0 is taken as no report: the last position, delta and range of that axis
      // stay as they were.
      if (State.CurrentX != 0) {
        // The delta is replaced and not added up as the mouse's is, so it covers only the step
        // since the previous report.
        mTouchDx = (INT32)((INT64)State.CurrentX - (INT64)mTouchLastX);
        mTouchLastX = State.CurrentX;
        mTouchMinX = Touch->Mode->AbsoluteMinX;
        mTouchRangeX = Touch->Mode->AbsoluteMaxX - Touch->Mode->AbsoluteMinX;
      }
      if (State.CurrentY != 0) {
        mTouchDy = (INT32)((INT64)State.CurrentY - (INT64)mTouchLastY);
        mTouchLastY = State.CurrentY;
        mTouchMinY = Touch->Mode->AbsoluteMinY;
        mTouchRangeY = Touch->Mode->AbsoluteMaxY - Touch->Mode->AbsoluteMinY;
      }
      BOOLEAN Stop = FALSE;
      if ((State.ActiveButtons & EFI_ABSP_TouchActive) != 0) {
        mTouchDown = TRUE;
        Stop = TRUE;
      } else if (mTouchDown) {
        mTouchClick = TRUE;
        mTouchDown = FALSE;
      }
      if ((State.ActiveButtons & EFI_ABS_AltActive) != 0) {
        mAltDown = TRUE;
        Stop = TRUE;
      } else if (mAltDown) {
        mAltClick = TRUE;
        mAltDown = FALSE;
      }
      if (Stop) {
        break;
      }
    }
  }
  FreeLock();
}

VOID PrimeTouchDevices(VOID) {
  if (mTouchPrimed || !TouchModeOn()) {
    return;
  }
  BuildTouchList(TRUE);
  // Stays FALSE while no device is found, so a later call tries again.
  mTouchPrimed = mTouchCount > 0;
}

EFI_STATUS PollPointer(POINTER_EVENT *Event, BLT_IMAGE *Screen) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PumpInputDrivers();
  PollMouse();
  PollTouch();
  BOOLEAN Buttons = mMouseLeftDown || mMouseLeftClick || mMouseRightDown || mMouseRightClick || mTouchDown ||
                    mTouchClick || mAltDown || mAltClick;
  if (mMouseDx == 0 && mMouseDy == 0 && !Buttons) {
    return EFI_NOT_READY;
  }
  // This has to run first because it sets IsTouch, which decides whether the mouse may move the
  // cursor. On the poll that sees a finger lifted the position is left alone, so the click lands
  // where the last touch was.
  EFI_STATUS Status = MapTouchPosition(Event, Screen);
  if (!Event->IsTouch) {
    Status = MovePointerCursor(Event, Screen);
  }
  // Motion alone returns here with the button fields of the event untouched; clearing a LeftClick
  // already handled is up to the caller.
  if (!Buttons) {
    return Status;
  }
  TakeLock();
  Event->LeftDown = mMouseLeftDown || mTouchDown;
  Event->LeftClick = mMouseLeftClick || mTouchClick;
  Event->RightDown = mMouseRightDown || mAltDown;
  Event->RightClick = mMouseRightClick || mAltClick;
  // Set after the position was worked out, so a press in one poll yields a ScrollDelta from the
  // next poll on.
  Event->Dragging = Event->LeftDown;
  FreeLock();
  // Each click is reported once, and clearing the flags lets the polls read the devices again.
  mMouseLeftClick = FALSE;
  mMouseRightClick = FALSE;
  mTouchClick = FALSE;
  mAltClick = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS MovePointerCursor(POINTER_EVENT *Event, BLT_IMAGE *Screen) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mMouseDx == 0 && mMouseDy == 0) {
    return EFI_SUCCESS;
  }
  TakeLock();
  INT32 Dx = mMouseDx;
  INT32 Dy = mMouseDy;
  // Read and cleared under one lock, so motion gathered by another poll is either in this step or
  // kept for the next.
  mMouseDx = 0;
  mMouseDy = 0;
  FreeLock();
  Event->IsTouch = FALSE;
  Event->CursorShown = TRUE;
  UINT32 Width = Screen != nullptr && Screen->Width != 0 ? Screen->Width : SCREEN_WIDTH;
  UINT32 Height = Screen != nullptr && Screen->Height != 0 ? Screen->Height : SCREEN_HEIGHT;
  INT64 OldX = (INT64)Event->X;
  INT64 OldY = (INT64)Event->Y;
  INT64 NewY = OldY + Dy;
  // The cursor is held on the screen: at a height of 1080, row 1075 plus 10 gives 1079.
  NewY = NewY < 0 ? 0 : NewY > (INT64)Height - 1 ? (INT64)Height - 1 : NewY;
  if (Event->Dragging) {
    // Uses the full movement and not the clamped one, so a drag keeps scrolling when the cursor is
    // already at the edge.
    Event->ScrollDelta = Dy;
  }
  INT64 NewX = OldX + Dx;
  NewX = NewX < 0 ? 0 : NewX > (INT64)Width - 1 ? (INT64)Width - 1 : NewX;
  Event->X = (UINT64)NewX;
  Event->Y = (UINT64)NewY;
  // One present covers the old cursor (gone) and the new one.
  INT64 Left = OldX < NewX ? OldX : NewX;
  INT64 Top = OldY < NewY ? OldY : NewY;
  // From column 100 to 130 the rectangle starts at 100 and is 30 + CURSOR_WIDTH wide, which just
  // reaches the right edge of the new cursor.
  INT64 SpanX = (NewX > OldX ? NewX - OldX : OldX - NewX) + CURSOR_WIDTH;
  INT64 SpanY = (NewY > OldY ? NewY - OldY : OldY - NewY) + CURSOR_HEIGHT;
  PresentRect(Screen, Left, Top, SpanX, SpanY, TRUE, Event->X, Event->Y);
  return EFI_SUCCESS;
}

EFI_STATUS MapTouchPosition(POINTER_EVENT *Event, BLT_IMAGE *Screen) {
  if (Event == nullptr || Screen == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!mTouchDown && !mAltDown) {
    Event->IsTouch = FALSE;
    return EFI_SUCCESS;
  }
  Event->IsTouch = TRUE;
  UINT64 OldX = Event->X;
  UINT64 OldY = Event->Y;
  UINT32 Width = Screen->Width != 0 ? Screen->Width : SCREEN_WIDTH;
  UINT32 Height = Screen->Height != 0 ? Screen->Height : SCREEN_HEIGHT;
  TakeLock();
  // Copied together under the lock, so the position and the range it is scaled by match.
  UINT64 LastX = mTouchLastX;
  UINT64 LastY = mTouchLastY;
  INT32 Dy = mTouchDy;
  UINT64 MinX = mTouchMinX;
  UINT64 MinY = mTouchMinY;
  UINT64 RangeX = mTouchRangeX;
  UINT64 RangeY = mTouchRangeY;
  FreeLock();
  // Positions count from the device's minimum; its maximum is the last
  // column (row) of the screen, never one past it.
  if (RangeX != 0) {
    // With a minimum of 0, a range of 4095 and a width of 1920, position 2048 gives column 960,
    // while 4095 gives 1920 and is cut to 1919. A position below the minimum gives 0 instead of
    // wrapping.
    UINT64 X = LastX > MinX ? (LastX - MinX) * Width / RangeX : 0;
    Event->X = X > Width - 1 ? Width - 1 : X;
  }
  if (RangeY != 0) {
    UINT64 Y = LastY > MinY ? (LastY - MinY) * Height / RangeY : 0;
    Event->Y = Y > Height - 1 ? Height - 1 : Y;
    if (Event->Dragging) {
      // Turns device units into pixels and keeps the sign: 41 units at a height of 1080 and a
      // range of 4095 give 10 rows.
      Event->ScrollDelta = (INT32)((INT64)Dy * (INT64)Height / (INT64)RangeY);
    }
  }
  if (Event->CursorShown || !mCursorDrawnOnce) {
    // Erases the mouse cursor at its old place, which was saved above because the event already
    // holds the touch position.
    PresentRect(Screen, (INT64)OldX, (INT64)OldY, CURSOR_WIDTH, CURSOR_HEIGHT, FALSE, 0, 0);
    Event->CursorShown = FALSE;
    mCursorDrawnOnce = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DrawPointerCursor(POINTER_EVENT *Event, BLT_IMAGE *Screen) {
  if (Event == nullptr || Screen == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsTextFrontEnd()) {
    return EFI_NOT_READY;
  }
  PresentRect(Screen, (INT64)Event->X, (INT64)Event->Y, CURSOR_WIDTH, CURSOR_HEIGHT, TRUE, Event->X, Event->Y);
  return EFI_SUCCESS;
}

VOID ReleasePointerState(VOID) {
  if (IsTextFrontEnd()) {
    return;
  }
  mPointerLock = SPIN_LOCK_RELEASED;
  mPointerActive = FALSE;
  // The next session starts at position (0, 0) with no button down and no cursor shown.
  ZeroMem(&mPointerEvent, sizeof(mPointerEvent));
}

EFI_STATUS EFIAPI PointerGetMode(UINT32 *Mode) {
  if (Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A mode of 0 means not chosen yet and becomes touch on at the first read, so setting 0 brings
  // this default back.
  if (mPointerMode == 0) {
    mPointerMode = POINTER_MODE_TOUCH_ON;
  }
  *Mode = mPointerMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PointerSetMode(UINT32 *Mode) {
  if (Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mPointerMode = *Mode;
  return EFI_SUCCESS;
}

VOID SaveAndSetFirmwareUiActive(VOID) {
  // The old value must be read before TRUE is written. Calls are meant to pair with a restore,
  // since a second save in between would record the TRUE set here.
  mUiActiveValue = LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive);
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE);
  mUiActiveSaved = TRUE;
}

VOID RestoreFirmwareUiActive(VOID) {
  if (mUiActiveSaved) {
    LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, mUiActiveValue);
  } else {
    // Without an earlier save there is nothing to put back: the current value is recorded and the
    // flag itself is left unchanged.
    mUiActiveValue = LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive);
    mUiActiveSaved = TRUE;
  }
}
