/** @file
  The help balloon: a help text in a bordered box with a drop shadow and a
  close button, hanging from a statement's help marker by a pointed tail
  (it unrolls from the marker), or centred over the darkened screen for the
  general help. Graphics front end only; the balloon stays on the display
  until the caller presents its own screen again.
**/
#include "Questions.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

constexpr UINT32 kBalloonColor = 0xFFF8F8F8u;
// The high byte is opacity: 0xC0 below covers three quarters, so 0x60 covers three eighths and the
// screen shows through the shadow.
constexpr UINT32 kShadow = 0x60000000u;
constexpr UINT32 kDarken = 0xC0000000u;  // leaves a quarter of each colour
constexpr UINT32 kMaxBodyWidth = 800;
constexpr UINT32 kMinContentWidth = 400;
constexpr UINT32 kBoxPad = 20;
constexpr UINT32 kButtonGap = 10;
// Both tail tables are drawn for exactly 15 by 8: row r of mTailUp has its outline at columns 7 -
// r and 7 + r. Changing either size means redrawing both tables.
constexpr UINT32 kTailWidth = 15;
constexpr UINT32 kTailHeight = 8;
constexpr UINT32 kTitleRow = 10;
constexpr UINT32 kTextColumn = 15;
constexpr UINT32 kBodyGap = 15;
constexpr UINT32 kUnrollSteps = 40;

#define T 0x00000000u
#define K 0xFF000000u
#define F kBalloonColor
// The tail under a balloon that hangs below its anchor: a black outline
// filled with the balloon colour, its point on row 0; its last row lies on
// the box's top border, which it opens.
CONST UINT32 mTailUp[kTailHeight * kTailWidth] = {
    T, T, T, T, T, T, T, K, T, T, T, T, T, T, T,
    T, T, T, T, T, T, K, F, K, T, T, T, T, T, T,
    T, T, T, T, T, K, F, F, F, K, T, T, T, T, T,
    T, T, T, T, K, F, F, F, F, F, K, T, T, T, T,
    T, T, T, K, F, F, F, F, F, F, F, K, T, T, T,
    T, T, K, F, F, F, F, F, F, F, F, F, K, T, T,
    T, K, F, F, F, F, F, F, F, F, F, F, F, K, T,
    K, F, F, F, F, F, F, F, F, F, F, F, F, F, K,
};
// The tail over a balloon that hangs above its anchor: the mirror image.
CONST UINT32 mTailDown[kTailHeight * kTailWidth] = {
    K, F, F, F, F, F, F, F, F, F, F, F, F, F, K,
    T, K, F, F, F, F, F, F, F, F, F, F, F, K, T,
    T, T, K, F, F, F, F, F, F, F, F, F, K, T, T,
    T, T, T, K, F, F, F, F, F, F, F, K, T, T, T,
    T, T, T, T, K, F, F, F, F, F, K, T, T, T, T,
    T, T, T, T, T, K, F, F, F, K, T, T, T, T, T,
    T, T, T, T, T, T, K, F, K, T, T, T, T, T, T,
    T, T, T, T, T, T, T, K, T, T, T, T, T, T, T,
};
#undef T
#undef K
#undef F

// Only spaces count as blank, so a line break makes the text non-blank, while an empty string is
// blank. Text must not be null.
BOOLEAN IsBlankText(CONST CHAR16 *Text) {
  for (; *Text != 0; ++Text) {
    if (*Text != u' ') {
      return FALSE;
    }
  }
  return TRUE;
}

// A button: the caption centred on the button picture stretched to it.
BLT_IMAGE *BuildBalloonButton(BLT_IMAGE *Picture, CONST COLOR_PAIR *Colors) {
  if (mUiTexts.BalloonCaption == nullptr || Picture->Pixels == nullptr) {
    return nullptr;
  }
  STRING_IMAGE Caption = {};
  Caption.Text = mUiTexts.BalloonCaption;
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  BLT_IMAGE *Button = nullptr;
  if (!EFI_ERROR(RenderStringImage(&Caption, &Foreground, &Background, nullptr, FALSE, TEXT_FACTOR_BODY))) {
    // The added picture width becomes the margins: a 60-pixel caption on a 40-pixel picture asks
    // for 100, which puts the caption at column 20.
    Button = StretchImage(Picture, Caption.Image.Width + Picture->Width);
    if (Button != nullptr) {
      // The test comes before the unsigned subtraction, so a caption taller than the picture
      // starts at row 0 instead of wrapping to a huge row.
      UINT32 Row = Button->Height > Caption.Image.Height ? (Button->Height - Caption.Image.Height) / 2 : 0;
      AlphaBlit(Button, &Caption.Image, Row, (Button->Width - Caption.Image.Width) / 2);
    }
  }
  // The text belongs to mUiTexts. It is detached first, so the reset deals only with what was
  // rendered here.
  Caption.Text = nullptr;
  ResetStringImage(&Caption);
  return Button;
}

// Pixels outside the frame are dropped, which also absorbs columns that wrapped below zero in a
// very narrow frame.
VOID PutShadow(BLT_IMAGE *Frame, UINT32 Row, UINT32 Column) {
  if (Row < Frame->Height && Column < Frame->Width) {
    Frame->Pixels[(UINTN)Row * Frame->Width + Column] = kShadow;
  }
}

// The box leaves two columns free at its right and at least two rows below, and the shadow fills
// them, starting two pixels in from the top and left. Each inner or lower strip is shorter, which
// softens the corners: with Wf = 422 the first row below the box covers columns 2 to 420 and the
// second 3 to 418.
VOID DrawShadow(BLT_IMAGE *Frame, UINT32 BoxTop, UINT32 Hb) {
  UINT32 Wf = Frame->Width;
  for (UINT32 R = 2; R < Hb; ++R) {
    PutShadow(Frame, BoxTop + R, Wf - 1);
    if (R != 2) {
      PutShadow(Frame, BoxTop + R, Wf - 2);
    }
  }
  for (UINT32 C = 2; C < 2 + (Wf - 3); ++C) {
    PutShadow(Frame, BoxTop + Hb, C);
  }
  for (UINT32 C = 3; Wf > 6 && C < 3 + (Wf - 6); ++C) {
    PutShadow(Frame, BoxTop + Hb + 1, C);
  }
}

// The ranges are half open, and the sums are made in 64 bits so that a button far out cannot wrap
// round. Button must not be null.
BOOLEAN OverButton(UINT32 Row, UINT32 Column, BLT_IMAGE *Button) {
  return mPointerEvent.Y >= Row && mPointerEvent.Y < (UINT64)Row + Button->Height && mPointerEvent.X >= Column &&
         mPointerEvent.X < (UINT64)Column + Button->Width;
}

VOID PresentBalloonScreen(BLT_IMAGE *S) { PresentScreen(TRUE, S->Pixels, 0, 0, 0, 0, S->Width, S->Height, 0); }

// The balloon grows out of its anchor in about 40 steps.
VOID Unroll(BLT_IMAGE *S, BLT_IMAGE *Frame, UINT32 Top, UINT32 Left, BOOLEAN TailOnTop) {
  // Each step composes the balloon's rectangle off screen and presents just that rectangle. S is
  // only read, so the caller still has to blend the finished frame into it.
  UINT32 Hf = Frame->Height;
  UINT32 Wf = Frame->Width;
  BLT_IMAGE Saved = {};
  BLT_IMAGE Rect = {};
  BLT_IMAGE Edge = {};
  BLT_IMAGE Part = {};
  // Without memory the animation is skipped and the caller's final present shows the balloon at
  // once. Edge is created last, so on this path it never holds pixels to free.
  if (EFI_ERROR(CreateImage(&Saved, Hf, Wf, 0)) || EFI_ERROR(CreateImage(&Rect, Hf, Wf, 0)) ||
      EFI_ERROR(CreateImage(&Edge, 2, Wf, 0))) {
    FreeImage(&Saved);
    FreeImage(&Rect);
    return;
  }
  CopyImageRegion(&Saved, S, Top, Left);
  // The two rows farthest from the anchor travel with the growing end, so the partly open balloon
  // already looks closed: the shadow rows when it grows down, the top border when it grows up.
  CopyImageRegion(&Edge, Frame, TailOnTop ? Hf - 2 : 0, 0);
  // At least one row per step, or a frame under 40 rows would loop forever. With Hf = 209 the step
  // is 5 and the last one shows 205 rows; the caller's full present supplies the rest.
  UINT32 Step = Hf / kUnrollSteps != 0 ? Hf / kUnrollSteps : 1;
  for (UINT32 Shown = Step; Shown <= Hf; Shown += Step) {
    // Every step starts again from the untouched background, because blending the translucent
    // shadow over itself would darken it each time.
    CopyImage(&Rect, &Saved, 0, 0);
    if (EFI_ERROR(CreateImage(&Part, Shown, Wf, 0))) {
      break;
    }
    if (TailOnTop) {
      CopyImageRegion(&Part, Frame, 0, 0);
      AlphaBlit(&Rect, &Part, 0, 0);
      if (Shown > kTailHeight) {
        AlphaBlit(&Rect, &Edge, Shown, 0);
      }
    } else {
      // Growing upwards, the tail end comes first, so the part is taken from the bottom of the
      // frame and stays at the bottom of the rectangle.
      CopyImageRegion(&Part, Frame, Hf - Shown, 0);
      AlphaBlit(&Rect, &Part, Hf - Shown, 0);
      if (Shown > kTailHeight) {
        AlphaBlit(&Rect, &Edge, Hf - Shown, 0);
      }
    }
    FreeImage(&Part);
    // Clipped at the screen's edges like every partial present.
    UINT32 Width = Left + Wf <= S->Width ? Wf : S->Width - Left;
    UINT32 Height = Top + Hf <= S->Height ? Hf : S->Height - Top;
    // The row length stays that of Rect even when Width was clipped, since the source rows are
    // still Wf pixels apart.
    PresentScreen(TRUE, Rect.Pixels, 0, 0, Left, Top, Width, Height, (UINTN)Wf * sizeof(UINT32));
  }
  FreeImage(&Saved);
  FreeImage(&Rect);
  FreeImage(&Edge);
}

}  // namespace

// Blocks until the user closes the balloon. A null Prompt selects the darkened, centred form, and
// so does an AnchorY of 0, but without darkening. Having nothing to show, or no graphics screen,
// counts as success.
EFI_STATUS ShowHelpBalloon(CONST CHAR16 *Prompt, CONST CHAR16 *Help, UINT32 AnchorX, UINT32 AnchorY) {
  if (IsTextFrontEnd() || Help == nullptr || IsBlankText(Help) || mScreen == nullptr ||
      mScreen->Screen.Pixels == nullptr) {
    return EFI_SUCCESS;
  }
  while (*Help == u' ') {
    ++Help;
  }
  // All drawing goes to a clone, so mScreen->Screen keeps the picture from before the balloon.
  BLT_IMAGE S = {};
  if (EFI_ERROR(CloneImage(&S, &mScreen->Screen))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Prompt == nullptr) {
    BLT_IMAGE Dark;
    if (!EFI_ERROR(CreateImage(&Dark, S.Height, S.Width, kDarken))) {
      AlphaBlit(&S, &Dark, 0, 0);
      FreeImage(&Dark);
    }
  }
  UINT32 Black = COLOR_BLACK;
  UINT32 Paper = kBalloonColor;
  STRING_IMAGE Body = {};
  Body.Text = const_cast<CHAR16 *>(Help);
  STRING_IMAGE Title = {};
  BOOLEAN HasTitle = Prompt != nullptr && Prompt[0] != 0;
  Title.Text = const_cast<CHAR16 *>(Prompt);
  BLT_IMAGE *Normal = BuildBalloonButton(&mScreen->ButtonPicture, &mScreen->ButtonText[0]);
  BLT_IMAGE *Hover = BuildBalloonButton(&mScreen->ButtonSelectedPicture, &mScreen->ButtonText[1]);
  BLT_IMAGE Box = {};
  BLT_IMAGE Frame = {};
  // From here a failure is carried in Status: the layout sums still run, on zeroed images if need
  // be, the drawing is skipped, and the cleanup at the end is shared.
  EFI_STATUS Status = WrapStringImage(&Body, &Black, &Paper, kMaxBodyWidth, 0);
  if (!EFI_ERROR(Status) && HasTitle) {
    Status = RenderStringImage(&Title, &Black, &Paper, nullptr, FALSE, TEXT_FACTOR_BODY);
  }
  UINT32 TitleHeight = HasTitle ? Title.Image.Height : 0;
  UINT32 ButtonHeight = PictureHeight(Normal);
  UINT32 ButtonWidth = PictureWidth(Normal);
  UINT32 Wc = kMinContentWidth;
  UINT32 Widths[3] = {Body.Image.Width, HasTitle ? Title.Image.Width : 0, ButtonWidth};
  for (UINT32 W : Widths) {
    Wc = W > Wc ? W : Wc;
  }
  UINT32 Wb = Wc + kBoxPad;
  // With a 30-row button, a 19-row title and a 95-row body this is 30 + 10 + 38 + 95 = 173. The
  // title counts twice to cover the row offsets above title and body.
  UINT32 Hb = ButtonHeight + kButtonGap + 2 * TitleHeight + Body.Image.Height;
  // The balloon prefers to hang above its anchor and goes below when the rows there do not
  // suffice. This also keeps AnchorY - Hf from wrapping: with Hb = 173 the first anchor that hangs
  // above is 182, giving Top = 1.
  BOOLEAN TailOnTop = AnchorY <= Hb + kTailHeight;
  UINT32 Wf = Wb + 2;
  // The tail shares one row with the box border. On top that makes 7 tail rows, the box and 2
  // shadow rows, hence Hb + 9; below, the tail runs beside the shadow and Hb + 8 is enough.
  UINT32 Hf = Hb + kTailHeight + (TailOnTop ? 1 : 0);
  UINT32 BoxTop = TailOnTop ? kTailHeight - 1 : 0;
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Box, Hb, Wb, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Frame, Hf, Wf, 0);
  }
  if (!EFI_ERROR(Status)) {
    UINT32 Border = COLOR_BLACK;
    DrawBox(&Box, FALSE, &Paper, &Border);
    CopyImage(&Frame, &Box, BoxTop, 0);
    DrawShadow(&Frame, BoxTop, Hb);
    if ((UINT64)AnchorY + Hf > SCREEN_HEIGHT) {
      AnchorY = 0;  // no room below it: the balloon is centred
    }
    // A zeroed AnchorY now means no tail and no unrolling. The frame was sized earlier, so a
    // centred balloon keeps its unused tail rows, which stay transparent.
    BOOLEAN Anchored = Prompt != nullptr && AnchorY != 0;
    UINT32 Left = 0;
    if (Anchored) {
      UINT32 TailColumn;
      // AnchorX meets the tail's left column. With Wf = 422 on a 1024-wide screen, AnchorX 100
      // gives Left 0 and tail column 100; 500 gives column 203 and Left 297; 900 is first placed
      // at 697, then moved to Left 602 with column 298.
      if (AnchorX < Wf / 2) {
        TailColumn = AnchorX;
        Left = 0;
      } else {
        TailColumn = (Wf - kTailWidth) / 2;
        Left = AnchorX - TailColumn;
      }
      // Near the right edge the balloon moves left to stay on the screen; the tail stays under the anchor.
      if (Left + Wf > SCREEN_WIDTH && Wf <= SCREEN_WIDTH) {
        Left = SCREEN_WIDTH - Wf;
        TailColumn = AnchorX - Left;
      }
      if (TailColumn + kTailWidth > Wf) {
        TailColumn = Wf - kTailWidth;
      }
      // This image only borrows the constant table, so it must never be freed or drawn into. It is
      // copied rather than blended, since its last or first row has to replace the border.
      BLT_IMAGE Tail = {const_cast<UINT32 *>(TailOnTop ? mTailUp : mTailDown), kTailHeight, kTailWidth};
      CopyImage(&Frame, &Tail, TailOnTop ? 0 : Hf - kTailHeight - 1, TailColumn);
    }
    if (HasTitle) {
      CopyImage(&Frame, &Title.Image, kTitleRow, kTextColumn);
    }
    CopyImage(&Frame, &Body.Image, TitleHeight + kBodyGap, kTextColumn);
    // The button is placed in screen coordinates because it is drawn into S, not into the frame.
    // The hover picture can then replace it in place, and OverButton can compare it with the
    // pointer directly.
    UINT32 ButtonRow, ButtonColumn;
    if (!Anchored) {
      AlphaBlit(&S, &Frame, (SCREEN_HEIGHT - Hf) / 2, (SCREEN_WIDTH - Wf) / 2);
      PresentBalloonScreen(&S);
      ButtonRow = Body.Image.Height + (SCREEN_HEIGHT - Hb) / 2 + 2 * TitleHeight;
      ButtonColumn = (SCREEN_WIDTH - Wc) / 2 + Wc - ButtonWidth;
    } else {
      UINT32 Top = TailOnTop ? AnchorY : AnchorY - Hf;
      Unroll(&S, &Frame, Top, Left, TailOnTop);
      AlphaBlit(&S, &Frame, Top, Left);
      ButtonRow = TailOnTop ? AnchorY + Body.Image.Height + 2 * (TitleHeight + 4)
                            : AnchorY + Body.Image.Height + 2 * TitleHeight - Hf;
      ButtonColumn = Left + Wf / 2 - ButtonWidth / 2;
    }
    // Without a caption there is no button: Enter and Esc still close the balloon.
    if (Normal != nullptr) {
      CopyImage(&S, Normal, ButtonRow, ButtonColumn);
    }
    PresentBalloonScreen(&S);
    BOOLEAN Hovered = FALSE;
    // Hovered records which picture is on the screen, so a present is needed only when the pointer
    // crosses the button's edge, not on every move.
    for (BOOLEAN Done = FALSE; !Done;) {
      EFI_INPUT_KEY Key = {};
      EDITOR_INPUT Input = EditorPoll(&S, &Key, TRUE);
      if (Input == EditorInputKey) {
        Done = Key.ScanCode == EDITOR_SCAN_ESC || Key.UnicodeChar == EDITOR_CHAR_ENTER;
      } else if (Input == EditorInputPointer && Normal != nullptr) {
        if (!OverButton(ButtonRow, ButtonColumn, Normal)) {
          if (Hovered) {
            CopyImage(&S, Normal, ButtonRow, ButtonColumn);
            Hovered = FALSE;
            PresentBalloonScreen(&S);
          }
        } else if (mPointerEvent.LeftClick) {
          Done = TRUE;
        } else if (!Hovered && Hover != nullptr) {
          CopyImage(&S, Hover, ButtonRow, ButtonColumn);
          Hovered = TRUE;
          PresentBalloonScreen(&S);
        }
        // The click lives in the shared mPointerEvent. It is cleared once handled, so that the
        // click that closes the balloon is not taken again by whatever reads the pointer next.
        mPointerEvent.LeftClick = FALSE;
      } else if (Input == EditorInputPointer) {
        mPointerEvent.LeftClick = FALSE;
      }
    }
  }
  FreePicture(&Normal);
  FreePicture(&Hover);
  FreeImage(&Box);
  FreeImage(&Frame);
  FreeImage(&S);
  // Body and Title only borrow the caller's strings, so both are detached before the reset.
  Body.Text = nullptr;
  ResetStringImage(&Body);
  Title.Text = nullptr;
  ResetStringImage(&Title);
  return Status;
}
