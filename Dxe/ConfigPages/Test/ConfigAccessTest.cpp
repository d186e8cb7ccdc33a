// ExtractConfig, RouteConfig and the callback dispatch.
#include "ConfigPagesFixture.h"

#include <Guid/FactoryData.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// Offset and width are printed in lower-case hex without a prefix, so Element(19, 1) gives
// "&OFFSET=13&WIDTH=1". The text is plain ASCII, so widening it char by char yields valid UTF-16.
std::u16string Element(size_t Offset, size_t Width) {
  char Text[64];
  // The longest text is 8 + 16 + 7 + 16 = 47 characters with 64-bit sizes, so it fits the 64 bytes
  // with its terminator.
  std::snprintf(Text, sizeof(Text), "&OFFSET=%zx&WIDTH=%zx", Offset, Width);
  std::string N(Text);
  return std::u16string(N.begin(), N.end());
}

// gCalls is both the number of handler calls so far and the next free slot in gOrder, so the
// handlers leave behind the order in which they ran.
int gOrder[8];
int gCalls;
EFI_STATUS EFIAPI First(SETUP_CALLBACK_ARGS *) { gOrder[gCalls++] = 1; return EFI_SUCCESS; }
// Fails for question 0x7777 while First succeeds, so the status that Callback returns shows which
// of the two handlers it came from.
EFI_STATUS EFIAPI Second(SETUP_CALLBACK_ARGS *Args) {
  gOrder[gCalls++] = 2;
  return Args->QuestionId == 0x7777 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

TEST_F(ConfigPagesTest, ExtractConfigReadsOnlyTheFormSetsStores) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // The same byte at all 15 offsets means the expected value does not depend on the offset the
  // request picks. The variable is stored after the entry ran, so ExtractConfig has to read it
  // when called.
  PutVariable(u"QX_SecurityOptions", gSetupOptionsVariableGuid, std::vector<uint8_t>(15, 0x5A));
  PutVariable(u"SecretThing", gSetupOptionsVariableGuid, {1, 2, 3});
  EFI_HII_CONFIG_ACCESS_PROTOCOL &A = mSetupFormsets[0].ConfigAccess;
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(A.ExtractConfig(&A, nullptr, &Progress, &Results), EFI_NOT_FOUND);
  // Offset 11 is printed as "b" and lies inside the 15-byte variable. The result must repeat the
  // element in that form, followed by its value.
  std::u16string Request = ConfigHdr(gSetupOptionsVariableGuid, u"QX_SecurityOptions") + Element(11, 1);
  ASSERT_EQ(A.ExtractConfig(&A, (EFI_STRING)Request.c_str(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_NE(std::u16string(Results).find(u"&OFFSET=b&WIDTH=1&VALUE=5a"), std::u16string::npos);
  // The result string is a pool allocation that passes to the caller.
  FreePool(Results);
  // A variable no form set declares, or a declared name under another GUID, is not read.
  for (auto [Guid, Name] : {std::pair{&gSetupOptionsVariableGuid, u"SecretThing"},
                            std::pair{&gFactoryDataVariableGuid, u"QX_SecurityOptions"}}) {
    // SecretThing does exist in the variable store, so its EFI_NOT_FOUND comes from the missing
    // declaration and not from a missing variable.
    std::u16string Other = ConfigHdr(*Guid, Name) + Element(0, 1);
    // Results still holds the pointer freed above or left by the last round. Clearing it lets the
    // check below prove that a refused request hands out no string.
    Results = nullptr;
    EXPECT_EQ(A.ExtractConfig(&A, (EFI_STRING)Other.c_str(), &Progress, &Results), EFI_NOT_FOUND);
    EXPECT_EQ(Results, nullptr);
  }
}

// "GUID=" takes 5 characters and the GUID 32 hex digits, which puts the '&' at index 37 and the
// first digit of the name at 43. The name is spelled with four hex digits per character, so its
// digits have to come in whole groups of four.
TEST_F(ConfigPagesTest, ConfigHdrShapesOtherThanGuidAndNameAreRefused) {
  EFI_GUID Guid;
  CHAR16 *Name = nullptr;
  const char16_t *Bad[] = {
      u"GUID=0123",                                                                    // too short
      u"GUID=ce9e3bfbba4a3349b49db4d67d892351XNAME=0041",                               // no '&' at 37
      u"GUID=ce9e3bfbba4a3349b49db4d67d89235g&NAME=0041",                               // not hex
      u"GUID=ce9e3bfbba4a3349b49db4d67d892351&NAME=004",                                // name cut
      u"GUID=ce9e3bfbba4a3349b49db4d67d892351&NAME=00zz&PATH=00",                       // name not hex
  };
  for (const char16_t *Config : Bad) EXPECT_EQ(ParseConfigHdr(Config, &Guid, &Name), EFI_INVALID_PARAMETER);
  // The digits 0041 and 0042 are the characters 'A' and 'B', and the name ends at the '&' before
  // PATH. On success the name is a pool string that the caller frees.
  ASSERT_EQ(ParseConfigHdr(u"GUID=ce9e3bfbba4a3349b49db4d67d892351&NAME=00410042&PATH=00", &Guid, &Name),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"AB");
  EXPECT_TRUE(CompareGuid(&Guid, &gSetupOptionsVariableGuid));
  FreePool(Name);
}

TEST_F(ConfigPagesTest, RouteConfigWritesChangesOnlyToDeclaredStores) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // Two bytes under attributes 7 give the later checks a size and an attribute value that a
  // one-byte change must leave alone.
  PutVariable(u"QX_SetupLanguage", gSetupOptionsVariableGuid, {0, 0}, 7);
  PutVariable(u"FactoryConfigFlags", gFactoryDataVariableGuid, std::vector<uint8_t>(24, 0), 7);
  PutVariable(u"SecretThing", gSetupOptionsVariableGuid, {1, 2, 3});
  // ConfigHdr builds its PATH from form set 0, while the calls here go through form set 1. They
  // still succeed, so a store is found by GUID and name, whichever instance is asked.
  EFI_HII_CONFIG_ACCESS_PROTOCOL &A = mSetupFormsets[1].ConfigAccess;
  EFI_STRING Progress = nullptr;
  // VariableWrites scans the whole trace, so earlier events are dropped to make the count cover
  // just the RouteConfig call.
  M->trace().Clear();
  // Unchanged data: nothing written.
  std::u16string Same = ConfigHdr(gSetupOptionsVariableGuid, u"QX_SetupLanguage") + Element(0, 2) + u"&VALUE=0000";
  EXPECT_EQ(A.RouteConfig(&A, (EFI_STRING)Same.c_str(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(VariableWrites(u"QX_SetupLanguage"), 0u);
  // Changed: written under its old attributes and size.
  std::u16string Change = ConfigHdr(gSetupOptionsVariableGuid, u"QX_SetupLanguage") + Element(0, 1) + u"&VALUE=03";
  // One byte at offset 0 is replaced in a two-byte variable. The expected {3, 0} shows that the
  // second byte and the size survive.
  EXPECT_EQ(A.RouteConfig(&A, (EFI_STRING)Change.c_str(), &Progress), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(Variable(u"QX_SetupLanguage", gSetupOptionsVariableGuid, &Attributes), (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(Attributes, 7u);
  // FactoryConfigFlags: accepted and ignored.
  std::u16string Flags = ConfigHdr(gFactoryDataVariableGuid, u"FactoryConfigFlags") + Element(19, 1) + u"&VALUE=01";
  // Offset 19 is inside the 24 bytes, so success with an unchanged variable means the write was
  // dropped, not that it missed the data.
  EXPECT_EQ(A.RouteConfig(&A, (EFI_STRING)Flags.c_str(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"FactoryConfigFlags", gFactoryDataVariableGuid), std::vector<uint8_t>(24, 0));
  // A variable no form set declares is never rewritten.
  std::u16string Secret = ConfigHdr(gSetupOptionsVariableGuid, u"SecretThing") + Element(0, 1) + u"&VALUE=ff";
  EXPECT_EQ(A.RouteConfig(&A, (EFI_STRING)Secret.c_str(), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Variable(u"SecretThing", gSetupOptionsVariableGuid), (std::vector<uint8_t>{1, 2, 3}));
}

// RouteConfig merges the change into the current 500 bytes and sends the resulting string through
// Communicate. After a good reply it reloads the browser's copy of TpmOptions from the variable.
TEST_F(ConfigPagesTest, RoutingFactoryConfigGoesThroughTheSmmWriteThenRefreshesTpmOptions) {
  InstallSmmCommunication();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  std::vector<uint8_t> Feature(500, 0);
  // Bytes 0 and 1 now hold the UTF-16 character 'A'. The change below puts 0x0042 at offset 2,
  // stored low byte first as 42 00, so the merged string reads "AB".
  Feature[0] = 'A';
  PutVariable(u"FactoryConfig", gFactoryDataVariableGuid, Feature);
  PutVariable(u"TpmOptions", gSetupOptionsVariableGuid, {4, 3, 2, 1});
  // The browser copy starts out different from the variable, so finding {4, 3, 2, 1} in it at the
  // end proves that a refresh took place.
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"TpmOptions", {0, 0, 0, 0});
  SmmHandler = [](const EFI_GUID &Guid, std::vector<uint8_t> &Payload) {
    if (!CompareGuid(&Guid, &gFactoryDataSmmCommGuid)) return false;
    UINT64 Ok = 0;
    // Bytes 16 to 23 of the payload carry the reply status, and zero reports success.
    // FakeCommunicate copies the changed payload back to the sender.
    std::memcpy(Payload.data() + 16, &Ok, 8);
    return true;
  };
  EFI_HII_CONFIG_ACCESS_PROTOCOL &A = mSetupFormsets[3].ConfigAccess;
  EFI_STRING Progress = nullptr;
  std::u16string Change = ConfigHdr(gFactoryDataVariableGuid, u"FactoryConfig") + Element(2, 2) + u"&VALUE=0042";
  ASSERT_EQ(A.RouteConfig(&A, (EFI_STRING)Change.c_str(), &Progress), EFI_SUCCESS);
  // FakeCommunicate records a message before it looks for a handler, so a count of one also shows
  // that the entry had sent none.
  ASSERT_EQ(SmmMessages.size(), 1u);
  EXPECT_EQ(SmmMessages[0][0], FACTORY_DATA_WRITE_FACTORY_CONFIG);
  EXPECT_EQ(SmmStrings[0], u"AB");
  EXPECT_EQ(Variable(u"FactoryConfig", gFactoryDataVariableGuid), Feature);  // the SMM side keeps it
  EXPECT_EQ(*Hii->BrowserStore(gSetupOptionsVariableGuid, u"TpmOptions"), (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST_F(ConfigPagesTest, CallbacksRegisterTheTableOnceAndRunEveryHandlerTheDispatcherGives) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EFI_HII_CONFIG_ACCESS_PROTOCOL &A = mSetupFormsets[0].ConfigAccess;
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  // No dispatcher: the locate error, nothing run.
  EXPECT_EQ(A.Callback(&A, 2, 0x7777, 0, nullptr, &Request), EFI_NOT_FOUND);
  InstallDispatcher();
  // The handlers go straight into the map because the failed first callback has used up the single
  // registration attempt. A multimap keeps equal keys in insertion order, so First is handed out
  // before Second.
  Handlers.emplace(0x7777, First);
  Handlers.emplace(0x7777, Second);
  // FakeGetHandler returns First with EFI_VOLUME_FULL, which makes Callback ask again, then Second
  // with EFI_SUCCESS. Both run, and the EFI_SUCCESS from First is replaced by the error from
  // Second.
  EXPECT_EQ(A.Callback(&A, 2, 0x7777, 0, nullptr, &Request), EFI_DEVICE_ERROR);  // the last handler's status
  EXPECT_EQ(gCalls, 2);
  EXPECT_EQ(gOrder[0], 1);
  EXPECT_EQ(gOrder[1], 2);
  EXPECT_TRUE(Registered.empty());  // the first callback found no dispatcher: never again
  EXPECT_EQ(A.Callback(&A, 2, 0x1234, 0, nullptr, &Request), EFI_SUCCESS);  // no handler
  // Text mode: nothing runs.
  PutVariable(u"QX_IsTextModeUefiDriver", gSetupOptionsVariableGuid, {1}, 6);
  // The variable is stored after earlier callbacks have run, so the text-mode check happens on
  // each call. The unchanged gCalls below confirms that no handler was reached.
  EXPECT_EQ(A.Callback(&A, 2, 0x7777, 0, nullptr, &Request), EFI_UNSUPPORTED);
  EXPECT_EQ(gCalls, 2);
}

TEST_F(ConfigPagesTest, TheFirstCallbackRegistersTheTwentyFiveHandlersInTableOrder) {
  InstallDispatcher();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EFI_HII_CONFIG_ACCESS_PROTOCOL &A = mSetupFormsets[0].ConfigAccess;
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  // Question 0x1234 has no handler, so this triggers the registration without running one. The
  // second call would double the list to 50 ids if registration were repeated.
  A.Callback(&A, 2, 0x1234, 0, nullptr, &Request);
  A.Callback(&A, 2, 0x1234, 0, nullptr, &Request);
  // The order matters beyond this test: SaveCustomDefaultsCopiesEveryDeclaredStoreOnce takes entry
  // 2 of the table as the handler of 0x1003.
  std::vector<uint64_t> Want = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x201C, 0x201D, 0x1006, 0x1007,
                                0x2000, 0x2005, 0x2027, 0x2028, 0x2015, 0x2014, 0x3001, 0xF001, 0x3002,
                                0x1008, 0x1009, 0x100A, 0x100B, 0x100C, 0x100D, 0x100E};
  EXPECT_EQ(Registered, Want);
  // Every handler refuses a question that is not its own and a NULL record.
  SETUP_CALLBACK_ARGS Foreign = {};
  // 0x4242 is not among the registered ids. The handlers are called directly from the table, so
  // the refusal is their own and not the dispatcher's.
  Foreign.QuestionId = 0x4242;
  for (size_t I = 0; I < mQuestionHandlerCount; I++) {
    EXPECT_EQ(mQuestionHandlerTable[I].Handler(&Foreign), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mQuestionHandlerTable[I].Handler(nullptr), EFI_INVALID_PARAMETER);
  }
}
