/** @file
  ONE_OF: the prompt with a drop-down box holding the current option, and
  the choice: a popup list under (or over) the box in the graphics front
  end, the dialog service's choice dialog in the text front end.
**/
#include "Questions.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// Each graphics render starts the box from this width and widens it to the widest option picture.
// kBoxPad comes on top, so the narrowest box is 80 + 14 = 94.
constexpr UINT32 kBoxMinWidth = 80;
// Room at the right end of the box, where the drop-down arrow is drawn.
constexpr UINT32 kBoxPad = 14;
constexpr UINT32 kTwoLineBoxWidth = 421;  // a box this wide goes on a second line
// A look is the body line height plus one of these two extras. They differ by 25, the same 25 rows
// by which kSecondBoxRow lies below kBoxRow, so a change to one of the four needs the others
// looked at.
constexpr UINT32 kOneLineExtra = 22;
constexpr UINT32 kTwoLineExtra = 47;
constexpr UINT32 kPromptRow = 11;
constexpr UINT32 kBoxRow = 10;
constexpr UINT32 kSecondBoxRow = 35;
constexpr UINT32 kHitBottomMargin = 12;
// RenderOneOf and BuildPopup both place the box by this percentage; with different columns the
// popup would open beside the box.
constexpr UINT32 kValueColumnPercent = 40;
constexpr UINT32 kRowPad = 5;
constexpr UINT32 kPopupBorder = DROP_DOWN_BORDER;
constexpr UINT32 kPopupUpShift = 12;

// The cast relies on Base being the first member of ONE_OF_STATEMENT.
ONE_OF_STATEMENT *AsOneOf(STATEMENT *Statement) { return reinterpret_cast<ONE_OF_STATEMENT *>(Statement); }

// Collects the options once and keeps the list until DestroyOneOf frees it; a non-null pointer
// counts as collected.
EFI_STATUS EnsureOptions(ONE_OF_STATEMENT *OneOf) {
  if (OneOf->Options != nullptr) {
    return EFI_SUCCESS;
  }
  return CollectOptions(&OneOf->Base, &OneOf->OptionCount, &OneOf->Options);
}

// The option showing the value; -1 when none does.
INT32 CurrentOption(ONE_OF_STATEMENT *OneOf) {
  // When two options share a value, the first one in the list is the current one.
  for (UINT32 K = 0; K < OneOf->OptionCount; ++K) {
    if (OneOf->Options[K]->Value == *OneOf->Value) {
      return (INT32)K;
    }
  }
  return -1;
}

// Reads the prompt picture and BoxWidth, so RenderOneOf must have set both first. BoxWidth already
// includes the pad: an option picture 407 wide gives 407 + 14 = 421 and moves the box to the
// second line.
BOOLEAN IsTwoLine(ONE_OF_STATEMENT *OneOf) {
  return OneOf->Prompt.Image.Width > QUESTION_WIDE_PROMPT || OneOf->BoxWidth >= kTwoLineBoxWidth;
}

// Succeeds with a null statement when the opcode is too short or its value has no storage, so the
// caller has to test the pointer as well as the status.
EFI_STATUS CreateOneOf(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  if (IFR_LENGTH(Opcode) < QUESTION_MIN_LENGTH) {
    return EFI_SUCCESS;
  }
  UINT16 VarStoreId = IfrRead16(Opcode, 8);
  // Asks for one byte of storage, in step with ValueWidth below. The pointer is kept in the
  // record, and a choice is written straight through it.
  UINT8 *Value = QuestionValuePointer(VarStoreId, IfrRead16(Opcode, 10), 1);
  if (Value == nullptr) {
    return EFI_SUCCESS;
  }
  // The zeroed record matters: EnsureOptions takes a null Options as not yet collected.
  ONE_OF_STATEMENT *OneOf = static_cast<ONE_OF_STATEMENT *>(AllocateZeroPool(sizeof(ONE_OF_STATEMENT)));
  if (OneOf == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  OneOf->Base.Opcode = Opcode[0];
  OneOf->Base.Flags = STATEMENT_FLAG_QUESTION;
  OneOf->Prompt.StringId = IfrRead16(Opcode, 2);
  OneOf->HelpId = IfrRead16(Opcode, 4);
  OneOf->QuestionId = IfrRead16(Opcode, 6);
  OneOf->VarStoreId = VarStoreId;
  OneOf->ValueWidth = 1;
  OneOf->Value = Value;
  *Statement = &OneOf->Base;
  return EFI_SUCCESS;
}

// The render slots of the class table take no look argument, so each look gets its own entry here.
EFI_STATUS RenderOneOfNormal(STATEMENT *Statement) { return RenderOneOf(Statement, LOOK_NORMAL); }
EFI_STATUS RenderOneOfFocus(STATEMENT *Statement) { return RenderOneOf(Statement, LOOK_FOCUS); }
EFI_STATUS RenderOneOfHover(STATEMENT *Statement) { return RenderOneOf(Statement, LOOK_HOVER); }

EFI_STATUS DescribeOneOf(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ONE_OF_STATEMENT *OneOf = AsOneOf(Statement);
  return DescribeQuestion(OneOf->Prompt.StringId, OneOf->VarStoreId, PromptId, VarStoreName, VarStoreGuid);
}

// A question that belongs to no form has no formset to call, and the callback is skipped.
VOID RunChosenCallback(ONE_OF_STATEMENT *OneOf, UINT16 QuestionId) {
  if (OneOf->Base.Form != nullptr) {
    FormsetCallbackEntry(OneOf->Base.Form->FormSet, QuestionId);
  }
}

// Packs the option value and, for an interactive option, the question ID into one 64-bit item
// value, so the dialog's single result says both what to store and whom to call. Value 3 of
// question 0x102 becomes 0x1020003; the low byte gives back 3 and the shift by 16 gives back
// 0x102.
EFI_STATUS ChooseOneOfText(ONE_OF_STATEMENT *OneOf) {
  UINT32 Count = OneOf->OptionCount;
  // The dialog is given no count; the extra zeroed entry leaves a null pointer after the last
  // item.
  DIALOG_ITEM **List = static_cast<DIALOG_ITEM **>(AllocateZeroPool((Count + 1) * sizeof(DIALOG_ITEM *)));
  DIALOG_ITEM *Items = static_cast<DIALOG_ITEM *>(AllocateZeroPool(Count * sizeof(DIALOG_ITEM)));
  // Either allocation may be the one that failed, so the other is freed here.
  if (List == nullptr || Items == nullptr) {
    if (List != nullptr) {
      FreePool(List);
    }
    if (Items != nullptr) {
      FreePool(Items);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 K = 0; K < Count; ++K) {
    ONE_OF_OPTION_STATEMENT *Option = OneOf->Options[K];
    Items[K].Text = Option->Option.Text != nullptr ? Option->Option.Text : const_cast<CHAR16 *>(u"");
    Items[K].Value = Option->Value;
    if ((Option->OptionFlags & OPTION_FLAG_INTERACTIVE) != 0) {
      Items[K].Value += (UINT64)OneOf->QuestionId << 16;
    }
    List[K] = &Items[K];
  }
  INT32 Current = CurrentOption(OneOf);
  UINT64 Chosen = 0;
  // When no option shows the stored value, the dialog starts on the first item.
  EFI_STATUS Status = ChooseWithTimeout(OneOf->Prompt.Text, nullptr, nullptr, List, TRUE,
                                        (UINT16)(Current >= 0 ? Current : 0), &Chosen, FALSE, 0);
  // On any other result the stored value stays as it was, and the function still returns
  // EFI_SUCCESS.
  if (Status == EFI_SUCCESS) {
    *OneOf->Value = (UINT8)Chosen;
    // Zero means that the option was not interactive or the question has no ID; no callback runs
    // then.
    UINT16 Callback = (UINT16)(Chosen >> 16);
    if (Callback != 0) {
      RunChosenCallback(OneOf, Callback);
    }
  }
  FreePool(Items);
  FreePool(List);
  return EFI_SUCCESS;
}

// The popup's pictures and its place on the screen. It must start zeroed, because BuildPopup frees
// all four images even if it fails after creating just some of them.
struct POPUP {
  // The empty frame, drawn once and never marked; each draw starts from it.
  BLT_IMAGE Clean;
  // Clean with the highlight bar and the options, rebuilt at each draw.
  BLT_IMAGE Shown;
  BLT_IMAGE Base;    // the screen with the focused box
  BLT_IMAGE Canvas;  // Base with the popup
  UINT32 Row, Column, Pitch;
};

// Rebuilds Shown from Clean and Canvas from Base, so the bar of the previous draw needs no
// erasing.
VOID DrawPopup(ONE_OF_STATEMENT *OneOf, POPUP *Popup, INT32 Hovered) {
  CopyImage(&Popup->Shown, &Popup->Clean, 0, 0);
  // The row under the pointer takes the bar; with no such row (-1) it marks the stored value.
  INT32 Lit = Hovered >= 0 ? Hovered : CurrentOption(OneOf);
  for (UINT32 J = 0; J < OneOf->OptionCount; ++J) {
    // The 1 skips the top border: at a pitch of 24 the third option starts at row 2 * 24 + 1 = 49.
    UINT32 Top = J * Popup->Pitch + 1;
    if ((INT32)J == Lit) {
      BLT_IMAGE Bar;
      // If the bar cannot be created, the options are still drawn, without a highlight.
      if (!EFI_ERROR(CreateImage(&Bar, Popup->Pitch, OneOf->BoxWidth - 2, COLOR_HOVER_GRAY))) {
        BOOLEAN First = J == 0;
        BOOLEAN Last = J + 1 == OneOf->OptionCount;
        // Just the ends of the list get rounded corners, to follow the rounded panel; a sole
        // option is both first and last and gets all four.
        RoundCorners(&Bar, First, First, Last, Last, nullptr);
        AlphaBlit(&Popup->Shown, &Bar, Top, 1);
        FreeImage(&Bar);
      }
    }
    // The text goes on after the bar, which would otherwise cover it.
    AlphaBlit(&Popup->Shown, &OneOf->Options[J]->NormalImage, Top, 1);
  }
  CopyImage(&Popup->Canvas, &Popup->Base, 0, 0);
  AlphaBlit(&Popup->Canvas, &Popup->Shown, Popup->Row, Popup->Column);
  PresentScreen(TRUE, Popup->Canvas.Pixels, 0, 0, 0, 0, Popup->Canvas.Width, Popup->Canvas.Height, 0);
}

VOID FreePopup(POPUP *Popup) {
  FreeImage(&Popup->Clean);
  FreeImage(&Popup->Shown);
  FreeImage(&Popup->Base);
  FreeImage(&Popup->Canvas);
}

// Creates the images, draws the empty frame and works out where the popup goes. On failure
// everything is freed here; on success the caller must call FreePopup. BoxWidth has to be set by
// an earlier render, since the images are sized from it.
EFI_STATUS BuildPopup(ONE_OF_STATEMENT *OneOf, POPUP *Popup) {
  STATEMENT *Statement = &OneOf->Base;
  UINT32 U = BodyLineHeight();
  UINT32 L = QuestionScreenX();
  UINT32 Y = QuestionScreenY(Statement);
  Popup->Pitch = U + kRowPad;
  // The 2 is the border above and below: three options at a pitch of 24 need 3 * 24 + 2 = 74 rows.
  UINT32 Height = OneOf->OptionCount * Popup->Pitch + 2;
  EFI_STATUS Status = CloneImage(&Popup->Base, &mScreen->Screen);
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Popup->Canvas, Popup->Base.Height, Popup->Base.Width, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Popup->Clean, Height, OneOf->BoxWidth, kPopupBorder);
  }
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Popup->Shown, Height, OneOf->BoxWidth, 0);
  }
  // The white inside, two smaller than the frame each way, so that one pixel of border colour
  // shows around it. It is created last, so the failure path has no panel to free.
  BLT_IMAGE Panel = {};
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Panel, Height - 2, OneOf->BoxWidth - 2, COLOR_WHITE);
  }
  if (EFI_ERROR(Status)) {
    FreePopup(Popup);
    return Status;
  }
  // The focus picture is drawn before it is copied into Base, so the box shows focused behind the
  // popup.
  RenderOneOf(Statement, LOOK_FOCUS);
  CopyImage(&Popup->Base, &Statement->FocusBitmap, Y, L);
  RoundCorners(&Popup->Clean, TRUE, TRUE, TRUE, TRUE, nullptr);
  RoundCorners(&Panel, TRUE, TRUE, TRUE, TRUE, nullptr);
  CopyImage(&Popup->Clean, &Panel, 1, 1);
  FreeImage(&Panel);
  StretchBoxBottom(&Popup->Clean);
  // The same two positions as in RenderOneOf, here offset by the statement's place on the screen.
  if (IsTwoLine(OneOf)) {
    Popup->Row = Y + kSecondBoxRow;
    Popup->Column = L;
  } else {
    Popup->Row = Y + kBoxRow;
    Popup->Column = L + QuestionAreaWidth() * kValueColumnPercent / 100;
  }
  UINT32 AreaBottom = (UINT32)mScreen->FormArea.Y + mScreen->FormArea.Height;
  // A popup that would run past the form area is moved up so that it ends at Anchor. With Y 500,
  // line height 19 and Height 74, Anchor is 531 and the popup covers rows 457 to 530. One taller
  // than Anchor starts at row 0 rather than wrapping below zero.
  if (Popup->Row + Height > AreaBottom) {
    UINT32 Anchor = Y + kPopupUpShift + U;
    Popup->Row = Anchor > Height ? Anchor - Height : 0;  // it opens upwards over the box
  }
  return EFI_SUCCESS;
}

// Runs the popup until a choice or a cancel. The arrow keys write the value at once, while the
// pointer writes it just on a click; Kept brings back the old value on cancel. A cancel also
// returns EFI_SUCCESS.
EFI_STATUS ChooseOneOfGraphics(ONE_OF_STATEMENT *OneOf) {
  if (mScreen == nullptr || mScreen->Screen.Pixels == nullptr) {
    return EFI_NOT_READY;
  }
  UINT8 Kept = *OneOf->Value;
  POPUP Popup = {};
  EFI_STATUS Status = BuildPopup(OneOf, &Popup);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  INT32 Hovered = -1;
  BOOLEAN Enter = FALSE;
  DrawPopup(OneOf, &Popup, Hovered);
  for (;;) {
    EFI_INPUT_KEY Key = {};
    // The popup reads keys at once: it does not wait for the pointer hold-off.
    EDITOR_INPUT Input = EditorPoll(&Popup.Canvas, &Key, FALSE);
    if (Input == EditorInputPointer) {
      UINT64 X = mPointerEvent.X;
      UINT64 Y = mPointerEvent.Y;
      BOOLEAN Inside = X >= Popup.Column && X < (UINT64)Popup.Column + Popup.Clean.Width && Y >= Popup.Row &&
                       Y < (UINT64)Popup.Row + Popup.Clean.Height;
      BOOLEAN Click = mPointerEvent.LeftClick;
      // The click is used up here, so that a later poll does not meet it again.
      mPointerEvent.LeftClick = FALSE;
      if (Inside) {
        // The offset includes the border, so the last rows can count one too many: with three
        // options at a pitch of 24, offsets 72 and 73 give 3 and are brought back to 2.
        UINT32 Index = (UINT32)(Y - Popup.Row) / Popup.Pitch;
        if (Index >= OneOf->OptionCount) {
          Index = OneOf->OptionCount - 1u;
        }
        if (Click) {
          *OneOf->Value = (UINT8)OneOf->Options[Index]->Value;
          Enter = TRUE;
          break;
        }
        // Moving within the same row changes nothing on the screen, so it is not drawn again.
        if ((INT32)Index != Hovered) {
          Hovered = (INT32)Index;
          DrawPopup(OneOf, &Popup, Hovered);
        }
      } else if (Click) {
        // A click outside leaves with Enter still FALSE, which makes it a cancel.
        break;
      } else if (Hovered != -1) {
        Hovered = -1;
        DrawPopup(OneOf, &Popup, Hovered);
      }
      continue;
    }
    if (Input != EditorInputKey) {
      continue;
    }
    // Confirms the stored value; a row that is merely under the pointer has not been written.
    if (Key.UnicodeChar == EDITOR_CHAR_ENTER) {
      Enter = TRUE;
      break;
    }
    if (Key.ScanCode == EDITOR_SCAN_ESC) {
      break;
    }
    // The cursor is the stored value itself, not a separate index. It stops at both ends of the
    // list without wrapping.
    if (Key.ScanCode == EDITOR_SCAN_UP || Key.ScanCode == EDITOR_SCAN_DOWN) {
      INT32 Current = CurrentOption(OneOf);
      INT32 Next = Current;
      if (Current < 0) {
        Next = 0;  // a value no option shows starts on the first option
      } else if (Key.ScanCode == EDITOR_SCAN_UP && Current > 0) {
        Next = Current - 1;
      } else if (Key.ScanCode == EDITOR_SCAN_DOWN && Current + 1 < (INT32)OneOf->OptionCount) {
        Next = Current + 1;
      }
      *OneOf->Value = (UINT8)OneOf->Options[Next]->Value;
      // Dropping the hovered row lets the bar follow the keys.
      Hovered = -1;
      DrawPopup(OneOf, &Popup, Hovered);
    }
  }
  FreePopup(&Popup);
  if (Enter) {
    INT32 Chosen = CurrentOption(OneOf);
    // Enter can be pressed while the value still matches no option; the last option's flags then
    // decide about the callback.
    ONE_OF_OPTION_STATEMENT *Option = OneOf->Options[Chosen >= 0 ? Chosen : OneOf->OptionCount - 1];
    // With a question ID the callback runs whichever option was confirmed; without one, the
    // option's own flag decides.
    if (OneOf->QuestionId != 0) {
      Option->OptionFlags = OPTION_FLAG_INTERACTIVE;
    }
    if ((Option->OptionFlags & OPTION_FLAG_INTERACTIVE) != 0) {
      RunChosenCallback(OneOf, OneOf->QuestionId);
    }
  } else {
    *OneOf->Value = Kept;
  }
  // The looks still show the option from before the popup, so they are drawn again before the
  // focus is shown.
  RenderOneOf(&OneOf->Base, LOOK_NORMAL);
  RenderOneOf(&OneOf->Base, LOOK_FOCUS);
  ShowQuestionFocus(&OneOf->Base);
  return EFI_SUCCESS;
}

// The options are statements of the form: only the list of them is the question's.
EFI_STATUS DestroyOneOf(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ONE_OF_STATEMENT *OneOf = AsOneOf(Statement);
  // The list goes before the record, which holds the pointer to it.
  if (OneOf->Options != nullptr) {
    FreePool(OneOf->Options);
  }
  return FreeQuestionRecord(Statement, &OneOf->Prompt, &OneOf->HelpText);
}

}  // namespace

// The entries are positional, and hover comes before focus here, unlike the order of the wrappers
// above.
STATEMENT_CLASS mOneOfClass = {CreateOneOf,      DestroyOneOf, nullptr,       RenderOneOfNormal, RenderOneOfHover,
                               RenderOneOfFocus, ChooseOneOf, ShowRecordHelp<ONE_OF_STATEMENT>, DescribeOneOf};

// Draws one look in a fixed order: the prompt and option pictures, the box width taken from them,
// the box, the background, and last the hit area and help marker, which need the final picture
// size. The text front end leaves early with two strings.
EFI_STATUS RenderOneOf(STATEMENT *Statement, UINT32 Look) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ONE_OF_STATEMENT *OneOf = AsOneOf(Statement);
  EFI_HII_HANDLE Package = StatementPackage(Statement);
  EFI_STATUS Status = RefreshTextLabel(Package, &OneOf->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreeStatementLooks(Statement);
  RefreshStatementHelp(Package, OneOf);
  // The first call has no list yet and skips this; EnsureOptions collects it further down.
  for (UINT32 K = 0; OneOf->Options != nullptr && K < OneOf->OptionCount; ++K) {
    RenderOption(OneOf->Options[K], nullptr, &Statement->Bitmap);
  }
  if (!IsTextFrontEnd()) {
    // Starting over is needed because the pad is added below: without it the box would grow by 14
    // with each render.
    OneOf->BoxWidth = kBoxMinWidth;
    Status = RenderPromptForLook(&OneOf->Prompt, Look);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The status is not tested at once: the text front end still puts out the prompt when the
  // options fail, and returns the error afterwards.
  Status = EnsureOptions(OneOf);
  if (IsTextFrontEnd()) {
    // The current option in brackets, the whole of it.
    INT32 Picked = EFI_ERROR(Status) ? -1 : CurrentOption(OneOf);
    CHAR16 *Option = Picked >= 0 ? BracketedText(OneOf->Options[Picked]->Option.Text) : nullptr;
    EFI_STATUS LineStatus = PutStatementLines(Statement, OneOf->Prompt.Text, Option);
    if (Option != nullptr) {
      FreePool(Option);
    }
    return EFI_ERROR(Status) ? Status : LineStatus;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  INT32 Current = CurrentOption(OneOf);
  for (UINT32 K = 0; K < OneOf->OptionCount; ++K) {
    ONE_OF_OPTION_STATEMENT *Option = OneOf->Options[K];
    // The pictures of all three looks count, so the box keeps its size when the look changes.
    UINT32 Widths[3] = {Option->NormalImage.Width, Option->HoverImage.Width, Option->SelectedImage.Width};
    for (UINT32 W : Widths) {
      OneOf->BoxWidth = W > OneOf->BoxWidth ? W : OneOf->BoxWidth;
    }
  }
  OneOf->BoxWidth += kBoxPad;
  UINT32 U = BodyLineHeight();
  BOOLEAN TwoLine = IsTwoLine(OneOf);
  UINT32 Width = QuestionAreaWidth();
  BLT_IMAGE *Target = LookPicture(Statement, Look);
  Status = CreateImage(Target, U + (TwoLine ? kTwoLineExtra : kOneLineExtra), Width, COLOR_CLEAR);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyImage(Target, &OneOf->Prompt.Image, kPromptRow, 0);
  if (Current < 0) {
    return EFI_SUCCESS;  // the prompt alone: no box, no hit area, no marker
  }
  BLT_IMAGE *Shown = &OneOf->Options[Current]->NormalImage;
  BLT_IMAGE Box;
  // One border row above and one below the option, which is why it is drawn at 1, 1.
  Status = CreateImage(&Box, Shown->Height + 2, OneOf->BoxWidth, 0);
  if (EFI_ERROR(Status)) {
    FreeImage(Target);
    return Status;
  }
  DrawBox(&Box, TRUE, nullptr, nullptr);
  StretchBoxBottom(&Box);
  AlphaBlit(&Box, Shown, 1, 1);
  // A view of the constant arrow pixels, not an allocated image, so it must not be freed.
  BLT_IMAGE Arrow = {const_cast<UINT32 *>(mDropDownArrow), DROP_DOWN_ARROW_HEIGHT, DROP_DOWN_ARROW_WIDTH};
  AlphaBlit(&Box, &Arrow, DROP_DOWN_ARROW_Y, OneOf->BoxWidth - kBoxPad);
  if (TwoLine) {
    CopyImage(Target, &Box, kSecondBoxRow, 0);
  } else {
    CopyImage(Target, &Box, kBoxRow, Width * kValueColumnPercent / 100);
  }
  FreeImage(&Box);
  UINT32 Background = StatementColor(Look)->Background;
  // The picture was drawn on a clear ground. For a look with a background it is laid over a filled
  // image, and the target then takes over that image's pixels, so Filled is not freed.
  if (Background != COLOR_CLEAR) {
    BLT_IMAGE Filled;
    Status = CreateImage(&Filled, Target->Height, Target->Width, Background);
    if (EFI_ERROR(Status)) {
      FreeImage(Target);
      return Status;
    }
    AlphaBlit(&Filled, Target, 0, 0);
    FreeImage(Target);
    *Target = Filled;
  }
  UINT32 Id = QuestionHitId(Statement, &OneOf->HitId);
  // On a one-line look this comes to the body line height: at 19 the picture has 41 rows, and 41 -
  // 11 - 12 + 1 = 19. The test keeps the unsigned subtraction from wrapping on a small picture.
  UINT32 HitRows = Target->Height > kPromptRow + kHitBottomMargin ? Target->Height - kPromptRow - kHitBottomMargin + 1 : 0;
  FillQuestionHits(Statement, Target->Height, Target->Width, kPromptRow, HitRows, HIT_WORD(Id, QUESTION_HIT_WORD));
  // Marker 0 belongs to the normal look; focus and hover share marker 1.
  BLT_IMAGE *Marker = mScreen != nullptr ? &mScreen->Markers[Look == LOOK_NORMAL ? 0 : 1] : nullptr;
  DrawHelpMarker(Target, OneOf->HelpText, &Background, Marker, Statement,
                 Id != 0 ? HIT_WORD(Id, QUESTION_HELP_HIT_WORD) : 0, &OneOf->MarkerColumn, &OneOf->MarkerRow);
  return EFI_SUCCESS;
}

EFI_STATUS ChooseOneOf(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ONE_OF_STATEMENT *OneOf = AsOneOf(Statement);
  EFI_STATUS Status = EnsureOptions(OneOf);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Both choosers rely on this test: the popup code indexes the list and computes OptionCount - 1.
  if (OneOf->OptionCount == 0) {
    return EFI_SUCCESS;  // nothing to choose from
  }
  return IsTextFrontEnd() ? ChooseOneOfText(OneOf) : ChooseOneOfGraphics(OneOf);
}
