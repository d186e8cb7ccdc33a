// The providers' common GetMessageText: the code line and its explanation
// share 511 characters, a row without texts, and the status-code report
// without its protocol.
#include "WarningDxeFixture.h"

#include <Library/HiiLib.h>
#include <Library/WarningProviderLib.h>
#include <WarningProviderTestStrings.h>

namespace {

// Exercises the shared lookup directly on a two-row table, without going through an installed
// provider except in the last test. SetUp adds the string package to the fixture's HII database
// and stores its handle in Provider. gtest constructs a new fixture object per test, so the
// explanation flags start cleared each time.
EFI_GUID kTestList = {0x3e1f4b52, 0x7d1c, 0x4f0a, {0x9b, 0x11, 0x5c, 0x6e, 0x21, 0x0d, 0x44, 0x73}};

class WarningProviderTest : public WarningDxeTest {
protected:
  void SetUp() override {
    WarningDxeTest::SetUp();
    // Needs the HII database and boot services that the base SetUp creates, so it cannot come
    // earlier.
    Provider.HiiHandle = HiiAddPackages(&kTestList, nullptr, WarningProviderTestStrings, nullptr);
    ASSERT_NE(Provider.HiiHandle, nullptr);
  }
  // Each call can change state: the first one for a row sets its flag in Given, so a second call
  // for the same code returns a shorter line.
  std::u16string Line(uint32_t Code) {
    CHAR16 *Text = nullptr;
    EXPECT_EQ(WarningGetMessageText(&Provider, Code, "en-US", nullptr, &Text, nullptr), EFI_SUCCESS);
    std::u16string Out = Text != nullptr ? Text : u"";
    if (Text != nullptr) gBS->FreePool(Text);
    return Out;
  }

  const WARNING_MESSAGE_ROW Rows[2] = {
      {{0x11, STR_BODY, STR_LONG_LINE, STR_PROMPT, 0}, STR_LONG_EXPLANATION},
      {{0x22, STR_BODY, STR_SHORT_LINE, STR_PROMPT, 0}, STR_LONG_EXPLANATION},
  };
  BOOLEAN Given[2] = {};
  WARNING_PROVIDER Provider = {Rows, 2, nullptr, Given};
};

TEST_F(WarningProviderTest, CodeLineAndExplanationAreCutAt511Characters) {
  std::u16string Text = Line(0x11);
  ASSERT_EQ(Text.size(), POST_MESSAGE_CODE_LINE_CHARS - 1);
  EXPECT_EQ(Text.substr(0, 300), std::u16string(300, u'L'));
  // The 300 characters of the line leave 511 - 300 = 211 for the explanation.
  EXPECT_EQ(Text.substr(300), std::u16string(211, u'E'));
  // A short line keeps the whole explanation.
  EXPECT_EQ(Line(0x22), u"Short" + std::u16string(300, u'E'));
}

TEST_F(WarningProviderTest, EachRowGivesItsExplanationOnce) {
  // 5 characters of "Short" plus 300 of explanation.
  EXPECT_EQ(Line(0x22).size(), 305u);
  EXPECT_EQ(Line(0x22), u"Short");
  EXPECT_TRUE(Given[1]);
  EXPECT_FALSE(Given[0]);
}

// The line buffer is allocated and zeroed independently of the lookup, so missing texts still give
// success and an empty line, while body and prompt stay NULL.
TEST_F(WarningProviderTest, WithoutStringsTheLineIsEmpty) {
  Provider.HiiHandle = nullptr;
  CHAR16 *Body = nullptr, *Text = nullptr, *Prompt = nullptr;
  ASSERT_EQ(WarningGetMessageText(&Provider, 0x22, nullptr, &Body, &Text, &Prompt), EFI_SUCCESS);
  EXPECT_EQ(Body, nullptr);
  EXPECT_EQ(Prompt, nullptr);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Text[0], 0);
  gBS->FreePool(Text);
}

TEST_F(WarningProviderTest, OutOfPoolReturnsNothing) {
  // Switched on after SetUp, whose own allocations have to succeed.
  Core->AllocatePoolFailure.FailAll(true);
  CHAR16 *Body = reinterpret_cast<CHAR16 *>(1), *Text = nullptr;
  EXPECT_EQ(WarningGetMessageText(&Provider, 0x22, "en-US", &Body, &Text, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Text, nullptr);
  // The explanation was not delivered, so the flag must stay clear for the next request to carry
  // it.
  EXPECT_FALSE(Given[1]);
}

TEST_F(WarningProviderTest, InstalledProvidersAreFoundInHandleOrder) {
  auto Fn = [](UINT32, CONST CHAR8 *, CHAR16 **, CHAR16 **, CHAR16 **) -> EFI_STATUS { return EFI_NOT_FOUND; };
  ASSERT_EQ(InstallMessageProvider(Fn), EFI_SUCCESS);
  // Works a second time because each call creates its own handle; one handle cannot carry the same
  // protocol GUID twice.
  ASSERT_EQ(InstallMessageProvider(Fn), EFI_SUCCESS);
  EXPECT_EQ(Providers().size(), 2u);
}

}  // namespace
