/** @file
  The screen: the layout record built once (background, page background,
  form area, menu bar, buttons, scroll bar, pictures, tabs and help strip),
  and the present routine that copies the composed screen (or a part of it)
  to the display through Graphics Output, with the mouse cursor blended in.
  The text front end keeps an 80x25 character screen instead.
**/
#include "FormPanel.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

SCREEN_LAYOUT *mScreen;
EFI_GRAPHICS_OUTPUT_PROTOCOL *mGop;
POINTER_EVENT mPointerEvent;
BOOLEAN mPresentInProgress;
UI_TEXTS mUiTexts;
FORMSET_RECORD **mFormsets;
UINT16 mFormsetCount;
FORMSET_RECORD **mTabFormsets;
UINT16 mTabCount;

namespace {

BOOLEAN mTextFrontEnd;

constexpr SCREEN_HANDLERS kNoHandlers = {};
CONST SCREEN_HANDLERS *mScreenHandlers = &kNoHandlers;

// Two full-screen back buffers used in turn, so that the copy being blended
// with the cursor is never the one the display is still being fed from.
UINT32 *mBackBuffers[2];
UINTN mBackBufferPixels;
UINT32 mBackBufferTurn;
EFI_STATUS mLastPresentStatus = EFI_NOT_READY;

// Default statement colours: normal, hover, focus (as the layout keeps them).
constexpr COLOR_PAIR kStatementColors[3] = {
    {COLOR_BLACK, COLOR_CLEAR}, {COLOR_BLACK, COLOR_HOVER_GRAY}, {COLOR_WHITE, COLOR_ACCENT}};

VOID FreeButton(SCREEN_BUTTON *Button) {
  FreeImage(&Button->Picture);
  FreeImage(&Button->Unused);
  FreeImage(&Button->Hover);
  FreeImage(&Button->Blank);
  FreeImage(&Button->Hit);
}

VOID FreeTabs(SCREEN_LAYOUT *Layout) {
  if (Layout->Tabs == nullptr) {
    return;
  }
  for (UINT16 K = 0; K < Layout->TabCount; ++K) {
    TAB_RECORD *Tab = &Layout->Tabs[K];
    FreeImage(&Tab->Normal);
    FreeImage(&Tab->Selected);
    FreeImage(&Tab->Hover);
    FreeImage(&Tab->Hit);
  }
  FreePool(Layout->Tabs);
  Layout->Tabs = nullptr;
  Layout->TabCount = 0;
}

// Registers a button and fills its hit picture, without touching the hit
// plane (the page drawing puts it there when the button is shown).
VOID PrepareButton(SCREEN_BUTTON *Button, SCREEN_BUTTON_HANDLER Handler, UINT32 X, UINT32 Y, UINT32 HitBits) {
  Button->Handler = Handler;
  Button->X = X;
  Button->Y = Y;
  UINT32 Id = RegisterHitObject(Button);
  Button->HitWord = Id != 0 ? HIT_WORD(Id, HitBits) : 0;
  FreeImage(&Button->Hit);
  if (Button->HitWord != 0) {
    CreateImage(&Button->Hit, Button->Picture.Height, Button->Picture.Width, Button->HitWord);
  }
}

// Whether the mode in place is 1024x768.
BOOLEAN ModeIs1024x768(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  return Gop != nullptr && Gop->Mode != nullptr && Gop->Mode->Info != nullptr &&
         Gop->Mode->Info->HorizontalResolution == SCREEN_WIDTH &&
         Gop->Mode->Info->VerticalResolution == SCREEN_HEIGHT;
}

// Fills Rows [First, Last] of Picture (cut at its size) with Color.
VOID FillRows(BLT_IMAGE *Picture, UINT32 First, UINT32 Last, UINT32 Color) {
  for (UINT32 Row = First; Row <= Last && Row < Picture->Height; ++Row) {
    SetMem32(Picture->Pixels + (UINTN)Row * Picture->Width, (UINTN)Picture->Width * sizeof(UINT32), Color);
  }
}

// The background picture (1024x768 as drawn, or the screen's size filled
// black when the picture is absent or does not convert) with its top row black.
EFI_STATUS LoadBackground(SCREEN_LAYOUT *Layout) {
  PICTURE_ASSET Asset = GetPictureAsset(PICTURE_BACKGROUND);
  if (EFI_ERROR(LoadBmpPicture(Asset.Data, Asset.Size, &Layout->Background))) {
    EFI_STATUS Status = CreateImage(&Layout->Background, Layout->Screen.Height, Layout->Screen.Width, COLOR_BLACK);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  FillRows(&Layout->Background, 0, 0, COLOR_BLACK);
  EFI_STATUS Status =
      CreateImage(&Layout->PageBackground, Layout->Background.Height, Layout->Background.Width, COLOR_BLACK);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyImage(&Layout->PageBackground, &Layout->Background, 0, 0);
  FillRows(&Layout->PageBackground, PAGE_WHITE_FIRST_ROW, PAGE_WHITE_LAST_ROW, COLOR_WHITE);
  return EFI_SUCCESS;
}

// Draws an area's frame (pieces a picture supplies) and keeps the screen
// under the area as its saved background.
VOID FrameAndSaveArea(SCREEN_LAYOUT *Layout, SCREEN_AREA *Area, BLT_IMAGE **Frame, BLT_IMAGE *Saved) {
  if (Frame[0] != nullptr || Frame[1] != nullptr || Frame[2] != nullptr || Frame[3] != nullptr) {
    BLT_IMAGE Content = {nullptr, Area->Height, Area->Width};
    FRAME_PIECES Pieces = {Frame[0], Frame[1], Frame[2], Frame[3], Frame[4], Frame[5], Frame[6], Frame[7]};
    BLT_IMAGE Framed = {nullptr, 0, 0};
    if (!EFI_ERROR(CreateImage(&Content, Area->Height, Area->Width, 0)) &&
        !EFI_ERROR(ComposeFrame(&Framed, &Content, &Pieces, TRUE))) {
      AlphaBlit(&Layout->Screen, &Framed, (UINT32)Area->Y, (UINT32)Area->X);
    }
    FreeImage(&Content);
    FreeImage(&Framed);
  }
  CutPicture(&Layout->Screen, (UINT32)Area->X, (UINT32)Area->Y, Area->Width, Area->Height, Saved);
}

EFI_STATUS InitGraphicsScreen(SCREEN_LAYOUT *Layout) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = CacheGraphicsOutput();
  if (Gop == nullptr) {
    return EFI_SUCCESS;  // no display: an empty layout
  }
  if (!ModeIs1024x768(Gop)) {
    SetGraphicsMode1024x768(Gop);  // without such a mode the current one is used
  }
  UINT32 Width = Gop->Mode->Info->HorizontalResolution;
  UINT32 Height = Gop->Mode->Info->VerticalResolution;
  EFI_STATUS Status = CreateImage(&Layout->Screen, Height, Width, COLOR_BLACK);
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&Layout->HitPlane, Height, Width, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = LoadBackground(Layout);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyImage(&Layout->Screen, &Layout->PageBackground, 0, 0);

  Layout->FormArea = {FORM_AREA_X, FORM_AREA_Y, FORM_AREA_WIDTH, FORM_AREA_HEIGHT};
  CopyMem(Layout->StatementColors, kStatementColors, sizeof(kStatementColors));
  Layout->MenuBar = {MENU_BAR_X, MENU_BAR_Y, MENU_BAR_WIDTH, MENU_BAR_HEIGHT};
  FrameAndSaveArea(Layout, &Layout->FormArea, Layout->FormFrame, &Layout->FormAreaSaved);
  FrameAndSaveArea(Layout, &Layout->MenuBar, Layout->MenuFrame, &Layout->MenuBarSaved);

  LoadLayoutPictures(Layout);

  Layout->TabNormal = {0xFF767676u, COLOR_CLEAR_WHITE};
  Layout->TabHover = {COLOR_ACCENT, COLOR_CLEAR_WHITE};
  Layout->TabSelected = {COLOR_BLACK, COLOR_CLEAR_WHITE};
  Layout->TabPlacement = TAB_PLACEMENT;
  for (UINTN K = 0; K < 3; ++K) {
    Layout->ButtonText[K] = {COLOR_WHITE, COLOR_CLEAR_WHITE};
  }
  if (mTabCount != 0 && mTabFormsets != nullptr) {
    Layout->Tabs = static_cast<TAB_RECORD *>(AllocateZeroPool(mTabCount * sizeof(TAB_RECORD)));
    if (Layout->Tabs != nullptr) {
      Layout->TabCount = mTabCount;
      for (UINT16 K = 0; K < mTabCount; ++K) {
        Layout->Tabs[K].FormSet = mTabFormsets[K];
      }
      BuildTabPictures();
    }
  }

  // The navigation pictures come from the background picture as drawn (the
  // page background has those rows whitened).
  SCREEN_BUTTON *Back = &Layout->BackButton;
  CutPicture(&Layout->Background, BACK_BUTTON_X, BACK_BUTTON_Y, BACK_BUTTON_WIDTH, BACK_BUTTON_HEIGHT, &Back->Picture);
  CreateImage(&Back->Blank, BACK_BUTTON_HEIGHT, BACK_BUTTON_WIDTH, COLOR_WHITE);
  CONST SCREEN_HANDLERS *Handlers = ScreenHandlers();
  PrepareButton(Back, Handlers->Back, BACK_BUTTON_X, BACK_BUTTON_Y, HIT_WORD_BUTTON);

  CutPicture(&Layout->Background, SCROLL_BAR_X, SCROLL_BAR_Y, SCROLL_BUTTON_WIDTH, SCROLL_BUTTON_HEIGHT,
             &Layout->ScrollUpButton.Picture);
  PrepareButton(&Layout->ScrollUpButton, Handlers->ScrollUp, SCROLL_BAR_X, SCROLL_BAR_Y, HIT_WORD_BUTTON);
  CutPicture(&Layout->Background, SCROLL_BAR_X, SCROLL_DOWN_Y, SCROLL_BUTTON_WIDTH, SCROLL_BUTTON_HEIGHT,
             &Layout->ScrollDownButton.Picture);
  PrepareButton(&Layout->ScrollDownButton, Handlers->ScrollDown, SCROLL_BAR_X, SCROLL_DOWN_Y, HIT_WORD_BUTTON);

  // Scroll-bar regions: 17-pixel bands whose rows the page drawing sets.
  struct {
    SCREEN_BUTTON *Region;
    SCREEN_BUTTON_HANDLER Handler;
    UINT32 Bits;
  } Regions[3] = {{&Layout->TrackAbove, Handlers->ScrollUp, HIT_WORD_BUTTON},
                  {&Layout->Thumb, Handlers->ScrollDrag, HIT_WORD_THUMB},
                  {&Layout->TrackBelow, Handlers->ScrollDown, HIT_WORD_BUTTON}};
  for (auto &R : Regions) {
    R.Region->Picture.Width = SCROLL_BAND_WIDTH;
    R.Region->Hit.Width = SCROLL_BAND_WIDTH;
    R.Region->Handler = R.Handler;
    R.Region->X = SCROLL_BAND_X;
    UINT32 Id = RegisterHitObject(R.Region);
    R.Region->HitWord = Id != 0 ? HIT_WORD(Id, R.Bits) : 0;
  }
  Layout->ScrollBarX = SCROLL_BAR_X;
  Layout->ScrollBarY = SCROLL_BAR_Y;
  Layout->ScrollButtonHeight = SCROLL_BUTTON_HEIGHT;
  Layout->TrackLength = SCROLL_TRACK_LENGTH;
  CutPicture(&Layout->Background, SCROLL_BAR_X, SCROLL_BAR_Y, SCROLL_BUTTON_WIDTH, SCROLL_COLUMN_HEIGHT,
             &Layout->ScrollColumnSaved);
  CutPicture(&Layout->Background, SCROLL_BAR_X, SCROLL_TRACK_Y, SCROLL_BUTTON_WIDTH, SCROLL_TRACK_LENGTH,
             &Layout->TrackSaved);
  CreateImage(&Layout->ThumbRow, 1, SCROLL_BAND_WIDTH, SCROLL_THUMB_COLOR);

  // The value editors' small buttons (pictures loaded with the table).
  PrepareButton(&Layout->AcceptButton, nullptr, 0, 0, HIT_WORD_BUTTON_HOVER);
  PrepareButton(&Layout->CancelButton, nullptr, 0, 0, HIT_WORD_BUTTON_HOVER);

  Layout->HelpButton.Handler = Handlers->Help;
  DrawHelpStrip();
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN IsTextFrontEnd(VOID) { return mTextFrontEnd; }

VOID SetTextFrontEnd(BOOLEAN Text) { mTextFrontEnd = Text; }

VOID SetScreenHandlers(CONST SCREEN_HANDLERS *Handlers) { mScreenHandlers = Handlers != nullptr ? Handlers : &kNoHandlers; }

CONST SCREEN_HANDLERS *ScreenHandlers(VOID) { return mScreenHandlers; }

CONST COLOR_PAIR *StatementColor(UINT32 Look) {
  // The layout keeps normal, hover, focus; looks are numbered normal, focus, hover.
  static constexpr UINT32 kIndex[3] = {0, 2, 1};
  UINT32 Index = Look < 3 ? kIndex[Look] : 0;
  return mScreen != nullptr ? &mScreen->StatementColors[Index] : &kStatementColors[Index];
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *CacheGraphicsOutput(VOID) {
  if (mGop == nullptr && gST != nullptr && gST->ConsoleOutHandle != nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &Interface))) {
      mGop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
    }
  }
  return mGop;
}

EFI_STATUS InitScreen(VOID) {
  if (mScreen != nullptr) {
    if (!IsTextFrontEnd()) {
      EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = CacheGraphicsOutput();
      if (Gop != nullptr && !ModeIs1024x768(Gop)) {
        SetGraphicsMode1024x768(Gop);
      }
    }
    return EFI_ALREADY_STARTED;
  }
  mScreen = static_cast<SCREEN_LAYOUT *>(AllocateZeroPool(sizeof(SCREEN_LAYOUT)));
  if (mScreen == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (IsTextFrontEnd()) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
    if (Out != nullptr) {
      Out->SetMode(Out, 0);
      Out->EnableCursor(Out, FALSE);
      Out->SetAttribute(Out, TEXT_ATTR_CLEAR);
      Out->ClearScreen(Out);
    }
    TextScreenFill(mScreen);
    TextScreenPresent(mScreen);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = InitGraphicsScreen(mScreen);
  if (EFI_ERROR(Status)) {
    FreeScreen();
  }
  return Status;
}

VOID FreeScreen(VOID) {
  SCREEN_LAYOUT *Layout = mScreen;
  if (Layout == nullptr) {
    return;
  }
  BLT_IMAGE *Pictures[] = {&Layout->Screen,        &Layout->HitPlane,          &Layout->Background,
                           &Layout->PageBackground, &Layout->FormAreaSaved,    &Layout->MenuBarSaved,
                           &Layout->ScrollColumnSaved, &Layout->TrackSaved,    &Layout->ThumbRow};
  for (BLT_IMAGE *Picture : Pictures) {
    FreeImage(Picture);
  }
  SCREEN_BUTTON *Buttons[] = {&Layout->HelpButton,   &Layout->ScrollUpButton, &Layout->ScrollDownButton,
                              &Layout->BackButton,   &Layout->AcceptButton,   &Layout->CancelButton,
                              &Layout->TrackAbove,   &Layout->Thumb,          &Layout->TrackBelow};
  for (SCREEN_BUTTON *Button : Buttons) {
    FreeButton(Button);
  }
  FreeTabs(Layout);
  FreeLayoutPictures(Layout);
  FreeHelpStripCaption();
  for (UINT32 *&Buffer : mBackBuffers) {
    if (Buffer != nullptr) {
      FreePool(Buffer);
      Buffer = nullptr;
    }
  }
  mBackBufferPixels = 0;
  FreePool(Layout);
  mScreen = nullptr;
}

EFI_STATUS PresentScreen(BOOLEAN WithCursor, UINT32 *Pixels, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                         UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  if (IsTextFrontEnd()) {
    return mScreen != nullptr ? TextScreenPresent(mScreen) : EFI_NOT_READY;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = mGop;
  if (Gop == nullptr || mScreen == nullptr || mScreen->Screen.Pixels == nullptr) {
    return mLastPresentStatus;
  }
  if (Pixels == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mPresentInProgress = TRUE;
  UINT32 ScreenWidth = mScreen->Screen.Width;
  UINT32 ScreenHeight = mScreen->Screen.Height;
  EFI_STATUS Status;
  if (Width == ScreenWidth && Height == ScreenHeight) {
    UINTN Count = (UINTN)ScreenWidth * ScreenHeight;
    if (mBackBufferPixels != Count) {
      for (UINT32 *&Buffer : mBackBuffers) {
        if (Buffer != nullptr) {
          FreePool(Buffer);
        }
        Buffer = static_cast<UINT32 *>(AllocatePool(Count * sizeof(UINT32)));
      }
      mBackBufferPixels = (mBackBuffers[0] != nullptr && mBackBuffers[1] != nullptr) ? Count : 0;
    }
    UINT32 *Copy = mBackBufferPixels != 0 ? mBackBuffers[mBackBufferTurn] : nullptr;
    if (Copy != nullptr) {
      UINTN RowBytes = (UINTN)ScreenWidth * sizeof(UINT32);
      UINTN Stride = Delta != 0 ? Delta : RowBytes;
      for (UINT32 Row = 0; Row < ScreenHeight; ++Row) {
        CopyMem(Copy + (UINTN)Row * ScreenWidth,
                reinterpret_cast<UINT8 *>(Pixels) + (SourceY + Row) * Stride + SourceX * sizeof(UINT32), RowBytes);
      }
      if (WithCursor && !mPointerEvent.IsTouch) {
        BLT_IMAGE Frame = {Copy, ScreenHeight, ScreenWidth};
        AlphaBlit(&Frame, CursorPicture(), (UINT32)mPointerEvent.Y, (UINT32)mPointerEvent.X);
      }
      // A display switched to a smaller mode since the layout was built gets
      // the part that fits, never a request outside its frame buffer.
      UINT32 OutWidth = ScreenWidth < Gop->Mode->Info->HorizontalResolution ? ScreenWidth
                                                                            : Gop->Mode->Info->HorizontalResolution;
      UINT32 OutHeight = ScreenHeight < Gop->Mode->Info->VerticalResolution ? ScreenHeight
                                                                            : Gop->Mode->Info->VerticalResolution;
      Status = Gop->Blt(Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Copy), EfiBltBufferToVideo, 0, 0, 0, 0,
                        OutWidth, OutHeight, (UINTN)ScreenWidth * sizeof(UINT32));
      mBackBufferTurn ^= 1;
    } else {
      // No room for a back buffer: the picture goes out as it is, without cursor.
      UINT32 OutWidth = ScreenWidth < Gop->Mode->Info->HorizontalResolution ? ScreenWidth
                                                                            : Gop->Mode->Info->HorizontalResolution;
      UINT32 OutHeight = ScreenHeight < Gop->Mode->Info->VerticalResolution ? ScreenHeight
                                                                            : Gop->Mode->Info->VerticalResolution;
      Status = Gop->Blt(Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Pixels), EfiBltBufferToVideo,
                        SourceX, SourceY, 0, 0, OutWidth, OutHeight,
                        Delta != 0 ? Delta : (UINTN)ScreenWidth * sizeof(UINT32));
    }
  } else {
    // A part of the screen: cut at the display's edges, so that nothing is
    // asked of the display outside its frame buffer.
    UINT32 DisplayWidth = Gop->Mode->Info->HorizontalResolution;
    UINT32 DisplayHeight = Gop->Mode->Info->VerticalResolution;
    if (DestinationX >= DisplayWidth || DestinationY >= DisplayHeight || Width == 0 || Height == 0) {
      Status = EFI_SUCCESS;
    } else {
      if (Delta == 0) {
        Delta = Width * sizeof(UINT32);  // the caller's row length, before any cut
      }
      if (Width > DisplayWidth - DestinationX) {
        Width = DisplayWidth - DestinationX;
      }
      if (Height > DisplayHeight - DestinationY) {
        Height = DisplayHeight - DestinationY;
      }
      Status = Gop->Blt(Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Pixels), EfiBltBufferToVideo,
                        SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
    }
  }
  mLastPresentStatus = Status;
  mPresentInProgress = FALSE;
  return Status;
}

EFI_STATUS PresentWholeScreen(VOID) {
  if (IsTextFrontEnd()) {
    return PresentScreen(FALSE, nullptr, 0, 0, 0, 0, 0, 0, 0);
  }
  if (mScreen == nullptr) {
    return EFI_NOT_READY;
  }
  return PresentScreen(mPointerEvent.CursorShown, mScreen->Screen.Pixels, 0, 0, 0, 0, mScreen->Screen.Width,
                       mScreen->Screen.Height, 0);
}
