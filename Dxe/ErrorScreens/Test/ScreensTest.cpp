// The screens: their lines, the grouping of codes, the key handling of each
// class, the texts' sources and the line list's limits.
#include "ErrorScreensFixture.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PeiCore.h>
#include <Register/RtcRegs.h>

#include <Devices/StandardDevices.h>

#include <cstring>

using namespace Host;

namespace {

// These tests run the error screens end to end: a test installs the services it needs, lists
// reports, queues timed key presses and calls Run. It then compares the screens shown, the way the
// boot ended, the keys left over and the published titles. Two table-driven suites cover the plain
// and the timed message types, and single tests cover F2, the gate, text providers, the line limit
// and a missing dialog service. The last two tests call the line helpers directly, without a run.
const std::u16string kRtcBody =
    u"The system time is invalid. This may be a result of a loss in battery power.\r\n"
    u"Set the correct time and date using your operating system. If this message persists,\r\n"
    u"you may need to replace the onboard battery.\r\n\r\nFactory Default Settings Loaded\r\n";
const std::u16string kSupport = u"https://support.qx-firmware.example/post";
const std::u16string kRebootPrompt =
    u"\r\nENTER-Reboot the System \r\n\r\nFor more information, please visit:  " + kSupport;
const std::u16string kSmartBody =
    u"SMART Hard Disk Error \r\n\r\nThe SMART hard disk check has detected an imminent failure.  To ensure no data "
    u"loss, \r\nplease backup the content immediately and run the Hard Disk Test in System Diagnostics.\r\n";
const std::u16string kDiagnosticsPrompt =
    u"\r\nF2 System Diagnostics \r\nENTER - Continue Startup \r\n\r\nFor more information, please visit:  " + kSupport;

// Joins body, code lines and prompt into the flat list a screen holds. Empty strings are kept,
// because a body that ends in a line feed leaves an empty line before the first code line.
std::vector<std::u16string> Join(std::initializer_list<std::vector<std::u16string>> Parts) {
  std::vector<std::u16string> Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// As in EFI_INPUT_KEY, a key with a character has Scan 0, and a function or escape key has Char 0.
struct KeyPress {
  uint64_t AtMs;
  UINT16 Scan;
  CHAR16 Char;
};

struct ScreenCase {
  const char *Name;
  std::vector<POST_ERROR_RECORD> Reports;
  std::vector<KeyPress> Keys;
  std::vector<std::vector<std::u16string>> Screens;  // the lines of each screen shown
  BootEndKind End;
  // Presses that no screen took. This is how a case proves the number of waits: two queued and one
  // left means one wait.
  size_t KeysLeft;
  // False in the two cases that end the boot, by cold reset or by hang; true where the boot goes
  // on.
  bool TitlesPublished;
};
ERROR_SCREENS_NAMED_PARAM(ScreenCase)

std::vector<ScreenCase> ScreenCases() {
  // Enter2 is queued even where one screen is expected, so that an unwanted second wait would show
  // as a missing key.
  const KeyPress Enter1{5, 0, u'\r'}, Enter2{10, 0, u'\r'};
  // Codes of one group and one class share a screen: 0xF0858000 and 0xF0858003 give two code lines
  // over one wait, and Enter2 stays queued. The same group in two classes gives two screens and
  // uses both presses. The halt case queues one press and expects it untouched, since that screen
  // ends the boot without reading a key.
  return {
      {"RtcPowerLossResetsCold",
       {{POST_MESSAGE_ENTER_COLD_RESET, POST_MSG_RTC_POWER_LOSS}},
       {Enter1},
       {Join({SplitLines(kRtcBody), {u"Real-Time Clock Power Loss (005)"}, SplitLines(kRebootPrompt)})},
       BootEndKind::ColdReset,
       0,
       false},
      {"OneGroupOneScreenOneWait",
       {{POST_MESSAGE_ENTER_CONTINUE, 0xF0858000}, {POST_MESSAGE_ENTER_CONTINUE, 0xF0858003}},
       {Enter1, Enter2},
       {Join({SplitLines(kSmartBody), {u"Hard Disk 1 (301)", u"Hard Disk 4 (30A)"}, SplitLines(kDiagnosticsPrompt)})},
       BootEndKind::None,
       1,
       true},
      {"OneGroupInTwoClassesTwoScreens",
       {{POST_MESSAGE_ENTER_CONTINUE, 0xF0858000}, {POST_MESSAGE_DIAGNOSTICS_PROMPT, 0xF0858001}},
       {Enter1, Enter2},
       {Join({SplitLines(kSmartBody), {u"Hard Disk 1 (301)"}, SplitLines(kDiagnosticsPrompt)}),
        Join({SplitLines(kSmartBody), {u"Hard Disk 2 (302)"}, SplitLines(kDiagnosticsPrompt)})},
       BootEndKind::None,
       0,
       true},
      {"CodeWithoutTextsShowsTheTitleOnly",
       {{POST_MESSAGE_ENTER_CONTINUE, 0x12345678}},
       {Enter1},
       {{}},
       BootEndKind::None,
       0,
       true},
      {"UnknownCodeLine",
       {{POST_MESSAGE_ENTER_CONTINUE, 0xF0ABCDEF}},
       {Enter1},
       {{u"", u"Unknown error code : f0abcdef", u""}},
       BootEndKind::None,
       0,
       true},
      {"HaltEndsTheBootAsAHang",
       {{POST_MESSAGE_HALT, POST_MSG_TEST_HALT}},
       {Enter1},
       {Join({{u"This is a TEST Error\r", u""}, {u"This is a TEST Halt message"}, SplitLines(kRebootPrompt)})},
       BootEndKind::Hang,
       1,
       false},
  };
}

class Screen : public ErrorScreensTest, public testing::WithParamInterface<ScreenCase> {};

}  // namespace

TEST_P(Screen, ShowsItsLinesAndActs) {
  const ScreenCase C = GetParam();
  InstallDialogService();
  InstallPromptReady();
  for (const POST_ERROR_RECORD &R : C.Reports) AddListed(R.Type, R.Code);
  for (const KeyPress &K : C.Keys) Key(K.AtMs, K.Scan, K.Char);
  BootEndRecord End = Run();
  EXPECT_EQ(End.Kind, C.End) << End.Reason;
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same I.
  ASSERT_EQ(Screens.size(), C.Screens.size());
  for (size_t I = 0; I < Screens.size(); I++) {
    EXPECT_EQ(Screens[I].Title, u"POST Error");
    EXPECT_EQ(Screens[I].Lines, C.Screens[I]) << "screen " << I;
  }
  EXPECT_EQ(Con->PendingKeys(), C.KeysLeft);
  // A first character of zero means that no title was published.
  EXPECT_EQ(TitleBuffer()[0] != 0, C.TitlesPublished);
}
INSTANTIATE_TEST_SUITE_P(ErrorScreens, Screen, testing::ValuesIn(ScreenCases()),
                         [](const testing::TestParamInfo<ScreenCase> &I) { return std::string(I.param.Name); });

struct TimedCase {
  const char *Name;
  UINT32 Type;
  int64_t EnterMs;  // -1: no key
  BootEndKind End;
};
ERROR_SCREENS_NAMED_PARAM(TimedCase)
class Timed : public ErrorScreensTest, public testing::WithParamInterface<TimedCase> {};

// Runs both timed types with and without a key. The type decides what happens when the time runs
// out, while ENTER leads to a normal return for either.
TEST_P(Timed, ActsAfterFifteenSecondsUnlessEnterComesFirst) {
  const TimedCase C = GetParam();
  InstallDialogService();
  InstallPromptReady();
  AddListed(C.Type, POST_MSG_TEST_TIMEOUT);
  // The sign is tested before the cast, since -1 as uint64_t would become a huge time instead of
  // no key.
  if (C.EnterMs >= 0) Enter(uint64_t(C.EnterMs));
  // The clock counts nanoseconds. Taking the difference keeps time spent in the set-up out of the
  // measured wait.
  const uint64_t Start = M->clock().Now();
  BootEndRecord End = Run();
  EXPECT_EQ(End.Kind, C.End);
  const uint64_t Waited = M->clock().Now() - Start;
  if (C.EnterMs < 0) {
    // 15,000 waits of 1 ms, and each empty poll of the console costs a little more.
    EXPECT_GE(Waited, 15'000'000'000ull);
    // The 2 s of slack over 15,000 polls allow about 133 microseconds for a poll on top of its 1
    // ms wait.
    EXPECT_LT(Waited, 17'000'000'000ull);
  } else {
    // With EnterMs 3000 the limit is 3010 ms, or 3,010,000,000 ns, far below the fifteen seconds
    // of a wait without a key.
    EXPECT_LT(Waited, uint64_t(C.EnterMs + 10) * 1'000'000ull);
  }
}
INSTANTIATE_TEST_SUITE_P(ErrorScreens, Timed,
                         testing::Values(TimedCase{"ContinueWithoutKey", POST_MESSAGE_TIMED_CONTINUE, -1,
                                                   BootEndKind::None},
                                         TimedCase{"ContinueOnEnter", POST_MESSAGE_TIMED_CONTINUE, 3000,
                                                   BootEndKind::None},
                                         TimedCase{"ShutdownWithoutKey", POST_MESSAGE_TIMED_SHUTDOWN, -1,
                                                   BootEndKind::Shutdown},
                                         TimedCase{"NoShutdownOnEnter", POST_MESSAGE_TIMED_SHUTDOWN, 3000,
                                                   BootEndKind::None}),
                         [](const testing::TestParamInfo<TimedCase> &I) { return std::string(I.param.Name); });

TEST_F(ErrorScreensTest, F2AsksForDiagnosticsThroughCmos) {
  InstallDialogService();
  InstallPromptReady();
  // A bit that is already set shows whether the request is merged or overwrites the byte: 0x40
  // with 0x02 added gives 0x42, while a plain write would lose 0x40.
  M->cmos().SetByte(RtcRegs::kDiagnosticsRequest, 0x40);
  AddListed(POST_MESSAGE_DIAGNOSTICS_PROMPT, 0xF0858002);
  Key(1, 0, u'a');  // other keys are ignored
  Key(2, SCAN_ESC, 0);
  Key(3, 0x0C, 0);  // F2
  // Drops what the set-up traced, so the port list below holds just the accesses made by Run.
  M->trace().Clear();
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  EXPECT_EQ(M->cmos().Byte(RtcRegs::kDiagnosticsRequest), 0x42);
  std::vector<std::string> Ports;
  for (const TraceEvent &E : M->trace().Select({TraceKind::Io}))
    if (E.Address == RtcRegs::kIndexPort || E.Address == RtcRegs::kDataPort) Ports.push_back(E.ToText());
  // A read-modify-write: select index 0e, read 40, select the index again, write 42. The second
  // select is part of the expected sequence.
  EXPECT_EQ(Ports, (std::vector<std::string>{"io.w8 0070 <- 0e", "io.r8 0071 -> 40", "io.w8 0070 <- 0e",
                                             "io.w8 0071 <- 42"}));
}

TEST_F(ErrorScreensTest, EnterOnADiagnosticsScreenLeavesCmosAlone) {
  InstallDialogService();
  InstallPromptReady();
  AddListed(POST_MESSAGE_DIAGNOSTICS_PROMPT, 0xF0858002);
  Enter(1);
  M->trace().Clear();
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  EXPECT_EQ(M->cmos().Byte(RtcRegs::kDiagnosticsRequest), 0);
  // Not even a read of the data port is accepted, so the byte is left alone rather than rewritten
  // with its old value.
  for (const TraceEvent &E : M->trace().Select({TraceKind::Io})) EXPECT_NE(E.Address, uint64_t(RtcRegs::kDataPort)) << E.ToText();
}

// The gate answers with a refusal, yet the run ends normally and does not ask again.
TEST_F(ErrorScreensTest, TheGateIsAskedOnceAfterEnterWhateverItAnswers) {
  InstallDialogService();
  InstallPromptReady();
  InstallGate(EFI_ACCESS_DENIED);
  // Listed first but shown second: the order of the screens follows the message class, not the
  // order of the reports.
  AddListed(POST_MESSAGE_ENTER_PASSWORD_GATE, POST_MSG_TEST_PROMPT);
  AddListed(POST_MESSAGE_ENTER_CONTINUE, POST_MSG_TEST_TIMEOUT);
  Enter(1000);
  Enter(2000);
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  EXPECT_EQ(GateCalls, 1u);
  // The gate came after the first ENTER (the continue class, shown first, took it) and the second.
  ASSERT_EQ(Screens.size(), 2u);
  // Two lines come before the code line, as in the halt case of the table above, so the code line
  // has index 2.
  EXPECT_EQ(Screens[1].Lines[2], u"This is a TEST Prompt message");
  // The second ENTER arrives at 2000 ms, so a clock below 2 s would mean that the gate screen had
  // not waited for it.
  EXPECT_GE(M->clock().Now(), 2'000'000'000ull);
  EXPECT_EQ(Titles().size(), 2u);
}

TEST_F(ErrorScreensTest, ProvidersAnswerBeforeTheOwnTableAndInHandleOrder) {
  InstallDialogService();
  InstallPromptReady();
  // Installed first, so it is asked first; having no answer must not end the search for a provider
  // that has one.
  InstallEmptyProvider();
  InstallProvider(0xF0AAAA00, u"Fan Failure (F00)", u"Body of the fan\r\n", u"Prompt of the fan");
  // A provider may also answer for a code of the own table.
  InstallProvider(POST_MSG_RTC_POWER_LOSS, u"Clock from a provider");
  AddListed(POST_MESSAGE_ENTER_CONTINUE, 0xF0AAAA00);
  // The same class as the fan code but another group, hence two screens and two ENTER presses.
  AddListed(POST_MESSAGE_ENTER_CONTINUE, POST_MSG_RTC_POWER_LOSS);
  Enter(1);
  Enter(2);
  Run();
  ASSERT_EQ(Screens.size(), 2u);
  // The body ends in a line feed, so it splits into its text with the carriage return and an empty
  // line, which then stands above the code line.
  EXPECT_EQ(Screens[0].Lines,
            (std::vector<std::u16string>{u"Body of the fan\r", u"", u"Fan Failure (F00)", u"Prompt of the fan"}));
  // The provider's line replaces the text of the own table, and the body and prompt it leaves out
  // show as one blank line each.
  EXPECT_EQ(Screens[1].Lines, (std::vector<std::u16string>{u"", u"Clock from a provider", u""}));
  // At least one call for each of the two codes.
  EXPECT_GE(EmptyProviderCalls, 2u);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Fan Failure (F00)", "Clock from a provider"}));
}

TEST_F(ErrorScreensTest, LinesPastTheTwentyFourthAreCut) {
  InstallDialogService();
  InstallPromptReady();
  std::u16string Body;
  // Letters past Z run into other characters, which is harmless because just the first and the
  // last kept line are compared.
  for (int I = 0; I < 30; I++) Body += u"line " + std::u16string(1, char16_t(u'A' + I)) + u"\n";
  InstallProvider(0xF0AAAA01, u"Code line", Body, u"Prompt");
  AddListed(POST_MESSAGE_ENTER_CONTINUE, 0xF0AAAA01);
  Enter(1);
  Run();
  ASSERT_EQ(Screens.size(), 1u);
  // The body alone splits into 31 pieces, 30 lines and the empty rest after the last line feed, so
  // the code line and the prompt fall off as well.
  ASSERT_EQ(Screens[0].Lines.size(), 24u);
  EXPECT_EQ(Screens[0].Lines.front(), u"line A");
  EXPECT_EQ(Screens[0].Lines.back(), u"line X");
}

// The reset belongs to the answered screen: with no screen the type's cold reset is not carried
// out, the queued ENTER stays, and the run gets as far as publishing the title.
TEST_F(ErrorScreensTest, WithoutADialogServiceNothingIsShownOrAwaited) {
  InstallPromptReady();
  AddListed(POST_MESSAGE_ENTER_COLD_RESET, POST_MSG_RTC_POWER_LOSS);
  Enter(1);
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  EXPECT_EQ(Con->PendingKeys(), 1u);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Real-Time Clock Power Loss (005)"}));
}

TEST_F(ErrorScreensTest, SplitTextLinesKeepsCarriageReturns) {
  // A text with n line feeds gives n + 1 pieces, so a trailing line feed yields a last empty piece
  // and an empty text yields one empty piece.
  const std::pair<std::u16string, std::vector<std::u16string>> Cases[] = {
      {u"a\r\nb", {u"a\r", u"b"}},
      {u"a\n", {u"a", u""}},
      {u"", {u""}},
      {u"\n\n", {u"", u"", u""}},
      {u"one line", {u"one line"}},
  };
  for (const auto &[Text, Expected] : Cases) {
    UINTN Count = 0;
    CHAR16 **Lines = nullptr;
    ASSERT_EQ(SplitTextLines(Text.c_str(), &Count, &Lines), EFI_SUCCESS);
    std::vector<std::u16string> Got;
    for (UINTN I = 0; I < Count; I++) {
      // Copies the piece into a string before its pool memory is freed. The pieces and the array
      // are separate allocations, and the caller frees both.
      Got.push_back(Lines[I]);
      FreePool(Lines[I]);
    }
    FreePool(Lines);
    EXPECT_EQ(Got, Expected);
  }
}

namespace {
EFI_ALLOCATE_POOL gRealAllocatePool;
// The failing call is numbered from 1, because the counter is raised before the comparison.
unsigned gPoolCalls, gFailingCall;
EFI_STATUS EFIAPI CountingAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (++gPoolCalls == gFailingCall) return EFI_OUT_OF_RESOURCES;
  return gRealAllocatePool(Type, Size, Buffer);
}
}  // namespace

// A line record that cannot be allocated costs that line only: the list
// keeps no NULL gap (which would end it) and frees what it holds.
TEST_F(ErrorScreensTest, ALineWithoutARecordIsDroppedWithoutAGap) {
  // Zeroed so that the unused slots read as NULL, which is what ends the list.
  DIALOG_LINE *Lines[POST_ERROR_LINE_SLOTS] = {};
  UINTN Count = 0;
  const std::u16string Source = u"a\nb\nc";
  // Allocated before the table is swapped, so it does not count among the calls. The size takes in
  // the terminating NUL at two bytes a character.
  auto *Text = static_cast<CHAR16 *>(AllocateCopyPool((Source.size() + 1) * 2, Source.c_str()));
  // The split takes the piece array and three pieces; the second record fails.
  EFI_BOOT_SERVICES Counting = *gBS;
  EFI_BOOT_SERVICES *Real = gBS;
  gRealAllocatePool = Real->AllocatePool;
  Counting.AllocatePool = CountingAllocatePool;
  gPoolCalls = 0;
  // Calls 1 to 4 are the array and the three pieces, and calls 5 to 7 the records of a, b and c,
  // so call 6 is the record of b.
  gFailingCall = 6;
  gBS = &Counting;
  AddDialogLines(Text, Lines, &Count);
  // Put back before the first assertion: a failed ASSERT returns at once and would leave gBS
  // pointing at a local table.
  gBS = Real;
  // Seven calls show that the work went on to c after the record of b had failed.
  EXPECT_EQ(gPoolCalls, 7u);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(std::u16string(Lines[0]->Text), u"a");
  EXPECT_EQ(std::u16string(Lines[1]->Text), u"c");
  // c moved up into slot 1, so slot 2 is still empty.
  EXPECT_EQ(Lines[2], nullptr);
  FreeDialogLines(Lines, Count);
  EXPECT_EQ(Lines[0], nullptr);
}
