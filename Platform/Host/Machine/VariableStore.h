/** @file
  The machine's one variable store: (name, vendor GUID) -> attributes + data,
  with UEFI GetVariable / SetVariable / GetNextVariableName semantics. The
  simulated cores put their services on top of it (the PEI core read-only).
  Non-volatile entries survive every reset and are saved with the machine's
  state folder; volatile ones are dropped at any reset.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Host {

class Trace;

class VariableStore {
public:
  struct Entry {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    std::vector<UINT8> Data;
  };

  struct Limits {
    UINTN MaxVariableSize = 0x10000;  // name (with terminator) + data of one variable
    UINTN NonVolatileSpace = 0x40000; // name + data of every non-volatile variable
    UINTN VolatileSpace = 0x40000;
  };

  explicit VariableStore(Trace *TraceSink = nullptr);

  EFI_STATUS GetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                         VOID *Data) const;
  EFI_STATUS GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const;
  EFI_STATUS SetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                         CONST VOID *Data);
  // QueryVariableInfo-style numbers for the given attribute class.
  EFI_STATUS QueryInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining, UINT64 *MaximumSize) const;

  // After ExitBootServices: variables without runtime access are invisible,
  // and writes need runtime access too.
  void SetRuntime(bool AtRuntime) { mAtRuntime = AtRuntime; }
  bool AtRuntime() const { return mAtRuntime; }

  // The next Count writes (SetVariable calls that pass the argument checks)
  // fail with Status and change nothing.
  void FailNextWrites(UINTN Count, EFI_STATUS Status = EFI_DEVICE_ERROR);

  void SetLimits(const Limits &NewLimits) { mLimits = NewLimits; }
  const Limits &GetLimits() const { return mLimits; }

  // Direct view for tests and the simulator (no checks, no trace).
  const std::vector<Entry> &Entries() const { return mEntries; }
  const Entry *Find(const std::u16string &Name, const EFI_GUID &Guid) const;
  // Writes without checks (board setup, tests); an empty Data deletes.
  void Put(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data);

  // Called after every SetVariable that succeeded, with the data the
  // variable has now (empty: deleted). Returns an id for RemoveWriteObserver.
  using WriteObserver = std::function<void(const std::u16string &Name, const EFI_GUID &Guid,
                                           const std::vector<UINT8> &Data)>;
  size_t AddWriteObserver(WriteObserver Observer);
  void RemoveWriteObserver(size_t Id);

  // Any reset: volatile variables are lost.
  void OnReset();
  // Drops everything (a fresh machine).
  void Clear();

  // The non-volatile variables as the state folder keeps them (a file's bytes).
  std::vector<UINT8> Image() const;
  // What Load made of a file.
  struct LoadReport {
    enum class Outcome { Whole, Damaged, NotAStore };
    Outcome Result = Outcome::Whole;
    size_t Offset = 0;  // Damaged: the byte where the damage starts
    size_t Kept = 0;    // the entries loaded
    std::string What;   // the damage, or why the file is no store
  };
  // Replaces the non-volatile set with the entries of a file Image wrote. A
  // damaged file gives every entry before the damage; one that is no store
  // (or of a version this store does not read) changes nothing.
  LoadReport Load(const std::vector<UINT8> &File);

private:
  UINTN UsedSpace(bool NonVolatile) const;
  Entry *FindMutable(CONST CHAR16 *Name, const EFI_GUID &Guid);
  void TraceWrite(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                  EFI_STATUS Status) const;

  Trace *mTrace;
  std::vector<Entry> mEntries; // insertion order is enumeration order
  Limits mLimits;
  bool mAtRuntime = false;
  std::vector<std::pair<size_t, WriteObserver>> mObservers;
  size_t mNextObserver = 1;
  UINTN mFailCount = 0;
  EFI_STATUS mFailStatus = EFI_DEVICE_ERROR;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"-less textual GUID (8-4-4-4-12, lower case).
std::string GuidToString(const EFI_GUID &Guid);
std::string Utf16ToUtf8(const std::u16string &Text);
std::string StatusToString(EFI_STATUS Status);

} // namespace Host
