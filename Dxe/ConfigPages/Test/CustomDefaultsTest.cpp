// Save Custom Defaults over every form set of the database.
#include "ConfigPagesFixture.h"

#include "IfrBuilder.h"
#include "QuestionHandlers.h"

#include <Guid/FactoryData.h>
#include <Library/HiiLib.h>
#include <Services/SetupFormStandIns.h>

namespace {

constexpr EFI_GUID kOtherFormset = {0x1c2d3e4f, 0x5a6b, 0x4c7d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};
constexpr EFI_GUID kOtherStoreGuid = {0x2d3e4f5a, 0x6b7c, 0x4d8e, {0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06}};

// A form package list ("UINT32 length + packages") of one form set with these stores.
std::vector<uint8_t> FormsetBlob(const std::vector<std::tuple<EFI_GUID, uint16_t, std::string>> &Stores) {
  qx::ifr::FormPackageBuilder b;
  b.BeginFormSet(kOtherFormset, 2, 0);
  EFI_VARSTORE_ID Id = 1;
  for (auto &[Guid, Size, Name] : Stores) b.VarStore(Guid, Id++, Size, Name);
  b.BeginForm(1, 2);
  b.End();
  b.End();
  return b.Blob();
}

}  // namespace

TEST_F(ConfigPagesTest, SaveCustomDefaultsCopiesEveryDeclaredStoreOnce) {
  Host::SetupDefaultsScript &Defaults = Host::InstallSetupDefaults(*Core);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // Another driver's form set: QX_BootOptions again (same GUID: one copy, the
  // first size), the same name under another GUID, and a store of size 6 over
  // a larger value.
  std::vector<uint8_t> Blob = FormsetBlob({{gSetupOptionsVariableGuid, 9, "QX_BootOptions"},
                                           {kOtherStoreGuid, 4, "QX_BootOptions"},
                                           {kOtherStoreGuid, 6, "Wide"}});
  ASSERT_NE(HiiAddPackages(&kOtherFormset, nullptr, Blob.data(), nullptr), nullptr);
  Hii->SetBrowserStore(gSetupOptionsVariableGuid, u"QX_BootOptions", {1, 2, 3, 4, 5, 6});
  Hii->SetBrowserStore(kOtherStoreGuid, u"QX_BootOptions", {7, 7, 7, 7});
  Hii->SetBrowserStore(kOtherStoreGuid, u"Wide", {1, 1, 1, 1, 1, 1});
  PutVariable(u"Wide", kOtherStoreGuid, {1, 1, 1, 1, 1, 1, 9, 9, 9});
  SETUP_CALLBACK_ARGS A = {};
  A.QuestionId = 0x1003;
  M->trace().Clear();
  ASSERT_EQ(mQuestionHandlerTable[2].Handler(&A), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(Variable(u"QX_BootOptions_CUSTOM_BS", gSetupOptionsVariableGuid, &Attributes),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Attributes, 2u);
  EXPECT_EQ(VariableWrites(u"QX_BootOptions_CUSTOM_BS"), 2u);  // one per GUID
  EXPECT_EQ(Variable(u"QX_BootOptions_CUSTOM_BS", kOtherStoreGuid), (std::vector<uint8_t>{7, 7, 7, 7}));
  EXPECT_EQ(Variable(u"Wide_CUSTOM_BS", kOtherStoreGuid), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));
  // Stores the browser does not hold get no copy.
  EXPECT_TRUE(Variable(u"QX_MUD_CUSTOM_BS", gFactoryDataVariableGuid).empty());
  ASSERT_EQ(Defaults.Calls.size(), 1u);
  EXPECT_EQ(Defaults.Calls[0], (std::pair<std::string, uint32_t>{"SaveCustomDefaults", 4}));
}

TEST_F(ConfigPagesTest, TheFormWalkStopsAtShortOrOverlongOpcodes) {
  // FORM_SET (length 2 here) then a VARSTORE whose length runs past the data,
  // then one of length 0 or 1.
  std::vector<uint8_t> Opcodes = {0x0E, 0x02, 0x24, 0x7F, 0, 0};
  size_t Seen = 0;
  auto Count = [](CONST EFI_GUID *, UINT16, UINT16, CONST CHAR8 *, UINTN, VOID *C) -> BOOLEAN {
    ++*static_cast<size_t *>(C);
    return TRUE;
  };
  WalkVarStores(Opcodes.data(), Opcodes.size(), Count, &Seen);
  EXPECT_EQ(Seen, 0u);
  for (uint8_t Length : {0, 1}) {
    std::vector<uint8_t> Short = {0x0E, 0x02, 0x24, Length};
    WalkVarStores(Short.data(), Short.size(), Count, &Seen);
  }
  EXPECT_EQ(Seen, 0u);
  // A package whose length runs past its list is not walked.
  std::vector<uint8_t> Packages = {0xFF, 0x00, 0x00, 0x02, 0x0E, 0x02};
  UINTN Size = 99;
  EXPECT_EQ(FindFormSetOpcodes(Packages.data(), Packages.size(), &Size), nullptr);
  EXPECT_EQ(Size, 0u);
}
