// The SMM requests and dialog builders of the setup support routines.
#include "ConfigPagesFixture.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/UiSetupSupport.h>

#include <cstring>

// A query takes a region descriptor for the length of one exchange. Equal addresses for both sends
// show that the first one gave its descriptor back, and the later steps take the free descriptors
// until none is left.
TEST_F(ConfigPagesTest, TwoRequestsInARowReuseTheSameRegionDescriptor) {
  InstallSmmCommunication();
  SmmHandler = [&](const EFI_GUID &Guid, std::vector<uint8_t> &Payload) {
    // The handler answers a two-byte payload under the platform query GUID. Byte 1 of the payload
    // comes back to the caller as Query.Value.
    if (!CompareGuid(&Guid, &gPlatformQuerySmmCommGuid) || Payload.size() != 2) return false;
    Payload[1] = 5;
    return true;
  };
  PLATFORM_QUERY_MESSAGE Query = {1, 0};
  EXPECT_TRUE(SendPlatformQuery(&Query));
  EXPECT_EQ(Query.Value, 5);
  Query = {0, 0};
  EXPECT_TRUE(SendPlatformQuery(&Query));
  ASSERT_EQ(SmmBuffers.size(), 2u);
  EXPECT_EQ(SmmBuffers[0], SmmBuffers[1]);
  // The descriptors follow the table header directly, so stepping one header past the table
  // reaches descriptor 0.
  auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(RegionTable) + 1);
  EXPECT_EQ(SmmBuffers[0], uintptr_t(D[1].PhysicalStart));  // descriptor 0 is never used
  for (int I = 1; I < 4; I++) EXPECT_EQ(D[I].Type, UINT32(EfiConventionalMemory));
  VOID *Buffer = nullptr;
  EXPECT_EQ(AllocateCommRegionBuffer(&Buffer, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocateCommRegionBuffer(&Buffer, 4097), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CommunicateAndReleaseRegion(Buffer, nullptr), EFI_INVALID_PARAMETER);
  // Three taken, the fourth request finds none.
  for (int I = 0; I < 3; I++) EXPECT_EQ(AllocateCommRegionBuffer(&Buffer, 16), EFI_SUCCESS);
  EXPECT_EQ(AllocateCommRegionBuffer(&Buffer, 16), EFI_OUT_OF_RESOURCES);
  // An unanswered query says so and leaves the caller's bytes.
  UINTN Size = 0;
  // Gives a region back so that the query below fails for want of an answer, not for want of a
  // buffer.
  CommunicateAndReleaseRegion(Buffer, &Size);
  SmmHandler = nullptr;
  Query = {1, 0};
  EXPECT_FALSE(SendPlatformQuery(&Query));
  EXPECT_EQ(Query.Value, 0);
}

TEST_F(ConfigPagesTest, AFactoryWriteThatNobodyAnswersStaysInvalidParameter) {
  InstallSmmCommunication();
  CHAR16 Text[] = u"8ZZ7AV";
  FACTORY_DATA_REQUEST Request = {};
  Request.Type = FACTORY_DATA_WRITE_BUILD_ID;
  Request.Data = Text;
  // No SmmHandler is set in this test, so the message is recorded but nobody answers it.
  EXPECT_EQ(SendFactoryDataWrite(&Request), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Request.Data, Text);
  ASSERT_EQ(SmmMessages.size(), 1u);
  EXPECT_EQ(SmmMessages[0].size(), 24u);
  EXPECT_EQ(SmmMessages[0][0], 2);
  EXPECT_EQ(SmmStrings[0], u"8ZZ7AV");
}

TEST_F(ConfigPagesTest, EditTextFieldSplitsLongValuesAndClearsOnASingleSpace) {
  InstallDialogService();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // 250 characters, no terminator inside the field.
  std::vector<CHAR16> Field(250);
  // The field is full to its last character, so the code that shows it has to stop at the length
  // it was given.
  for (size_t I = 0; I < Field.size(); I++) Field[I] = CHAR16(u'a' + I % 26);
  InputAnswer = u"";
  ASSERT_EQ(EditTextField(Field.data(), 250, u"Feature Byte", FALSE), EFI_SUCCESS);
  ASSERT_EQ(Dialogs.size(), 1u);
  const DialogRecord &R = Dialogs[0];
  ASSERT_EQ(R.Lines.size(), 8u);
  EXPECT_EQ(R.Lines[0], u"Feature Byte");
  EXPECT_EQ(R.Lines[2], u"Current Setting:");
  // Each of the three lines starts with a space: 84 + 83 + 83 characters of the value make up the
  // 250.
  EXPECT_EQ(R.Lines[3].size(), 85u);
  EXPECT_EQ(R.Lines[4].size(), 84u);
  EXPECT_EQ(R.Lines[5].size(), 84u);
  for (int I = 3; I <= 5; I++) EXPECT_EQ(R.Lines[I][0], u' ');
  EXPECT_EQ(R.Lines[7], u"");  // no clear note
  // One of the 250 characters is kept for the terminator.
  EXPECT_EQ(R.MaxLength, 249);
  EXPECT_EQ(Field[0], u'a');  // an empty answer keeps the field
  // A single space clears the whole field, unlike the empty answer above, which keeps it.
  InputAnswer = u" ";
  ASSERT_EQ(EditTextField(Field.data(), 250, u"Feature Byte", TRUE), EFI_SUCCESS);
  for (CHAR16 C : Field) ASSERT_EQ(C, 0);
  EXPECT_EQ(Dialogs[1].Lines.back(), u"Press the space key followed by the enter key to clear current setting");
  EXPECT_EQ(Dialogs[1].Grayed.back(), 1);
  EXPECT_EQ(EditTextField(Field.data(), 250, nullptr, TRUE), EFI_BAD_BUFFER_SIZE);
}

TEST_F(ConfigPagesTest, ShowSetupMessageNeedsALineAndEveryString) {
  InstallDialogService();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(ShowSetupMessage(0x312, FALSE, 0, 0x312, 0), EFI_INVALID_PARAMETER);
  // One line is announced here and its string id does not exist, so no dialog may appear.
  EXPECT_EQ(ShowSetupMessage(0x312, FALSE, 0, 0x312, 1, UINTN(0x7FFF)), EFI_NOT_FOUND);
  EXPECT_TRUE(Dialogs.empty());
  // The 9 shows that the output is set to 0 even when the call reports not found.
  UINT8 Smc = 9;
  EXPECT_EQ(ReadSmcInProgress(&Smc), EFI_NOT_FOUND);
  EXPECT_EQ(Smc, 0);
}
