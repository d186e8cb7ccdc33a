// One form of every question kind on a variable-backed store, loaded through
// the browser's full start, with helpers that drive the main loop by keys
// and pointer, and capture the screen under QX_CAPTURE_DIR.
#pragma once
#include "BrowserFixture.h"

#include <Protocol/AbsolutePointer.h>

#include "InputDialog.h"
#include "Questions.h"

#include <filesystem>

namespace qfix {

using qx::ifr::FormPackageBuilder;
using qx::ifr::Value;

constexpr EFI_QUESTION_ID kCheckboxId = 0x1001;
constexpr EFI_QUESTION_ID kNumericId = 0x1002;
constexpr EFI_QUESTION_ID kByteNumericId = 0x1003;
constexpr EFI_QUESTION_ID kOneOfId = 0x1004;
constexpr EFI_QUESTION_ID kOrderId = 0x1007;

// Store offsets.
constexpr UINT32 kCheckboxAt = 0;
constexpr UINT32 kNumericAt = 2;
constexpr UINT32 kByteNumericAt = 4;  // byte 5 is its neighbour
constexpr UINT32 kOneOfAt = 6;
constexpr UINT32 kDateAt = 8;
constexpr UINT32 kOrderAt = 12;
constexpr UINT32 kStoreSize = 64;

// Focus positions on the form (Down presses from the first question).
enum Position : UINT32 { AtCheckbox, AtNumeric, AtByteNumeric, AtOneOf, AtDate, AtTime, AtOrder };

inline std::filesystem::path CaptureFile(const std::string &Name) {
  std::filesystem::create_directories(QX_CAPTURE_DIR);
  return std::filesystem::path(QX_CAPTURE_DIR) / Name;
}

inline Strings QuestionTexts() {
  Strings T = Texts({{0x10, u"Main"},
                {0x11, u"Questions"},
                {0x20, u"Boot from USB"},
                {0x21, u"Fan level"},
                {0x22, u"Power-on delay"},
                {0x23, u"Boot mode"},
                {0x24, u"System date"},
                {0x25, u"System time"},
                {0x26, u"Boot order"},
                {0x27, u"A prompt long enough to need more than three hundred pixels on the screen"},
                {0x2F, u"Chooses how the machine starts."},
                {0x30, u"Legacy"},
                {0x31, u"UEFI"},
                {0x32, u"Mixed"},
                {0x33, u"Disk"},
                {0x34, u"Network"},
                {0x35, u"USB"},
                {0x36, u"An option text wide enough to push the box past four hundred and six pixels"},
                {0x28, u"Display"},
                {0x29, u"Alarm time"},
                {0x2A, u"Startup devices"},
                {0x2B, u"A prompt of a hundred characters that runs on past the eighty columns of the text screen's row."}});
  for (UINT32 K = 0; K < 32; ++K) {
    std::string N = std::to_string(K + 1);
    std::u16string Text = u"Device " + std::u16string(N.begin(), N.end());
    T[EFI_STRING_ID(0x40 + K)] = {{"en-US", Text}, {"fr-FR", Text}};
  }
  return T;
}

// The question form: checkbox, two numerics (2 and 1 bytes), one-of, date,
// clock-backed time and an ordered list of three; More adds to its end.
inline std::vector<uint8_t> QuestionForms(const std::function<void(FormPackageBuilder &)> &More = nullptr) {
  FormPackageBuilder b;
  b.BeginFormSet(kMainFormSetGuid, 0x10, 0);
  b.Class(193);
  b.VarStore(kStoreGuid, 1, kStoreSize, "Setup");
  b.BeginForm(1, 0x11);
  b.Checkbox({.Prompt = 0x20, .Help = 0x2F, .Id = kCheckboxId, .VarStoreId = 1, .VarOffset = kCheckboxAt,
              .Flags = EFI_IFR_FLAG_CALLBACK});
  b.Numeric({.Prompt = 0x21, .Id = kNumericId, .VarStoreId = 1, .VarOffset = kNumericAt, .Flags = EFI_IFR_FLAG_CALLBACK},
            {.Width = 2, .Min = 0, .Max = 10, .Step = 3});
  b.Numeric({.Prompt = 0x22, .Id = kByteNumericId, .VarStoreId = 1, .VarOffset = kByteNumericAt},
            {.Width = 1, .Min = 0, .Max = 200, .Step = 50});
  b.BeginOneOf({.Prompt = 0x23, .Help = 0x2F, .Id = kOneOfId, .VarStoreId = 1, .VarOffset = kOneOfAt}, {.Width = 1});
  b.Option(0x30, Value::U8(1));
  b.Option(0x31, Value::U8(2), OPTION_FLAG_INTERACTIVE);
  b.Option(0x32, Value::U8(3));
  b.End();
  b.BeginDate({.Prompt = 0x24, .Id = 0x1005, .VarStoreId = 1, .VarOffset = kDateAt});
  b.Default(0, Value::Date(2024, 6, 15));
  b.End();
  b.Time({.Prompt = 0x25, .Id = 0x1006});
  b.BeginOrderedList({.Prompt = 0x26, .Id = kOrderId, .VarStoreId = 1, .VarOffset = kOrderAt}, 3);
  b.Option(0x33, Value::U8(1));
  b.Option(0x34, Value::U8(2));
  b.Option(0x35, Value::U8(3));
  b.End();
  if (More) More(b);
  b.End();
  b.End();
  return b.Package();
}

inline std::vector<UINT8> InitialStore() {
  std::vector<UINT8> Bytes(kStoreSize, 0);
  Bytes[kCheckboxAt] = 2;  // any non-zero byte is checked
  Bytes[kNumericAt] = 1;
  Bytes[kByteNumericAt] = 100;
  Bytes[kByteNumericAt + 1] = 0x5A;
  Bytes[kOneOfAt] = 2;
  Bytes[kOrderAt] = 1, Bytes[kOrderAt + 1] = 2, Bytes[kOrderAt + 2] = 3;
  return Bytes;
}

}  // namespace qfix

struct QuestionTest : BrowserTest {
  void Load(bool Text = false, std::vector<uint8_t> Forms = qfix::QuestionForms(),
            std::vector<UINT8> Bytes = qfix::InitialStore()) {
    Start(Text);
    Driver = &NewDriver({{kStoreGuid, u"Setup", Bytes}});
    AddFormSet(Forms, qfix::QuestionTexts(), Driver);
    ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
    ASSERT_EQ(mFormsetCount, 1);
    Form = mFormsets[0]->Forms[0];
    mNav.Form = Form;
  }
  // The question whose prompt string id is Prompt.
  STATEMENT *Question(UINT16 Prompt) {
    for (UINT32 K = 0; K < Form->StatementCount; ++K) {
      STATEMENT_INFO Info = {};
      if (!EFI_ERROR(GetStatementInfo(Form->Statements[K], &Info))) {
        if (Info.VarStoreName != nullptr) FreePool(Info.VarStoreName);
        if (Info.PromptId == Prompt) return Form->Statements[K];
      }
    }
    for (UINT32 K = 0; K < Form->StatementCount; ++K) {  // DATE and TIME do not describe themselves
      STATEMENT *S = Form->Statements[K];
      if ((S->Opcode == EFI_IFR_DATE_OP || S->Opcode == EFI_IFR_TIME_OP) &&
          reinterpret_cast<DATE_TIME_STATEMENT *>(S)->Prompt.StringId == Prompt)
        return S;
    }
    return nullptr;
  }
  UINT8 *Store() { return GetVarStoreBuffer(1); }

  // Main-loop scripting.
  void Loop() { BrowserMainLoop(); }
  void At(UINT64 Ms, std::function<void()> Check) { Host::Machine::Get().clock().Schedule(Now() + Ms * kMs, Check); }
  void Capture(UINT64 Ms, const std::string &Name) {
    At(Ms, [this, Name] {
      Con->SavePng(qfix::CaptureFile(Name + ".png"));
      if (!Con->Config().Graphics) Con->SaveText(qfix::CaptureFile(Name + ".txt"));
    });
  }
  // Focus on the question at Position with Down presses from Ms on; returns the time after.
  UINT64 FocusOn(UINT64 Ms, UINT32 Position) {
    for (UINT32 K = 0; K < Position; ++K, Ms += 30) Key(Ms, SCAN_DOWN);
    return Ms;
  }
  void Enter(UINT64 Ms) { Key(Ms, 0, CHAR_CARRIAGE_RETURN); }
  void Esc(UINT64 Ms) { Key(Ms, SCAN_ESC); }
  void SaveAndExit(UINT64 Ms) {
    Key(Ms, SCAN_F10);
    Key(Ms + 100, SCAN_UP);
    Key(Ms + 200, SCAN_UP);
    Key(Ms + 300, 0, CHAR_CARRIAGE_RETURN);
  }
  // The pointer starts at the screen's centre when the main loop starts;
  // PointTo moves it to (X, Y) from where the previous call left it.
  void PointTo(UINT64 Ms, INT32 X, INT32 Y, bool Left = false) {
    EFI_SIMPLE_POINTER_PROTOCOL *P = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Con->MouseHandle(), &gEfiSimplePointerProtocolGuid, reinterpret_cast<VOID **>(&P)),
              EFI_SUCCESS);
    Host::PointerEvent E;
    E.Dx = INT32((X - PointerX) * INT64(P->Mode->ResolutionX) / 8);
    E.Dy = INT32((Y - PointerY) * INT64(P->Mode->ResolutionY) / 8);
    E.Left = Left;
    Con->QueuePointer(Now() + Ms * kMs, E);
    PointerX = X, PointerY = Y;
  }
  // A click at the screen pixel (X, Y): a touch there at Ms, lifted 20 ms later
  // (the touch screen places it exactly; mouse motion is accelerated).
  void Click(UINT64 Ms, INT32 X, INT32 Y) {
    EFI_ABSOLUTE_POINTER_PROTOCOL *P = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Con->TouchHandle(), &gEfiAbsolutePointerProtocolGuid, reinterpret_cast<VOID **>(&P)),
              EFI_SUCCESS);
    UINT64 RangeX = P->Mode->AbsoluteMaxX - P->Mode->AbsoluteMinX;
    UINT64 RangeY = P->Mode->AbsoluteMaxY - P->Mode->AbsoluteMinY;
    Host::PointerEvent E;
    E.Touch = true;
    E.X = P->Mode->AbsoluteMinX + (UINT64(X) * RangeX + SCREEN_WIDTH - 1) / SCREEN_WIDTH;
    E.Y = P->Mode->AbsoluteMinY + (UINT64(Y) * RangeY + SCREEN_HEIGHT - 1) / SCREEN_HEIGHT;
    E.TouchDown = true;
    Con->QueuePointer(Now() + Ms * kMs, E);
    E.TouchDown = false;
    Con->QueuePointer(Now() + (Ms + 20) * kMs, E);
  }
  UINT32 ScreenPixel(UINT32 X, UINT32 Y) { return mScreen->Screen.Pixels[(UINTN)Y * mScreen->Screen.Width + X]; }

  FORM_RECORD *Form = nullptr;
  FormDriver *Driver = nullptr;
  INT32 PointerX = SCREEN_WIDTH / 2, PointerY = SCREEN_HEIGHT / 2;
};
