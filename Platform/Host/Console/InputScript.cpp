// The simulator's input scripts: parsing and playing them on virtual time.
#include "ConsoleInternal.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>

namespace Host {

namespace {

// Turns script text into a list of timed steps and later queues those steps on a console.
// ParseInputScript reads line by line and carries state from one to the next: the current time,
// the gap between typed characters, the selected keyboard, the button states and the last touch
// position. Only waits and typing gaps move the time, so other commands in a row share one moment.
// The first bad line ends the parse with an exception that names it, so PlayInputScript is not
// handed a partial script.
[[noreturn]] void Fail(size_t Line, const std::string &What) {
  throw std::runtime_error("line " + std::to_string(Line) + ": " + What);
}

std::string Upper(std::string S) {
  for (auto &C : S) C = char(std::toupper((unsigned char)C));
  return S;
}

// Script times count nanoseconds and stay below 2^63 (about 292 years): the
// OVMF runner plays them on a signed 64-bit clock, and the simulator adds them
// to the time its DXE phase starts at; a larger one would wrap round into a
// time inside the boot.
constexpr UINT64 kLatestScriptNs = UINT64(INT64_MAX);

// Reads digits and an optional unit, milliseconds when there is none: "20ms" and "20" both give
// 20,000,000. The number is whole, so "1.5s" stops at the point and fails on the unit ".5s".
UINT64 ParseDuration(const std::string &Text, size_t Line) {
  // Digits first: stoull would take "-5" as its wrapped value.
  if (Text.empty() || !std::isdigit((unsigned char)Text[0])) Fail(Line, "bad duration '" + Text + "'");
  size_t Used = 0;
  unsigned long long Value;
  try {
    Value = std::stoull(Text, &Used);
  } catch (const std::out_of_range &) {
    Fail(Line, "duration '" + Text + "' too long");
  } catch (...) {
    Fail(Line, "bad duration '" + Text + "'");
  }
  std::string Unit = Text.substr(Used);
  UINT64 NsPerUnit = 0;
  if (Unit.empty() || Unit == "ms") NsPerUnit = 1'000'000ull;
  else if (Unit == "s") NsPerUnit = 1'000'000'000ull;
  else if (Unit == "us") NsPerUnit = 1'000ull;
  else if (Unit == "ns") NsPerUnit = 1;
  else Fail(Line, "bad time unit '" + Unit + "'");
  // Dividing the limit keeps the test itself from overflowing: for seconds the largest value is
  // 9223372036, and the product on the next line then fits.
  if (Value > kLatestScriptNs / NsPerUnit) Fail(Line, "duration '" + Text + "' too long");
  return Value * NsPerUnit;
}

// A character given by its code (the hex digits after "U+"): one of the basic
// plane, not half of a surrogate pair.
CHAR16 ParseCharacterCode(const std::string &Text, const std::string &Digits, size_t Line) {
  if (Digits.empty() || Digits.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
    Fail(Line, "bad character code '" + Text + "' (U+ and hex digits)");
  // Leading zeros do not count towards the four digits, so "00000041" is U+0041. For all zeros the
  // search finds nothing and First becomes the length; the "0" put in front for the conversion
  // then gives stoul something to read.
  const size_t First = std::min(Digits.find_first_not_of('0'), Digits.size());
  if (Digits.size() - First > 4) Fail(Line, "character code '" + Text + "' is beyond U+FFFF");
  const unsigned long Code = std::stoul("0" + Digits.substr(First), nullptr, 16);
  if (Code >= 0xD800 && Code <= 0xDFFF) Fail(Line, "character code '" + Text + "' is half of a surrogate pair");
  return CHAR16(Code);
}

const std::map<std::string, UINT16> &ScanNames() {
  static const std::map<std::string, UINT16> Names = {
      {"UP", SCAN_UP},         {"DOWN", SCAN_DOWN},       {"RIGHT", SCAN_RIGHT},       {"LEFT", SCAN_LEFT},
      {"HOME", SCAN_HOME},     {"END", SCAN_END},         {"INSERT", SCAN_INSERT},     {"DELETE", SCAN_DELETE},
      {"PGUP", SCAN_PAGE_UP},  {"PGDN", SCAN_PAGE_DOWN},  {"PAGEUP", SCAN_PAGE_UP},    {"PAGEDOWN", SCAN_PAGE_DOWN},
      {"F1", SCAN_F1},         {"F2", SCAN_F2},           {"F3", SCAN_F3},             {"F4", SCAN_F4},
      {"F5", SCAN_F5},         {"F6", SCAN_F6},           {"F7", SCAN_F7},             {"F8", SCAN_F8},
      {"F9", SCAN_F9},         {"F10", SCAN_F10},         {"F11", SCAN_F11},           {"F12", SCAN_F12},
      {"ESC", SCAN_ESC},       {"PAUSE", SCAN_PAUSE},     {"VOLUMEUP", SCAN_VOLUME_UP}, {"VOLUMEDOWN", SCAN_VOLUME_DOWN},
  };
  return Names;
}

EFI_KEY_DATA ParseKey(const std::string &Text, size_t Line) {
  EFI_KEY_DATA K{};
  std::string Rest = Text;
  UINT32 Shift = 0;
  // Modifiers: CTRL+, ALT+, SHIFT+ (the last part is the key).
  for (;;) {
    auto Plus = Rest.find('+');
    // A plus sign at either end belongs to the key: "CTRL++" strips CTRL, leaves "+", and stops
    // there with Plus at 0.
    if (Plus == std::string::npos || Plus == 0 || Plus + 1 == Rest.size()) break;
    std::string Mod = Upper(Rest.substr(0, Plus));
    if (Mod == "CTRL") Shift |= EFI_LEFT_CONTROL_PRESSED;
    else if (Mod == "ALT") Shift |= EFI_LEFT_ALT_PRESSED;
    else if (Mod == "SHIFT") Shift |= EFI_LEFT_SHIFT_PRESSED;
    else break;  // "U+00E9" and the like
    Rest = Rest.substr(Plus + 1);
  }
  // Without a modifier the shift state stays zero and is not marked valid, which a key
  // notification takes as matching any registered shift state.
  if (Shift != 0) K.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | Shift;
  const std::string U = Upper(Rest);
  if (auto It = ScanNames().find(U); It != ScanNames().end()) {
    K.Key.ScanCode = It->second;
  } else if (U == "ENTER") {
    K.Key.UnicodeChar = CHAR_CARRIAGE_RETURN;
  } else if (U == "TAB") {
    K.Key.UnicodeChar = CHAR_TAB;
  } else if (U == "BACKSPACE") {
    K.Key.UnicodeChar = CHAR_BACKSPACE;
  } else if (U == "SPACE") {
    K.Key.UnicodeChar = u' ';
  } else if (U.size() > 2 && U.compare(0, 2, "U+") == 0) {
    K.Key.UnicodeChar = ParseCharacterCode(Text, U.substr(2), Line);
  } else if (Rest.size() == 1) {
    // Taken from Rest, not U, to keep the case: "a" and "A" differ, and "SHIFT+a" is 'a' with the
    // shift flag. In UTF-8 a non-ASCII character takes several bytes, so it has to be written as
    // U+ and its code.
    K.Key.UnicodeChar = CHAR16((unsigned char)Rest[0]);
  } else {
    Fail(Line, "unknown key '" + Text + "'");
  }
  return K;
}

// UTF-8 to UCS-2 (characters beyond the basic plane are refused).
std::u16string Widen(const std::string &S, size_t Line) {
  std::u16string Out;
  for (size_t K = 0; K < S.size();) {
    unsigned char C = S[K];
    char32_t Cp;
    size_t N;
    if (C < 0x80) { Cp = C; N = 1; }
    else if ((C & 0xE0) == 0xC0) { Cp = C & 0x1F; N = 2; }
    else if ((C & 0xF0) == 0xE0) { Cp = C & 0x0F; N = 3; }
    else if ((C & 0xC0) == 0x80) Fail(Line, "bad UTF-8");
    else Fail(Line, "text outside the basic plane");
    // Checked before the loop, which reads N - 1 further bytes; a sequence cut off by the end of
    // the text stops here.
    if (K + N > S.size()) Fail(Line, "bad UTF-8");
    for (size_t J = 1; J < N; ++J) {
      if ((S[K + J] & 0xC0) != 0x80) Fail(Line, "bad UTF-8");
      // Each following byte adds six bits: E4 B8 AD starts at 4, becomes 0x138, then 0x4E2D.
      Cp = (Cp << 6) | (S[K + J] & 0x3F);
    }
    if (Cp >= 0xD800 && Cp <= 0xDFFF) Fail(Line, "text holds half of a surrogate pair");
    Out += char16_t(Cp);
    K += N;
  }
  return Out;
}

}  // namespace

InputScript ParseInputScript(const std::string &Text, const InputScriptLimits &Limits) {
  InputScript Script;
  // Each capture name and the line that took it: a second capture of the
  // same name would write over the first.
  std::map<std::string, size_t> Captured;
  std::istringstream In(Text);
  std::string Raw;
  size_t LineNo = 0;
  UINT64 Now = 0, Gap = 0;
  UINT32 Keyboard = 0;
  bool Left = false, Right = false;
  std::string Command;  // the line being read, as written (for what the run says of it)
  // Stamps the step with the state at this moment, so a later keyboard or wait line does not alter
  // steps already pushed.
  auto Push = [&](InputScriptStep S) {
    S.AtNs = Now;
    S.Keyboard = Keyboard;
    S.Line = LineNo;
    S.Text = Command;
    Script.Steps.push_back(std::move(S));
  };
  auto Mouse = [&](INT32 Dx, INT32 Dy) {
    InputScriptStep S;
    S.What = InputScriptStep::Kind::Pointer;
    S.Pointer.Dx = Dx;
    S.Pointer.Dy = Dy;
    S.Pointer.Left = Left;
    S.Pointer.Right = Right;
    Push(S);
  };
  auto Touch = [&](UINT64 X, UINT64 Y, bool Down) {
    InputScriptStep S;
    S.What = InputScriptStep::Kind::Pointer;
    S.Pointer.Touch = true;
    S.Pointer.X = X;
    S.Pointer.Y = Y;
    S.Pointer.TouchDown = Down;
    Push(S);
  };
  UINT64 LastTouchX = 0, LastTouchY = 0;
  // The script's time moves on, never past the latest time a clock can count.
  auto Later = [&](UINT64 Ns) {
    // Now never exceeds the limit, so the room left cannot go below zero, and the sum is known to
    // fit before it is made.
    if (Ns > kLatestScriptNs - Now) Fail(LineNo, "the script's time passes " + std::to_string(kLatestScriptNs) + " ns");
    Now += Ns;
  };
  while (std::getline(In, Raw)) {
    ++LineNo;
    std::string Line = Raw;
    // A '#' outside quotes starts a comment.
    bool Quoted = false;
    // In the line type "a#b" # note, the first # sits between quotes and stays; the second cuts
    // the line.
    for (size_t K = 0; K < Line.size(); ++K) {
      if (Line[K] == '"') Quoted = !Quoted;
      if (Line[K] == '#' && !Quoted) {
        Line.resize(K);
        break;
      }
    }
    std::istringstream Words(Line);
    std::string Cmd;
    if (!(Words >> Cmd)) continue;
    Command = Line.substr(Line.find_first_not_of(" \t"));
    // The carriage return of a CRLF file is still at the end of the line, as getline removes the
    // newline alone.
    Command.erase(Command.find_last_not_of(" \t\r") + 1);
    auto Arg = [&](const char *What) {
      std::string A;
      if (!(Words >> A)) Fail(LineNo, std::string("missing ") + What);
      return A;
    };
    auto Number = [&](const char *What) -> long long {
      std::string A = Arg(What);
      try {
        size_t Used;
        long long V = std::stoll(A, &Used);
        // stoll stops at the first character it cannot use, so "12x" gives 12 with Used at 2; the
        // throw sends that case to the handler below.
        if (Used != A.size()) throw 0;
        return V;
      } catch (...) {
        Fail(LineNo, std::string("bad ") + What + " '" + A + "'");
      }
    };
    // Returns the state variable itself, so a press lasts beyond its line: after "press left", a
    // "move" reports Left as held until "release left" or "click left" clears it.
    auto Button = [&]() -> bool & {
      std::string B = Arg("button");
      if (B == "left") return Left;
      if (B == "right") return Right;
      Fail(LineNo, "unknown button '" + B + "'");
    };
    if (Cmd == "wait") {
      Later(ParseDuration(Arg("duration"), LineNo));
    } else if (Cmd == "gap") {
      Gap = ParseDuration(Arg("duration"), LineNo);
    } else if (Cmd == "keyboard") {
      long long K = Number("keyboard");
      if (K < 0 || K > static_cast<long long>(UINT32_MAX)) Fail(LineNo, "bad keyboard");
      // Said now, not when its first key is played after the boot has begun.
      if (Limits.Keyboards && K >= *Limits.Keyboards) {
        const UINT32 Count = *Limits.Keyboards;
        Fail(LineNo, "no keyboard " + std::to_string(K) + ": " +
                         (Count == 0   ? std::string("the machine has none")
                          : Count == 1 ? std::string("the machine has one, keyboard 0")
                                       : "the machine has " + std::to_string(Count) + ", keyboards 0 to " +
                                             std::to_string(Count - 1)));
      }
      Keyboard = UINT32(K);
    } else if (Cmd == "key") {
      InputScriptStep S;
    S.What = InputScriptStep::Kind::Key;
      S.Key = ParseKey(Arg("key"), LineNo);
      Push(S);
    } else if (Cmd == "type") {
      auto Open = Line.find('"'), Close = Line.rfind('"');
      if (Open == std::string::npos || Close == Open) Fail(LineNo, "type needs a quoted text");
      bool First = true;
      for (char16_t C : Widen(Line.substr(Open + 1, Close - Open - 1), LineNo)) {
        // The gap falls between characters, not after the last: with a gap of 10ms, "abc" lands at
        // 0, 10 and 20 ms, and the next command also starts at 20 ms.
        if (!First) Later(Gap);
        First = false;
        InputScriptStep S;
    S.What = InputScriptStep::Kind::Key;
        S.Key.Key.UnicodeChar = C;
        Push(S);
      }
    } else if (Cmd == "move") {
      long long Dx = Number("dx"), Dy = Number("dy");
      for (long long D : {Dx, Dy})
        if (D < INT32_MIN || D > INT32_MAX) Fail(LineNo, "mouse motion " + std::to_string(D) + " out of range");
      Mouse(INT32(Dx), INT32(Dy));
    } else if (Cmd == "press") {
      Button() = true;
      Mouse(0, 0);
    } else if (Cmd == "release") {
      Button() = false;
      Mouse(0, 0);
    } else if (Cmd == "click") {
      bool &B = Button();
      B = true;
      Mouse(0, 0);
      // Both steps carry the same time, and the button ends up released even when an earlier press
      // was holding it.
      B = false;
      Mouse(0, 0);
    } else if (Cmd == "touch" || Cmd == "touchdown") {
      long long X = Number("x"), Y = Number("y");
      if (X < 0 || Y < 0) Fail(LineNo, "negative touch position");
      LastTouchX = UINT64(X);
      LastTouchY = UINT64(Y);
      Touch(LastTouchX, LastTouchY, true);
      if (Cmd == "touch") Touch(LastTouchX, LastTouchY, false);
    } else if (Cmd == "touchup") {
      // Lifts at the last position given, or at 0,0 when no touch came before.
      Touch(LastTouchX, LastTouchY, false);
    } else if (Cmd == "capture") {
      InputScriptStep S;
    S.What = InputScriptStep::Kind::Capture;
      S.Name = Arg("name");
      for (char C : S.Name)
        if (!(std::isalnum((unsigned char)C) || C == '-' || C == '_' || C == '.')) Fail(LineNo, "bad capture name");
      if (auto Taken = Limits.TakenNames.find(S.Name); Taken != Limits.TakenNames.end())
        Fail(LineNo, "capture name '" + S.Name + "' is taken by " + Taken->second);
      if (auto Earlier = Captured.find(S.Name); Earlier != Captured.end())
        Fail(LineNo, "capture name '" + S.Name + "' is taken by the capture on line " + std::to_string(Earlier->second));
      Captured.emplace(S.Name, LineNo);
      Push(S);
    } else {
      Fail(LineNo, "unknown command '" + Cmd + "'");
    }
    std::string Extra;
    // The type command took its text from Line, so its words are still unread in the stream and
    // would be reported here.
    if (Cmd != "type" && (Words >> Extra)) Fail(LineNo, "unexpected '" + Extra + "'");
  }
  // Includes waits after the last step, so a script can run on past its final input.
  Script.EndNs = Now;
  return Script;
}

// Queues everything at once and returns; the events come due as the virtual clock reaches StartNs
// plus each step's time.
void PlayInputScript(Console &Target, const InputScript &Script, UINT64 StartNs,
                     std::function<void(const std::string &Name)> Capture) {
  // The scheduled captures can run after this call has returned, so they share ownership of the
  // function and hold a copy of the name; Script itself may be gone by then. An empty Capture is
  // allowed and makes them do nothing.
  auto Shared = std::make_shared<std::function<void(const std::string &)>>(std::move(Capture));
  for (size_t Index = 0; Index < Script.Steps.size(); ++Index) {
    const InputScriptStep &S = Script.Steps[Index];
    const UINT64 At = StartNs + S.AtNs;
    switch (S.What) {
      case InputScriptStep::Kind::Key:
        Target.QueueKey(At, S.Key, S.Keyboard, Index);
        break;
      case InputScriptStep::Kind::Pointer:
        Target.QueuePointer(At, S.Pointer, Index);
        break;
      case InputScriptStep::Kind::Capture:
        Machine::Get().clock().Schedule(At, [Shared, Name = S.Name] {
          if (*Shared) (*Shared)(Name);
        });
        break;
    }
  }
}

}  // namespace Host
