/** @file
  Loading module images: descriptor parsing and fresh-copy loading.

  The dynamic loader shares one copy of an object among all dlopen calls that
  name the same file, which would make a second LoadImage see the globals of
  the first. Each load therefore goes through a copy of the object under a
  path of its own, so the loader sees a new object every time.
**/
#include <Image.h>
#include <MemoryGuard.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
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

// Copies the object into a file of its own, under a name never used before in
// this process: the loader recognises an object by its path, so a reused path
// (even of a file since deleted) would hand back an earlier copy.
bool MakePrivateCopy(const std::filesystem::path &Source, std::string &CopyPath, std::string &Error) {
  static std::atomic<unsigned long> Counter{0};
  const int In = open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Info {};
  if (In < 0 || fstat(In, &Info) != 0) {
    if (In >= 0) close(In);
    Error = "cannot read " + Source.string();
    return false;
  }
  const size_t Size = static_cast<size_t>(Info.st_size);
  std::error_code Ec;
  std::filesystem::path Folder = std::filesystem::temp_directory_path(Ec);
  if (Ec) Folder = "/tmp";
  for (int Attempt = 0; Attempt < 4; ++Attempt) {
    CopyPath = (Folder / ("qx-image-" + std::to_string(getpid()) + "-" + std::to_string(++Counter) + "-" +
                          Source.filename().string()))
                   .string();
    int Fd = open(CopyPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0700);
    if (Fd < 0) {
      if (errno == EEXIST) continue;  // left behind by an earlier process with this id
      break;
    }
    // Images are loaded at every boot of every test: the kernel copies them
    // (a read and write through this process only where it cannot).
    size_t Done = 0;
    while (Done < Size) {
      const ssize_t Copied = copy_file_range(In, nullptr, Fd, nullptr, Size - Done, 0);
      if (Copied <= 0) break;
      Done += static_cast<size_t>(Copied);
    }
    if (Done < Size && lseek(In, static_cast<off_t>(Done), SEEK_SET) == static_cast<off_t>(Done) &&
        lseek(Fd, static_cast<off_t>(Done), SEEK_SET) == static_cast<off_t>(Done)) {
      std::vector<char> Chunk(1 << 16);
      while (Done < Size) {
        const ssize_t Read = read(In, Chunk.data(), std::min(Chunk.size(), Size - Done));
        if (Read <= 0) break;
        ssize_t Put = 0;
        while (Put < Read) {
          const ssize_t Written = write(Fd, Chunk.data() + Put, static_cast<size_t>(Read - Put));
          if (Written <= 0) break;
          Put += Written;
        }
        if (Put < Read) break;
        Done += static_cast<size_t>(Read);
      }
    }
    close(Fd);
    if (Done == Size) {
      close(In);
      return true;
    }
    unlink(CopyPath.c_str());
    break;
  }
  close(In);
  Error = "cannot make a copy of " + Source.string();
  return false;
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
    std::ifstream In(Item.path());
    ModuleDescriptor Module;
    bool HaveType = false, HaveGuid = false;
    std::string Image, Line, Problem;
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
  if (mHandle != nullptr) dlclose(mHandle);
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
  std::string Reason, CopyPath;
  if (!MakePrivateCopy(Module.ImagePath, CopyPath, Reason)) {
    if (Error) *Error = Reason;
    return EFI_LOAD_ERROR;
  }
  void *Handle = dlopen(CopyPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    const char *Why = dlerror();
    Reason = Module.Name + ": " + (Why ? Why : "cannot load");
  }
  // The mapping keeps the object alive; the name is never needed again.
  unlink(CopyPath.c_str());
  if (Handle == nullptr) {
    if (Error) *Error = Reason;
    return EFI_LOAD_ERROR;
  }
  void *Entry = dlsym(Handle, "_ModuleEntryPoint");
  if (Entry == nullptr) {
    dlclose(Handle);
    if (Error) *Error = Module.Name + ": no _ModuleEntryPoint";
    return EFI_LOAD_ERROR;
  }
  Image.reset(new LoadedImage(Module, Handle, Entry));
  return EFI_SUCCESS;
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
