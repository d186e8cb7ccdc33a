// Module images: descriptors, fresh copies per load, entry points.
#include <Image.h>
#include <PeiCore.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace Host;

namespace {

std::filesystem::path TempFolder(const char *Name) {
  auto Folder = std::filesystem::temp_directory_path() / (std::string(Name) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  return Folder;
}

void WriteFile(const std::filesystem::path &File, const std::string &Text) { std::ofstream(File) << Text; }

TEST(Image, GuidTextRoundTrips) {
  auto Guid = ParseGuid("1115e819-e394-46db-bde2-31898ed08d73");
  ASSERT_TRUE(Guid.has_value());
  EXPECT_TRUE(SameGuid(*Guid, gQxTestCounterPeimFileGuid));
  EXPECT_EQ(FormatGuid(*Guid), "1115E819-E394-46DB-BDE2-31898ED08D73");
  for (const char *Bad : {"", "1115e819-e394-46db-bde2-31898ed08d7", "1115e819xe394-46db-bde2-31898ed08d73",
                          "1115e819-e394-46db-bde2-31898ed08dzz"}) {
    EXPECT_FALSE(ParseGuid(Bad).has_value()) << Bad;
  }
}

TEST(Image, VolumeIsTheDescriptorsOfAFolder) {
  FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  const ModuleDescriptor *Counter = Built.Find(gQxTestCounterPeimFileGuid);
  ASSERT_NE(Counter, nullptr);
  EXPECT_EQ(Counter->Name, "QxTestCounterPeim");
  EXPECT_EQ(Counter->Type, ImageType::Peim);
  EXPECT_EQ(Counter->Entry, "CounterPeimEntry");
  EXPECT_EQ(Built.FindByName("QxTestNotifyPeim"), Built.Find(gQxTestNotifyPeimFileGuid));

  auto Folder = TempFolder("qx-volume");
  WriteFile(Folder / "Good.module",
            "name=Good\ntype=DXE_DRIVER\nguid=66272bc4-4edf-426f-bb88-1e7229ec3273\nentry=E\nimage=Good.so\n");
  WriteFile(Folder / "BadType.module", "name=B\ntype=SEC\nguid=66272bc4-4edf-426f-bb88-1e7229ec3273\nimage=B.so\n");
  WriteFile(Folder / "NoGuid.module", "name=N\ntype=PEIM\nimage=N.so\n");
  WriteFile(Folder / "notes.txt", "name=X\n");
  FirmwareVolume Volume = FirmwareVolume::FromFolder(Folder);
  ASSERT_EQ(Volume.Modules().size(), 1u);
  EXPECT_EQ(Volume.Modules()[0].Type, ImageType::DxeDriver);
  EXPECT_EQ(Volume.Modules()[0].ImagePath, Folder / "Good.so");
  EXPECT_EQ(Volume.Problems().size(), 2u);

  std::unique_ptr<LoadedImage> Image;
  std::string Error;
  // The descriptor is there but its object is not.
  EXPECT_EQ(LoadImage(Volume, gQxTestNotifyPeimFileGuid, Image, &Error), EFI_LOAD_ERROR);
  EXPECT_FALSE(Error.empty());
  EXPECT_EQ(LoadImage(Volume, gQxTestCounterPeimFileGuid, Image), EFI_NOT_FOUND);
  // An object that is not an image.
  WriteFile(Folder / "Good.so", "not an elf file");
  EXPECT_EQ(LoadImage(Volume, gQxTestNotifyPeimFileGuid, Image), EFI_LOAD_ERROR);
  EXPECT_EQ(Image, nullptr);
  EXPECT_TRUE(FirmwareVolume::FromFolder(Folder / "missing").Modules().empty());
  std::filesystem::remove_all(Folder);
}

TEST(Image, EveryLoadIsAFreshCopyWithItsOwnGlobals) {
  FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  std::unique_ptr<LoadedImage> First, Second;
  ASSERT_EQ(LoadImage(Volume, gQxTestCounterPeimFileGuid, First), EFI_SUCCESS);
  ASSERT_EQ(LoadImage(Volume, gQxTestCounterPeimFileGuid, Second), EFI_SUCCESS);
  EXPECT_NE(First->EntryPoint(), Second->EntryPoint());

  PeiCore Core;
  auto RunCopy = [&](LoadedImage &Image) {
    return Core.RunPeim({Image.Descriptor().Name, Image.Descriptor().FileGuid,
                         Image.EntryAs<EFI_PEIM_ENTRY_POINT2>()});
  };
  ASSERT_EQ(RunCopy(*First), EFI_SUCCESS);
  ASSERT_EQ(RunCopy(*Second), EFI_SUCCESS);
  ASSERT_EQ(RunCopy(*First), EFI_SUCCESS);

  VOID *Ppi = nullptr;
  ASSERT_EQ(Core.LocatePpi(&gQxTestCounterPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(static_cast<QX_TEST_COUNTER_PPI *>(Ppi)->GetCount(), 2u);  // the first copy ran twice
  ASSERT_EQ(Core.LocatePpi(&gQxTestCounterPpiGuid, 1, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(static_cast<QX_TEST_COUNTER_PPI *>(Ppi)->GetCount(), 1u);  // the second has its own count
  EXPECT_EQ(Core.LocatePpi(&gQxTestCounterPpiGuid, 2, nullptr, &Ppi), EFI_NOT_FOUND);
}

}  // namespace
