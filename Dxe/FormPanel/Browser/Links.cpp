/** @file
  The statements that hold no value: REF, a link to another form of the
  form set or to another form set; ACTION, shown as a link that only runs
  the form set's callback; SUBTITLE, a heading; TEXT, a prompt with an
  optional second text in the value column.
**/
#include "FormBrowser.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

constexpr UINT32 kRefMinLength = 15;        // form id at 13-14
// CreateRef tests this length for equality, not as a minimum. A 20-byte ref still links by form id
// only, and its target GUID stays zero.
constexpr UINT32 kRefWithFormSetLength = 33;  // question 15-16, form-set GUID 17-32
constexpr UINT32 kActionMinLength = 13;     // question flags at 12
// The length of the short record that CreateAction builds for CreateRef, not of an ACTION opcode
// in the form data. Its last field, the question id, fills bytes 9-10.
constexpr UINT32 kActionRecordLength = 11;
constexpr UINT32 kTextMinLength = 8;        // second text at 6-7
constexpr UINT32 kPromptMinLength = 4;
constexpr UINT32 kSubtitleTop = 5;
// Rows added to the prompt's height. A 19-row prompt gives a 26-row picture: 5 rows above the text
// and 2 below. RenderText uses the same top row, but kTextExtra leaves 5 rows below.
constexpr UINT32 kSubtitleExtra = 7;
constexpr UINT32 kTextExtra = 10;
constexpr UINT32 kMarkerGap = 10;

// A ref keeps its hit id for its life, however often its looks are rebuilt.
struct REF_RECORD {
  // Must stay the first member: the STATEMENT pointer handed out by CreateRef is cast back to both
  // REF_STATEMENT and REF_RECORD.
  REF_STATEMENT Ref;
  // Zero means not registered yet; RenderRef registers the statement when it first builds a hit
  // mask.
  UINT32 HitId;
};

UINT32 FormAreaWidth() { return mScreen != nullptr && mScreen->FormArea.Width != 0 ? mScreen->FormArea.Width : FORM_AREA_WIDTH; }

// Takes the address of the pointer so that it can be cleared, which makes a second call on the
// same field do nothing.
VOID FreeString(CHAR16 **Text) {
  if (*Text != nullptr) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

VOID FreeLabel(STRING_IMAGE *Label) {
  ResetStringImage(Label);
  FreeString(&Label->Text);
}

// Shared by the three destroy functions. A subtitle or text never builds most of these images, so
// FreeImage also gets images still zeroed from AllocateZeroPool.
VOID FreeLooks(STATEMENT *Statement) {
  FreeImage(&Statement->Bitmap);
  FreeImage(&Statement->FocusBitmap);
  FreeImage(&Statement->HoverBitmap);
  FreeImage(&Statement->GrayBitmap);
  FreeImage(&Statement->HitMask);
  FreeString(&Statement->TextLine);
}

EFI_STATUS DestroyRef(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  REF_STATEMENT *Ref = reinterpret_cast<REF_STATEMENT *>(Statement);
  FreeLooks(Statement);
  FreeLabel(&Ref->Prompt);
  FreeString(&Ref->HelpText);
  // Statement is the start of the whole REF_RECORD, so this one call releases the hit id's storage
  // too. It comes last because the strings and images are reached through this block.
  FreePool(Statement);
  return EFI_SUCCESS;
}

EFI_STATUS DestroySubtitle(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FreeLooks(Statement);
  FreeLabel(&reinterpret_cast<SUBTITLE_STATEMENT *>(Statement)->Prompt);
  FreePool(Statement);
  return EFI_SUCCESS;
}

EFI_STATUS DestroyText(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TEXT_STATEMENT *Text = reinterpret_cast<TEXT_STATEMENT *>(Statement);
  FreeLooks(Statement);
  FreeLabel(&Text->Prompt);
  FreeLabel(&Text->TextTwo);
  FreePool(Statement);
  return EFI_SUCCESS;
}

// Draws one of three looks of a link. The 80x25 front end gets the same bracketed line for each
// look; in graphics a look is built on first use and then kept in its own bitmap. Prompt.Image is
// only working space, overwritten by the next look that is built.
EFI_STATUS RenderRef(STATEMENT *Statement, UINT32 Look) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  REF_RECORD *Record = reinterpret_cast<REF_RECORD *>(Statement);
  REF_STATEMENT *Ref = &Record->Ref;
  EFI_HII_HANDLE Package = StatementPackage(Statement);
  EFI_STATUS Status = RefreshTextLabel(Package, &Ref->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (IsTextFrontEnd()) {
    CHAR16 *Bracketed = BracketedText(Ref->Prompt.Text);
    if (Bracketed == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = PutStatementLines(Statement, Bracketed, nullptr);
    // The bracketed text is a temporary string owned here, so it is freed whether or not the lines
    // could be stored.
    FreePool(Bracketed);
    return Status;
  }
  BLT_IMAGE *Target = &Statement->Bitmap;
  UINT32 Color = COLOR_BLACK;
  UINT32 FrameSet = FRAME_SET_LINK;
  // Focus changes both the text colour and the frame, hover only the frame.
  if (Look == LOOK_FOCUS) {
    Target = &Statement->FocusBitmap;
    Color = COLOR_ACCENT;
    FrameSet = FRAME_SET_LINK_HIGHLIGHT;
  } else if (Look == LOOK_HOVER) {
    Target = &Statement->HoverBitmap;
    FrameSet = FRAME_SET_LINK_HIGHLIGHT;
  }
  UINT32 Background = COLOR_CLEAR;
  // Stands before the early return below, so the help text is refreshed even when the picture
  // already exists.
  RefreshStatementHelp(Package, Ref);
  if (Target->Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  Status = RenderStringImage(&Ref->Prompt, &Color, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Trimming comes before framing, so that the frame, the marker column and the hit area all
  // follow the trimmed width.
  TrimImageColumns(&Ref->Prompt.Image, &Background);
  BLT_IMAGE Framed = {};
  FRAME_PIECES *Frame = mScreen != nullptr ? &mScreen->FrameSets[FrameSet] : nullptr;
  // A missing or failed frame is not an error: the link is then shown as plain text. On success
  // the framed image takes the place of the text image, which is freed first, and Prompt.Image
  // owns the new pixels.
  if (Frame != nullptr && !EFI_ERROR(ComposeFrame(&Framed, &Ref->Prompt.Image, Frame, TRUE))) {
    FreeImage(&Ref->Prompt.Image);
    Ref->Prompt.Image = Framed;
  }
  BLT_IMAGE *Picture = &Ref->Prompt.Image;
  // The two extra rows leave one free above and one below the picture. A 24-row picture gives a
  // 26-row look and fills rows 1-24.
  if (EFI_ERROR(CreateImage(Target, Picture->Height + 2, FormAreaWidth(), COLOR_CLEAR))) {
    return EFI_UNSUPPORTED;
  }
  CopyImage(Target, Picture, 1, 1);
  // A picture 120 columns wide gives marker column 130. Both positions are kept in the record as
  // well as used for the drawing below.
  Ref->MarkerColumn = Picture->Width + kMarkerGap;
  Ref->MarkerRow = Target->Height / 2;
  UINT32 HelpHit = 0;
  // The looks share one hit mask, so only the look that finds none builds it. For the others
  // HelpHit stays 0.
  if (Statement->HitMask.Pixels == nullptr) {
    if (Record->HitId == 0) {
      Record->HitId = RegisterHitObject(Statement);
    }
    // Without a mask or an id the link is still drawn and can be reached by keyboard; it only gets
    // no pointer area from here.
    if (!EFI_ERROR(CreateImage(&Statement->HitMask, Target->Height, Target->Width, 0)) && Record->HitId != 0) {
      BLT_IMAGE Body = {};
      // A prompt wider than the form area is cut to the mask: a 900-column picture on an
      // 800-column look gives an 800-column body.
      UINT32 BodyWidth = Picture->Width < Target->Width ? Picture->Width : Target->Width;
      // Body is a rectangle filled with one hit word, stamped into the mask and freed at once. The
      // help marker gets a different word with the same id, so both lead back to this statement.
      if (!EFI_ERROR(CreateImage(&Body, Picture->Height, BodyWidth, HIT_WORD(Record->HitId, 0x26)))) {
        CopyImage(&Statement->HitMask, &Body, 1, 0);
        FreeImage(&Body);
      }
      HelpHit = HIT_WORD(Record->HitId, 0x2E);
    }
  }
  DrawStatementMarker(Statement, Ref->HelpText, Look, HelpHit, Ref->MarkerColumn, Ref->MarkerRow);
  return Status;
}

EFI_STATUS RenderRefNormal(STATEMENT *Statement) { return RenderRef(Statement, LOOK_NORMAL); }
EFI_STATUS RenderRefFocus(STATEMENT *Statement) { return RenderRef(Statement, LOOK_FOCUS); }
EFI_STATUS RenderRefHover(STATEMENT *Statement) { return RenderRef(Statement, LOOK_HOVER); }

// A link has no variable behind it, so the two store outputs are left as the caller set them.
EFI_STATUS DescribeRef(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  (void)VarStoreName, (void)VarStoreGuid;
  if (Statement == nullptr || PromptId == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *PromptId = reinterpret_cast<REF_STATEMENT *>(Statement)->Prompt.StringId;
  return EFI_SUCCESS;
}

EFI_STATUS DescribeText(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  (void)VarStoreName, (void)VarStoreGuid;
  if (Statement == nullptr || PromptId == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *PromptId = reinterpret_cast<TEXT_STATEMENT *>(Statement)->Prompt.StringId;
  return EFI_SUCCESS;
}

// Turns an ACTION opcode into a short record that CreateRef can read. The statement that results
// carries the REF opcode, so from then on it is handled by mRefClass.
EFI_STATUS CreateAction(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  // The length is tested first because the flags are read from byte 12.
  if (IFR_LENGTH(Opcode) < kActionMinLength || (Opcode[12] & EFI_IFR_FLAG_CALLBACK) == 0) {
    return EFI_SUCCESS;  // an action without a callback does nothing: no statement
  }
  // Bytes 2-3 are the form id, here 0xFFFF. FollowRef changes the page only if the form set has a
  // form with that id; otherwise just the callback runs.
  UINT8 Record[kActionRecordLength] = {EFI_IFR_ACTION_OP, kActionRecordLength, 0xFF, 0xFF};
  Record[4] = Opcode[2];  // prompt
  Record[5] = Opcode[3];
  Record[6] = Opcode[4];  // help
  Record[7] = Opcode[5];
  Record[8] = EFI_IFR_FLAG_CALLBACK;
  Record[9] = Opcode[6];  // question id
  Record[10] = Opcode[7];
  // Record lives on this function's stack. This works because CreateRef copies the values out and
  // keeps no pointer to it.
  return CreateRef(Statement, Record, Table);
}

EFI_STATUS CreateSubtitle(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  if (Opcode[0] != EFI_IFR_SUBTITLE_OP) {
    return EFI_UNSUPPORTED;
  }
  // Success with a null *Statement means the opcode is skipped, so callers must test the pointer
  // as well as the status.
  if (IFR_LENGTH(Opcode) < kPromptMinLength) {
    return EFI_SUCCESS;
  }
  SUBTITLE_STATEMENT *Subtitle = static_cast<SUBTITLE_STATEMENT *>(AllocateZeroPool(sizeof(SUBTITLE_STATEMENT)));
  if (Subtitle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Subtitle->Base.Opcode = Opcode[0];
  Subtitle->Prompt.StringId = IfrRead16(Opcode, 2);
  *Statement = &Subtitle->Base;
  return EFI_SUCCESS;
}

EFI_STATUS CreateText(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  if (Opcode[0] != EFI_IFR_TEXT_OP) {
    return EFI_UNSUPPORTED;
  }
  if (IFR_LENGTH(Opcode) < kPromptMinLength) {
    return EFI_SUCCESS;
  }
  TEXT_STATEMENT *Text = static_cast<TEXT_STATEMENT *>(AllocateZeroPool(sizeof(TEXT_STATEMENT)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Text->Base.Opcode = Opcode[0];
  Text->Prompt.StringId = IfrRead16(Opcode, 2);
  // The second text is optional. A record of 4 to 7 bytes gets id 0, which RenderText takes as no
  // second text.
  Text->TextTwo.StringId = IFR_LENGTH(Opcode) >= kTextMinLength ? IfrRead16(Opcode, 6) : 0;
  *Statement = &Text->Base;
  return EFI_SUCCESS;
}

// A prompt's picture on a transparent look as wide as the form area.
EFI_STATUS PutPrompt(BLT_IMAGE *Look, STRING_IMAGE *Prompt, UINT32 Row, UINT32 Column) {
  UINT32 Color = COLOR_BLACK;
  UINT32 Background = COLOR_CLEAR;
  // Renders the prompt anew even if the caller has just done so to learn its height. On failure
  // the look is left untouched.
  EFI_STATUS Status = RenderStringImage(Prompt, &Color, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
  if (!EFI_ERROR(Status)) {
    CopyImage(Look, &Prompt->Image, Row, Column);
  }
  return Status;
}

EFI_STATUS RenderSubtitle(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SUBTITLE_STATEMENT *Subtitle = reinterpret_cast<SUBTITLE_STATEMENT *>(Statement);
  EFI_STATUS Status = RefreshTextLabel(StatementPackage(Statement), &Subtitle->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (IsTextFrontEnd()) {
    return PutStatementLines(Statement, Subtitle->Prompt.Text, nullptr);
  }
  if (Statement->Bitmap.Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Color = COLOR_BLACK;
  UINT32 Background = COLOR_CLEAR;
  // This first rendering only supplies the height for the bitmap; PutPrompt renders again and
  // copies the result in.
  Status = RenderStringImage(&Subtitle->Prompt, &Color, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(CreateImage(&Statement->Bitmap, Subtitle->Prompt.Image.Height + kSubtitleExtra, FormAreaWidth(),
                            COLOR_CLEAR))) {
    return EFI_UNSUPPORTED;
  }
  return PutPrompt(&Statement->Bitmap, &Subtitle->Prompt, kSubtitleTop, 0);
}

EFI_STATUS RenderText(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TEXT_STATEMENT *Text = reinterpret_cast<TEXT_STATEMENT *>(Statement);
  EFI_HII_HANDLE Package = StatementPackage(Statement);
  EFI_STATUS Status = RefreshTextLabel(Package, &Text->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The test for id 0 comes first, so no string is looked up for a missing second text. If the
  // lookup fails, the prompt is shown alone.
  BOOLEAN WithTwo = Text->TextTwo.StringId != 0 && !EFI_ERROR(RefreshTextLabel(Package, &Text->TextTwo, Statement));
  if (IsTextFrontEnd()) {
    return PutStatementLines(Statement, Text->Prompt.Text, WithTwo ? Text->TextTwo.Text : nullptr);
  }
  if (Statement->Bitmap.Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Color = COLOR_BLACK;
  UINT32 Background = COLOR_CLEAR;
  Status = RenderStringImage(&Text->Prompt, &Color, &Background, nullptr, FALSE, TEXT_FACTOR_BODY);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Width = FormAreaWidth();
  if (EFI_ERROR(CreateImage(&Statement->Bitmap, Text->Prompt.Image.Height + kTextExtra, Width, COLOR_CLEAR))) {
    return EFI_UNSUPPORTED;
  }
  Status = PutPrompt(&Statement->Bitmap, &Text->Prompt, kSubtitleTop, 0);
  if (WithTwo) {
    // The value column starts at 40 percent of the width, column 320 of 800. The result is
    // ignored, so a failure here still leaves the prompt on the page.
    PutPrompt(&Statement->Bitmap, &Text->TextTwo, kSubtitleTop, Width * 40 / 100);
  }
  return Status;
}

}  // namespace

// The slots are filled by position. The main loop tests the hover, focus, activate and help slots
// for null before calling them, so classes below can leave them out.
STATEMENT_CLASS mRefClass = {CreateRef,       DestroyRef, nullptr,     RenderRefNormal, RenderRefHover,
                             RenderRefFocus,  FollowRef,  ShowRecordHelp<REF_STATEMENT>, DescribeRef};
// Only creation is needed, since CreateAction yields statements that belong to mRefClass.
STATEMENT_CLASS mActionClass = {CreateAction};
STATEMENT_CLASS mSubtitleClass = {CreateSubtitle, DestroySubtitle, nullptr, RenderSubtitle};
STATEMENT_CLASS mTextClass = {CreateText, DestroyText, nullptr, RenderText, nullptr,
                              nullptr,    nullptr,     nullptr, DescribeText};

// Reads two layouts: a REF opcode from the form data and the short record from CreateAction. The
// first byte decides which offsets and minimum length apply.
EFI_STATUS CreateRef(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  UINT8 Length = IFR_LENGTH(Opcode);
  BOOLEAN Action = Opcode[0] == EFI_IFR_ACTION_OP;
  if (Length < (Action ? kActionRecordLength : kRefMinLength)) {
    return EFI_SUCCESS;  // too short to name a target: no statement
  }
  REF_RECORD *Record = static_cast<REF_RECORD *>(AllocateZeroPool(sizeof(REF_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  REF_STATEMENT *Ref = &Record->Ref;
  Ref->Base.Opcode = EFI_IFR_REF_OP;
  Ref->Base.Flags = STATEMENT_FLAG_QUESTION;
  if (Action) {
    Ref->FormId = IfrRead16(Opcode, 2);
    Ref->Prompt.StringId = IfrRead16(Opcode, 4);
    Ref->HelpId = IfrRead16(Opcode, 6);
    // The question id is stored only together with the callback mark, and FollowRef reads it only
    // when that mark is set.
    if ((Opcode[8] & EFI_IFR_FLAG_CALLBACK) != 0) {
      Ref->HasCallback = 1;
      Ref->QuestionId = IfrRead16(Opcode, 9);
    }
  } else {
    Ref->Prompt.StringId = IfrRead16(Opcode, 2);
    Ref->HelpId = IfrRead16(Opcode, 4);
    Ref->FormId = IfrRead16(Opcode, 13);
    if (Length == kRefWithFormSetLength) {
      Ref->TargetQuestionId = IfrRead16(Opcode, 15);
      CopyMem(&Ref->TargetFormSetGuid, Opcode + 17, sizeof(EFI_GUID));
    }
    if ((Opcode[12] & EFI_IFR_FLAG_CALLBACK) != 0) {
      Ref->HasCallback = 1;
      Ref->QuestionId = IfrRead16(Opcode, 6);
    }
  }
  *Statement = &Ref->Base;
  return EFI_SUCCESS;
}

// Asks for the target page, then runs the callback. It draws nothing: the main loop compares the
// form set and form before and after the call and shows the new page itself.
EFI_STATUS FollowRef(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  REF_STATEMENT *Ref = reinterpret_cast<REF_STATEMENT *>(Statement);
  // Taken before the navigation, so the callback goes to the form set that holds the link, not to
  // the one it leads to.
  FORMSET_RECORD *Own = Statement->Form != nullptr ? Statement->Form->FormSet : nullptr;
  // A target GUID takes precedence over the form id; a zero GUID means a form of the link's own
  // form set.
  if (!IsZeroGuid(&Ref->TargetFormSetGuid)) {
    for (UINT16 K = 0; K < mFormsetCount && mFormsets != nullptr; ++K) {
      if (CompareGuid(&mFormsets[K]->FormSetGuid, &Ref->TargetFormSetGuid)) {
        RequestFormSet(K);
        break;
      }
    }
  } else if (Own != nullptr) {
    for (UINT16 K = 0; K < Own->FormCount; ++K) {
      if (Own->Forms[K]->FormId == Ref->FormId) {
        RequestForm(Own->Forms[K]);
        break;
      }
    }
  }
  // Runs whether or not a target was found, which is what makes an action without a target form
  // work.
  if (Ref->HasCallback == 1 && Own != nullptr) {
    mFormsetClass.CallbackEntry(Own, Ref->QuestionId);
  }
  return EFI_SUCCESS;
}
