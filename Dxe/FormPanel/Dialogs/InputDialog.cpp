/** @file
  The text-input dialogs: InputTextEx (with keys that end the input at once
  and an echo of asterisks for hidden input) and its reduction InputText,
  EnterPassword (always hidden, a plain white field), InputTextWithListEx
  and InputTextWithList (an input field with a drop-down list under it),
  and the 80x25 line input they all fall back to.

  The typed text is kept only in the dialog's edit buffers, which are zeroed
  before they are freed on every exit; hidden input is drawn as asterisks
  from a buffer of its own, so the real text is never rendered.
**/
#include "InputDialog.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

namespace {

constexpr UINTN kKeyPollUs = 1000;

// Wipes a buffer in a way the compiler cannot drop as a dead store.
VOID Wipe(VOID *Buffer, UINTN Size) {
  volatile UINT8 *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN K = 0; K < Size; ++K) {
    Bytes[K] = 0;
  }
}

BOOLEAN IsEnter(CONST EFI_INPUT_KEY *Key) { return Key->UnicodeChar == DIALOG_CHAR_ENTER; }
BOOLEAN IsEsc(CONST EFI_INPUT_KEY *Key) { return Key->ScanCode == DIALOG_SCAN_ESC; }
BOOLEAN IsBackspace(CONST EFI_INPUT_KEY *Key) { return Key->UnicodeChar == INPUT_CHAR_BACKSPACE; }
BOOLEAN IsKey(CONST EFI_INPUT_KEY *Key) { return Key->ScanCode != 0 || Key->UnicodeChar != 0; }

// Waits for a key with a scan code or a character, polling every millisecond.
VOID WaitForKeyEveryMs(EFI_INPUT_KEY *Key) {
  for (;;) {
    if (!EFI_ERROR(DialogReadKey(Key)) && IsKey(Key)) {
      return;
    }
    gBS->Stall(kKeyPollUs);
  }
}

// The first hotkey of the list whose scan code and character both match.
BOOLEAN IsHotkey(LIST_ENTRY *Hotkeys, CONST EFI_INPUT_KEY *Key) {
  if (Hotkeys == nullptr) {
    return FALSE;
  }
  for (LIST_ENTRY *Link = Hotkeys->ForwardLink; Link != nullptr && Link != Hotkeys; Link = Link->ForwardLink) {
    INPUT_HOTKEY *Hotkey = BASE_CR(Link, INPUT_HOTKEY, Link);
    if (Hotkey->Key.ScanCode == Key->ScanCode && Hotkey->Key.UnicodeChar == Key->UnicodeChar) {
      return TRUE;
    }
  }
  return FALSE;
}

// ESC: nothing typed leaves the dialog.
EFI_STATUS Cancelled(UINT16 *Length, CHAR16 **Text) {
  *Length = 0;
  *Text = nullptr;
  return EFI_ABORTED;
}

// A drop-down needs an item to show and to answer with: its Selected is
// read as an index into the list.
BOOLEAN ListControlUsable(LIST_CONTROL **List) {
  if (List == nullptr || *List == nullptr || (*List)->Items == nullptr) {
    return FALSE;
  }
  UINTN Count = 0;
  while ((*List)->Items[Count] != nullptr) {
    ++Count;
  }
  return Count != 0 && (*List)->Selected < Count;
}

// ---- the graphics front end ----
struct INPUT_VIEW {
  BLT_IMAGE *Title;
  BLT_IMAGE *Header;
  BLT_IMAGE *Lines;
  BLT_IMAGE *Canvas;
  BLT_IMAGE *Field;
  INPUT_BUFFERS Buffers;
  UINT32 FieldY;
  // the drop-down row
  LIST_CONTROL **List;
  BLT_IMAGE *Label;
  BLT_IMAGE *Box;
  BLT_IMAGE *Popup;
  UINT16 ItemCount;
  UINT32 ListY;
};

// The title, the header picture, the lines, a canvas and the buffers; the
// canvas and the buffers are needed to draw at all.
EFI_STATUS OpenInputView(INPUT_VIEW *V, CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, BOOLEAN Hidden) {
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  V->Title = BuildTitleImage(Title);
  V->Header = BuildHeaderImage(Header);
  V->Lines = BuildLinesImage(Lines, &Foreground, &Background);
  V->Canvas = NewDialogCanvas();
  if (V->Canvas == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return AllocateInputBuffers(&V->Buffers, Hidden);
}

VOID CloseInputView(INPUT_VIEW *V) {
  FreeInputBuffers(&V->Buffers);
  FreePicture(&V->Title);
  FreePicture(&V->Header);
  FreePicture(&V->Lines);
  FreePicture(&V->Field);
  FreePicture(&V->Label);
  FreePicture(&V->Box);
  FreePicture(&V->Popup);
  FreePicture(&V->Canvas);
}

CHAR16 *EchoText(INPUT_BUFFERS *Buffers) { return Buffers->Stars != nullptr ? Buffers->Stars : Buffers->Typed; }

// Composes the dialog on its canvas: title, the picture (stacked above
// whatever its placement), the lines, the input field, and the drop-down
// row when there is one.
VOID ComposeInputView(INPUT_VIEW *V) {
  CopyImage(V->Canvas, &mScreen->PageBackground, 0, 0);
  FreePicture(&V->Field);
  DIALOG_LINE Line = {0, 0, EchoText(&V->Buffers)};
  DIALOG_LINE *Field[] = {&Line, nullptr};
  UINT32 Foreground = StatementColor(LOOK_NORMAL)->Foreground;
  UINT32 Background = COLOR_CLEAR;
  V->Field = BuildLinesImage(Field, &Foreground, &Background);
  if (V->Field != nullptr && EFI_ERROR(BoxInputText(V->Field))) {
    FreePicture(&V->Field);
  }
  if (V->Title != nullptr) {
    AlphaBlit(V->Canvas, V->Title, DIALOG_TITLE_Y, DIALOG_TITLE_X);
  }
  INT32 Free = DIALOG_BAND_HEIGHT - (INT32)PictureHeight(V->Header) - (INT32)PictureHeight(V->Lines) -
               (INT32)PictureHeight(V->Field);
  UINT32 Y = FirstContentRow(Free);
  BLT_IMAGE *Stack[] = {V->Header, V->Lines};
  for (BLT_IMAGE *Element : Stack) {
    if (Element != nullptr) {
      AlphaBlit(V->Canvas, Element, Y, DIALOG_BAND_X);
      Y += Element->Height;
    }
  }
  V->FieldY = Y + INPUT_FIELD_GAP;
  if (V->Field != nullptr) {
    AlphaBlit(V->Canvas, V->Field, V->FieldY, DIALOG_BAND_X);
  }
  if (V->Box != nullptr) {
    V->ListY = V->FieldY + PictureHeight(V->Field) + INPUT_LIST_GAP;
    if (V->Label != nullptr) {
      AlphaBlit(V->Canvas, V->Label, V->ListY, DIALOG_BAND_X);
    }
    AlphaBlit(V->Canvas, V->Box, V->ListY, INPUT_LIST_BOX_X);
  }
}

VOID PresentCanvas(BLT_IMAGE *Canvas, BOOLEAN WithCursor) {
  PresentScreen(WithCursor, Canvas->Pixels, 0, 0, 0, 0, Canvas->Width, Canvas->Height, 0);
}

// Only the field's rows, the whole width (the field grows and shrinks).
VOID PresentFieldRows(INPUT_VIEW *V) {
  UINT32 Height = PictureHeight(V->Field);
  if (Height == 0 || V->FieldY >= V->Canvas->Height) {
    PresentCanvas(V->Canvas, FALSE);
    return;
  }
  PresentScreen(FALSE, V->Canvas->Pixels, 0, V->FieldY, 0, V->FieldY, V->Canvas->Width, Height,
                (UINTN)V->Canvas->Width * sizeof(UINT32));
}

VOID SetPointerMode(POINTER_MODE_PROTOCOL *Protocol, UINT32 Mode) {
  if (Protocol != nullptr && Protocol->SetMode != nullptr) {
    Protocol->SetMode(&Mode);
  }
}

EFI_STATUS InputTextGraphics(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, LIST_ENTRY *Hotkeys,
                             EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked, UINT16 MaxLength, UINT16 *Length,
                             CHAR16 **Text) {
  DialogStepInitialize();
  INPUT_VIEW V = {};
  EFI_STATUS Result = OpenInputView(&V, Title, Header, Lines, Masked);
  if (EFI_ERROR(Result)) {
    CloseInputView(&V);
    return Result;
  }
  POINTER_MODE_PROTOCOL *PointerMode = nullptr;
  if (EFI_ERROR(LocatePointerModeProtocol(&PointerMode))) {
    PointerMode = nullptr;
  }
  EFI_INPUT_KEY Key = {};
  BOOLEAN Whole = TRUE;
  for (;;) {
    ComposeInputView(&V);
    if (Whole) {
      PresentCanvas(V.Canvas, FALSE);
    } else {
      PresentFieldRows(&V);
    }
    // Touch input is off while the user types.
    SetPointerMode(PointerMode, POINTER_MODE_TOUCH_OFF);
    WaitForKeyEveryMs(&Key);
    if (Key.UnicodeChar != INPUT_CHAR_BLANK && !IsBackspace(&Key)) {
      SetPointerMode(PointerMode, POINTER_MODE_TOUCH_ON);
    }
    if (IsEnter(&Key) || IsEsc(&Key)) {
      if (IsEnter(&Key) || Key.UnicodeChar == 0) {
        ZeroMem(&mPointerEvent, sizeof(mPointerEvent));
      }
      Result = IsEnter(&Key) ? InputBufferResult(&V.Buffers, Length, Text) : Cancelled(Length, Text);
      break;
    }
    if (IsBackspace(&Key)) {
      InputBufferRemove(&V.Buffers);
      Whole = FALSE;
      continue;
    }
    if (HotkeyPressed != nullptr && IsHotkey(Hotkeys, &Key)) {
      *HotkeyPressed = Key;
      Result = EFI_SUCCESS;
      break;
    }
    Whole = !(Key.UnicodeChar != 0 && Key.UnicodeChar != INPUT_CHAR_TAB &&
              InputBufferAppend(&V.Buffers, Key.UnicodeChar, MaxLength));
  }
  Wipe(&Key, sizeof(Key));
  CloseInputView(&V);
  return Result;
}

// The row of the opened list: under the box, moved up so that it ends in
// the band, at the band's top when it is as tall as the band.
UINT32 PopupRow(INPUT_VIEW *V) {
  UINT32 Height = PictureHeight(V->Popup);
  if (Height >= DIALOG_BAND_HEIGHT) {
    return DIALOG_BAND_TOP;
  }
  if (V->ListY + Height > INPUT_LIST_BAND_BOTTOM) {
    return INPUT_LIST_BAND_BOTTOM - Height;
  }
  return V->ListY;
}

EFI_STATUS InputTextWithListGraphics(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, LIST_ENTRY *Hotkeys,
                                     EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked, UINT16 MaxLength,
                                     LIST_CONTROL **List, UINT16 *Length, CHAR16 **Text) {
  DialogStepInitialize();
  INPUT_VIEW V = {};
  V.List = List;
  EFI_STATUS Result = OpenInputView(&V, Title, Header, Lines, Masked);
  if (!EFI_ERROR(Result)) {
    Result = BuildListControlImages(List, &V.Label, &V.Box, &V.Popup, &V.ItemCount);
  }
  if (EFI_ERROR(Result)) {
    CloseInputView(&V);
    return Result;
  }
  EFI_INPUT_KEY Key = {};
  BOOLEAN Built = TRUE;
  for (;;) {
    if (!Built) {
      // The box shows the item chosen last; without memory for it the row is left out.
      BuildListControlImages(List, &V.Label, &V.Box, &V.Popup, &V.ItemCount);
    }
    Built = FALSE;
    ComposeInputView(&V);
    PresentCanvas(V.Canvas, TRUE);
    if (!mPointerActive) {
      StartPointerHandling();
    }
    EFI_STATUS KeyStatus;
    do {
      PollPointer(&mPointerEvent, V.Canvas);
      gBS->Stall(kKeyPollUs);
      Key = {};
      KeyStatus = DialogReadKey(&Key);
      if (V.Box == nullptr || V.Popup == nullptr) {
        continue;
      }
      UINT32 P = PopupRow(&V);
      BOOLEAN Clicked = FALSE;
      if (mPointerEvent.LeftClick) {
        mPointerEvent.LeftClick = FALSE;
        Clicked = mPointerEvent.Y >= P && mPointerEvent.Y < (UINT64)P + V.Popup->Height &&
                  mPointerEvent.X >= INPUT_LIST_BOX_X &&
                  mPointerEvent.X <= (UINT64)INPUT_LIST_BOX_X + V.Popup->Width + 6;
      }
      if (Clicked || (!EFI_ERROR(KeyStatus) && Key.UnicodeChar == INPUT_CHAR_TAB)) {
        UINT32 Index = DropDownPopup(P, INPUT_LIST_POPUP_X, 0, 0, List, V.Canvas, V.ItemCount);
        LIST_CONTROL *Control = *List;
        if (Control->OnSelect != nullptr && Index < V.ItemCount) {
          Control->OnSelect(Control->Items[Index]->Value);
          Control->Selected = (UINT16)Index;
        }
        // The key that opened the list ends the wait and does nothing else.
        Key.ScanCode = INPUT_SCAN_CONSUMED;
        Key.UnicodeChar = 0;
        KeyStatus = EFI_SUCCESS;
      }
    } while (EFI_ERROR(KeyStatus) || !IsKey(&Key));
    ReleasePointerState();
    if (IsEnter(&Key)) {
      Result = InputBufferResult(&V.Buffers, Length, Text);
      break;
    }
    if (IsEsc(&Key)) {
      Result = Cancelled(Length, Text);
      break;
    }
    if (IsBackspace(&Key)) {
      InputBufferRemove(&V.Buffers);
    } else if (HotkeyPressed != nullptr && IsHotkey(Hotkeys, &Key)) {
      *HotkeyPressed = Key;
      Result = EFI_SUCCESS;
      break;
    } else if (Key.UnicodeChar != 0) {
      InputBufferAppend(&V.Buffers, Key.UnicodeChar, MaxLength);
    }
  }
  Wipe(&Key, sizeof(Key));
  CloseInputView(&V);
  return Result;
}

// EnterPassword's drawing: the asterisks on an opaque white field, no box.
VOID DrawPasswordDialog(INPUT_VIEW *V) {
  CopyImage(V->Canvas, &mScreen->PageBackground, 0, 0);
  FreePicture(&V->Field);
  DIALOG_LINE Line = {0, 0, V->Buffers.Stars};
  DIALOG_LINE *Field[] = {&Line, nullptr};
  UINT32 Foreground = StatementColor(LOOK_NORMAL)->Foreground;
  UINT32 Background = INPUT_PASSWORD_FIELD;
  V->Field = BuildLinesImage(Field, &Foreground, &Background);
  if (V->Title != nullptr) {
    AlphaBlit(V->Canvas, V->Title, DIALOG_TITLE_Y, DIALOG_TITLE_X);
  }
  V->FieldY = FirstContentRow(DIALOG_BAND_HEIGHT - (INT32)PictureHeight(V->Field)) + INPUT_FIELD_GAP;
  if (V->Field != nullptr) {
    AlphaBlit(V->Canvas, V->Field, V->FieldY, DIALOG_BAND_X);
  }
  PresentCanvas(V->Canvas, TRUE);
}

EFI_STATUS EnterPasswordGraphics(CHAR16 *Title, UINT16 MaxLength, UINT16 *Length, CHAR16 **Password) {
  DialogStepInitialize();
  BOOLEAN StartedPointer = FALSE;
  if (!mPointerActive) {
    StartPointerHandling();
    StartBrowserTick();
    StartedPointer = TRUE;
  }
  INPUT_VIEW V = {};
  EFI_STATUS Result = OpenInputView(&V, Title, nullptr, nullptr, TRUE);
  EFI_INPUT_KEY Key = {};
  while (!EFI_ERROR(Result)) {
    DrawPasswordDialog(&V);
    for (;;) {
      if (!EFI_ERROR(PollPointer(&mPointerEvent, V.Canvas))) {
        BrowserInputHoldoff = BROWSER_HOLDOFF_TICKS;
        mPointerEvent.LeftClick = FALSE;
        DrawPasswordDialog(&V);
      }
      if (BrowserInputHoldoff != 0) {
        continue;
      }
      if (!EFI_ERROR(DialogReadKey(&Key)) && IsKey(&Key)) {
        break;
      }
    }
    if (IsEnter(&Key)) {
      Result = InputBufferResult(&V.Buffers, Length, Password);
      break;
    }
    if (IsEsc(&Key)) {
      Result = Cancelled(Length, Password);
      break;
    }
    if (IsBackspace(&Key)) {
      InputBufferRemove(&V.Buffers);
    } else if (Key.UnicodeChar != 0) {
      InputBufferAppend(&V.Buffers, Key.UnicodeChar, MaxLength);
    }
  }
  Wipe(&Key, sizeof(Key));
  CloseInputView(&V);
  if (StartedPointer) {
    ReleasePointerState();
    StopBrowserTick();
  }
  return Result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The edit buffers.
// ---------------------------------------------------------------------------
EFI_STATUS AllocateInputBuffers(INPUT_BUFFERS *Buffers, BOOLEAN Hidden) {
  Buffers->Count = 0;
  Buffers->Stars = nullptr;
  Buffers->Typed = static_cast<CHAR16 *>(AllocateZeroPool(INPUT_BUFFER_BYTES));
  if (Buffers->Typed != nullptr && Hidden) {
    Buffers->Stars = static_cast<CHAR16 *>(AllocateZeroPool(INPUT_BUFFER_BYTES));
    if (Buffers->Stars == nullptr) {
      FreeInputBuffers(Buffers);
    }
  }
  return Buffers->Typed != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

BOOLEAN InputBufferAppend(INPUT_BUFFERS *Buffers, CHAR16 Char, UINT16 MaxLength) {
  if (Buffers->Typed == nullptr || Buffers->Count >= INPUT_COUNT_LIMIT ||
      (MaxLength != 0 && Buffers->Count >= MaxLength)) {
    return FALSE;
  }
  Buffers->Typed[Buffers->Count] = Char;
  if (Buffers->Stars != nullptr) {
    Buffers->Stars[Buffers->Count] = u'*';
  }
  ++Buffers->Count;
  return TRUE;
}

BOOLEAN InputBufferRemove(INPUT_BUFFERS *Buffers) {
  if (Buffers->Typed == nullptr || Buffers->Count == 0) {
    return FALSE;
  }
  --Buffers->Count;
  Buffers->Typed[Buffers->Count] = 0;
  if (Buffers->Stars != nullptr) {
    Buffers->Stars[Buffers->Count] = 0;
  }
  return TRUE;
}

EFI_STATUS InputBufferResult(INPUT_BUFFERS *Buffers, UINT16 *Length, CHAR16 **Text) {
  *Length = 0;
  *Text = nullptr;
  if (Buffers->Count == 0) {
    return EFI_SUCCESS;
  }
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocateCopyPool(((UINTN)Buffers->Count + 1) * sizeof(CHAR16), Buffers->Typed));
  if (Copy == nullptr) {
    // A length without its text would be a wrong answer.
    return EFI_OUT_OF_RESOURCES;
  }
  *Length = Buffers->Count;
  *Text = Copy;
  return EFI_SUCCESS;
}

VOID FreeInputBuffers(INPUT_BUFFERS *Buffers) {
  CHAR16 **Both[] = {&Buffers->Typed, &Buffers->Stars};
  for (CHAR16 **Buffer : Both) {
    if (*Buffer != nullptr) {
      Wipe(*Buffer, INPUT_BUFFER_BYTES);
      FreePool(*Buffer);
      *Buffer = nullptr;
    }
  }
  Buffers->Count = 0;
}

// ---------------------------------------------------------------------------
// The 80x25 line input.
// ---------------------------------------------------------------------------
EFI_STATUS TextFrontEndInput(CHAR16 *Title, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 MaxLength, UINT16 *Length,
                             CHAR16 **Text) {
  if (Length == nullptr || Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mHiddenCharacterCount = 0;
  INPUT_BUFFERS Buffers;
  if (EFI_ERROR(AllocateInputBuffers(&Buffers, FALSE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  DrawMessage(Title, nullptr, Lines, nullptr, nullptr, 0);
  EFI_INPUT_KEY Key = {};
  EFI_STATUS Result;
  for (;;) {
    WaitForKeyEveryMs(&Key);
    if (IsEsc(&Key)) {
      Result = Cancelled(Length, Text);
      break;
    }
    if (IsEnter(&Key)) {
      Result = InputBufferResult(&Buffers, Length, Text);
      break;
    }
    BOOLEAN Changed;
    if (IsBackspace(&Key)) {
      Changed = InputBufferRemove(&Buffers);
      if (Changed && Masked && mHiddenCharacterCount > 0) {
        --mHiddenCharacterCount;
      }
    } else {
      Changed = Key.UnicodeChar != 0 && InputBufferAppend(&Buffers, Key.UnicodeChar, MaxLength);
      if (Changed && Masked) {
        ++mHiddenCharacterCount;
      }
    }
    if (Changed) {
      // Hidden input shows only the count of asterisks, never the text.
      DrawMessage(Title, nullptr, Lines, nullptr, Masked ? nullptr : Buffers.Typed, Masked ? 0 : Buffers.Count);
    }
  }
  Wipe(&Key, sizeof(Key));
  FreeInputBuffers(&Buffers);
  mHiddenCharacterCount = 0;
  return Result;
}

// ---------------------------------------------------------------------------
// The members.
// ---------------------------------------------------------------------------
// The opening steps of both text inputs; returns the caller's TPL.
static EFI_TPL OpenInputDialog(VOID) {
  ClearDialogSteps();
  DialogStepUiFlag();
  DialogStepDrainKeys();
  DialogStepInitialize();
  DialogStepAlert();
  EFI_TPL CallerTpl = DialogStepTpl();
  DialogStepUsb();
  return CallerTpl;
}

EFI_STATUS EFIAPI InputTextEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, LIST_ENTRY *Hotkeys,
                              EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked, UINT16 MaxLength, UINT16 *Length,
                              CHAR16 **Text) {
  // The answer is written through these.
  if (Length == nullptr || Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL CallerTpl = OpenInputDialog();
  EFI_STATUS Result;
  if (IsTextFrontEnd()) {
    Result = TextFrontEndInput(Title, Lines, Masked, MaxLength, Length, Text);
  } else {
    Result = InputTextGraphics(Title, Header, Lines, Hotkeys, HotkeyPressed, Masked, MaxLength, Length, Text);
  }
  RestoreFirmwareUiActive();
  DialogRestoreTpl(CallerTpl);
  return Result;
}

EFI_STATUS EFIAPI InputText(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, BOOLEAN Masked,
                            UINT16 MaxLength, UINT16 *Length, CHAR16 **Text) {
  return InputTextEx(Title, Header, Lines, nullptr, nullptr, Masked, MaxLength, Length, Text);
}

EFI_STATUS EFIAPI EnterPassword(CHAR16 *Title, UINT16 MaxLength, UINT16 *Length, CHAR16 **Password) {
  if (Length == nullptr || Password == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ClearDialogSteps();
  DialogStepUiFlag();
  DialogStepInitialize();
  EFI_STATUS Result;
  if (IsTextFrontEnd()) {
    // InputText saves and restores the flag itself: give it the caller's
    // value first, or its save would keep ours and the flag would stay set.
    RestoreFirmwareUiActive();
    Result = InputText(Title, nullptr, nullptr, TRUE, MaxLength, Length, Password);
  } else {
    Result = EnterPasswordGraphics(Title, MaxLength, Length, Password);
  }
  RestoreFirmwareUiActive();
  return Result;
}

EFI_STATUS EFIAPI InputTextWithListEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                      LIST_ENTRY *Hotkeys, EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked,
                                      UINT16 MaxLength, LIST_CONTROL **List, UINT16 *Length, CHAR16 **Text) {
  if (Length == nullptr || Text == nullptr || !ListControlUsable(List)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL CallerTpl = OpenInputDialog();
  EFI_STATUS Result;
  if (IsTextFrontEnd()) {
    Result = TextFrontEndInput(Title, Lines, Masked, MaxLength, Length, Text);
  } else {
    Result = InputTextWithListGraphics(Title, Header, Lines, Hotkeys, HotkeyPressed, Masked, MaxLength, List, Length,
                                       Text);
  }
  RestoreFirmwareUiActive();
  DialogRestoreTpl(CallerTpl);
  return Result;
}

EFI_STATUS EFIAPI InputTextWithList(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, BOOLEAN Masked,
                                    UINT16 MaxLength, LIST_CONTROL **List, UINT16 *Length, CHAR16 **Text) {
  return InputTextWithListEx(Title, Header, Lines, nullptr, nullptr, Masked, MaxLength, List, Length, Text);
}
