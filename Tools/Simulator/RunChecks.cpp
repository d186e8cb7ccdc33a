/** @file
  The run's checks before the boot: each refuses the run, naming what is
  wrong, while nothing has been deleted, written or booted yet.
**/
#include "RunChecks.h"

#include "RunOutputs.h"

#include <Protocol/KeyboardLayout.h>
#include <Services/MenuStandIns.h>
#include <StateFiles.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace Host {

namespace {

std::string ReadFile(const std::filesystem::path &File) {
  // A folder opens as a stream that reads nothing: it is no file, not an empty one.
  std::error_code Ec;
  if (std::filesystem::is_directory(File, Ec)) throw std::runtime_error(File.string() + " is a folder, not a file");
  std::ifstream In(File, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + File.string());
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

bool IsUserInterfaceLanguage(const std::string &Tag) {
  for (UINT8 Index = 0; Index < KEYBOARD_LAYOUT_COUNT; ++Index)
    if (KeyboardLayoutLanguage(Index) == Tag) return true;
  return false;
}

// Every tag --lang takes, for the message that refuses another: the first
// layout's (the default language), then the others in alphabetical order, as the help lists them.
std::string UserInterfaceLanguages() {
  std::vector<std::string> Tags;
  for (UINT8 Index = 0; Index < KEYBOARD_LAYOUT_COUNT; ++Index) Tags.push_back(KeyboardLayoutLanguage(Index));
  if (!Tags.empty()) std::sort(Tags.begin() + 1, Tags.end());
  std::string Text;
  for (const std::string &Tag : Tags) Text += (Text.empty() ? "" : ", ") + Tag;
  return Text;
}

// Where the symbolic link Link leads when that is nowhere (a dangling link,
// or one of a chain): the path it names; empty when Link is no link or
// leads to something.
std::filesystem::path DanglingTarget(const std::filesystem::path &Link) {
  struct stat Status {};
  if (lstat(Link.c_str(), &Status) != 0 || !S_ISLNK(Status.st_mode) || stat(Link.c_str(), &Status) == 0) return {};
  std::filesystem::path At = Link;
  for (unsigned Hop = 0; Hop < 40; ++Hop) {
    std::error_code Ec;
    if (!std::filesystem::is_symlink(At, Ec)) break;
    const std::filesystem::path To = std::filesystem::read_symlink(At, Ec);
    if (Ec) break;
    At = To.is_absolute() ? To : At.parent_path() / To;
  }
  return At;
}

std::string Listed(const std::vector<std::string> &Items) {
  std::string Text;
  for (const std::string &Item : Items) Text += (Text.empty() ? "" : "; ") + Item;
  return Text;
}

}  // namespace

void CheckOptions(const SimulatorOptions &Options) {
  if (Options.Out.empty()) throw std::runtime_error("--out \"\" names no folder");
  if (Options.State && Options.State->empty()) throw std::runtime_error("--state \"\" names no folder");
  for (const std::string &Fault : Options.Faults) {
    if (Fault != "fan-missing" && Fault != "cover-opened" && Fault != "thermal-shutdown" && Fault != "txt-wake-error") {
      throw UsageError("unknown fault \"" + Fault + "\" (known: " + kFaultNames + ")");
    }
  }
  if (Options.Language && !(Options.PlatformStandIns && IsUserInterfaceLanguage(*Options.Language))) {
    throw UsageError("--lang " + *Options.Language +
                     (Options.PlatformStandIns ? ": not a user-interface language (" + UserInterfaceLanguages() + ")"
                                               : std::string(": needs the platform stand-ins")));
  }
}

FirmwareVolume VolumeToBoot(const SimulatorOptions &Options) {
  const std::string Folder = Options.Images.string();
  std::error_code Ec;
  if (!std::filesystem::exists(Options.Images, Ec)) {
    throw std::runtime_error("images folder " + Folder + " does not exist");
  }
  if (!std::filesystem::is_directory(Options.Images, Ec)) {
    throw std::runtime_error("images folder " + Folder + " is not a folder");
  }
  FirmwareVolume Volume = FirmwareVolume::FromFolder(Options.Images);
  if (Volume.Modules().empty()) {
    std::string Text = "images folder " + Folder + " holds no firmware image (no usable .module descriptor)";
    for (const std::string &Problem : Volume.Problems()) Text += "; " + Problem;
    throw std::runtime_error(Text);
  }
  auto IsFixture = [](const std::string &Name) { return Name.rfind("QxTest", 0) == 0; };
  if (Options.WithTestFixtures && !Options.TestFixtures.empty()) {
    std::string Unknown, Known;
    for (const std::string &Name : Options.TestFixtures) {
      if (!IsFixture(Name) || Volume.FindByName(Name) == nullptr) Unknown += (Unknown.empty() ? "" : ", ") + Name;
    }
    if (!Unknown.empty()) {
      for (const ModuleDescriptor &Module : Volume.Modules()) {
        if (IsFixture(Module.Name)) Known += (Known.empty() ? "" : ", ") + Module.Name;
      }
      throw std::runtime_error("--with-test-fixtures: no test fixture " + Unknown + " in images folder " + Folder +
                               (Known.empty() ? std::string(" (it holds none)") : " (known: " + Known + ")"));
    }
  }
  FirmwareVolume Boot = !Options.WithTestFixtures         ? WithoutTestFixtures(Volume)
                        : Options.TestFixtures.empty() ? Volume
                                                       : WithoutTestFixtures(Volume, Options.TestFixtures);
  // A descriptor that cannot be read may be any module's (its name may be
  // what is lost); an image that cannot be loaded would fail its boot, or
  // crash the run, after the earlier run's outputs were deleted.
  std::vector<std::string> Unusable = Volume.Problems();
  for (const ModuleDescriptor &Module : Boot.Modules()) {
    const std::string Problem = ImageFileProblem(Module.ImagePath);
    if (!Problem.empty()) Unusable.push_back(Module.Name + "'s image " + Module.ImagePath.string() + ": " + Problem);
  }
  if (!Unusable.empty()) throw std::runtime_error("images folder " + Folder + " cannot be booted: " + Listed(Unusable));
  return Boot;
}

void ReadInputScript(const SimulatorOptions &Options, const ConsoleConfig &Consoles, InputScript &Script, OsScript &Os) {
  if (!Options.Input) return;
  try {
    std::string Text = ReadFile(*Options.Input);
    Os = TakeOsLines(Text);
    InputScriptLimits Limits;
    Limits.Keyboards = Consoles.Keyboards;
    Limits.TakenNames = OutputStems();
    Script = ParseInputScript(Text, Limits);
  } catch (const std::runtime_error &Error) {
    throw std::runtime_error("input script " + Options.Input->string() + ": " + Error.what());
  }
}

void CheckOutFolder(const SimulatorOptions &Options, const std::vector<std::string> &Names) {
  // A link to a folder not there is no folder to make: said before a state's
  // pending save is finished, and before anything is deleted.
  if (const std::filesystem::path Target = DanglingTarget(Options.Out); !Target.empty()) {
    throw std::runtime_error("the out folder " + Options.Out.string() + " is a symbolic link to " + Target.string() +
                             ", which does not exist");
  }
  if (const std::string Why = FolderNotWritable(Options.Out); !Why.empty()) {
    throw std::runtime_error("the out folder " + Options.Out.string() + " cannot be written (" + Why + ")");
  }
  struct stat Input {};
  const bool HaveInput = Options.Input && stat(Options.Input->c_str(), &Input) == 0;
  std::vector<std::string> Clashes, Taken;
  for (const std::string &Name : Names) {
    const std::filesystem::path File = Options.Out / Name;
    struct stat Status {};
    if (stat(File.c_str(), &Status) != 0) {
      const int Error = errno;
      // Nothing there: a dangling link is written through, as a new file,
      // into the folder it names, which must be there.
      if (const std::filesystem::path Target = DanglingTarget(File); !Target.empty()) {
        const std::filesystem::path Into = Target.has_parent_path() ? Target.parent_path() : ".";
        const std::string Link = File.string() + " (a symbolic link into " + Into.string();
        struct stat Folder {};
        if (stat(Into.c_str(), &Folder) != 0) {
          Taken.push_back(Link + ", which " +
                          (errno == ENOENT || errno == ENOTDIR ? std::string("does not exist") : std::strerror(errno)) +
                          ")");
        } else if (!S_ISDIR(Folder.st_mode)) {
          Taken.push_back(Link + ", which is not a folder)");
        } else if (const std::string Why = FolderNotWritable(Into); !Why.empty()) {
          Taken.push_back(Link + ": " + Why + ")");
        }
      } else if (Error != ENOENT) {
        Taken.push_back(File.string() + " (" + std::strerror(Error) + ")");
      }
      continue;
    }
    if (HaveInput && Status.st_dev == Input.st_dev && Status.st_ino == Input.st_ino) {
      Clashes.push_back(File.string());
    } else if (S_ISDIR(Status.st_mode)) {
      Taken.push_back(File.string() + " (it is a folder)");
    } else if (!S_ISREG(Status.st_mode) && !S_ISCHR(Status.st_mode)) {
      // (A link to a device, /dev/null for a trace not kept, is written as asked.)
      Taken.push_back(File.string() + " (it is not a file)");
    } else if (access(File.c_str(), W_OK) != 0) {
      Taken.push_back(File.string() + " (" + std::strerror(errno) + ")");
    }
  }
  if (!Clashes.empty()) {
    // Said by the name the run knows it by, where the user spelled it otherwise.
    const bool AsSpelled = Clashes.size() == 1 && Options.Input->string() == Clashes[0];
    throw std::runtime_error("the input script " + Options.Input->string() + " is " +
                             (AsSpelled ? std::string("one of the run's outputs") : Listed(Clashes)) +
                             ", which the run deletes or writes: keep the script under another name or folder");
  }
  if (!Taken.empty()) throw std::runtime_error("the out folder cannot hold the run's outputs: " + Listed(Taken));
}

}  // namespace Host
