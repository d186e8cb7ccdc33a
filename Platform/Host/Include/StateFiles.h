/** @file
  The files of a state folder (--state): the user's data kept between runs
  (variables, CMOS, flash, the training and PEG records).

  A save writes every file to a temporary name (NAME.tmp) first, then a
  marker (kSaveMarker) naming each file it replaces, then renames them over
  the old ones and removes the marker. A save that fails before the marker
  (a write that fails is an error that names the file), or a run stopped
  there, leaves the folder as the last good run left it; one stopped or
  failing among the renames leaves the new files whole in their temporary
  names beside the marker, and the next load finishes it. Either way the
  next load says which it found. A replaced
  file keeps its mode, and a file that is a symbolic link has its target
  written. A file whose mode gives no one write access (chmod a-w) is one
  that cannot be written, whoever runs the machine, root included. A file
  found damaged keeps what can be read of it, is named, and is kept as it
  was found beside the new one (NAME.damaged); a file that is not of its
  kind, and one that cannot be written, stop the run before anything is
  written.
**/
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Host {

class StateFiles {
 public:
  explicit StateFiles(std::filesystem::path Folder) : mFolder(std::move(Folder)) {}
  ~StateFiles();
  StateFiles(const StateFiles &) = delete;
  StateFiles &operator=(const StateFiles &) = delete;
  const std::filesystem::path &Folder() const { return mFolder; }

  // ---- Loading: each device reads its files, uses what it can and says
  // what it found; Settle then judges the folder as a whole.
  // Before any Read: a save stopped between its marker and its end is read
  // as it would have left the folder (Settle finishes it); a marker not of
  // its kind stops the load at Settle.
  void FindInterruptedSave();
  // The bytes of the file; nullopt when there is none (or when it cannot be
  // read, which is recorded as a file not of its kind). Every name read is
  // one of the folder's files: Settle checks that each can be written.
  std::optional<std::vector<uint8_t>> Read(const std::string &Name);
  // Some file read was there.
  bool AnyFound() const { return !mRead.empty(); }
  // The file read last under Name is damaged; What says where and what of
  // it is used ("cut at byte 7 of 264: ...").
  void Damaged(const std::string &Name, std::string What);
  // The file is not of its kind (Why); nothing of it may be used.
  void NotOfItsKind(const std::string &Name, std::string Why);
  // Throws std::runtime_error naming every file not of its kind, and every
  // file read that a save could not write, before anything is written.
  // Otherwise keeps every damaged file as it was found (NAME.damaged, or
  // NAME.damaged.2 and on when an earlier, different copy holds that name)
  // and returns one line per damaged file, for the user. An interrupted save
  // is then finished (or, stopped before its marker, its temporary files
  // removed), which a line says too.
  std::vector<std::string> Settle();

  // ---- Saving: Write and Remove only prepare; Finish replaces the files.
  // Writes the file's temporary name; a failure is recorded.
  void Write(const std::string &Name, const void *Data, size_t Size);
  // The file goes (a record the machine no longer holds); a failure is recorded.
  void Remove(const std::string &Name);
  // When every write was made, writes the marker, renames each temporary
  // file over its file, removes what goes and then the marker. Otherwise
  // removes the temporary files and throws std::runtime_error naming every
  // file that could not be written, with every file of the folder left as
  // it was. A rename or removal that fails is an error too, with the marker
  // and the files not yet renamed kept for the next load to finish.
  void Finish();

 private:
  struct Found {
    std::string Name;
    std::vector<uint8_t> Bytes;
    std::string What;  // empty: whole
  };
  struct Prepared {
    std::string Name;
    std::filesystem::path Temporary, File;
  };
  Found *FoundFile(const std::string &Name);
  void Discard();
  std::string SettleInterruptedSave();

  std::filesystem::path mFolder;
  std::vector<std::string> mNames;  // every file read, there or not
  std::vector<Found> mRead;
  std::vector<std::string> mNotOfKind;
  std::vector<Prepared> mPrepared;
  std::vector<std::string> mRemoved;
  std::vector<std::string> mWriteFailures;
  // The marker of a save stopped among its renames, and what it still does.
  bool mInterrupted = false;
  std::vector<std::string> mPendingRenames, mPendingRemovals;
};

// The file of a state folder that marks a save whose files are all written
// and are being renamed over the old ones.
inline constexpr const char *kSaveMarker = "save-pending.txt";

// For tests: called with each step of a save's commit ("write
// save-pending.txt", "rename NAME", "remove NAME", "remove
// save-pending.txt") before it is taken; a non-zero return is the error the
// step fails with. The hook may also end the process there, as a kill would.
// An empty function removes it.
void SetStateSaveHook(std::function<int(const std::string &Step)> Hook);

// Writes File whole or not at all: the bytes go to File.tmp, which is then
// renamed over File (over a symbolic link's target, and with the mode File
// had). On failure returns false with Why, File unchanged and the temporary
// file gone.
bool WriteFileWhole(const std::filesystem::path &File, const void *Data, size_t Size, std::string &Why);

// Why files cannot be written into Folder (empty: they can): it is no
// folder, its mode gives no one write access, or the user may not write it.
// A folder not there yet is judged by the folder it would be made in.
std::string FolderNotWritable(const std::filesystem::path &Folder);

}  // namespace Host
