/** @file
  The menu bar with its tabs (one per tab form set), the help strip with its
  button, and the hit pictures of screen buttons.
**/
#include "FormPanel.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// Start columns of the text front end's tabs; the entry after the last
// bounds the fourth tab.
constexpr UINT32 kTextTabColumns[5] = {2, 21, 40, 59, 81};
constexpr UINT32 kTextTabLimit = 78;
constexpr UINT32 kTextTabSlots = 4;

// Space between a tab's edge and its title.
constexpr UINT32 kTabPadding = 12;

// The help caption as rendered (module-owned; its text is mUiTexts').
STRING_IMAGE mHelpCaption;

// An id for Object: the one it already holds in *HitWord when that still
// names it, else a new one (so rebuilding a picture does not use up ids).
UINT32 HitIdFor(VOID *Object, UINT32 HitWord) {
  if (HitWord != 0 && LookupHitObject(HitWord) == Object) {
    return HIT_WORD_ID(HitWord);
  }
  return RegisterHitObject(Object);
}

// One tab picture: white, the title centred, a gray line in the column
// before the last (not in the lowest 5 rows), a transparent last column;
// the selected picture has white first and last columns instead.
EFI_STATUS MakeTabPicture(BLT_IMAGE *Picture, STRING_IMAGE *Title, COLOR_PAIR *Colors, UINT32 Height,
                          BOOLEAN Selected) {
  FreeImage(Picture);
  UINT32 TitleWidth = 0;
  if (Title->Text != nullptr &&
      !EFI_ERROR(RenderStringImage(Title, &Colors->Foreground, &Colors->Background, nullptr, FALSE,
                                   TEXT_FACTOR_TITLE))) {
    TitleWidth = Title->Image.Width;
  }
  UINT32 Width = TitleWidth + 2 * kTabPadding + 2;
  EFI_STATUS Status = CreateImage(Picture, Height, Width, COLOR_WHITE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Row = 0; Row < Height; ++Row) {
    UINT32 *Line = Picture->Pixels + (UINTN)Row * Width;
    if (Selected) {
      Line[0] = COLOR_WHITE;
      Line[Width - 1] = COLOR_WHITE;
    } else {
      if (Row + 5 < Height) {
        Line[Width - 2] = TAB_LINE_GRAY;
      }
      Line[Width - 1] = 0;
    }
  }
  if (TitleWidth != 0 && Title->Image.Pixels != nullptr) {
    UINT32 Top = Height > Title->Image.Height ? (Height - Title->Image.Height) / 2 : 0;
    AlphaBlit(Picture, &Title->Image, Top, kTabPadding);
  }
  return EFI_SUCCESS;
}

// The tabs' places by the placement byte: bit 0 stacks them vertically;
// bits 1-2 pick the start across (1 centred, 2 the bar's X + 110, 3 the
// far end); bits 3-4 the place along the other side (1 centred, 2 top,
// 3 bottom).
VOID PlaceTabs(SCREEN_LAYOUT *Layout) {
  BOOLEAN Vertical = (Layout->TabPlacement & 1) != 0;
  UINT32 Across = (Layout->TabPlacement >> 1) & 3;
  UINT32 Along = (Layout->TabPlacement >> 3) & 3;
  UINT32 Total = 0;
  UINT32 Thickest = 0;
  for (UINT16 K = 0; K < Layout->TabCount; ++K) {
    BLT_IMAGE *P = &Layout->Tabs[K].Normal;
    Total += (Vertical ? P->Height : P->Width) + (K != 0 ? TAB_GAP : 0);
    UINT32 Thick = Vertical ? P->Width : P->Height;
    Thickest = Thick > Thickest ? Thick : Thickest;
  }
  UINT32 Length = Vertical ? Layout->MenuBar.Height : Layout->MenuBar.Width;
  UINT32 Side = Vertical ? Layout->MenuBar.Width : Layout->MenuBar.Height;
  UINT32 Start = Vertical ? (UINT32)Layout->MenuBar.Y : (UINT32)Layout->MenuBar.X;
  UINT32 Base = Vertical ? (UINT32)Layout->MenuBar.X : (UINT32)Layout->MenuBar.Y;
  UINT32 Position = Start + TAB_FIRST_X_OFFSET;
  if (Across == 1) {
    Position = Start + (Total < Length ? (Length - Total) / 2 : 0);
  } else if (Across == 3) {
    Position = Start + (Total < Length ? Length - Total : 0);
  }
  for (UINT16 K = 0; K < Layout->TabCount; ++K) {
    TAB_RECORD *Tab = &Layout->Tabs[K];
    UINT32 Thick = Vertical ? Tab->Normal.Width : Tab->Normal.Height;
    UINT32 Offset = 0;
    if (Along == 1) {
      Offset = Thick < Side ? (Side - Thick) / 2 : 0;
    } else if (Along == 3) {
      Offset = Thick < Side ? Side - Thick : 0;
    }
    if (Vertical) {
      Tab->X = Base + Offset;
      Tab->Y = Position;
      Position += Tab->Normal.Height + TAB_GAP;
    } else {
      Tab->X = Position;
      Tab->Y = Base + Offset;
      Position += Tab->Normal.Width + TAB_GAP;
    }
  }
}

// A button picture Width wide (plus a transparent margin of one pixel all
// round) stretched from an 11-pixel slice: its left half at the left end,
// its right half at the right end, its middle column between, with the
// caption centred on it.
EFI_STATUS MakeCaptionButton(BLT_IMAGE *Picture, BLT_IMAGE *Slice, STRING_IMAGE *Caption, UINT32 Width) {
  FreeImage(Picture);
  EFI_STATUS Status = CreateImage(Picture, HELP_BUTTON_HEIGHT + 2, Width + 2, 0);
  if (EFI_ERROR(Status) || Slice->Pixels == nullptr || Slice->Width == 0) {
    return Status;
  }
  UINT32 Middle = Slice->Width / 2;
  UINT32 Rows = Slice->Height < HELP_BUTTON_HEIGHT ? Slice->Height : HELP_BUTTON_HEIGHT;
  for (UINT32 Row = 0; Row < Rows; ++Row) {
    CONST UINT32 *From = Slice->Pixels + (UINTN)Row * Slice->Width;
    UINT32 *To = Picture->Pixels + (UINTN)(Row + 1) * Picture->Width + 1;
    for (UINT32 Column = 0; Column < Width; ++Column) {
      UINT32 Source;
      if (Column < Middle) {
        Source = Column;
      } else if (Width - Column <= Slice->Width - Middle) {
        Source = Slice->Width - (Width - Column);
      } else {
        Source = Middle;
      }
      To[Column] = From[Source];
    }
  }
  if (Caption->Image.Pixels != nullptr) {
    UINT32 Top = 1 + (HELP_BUTTON_HEIGHT > Caption->Image.Height ? (HELP_BUTTON_HEIGHT - Caption->Image.Height) / 2 : 0);
    UINT32 Left = 1 + (Width > Caption->Image.Width ? (Width - Caption->Image.Width) / 2 : 0);
    AlphaBlit(Picture, &Caption->Image, Top, Left);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MakeButtonHitPicture(SCREEN_BUTTON *Button) {
  if (Button == nullptr || mScreen == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Id = HitIdFor(Button, Button->HitWord);
  if (Id == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  Button->HitWord = HIT_WORD(Id, Button->Hover.Height != 0 ? HIT_WORD_BUTTON_HOVER : HIT_WORD_BUTTON);
  FreeImage(&Button->Hit);
  EFI_STATUS Status = CreateImage(&Button->Hit, Button->Picture.Height, Button->Picture.Width, Button->HitWord);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return CopyImage(&mScreen->HitPlane, &Button->Hit, Button->Y, Button->X);
}

VOID DrawButton(SCREEN_BUTTON *Button, BOOLEAN Hovered) {
  if (Button == nullptr || mScreen == nullptr || IsTextFrontEnd()) {
    return;
  }
  BLT_IMAGE *Picture = Hovered && Button->Hover.Pixels != nullptr ? &Button->Hover : &Button->Picture;
  AlphaBlit(&mScreen->Screen, Picture, Button->Y, Button->X);
}

VOID DrawTabBar(FORMSET_RECORD *Current, FORMSET_RECORD *Hovered) {
  SCREEN_LAYOUT *Layout = mScreen;
  if (Layout == nullptr) {
    return;
  }
  if (IsTextFrontEnd()) {
    TextScreenClearRow(Layout, 0);
    UINT32 Shown = mTabFormsets == nullptr ? 0 : mTabCount < kTextTabSlots ? mTabCount : kTextTabSlots;
    // The bar has four slots: with more tabs it shows the four that end at
    // the current one once that lies past the fourth, so the current tab is
    // always shown and marked.
    UINT32 First = 0;
    for (UINT32 K = kTextTabSlots; K < mTabCount && mTabFormsets != nullptr; ++K) {
      if (mTabFormsets[K] == Current) {
        First = K + 1 - kTextTabSlots;
      }
    }
    for (UINT32 K = 0; K < Shown; ++K) {
      FORMSET_RECORD *FormSet = mTabFormsets[First + K];
      if (FormSet == nullptr) {
        continue;
      }
      UINT32 Start = kTextTabColumns[K];
      UINT32 Limit = K + 1 == Shown ? kTextTabLimit : kTextTabColumns[K + 1] - 2;
      TextScreenPut(Layout, 0, Start, FormSet->Title.Text, Limit);
      if (FormSet == Current) {
        TextScreenPut(Layout, 0, Start - 1, u">", Start);
      }
    }
    TextScreenPresent(Layout);
    return;
  }
  if (Layout->Screen.Pixels == nullptr) {
    return;
  }
  CopyImage(&Layout->Screen, &Layout->MenuBarSaved, (UINT32)Layout->MenuBar.Y, (UINT32)Layout->MenuBar.X);
  ClearHitRect(&Layout->HitPlane, (UINT32)Layout->MenuBar.X, (UINT32)Layout->MenuBar.Y, Layout->MenuBar.Width,
               Layout->MenuBar.Height);
  for (UINT16 K = 0; K < Layout->TabCount; ++K) {
    TAB_RECORD *Tab = &Layout->Tabs[K];
    BLT_IMAGE *Picture = &Tab->Normal;
    if (Tab->FormSet == Current) {
      Picture = &Tab->Selected;
    } else if (Tab->FormSet == Hovered && Hovered != nullptr) {
      Picture = &Tab->Hover;
    }
    AlphaBlit(&Layout->Screen, Picture, Tab->Y, Tab->X);
    if (Tab->FormSet != Current) {
      CopyImage(&Layout->HitPlane, &Tab->Hit, Tab->Y, Tab->X);
    }
  }
}

EFI_STATUS BuildTabPictures(VOID) {
  SCREEN_LAYOUT *Layout = mScreen;
  if (Layout == nullptr || IsTextFrontEnd()) {
    return EFI_NOT_READY;
  }
  UINT32 Height = Layout->TabHeight != 0 ? Layout->TabHeight : TAB_HEIGHT;
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT16 K = 0; K < Layout->TabCount; ++K) {
    TAB_RECORD *Tab = &Layout->Tabs[K];
    if (Tab->FormSet == nullptr) {
      continue;
    }
    STRING_IMAGE *Title = &Tab->FormSet->Title;
    EFI_STATUS Status = MakeTabPicture(&Tab->Normal, Title, &Layout->TabNormal, Height, FALSE);
    if (!EFI_ERROR(Status)) {
      Status = MakeTabPicture(&Tab->Hover, Title, &Layout->TabHover, Height, FALSE);
    }
    if (!EFI_ERROR(Status)) {
      Status = MakeTabPicture(&Tab->Selected, Title, &Layout->TabSelected, Height, TRUE);
    }
    UINT32 Id = HitIdFor(Tab->FormSet, Tab->HitWord);
    Tab->HitWord = Id != 0 ? HIT_WORD(Id, HIT_WORD_TAB) : 0;
    FreeImage(&Tab->Hit);
    if (!EFI_ERROR(Status)) {
      Status = CreateImage(&Tab->Hit, Tab->Normal.Height, Tab->Normal.Width, Tab->HitWord);
    }
    if (EFI_ERROR(Status)) {
      Result = Status;
    }
  }
  PlaceTabs(Layout);
  return Result;
}

VOID FreeHelpStripCaption(VOID) {
  ResetStringImage(&mHelpCaption);
  mHelpCaption.Text = nullptr;  // the text belongs to mUiTexts
}

EFI_STATUS DrawHelpStrip(VOID) {
  SCREEN_LAYOUT *Layout = mScreen;
  if (Layout == nullptr || IsTextFrontEnd() || Layout->Screen.Pixels == nullptr) {
    return EFI_NOT_READY;
  }
  SCREEN_BUTTON *Button = &Layout->HelpButton;
  // The caption follows the UI texts (they change with the language).
  if (mHelpCaption.Text != mUiTexts.HelpCaption) {
    ResetStringImage(&mHelpCaption);
    mHelpCaption.Text = mUiTexts.HelpCaption;
  }
  COLOR_PAIR *Text = &Layout->ButtonText[0];
  UINT32 CaptionWidth = 0;
  if (mHelpCaption.Text != nullptr &&
      !EFI_ERROR(RenderStringImage(&mHelpCaption, &Text->Foreground, &Text->Background, nullptr, FALSE,
                                   TEXT_FACTOR_BODY))) {
    CaptionWidth = mHelpCaption.Image.Width;
  }
  UINT32 Width = CaptionWidth + BUTTON_SLICE_WIDTH;
  if (Width < HELP_BUTTON_MIN_WIDTH) {
    Width = HELP_BUTTON_MIN_WIDTH;
  }
  EFI_STATUS Status = MakeCaptionButton(&Button->Picture, &Layout->ButtonPicture, &mHelpCaption, Width);
  if (!EFI_ERROR(Status)) {
    Status = MakeCaptionButton(&Button->Hover, &Layout->ButtonSelectedPicture, &mHelpCaption, Width);
  }

  // The strip: white, its hit area cleared, the button at its right end.
  BLT_IMAGE White;
  if (!EFI_ERROR(CreateImage(&White, HELP_STRIP_LAST_ROW - HELP_STRIP_FIRST_ROW + 1,
                             HELP_STRIP_RIGHT - HELP_STRIP_LEFT + 1, COLOR_WHITE))) {
    CopyImage(&Layout->Screen, &White, HELP_STRIP_FIRST_ROW, HELP_STRIP_LEFT);
    FreeImage(&White);
  }
  ClearHitRect(&Layout->HitPlane, HELP_STRIP_LEFT, HELP_STRIP_FIRST_ROW, HELP_STRIP_RIGHT - HELP_STRIP_LEFT + 1,
               HELP_STRIP_HIT_LAST_ROW - HELP_STRIP_FIRST_ROW + 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Button->X = HELP_STRIP_RIGHT - Button->Picture.Width;
  Button->Y = HELP_BUTTON_Y;
  Button->Handler = ScreenHandlers()->Help;
  DrawButton(Button, FALSE);
  return MakeButtonHitPicture(Button);
}
