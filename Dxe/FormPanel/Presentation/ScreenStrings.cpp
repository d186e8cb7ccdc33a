/** @file
  Cached strings that follow the platform language (string images, plain
  strings, the UI texts of the platform's setup strings) and the statement
  markers.
**/
#include "FormPanel.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/SetupUiStrings.h>

namespace {

VOID FreeText(CHAR16 **Text) {
  if (*Text != nullptr) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

// Puts Marker over Look at (Top, Left), cut at Look's edges: over a
// transparent pixel the marker pixel is taken as it is (so the look shows
// it when it is itself blended later), over a drawn pixel it is blended.
VOID PutMarker(BLT_IMAGE *Look, CONST BLT_IMAGE *Marker, UINT32 Top, UINT32 Left) {
  for (UINT32 Row = 0; Row < Marker->Height && Top + Row < Look->Height; ++Row) {
    for (UINT32 Column = 0; Column < Marker->Width && Left + Column < Look->Width; ++Column) {
      UINT32 Source = Marker->Pixels[(UINTN)Row * Marker->Width + Column];
      UINT32 *Target = &Look->Pixels[(UINTN)(Top + Row) * Look->Width + Left + Column];
      UINT8 Alpha = BLT_ALPHA(Source);
      if (Alpha == 0) {
        continue;
      }
      if (BLT_ALPHA(*Target) == 0) {
        *Target = Source;
      } else {
        *Target = BLT_PIXEL(BLT_ALPHA(*Target), BlendChannel(BLT_RED(*Target), BLT_RED(Source), Alpha),
                            BlendChannel(BLT_GREEN(*Target), BLT_GREEN(Source), Alpha),
                            BlendChannel(BLT_BLUE(*Target), BLT_BLUE(Source), Alpha));
      }
    }
  }
}

BOOLEAN IsBlank(CONST CHAR16 *Text) {
  if (Text == nullptr) {
    return TRUE;
  }
  for (; *Text != 0; ++Text) {
    if (*Text != u' ') {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

EFI_STATUS RefreshTextLabel(EFI_HII_HANDLE PackageList, STRING_IMAGE *Label, STATEMENT *Looks) {
  if (Label == nullptr || Label->StringId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Text = GetStringWithFallback(PackageList, Label->StringId);
  if (Text == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Label->Text == nullptr) {
    Label->Text = Text;
    return EFI_SUCCESS;
  }
  if (StrCmp(Label->Text, Text) == 0) {
    FreePool(Text);
    return EFI_SUCCESS;
  }
  // The language changed: new text, and every picture made from the old one goes.
  FreePool(Label->Text);
  Label->Text = Text;
  ResetStringImage(Label);
  if (Looks != nullptr) {
    FreeImage(&Looks->Bitmap);
    FreeImage(&Looks->FocusBitmap);
    FreeImage(&Looks->HoverBitmap);
    FreeImage(&Looks->GrayBitmap);
    FreeImage(&Looks->HitMask);
    FreeText(&Looks->TextLine);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RefreshString(EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, CHAR16 **String) {
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR8 *Language = nullptr;
  GetEfiGlobalVariable2(u"PlatformLang", reinterpret_cast<VOID **>(&Language), nullptr);
  CHAR16 *Text = nullptr;
  if (Language != nullptr) {
    Text = HiiGetString(PackageList, StringId, Language);
    FreePool(Language);
  }
  if (Text == nullptr) {
    return EFI_NOT_FOUND;
  }
  FreeText(String);
  *String = Text;
  return EFI_SUCCESS;
}

VOID FreeUiStrings(VOID) {
  CHAR16 **Texts[] = {&mUiTexts.SaveAnswer,    &mUiTexts.DiscardAnswer,   &mUiTexts.StayAnswer,
                      &mUiTexts.SaveExitTitle, &mUiTexts.ExitChoiceTitle, &mUiTexts.HelpCaption,
                      &mUiTexts.BalloonCaption, &mUiTexts.GeneralHelp};
  for (CHAR16 **Text : Texts) {
    FreeText(Text);
  }
  FreeHelpStripCaption();  // it was rendered from the old caption
}

EFI_STATUS LoadUiStrings(VOID) {
  FreeUiStrings();
  SETUP_UI_STRINGS_PROTOCOL *Strings = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gSetupUiStringsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Strings == nullptr || Strings->HiiHandle == nullptr) {
    return EFI_SUCCESS;  // no package: every text stays NULL
  }
  EFI_HII_HANDLE Handle = Strings->HiiHandle;
  mUiTexts.SaveAnswer = GetStringWithFallback(Handle, Strings->SaveAnswer);
  mUiTexts.DiscardAnswer = GetStringWithFallback(Handle, Strings->DiscardAnswer);
  mUiTexts.StayAnswer = GetStringWithFallback(Handle, Strings->StayAnswer);
  mUiTexts.SaveExitTitle = GetStringWithFallback(Handle, Strings->SaveExitTitle);
  mUiTexts.ExitChoiceTitle = GetStringWithFallback(Handle, Strings->ExitChoiceTitle);
  mUiTexts.HelpCaption = GetStringWithFallback(Handle, Strings->HelpCaption);
  mUiTexts.BalloonCaption = GetStringWithFallback(Handle, Strings->BalloonCaption);
  mUiTexts.GeneralHelp = GetStringWithFallback(Handle, Strings->GeneralHelp);
  return EFI_SUCCESS;
}

VOID DrawStatementMarker(STATEMENT *Statement, CONST CHAR16 *Text, UINT32 Type, UINT32 HitWord, UINT32 X, UINT32 Y) {
  if (IsTextFrontEnd() || Statement == nullptr || mScreen == nullptr || IsBlank(Text)) {
    return;
  }
  BLT_IMAGE *Marker = &mScreen->Markers[0];
  BLT_IMAGE *Look = &Statement->Bitmap;
  if (Type == 1) {
    Marker = &mScreen->Markers[1];
    Look = &Statement->FocusBitmap;
  } else if (Type == 2) {
    Marker = &mScreen->Markers[1];
    Look = &Statement->HoverBitmap;
  }
  if (Marker->Pixels == nullptr || Look->Pixels == nullptr) {
    return;
  }
  // Centred on row Y; a marker that would start above the look starts at its top.
  UINT32 Top = Y > Marker->Height / 2 ? Y - Marker->Height / 2 : 0;
  PutMarker(Look, Marker, Top, X);
  if (HitWord != 0 && Statement->HitMask.Pixels != nullptr) {
    BLT_IMAGE Hit;
    if (!EFI_ERROR(CreateImage(&Hit, Marker->Height, Marker->Width, HitWord))) {
      CopyImage(&Statement->HitMask, &Hit, Top, X);
      FreeImage(&Hit);
    }
  }
}
