/** @file
  Reading, judging and writing the files of a state folder.
**/
#include <StateFiles.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace Host {

namespace {

// Damaged copies of one file kept side by side before the run refuses to add another.
constexpr unsigned kMostDamagedCopies = 100;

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

}  // namespace

bool WriteFileWhole(const std::filesystem::path &File, const void *Data, size_t Size, std::string &Why) {
  std::filesystem::path Temp = File;
  Temp += ".tmp";
  auto Fail = [&](const std::string &What, int Error) {
    Why = What + ": " + std::strerror(Error);
    return false;
  };
  // A temporary file a stopped run left behind goes. Whatever else holds the
  // name (a folder) stays, and the exclusive create refuses it; a link there
  // goes too, and nothing is ever written through one.
  unlink(Temp.c_str());
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Fd < 0) return Fail("cannot create " + Temp.string(), errno);
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t Written = write(Fd, Bytes + Done, Size - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) {
      const int Error = Written < 0 ? errno : EIO;
      close(Fd);
      unlink(Temp.c_str());
      return Fail("cannot write " + Temp.string(), Error);
    }
    Done += size_t(Written);
  }
  if (close(Fd) != 0) {
    const int Error = errno;
    unlink(Temp.c_str());
    return Fail("cannot write " + Temp.string(), Error);
  }
  if (rename(Temp.c_str(), File.c_str()) != 0) {
    const int Error = errno;
    unlink(Temp.c_str());
    return Fail("cannot rename " + Temp.string() + " over it", Error);
  }
  return true;
}

StateFiles::Found *StateFiles::FoundFile(const std::string &Name) {
  for (Found &File : mRead) {
    if (File.Name == Name) return &File;
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> StateFiles::Read(const std::string &Name) {
  const std::filesystem::path File = mFolder / Name;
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
  if (!mNotOfKind.empty()) {
    throw std::runtime_error(Joined(mNotOfKind) + " (the state folder " + mFolder.string() +
                             " is left as it is)");
  }
  std::vector<std::string> Lines;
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

void StateFiles::Write(const std::string &Name, const void *Data, size_t Size) {
  std::string Why;
  if (!WriteFileWhole(mFolder / Name, Data, Size, Why)) {
    mWriteFailures.push_back("cannot write " + (mFolder / Name).string() + " (" + Why + ")");
  }
}

void StateFiles::Remove(const std::string &Name) {
  std::error_code Ec;
  std::filesystem::remove(mFolder / Name, Ec);
  if (Ec) mWriteFailures.push_back("cannot remove " + (mFolder / Name).string() + " (" + Ec.message() + ")");
}

void StateFiles::Finish() const {
  if (!mWriteFailures.empty()) {
    throw std::runtime_error(Joined(mWriteFailures) + "; the state was not saved whole");
  }
}

}  // namespace Host
