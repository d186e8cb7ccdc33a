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

TEST(InputScript, MalformedLinesNameTheLine) {
  const char *Bad[] = {"wait 5 parsecs", "key NOPE", "move 1", "click middle", "capture a/b",
                       "frobnicate", "type no quotes", "key F1 F2", "touch -1 3"};
  for (const char *Line : Bad) {
    std::string Text = std::string("wait 1ms\n") + Line + "\n";
    try {
      ParseInputScript(Text);
      ADD_FAILURE() << "accepted: " << Line;
    } catch (const std::runtime_error &E) {
      EXPECT_EQ(std::string(E.what()).rfind("line 2:", 0), 0u) << E.what();
    }
  }
}
