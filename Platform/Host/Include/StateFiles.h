/** @file
  The files of a state folder (--state): the user's data kept between runs
  (variables, CMOS, flash, the training and PEG records).

  Every file is written to a temporary name (NAME.tmp) and renamed over the
  old one, so a run that stops while saving leaves the old file whole; a
  write that fails is an error that names the file. A file found damaged
  keeps what can be read of it, is named, and is kept as it was found beside
  the new one (NAME.damaged); a file that is not of its kind stops the run
  before anything is written.
**/
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class StateFiles {
 public:
  explicit StateFiles(std::filesystem::path Folder) : mFolder(std::move(Folder)) {}
  const std::filesystem::path &Folder() const { return mFolder; }

  // ---- Loading: each device reads its files, uses what it can and says
  // what it found; Settle then judges the folder as a whole.
  // The bytes of the file; nullopt when there is none (or when it cannot be
  // read, which is recorded as a file not of its kind).
  std::optional<std::vector<uint8_t>> Read(const std::string &Name);
  // The file read last under Name is damaged; What says where and what of
  // it is used ("cut at byte 7 of 264: ...").
  void Damaged(const std::string &Name, std::string What);
  // The file is not of its kind (Why); nothing of it may be used.
  void NotOfItsKind(const std::string &Name, std::string Why);
  // Throws std::runtime_error naming every file not of its kind, before
  // anything is written. Otherwise keeps every damaged file as it was found
  // (NAME.damaged, or NAME.damaged.2 and on when an earlier, different copy
  // holds that name) and returns one line per damaged file, for the user.
  std::vector<std::string> Settle();

  // ---- Saving.
  // Writes the file through its temporary name; a failure is recorded.
  void Write(const std::string &Name, const void *Data, size_t Size);
  // Removes the file (a record the machine no longer holds); a failure is recorded.
  void Remove(const std::string &Name);
  // Throws std::runtime_error naming every file that could not be written.
  void Finish() const;

 private:
  struct Found {
    std::string Name;
    std::vector<uint8_t> Bytes;
    std::string What;  // empty: whole
  };
  Found *FoundFile(const std::string &Name);

  std::filesystem::path mFolder;
  std::vector<Found> mRead;
  std::vector<std::string> mNotOfKind;
  std::vector<std::string> mWriteFailures;
};

// Writes File whole or not at all: the bytes go to File.tmp, which is then
// renamed over File. On failure returns false with Why, File unchanged and
// the temporary file gone.
bool WriteFileWhole(const std::filesystem::path &File, const void *Data, size_t Size, std::string &Why);

}  // namespace Host
