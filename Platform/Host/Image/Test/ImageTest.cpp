// Module images: descriptors, fresh copies per load, entry points.
#include <Image.h>
#include <PeiCore.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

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

  // A descriptor cut inside its last line says less than it did (here a
  // shorter dependency expression): it is no descriptor.
  std::filesystem::remove(Folder / "BadType.module");
  std::filesystem::remove(Folder / "NoGuid.module");
  WriteFile(Folder / "Cut.module",
            "name=Cut\ntype=PEIM\nguid=66272bc4-4edf-426f-bb88-1e7229ec3274\nimage=C.so\ndepex=gPcdPpiGuid");
  Volume = FirmwareVolume::FromFolder(Folder);
  EXPECT_EQ(Volume.FindByName("Cut"), nullptr);
  EXPECT_EQ(Volume.Problems(), std::vector<std::string>{"Cut.module: cut short (its last line has no end)"});
  std::filesystem::remove_all(Folder);
}

// An object that cannot be loaded whole (cut short, empty, missing, no
// object at all) is named with what is wrong, and refused before the loader
// maps it: a segment mapped past the end of a cut file ends the process at
// its first touch.
TEST(Image, DamagedObjectsAreRefusedByNameBeforeTheLoaderMapsThem) {
  auto Folder = TempFolder("qx-damaged");
  const std::filesystem::path Whole = std::filesystem::path(QX_IMAGE_DIR) / "QxTestCounterPeim.so";
  const uintmax_t Size = std::filesystem::file_size(Whole);
  ASSERT_GT(Size, 5000u);
  auto CutTo = [&](uintmax_t Bytes) {
    return [&, Bytes](const std::filesystem::path &File) {
      std::filesystem::copy_file(Whole, File);
      std::filesystem::resize_file(File, Bytes);
    };
  };
  struct Case {
    const char *Name;
    std::function<void(const std::filesystem::path &)> Make;
    std::string Says;
  } Cases[] = {
      {"CutShort", CutTo(5000), "it is cut short at 5000 bytes: a segment runs to byte "},
      // Every segment still whole: only the section table at the end is lost.
      {"LastByteCut", CutTo(Size - 1), "it is cut short at " + std::to_string(Size - 1) + " bytes: its section table"},
      {"Empty", [](const std::filesystem::path &File) { WriteFile(File, ""); }, "it is empty"},
      {"Missing", [](const std::filesystem::path &) {}, "it does not exist"},
      {"Text", [](const std::filesystem::path &File) { WriteFile(File, std::string(100, 'x')); },
       "it is not an object file"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::filesystem::path File = Folder / (std::string(C.Name) + ".so");
    C.Make(File);
    EXPECT_EQ(ImageFileProblem(File).rfind(C.Says, 0), 0u) << ImageFileProblem(File);
    ModuleDescriptor Module;
    Module.Name = C.Name;
    Module.ImagePath = File;
    std::unique_ptr<LoadedImage> Image;
    std::string Error;
    EXPECT_EQ(LoadImage(Module, Image, &Error), EFI_LOAD_ERROR);
    EXPECT_EQ(Image, nullptr);
    EXPECT_EQ(Error.rfind(std::string(C.Name) + ": ", 0), 0u) << Error;
  }
  EXPECT_EQ(ImageFileProblem(Whole), "");
  std::filesystem::remove_all(Folder);
}

// Whatever ends a process that loads images (a kill while they are
// loaded, or the loader's own crash on a cut object), no copy of an image
// stays behind it.
TEST(Image, NoCopyOfAnImageOutlivesItsProcess) {
  auto Folder = TempFolder("qx-outlive");
  std::filesystem::copy_file(std::filesystem::path(QX_IMAGE_DIR) / "QxTestCounterPeim.so", Folder / "Cut.so");
  std::filesystem::resize_file(Folder / "Cut.so", 5000);
  FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  ModuleDescriptor Cut;
  Cut.Name = "Cut";
  Cut.ImagePath = Folder / "Cut.so";
  const std::function<void()> Ends[] = {
      [&] {
        std::unique_ptr<LoadedImage> Image;
        LoadImage(Volume, gQxTestCounterPeimFileGuid, Image);
        raise(SIGKILL);
      },
      [&] {
        std::unique_ptr<LoadedImage> Image;
        LoadImage(Cut, Image);
        raise(SIGKILL);
      },
  };
  auto Copies = [] {
    std::vector<std::string> Names;
    for (const auto &Item : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (Item.path().filename().string().find("qx-image") != std::string::npos) Names.push_back(Item.path());
    return Names;
  };
  for (const auto &End : Ends) {
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      End();
      _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFSIGNALED(Status));
    for (const std::string &Name : Copies())
      EXPECT_EQ(Name.find("qx-image-" + std::to_string(Child) + "-"), std::string::npos) << Name;
  }
  std::filesystem::remove_all(Folder);
}

size_t OpenFiles() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(Image, EveryLoadIsAFreshCopyWithItsOwnGlobals) {
  FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  const size_t FilesBefore = OpenFiles();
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
  // A copy's file goes with it: a program that loads images at every boot keeps no file open for them.
  First.reset();
  Second.reset();
  EXPECT_EQ(OpenFiles(), FilesBefore);
}

}  // namespace
