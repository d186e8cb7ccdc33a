/** @file
  What the question classes and their modal editors share: placement on the
  screen, looks and hit masks, the editors' dimmed background, hint strips,
  accept and cancel buttons, and one pass of input.
**/
#include "Questions.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/SetupUiStrings.h>

namespace {

// Builds the pictures the question classes and modal editors put on the screen, and turns pointer
// and key input into simple answers for them. Looks and hit masks hang on the STATEMENT and are
// released through FreeStatementLooks, while an editor keeps its own pictures in an EDITOR_VIEW
// until FreeEditorView. PlaceEditorButtons has to run before the buttons can be drawn or hit,
// because drawing and hit tests both read the position it stores. The shared state is mScreen,
// mNav, mPointerEvent and BrowserInputHoldoff; several helpers fall back to fixed values or do
// nothing while mScreen is null.
constexpr UINT32 kDimWash = 0x80808080u;   // the grey the dimmed screen is blended onto
constexpr UINT32 kEditorPollStallUs = 1000;
constexpr UINT32 kButtonBottomGap = 2;

VOID FreeText(CHAR16 **Text) {
  if (*Text != nullptr) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

// The right and bottom edges are exclusive: Left 10 and Width 20 accept X from 10 to 29. The sums
// are made in 64 bits so that a large Left cannot wrap round, and a picture without pixels is
// never hit.
BOOLEAN Inside(UINT64 X, UINT64 Y, UINT32 Left, UINT32 Top, CONST BLT_IMAGE *Picture) {
  return Picture->Pixels != nullptr && X >= Left && X < (UINT64)Left + Picture->Width && Y >= Top &&
         Y < (UINT64)Top + Picture->Height;
}

}  // namespace

CHAR16 *LoadUiString(UINTN Offset) {
  SETUP_UI_STRINGS_PROTOCOL *Strings = nullptr;
  // The bounds keep the read inside the protocol structure, from its SaveAnswer field up to the
  // last whole string id. An offset outside them gives nullptr, just as a missing protocol does.
  if (EFI_ERROR(gBS->LocateProtocol(&gSetupUiStringsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings))) ||
      Strings == nullptr || Strings->HiiHandle == nullptr || Offset < OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, SaveAnswer) ||
      Offset + sizeof(EFI_STRING_ID) > sizeof(SETUP_UI_STRINGS_PROTOCOL)) {
    return nullptr;
  }
  EFI_STRING_ID Id;
  CopyMem(&Id, reinterpret_cast<UINT8 *>(Strings) + Offset, sizeof(Id));
  // Id 0 stands for no string and is not looked up. The text comes from the pool, so the caller
  // frees it.
  return Id != 0 ? GetStringWithFallback(Strings->HiiHandle, Id) : nullptr;
}

UINT32 QuestionScreenX(VOID) { return mScreen != nullptr ? (UINT32)mScreen->FormArea.X : FORM_AREA_X; }

UINT32 QuestionAreaWidth(VOID) {
  return mScreen != nullptr && mScreen->FormArea.Width != 0 ? mScreen->FormArea.Width : FORM_AREA_WIDTH;
}

UINT32 QuestionScreenY(STATEMENT *Statement) {
  UINT32 Top = mScreen != nullptr ? (UINT32)mScreen->FormArea.Y : FORM_AREA_Y;
  UINT32 Y = Top + (Statement != nullptr ? Statement->Row : 0);
  // The row follows the scroll position and stops at 0 rather than wrapping: area top 100 and Row
  // 50 with an offset of 120 give 30, with an offset of 200 they give 0.
  return Y > mNav.Offset ? Y - mNav.Offset : 0;
}

VOID FreeStatementLooks(STATEMENT *Statement) {
  FreeImage(&Statement->Bitmap);
  FreeImage(&Statement->FocusBitmap);
  FreeImage(&Statement->HoverBitmap);
  FreeImage(&Statement->GrayBitmap);
  FreeImage(&Statement->HitMask);
  FreeText(&Statement->TextLine);
  Statement->TextLineCount = 0;
}

EFI_STATUS FreeQuestionRecord(STATEMENT *Statement, STRING_IMAGE *Prompt, CHAR16 **HelpText) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FreeStatementLooks(Statement);
  if (Prompt != nullptr) {
    ResetStringImage(Prompt);
    if (Prompt->Text != nullptr) {
      FreePool(Prompt->Text);
      Prompt->Text = nullptr;
    }
  }
  if (HelpText != nullptr && *HelpText != nullptr) {
    FreePool(*HelpText);
    *HelpText = nullptr;
  }
  // The record goes last because Prompt and HelpText usually point to fields inside it. Statement
  // must be the start of the pool allocation, which holds for records whose first member is Base.
  FreePool(Statement);
  return EFI_SUCCESS;
}

UINT32 QuestionHitId(STATEMENT *Statement, UINT32 *HitId) {
  // Zero means not registered yet, so the field must start at zero; later calls then return the
  // same id.
  if (*HitId == 0) {
    *HitId = RegisterHitObject(Statement);
  }
  return *HitId;
}

EFI_STATUS FillQuestionHits(STATEMENT *Statement, UINT32 Height, UINT32 Width, UINT32 Top, UINT32 Rows, UINT32 Word) {
  EFI_STATUS Status = CreateImage(&Statement->HitMask, Height, Width, 0);
  // A band that is empty or starts below the picture leaves a mask of zeros, and that counts as
  // success.
  if (EFI_ERROR(Status) || Rows == 0 || Top >= Height) {
    return Status;
  }
  BLT_IMAGE Band;
  // The band is drawn as a picture of its own and copied in at Top, so rows outside it keep the
  // value 0.
  Status = CreateImage(&Band, Rows, Width, Word);
  if (!EFI_ERROR(Status)) {
    CopyImage(&Statement->HitMask, &Band, Top, 0);
    FreeImage(&Band);
  }
  return Status;
}

EFI_STATUS CloneImage(BLT_IMAGE *Copy, CONST BLT_IMAGE *Source) {
  // Copy is freed before anything else, so it must hold a valid or zeroed image and must not be
  // Source itself. An empty Source leaves Copy empty and reports success.
  FreeImage(Copy);
  if (Source == nullptr || Source->Pixels == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = CreateImage(Copy, Source->Height, Source->Width, 0);
  if (!EFI_ERROR(Status)) {
    CopyMem(Copy->Pixels, Source->Pixels, (UINTN)Source->Height * Source->Width * sizeof(UINT32));
  }
  return Status;
}

EFI_STATUS RenderPromptForLook(STRING_IMAGE *Prompt, UINT32 Look) {
  CONST COLOR_PAIR *Pair = StatementColor(Look);
  UINT32 Foreground = Pair->Foreground;
  UINT32 Background = Pair->Background;
  return RenderStringImage(Prompt, &Foreground, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
}

BLT_IMAGE *LookPicture(STATEMENT *Statement, UINT32 Look) {
  // Every look other than focus and hover falls back to the normal picture, so GrayBitmap is never
  // returned from here.
  return Look == LOOK_FOCUS ? &Statement->FocusBitmap : Look == LOOK_HOVER ? &Statement->HoverBitmap
                                                                           : &Statement->Bitmap;
}

VOID ShowQuestionFocus(STATEMENT *Statement) {
  if (IsTextFrontEnd() || mScreen == nullptr || Statement->FocusBitmap.Pixels == nullptr) {
    return;
  }
  CopyImage(&mScreen->Screen, &Statement->FocusBitmap, QuestionScreenY(Statement), QuestionScreenX());
  if (Statement->Form != nullptr && Statement->Form->Content.Pixels != nullptr) {
    // The form's content is addressed by the unscrolled Row and column 0, whereas the screen copy
    // above uses scrolled screen coordinates. Updating both keeps them showing the same value.
    CopyImage(&Statement->Form->Content, &Statement->FocusBitmap, Statement->Row, 0);
  }
  PresentWholeScreen();
}

EFI_STATUS BuildDimmedBackground(BLT_IMAGE *Out) {
  if (mScreen == nullptr || mScreen->Screen.Pixels == nullptr) {
    return EFI_NOT_READY;
  }
  BLT_IMAGE Looks[4] = {};
  EFI_STATUS Status = CloneImage(&Looks[0], &mScreen->Screen);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Count = (UINTN)Looks[0].Height * Looks[0].Width;
  for (UINTN K = 0; K < Count; ++K) {
    // The top byte of each pixel is the alpha that blending reads, so the screen copy is made
    // opaque before the grey version is derived from it. The result gets the same treatment below.
    Looks[0].Pixels[K] |= 0xFF000000u;
  }
  Status = MakeGrayImage(Looks);
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(Out, Looks[0].Height, Looks[0].Width, kDimWash);
  }
  if (!EFI_ERROR(Status)) {
    // Looks[3] is where the grey version is taken from; it is laid over the wash colour. Both it
    // and the clone are freed on the common path, also after a failure.
    AlphaBlit(Out, &Looks[3], 0, 0);
    for (UINTN K = 0; K < Count; ++K) {
      Out->Pixels[K] |= 0xFF000000u;
    }
  }
  FreeImage(&Looks[0]);
  FreeImage(&Looks[3]);
  return Status;
}

EFI_STATUS BuildHintStrip(EDITOR_VIEW *View, UINT32 Index, CONST CHAR16 *Text, UINT32 Width) {
  FreeImage(&View->Hint[Index]);
  View->HintTextWidth[Index] = 0;
  STRING_IMAGE Label = {};
  Label.Text = const_cast<CHAR16 *>(Text != nullptr ? Text : u"");
  UINT32 Foreground = COLOR_WHITE;
  UINT32 Background = COLOR_ACCENT;
  EFI_STATUS Status = RenderStringImage(&Label, &Foreground, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
  // A label that came out without a height still gets a strip one body line high.
  UINT32 Height = Label.Image.Height != 0 ? Label.Image.Height : BodyLineHeight();
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&View->Hint[Index], Height, Width, COLOR_ACCENT);
  }
  if (!EFI_ERROR(Status)) {
    CopyImage(&View->Hint[Index], &Label.Image, 0, 0);
    View->HintTextWidth[Index] = Label.Image.Width;
  }
  // The text belongs to the caller, so the label lets go of it before its picture is released.
  Label.Text = nullptr;
  ResetStringImage(&Label);
  return Status;
}

UINT32 PlaceHintStrip(BOOLEAN Fits, UINT32 Below, UINT32 StripHeight, UINT32 Above) {
  if (Fits) {
    return Below;
  }
  // Leaves 3 free rows between strip and statement: Above 100 with a strip of 20 gives row 77, so
  // the strip ends at row 96. Without enough room the strip starts at row 0.
  return Above > StripHeight + 3 ? Above - StripHeight - 3 : 0;
}

VOID PlaceEditorButtons(EDITOR_VIEW *View, UINT32 StripRow, UINT32 StripHeight, BOOLEAN StripBelow, UINT32 CancelX,
                        UINT32 AcceptX) {
  UINT32 Height = mScreen != nullptr ? mScreen->CancelButton.Picture.Height : 0;
  View->ButtonsShown = TRUE;
  View->CancelX = CancelX;
  View->AcceptX = AcceptX;
  if (StripBelow) {
    UINT32 Bottom = StripRow + StripHeight;
    // With a strip at row 500, 40 high, and a button 24 high, the button starts at 540 - 2 - 24 =
    // 514. A button taller than the space is held at row 0.
    View->ButtonY = Bottom > kButtonBottomGap + Height ? Bottom - kButtonBottomGap - Height : 0;
  } else {
    View->ButtonY = StripRow;
  }
}

VOID DrawEditorButtons(EDITOR_VIEW *View) {
  if (!View->ButtonsShown || mScreen == nullptr) {
    return;
  }
  SCREEN_BUTTON *Cancel = &mScreen->CancelButton;
  SCREEN_BUTTON *Accept = &mScreen->AcceptButton;
  // A button that has no hover picture keeps its normal one while highlighted.
  AlphaBlit(&View->Canvas, View->CancelHover && Cancel->Hover.Pixels != nullptr ? &Cancel->Hover : &Cancel->Picture,
            View->ButtonY, View->CancelX);
  AlphaBlit(&View->Canvas, View->AcceptHover && Accept->Hover.Pixels != nullptr ? &Accept->Hover : &Accept->Picture,
            View->ButtonY, View->AcceptX);
}

BOOLEAN OverCancel(EDITOR_VIEW *View, UINT64 X, UINT64 Y) {
  return View->ButtonsShown && mScreen != nullptr && Inside(X, Y, View->CancelX, View->ButtonY, &mScreen->CancelButton.Picture);
}

BOOLEAN OverAccept(EDITOR_VIEW *View, UINT64 X, UINT64 Y) {
  return View->ButtonsShown && mScreen != nullptr && Inside(X, Y, View->AcceptX, View->ButtonY, &mScreen->AcceptButton.Picture);
}

BOOLEAN TrackEditorButtons(EDITOR_VIEW *View) {
  BOOLEAN Cancel = OverCancel(View, mPointerEvent.X, mPointerEvent.Y);
  BOOLEAN Accept = OverAccept(View, mPointerEvent.X, mPointerEvent.Y);
  BOOLEAN Changed = Cancel != View->CancelHover || Accept != View->AcceptHover;
  // Both flags are stored even if only one changed. When the buttons are hidden both tests are
  // FALSE, which also clears an old highlight.
  View->CancelHover = Cancel;
  View->AcceptHover = Accept;
  return Changed;
}

VOID FreeEditorView(EDITOR_VIEW *View) {
  // The button pictures are not freed here because they belong to mScreen.
  FreeImage(&View->Background);
  FreeImage(&View->Canvas);
  FreeImage(&View->Hint[0]);
  FreeImage(&View->Hint[1]);
}

EDITOR_INPUT EditorPoll(BLT_IMAGE *Canvas, EFI_INPUT_KEY *Key, BOOLEAN WaitHoldoff) {
  if (!IsTextFrontEnd() && Canvas != nullptr && Canvas->Pixels != nullptr &&
      !EFI_ERROR(PollPointer(&mPointerEvent, Canvas))) {
    BrowserInputHoldoff = BROWSER_HOLDOFF_TICKS;
    return EditorInputPointer;
  }
  // The pointer is tried first, and its hold-off leaves keys unread until the browser's tick has
  // counted it down to 0. The text front end ignores the hold-off, since StartBrowserTick starts
  // no timer there.
  if ((IsTextFrontEnd() || !WaitHoldoff || BrowserInputHoldoff == 0) && !EFI_ERROR(DialogReadKey(Key))) {
    return EditorInputKey;
  }
  gBS->Stall(kEditorPollStallUs);
  return EditorInputNone;
}

BOOLEAN IsUpKey(CONST EFI_INPUT_KEY *Key) {
  // On a US keyboard '=' shares its key with '+', so the key works without Shift; '_' and '-' are
  // paired the same way in IsDownKey.
  return Key->ScanCode == EDITOR_SCAN_UP || Key->UnicodeChar == u'+' || Key->UnicodeChar == u'=';
}

BOOLEAN IsDownKey(CONST EFI_INPUT_KEY *Key) {
  return Key->ScanCode == EDITOR_SCAN_DOWN || Key->UnicodeChar == u'-' || Key->UnicodeChar == u'_';
}

EFI_STATUS DescribeQuestion(UINT16 PromptIdIn, UINT16 VarStoreId, UINT16 *PromptId, CHAR16 **VarStoreName,
                            EFI_GUID *VarStoreGuid) {
  if (PromptId == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *PromptId = PromptIdIn;
  // The prompt id is already set here, so a caller that wants nothing else may pass null for the
  // store's name or GUID.
  if (VarStoreName == nullptr || VarStoreGuid == nullptr) {
    return EFI_SUCCESS;
  }
  return GetVarStoreNameAndGuid(VarStoreId, VarStoreName, VarStoreGuid);
}
