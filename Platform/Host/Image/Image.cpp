/** @file
  Loading module images: descriptor parsing and fresh-copy loading.

  The dynamic loader shares one copy of an object among all dlopen calls that
  name the same file, which would make a second LoadImage see the globals of
  the first. Each load therefore goes through a copy of the object in a
  memory file of its own, so the loader sees a new object every time, and no
  copy outlives the process, however it ends.
**/
#include <Image.h>
#include <MemoryGuard.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

namespace {

constexpr struct {
  const char *Name;
  ImageType Type;
} kImageTypes[] = {
    {"PEIM", ImageType::Peim},
    {"DXE_DRIVER", ImageType::DxeDriver},
    {"DXE_SMM_DRIVER", ImageType::DxeSmmDriver},
    {"UEFI_APPLICATION", ImageType::UefiApplication},
};

std::string Trim(std::string_view Text) {
  size_t Begin = Text.find_first_not_of(" \t\r");
  if (Begin == std::string_view::npos) {
    return {};
  }
  size_t End = Text.find_last_not_of(" \t\r");
  return std::string(Text.substr(Begin, End - Begin + 1));
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The OS ABIs the host's loader takes: System V with ABI version 0, and GNU
// with the versions this C library knows (unique symbols, indirect functions,
// absolute symbols: 1 to 3); any other it refuses.
constexpr unsigned kGnuAbiVersions = 4;
// No process has more memory to map an object in (the x86-64 user half); a
// smaller object that still does not fit fails its load, and is named then.
constexpr uint64_t kProcessAddressSpace = uint64_t(1) << 47;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// Why the identification bytes and the header are not what the host's loader
// loads (empty: they are), in the order it judges them. A header of the other
// byte order is read as nonsense, so that comes first.
std::string HeaderProblem(const ElfW(Ehdr) &Header) {
  const unsigned char *Ident = Header.e_ident;
  if (std::memcmp(Ident, ELFMAG, SELFMAG) != 0) return "it is not an object file";
  if (Ident[EI_CLASS] != ELFCLASS64) return "it is not a 64-bit shared object of this machine";
  if (Ident[EI_DATA] != ELFDATA2LSB)
    return "its data encoding is not little-endian (byte " + std::to_string(EI_DATA) + " is " +
           std::to_string(Ident[EI_DATA]) + ")";
  if (Ident[EI_VERSION] != EV_CURRENT)
    return "its ELF version is " + std::to_string(Ident[EI_VERSION]) + " (byte " + std::to_string(EI_VERSION) +
           "), not " + std::to_string(EV_CURRENT);
  const unsigned Abi = Ident[EI_OSABI], AbiVersion = Ident[EI_ABIVERSION];
  if (Abi != ELFOSABI_SYSV && Abi != ELFOSABI_GNU)
    return "its OS ABI is " + std::to_string(Abi) + " (byte " + std::to_string(EI_OSABI) +
           "), which the loader does not take (0, System V, or 3, GNU)";
  if (AbiVersion >= (Abi == ELFOSABI_GNU ? kGnuAbiVersions : 1))
    return "its ABI version is " + std::to_string(AbiVersion) + " (byte " + std::to_string(EI_ABIVERSION) +
           "), which the loader does not take for OS ABI " + std::to_string(Abi);
  for (int Index = EI_PAD; Index < EI_NIDENT; ++Index)
    if (Ident[Index] != 0)
      return "its identification's padding (bytes " + std::to_string(EI_PAD) + " to " + std::to_string(EI_NIDENT - 1) +
             ") is not zero";
  if (Header.e_version != EV_CURRENT)
    return "its ELF version is " + std::to_string(Header.e_version) + " (in its header), not " +
           std::to_string(EV_CURRENT);
  if (Header.e_machine != EM_X86_64 || Header.e_type != ET_DYN)
    return "it is not a 64-bit shared object of this machine";
  return {};
}

// Why the loader cannot place the segments in memory as they say (empty: it
// can). It maps the span of the loadable segments at once, then each over it
// at its place with the file's bytes at the same place in the page; it reads
// the dynamic segment (the last, should there be more) where that was loaded.
std::string LayoutProblem(const std::vector<ElfW(Phdr)> &Segments) {
  const uint64_t Page = uint64_t(sysconf(_SC_PAGESIZE));
  const ElfW(Phdr) *First = nullptr, *Previous = nullptr, *Dynamic = nullptr;
  bool EmptyDynamic = false;
  uint64_t End = 0;
  for (const ElfW(Phdr) &Segment : Segments) {
    if (Segment.p_type == PT_DYNAMIC) {
      Dynamic = &Segment;
      EmptyDynamic = EmptyDynamic || Segment.p_filesz == 0;
    }
    if (Segment.p_type != PT_LOAD) continue;
    if ((Segment.p_vaddr - Segment.p_offset) % Page != 0)
      return "a loadable segment's offset " + Hex(Segment.p_offset) + " and address " + Hex(Segment.p_vaddr) +
             " lie at different places in their pages";
    if (Segment.p_memsz > UINT64_MAX - Segment.p_vaddr)
      return "its loadable segments span more memory than a process has";
    if (Previous != nullptr && Segment.p_vaddr < Previous->p_vaddr)
      return "its loadable segments are not in the order of their addresses";
    if (Previous != nullptr && Segment.p_vaddr < End) return "its loadable segments overlap in memory";
    if (First == nullptr) First = &Segment;
    Previous = &Segment;
    End = Segment.p_vaddr + Segment.p_memsz;
  }
  if (First == nullptr) return "it has no loadable segment";
  if (End - (First->p_vaddr & ~(Page - 1)) >= kProcessAddressSpace)
    return "its loadable segments span more memory than a process has";
  if (Dynamic == nullptr || EmptyDynamic) return "it has no dynamic segment";
  const bool Inside = std::any_of(Segments.begin(), Segments.end(), [Dynamic](const ElfW(Phdr) &Segment) {
    return Segment.p_type == PT_LOAD && Dynamic->p_vaddr >= Segment.p_vaddr && Dynamic->p_filesz <= Segment.p_memsz &&
           Dynamic->p_vaddr - Segment.p_vaddr <= Segment.p_memsz - Dynamic->p_filesz;
  });
  if (!Inside) return "its dynamic segment lies outside its loadable segments";
  return {};
}

// Why the object in Fd (Size bytes) cannot be mapped whole, or would be
// refused by the host's loader (empty: it loads). The loader maps each
// segment from the file as its headers say; a segment past the end of a cut
// file maps pages with nothing behind them, and the first touch of one ends
// the process (SIGBUS) before the loader can refuse. What the loader refuses
// from the headers is refused here, before a run deletes or boots anything.
std::string ObjectProblem(int Fd, uint64_t Size) {
  ElfW(Ehdr) Header{};
  if (Size < sizeof Header || pread(Fd, &Header, sizeof Header, 0) != ssize_t(sizeof Header))
    return Size == 0 ? "it is empty" : "it is " + std::to_string(Size) + " bytes, too short for an object's header";
  if (std::string Problem = HeaderProblem(Header); !Problem.empty()) return Problem;
  auto Past = [Size](uint64_t Offset, uint64_t Bytes) { return Offset > Size || Bytes > Size - Offset; };
  const std::string Cut = "it is cut short at " + std::to_string(Size) + " bytes: ";
  if (Header.e_phentsize != sizeof(ElfW(Phdr)) || Header.e_phnum == 0) return "it has no program headers";
  if (Past(Header.e_phoff, uint64_t(Header.e_phnum) * sizeof(ElfW(Phdr)))) return Cut + "its program headers run past it";
  std::vector<ElfW(Phdr)> Segments(Header.e_phnum);
  const ssize_t Bytes = ssize_t(Segments.size() * sizeof(ElfW(Phdr)));
  if (pread(Fd, Segments.data(), size_t(Bytes), off_t(Header.e_phoff)) != Bytes) return "its program headers cannot be read";
  for (const ElfW(Phdr) &Segment : Segments) {
    if ((Segment.p_type == PT_LOAD || Segment.p_type == PT_DYNAMIC) && Past(Segment.p_offset, Segment.p_filesz)) {
      std::ostringstream Text;
      Text << Cut << "a segment runs to byte " << Segment.p_offset + Segment.p_filesz;
      return Text.str();
    }
  }
  if (std::string Problem = LayoutProblem(Segments); !Problem.empty()) return Problem;
  // The section table is the last thing a linker writes: a file cut anywhere loses it.
  if (Header.e_shoff != 0 && Past(Header.e_shoff, uint64_t(Header.e_shnum) * Header.e_shentsize))
    return Cut + "its section table runs to byte " + std::to_string(Header.e_shoff + uint64_t(Header.e_shnum) * Header.e_shentsize);
  return {};
}

// Opens a file of the images folder for reading, or says why it is no file
// to read (Problem). Its type is judged before it is opened, and it is opened
// without waiting: a FIFO would block its reader until a writer came, and
// opening a device may act on it. A symbolic link is judged by what it leads to.
int OpenFolderFile(const std::filesystem::path &File, std::string &Problem) {
  struct stat Info {};
  if (stat(File.c_str(), &Info) != 0) {
    const int Why = errno;
    struct stat Link {};
    if (Why == ENOENT && lstat(File.c_str(), &Link) == 0 && S_ISLNK(Link.st_mode)) {
      std::error_code Ec;
      Problem = "it is a link to " + std::filesystem::read_symlink(File, Ec).string() + ", which does not exist";
    } else {
      Problem = Why == ENOENT ? "it does not exist" : std::string("it cannot be read (") + std::strerror(Why) + ")";
    }
    return -1;
  }
  auto TypeProblem = [](mode_t Mode) -> std::string {
    if (S_ISREG(Mode)) return {};
    if (S_ISDIR(Mode)) return "it is a folder";
    if (S_ISFIFO(Mode)) return "it is a FIFO, not a file";
    if (S_ISCHR(Mode) || S_ISBLK(Mode)) return "it is a device, not a file";
    if (S_ISSOCK(Mode)) return "it is a socket, not a file";
    return "it is not a file";
  };
  if (Problem = TypeProblem(Info.st_mode); !Problem.empty()) return -1;
  const int Fd = open(File.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) {
    Problem = std::string("it cannot be read (") + std::strerror(errno) + ")";
    return -1;
  }
  // Replaced since it was judged: judged again, as opened.
  if (fstat(Fd, &Info) != 0) Problem = std::string("it cannot be read (") + std::strerror(errno) + ")";
  else Problem = TypeProblem(Info.st_mode);
  if (!Problem.empty()) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// The whole of an open file, or nullopt with Problem.
std::optional<std::string> ReadWhole(int Fd, std::string &Problem) {
  std::string Text;
  char Buffer[4096];
  for (;;) {
    const ssize_t Got = read(Fd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      Problem = std::string("it cannot be read (") + std::strerror(errno) + ")";
      return std::nullopt;
    }
    if (Got == 0) return Text;
    Text.append(Buffer, size_t(Got));
  }
}

// The memory file's name is only a label (it shows in /proc/PID/maps); the
// kernel refuses one longer than 249 bytes, so a long module name is cut.
constexpr size_t kMemoryFileNameMax = 249;

// Copies the object into a memory file of its own: the loader recognises an
// object by its path and by its file's identity, and every memory file is a
// new file. Returns the file, or -1 with Error.
int MakePrivateCopy(const ModuleDescriptor &Module, std::string &Error) {
  const std::filesystem::path &Source = Module.ImagePath;
  std::string Problem;
  const int In = OpenFolderFile(Source, Problem);
  struct stat Info {};
  if (In < 0 || fstat(In, &Info) != 0) {
    Error = Module.Name + ": cannot read " + Source.string() +
            (In < 0 ? " (" + Problem + ")" : std::string(" (") + std::strerror(errno) + ")");
    if (In >= 0) close(In);
    return -1;
  }
  const size_t Size = static_cast<size_t>(Info.st_size);
  const int Fd = memfd_create(("qx-image-" + Module.Name).substr(0, kMemoryFileNameMax).c_str(), MFD_CLOEXEC);
  if (Fd < 0) {
    Error = Module.Name + std::string(": cannot make a memory file (") + std::strerror(errno) + ")";
    close(In);
    return -1;
  }
  size_t Done = 0;
  int CopyError = 0;
  while (Done < Size) {
    const ssize_t Copied = sendfile(Fd, In, nullptr, Size - Done);
    if (Copied < 0 && errno == EINTR) continue;
    if (Copied <= 0) {
      CopyError = Copied < 0 ? errno : EIO;
      break;
    }
    Done += static_cast<size_t>(Copied);
  }
  close(In);
  // What was copied is judged, not the file, which may change meanwhile.
  Problem = Done == Size ? ObjectProblem(Fd, Size)
                         : std::string("it cannot be copied into memory (") + std::strerror(CopyError) + ")";
  if (!Problem.empty()) {
    Error = Module.Name + ": " + Source.string() + ": " + Problem;
    close(Fd);
    return -1;
  }
  return Fd;
}

// Loaded images by the address their object starts at, to name the image
// that code belongs to.
std::mutex gLoadedLock;
std::map<const void *, std::string> &LoadedNames() {
  static std::map<const void *, std::string> Names;
  return Names;
}

const void *ObjectBase(const void *Address) {
  Dl_info Info{};
  return dladdr(Address, &Info) != 0 ? Info.dli_fbase : nullptr;
}

}  // namespace

std::optional<ImageType> ParseImageType(std::string_view Text) {
  for (const auto &Entry : kImageTypes) {
    if (Text == Entry.Name) return Entry.Type;
  }
  return std::nullopt;
}

const char *ImageTypeName(ImageType Type) {
  for (const auto &Entry : kImageTypes) {
    if (Entry.Type == Type) return Entry.Name;
  }
  return "?";
}

std::optional<EFI_GUID> ParseGuid(std::string_view Text) {
  // 8-4-4-4-12
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return std::nullopt;
  }
  UINT8 Bytes[16];
  size_t Pos = 0;
  for (int Index = 0; Index < 16; ++Index) {
    if (Text[Pos] == '-') ++Pos;
    int High = HexDigit(Text[Pos]);
    int Low = HexDigit(Text[Pos + 1]);
    if (High < 0 || Low < 0) return std::nullopt;
    Bytes[Index] = static_cast<UINT8>(High << 4 | Low);
    Pos += 2;
  }
  EFI_GUID Guid;
  Guid.Data1 = static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
               static_cast<UINT32>(Bytes[2]) << 8 | Bytes[3];
  Guid.Data2 = static_cast<UINT16>(Bytes[4] << 8 | Bytes[5]);
  Guid.Data3 = static_cast<UINT16>(Bytes[6] << 8 | Bytes[7]);
  std::memcpy(Guid.Data4, Bytes + 8, 8);
  return Guid;
}

std::string FormatGuid(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

FirmwareVolume FirmwareVolume::FromFolder(const std::filesystem::path &Folder) {
  FirmwareVolume Volume;
  std::error_code Ec;
  if (!std::filesystem::is_directory(Folder, Ec)) {
    return Volume;
  }
  for (const auto &Item : std::filesystem::directory_iterator(Folder, Ec)) {
    if (Item.path().extension() != ".module") continue;
    std::string Problem;
    std::optional<std::string> Read;
    if (const int Fd = OpenFolderFile(Item.path(), Problem); Fd >= 0) {
      Read = ReadWhole(Fd, Problem);
      close(Fd);
    }
    if (!Read) {
      Volume.mProblems.push_back(Item.path().filename().string() + ": " + Problem);
      continue;
    }
    const std::string &Text = *Read;
    std::istringstream In(Text);
    ModuleDescriptor Module;
    bool HaveType = false, HaveGuid = false;
    std::string Image, Line;
    while (std::getline(In, Line)) {
      size_t Eq = Line.find('=');
      if (Eq == std::string::npos) continue;
      std::string Key = Trim(std::string_view(Line).substr(0, Eq));
      std::string Value = Trim(std::string_view(Line).substr(Eq + 1));
      if (Key == "name") {
        Module.Name = Value;
      } else if (Key == "type") {
        auto Type = ParseImageType(Value);
        if (Type) {
          Module.Type = *Type;
          HaveType = true;
        } else {
          Problem = "unknown type " + Value;
        }
      } else if (Key == "guid") {
        auto Guid = ParseGuid(Value);
        if (Guid) {
          Module.FileGuid = *Guid;
          HaveGuid = true;
        } else {
          Problem = "bad guid " + Value;
        }
      } else if (Key == "entry") {
        Module.Entry = Value;
      } else if (Key == "image") {
        Image = Value;
      } else if (Key == "depex") {
        std::string Why;
        auto Expression = Depex::Parse(Value, &Why);
        if (Expression) {
          Module.Dependencies = std::move(*Expression);
        } else {
          Problem = "bad depex: " + Why;
        }
      }
    }
    // Every line of a descriptor ends: one whose last line does not was cut
    // inside it, and what it still says (a shorter depex, image path) is not
    // what it said.
    if (!Text.empty() && Text.back() != '\n') Problem = "cut short (its last line has no end)";
    if (Problem.empty() && (Module.Name.empty() || !HaveType || !HaveGuid || Image.empty())) {
      Problem = "name, type, guid and image are required";
    }
    if (!Problem.empty()) {
      Volume.mProblems.push_back(Item.path().filename().string() + ": " + Problem);
      continue;
    }
    Module.ImagePath = Folder / Image;
    Volume.mModules.push_back(std::move(Module));
  }
  std::sort(Volume.mModules.begin(), Volume.mModules.end(),
            [](const ModuleDescriptor &A, const ModuleDescriptor &B) { return A.Name < B.Name; });
  return Volume;
}

const ModuleDescriptor *FirmwareVolume::Find(const EFI_GUID &FileGuid) const {
  for (const auto &Module : mModules) {
    if (SameGuid(Module.FileGuid, FileGuid)) return &Module;
  }
  return nullptr;
}

const ModuleDescriptor *FirmwareVolume::FindByName(std::string_view Name) const {
  for (const auto &Module : mModules) {
    if (Module.Name == Name) return &Module;
  }
  return nullptr;
}

void FirmwareVolume::Add(ModuleDescriptor Module) {
  auto It = std::upper_bound(mModules.begin(), mModules.end(), Module,
                             [](const ModuleDescriptor &A, const ModuleDescriptor &B) { return A.Name < B.Name; });
  mModules.insert(It, std::move(Module));
}

LoadedImage::~LoadedImage() {
  // The loader writes the data while it unloads (destructors, sanitizer records).
  for (const DataRange &Range : mProtected) MemoryGuard::Get().Release(Range.Base);
  {
    std::lock_guard<std::mutex> Lock(gLoadedLock);
    LoadedNames().erase(ObjectBase(mEntry));
  }
  if (mHandle != nullptr) dlclose(mHandle);
  if (mFile < 0) return;
  // An object the loader keeps after dlclose (one marked never to unload) is
  // still known by its /proc name: the number stays taken, or the next load
  // that got it would be handed that object.
  const std::string Path = "/proc/self/fd/" + std::to_string(mFile);
  if (void *Kept = dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(Kept);
    return;
  }
  close(mFile);
}

std::vector<LoadedImage::DataRange> LoadedImage::WritableData() const {
  struct Search {
    uintptr_t LoadBase;
    std::vector<DataRange> Ranges;
  } Found{0, {}};
  struct link_map *Map = nullptr;
  if (dlinfo(mHandle, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) return {};
  Found.LoadBase = Map->l_addr;
  dl_iterate_phdr(
      [](struct dl_phdr_info *Info, size_t, void *Data) -> int {
        auto *S = static_cast<Search *>(Data);
        if (Info->dlpi_addr != S->LoadBase) return 0;
        constexpr uint64_t kPageMask = 0xFFF;
        uint64_t RelroEnd = 0;
        for (int Index = 0; Index < Info->dlpi_phnum; ++Index) {
          const ElfW(Phdr) &P = Info->dlpi_phdr[Index];
          if (P.p_type == PT_GNU_RELRO) RelroEnd = (Info->dlpi_addr + P.p_vaddr + P.p_memsz + kPageMask) & ~kPageMask;
        }
        for (int Index = 0; Index < Info->dlpi_phnum; ++Index) {
          const ElfW(Phdr) &P = Info->dlpi_phdr[Index];
          if (P.p_type != PT_LOAD || (P.p_flags & PF_W) == 0 || P.p_memsz == 0) continue;
          uint64_t Begin = (Info->dlpi_addr + P.p_vaddr) & ~kPageMask;
          uint64_t End = (Info->dlpi_addr + P.p_vaddr + P.p_memsz + kPageMask) & ~kPageMask;
          // The loader made the relocated part read-only already.
          if (RelroEnd > Begin && RelroEnd <= End) Begin = RelroEnd;
          if (Begin < End) S->Ranges.push_back({Begin, End - Begin});
        }
        return 1;
      },
      &Found);
  return Found.Ranges;
}

void LoadedImage::ProtectWritableData() {
  if (DataProtected()) return;
  for (const DataRange &Range : WritableData()) {
    MemoryGuard::Get().Protect(Range.Base, Range.Size, MemoryGuard::Access::ReadOnly,
                               mDescriptor.Name + " data, read-only while it runs from flash before memory");
    mProtected.push_back(Range);
  }
}

void *LoadedImage::Symbol(const char *Name) const { return dlsym(mHandle, Name); }

EFI_STATUS LoadImage(const ModuleDescriptor &Module, std::unique_ptr<LoadedImage> &Image, std::string *Error) {
  Image.reset();
  std::string Reason;
  const int File = MakePrivateCopy(Module, Reason);
  if (File < 0) {
    if (Error) *Error = Reason;
    return EFI_LOAD_ERROR;
  }
  // The file stays open while the object is loaded: its name is its number.
  void *Handle = dlopen(("/proc/self/fd/" + std::to_string(File)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    const char *Why = dlerror();
    close(File);
    if (Error) *Error = Module.Name + ": " + (Why ? Why : "cannot load");
    return EFI_LOAD_ERROR;
  }
  void *Entry = dlsym(Handle, "_ModuleEntryPoint");
  if (Entry == nullptr) {
    dlclose(Handle);
    close(File);
    if (Error) *Error = Module.Name + ": no _ModuleEntryPoint";
    return EFI_LOAD_ERROR;
  }
  Image.reset(new LoadedImage(Module, Handle, Entry, File));
  std::lock_guard<std::mutex> Lock(gLoadedLock);
  LoadedNames()[ObjectBase(Entry)] = Module.Name;
  return EFI_SUCCESS;
}

std::string ImageFileProblem(const std::filesystem::path &File) {
  std::string Problem;
  const int Fd = OpenFolderFile(File, Problem);
  if (Fd < 0) return Problem;
  struct stat Info {};
  Problem = fstat(Fd, &Info) != 0 ? std::string("it cannot be read (") + std::strerror(errno) + ")"
                                  : ObjectProblem(Fd, uint64_t(Info.st_size));
  close(Fd);
  return Problem;
}

std::string LoadedImageNameAt(const void *Address) {
  const void *Base = ObjectBase(Address);
  std::lock_guard<std::mutex> Lock(gLoadedLock);
  const auto Found = LoadedNames().find(Base);
  return Found == LoadedNames().end() ? std::string() : Found->second;
}

EFI_STATUS LoadImage(const FirmwareVolume &Volume, const EFI_GUID &FileGuid, std::unique_ptr<LoadedImage> &Image,
                     std::string *Error) {
  const ModuleDescriptor *Module = Volume.Find(FileGuid);
  if (Module == nullptr) {
    Image.reset();
    if (Error) *Error = "no file " + FormatGuid(FileGuid);
    return EFI_NOT_FOUND;
  }
  return LoadImage(*Module, Image, Error);
}

}  // namespace Host
