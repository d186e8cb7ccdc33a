/** @file
  Module images of the host face. Every deliverable is a shared object in the
  image folder with a `<name>.module` descriptor beside it; the set of
  descriptors in a folder stands in for a firmware volume. Each load gives a
  fresh copy of the image, with its own globals and its own library copies,
  as a firmware image loaded twice would have.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#include <Depex.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Host {

enum class ImageType { Peim, DxeDriver, DxeSmmDriver, UefiApplication };

// "PEIM", "DXE_DRIVER", ... as written in a descriptor.
std::optional<ImageType> ParseImageType(std::string_view Text);
const char *ImageTypeName(ImageType Type);

// Registry form: 8-4-4-4-12 hexadecimal digits.
std::optional<EFI_GUID> ParseGuid(std::string_view Text);
std::string FormatGuid(const EFI_GUID &Guid);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

struct ModuleDescriptor {
  std::string Name;
  ImageType Type = ImageType::Peim;
  EFI_GUID FileGuid = {};
  std::string Entry;                // the module's own entry function, for the record
  std::filesystem::path ImagePath;  // the shared object
  Depex Dependencies;               // the descriptor's `depex=` line (TRUE when absent)
};

// The descriptors of one folder, sorted by name.
class FirmwareVolume {
 public:
  FirmwareVolume() = default;
  // Reads every *.module file of Folder. Malformed descriptors (one cut short,
  // whose last line has no end, among them) and those that are no file (a
  // folder, a FIFO, a link to nothing) are skipped and listed in Problems();
  // a missing folder gives an empty volume.
  static FirmwareVolume FromFolder(const std::filesystem::path &Folder);

  const std::vector<ModuleDescriptor> &Modules() const { return mModules; }
  const std::vector<std::string> &Problems() const { return mProblems; }
  const ModuleDescriptor *Find(const EFI_GUID &FileGuid) const;
  const ModuleDescriptor *FindByName(std::string_view Name) const;
  // Adds a descriptor in name order (pointers to earlier ones may move).
  void Add(ModuleDescriptor Module);

 private:
  std::vector<ModuleDescriptor> mModules;
  std::vector<std::string> mProblems;
};

// One loaded copy of an image; unloaded when destroyed. Whoever holds PPIs,
// protocols or callbacks of an image keeps its LoadedImage alive.
class LoadedImage {
 public:
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  const ModuleDescriptor &Descriptor() const { return mDescriptor; }
  // The exported `_ModuleEntryPoint`; its signature depends on Descriptor().Type.
  void *EntryPoint() const { return mEntry; }
  template <typename Function>
  Function EntryAs() const {
    return reinterpret_cast<Function>(mEntry);
  }
  // Any other exported symbol, or NULL.
  void *Symbol(const char *Name) const;

  // The image's writable data (.data and .bss, with the copies of the
  // libraries linked into it; the read-only-after-relocation part excluded),
  // as page-aligned host ranges.
  struct DataRange {
    uint64_t Base, Size;
  };
  std::vector<DataRange> WritableData() const;
  // Makes the writable data read-only for the rest of the image's life, as
  // for an image that executes in place from flash: a write ends the boot as
  // a fault naming the module and the address.
  void ProtectWritableData();
  bool DataProtected() const { return !mProtected.empty(); }

 private:
  friend EFI_STATUS LoadImage(const ModuleDescriptor &, std::unique_ptr<LoadedImage> &, std::string *);
  LoadedImage(ModuleDescriptor Descriptor, void *Handle, void *Entry, int File)
      : mDescriptor(std::move(Descriptor)), mHandle(Handle), mEntry(Entry), mFile(File) {}
  ModuleDescriptor mDescriptor;
  void *mHandle;
  void *mEntry;
  int mFile;  // the memory file holding this load's copy of the object
  std::vector<DataRange> mProtected;
};

// EFI_SUCCESS with a fresh copy in Image; EFI_LOAD_ERROR when the object can't
// be loaded (missing, no file, empty, cut short, not an object, refused by
// the loader) or has no entry (Error, when given, receives the reason, naming
// the module).
EFI_STATUS LoadImage(const ModuleDescriptor &Module, std::unique_ptr<LoadedImage> &Image,
                     std::string *Error = nullptr);
// As above, by file GUID; EFI_NOT_FOUND when the volume has no such file.
EFI_STATUS LoadImage(const FirmwareVolume &Volume, const EFI_GUID &FileGuid,
                     std::unique_ptr<LoadedImage> &Image, std::string *Error = nullptr);
// Why the object file cannot be loaded ("it is empty", "it is cut short at
// 5000 bytes: ...", "it is a FIFO, not a file", "its data encoding is not
// little-endian ..."): what is no file is never opened as one (nor waited
// on), and what the host's loader refuses from the headers is refused here;
// empty when its headers and every segment lie in it and the loader takes them.
std::string ImageFileProblem(const std::filesystem::path &File);
// The module name of the loaded image the address lies in; empty when it
// lies in none.
std::string LoadedImageNameAt(const void *Address);

}  // namespace Host
