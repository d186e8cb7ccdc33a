/** @file
  Reading, judging and writing the files of a state folder.
**/
#include <StateFiles.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

namespace {

// Damaged copies of one file kept side by side before the run refuses to add another.
constexpr unsigned kMostDamagedCopies = 100;
// Symbolic links followed from a state file to the file written.
constexpr unsigned kMostLinks = 40;

// The marker's first and last lines: one without both is not a marker.
constexpr const char *kMarkerHead = "qx state save";
constexpr const char *kMarkerEnd = "end";

std::function<int(const std::string &)> &SaveHook() {
  static std::function<int(const std::string &)> Hook;
  return Hook;
}

// What a step of the save's commit meets: 0, or the error the hook makes it fail with.
int HookStep(const std::string &Step) { return SaveHook() ? SaveHook()(Step) : 0; }

std::string Joined(const std::vector<std::string> &Parts) {
  std::string Text;
  for (const std::string &Part : Parts) Text += (Text.empty() ? "" : "; ") + Part;
  return Text;
}

std::optional<std::vector<uint8_t>> ReadWhole(const std::filesystem::path &File) {
  std::error_code Ec;
  const uintmax_t Size = std::filesystem::file_size(File, Ec);
  std::ifstream In(File, std::ios::binary);
  if (Ec || !In) return std::nullopt;
  std::vector<uint8_t> Bytes(Size);
  if (!In.read(reinterpret_cast<char *>(Bytes.data()), std::streamsize(Size)) || In.peek() != EOF) return std::nullopt;
  return Bytes;
}

std::filesystem::path TemporaryName(const std::filesystem::path &File) {
  std::filesystem::path Temp = File;
  Temp += ".tmp";
  return Temp;
}

std::filesystem::path FolderOf(const std::filesystem::path &File) {
  return File.has_parent_path() ? File.parent_path() : std::filesystem::path(".");
}

// The file a write of File replaces: File itself, or the end of the
// symbolic links it starts (a link the user made keeps pointing where the
// state is; a dangling one names the file to make).
std::filesystem::path LinkTarget(std::filesystem::path File) {
  for (unsigned Hop = 0; Hop < kMostLinks; ++Hop) {
    std::error_code Ec;
    if (!std::filesystem::is_symlink(File, Ec)) return File;
    const std::filesystem::path To = std::filesystem::read_symlink(File, Ec);
    if (Ec) return File;
    File = To.is_absolute() ? To : FolderOf(File) / To;
  }
  return File;  // a loop: the write names the error
}

// Why the mode bits or the system deny writing what lies at Path (empty:
// they do not). Root passes every permission check, so the mode is looked
// at by itself: what no one may write stays unwritten, whoever runs.
std::string WriteDenied(const std::filesystem::path &Path, mode_t Mode, int Access) {
  if ((Mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "its mode %04o lets no one write it", unsigned(Mode & 07777));
    return Text;
  }
  if (access(Path.c_str(), Access) != 0) return std::strerror(errno);
  return {};
}

// Why File (a state file, links already followed) cannot be replaced: what
// holds its name or its temporary name, its mode, its folder.
std::string FileNotWritable(const std::filesystem::path &File) {
  struct stat Status;
  if (lstat(File.c_str(), &Status) == 0) {
    if (!S_ISREG(Status.st_mode)) return S_ISDIR(Status.st_mode) ? "it is a folder" : "it is not a plain file";
    if (std::string Why = WriteDenied(File, Status.st_mode, W_OK); !Why.empty()) return Why;
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  }
  const std::filesystem::path Temp = TemporaryName(File);
  if (lstat(Temp.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode)) {
    return "its temporary name " + Temp.string() + " is a folder";
  }
  // The state folder is made before a save; a link's folder elsewhere is the user's, and is not.
  if (stat(FolderOf(File).c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode)) {
    return "its folder " + FolderOf(File).string() + (errno == ENOENT ? " does not exist" : " is not a folder");
  }
  if (std::string Why = FolderNotWritable(FolderOf(File)); !Why.empty()) {
    return "its folder " + FolderOf(File).string() + ": " + Why;
  }
  return {};
}

// Writes Data to File's temporary name, with the mode File has (a new file
// gets the usual 0644 less the umask). On failure returns false with Why and
// nothing left behind.
bool WriteTemporary(const std::filesystem::path &File, const void *Data, size_t Size, std::string &Why) {
  const std::filesystem::path Temp = TemporaryName(File);
  auto Fail = [&](const std::string &What, int Error) {
    Why = What + ": " + std::strerror(Error);
    return false;
  };
  if (std::string Denied = FileNotWritable(File); !Denied.empty()) {
    Why = Denied;
    return false;
  }
  struct stat Old;
  const bool Replaces = stat(File.c_str(), &Old) == 0;
  // A temporary file a stopped run left behind goes. Whatever else holds the
  // name (a folder) stays, and the exclusive create refuses it; a link there
  // goes too, and nothing is ever written through one.
  unlink(Temp.c_str());
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Fd < 0) return Fail("cannot create " + Temp.string(), errno);
  auto Abandon = [&](const std::string &What, int Error) {
    close(Fd);
    unlink(Temp.c_str());
    return Fail(What, Error);
  };
  if (Replaces && fchmod(Fd, Old.st_mode & 07777) != 0) return Abandon("cannot give " + Temp.string() + " its mode", errno);
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t Written = write(Fd, Bytes + Done, Size - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) return Abandon("cannot write " + Temp.string(), Written < 0 ? errno : EIO);
    Done += size_t(Written);
  }
  if (close(Fd) != 0) {
    const int Error = errno;
    unlink(Temp.c_str());
    return Fail("cannot write " + Temp.string(), Error);
  }
  return true;
}

}  // namespace

std::string FolderNotWritable(const std::filesystem::path &Folder) {
  if (Folder.empty()) return "no folder is named";
  // A folder not there yet is made in the nearest one that is.
  std::filesystem::path At = Folder;
  struct stat Status;
  while (stat(At.c_str(), &Status) != 0) {
    // (A file on the way makes the path "not a directory": the walk up finds it.)
    if (errno != ENOENT && errno != ENOTDIR) return At.string() + ": " + std::strerror(errno);
    const std::filesystem::path Up = At.has_parent_path() && At.parent_path() != At ? At.parent_path() : ".";
    if (Up == At) return At.string() + " cannot be found";
    At = Up;
  }
  const std::string Where = At == Folder ? std::string() : At.string() + ", where it would be made: ";
  if (!S_ISDIR(Status.st_mode)) return Where.empty() ? "it is not a folder" : At.string() + " is not a folder";
  if (std::string Why = WriteDenied(At, Status.st_mode, W_OK | X_OK); !Why.empty()) return Where + Why;
  return {};
}

bool WriteFileWhole(const std::filesystem::path &File, const void *Data, size_t Size, std::string &Why) {
  const std::filesystem::path Target = LinkTarget(File);
  if (!WriteTemporary(Target, Data, Size, Why)) return false;
  const std::filesystem::path Temp = TemporaryName(Target);
  if (rename(Temp.c_str(), Target.c_str()) != 0) {
    const int Error = errno;
    unlink(Temp.c_str());
    Why = "cannot rename " + Temp.string() + " over it: " + std::strerror(Error);
    return false;
  }
  return true;
}

StateFiles::~StateFiles() { Discard(); }

void StateFiles::Discard() {
  for (const Prepared &File : mPrepared) unlink(File.Temporary.c_str());
  mPrepared.clear();
}

StateFiles::Found *StateFiles::FoundFile(const std::string &Name) {
  for (Found &File : mRead) {
    if (File.Name == Name) return &File;
  }
  return nullptr;
}

void SetStateSaveHook(std::function<int(const std::string &Step)> Hook) { SaveHook() = std::move(Hook); }

void StateFiles::FindInterruptedSave() {
  const std::filesystem::path Marker = mFolder / kSaveMarker;
  struct stat Status;
  if (lstat(Marker.c_str(), &Status) != 0) return;
  mInterrupted = true;
  const std::optional<std::vector<uint8_t>> Bytes = S_ISREG(Status.st_mode) ? ReadWhole(Marker) : std::nullopt;
  if (!Bytes) {
    NotOfItsKind(kSaveMarker, "cannot be read as a file");
    return;
  }
  // Written whole before the first rename: a head, one line per file, an end.
  std::istringstream In(std::string(Bytes->begin(), Bytes->end()));
  std::string Line;
  bool Head = false, End = false;
  while (std::getline(In, Line)) {
    if (!Head) {
      Head = Line == kMarkerHead;
      if (!Head) break;
      continue;
    }
    if (Line == kMarkerEnd) {
      End = In.peek() == EOF;
      break;
    }
    const size_t Space = Line.find(' ');
    const std::string Verb = Line.substr(0, Space), Name = Space == std::string::npos ? "" : Line.substr(Space + 1);
    // Only a file of this folder, by its plain name.
    if ((Verb != "rename" && Verb != "remove") || Name.empty() || Name == "." || Name == ".." ||
        Name.find('/') != std::string::npos) {
      break;
    }
    (Verb == "rename" ? mPendingRenames : mPendingRemovals).push_back(Name);
  }
  if (!Head || !End) {
    mPendingRenames.clear();
    mPendingRemovals.clear();
    NotOfItsKind(kSaveMarker, "is not the marker of a save (it does not read as one: \"" + std::string(kMarkerHead) +
                                  "\", a line per file, \"" + kMarkerEnd + "\")");
  }
}

std::optional<std::vector<uint8_t>> StateFiles::Read(const std::string &Name) {
  if (std::find(mNames.begin(), mNames.end(), Name) == mNames.end()) mNames.push_back(Name);
  std::filesystem::path File = mFolder / Name;
  // An interrupted save's files are read as it left them once finished:
  // the new file where its rename had not happened yet, none where it removed one.
  if (std::find(mPendingRemovals.begin(), mPendingRemovals.end(), Name) != mPendingRemovals.end()) return std::nullopt;
  if (std::find(mPendingRenames.begin(), mPendingRenames.end(), Name) != mPendingRenames.end()) {
    const std::filesystem::path Temp = TemporaryName(LinkTarget(File));
    struct stat Status;
    if (lstat(Temp.c_str(), &Status) == 0 && S_ISREG(Status.st_mode)) File = Temp;
  }
  std::error_code Ec;
  const std::filesystem::file_status Status = std::filesystem::status(File, Ec);
  if (Status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  std::optional<std::vector<uint8_t>> Bytes;
  if (Status.type() == std::filesystem::file_type::regular) Bytes = ReadWhole(File);
  if (!Bytes) {
    NotOfItsKind(Name, "cannot be read as a file");
    return std::nullopt;
  }
  if (Found *Earlier = FoundFile(Name)) {
    Earlier->Bytes = *Bytes;
    Earlier->What.clear();
  } else {
    mRead.push_back({Name, *Bytes, {}});
  }
  return Bytes;
}

void StateFiles::Damaged(const std::string &Name, std::string What) {
  if (Found *File = FoundFile(Name)) File->What = std::move(What);
}

void StateFiles::NotOfItsKind(const std::string &Name, std::string Why) {
  mNotOfKind.push_back((mFolder / Name).string() + " " + Why);
}

std::vector<std::string> StateFiles::Settle() {
  const std::string LeftAsItIs = " (the state folder " + mFolder.string() + " is left as it is)";
  if (!mNotOfKind.empty()) throw std::runtime_error(Joined(mNotOfKind) + LeftAsItIs);
  // The run's save would fail on these: say so before the machine boots.
  std::vector<std::string> Unwritable;
  for (const std::string &Name : mNames) {
    const std::string Why = FileNotWritable(LinkTarget(mFolder / Name));
    if (!Why.empty()) Unwritable.push_back("cannot write " + (mFolder / Name).string() + " (" + Why + ")");
  }
  if (!Unwritable.empty()) throw std::runtime_error(Joined(Unwritable) + LeftAsItIs);
  std::vector<std::string> Lines;
  if (std::string Line = SettleInterruptedSave(); !Line.empty()) Lines.push_back(Line);
  for (const Found &File : mRead) {
    if (File.What.empty()) continue;
    // The copy takes a name of its own: an earlier damaged copy the user has
    // is never written over (the same bytes found again keep their copy).
    std::string Copy;
    for (unsigned Number = 1;; ++Number) {
      Copy = File.Name + ".damaged" + (Number == 1 ? std::string() : "." + std::to_string(Number));
      std::error_code Ec;
      if (!std::filesystem::exists(mFolder / Copy, Ec) && !Ec) {
        std::string Why;
        // Saving over a damaged file that could not be kept would lose it.
        if (!WriteFileWhole(mFolder / Copy, File.Bytes.data(), File.Bytes.size(), Why)) {
          throw std::runtime_error("cannot keep the damaged " + (mFolder / File.Name).string() + " as " + Copy +
                                   ": " + Why);
        }
        break;
      }
      if (ReadWhole(mFolder / Copy) == File.Bytes) break;
      if (Number == kMostDamagedCopies) {
        throw std::runtime_error("cannot keep the damaged " + (mFolder / File.Name).string() + ": " +
                                 std::to_string(Number) + " damaged copies of it are there already");
      }
    }
    Lines.push_back((mFolder / File.Name).string() + " damaged: " + File.What + "; the file as found is kept as " +
                    Copy);
  }
  return Lines;
}

std::string StateFiles::SettleInterruptedSave() {
  const std::string Folder = mFolder.string();
  if (mInterrupted) {
    // Every temporary file was whole when the marker was written: the save
    // is finished as it would have been.
    const size_t Files = mPendingRenames.size() + mPendingRemovals.size();
    size_t Done = 0;
    std::vector<std::string> Failures;
    for (const std::string &Name : mPendingRenames) {
      const std::filesystem::path Target = LinkTarget(mFolder / Name), Temp = TemporaryName(Target);
      struct stat Status;
      if (lstat(Temp.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode)) {
        ++Done;
      } else if (rename(Temp.c_str(), Target.c_str()) != 0) {
        Failures.push_back("cannot rename " + Temp.string() + " over " + Target.string() + " (" + std::strerror(errno) +
                           ")");
      }
    }
    for (const std::string &Name : mPendingRemovals) {
      std::error_code Ec;
      if (!std::filesystem::remove(mFolder / Name, Ec) && !Ec) ++Done;
      if (Ec) Failures.push_back("cannot remove " + (mFolder / Name).string() + " (" + Ec.message() + ")");
    }
    if (!Failures.empty()) {
      throw std::runtime_error("the last save to " + Folder + " was stopped before its files were all replaced, and " +
                               "cannot be finished: " + Joined(Failures) + " (its marker " + kSaveMarker +
                               " stays: a later run finishes it)");
    }
    if (unlink((mFolder / kSaveMarker).c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("cannot remove " + (mFolder / kSaveMarker).string() + " (" + std::strerror(errno) +
                               ") once the last save was finished");
    }
    return Folder + ": the last save was stopped after " + std::to_string(Done) + " of its " + std::to_string(Files) +
           " files were replaced; this run finished it, and the folder holds that save whole";
  }
  // Temporary files with no marker: a save stopped before it had written
  // them all. The files they were to replace are the last whole save.
  std::vector<std::filesystem::path> Left;
  for (const std::string &Name : mNames) Left.push_back(TemporaryName(LinkTarget(mFolder / Name)));
  Left.push_back(TemporaryName(mFolder / kSaveMarker));
  std::string Removed;
  for (const std::filesystem::path &Temp : Left) {
    struct stat Status;
    if (lstat(Temp.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode)) continue;
    if (unlink(Temp.c_str()) != 0) continue;  // the next save's own write of it says why
    Removed += (Removed.empty() ? "" : ", ") + Temp.filename().string();
  }
  if (Removed.empty()) return {};
  return Folder + ": a save was stopped before its files were all written (" + Removed +
         " removed); the folder holds the last whole save, which this run used";
}

void StateFiles::Write(const std::string &Name, const void *Data, size_t Size) {
  const std::filesystem::path Target = LinkTarget(mFolder / Name);
  std::string Why;
  if (WriteTemporary(Target, Data, Size, Why)) {
    mPrepared.push_back({Name, TemporaryName(Target), Target});
  } else {
    mWriteFailures.push_back("cannot write " + (mFolder / Name).string() + " (" + Why + ")");
  }
}

void StateFiles::Remove(const std::string &Name) {
  // The name goes: a link, not what it points to (that may be more than this state's).
  const std::filesystem::path File = mFolder / Name;
  struct stat Status;
  if (lstat(File.c_str(), &Status) != 0) return;
  const std::string Why = S_ISLNK(Status.st_mode) ? FolderNotWritable(mFolder) : FileNotWritable(File);
  if (Why.empty()) {
    mRemoved.push_back(Name);
  } else {
    mWriteFailures.push_back("cannot remove " + File.string() + " (" + Why + ")");
  }
}

void StateFiles::Finish() {
  if (!mWriteFailures.empty()) {
    Discard();
    throw std::runtime_error(Joined(mWriteFailures) + "; the state was not saved: the folder " + mFolder.string() +
                             " is left as the last run left it");
  }
  if (mPrepared.empty() && mRemoved.empty()) return;
  // Every temporary file is whole: the marker says so, and what the save
  // does next, so that a run stopped anywhere among the renames is finished
  // by the next one, never left half old and half new.
  std::string Marker = std::string(kMarkerHead) + "\n";
  for (const Prepared &File : mPrepared) Marker += "rename " + File.Name + "\n";
  for (const std::string &Name : mRemoved) Marker += "remove " + Name + "\n";
  Marker += std::string(kMarkerEnd) + "\n";
  std::string Why;
  if (const int Error = HookStep("write " + std::string(kSaveMarker)); Error != 0) {
    Why = std::string("cannot write it: ") + std::strerror(Error);
  } else {
    WriteFileWhole(mFolder / kSaveMarker, Marker.data(), Marker.size(), Why);
  }
  if (!Why.empty()) {
    Discard();
    throw std::runtime_error("cannot write " + (mFolder / kSaveMarker).string() + " (" + Why +
                             "); the state was not saved: the folder " + mFolder.string() +
                             " is left as the last run left it");
  }
  std::vector<std::string> Failures;
  for (const Prepared &File : mPrepared) {
    int Error = HookStep("rename " + File.Name);
    if (Error == 0 && rename(File.Temporary.c_str(), File.File.c_str()) != 0) Error = errno;
    // The temporary file stays: it is this save's, which the next run finishes.
    if (Error != 0)
      Failures.push_back("cannot rename " + File.Temporary.string() + " over " + File.File.string() + " (" +
                         std::strerror(Error) + ")");
  }
  mPrepared.clear();
  for (const std::string &Name : mRemoved) {
    std::error_code Ec;
    if (const int Error = HookStep("remove " + Name); Error != 0) Ec.assign(Error, std::generic_category());
    else std::filesystem::remove(mFolder / Name, Ec);
    if (Ec) Failures.push_back("cannot remove " + (mFolder / Name).string() + " (" + Ec.message() + ")");
  }
  mRemoved.clear();
  if (!Failures.empty()) {
    throw std::runtime_error(Joined(Failures) + "; the state was not saved whole: its new files wait in " +
                             mFolder.string() + " beside the marker " + kSaveMarker +
                             ", and the next run that loads the folder finishes the save");
  }
  int Error = HookStep("remove " + std::string(kSaveMarker));
  if (Error == 0 && unlink((mFolder / kSaveMarker).c_str()) != 0) Error = errno;
  // Every file is the new one: a marker left names a finished save, which the next run only removes.
  if (Error != 0)
    throw std::runtime_error("the state was saved, but its marker " + (mFolder / kSaveMarker).string() +
                             " cannot be removed (" + std::strerror(Error) + ")");
}

}  // namespace Host
