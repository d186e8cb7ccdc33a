// Status codes through the PEI services, with and without extended data.
#include "FakePeiServices.h"

#include <Guid/StatusCodeDataTypeId.h>
#include <Library/ReportStatusCodeLib.h>

namespace {

using PeiReportStatusCodeLib = FakePei;

constexpr EFI_STATUS_CODE_VALUE kValue = EFI_COMPUTING_UNIT | 0x00050003;

// The 16 bytes of an EFI_GUID hold no padding, so a byte compare is an exact equality test.
bool SameStatusGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

// The short macro form must fill in what it does not take: instance 0, no caller ID and no
// extended data.
TEST_F(PeiReportStatusCodeLib, PlainCode) {
  EXPECT_EQ(REPORT_STATUS_CODE(EFI_PROGRESS_CODE, kValue), EFI_SUCCESS);
  // A fatal check, because the lines below index the record and must not run on an empty list.
  ASSERT_EQ(StatusCodes.size(), 1u);
  EXPECT_EQ(StatusCodes[0].Type, (EFI_STATUS_CODE_TYPE)EFI_PROGRESS_CODE);
  EXPECT_EQ(StatusCodes[0].Value, kValue);
  EXPECT_EQ(StatusCodes[0].Instance, 0u);
  EXPECT_EQ(StatusCodes[0].CallerId, nullptr);
  EXPECT_FALSE(StatusCodes[0].HasData);
}

TEST_F(PeiReportStatusCodeLib, ExtendedDataFollowsItsHeader) {
  const UINT32 Data[2] = {0x11223344, 0x55667788};
  EXPECT_EQ(REPORT_STATUS_CODE_WITH_EXTENDED_DATA(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kValue, Data, sizeof(Data)),
            EFI_SUCCESS);
  ASSERT_EQ(StatusCodes.size(), 1u);
  // This refers into StatusCodes and is read only before the second report adds another record.
  const auto &Code = StatusCodes[0];
  ASSERT_TRUE(Code.HasData);
  EXPECT_EQ(Code.Header.HeaderSize, sizeof(EFI_STATUS_CODE_DATA));
  EXPECT_EQ(Code.Header.Size, sizeof(Data));
  EXPECT_TRUE(SameStatusGuid(Code.Header.Type, gEfiStatusCodeSpecificDataGuid));
  // The recorded payload must be the 8 bytes of the array alone, without the header in front.
  EXPECT_EQ(Code.Data, std::vector<UINT8>((const UINT8 *)Data, (const UINT8 *)Data + sizeof(Data)));

  EFI_GUID Caller = {9, 9, 9, {9}};
  EFI_GUID Type = {7, 7, 7, {7}};
  UINT8 Max[EFI_STATUS_CODE_DATA_MAX_SIZE] = {};
  // Marks the last byte of the largest accepted payload, so that a copy one byte short would show
  // in the check of back().
  Max[EFI_STATUS_CODE_DATA_MAX_SIZE - 1] = 0xEE;
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, kValue, 3, &Caller, &Type, Max, sizeof(Max)), EFI_SUCCESS);
  ASSERT_EQ(StatusCodes.size(), 2u);
  EXPECT_EQ(StatusCodes[1].Instance, 3u);
  EXPECT_EQ(StatusCodes[1].CallerId, &Caller);
  EXPECT_TRUE(SameStatusGuid(StatusCodes[1].Header.Type, Type));
  ASSERT_EQ(StatusCodes[1].Data.size(), sizeof(Max));
  EXPECT_EQ(StatusCodes[1].Data.back(), 0xEE);
}

// One byte over the limit is unsupported, while a null data pointer is invalid with either a size
// of 4 or 0. The list must stay empty afterwards, which shows that a refused report never reaches
// the service.
TEST_F(PeiReportStatusCodeLib, BadExtendedDataIsRefused) {
  UINT8 TooBig[EFI_STATUS_CODE_DATA_MAX_SIZE + 1] = {};
  EXPECT_EQ(ReportStatusCodeEx(EFI_ERROR_CODE, kValue, 0, nullptr, nullptr, TooBig, sizeof(TooBig)), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatusCodeEx(EFI_ERROR_CODE, kValue, 0, nullptr, nullptr, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReportStatusCodeWithExtendedData(EFI_ERROR_CODE, kValue, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(StatusCodes.empty());
  // Done last, since every later report through this table would find no service.
  Table->ReportStatusCode = nullptr;
  EXPECT_EQ(ReportStatusCode(EFI_PROGRESS_CODE, kValue), EFI_UNSUPPORTED);
}

}  // namespace
