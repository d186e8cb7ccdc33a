// The fast-boot test: the full-boot marker, the extended CMOS switch (0x6B
// bit 0 through ports 0x72/0x73) and the platform's query, in that order.
#include "UiFixture.h"

#include <Protocol/BootFlowMarkers.h>

namespace {

enum class Query { Absent, Fails, AnswersFast, AnswersFull };

struct FastBootCase {
  const char *Name;
  bool FullBootMarker;
  UINT8 CmosByte;
  Query Service;
  bool Expected;
};

constexpr FastBootCase kCases[] = {
    {"switch_off", false, 0x00, Query::AnswersFast, false},
    {"switch_on_other_bits_only", false, 0xFE, Query::AnswersFast, false},
    {"switch_on_no_query", false, 0x01, Query::Absent, true},
    {"switch_on_query_fails", false, 0x01, Query::Fails, true},
    {"switch_on_query_says_fast", false, 0xFF, Query::AnswersFast, true},
    {"switch_on_query_says_full", false, 0x01, Query::AnswersFull, false},
    {"full_boot_marker_wins", true, 0x01, Query::AnswersFast, false},
    {"full_boot_marker_switch_off", true, 0x00, Query::Absent, false},
};

class FastBootTest : public UiTest, public ::testing::WithParamInterface<FastBootCase> {};

TEST_P(FastBootTest, AnswersFromMarkerSwitchAndQuery) {
  const FastBootCase &C = GetParam();
  M->cmos().SetByte(0x80 | EXTENDED_CMOS_FAST_BOOT, C.CmosByte);
  // Something else in the bank, to show that the index is really written.
  M->cmos().SetByte(0x80 | 0x6A, 0x01);
  if (C.FullBootMarker) InstallMarker(&gFullBootRequiredProtocolGuid);
  Host::FastBootQueryScript *Script = nullptr;
  if (C.Service != Query::Absent) {
    Script = &Host::InstallFastBootQuery(*Core);
    if (C.Service == Query::Fails) Script->Status = EFI_DEVICE_ERROR;
    Script->Answer = C.Service == Query::AnswersFull ? 0 : FAST_BOOT_QUERY_ANSWER_FAST;
  }
  EXPECT_EQ(IsFastBootActive(), C.Expected);
  if (Script != nullptr) {
    // The query is asked only when the marker and the switch let it decide,
    // always with the word preset to 5.
    const bool Asked = !C.FullBootMarker && (C.CmosByte & 1) != 0;
    EXPECT_EQ(Script->Calls, Asked ? 1u : 0u);
    if (Asked) {
      EXPECT_EQ(Script->LastRequest, FAST_BOOT_QUERY_REQUEST);
    }
  }
  EXPECT_EQ(M->cmos().ExtendedIndex(), C.FullBootMarker ? 0 : EXTENDED_CMOS_FAST_BOOT);
}

INSTANTIATE_TEST_SUITE_P(Cases, FastBootTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FastBootCase> &Info) { return Info.param.Name; });

TEST_F(UiTest, FastBootFollowsTheMarkerWhenItComesAndGoes) {
  M->cmos().SetByte(0x80 | EXTENDED_CMOS_FAST_BOOT, 0x01);
  EXPECT_TRUE(IsFastBootActive());
  EFI_HANDLE Marker = InstallMarker(&gFullBootRequiredProtocolGuid);
  EXPECT_FALSE(IsFastBootActive());
  ASSERT_EQ(Core->UninstallProtocolInterface(Marker, &gFullBootRequiredProtocolGuid, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsFastBootActive());
}

}  // namespace
