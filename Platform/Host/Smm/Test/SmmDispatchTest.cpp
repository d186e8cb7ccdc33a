// The SMM core's dispatcher: SMM drivers in rounds by their dependency
// expressions, over the SMM and the UEFI protocol databases.
#include <DxeCore.h>
#include <Image.h>
#include <QxTestDxeFixtures.h>
#include <SmmCore.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Host;

namespace {

class SmmDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Dxe = std::make_unique<DxeCore>();
    Smm = &SmmCore::Create();
    // SMM Base2 in DXE: the SMM entry glue finds the SMST through it.
    Smm->PublishToDxe(
        [&](const EFI_GUID &Guid, void *Interface) {
          EFI_HANDLE Handle = nullptr;
          Dxe->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
        },
        [&](const EFI_GUID &Guid, void *Table) { Dxe->InstallConfigurationTable(&Guid, Table); });
  }
  void TearDown() override {
    SmmCore::Destroy();
    Images.clear();
    Dxe.reset();
  }

  // Adds a fixture SMM driver under Name; its start is logged with its status.
  void AddFixture(const EFI_GUID &FileGuid, const std::string &Name) {
    const ModuleDescriptor *Module = Built.Find(FileGuid);
    ASSERT_NE(Module, nullptr) << "the fixture images are built before this test";
    ModuleDescriptor Copy = *Module;
    Smm->AddDriver(Name, FileGuid, Module->Dependencies, [this, Copy, Name] {
      Images.emplace_back();
      EFI_STATUS Status = LoadImage(Copy, Images.back());
      if (!EFI_ERROR(Status)) {
        auto Entry = Images.back()->EntryAs<EFI_IMAGE_ENTRY_POINT>();
        Status = Smm->RunDriverEntry([&] { return Entry(Dxe->ImageHandle(), Dxe->SystemTable()); });
      }
      Log += Name + (Status == EFI_SUCCESS ? "=ok " : "=failed ");
      return Status;
    });
  }
  Depex::Installed InDxe() {
    return [this](const EFI_GUID &Guid) { return Dxe->ProtocolInstalled(Guid); };
  }

  FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  std::unique_ptr<DxeCore> Dxe;
  SmmCore *Smm = nullptr;
  std::vector<std::unique_ptr<LoadedImage>> Images;
  std::string Log;
};

TEST_F(SmmDispatch, CrossedDependenciesRunInDependencyOrderWhateverTheNames) {
  // Added consumer first, as a volume sorted by either pair of names would
  // have the consumer first in one of them.
  AddFixture(gQxTestDepexASmmFileGuid, "QxTestDepexASmm");
  AddFixture(gQxTestDepexZSmmFileGuid, "QxTestDepexZSmm");
  EXPECT_EQ(Smm->DispatchDrivers(InDxe()), 2u);
  EXPECT_EQ(Log, "QxTestDepexZSmm=ok QxTestDepexASmm=ok ");
  EXPECT_EQ(Smm->DispatchDrivers(InDxe()), 0u);
  EXPECT_TRUE(Smm->NeverDispatched(InDxe()).empty());
}

TEST_F(SmmDispatch, ExpressionsMayNameProtocolsOfBothDatabases) {
  AddFixture(gQxTestDepexZSmmFileGuid, "SmmProducer");
  bool Ran = false;
  Smm->AddDriver("NeedsBoth", EFI_GUID{0x1234}, *Depex::Parse("gQxTestDepexSmmProtocolGuid AND gQxTestDxeProtocolGuid"),
                 [&] {
                   Ran = true;
                   return EFI_SUCCESS;
                 });
  EXPECT_EQ(Smm->DispatchDrivers(InDxe()), 1u);
  EXPECT_FALSE(Ran);
  auto Left = Smm->NeverDispatched(InDxe());
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].Name, "NeedsBoth");
  EXPECT_EQ(Left[0].Unmet, "gQxTestDxeProtocolGuid");

  // The DXE protocol arrives: the next dispatch (after a DXE round) starts it.
  static QX_TEST_DXE_PROTOCOL Protocol = {QX_TEST_DXE_SIGNATURE};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dxe->InstallProtocolInterface(&Handle, &gQxTestDxeProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol),
            EFI_SUCCESS);
  // Without a view of the UEFI database the DXE half never holds.
  EXPECT_EQ(Smm->DispatchDrivers(), 0u);
  EXPECT_EQ(Smm->DispatchDrivers(InDxe()), 1u);
  EXPECT_TRUE(Ran);
}

}  // namespace
