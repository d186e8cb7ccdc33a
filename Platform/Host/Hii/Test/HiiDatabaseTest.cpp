// The HII database's lifetime in its DXE core: what it installs goes away with
// it, so a later lookup finds nothing (or the next database), never freed memory.
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Host;

namespace {

class HiiDatabaseLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
  }
  void TearDown() override { Core.reset(); }

  VOID *Find(EFI_GUID &Guid) {
    VOID *Interface = nullptr;
    return EFI_ERROR(Core->LocateProtocol(&Guid, nullptr, &Interface)) ? nullptr : Interface;
  }

  std::unique_ptr<DxeCore> Core;
};

TEST_F(HiiDatabaseLifetime, DestroyingItUninstallsItsProtocolsAndANewOneIsFound) {
  auto Hii = std::make_unique<HiiDatabase>(*Core);
  EFI_HANDLE Handle = Hii->Handle(), BrowserHandle = Hii->BrowserHandle();
  EXPECT_EQ(Find(gEfiHiiDatabaseProtocolGuid), Hii->Database());
  EXPECT_EQ(Find(gEfiFormBrowser2ProtocolGuid), Hii->Browser());
  Hii.reset();

  for (EFI_GUID *Guid : {&gEfiHiiDatabaseProtocolGuid, &gEfiHiiStringProtocolGuid, &gEfiHiiConfigRoutingProtocolGuid,
                         &gEfiFormBrowser2ProtocolGuid})
    EXPECT_EQ(Find(*Guid), nullptr) << FormatGuid(*Guid);
  // Their handles held nothing else and are gone with them.
  EXPECT_FALSE(Core->IsHandle(Handle));
  EXPECT_FALSE(Core->IsHandle(BrowserHandle));

  // The next database of the same core is the one found, and it works.
  Hii = std::make_unique<HiiDatabase>(*Core);
  EXPECT_EQ(Find(gEfiHiiDatabaseProtocolGuid), Hii->Database());
  EXPECT_EQ(Find(gEfiHiiStringProtocolGuid), Hii->Strings());
  EXPECT_EQ(Find(gEfiHiiConfigRoutingProtocolGuid), Hii->Routing());
  EXPECT_EQ(Find(gEfiFormBrowser2ProtocolGuid), Hii->Browser());
  EXPECT_TRUE(Hii->PackageLists().empty());
}

// A browser that took the stand-in's place stays installed when the database goes.
TEST_F(HiiDatabaseLifetime, ABrowserThatTookOverKeepsItsProtocol) {
  auto Hii = std::make_unique<HiiDatabase>(*Core);
  ASSERT_EQ(Core->UninstallProtocolInterface(Hii->BrowserHandle(), &gEfiFormBrowser2ProtocolGuid, Hii->Browser()),
            EFI_SUCCESS);
  EFI_FORM_BROWSER2_PROTOCOL Own{};
  EFI_HANDLE OwnHandle = nullptr;
  ASSERT_EQ(Core->InstallProtocolInterface(&OwnHandle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE, &Own),
            EFI_SUCCESS);
  Hii.reset();
  EXPECT_EQ(Find(gEfiFormBrowser2ProtocolGuid), &Own);
  EXPECT_EQ(Find(gEfiHiiDatabaseProtocolGuid), nullptr);
  EXPECT_EQ(Core->UninstallProtocolInterface(OwnHandle, &gEfiFormBrowser2ProtocolGuid, &Own), EFI_SUCCESS);
}

}  // namespace
