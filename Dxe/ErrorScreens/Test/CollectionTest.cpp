// Collection and dispatch: the three sources, the SMM exchange, when the run
// happens, and what is switched around the screens.
#include "ErrorScreensFixture.h"

#include <Guid/FactoryData.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Protocol/BootFlowMarkers.h>

#include <cstring>

using namespace Host;

namespace {

// Builds the title expected for a code without a text of its own, with the code as eight
// lower-case hex digits. 0xF0990001 gives "Unknown error code : f0990001", 29 characters and a
// NUL, which fit in the 40 bytes.
std::string Unknown(UINT32 Code) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "Unknown error code : %08x", Code);
  return Text;
}

// Gives the data that may follow an SMM record: the 20-byte EFI_STATUS_CODE_DATA header, then Size
// payload bytes of 0xA5. StatusData(12) is therefore 32 bytes long, and a walk has to add both
// header fields to find the next record.
std::vector<uint8_t> StatusData(uint16_t Size) {
  std::vector<uint8_t> Data(sizeof(EFI_STATUS_CODE_DATA) + Size, 0xA5);
  EFI_STATUS_CODE_DATA Head{};
  Head.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Head.Size = Size;
  std::memcpy(Data.data(), &Head, sizeof(Head));
  return Data;
}

// A variable of the wrong size fails the test and yields a zeroed log, so callers compare against
// zeros and not against a partial copy. EXPECT is used because the ASSERT macros need a function
// that returns void.
MFG_ERROR_LOG StoredLog(const ErrorScreensTest &T) {
  MFG_ERROR_LOG Log{};
  std::vector<uint8_t> Bytes = T.Variable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid);
  EXPECT_EQ(Bytes.size(), sizeof(Log));
  if (Bytes.size() == sizeof(Log)) std::memcpy(&Log, Bytes.data(), sizeof(Log));
  return Log;
}

}  // namespace

// The type decides the order first and the source second. The timed reports lead with 0xF0990002
// (HOB) and 0xF0990006 (SMM), then the enter-to-continue ones follow as 0xF0990001 (HOB),
// 0xF0990003 (list) and 0xF0990005 (SMM), and the halt comes last. Manufacturing mode is on so
// that the stored log can be checked for the same order.
TEST_F(ErrorScreensTest, ReportsLandInOneListPerTypeInSourceOrder) {
  InstallSmm();
  InstallPromptReady();
  Mfg->On = true;
  AddHob(POST_MESSAGE_ENTER_CONTINUE, 0xF0990001);
  AddHob(POST_MESSAGE_TIMED_CONTINUE, 0xF0990002);
  AddListed(POST_MESSAGE_ENTER_CONTINUE, 0xF0990003);
  AddListed(POST_MESSAGE_HALT, 0xF0990004);
  AddSmm(POST_MESSAGE_ENTER_CONTINUE, 0xF0990005);
  AddSmm(POST_MESSAGE_TIMED_CONTINUE, 0xF0990006);
  AddListed(0x80000003, 0xF0990007);  // not a POST message type: ignored
  // A halt is among the reports, yet the entry has to return, because manufacturing mode shows no
  // screen that could end in one.
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  const std::vector<UINT32> Order = {0xF0990002, 0xF0990006, 0xF0990001, 0xF0990003, 0xF0990005, 0xF0990004};
  std::vector<std::string> Expected;
  for (UINT32 Code : Order) Expected.push_back(Unknown(Code));
  EXPECT_EQ(Titles(), Expected);
  MFG_ERROR_LOG Log = StoredLog(*this);
  ASSERT_EQ(Log.Count, Order.size());
  for (size_t I = 0; I < Order.size(); I++) EXPECT_EQ(Log.Entry[I].Code, Order[I]) << I;
  EXPECT_TRUE(Screens.empty());
}

// The code has a title of its own, so it is the type alone that must keep it out. The dialog
// service and the prompt marker are installed, so an empty result cannot come from a run that was
// still waiting.
TEST_F(ErrorScreensTest, AnIgnoredTypeIsNeitherShownNorPublished) {
  InstallDialogService();
  InstallPromptReady();
  AddListed(0x80000003, POST_MSG_RTC_POWER_LOSS);
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  EXPECT_TRUE(Screens.empty());
  EXPECT_TRUE(Titles().empty());
  // This is the low byte of the 16-bit record count that opens the title buffer.
  EXPECT_EQ(TitleBuffer()[0], 0);
}

// The parameter tells whether a manufacturing log is already stored before the boot.
class NoReports : public ErrorScreensTest, public testing::WithParamInterface<bool> {};

TEST_P(NoReports, OnlyAnExistingLogIsRepublished) {
  const bool LogExists = GetParam();
  InstallDialogService();
  InstallSmm();
  InstallPromptReady();
  if (LogExists) {
    MFG_ERROR_LOG Log{};
    // Slots 0 and 1 are in use and slot 2 would be written next, the state that two earlier
    // entries leave behind.
    Log.Count = 2;
    Log.Next = 2;
    Log.Entry[0].Code = POST_MSG_RTC_POWER_LOSS;
    Log.Entry[1].Code = 0xF0858003;
    std::vector<uint8_t> Bytes(sizeof(Log));
    std::memcpy(Bytes.data(), &Log, sizeof(Log));
    PutVariable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid, Bytes);
  }
  EXPECT_EQ(Run().Kind, BootEndKind::None);
  EXPECT_TRUE(Screens.empty());
  // The SMM store is empty, so the handler answers the query with EFI_NOT_FOUND and no fetch may
  // follow.
  ASSERT_EQ(SmmRequests.size(), 1u);  // the query only
  EXPECT_EQ(SmmRequests[0].Command, POST_ERROR_SMM_QUERY);
  if (LogExists) {
    // The stored codes are turned into text again and joined by a line feed. Count must still be 2
    // afterwards, since republishing adds no entry.
    ASSERT_EQ(Strings->Calls.size(), 1u);
    EXPECT_EQ(Strings->Calls[0].Index, 111u);
    EXPECT_EQ(Strings->Calls[0].Text, u"Real-Time Clock Power Loss (005)\nHard Disk 4 (30A)");
    EXPECT_EQ(StoredLog(*this).Count, 2u);
  } else {
    EXPECT_TRUE(Strings->Calls.empty());
    EXPECT_TRUE(Variable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid).empty());
  }
}
INSTANTIATE_TEST_SUITE_P(ErrorScreens, NoReports, testing::Values(false, true));

// Traces the three-step exchange: a query, a fetch without a buffer that learns the size, and a
// fetch with a buffer. Two records of 40 bytes make the handler ask for 80, which the last request
// must carry.
TEST_F(ErrorScreensTest, AFetchAnsweredTooSmallIsSentAgainWithARegionBuffer) {
  InstallSmm();
  InstallPromptReady();
  Mfg->On = true;
  AddSmm(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001);
  AddSmm(POST_MESSAGE_TIMED_CONTINUE, 0xF0990002);
  Run();
  ASSERT_EQ(SmmRequests.size(), 3u);
  EXPECT_EQ(SmmRequests[0].Command, POST_ERROR_SMM_QUERY);
  EXPECT_EQ(SmmRequests[0].Buffer, 0u);
  // Requests are recorded before they are answered, so this is the status the driver itself put
  // in. A request that the handler leaves untouched thus reads as "nothing found".
  EXPECT_EQ(SmmRequests[0].Status, UINT64(EFI_NOT_FOUND));
  EXPECT_EQ(SmmRequests[1].Command, POST_ERROR_SMM_FETCH);
  EXPECT_EQ(SmmRequests[1].Buffer, 0u);
  EXPECT_EQ(SmmRequests[1].BufferSize, 0u);
  EXPECT_EQ(SmmRequests[2].Command, POST_ERROR_SMM_FETCH);
  EXPECT_EQ(SmmRequests[2].BufferSize, 80u);
  // The buffer is one of the region's descriptors (never descriptor 0).
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(RegionTable);
  // The descriptors lie directly behind the table header.
  auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  bool InRegion = false;
  for (UINT32 I = 1; I < Table->NumberOfEntries; I++) InRegion |= SmmRequests[2].Buffer == D[I].PhysicalStart;
  EXPECT_TRUE(InRegion);
  // EfiConventionalMemory marks a descriptor as free, so the one used for the exchange must have
  // its type restored.
  for (UINT32 I = 0; I < Table->NumberOfEntries; I++) EXPECT_EQ(D[I].Type, EfiConventionalMemory) << "released";
  EXPECT_EQ(Titles(), (std::vector<std::string>{Unknown(0xF0990001), Unknown(0xF0990002)}));
}

// The first record takes 40 bytes and its data 20 + 12 = 32, so the second record starts at offset
// 72. A walk that stepped by 40 alone would read the 0xA5 payload as a record.
TEST_F(ErrorScreensTest, StatusCodeDataAfterARecordIsSteppedOver) {
  InstallSmm();
  InstallPromptReady();
  Mfg->On = true;
  AddSmm(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001, StatusData(12));
  AddSmm(POST_MESSAGE_TIMED_CONTINUE, 0xF0990002);
  Run();
  ASSERT_EQ(SmmRequests.size(), 3u);
  EXPECT_EQ(SmmRequests[2].BufferSize, 40u + 32u + 40u);
  EXPECT_EQ(Titles(), (std::vector<std::string>{Unknown(0xF0990001), Unknown(0xF0990002)}));
}

// The walk believes neither the size the handler reports nor sizes that pass
// the end of the buffer taken for it.
struct FetchCase {
  const char *Name;
  uint64_t Asked;     // the size the first fetch asks for
  uint64_t Reported;  // the size the second fetch claims
  uint16_t DataSize;  // status-code data after the first record (0: none)
};
ERROR_SCREENS_NAMED_PARAM(FetchCase)
class FetchWalk : public ErrorScreensTest, public testing::WithParamInterface<FetchCase> {};

// SmmAnswer replaces the platform's handler here, so the sizes can contradict the bytes in the
// buffer. In each case the first record is whole and the second must not be reported.
TEST_P(FetchWalk, StaysInsideItsBuffer) {
  const FetchCase C = GetParam();
  InstallSmm();
  InstallPromptReady();
  Mfg->On = true;
  SmmAnswer = [C](POST_ERROR_SMM_REQUEST &R) {
    if (R.Command == POST_ERROR_SMM_QUERY) {
      R.Status = UINT64(EFI_SUCCESS);
    } else if (R.Buffer == 0) {
      R.Status = UINT64(EFI_BUFFER_TOO_SMALL);
      R.BufferSize = C.Asked;
    } else {
      // Two records (the first with data when asked) fill the page beyond what was asked.
      auto *Out = reinterpret_cast<uint8_t *>(uintptr_t(R.Buffer));
      // The last field only has to be non-zero to say that data follow, so 1 stands in for an
      // address.
      POST_ERROR_SMM_RECORD Rec{POST_MESSAGE_TIMED_CONTINUE, 0xF0990001, 0, 0, {}, C.DataSize ? 1u : 0u};
      std::memcpy(Out, &Rec, sizeof(Rec));
      size_t At = sizeof(Rec);
      if (C.DataSize != 0) {
        std::vector<uint8_t> Data = StatusData(C.DataSize);
        std::memcpy(Out + At, Data.data(), 24);  // the head; the rest would lie past the buffer
        // The second record then lies at offset 80, inside the 120 bytes asked for, but not where
        // the header's sizes lead. It must not be picked up from there either.
        At += 40;
      }
      Rec.Value = 0xF0990002;
      Rec.Data = 0;
      std::memcpy(Out + At, &Rec, sizeof(Rec));
      R.BufferSize = C.Reported;
      R.Status = UINT64(EFI_SUCCESS);
    }
  };
  Run();
  EXPECT_EQ(Titles(), (std::vector<std::string>{Unknown(0xF0990001)}));
}
// With 40 asked and 4096 claimed, the second record at offset 40 lies past the buffer that was
// taken. With 1000 data bytes the next record would start at 40 + 20 + 1000 = 1060, past 120. With
// 60 asked, the second record would need bytes 40 to 79 and is cut.
INSTANTIATE_TEST_SUITE_P(ErrorScreens, FetchWalk,
                         testing::Values(FetchCase{"ClaimsMoreThanAsked", 40, 4096, 0},
                                         FetchCase{"DataPassesTheEnd", 120, 120, 1000},
                                         FetchCase{"RecordCutAtTheEnd", 60, 60, 0}),
                         [](const testing::TestParamInfo<FetchCase> &I) { return std::string(I.param.Name); });

// Without a descriptor to carry the request not even the query goes out, but the other sources
// must still be collected and shown.
TEST_F(ErrorScreensTest, NoFreeDescriptorSkipsSmm) {
  InstallSmm();
  InstallDialogService();
  InstallPromptReady();
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(RegionTable);
  auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  // Type 0 is not EfiConventionalMemory, so no descriptor counts as free.
  for (UINT32 I = 0; I < Table->NumberOfEntries; I++) D[I].Type = 0;
  AddSmm(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001);
  AddHob(POST_MESSAGE_TIMED_CONTINUE, 0xF0990002);
  // The key is queued before the boot starts, one Enter for the one screen expected.
  Enter(1);
  Run();
  EXPECT_TRUE(SmmRequests.empty());
  EXPECT_EQ(Titles(), (std::vector<std::string>{Unknown(0xF0990002)}));
  EXPECT_EQ(Screens.size(), 1u);
}

// The entry must succeed while the marker protocol is absent and leave the work to the later
// installation. The report and the key stay queued until then.
TEST_F(ErrorScreensTest, TheRunWaitsForPromptReadyAndHappensOnce) {
  InstallDialogService();
  AddListed(POST_MESSAGE_TIMED_CONTINUE, POST_MSG_RTC_POWER_LOSS);
  Enter(1);
  Run();
  EXPECT_EQ(EntryStatus, EFI_SUCCESS);
  EXPECT_TRUE(Screens.empty());
  EXPECT_TRUE(Titles().empty());
  // The second boot phase goes through the machine directly, because Run would enter the driver
  // again and register it twice.
  M->RunBoot([this] {
    InstallPromptReady();
    InstallPromptReady();  // a second installation finds the run done
  });
  EXPECT_EQ(Screens.size(), 1u);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Real-Time Clock Power Loss (005)"}));
}

// Two reports give two screens, but the flag is written just twice and the guard called just
// twice, so one bracket spans both classes and is not reopened between them.
TEST_F(ErrorScreensTest, FirmwareUiIsActiveExactlyWhileTheClassesShow) {
  InstallDialogService();
  InstallPromptReady();
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001);
  AddListed(POST_MESSAGE_ENTER_CONTINUE, 0xF0990002);
  Enter(1);
  Enter(2);
  Run();
  ASSERT_EQ(Screens.size(), 2u);
  for (const ScreenRecord &S : Screens) EXPECT_TRUE(S.UiActive);
  EXPECT_EQ(UiActiveWrites(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Guard->Calls.size(), 2u);
  EXPECT_EQ(Guard->Calls[0].rfind("begin ", 0), 0u);
  EXPECT_EQ(Guard->Calls[1].rfind("end ", 0), 0u);
  // The offsets skip "begin " (6 characters) and "end " (4 characters). What remains must match,
  // so the guard is released under the name it was taken with.
  EXPECT_EQ(Guard->Calls[0].substr(6), Guard->Calls[1].substr(4));
}

// The last screen stays up while its keys are awaited; when the boot goes
// on, the console is given back cleared (nothing shown: left alone).
class ConsoleGivenBack : public ErrorScreensTest, public testing::WithParamInterface<bool> {};

TEST_P(ConsoleGivenBack, ClearedAfterTheScreensOnly) {
  const bool WithService = GetParam();
  if (WithService) InstallDialogService();
  InstallPromptReady();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core->SystemTable()->ConOut;
  ASSERT_NE(Out, nullptr);
  // Clearing puts the cursor at the origin, so the "p" of "page" lands in cell (0, 0), the one
  // inspected below.
  Out->ClearScreen(Out);
  Out->SetAttribute(Out, 0x78);  // as an 80x25 screen leaves it
  Out->OutputString(Out, const_cast<CHAR16 *>(u"page"));
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001);
  Enter(1);
  Run();
  EXPECT_EQ(Screens.size(), WithService ? 1u : 0u);
  // After a screen the cell is blank in attribute 0x07 with the cursor at column 0. Without a
  // dialog service the page survives: "p" in 0x78, and the cursor at column 4 behind the four
  // letters.
  EXPECT_EQ(Con->Cell(0, 0).Char, WithService ? u' ' : u'p');
  EXPECT_EQ(Out->Mode->CursorColumn, WithService ? 0 : 4);
  EXPECT_EQ(Con->Cell(0, 0).Attribute, WithService ? 0x07 : 0x78);
}
INSTANTIATE_TEST_SUITE_P(ErrorScreens, ConsoleGivenBack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &I) { return I.param ? "Shown" : "NoDialogService"; });

struct PointerCase {
  const char *Name;
  int FlagsSize;  // 0: no variable
  uint8_t Byte19;
  bool Pcd;
  bool Switched;
};
ERROR_SCREENS_NAMED_PARAM(PointerCase)
class PointerSwitch : public ErrorScreensTest, public testing::WithParamInterface<PointerCase> {};

// The switch needs three things together: a FactoryConfigFlags variable of at least 20 bytes, a
// non-zero byte 19 and the PCD set.
TEST_P(PointerSwitch, OnlyWhenFactoryAndPlatformAsk) {
  const PointerCase C = GetParam();
  InstallDialogService();
  InstallPromptReady();
  if (C.FlagsSize != 0) {
    std::vector<uint8_t> Flags(size_t(C.FlagsSize), 0);
    // With 19 bytes this sets index 18, so a driver that accepted the short variable would have a
    // set byte right beside the missing one.
    Flags.back() = C.Byte19;  // a short variable's last byte: nothing past it is read
    if (C.FlagsSize > 19) Flags[19] = C.Byte19;
    PutVariable(u"FactoryConfigFlags", gFactoryDataVariableGuid, Flags);
  }
  PcdDatabase::Instance().SetValue(nullptr, _PCD_TOKEN_PcdPostErrorPointerModeSwitch, C.Pcd, 1);
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001);
  Enter(1);
  Run();
  EXPECT_EQ(Screens.size(), 1u);
  // The recorder must see mode 2 and then mode 1 when the switch applies, and no call at all
  // otherwise.
  EXPECT_EQ(Pointer->SetModes, (C.Switched ? std::vector<UINT32>{2, 1} : std::vector<UINT32>{}));
}
INSTANTIATE_TEST_SUITE_P(ErrorScreens, PointerSwitch,
                         testing::Values(PointerCase{"Asked", 24, 1, true, true},
                                         PointerCase{"Exactly20Bytes", 20, 1, true, true},
                                         PointerCase{"Only19Bytes", 19, 1, true, false},
                                         PointerCase{"Byte19Clear", 24, 0, true, false},
                                         PointerCase{"Token315Off", 24, 1, false, false},
                                         PointerCase{"NoVariable", 0, 0, true, false}),
                         [](const testing::TestParamInfo<PointerCase> &I) { return std::string(I.param.Name); });

// The parameter holds the raw bytes of the audio alert variable; an empty vector means that the
// variable is not created.
class ErrorBeep : public ErrorScreensTest, public testing::WithParamInterface<std::vector<uint8_t>> {};

TEST_P(ErrorBeep, SoundsOnlyWhenBothAlertBytesAreSet) {
  const std::vector<uint8_t> Setting = GetParam();
  InstallDialogService();
  InstallPromptReady();
  if (!Setting.empty()) PutVariable(AUDIO_ALERT_VARIABLE_NAME, gSetupOptionsVariableGuid, Setting);
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0990001);
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0980001);
  Enter(1);
  Enter(2);
  Run();
  EXPECT_EQ(Screens.size(), 2u);
  // Both reports have the same type but get a screen of their own, so a full setting gives two
  // beeps, one for each screen.
  EXPECT_EQ(Audio->ErrorBeeps, (Setting == std::vector<uint8_t>{1, 1} ? 2u : 0u));
  EXPECT_EQ(Audio->AlertBeeps + Audio->ConfirmationBeeps, 0u);
}
INSTANTIATE_TEST_SUITE_P(ErrorScreens, ErrorBeep,
                         testing::Values(std::vector<uint8_t>{1, 1}, std::vector<uint8_t>{1, 0},
                                         std::vector<uint8_t>{0, 1}, std::vector<uint8_t>{}));

// The log takes the first sixteen in class order: six timed, six cold reset and four of the eight
// halts. The title buffer has room for all twenty, since a record here takes 1 + 30 + 1 = 32 bytes
// and 20 * 32 = 640.
TEST_F(ErrorScreensTest, ManufacturingModeLogsTheFirstSixteenAndPublishesAll) {
  InstallDialogService();
  InstallSmm();
  InstallPromptReady();
  Mfg->On = true;
  // 20 reports over three classes, reported out of class order.
  std::vector<UINT32> Expected;
  for (UINT32 I = 0; I < 8; I++) AddListed(POST_MESSAGE_HALT, 0xF0970000 + I);
  for (UINT32 I = 0; I < 6; I++) AddHob(POST_MESSAGE_TIMED_CONTINUE, 0xF0990000 + I);
  for (UINT32 I = 0; I < 6; I++) AddSmm(POST_MESSAGE_ENTER_COLD_RESET, 0xF0980000 + I);
  for (UINT32 I = 0; I < 6; I++) Expected.push_back(0xF0990000 + I);
  for (UINT32 I = 0; I < 6; I++) Expected.push_back(0xF0980000 + I);
  for (UINT32 I = 0; I < 8; I++) Expected.push_back(0xF0970000 + I);
  EXPECT_EQ(Run().Kind, BootEndKind::None);  // no screen, so neither reset nor halt
  EXPECT_TRUE(Screens.empty());
  MFG_ERROR_LOG Log = StoredLog(*this);
  EXPECT_EQ(Log.Count, 16u);
  // Sixteen entries written from slot 0 bring the next slot back round to 0.
  EXPECT_EQ(Log.Next, 0u);
  for (size_t I = 0; I < 16; I++) EXPECT_EQ(Log.Entry[I].Code, Expected[I]) << I;
  std::vector<std::string> Published;
  for (UINT32 Code : Expected) Published.push_back(Unknown(Code));
  EXPECT_EQ(Titles(), Published);
  ASSERT_EQ(Strings->Calls.size(), 1u);
  EXPECT_EQ(Strings->Calls[0].Index, 111u);
}
