// Module images: descriptors, fresh copies per load, entry points.
#include <Image.h>
#include <PeiCore.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <csignal>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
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

std::string ReadFile(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

using Segments = std::vector<ElfW(Phdr)>;

// The Nth segment of that type.
ElfW(Phdr) &SegmentOf(Segments &All, uint32_t Type, size_t Nth = 0) {
  for (ElfW(Phdr) &Segment : All)
    if (Segment.p_type == Type && Nth-- == 0) return Segment;
  throw std::runtime_error("no such segment");
}

// Writes File as a copy of From whose headers Change edited.
void WriteEdited(const std::filesystem::path &From, const std::filesystem::path &File,
                 const std::function<void(ElfW(Ehdr) &, Segments &)> &Change) {
  std::string Bytes = ReadFile(From);
  ElfW(Ehdr) Header;
  std::memcpy(&Header, Bytes.data(), sizeof Header);
  const size_t At = Header.e_phoff;
  Segments All(Header.e_phnum);
  std::memcpy(All.data(), Bytes.data() + At, All.size() * sizeof(ElfW(Phdr)));
  Change(Header, All);
  std::memcpy(Bytes.data(), &Header, sizeof Header);
  std::memcpy(Bytes.data() + At, All.data(), All.size() * sizeof(ElfW(Phdr)));
  std::ofstream(File, std::ios::binary) << Bytes;
}

// Whether the host's loader, asked directly, takes the object (in a process
// of its own: some damage crashes it).
bool LoaderTakes(const std::filesystem::path &File) {
  const pid_t Child = fork();
  if (Child == 0) _exit(dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr ? 0 : 1);
  int Status = 0;
  return Child > 0 && waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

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
// object at all, headers the host's loader refuses, no file at all) is named
// with what is wrong, and refused before the loader maps it: a segment mapped
// past the end of a cut file ends the process at its first touch, a FIFO
// blocks its reader for ever, and an object the loader refuses would fail
// its boot after the run had begun.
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
  auto Edited = [&](std::function<void(ElfW(Ehdr) &, Segments &)> Change) {
    return [&, Change](const std::filesystem::path &File) { WriteEdited(Whole, File, Change); };
  };
  constexpr bool AskLoader = true;
  struct Case {
    const char *Name;
    std::function<void(const std::filesystem::path &)> Make;
    std::string Says;
    bool AskLoader = false;  // the loader itself refuses this copy too
  } Cases[] = {
      {"CutShort", CutTo(5000), "it is cut short at 5000 bytes: a segment runs to byte "},
      // Every segment still whole: only the section table at the end is lost.
      {"LastByteCut", CutTo(Size - 1), "it is cut short at " + std::to_string(Size - 1) + " bytes: its section table"},
      {"Empty", [](const std::filesystem::path &File) { WriteFile(File, ""); }, "it is empty"},
      {"Missing", [](const std::filesystem::path &) {}, "it does not exist"},
      {"Text", [](const std::filesystem::path &File) { WriteFile(File, std::string(100, 'x')); },
       "it is not an object file"},
      // What the loader judges from the headers.
      {"BigEndian", Edited([](ElfW(Ehdr) &H, Segments &) { H.e_ident[EI_DATA] = ELFDATA2MSB; }),
       "its data encoding is not little-endian (byte 5 is 2)", AskLoader},
      {"IdentVersion0", Edited([](ElfW(Ehdr) &H, Segments &) { H.e_ident[EI_VERSION] = EV_NONE; }),
       "its ELF version is 0 (byte 6), not 1", AskLoader},
      {"HeaderVersion0", Edited([](ElfW(Ehdr) &H, Segments &) { H.e_version = EV_NONE; }),
       "its ELF version is 0 (in its header), not 1", AskLoader},
      {"ForeignOsAbi", Edited([](ElfW(Ehdr) &H, Segments &) { H.e_ident[EI_OSABI] = ELFOSABI_FREEBSD; }),
       "its OS ABI is 9 (byte 7), which the loader does not take (0, System V, or 3, GNU)", AskLoader},
      {"SystemVAbiVersion1", Edited([](ElfW(Ehdr) &H, Segments &) { H.e_ident[EI_ABIVERSION] = 1; }),
       "its ABI version is 1 (byte 8), which the loader does not take for OS ABI 0", AskLoader},
      {"GnuAbiVersion4",
       Edited([](ElfW(Ehdr) &H, Segments &) {
         H.e_ident[EI_OSABI] = ELFOSABI_GNU;
         H.e_ident[EI_ABIVERSION] = 4;
       }),
       "its ABI version is 4 (byte 8), which the loader does not take for OS ABI 3", AskLoader},
      {"Padding", Edited([](ElfW(Ehdr) &H, Segments &) { H.e_ident[EI_PAD + 2] = 1; }),
       "its identification's padding (bytes 9 to 15) is not zero", AskLoader},
      {"NoLoadableSegment",
       Edited([](ElfW(Ehdr) &, Segments &All) {
         for (ElfW(Phdr) &Segment : All)
           if (Segment.p_type == PT_LOAD) Segment.p_type = PT_NULL;
       }),
       "it has no loadable segment", AskLoader},
      {"MisalignedSegment", Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_LOAD, 1).p_offset += 8; }),
       "a loadable segment's offset 0x1008 and address 0x1000 lie at different places in their pages", AskLoader},
      // A segment grown over the next one in memory: the loader's zero fill
      // overwrites the next one's code (the process crashes).
      {"OverlappingSegments",
       Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_LOAD, 0).p_memsz = 1u << 30; }),
       "its loadable segments overlap in memory", AskLoader},
      // The loader takes this one, but reserves memory from the first
      // segment's address on and maps the lower one below it, over whatever
      // the process has there.
      {"SegmentsOutOfOrder", Edited([](ElfW(Ehdr) &, Segments &All) { std::swap(All[0], All[1]); }),
       "its loadable segments are not in the order of their addresses"},
      {"OversizedSegment",
       Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_LOAD, 3).p_memsz = uint64_t(1) << 47; }),
       "its loadable segments span more memory than a process has", AskLoader},
      // Its end wraps past the top of memory: the loader works from the
      // wrapped end, and may take it short of what it says.
      {"SegmentPastTheEndOfMemory",
       Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_LOAD, 3).p_memsz = ~uint64_t(0) - 0x1000; }),
       "its loadable segments span more memory than a process has"},
      {"DynamicSegmentCleared",
       Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_DYNAMIC).p_type = PT_NULL; }),
       "it has no dynamic segment", AskLoader},
      {"DynamicSegmentEmpty", Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_DYNAMIC).p_filesz = 0; }),
       "it has no dynamic segment", AskLoader},
      // The loader reads it where it would be loaded (the process crashes).
      {"DynamicSegmentOutside",
       Edited([](ElfW(Ehdr) &, Segments &All) { SegmentOf(All, PT_DYNAMIC).p_vaddr = 0x10000000; }),
       "its dynamic segment lies outside its loadable segments", AskLoader},
      // No file at all: never opened as one.
      {"Fifo", [](const std::filesystem::path &File) { ASSERT_EQ(mkfifo(File.c_str(), 0600), 0); },
       "it is a FIFO, not a file"},
      {"Folder", [](const std::filesystem::path &File) { std::filesystem::create_directory(File); }, "it is a folder"},
      {"Device", [](const std::filesystem::path &File) { std::filesystem::create_symlink("/dev/null", File); },
       "it is a device, not a file"},
      {"DanglingLink",
       [&](const std::filesystem::path &File) { std::filesystem::create_symlink(Folder / "gone.so", File); },
       "it is a link to " + (Folder / "gone.so").string() + ", which does not exist"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::filesystem::path File = Folder / (std::string(C.Name) + ".so");
    C.Make(File);
    EXPECT_EQ(ImageFileProblem(File).rfind(C.Says, 0), 0u) << ImageFileProblem(File);
    if (C.AskLoader) EXPECT_FALSE(LoaderTakes(File));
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

// What the loader takes the check takes too: a link to the object, the GNU OS
// ABI up to its highest ABI version, a module of any name.
TEST(Image, ObjectsTheLoaderTakesAreLoaded) {
  auto Folder = TempFolder("qx-loadable");
  const std::filesystem::path Whole = std::filesystem::path(QX_IMAGE_DIR) / "QxTestCounterPeim.so";
  std::filesystem::create_symlink(Whole, Folder / "Link.so");
  WriteEdited(Whole, Folder / "Gnu.so", [](ElfW(Ehdr) &H, Segments &) {
    H.e_ident[EI_OSABI] = ELFOSABI_GNU;
    H.e_ident[EI_ABIVERSION] = 3;
  });
  struct Case {
    std::string Name;
    std::filesystem::path File;
  } Cases[] = {
      {"Link", Folder / "Link.so"},
      {"GnuAbiVersion3", Folder / "Gnu.so"},
      // The copy's memory file takes its label from the name, which must not fail it.
      {std::string(300, 'N'), Whole},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.File.string() + " as " + C.Name.substr(0, 20));
    EXPECT_TRUE(LoaderTakes(C.File));
    EXPECT_EQ(ImageFileProblem(C.File), "");
    ModuleDescriptor Module;
    Module.Name = C.Name;
    Module.ImagePath = C.File;
    std::unique_ptr<LoadedImage> Image;
    std::string Error;
    EXPECT_EQ(LoadImage(Module, Image, &Error), EFI_SUCCESS) << Error;
    EXPECT_NE(Image, nullptr);
  }
  std::filesystem::remove_all(Folder);
}

// A descriptor that is no file (a folder, a FIFO, a device, a link to
// nothing) is named as what it is, never read as an empty one, and a FIFO
// never blocks the reading of the folder.
TEST(Image, DescriptorsThatAreNoFilesAreNamedAsWhatTheyAre) {
  auto Folder = TempFolder("qx-no-file-descriptors");
  WriteFile(Folder / "Good.module",
            "name=Good\ntype=DXE_DRIVER\nguid=66272bc4-4edf-426f-bb88-1e7229ec3273\nentry=E\nimage=Good.so\n");
  std::filesystem::create_symlink(Folder / "Good.module", Folder / "Linked.module");
  std::filesystem::create_directory(Folder / "Folder.module");
  ASSERT_EQ(mkfifo((Folder / "Fifo.module").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", Folder / "Device.module");
  std::filesystem::create_symlink(Folder / "gone", Folder / "Dangling.module");
  FirmwareVolume Volume = FirmwareVolume::FromFolder(Folder);
  std::vector<std::string> Problems = Volume.Problems();
  std::sort(Problems.begin(), Problems.end());
  EXPECT_EQ(Problems, (std::vector<std::string>{
                          "Dangling.module: it is a link to " + (Folder / "gone").string() + ", which does not exist",
                          "Device.module: it is a device, not a file",
                          "Fifo.module: it is a FIFO, not a file",
                          "Folder.module: it is a folder",
                      }));
  // A link to a descriptor is that descriptor.
  ASSERT_EQ(Volume.Modules().size(), 2u);
  for (const ModuleDescriptor &Module : Volume.Modules()) EXPECT_EQ(Module.Name, "Good");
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
