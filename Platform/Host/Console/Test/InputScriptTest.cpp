// The input-script format of the simulator.
#include <Console.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Host;

TEST(InputScript, ParsesKeysWaitsPointersAndCaptures) {
  InputScript S = ParseInputScript(
      "# boot into setup\n"
      "wait 2s\n"
      "key F2   # setup\n"
      "keyboard 1\n"
      "key CTRL+ALT+F10\n"
      "gap 50ms\n"
      "type \"a#\"\n"
      "wait 250us\n"
      "key U+00E9\n"
      "move 3 -4\n"
      "click right\n"
      "touchdown 10 20\n"
      "touchup\n"
      "capture main-page\n");
  ASSERT_EQ(S.Steps.size(), 11u);
  const auto &F2 = S.Steps[0];
  EXPECT_EQ(F2.AtNs, 2'000'000'000ull);
  EXPECT_EQ(F2.Key.Key.ScanCode, SCAN_F2);
  EXPECT_EQ(F2.Keyboard, 0u);
  const auto &Combo = S.Steps[1];
  EXPECT_EQ(Combo.Keyboard, 1u);
  EXPECT_EQ(Combo.Key.Key.ScanCode, SCAN_F10);
  EXPECT_EQ(Combo.Key.KeyState.KeyShiftState,
            (UINT32)(EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_ALT_PRESSED));
  EXPECT_EQ(S.Steps[2].Key.Key.UnicodeChar, u'a');
  EXPECT_EQ(S.Steps[3].Key.Key.UnicodeChar, u'#');  // '#' inside quotes is text
  EXPECT_EQ(S.Steps[3].AtNs, 2'050'000'000ull);
  EXPECT_EQ(S.Steps[4].Key.Key.UnicodeChar, u'\u00e9');
  EXPECT_EQ(S.Steps[4].AtNs, 2'050'250'000ull);
  EXPECT_EQ(S.Steps[5].Pointer.Dx, 3);
  EXPECT_EQ(S.Steps[5].Pointer.Dy, -4);
  EXPECT_TRUE(S.Steps[6].Pointer.Right);
  EXPECT_FALSE(S.Steps[7].Pointer.Right);
  EXPECT_TRUE(S.Steps[8].Pointer.Touch && S.Steps[8].Pointer.TouchDown);
  EXPECT_TRUE(S.Steps[9].Pointer.Touch && !S.Steps[9].Pointer.TouchDown);
  EXPECT_EQ(S.Steps[9].Pointer.X, 10u);
  EXPECT_EQ(S.Steps[10].What, InputScriptStep::Kind::Capture);
  EXPECT_EQ(S.Steps[10].Name, "main-page");
  EXPECT_EQ(S.EndNs, 2'050'250'000ull);
}

// Every malformed line is refused with its number, numbers that would wrap or
// be cut included: a negative or overlong time (alone or added up), a
// character code that is no character of the basic plane, a mouse motion or
// keyboard beyond its field.
TEST(InputScript, MalformedLinesNameTheLine) {
  const char *Bad[] = {"wait 5 parsecs", "key NOPE", "move 1", "click middle", "capture a/b",
                       "frobnicate", "type no quotes", "key F1 F2", "touch -1 3",
                       "wait -5s", "gap -1ms", "wait 18446744073709551615s", "wait 9223372037s",
                       "wait 9223372036854775807ns", "key U+ZZ", "key U+", "key U+12G4", "key U+FFFFFFFF",
                       "key U+10000", "key U+D800", "key CTRL+U+DFFF", "type \"a\xED\xA0\x80\"",
                       "type \"\xC3(\"", "move 2147483648 0", "move 0 -2147483649", "keyboard 4294967296"};
  for (const char *Line : Bad) {
    std::string Text = std::string("wait 1ms\n") + Line + "\n";
    try {
      ParseInputScript(Text);
      ADD_FAILURE() << "accepted: " << Line;
    } catch (const std::exception &E) {
      EXPECT_EQ(std::string(E.what()).rfind("line 2:", 0), 0u) << Line << ": " << E.what();
    }
  }
}

// The edges that are still taken: a code with leading zeros, the last
// character of the basic plane, the latest time a script can reach.
TEST(InputScript, TakesTheLargestValuesThatFit) {
  InputScript S = ParseInputScript("key U+000000E9\nkey U+FFFF\nwait 9223372036854775806ns\nwait 1ns\n"
                                   "move 2147483647 -2147483648\nkeyboard 4294967295\n");
  ASSERT_EQ(S.Steps.size(), 3u);
  EXPECT_EQ(S.Steps[0].Key.Key.UnicodeChar, u'\u00e9');
  EXPECT_EQ(S.Steps[1].Key.Key.UnicodeChar, u'\uffff');
  EXPECT_EQ(S.Steps[2].AtNs, 9223372036854775807ull);
  EXPECT_EQ(S.Steps[2].Pointer.Dx, 2147483647);
  EXPECT_EQ(S.Steps[2].Pointer.Dy, -2147483647 - 1);
  EXPECT_EQ(S.EndNs, 9223372036854775807ull);
}

// What the machine that plays a script lacks, or would lose, is refused with
// the line: a keyboard past its last, a capture name one of its other files
// holds, and a capture name an earlier line took (it would be written over).
TEST(InputScript, RefusesKeyboardsTheMachineLacksAndCaptureNamesTaken) {
  InputScriptLimits One;
  One.Keyboards = 1;
  One.TakenNames = {{"summary", "the run's summary.txt"}};
  InputScriptLimits None, Three;
  None.Keyboards = 0;
  Three.Keyboards = 3;
  struct Case {
    const InputScriptLimits *Limits;
    const char *Script;
    const char *Says;
  } Cases[] = {
      {&One, "keyboard 1\nwait 500ms\nkey ESC\n", "line 1: no keyboard 1: the machine has one, keyboard 0"},
      {&None, "wait 1s\nkeyboard 0\n", "line 2: no keyboard 0: the machine has none"},
      {&Three, "keyboard 3\n", "line 1: no keyboard 3: the machine has 3, keyboards 0 to 2"},
      {&One, "wait 2s\ncapture summary\n", "line 2: capture name 'summary' is taken by the run's summary.txt"},
      {&One, "capture a\nwait 1s\n# again\ncapture a\n", "line 4: capture name 'a' is taken by the capture on line 1"},
      {nullptr, "capture a\ncapture b\ncapture a\n", "line 3: capture name 'a' is taken by the capture on line 1"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Script);
    try {
      C.Limits != nullptr ? ParseInputScript(C.Script, *C.Limits) : ParseInputScript(C.Script);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &Error) {
      EXPECT_EQ(std::string(Error.what()), C.Says);
    }
  }
  // Within the limits: the last keyboard, names taken by nothing, a name
  // that merely starts like a taken one.
  InputScript S = ParseInputScript("keyboard 2\nkey ESC\ncapture a\ncapture summary-page\n", Three);
  ASSERT_EQ(S.Steps.size(), 3u);
  EXPECT_EQ(S.Steps[0].Keyboard, 2u);
  EXPECT_NO_THROW(ParseInputScript("capture summary-page\n", One));
}
