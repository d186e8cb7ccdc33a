// The manufacturing error log's ring and time stamps, its setup string, and
// the title buffer for the OS.
#include "ErrorScreensFixture.h"

#include <Devices/StandardDevices.h>
#include <Guid/FactoryData.h>
#include <Library/MemoryAllocationLib.h>

#include <cstring>
#include <ctime>

using namespace Host;

namespace {

// Turns the log into raw bytes, both to plant a stored variable and to compare one byte for byte.
std::vector<uint8_t> LogBytes(const MFG_ERROR_LOG &Log) {
  std::vector<uint8_t> Bytes(sizeof(Log));
  std::memcpy(Bytes.data(), &Log, sizeof(Log));
  return Bytes;
}

// Gives the clock value for a calendar date, counted from 1 January 2000. std::tm counts years
// from 1900 and months from 0, hence the adjustments. Both ends go through timegm, so the host's
// time zone has no effect: 2 January 2000 at midnight gives 86400.
uint64_t SecondsSince2000(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm T{};
  T.tm_year = Year - 1900;
  T.tm_mon = Month - 1;
  T.tm_mday = Day;
  T.tm_hour = Hour;
  T.tm_min = Minute;
  T.tm_sec = Second;
  std::tm Base{};
  Base.tm_year = 100;
  Base.tm_mday = 1;
  return uint64_t(timegm(&T) - timegm(&Base));
}

struct RingCase {
  const char *Name;
  int StoredCount;  // -1: no stored log
  UINT32 StoredNext;
  size_t Codes;
  UINT32 Count, Next;
  std::vector<UINT32> Written;  // slots that get the new codes, in order
};
// GoogleTest finds PrintTo by the namespace of its argument, so this has to stand in the same
// unnamed namespace as the struct.
ERROR_SCREENS_NAMED_PARAM(RingCase)

class Ring : public ErrorScreensTest, public testing::WithParamInterface<RingCase> {};

}  // namespace

// Calls the logging function directly, without running the driver's entry, on a clock set to a
// known time.
TEST_P(Ring, WritesTheNextSlots) {
  const RingCase C = GetParam();
  M->cmos().SetRtcSeconds(SecondsSince2000(2026, 12, 15, 10, 42, 30));
  if (C.StoredCount >= 0) {
    MFG_ERROR_LOG Old{};
    Old.Count = UINT32(C.StoredCount);
    Old.Next = C.StoredNext;
    // Every slot is marked, used or not, so that a check can tell a kept log from a fresh one by
    // its Reserved field.
    for (UINT32 I = 0; I < MFG_ERROR_LOG_ENTRIES; I++) {
      Old.Entry[I].Code = 0xE0000000u + I;
      Old.Entry[I].Reserved = 0x5A5A;
    }
    PutVariable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid, LogBytes(Old));
  }
  std::vector<UINT32> Codes;
  for (size_t I = 0; I < C.Codes; I++) Codes.push_back(0xF0990000u + UINT32(I));
  // A zero ends the list of codes.
  Codes.push_back(0);
  MFG_ERROR_LOG *Log = nullptr;
  ASSERT_EQ(LogMfgErrors(Codes.data(), &Log), EFI_SUCCESS);
  ASSERT_NE(Log, nullptr);
  EXPECT_EQ(Log->Count, C.Count);
  EXPECT_EQ(Log->Next, C.Next);
  for (size_t I = 0; I < C.Written.size(); I++) {
    const MFG_ERROR_LOG_ENTRY &E = Log->Entry[C.Written[I]];
    EXPECT_EQ(E.Code, 0xF0990000u + I) << "slot " << C.Written[I];
    EXPECT_EQ(E.Year, 2026);
    EXPECT_EQ(E.Month, 12);
    EXPECT_EQ(E.Day, 15);
    EXPECT_EQ(E.Hour, 10);
    EXPECT_EQ(E.Minute, 42);
    // The mark survives where the stored log was accepted, that is with Count at most 16 and Next
    // below 16. Otherwise the log was started afresh and the field is zero.
    EXPECT_EQ(E.Reserved, C.StoredCount >= 0 && C.StoredCount <= 16 && C.StoredNext < 16 ? 0x5A5A : 0);
  }
  EXPECT_EQ(Variable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid), LogBytes(*Log));
  // The log is handed over to the caller, who has to free it.
  FreePool(Log);
}
// A full ring at slot 5 takes two codes in slots 5 and 6 and keeps Count at 16. From slot 14 two
// codes fill 14 and 15, and Next returns to 0. Of twenty codes the first sixteen are kept.
INSTANTIATE_TEST_SUITE_P(
    ErrorScreens, Ring,
    testing::Values(RingCase{"AbsentLogThreeCodes", -1, 0, 3, 3, 3, {0, 1, 2}},
                    RingCase{"FullRingWraps", 16, 5, 2, 16, 7, {5, 6}},
                    RingCase{"FillsToTheEnd", 14, 14, 2, 16, 0, {14, 15}},
                    RingCase{"OnlySixteenOfMore", -1, 0, 20, 16, 0,
                             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                    RingCase{"CountAboveSixteenStartsOver", 17, 3, 1, 1, 1, {0}},
                    RingCase{"NextOutsideTheRingStartsOver", 4, 16, 1, 1, 1, {0}}),
    [](const testing::TestParamInfo<RingCase> &I) { return std::string(I.param.Name); });

// The old bytes are all 0x03, so any that were carried over would show up in Count or in the
// second entry.
TEST_F(ErrorScreensTest, AStoredLogOfAnotherSizeCountsAsEmpty) {
  PutVariable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid, std::vector<uint8_t>(100, 0x03));
  const UINT32 Codes[] = {POST_MSG_RTC_POWER_LOSS, 0};
  MFG_ERROR_LOG *Log = nullptr;
  ASSERT_EQ(LogMfgErrors(Codes, &Log), EFI_SUCCESS);
  EXPECT_EQ(Log->Count, 1u);
  EXPECT_EQ(Log->Next, 1u);
  EXPECT_EQ(Log->Entry[1].Code, 0u);
  FreePool(Log);
  EXPECT_EQ(LogMfgErrors(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ErrorScreensTest, AFailedWriteLeavesTheSetupStringAlone) {
  // The handle is a global that can still hold a value from an earlier test, whose HII database is
  // gone.
  mPostErrorHiiHandle = nullptr;
  const UINT32 Codes[] = {POST_MSG_RTC_POWER_LOSS, 0};
  M->variables().FailNextWrites(1);
  // The write error is passed on, and the string must not announce entries that were not stored.
  EXPECT_EQ(LogAndPublishMfgErrors(Codes), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Strings->Calls.empty());
  EXPECT_TRUE(Variable(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid).empty());
}

// A code without a text is left out and leaves no blank line. The CR and LF inside a code line
// become two spaces, so that line feeds in the result separate entries and nothing else.
TEST_F(ErrorScreensTest, TheSetupStringJoinsTheLoggedCodeLines) {
  InstallPromptReady();
  InstallProvider(0xF0AAAA02, u"Two\r\nparts");
  Run();  // registers the strings; nothing reported
  const UINT32 Codes[] = {POST_MSG_RTC_POWER_LOSS, 0x12345678, 0xF0AAAA02, 0xF0858003, 0};
  EXPECT_EQ(LogAndPublishMfgErrors(Codes), EFI_SUCCESS);
  ASSERT_EQ(Strings->Calls.size(), 1u);
  EXPECT_EQ(Strings->Calls[0].Text, u"Real-Time Clock Power Loss (005)\nTwo  parts\nHard Disk 4 (30A)");
}

TEST_F(ErrorScreensTest, TheTitleBufferIsOneNvsPageBelow4GRegisteredAsHwss) {
  InstallPromptReady();
  Run();
  ASSERT_EQ(Named->Buffers.size(), 1u);
  const AcpiNamedBufferRecord::Registration &R = Named->Buffers[0];
  // In little-endian order the value's bytes are 48 57 53 53, which spell "HWSS".
  EXPECT_EQ(R.Signature, 0x53535748u);
  EXPECT_EQ(std::memcmp(&R.Signature, "HWSS", 4), 0);
  // The size is 2 bytes of count and 2048 bytes of records.
  EXPECT_EQ(R.Size, 2050u);
  EXPECT_NE(R.Address, 0u);
  auto It = Core->LiveAllocations().find(R.Address);
  ASSERT_NE(It, Core->LiveAllocations().end());
  EXPECT_EQ(It->second.Type, EfiACPIMemoryNVS);
  EXPECT_TRUE(It->second.Pages);
  EXPECT_EQ(TitleBuffer(), std::vector<uint8_t>(2050, 0));
}

// The 300 characters are cut to 254 plus the NUL, so Length is 255, the most a byte can hold. The
// records take 257 and 8 bytes, which puts the third at 2 + 257 + 8 = 267.
TEST_F(ErrorScreensTest, ALongCodeLineIsCutTo255Bytes) {
  InstallPromptReady();
  InstallDialogService();
  InstallProvider(0xF0AAAA03, std::u16string(300, u'x'));
  InstallProvider(0xF0AAAA04, u"After");
  Mfg->On = true;
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0AAAA03);
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0AAAA04);
  AddListed(POST_MESSAGE_TIMED_CONTINUE, 0x00000001);  // no texts: an empty title
  Run();
  std::vector<uint8_t> B = TitleBuffer();
  EXPECT_EQ(B[0], 3);
  EXPECT_EQ(B[2], 255);
  EXPECT_EQ(B[2 + 1 + 253], 'x');
  EXPECT_EQ(B[2 + 1 + 254], 0);
  EXPECT_EQ(B[2 + 1 + 255], POST_ERROR_TITLE_RECORD_END);
  EXPECT_EQ(Titles(), (std::vector<std::string>{std::string(254, 'x'), "After", ""}));
  EXPECT_EQ(B[267], 1);  // the empty title after 257 + 8 bytes: Length 1, one NUL
  EXPECT_EQ(B[268], 0);
}

// Eight records take 8 * 253 = 2024 bytes. The ninth would start at offset 2026 of the buffer and
// need 253 bytes where 24 are left, so it must not be counted.
TEST_F(ErrorScreensTest, OnOverflowTheCountCoversCompleteRecordsOnly) {
  InstallPromptReady();
  Mfg->On = true;
  // Records of 1 + 251 + 1 bytes: eight fit in 2048, the ninth does not.
  for (UINT32 I = 0; I < 10; I++) {
    InstallProvider(0xF0AAAB00 + I, std::u16string(250, char16_t(u'a' + I)));
    AddListed(POST_MESSAGE_TIMED_CONTINUE, 0xF0AAAB00 + I);
  }
  Run();
  std::vector<uint8_t> B = TitleBuffer();
  EXPECT_EQ(B[0] | (B[1] << 8), 8);
  std::vector<std::string> T = Titles();
  ASSERT_EQ(T.size(), 8u);
  // Index 7 is the eighth provider, whose letter is "a" + 7 = "h".
  EXPECT_EQ(T[7], std::string(250, 'h'));
  // The ninth record's Length byte may remain; nothing of its text does.
  EXPECT_EQ(B[2 + 8 * 253], 251);
  EXPECT_EQ(B[2 + 8 * 253 + 1], 0);
}
