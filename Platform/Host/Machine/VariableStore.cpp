/** @file
  The machine's variable store with UEFI variable-service semantics.
**/
#include <Machine.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>

namespace Host {

namespace {

// The bits this store accepts in a request. The append flag is among them although it is never
// stored by SetVariable, which strips it, and Load refuses it in a file.
constexpr UINT32 kSupportedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                        EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                        EFI_VARIABLE_APPEND_WRITE;

// Counts UTF-16 units up to the terminator, which is not included. The name must be non-null and
// terminated.
size_t NameLength(CONST CHAR16 *Name) {
  size_t N = 0;
  while (Name[N] != 0) {
    N++;
  }
  return N;
}

// A bytewise comparison is enough because the GUID's fields (4, 2, 2 and 8 bytes) leave no padding
// between them.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return memcmp(&A, &B, sizeof A) == 0; }

// What a variable costs against the limits: its name with terminator plus its data. "V" with one
// byte of data costs (1 + 1) * 2 + 1 = 5.
UINTN EntrySize(const VariableStore::Entry &E) { return (E.Name.size() + 1) * sizeof(CHAR16) + E.Data.size(); }

} // namespace

std::string GuidToString(const EFI_GUID &G) {
  // The text is 36 characters and a terminator, so 40 bytes hold it.
  char Buffer[40];
  snprintf(Buffer, sizeof Buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", G.Data1, G.Data2, G.Data3,
           G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buffer;
}

// Encodes each 16-bit unit by itself into one, two or three bytes: 0x41 stays 41, 0xE9 becomes C3
// A9, and 0x20AC becomes E2 82 AC.
std::string Utf16ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// Gives the wording used at the end of a trace line. A status outside the list is printed as a hex
// number, so it is still visible in the trace.
std::string StatusToString(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS: return "Success";
  case EFI_INVALID_PARAMETER: return "Invalid Parameter";
  case EFI_UNSUPPORTED: return "Unsupported";
  case EFI_BUFFER_TOO_SMALL: return "Buffer Too Small";
  case EFI_DEVICE_ERROR: return "Device Error";
  case EFI_WRITE_PROTECTED: return "Write Protected";
  case EFI_OUT_OF_RESOURCES: return "Out of Resources";
  case EFI_NOT_FOUND: return "Not Found";
  case EFI_ACCESS_DENIED: return "Access Denied";
  case EFI_SECURITY_VIOLATION: return "Security Violation";
  default: break;
  }
  char Buffer[32];
  snprintf(Buffer, sizeof Buffer, "0x%llx", (unsigned long long)Status);
  return Buffer;
}

// The sink may be null; TraceWrite then records nothing and the store works the same.
VariableStore::VariableStore(Trace *TraceSink) : mTrace(TraceSink) {}

// A plain search that returns the first match, whether or not it is visible at runtime;
// GetVariable applies that rule itself. The pointer leads into mEntries, so it holds only until
// the entries are changed. Null means not found.
const VariableStore::Entry *VariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  for (const Entry &E : mEntries) {
    if (E.Name == Name && SameGuid(E.Guid, Guid)) {
      return &E;
    }
  }
  return nullptr;
}

// The same first-match search for SetVariable, which edits the entry in place or works out its
// index from the pointer. Adding or erasing entries makes the result invalid.
VariableStore::Entry *VariableStore::FindMutable(CONST CHAR16 *Name, const EFI_GUID &Guid) {
  for (Entry &E : mEntries) {
    if (E.Name == Name && SameGuid(E.Guid, Guid)) {
      return &E;
    }
  }
  return nullptr;
}

// Looks the variable up, then checks the size before the buffer. A caller can therefore ask for
// the size with *DataSize = 0 and a null Data, and gets Buffer Too Small with the size needed.
// Attributes is written on success only.
EFI_STATUS VariableStore::GetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) const {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Name[0] == 0) {
    return EFI_NOT_FOUND;
  }
  const Entry *E = Find(Name, *Guid);
  // A variable without runtime access gives the same answer at runtime as a missing one.
  if (E == nullptr || (mAtRuntime && !(E->Attributes & EFI_VARIABLE_RUNTIME_ACCESS))) {
    return EFI_NOT_FOUND;
  }
  if (*DataSize < E->Data.size()) {
    *DataSize = E->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  memcpy(Data, E->Data.data(), E->Data.size());
  *DataSize = E->Data.size();
  if (Attributes != nullptr) {
    *Attributes = E->Attributes;
  }
  return EFI_SUCCESS;
}

// Steps through the names in the order of mEntries, without keeping a position in the store: the
// name and GUID passed in say where the last call stopped. An empty name starts at the front, and
// Not Found marks the end.
EFI_STATUS VariableStore::GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name passed in must be terminated inside the buffer the caller describes.
  size_t Max = *NameSize / sizeof(CHAR16);
  size_t Length = 0;
  while (Length < Max && Name[Length] != 0) {
    Length++;
  }
  // Reached without a terminator. A size of 0 or 1 byte gives Max = 0 and ends here as well,
  // before anything is read from Name.
  if (Length == Max) {
    return EFI_INVALID_PARAMETER;
  }
  // Before runtime everything is listed; afterwards only variables with runtime access are.
  auto Visible = [&](const Entry &E) { return !mAtRuntime || (E.Attributes & EFI_VARIABLE_RUNTIME_ACCESS); };
  // The walk lists each name and GUID once, at its first visible entry (the
  // one GetVariable reads): a name passed in always maps to that entry, so
  // every call moves on and the walk ends, even over a store that holds a
  // name twice (a volatile and a loaded non-volatile variable of one name).
  auto FirstVisible = [&](const std::u16string &Wanted, const EFI_GUID &WantedGuid) {
    size_t I = 0;
    while (I < mEntries.size() &&
           !(Visible(mEntries[I]) && mEntries[I].Name == Wanted && SameGuid(mEntries[I].Guid, WantedGuid))) {
      I++;
    }
    // Equals mEntries.size() when nothing matches, which the caller below tests for.
    return I;
  };
  size_t Next = 0;
  // With an empty name the GUID passed in is ignored and the walk starts at entry 0.
  if (Length != 0) {
    const size_t I = FirstVisible(std::u16string(Name, Length), *Guid);
    if (I == mEntries.size()) {
      return EFI_INVALID_PARAMETER;  // not the name of an existing variable
    }
    Next = I + 1;
  }
  // Skips hidden entries and later copies of a name already listed. With entries Twice, After,
  // Twice, the step from After reaches index 2, whose first visible match is index 0, so it is
  // passed over and the walk ends.
  while (Next < mEntries.size() &&
         (!Visible(mEntries[Next]) || FirstVisible(mEntries[Next].Name, mEntries[Next].Guid) != Next)) {
    Next++;
  }
  if (Next == mEntries.size()) {
    return EFI_NOT_FOUND;
  }
  const Entry &E = mEntries[Next];
  UINTN Needed = (E.Name.size() + 1) * sizeof(CHAR16);
  // Name and Guid are left as they were, so the caller can repeat the call with a larger buffer
  // and get this same variable.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Name, E.Name.c_str(), Needed);
  *Guid = E.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// Volatile and non-volatile variables are charged to separate pools; this adds up one of them
// afresh on each call, so there is no running total to keep in step.
UINTN VariableStore::UsedSpace(bool NonVolatile) const {
  UINTN Used = 0;
  for (const Entry &E : mEntries) {
    if (bool(E.Attributes & EFI_VARIABLE_NON_VOLATILE) == NonVolatile) {
      Used += EntrySize(E);
    }
  }
  return Used;
}

// Records one write request with its outcome. SetVariable also calls it for refused requests, so
// name and GUID may be null here and are then printed as "(null)". The event's time is filled in
// by the trace.
void VariableStore::TraceWrite(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                               EFI_STATUS Status) const {
  // Asked first so that the strings are not built when the trace would throw the event away.
  if (mTrace == nullptr || !mTrace->Wants(TraceKind::Variable, 0)) {
    return;
  }
  char Numbers[64];
  snprintf(Numbers, sizeof Numbers, " attr %08x size %llu -> ", Attributes, (unsigned long long)DataSize);
  TraceEvent E;
  E.Kind = TraceKind::Variable;
  E.Write = true;
  E.Value = DataSize;
  E.Text = "set " + (Guid != nullptr ? GuidToString(*Guid) : std::string("(null)")) + ":" +
           (Name != nullptr ? Utf16ToUtf8(Name) : std::string("(null)")) + Numbers + StatusToString(Status);
  mTrace->Record(std::move(E));
}

// Arms the failure of the next Count writes that get past SetVariable's checks up to that point. A
// new call replaces what is left of an earlier one, and a Count of 0 disarms it.
void VariableStore::FailNextWrites(UINTN Count, EFI_STATUS Status) {
  mFailCount = Count;
  mFailStatus = Status;
}

// Validates the request, finds the existing entry, decides between delete, append, replace and
// create, and changes the store only at the end, so a refused request leaves the entries as they
// were. Each return goes through Done, which traces the outcome and tells the observers; a new
// exit must do the same.
EFI_STATUS VariableStore::SetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                      CONST VOID *Data) {
  EFI_STATUS Status = EFI_SUCCESS;
  auto Done = [&](EFI_STATUS Result) {
    TraceWrite(Name, Guid, Attributes, DataSize, Result);
    // Name and Guid can be dereferenced here, since a request with either null has been turned
    // down with an error before it could succeed.
    if (Result == EFI_SUCCESS && !mObservers.empty()) {
      // Looked up after the change, so observers get the data as it now stands: after an append
      // the full data, and after a delete an empty vector.
      const Entry *Now = FindMutable(Name, *Guid);
      static const std::vector<UINT8> kGone;
      std::u16string Text(Name, NameLength(Name));
      auto Observers = mObservers;  // an observer may remove itself
      for (auto &[Id, Observer] : Observers) Observer(Text, *Guid, Now != nullptr ? Now->Data : kGone);
    }
    return Result;
  };
  if (Name == nullptr || Guid == nullptr || Name[0] == 0 || (DataSize != 0 && Data == nullptr)) {
    return Done(EFI_INVALID_PARAMETER);
  }
  // Comes before the general mask check, which lacks these bits too and would answer Invalid
  // Parameter instead of Unsupported.
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    return Done(EFI_UNSUPPORTED);  // this store keeps no authenticated variables
  }
  if (Attributes & ~kSupportedAttributes) {
    return Done(EFI_INVALID_PARAMETER);
  }
  // Appending says how to write and is no property of the variable. Without the flag, Kind can be
  // stored and compared with an existing variable's attributes; a Kind of 0 means delete.
  const UINT32 Kind = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool Append = Attributes & EFI_VARIABLE_APPEND_WRITE;
  // Runtime access and non-volatile storage both need boot-service access;
  // hardware error records need all three.
  if (Kind != 0) {
    if ((Kind & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE)) &&
        !(Kind & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
      return Done(EFI_INVALID_PARAMETER);
    }
    if ((Kind & EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
        (Kind & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) !=
            (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) {
      return Done(EFI_INVALID_PARAMETER);
    }
    // A variable created now without runtime access could not be read back until the next reset.
    if (mAtRuntime && !(Kind & EFI_VARIABLE_RUNTIME_ACCESS)) {
      return Done(EFI_INVALID_PARAMETER);
    }
  }
  const size_t Length = NameLength(Name);
  const UINTN OwnSize = (Length + 1) * sizeof(CHAR16);
  // DataSize is tested alone first because OwnSize + DataSize could wrap around for a huge
  // DataSize and then seem to fit.
  if (DataSize > mLimits.MaxVariableSize || OwnSize + DataSize > mLimits.MaxVariableSize) {
    return Done(EFI_INVALID_PARAMETER);
  }
  Entry *Existing = FindMutable(Name, *Guid);
  // Size 0 deletes only without the append flag; with the flag it means appending nothing, which
  // is settled further down.
  const bool Delete = Kind == 0 || (DataSize == 0 && !Append);
  // At runtime a variable without runtime access is out of reach: deleting it
  // finds nothing, and writing it is refused rather than adding a second
  // variable of the same name and GUID (which would shadow the first one's
  // data after the next reset).
  if (Existing != nullptr && mAtRuntime && !(Existing->Attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
    return Done(Delete ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER);
  }
  if (Existing == nullptr && Delete) {
    return Done(Kind == 0 || !Append ? EFI_NOT_FOUND : EFI_SUCCESS);
  }
  // Kind 0 is let through, as it is a delete and not an attempt to strip the attributes.
  if (Existing != nullptr && Kind != 0 && Existing->Attributes != Kind) {
    return Done(EFI_INVALID_PARAMETER);  // a variable's attributes never change on rewrite
  }
  if (Append && DataSize == 0) {
    // Appending nothing changes nothing, and creates no empty variable either.
    return Done(EFI_SUCCESS);
  }
  // Placed after the argument checks, so a malformed request keeps its own error and does not use
  // up a failure. Deletes count as writes here. The size and space checks on the result come later
  // and are not reached by a failed write.
  if (mFailCount != 0) {
    mFailCount--;
    return Done(mFailStatus);
  }
  if (Delete) {
    // Existing points into the vector's storage, so its distance from the start is the index to
    // erase.
    mEntries.erase(mEntries.begin() + (Existing - mEntries.data()));
    return Done(EFI_SUCCESS);
  }
  const bool NonVolatile = Kind & EFI_VARIABLE_NON_VOLATILE;
  // The size after the write. Appending 2 bytes to "Second" holding 1 gives 14 + 2 + 1 = 17, where
  // OldSize is 15.
  UINTN NewSize = OwnSize + DataSize + (Append && Existing != nullptr ? Existing->Data.size() : 0);
  UINTN OldSize = Existing != nullptr ? EntrySize(*Existing) : 0;
  // The earlier check saw only the new bytes; an append can pass it and still grow the variable
  // beyond the limit.
  if (NewSize > mLimits.MaxVariableSize) {
    return Done(EFI_INVALID_PARAMETER);
  }
  // The old entry is taken out of the sum so that a rewrite pays only for the difference. Its
  // attributes equal Kind at this point, so it lies in the pool being summed and the subtraction
  // cannot go below zero.
  if (UsedSpace(NonVolatile) - OldSize + NewSize > (NonVolatile ? mLimits.NonVolatileSpace : mLimits.VolatileSpace)) {
    return Done(EFI_OUT_OF_RESOURCES);
  }
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  if (Existing != nullptr) {
    if (Append) {
      Existing->Data.insert(Existing->Data.end(), Bytes, Bytes + DataSize);
    } else {
      Existing->Data.assign(Bytes, Bytes + DataSize);
    }
  } else {
    // New variables go to the end, which gives the name walk its order. Kind is stored, so the
    // append flag is dropped even when an append creates the variable.
    mEntries.push_back({std::u16string(Name, Length), *Guid, Kind, std::vector<UINT8>(Bytes, Bytes + DataSize)});
  }
  (void)Status;
  return Done(EFI_SUCCESS);
}

// Returns the number to pass to RemoveWriteObserver. Numbers come from a counter that only goes
// up, so removing one observer does not change what another's number refers to.
size_t VariableStore::AddWriteObserver(WriteObserver Observer) {
  mObservers.emplace_back(mNextObserver, std::move(Observer));
  return mNextObserver++;
}

// An unknown number removes nothing.
void VariableStore::RemoveWriteObserver(size_t Id) {
  std::erase_if(mObservers, [Id](const auto &O) { return O.first == Id; });
}

// Answers for the volatile or the non-volatile pool, chosen by the non-volatile bit alone. The
// outputs are written only when the arguments are accepted.
EFI_STATUS VariableStore::QueryInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining,
                                    UINT64 *MaximumSize) const {
  if (MaximumStorage == nullptr || Remaining == nullptr || MaximumSize == nullptr || Attributes == 0 ||
      (Attributes & ~kSupportedAttributes)) {
    return EFI_INVALID_PARAMETER;
  }
  bool NonVolatile = Attributes & EFI_VARIABLE_NON_VOLATILE;
  UINTN Space = NonVolatile ? mLimits.NonVolatileSpace : mLimits.VolatileSpace;
  *MaximumStorage = Space;
  *Remaining = Space - UsedSpace(NonVolatile);
  *MaximumSize = mLimits.MaxVariableSize;
  return EFI_SUCCESS;
}

// Sets a variable directly: no attribute or limit checks, no injected failure, no trace line and
// no observer call. An existing entry keeps its place and may change its attributes, which
// SetVariable refuses. Empty Data removes the variable, or does nothing if there is none.
void VariableStore::Put(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                        std::vector<UINT8> Data) {
  for (auto It = mEntries.begin(); It != mEntries.end(); ++It) {
    if (It->Name == Name && SameGuid(It->Guid, Guid)) {
      if (Data.empty()) {
        mEntries.erase(It);
      } else {
        It->Attributes = Attributes;
        It->Data = std::move(Data);
      }
      // Must leave the loop here, as erasing has made the iterator invalid.
      return;
    }
  }
  if (!Data.empty()) {
    mEntries.push_back({Name, Guid, Attributes, std::move(Data)});
  }
}

// What a machine reset does to the store: volatile variables are lost, the others stay in order,
// and boot-service-only ones become visible again. Observers and armed write failures carry over.
void VariableStore::OnReset() {
  std::erase_if(mEntries, [](const Entry &E) { return !(E.Attributes & EFI_VARIABLE_NON_VOLATILE); });
  mAtRuntime = false;
}

// Empties the store, non-volatile variables included, and disarms injected failures. Observers and
// limits stay.
void VariableStore::Clear() {
  mEntries.clear();
  mAtRuntime = false;
  mFailCount = 0;
}

// File: "QXVS" u32 version, u32 count, then per entry: u32 attributes, u32 name
// units, u32 data bytes, GUID, name (UTF-16, no terminator), data.
static constexpr char kMagic[4] = {'Q', 'X', 'V', 'S'};
// Load takes this version and no other, so a change to the layout needs a new number here.
static constexpr UINT32 kVersion = 1;
// Mark, version and count, 4 bytes each.
static constexpr size_t kHeaderSize = 12;
// Three 32-bit fields and the 16-byte GUID, 28 bytes in all; the name starts right after them.
static constexpr size_t kEntryHeaderSize = 12 + sizeof(EFI_GUID);

// Writes the non-volatile variables in store order, in the form that Load reads. Numbers and name
// units are copied as they lie in memory, so the file has the host's byte order. A variable
// "First" with 4 bytes of data takes 28 + 10 + 4 = 42 bytes.
std::vector<UINT8> VariableStore::Image() const {
  std::vector<UINT8> Out;
  auto Put = [&](const void *Bytes, size_t Size) {
    Out.insert(Out.end(), static_cast<const UINT8 *>(Bytes), static_cast<const UINT8 *>(Bytes) + Size);
  };
  auto Put32 = [&](uint32_t V) { Put(&V, 4); };
  Put(kMagic, 4);
  Put32(kVersion);
  // Counted in a pass of its own, because the count precedes the entries. Both loops must select
  // by the same test, or Load would report damage.
  uint32_t Count = 0;
  for (const Entry &E : mEntries) {
    Count += (E.Attributes & EFI_VARIABLE_NON_VOLATILE) ? 1 : 0;
  }
  Put32(Count);
  for (const Entry &E : mEntries) {
    if (!(E.Attributes & EFI_VARIABLE_NON_VOLATILE)) {
      continue;
    }
    Put32(E.Attributes);
    Put32(uint32_t(E.Name.size()));
    Put32(uint32_t(E.Data.size()));
    Put(&E.Guid, sizeof E.Guid);
    Put(E.Name.data(), E.Name.size() * 2);
    Put(E.Data.data(), E.Data.size());
  }
  return Out;
}

// Reads entries into a separate list until the count is met or one is damaged, and only then
// touches the store. A file with another mark or version returns early and changes nothing; any
// other file replaces the non-volatile variables, even when no entry could be read. Neither the
// trace nor the write observers hear of it.
VariableStore::LoadReport VariableStore::Load(const std::vector<UINT8> &File) {
  LoadReport Report;
  // Copies the bytes since a field may lie at any alignment. The caller must have checked that
  // four bytes exist at that offset.
  auto Get32 = [&](size_t At) {
    uint32_t V;
    memcpy(&V, File.data() + At, 4);
    return V;
  };
  // A file cut inside its mark is still a store; one with another mark is not.
  const size_t MarkBytes = std::min(File.size(), sizeof kMagic);
  // An empty file has no mark to contradict, so it goes on and is reported as a header cut short.
  if (MarkBytes != 0 && memcmp(File.data(), kMagic, MarkBytes) != 0) {
    Report.Result = LoadReport::Outcome::NotAStore;
    Report.What = "it does not start with \"QXVS\"";
    return Report;
  }
  // Judged only when the version is there in full; a 6-byte file falls through to the header check
  // instead.
  if (File.size() >= 8 && Get32(4) != kVersion) {
    Report.Result = LoadReport::Outcome::NotAStore;
    Report.What =
        "version " + std::to_string(Get32(4)) + ", where this store reads version " + std::to_string(kVersion);
    return Report;
  }
  std::vector<Entry> Loaded;
  std::string Damage;
  // The start of the entry being read. It moves on only once an entry has been accepted, so after
  // a break it is the offset where the damage begins.
  size_t At = kHeaderSize;
  if (File.size() < kHeaderSize) {
    At = 0;
    Damage = "the header is cut short";
  } else {
    const uint32_t Count = Get32(8);
    // Numbers entries from 1 for the messages, against the count the header claims, which may be
    // wrong itself.
    auto Which = [&] { return "entry " + std::to_string(Loaded.size() + 1) + " of " + std::to_string(Count); };
    // Only what a saved store can hold is taken: a stored variable is
    // non-volatile with boot-service access, has a name without a NUL in it
    // and data (an empty variable is deleted).
    const UINT32 Required = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    const UINT32 Allowed = kSupportedAttributes & ~EFI_VARIABLE_APPEND_WRITE;
    // Each name and GUID loaded, with its entry's number.
    std::map<std::pair<std::string, std::u16string>, size_t> Seen;
    // The count is a claim by the file, so nothing is reserved from it. A count of 4 over three
    // entries stops at the fourth with no bytes left and keeps the three.
    while (Loaded.size() < Count) {
      // At is at most the file's size, as the length check below admits an entry only if it fits,
      // so the subtraction does not wrap.
      if (File.size() - At < kEntryHeaderSize) {
        Damage = Which() + " is cut short";
        break;
      }
      const uint32_t Attributes = Get32(At), NameUnits = Get32(At + 4), DataBytes = Get32(At + 8);
      if ((Attributes & Required) != Required || (Attributes & ~Allowed) != 0) {
        char Text[16];
        snprintf(Text, sizeof Text, "0x%x", Attributes);
        Damage = Which() + " has attributes " + Text + ", which no stored variable has";
        break;
      }
      if (NameUnits == 0 || DataBytes == 0) {
        Damage = Which() + (NameUnits == 0 ? " has no name" : " has no data");
        break;
      }
      // Summed in 64 bits: a name length of 0x7FFFFFFF with 4 data bytes gives 0x100000002, which
      // in 32 bits would be 2 and pass. Checked before the name is allocated or copied.
      if (uint64_t(NameUnits) * 2 + DataBytes > File.size() - At - kEntryHeaderSize) {
        Damage = Which() + " runs past the end of the file";
        break;
      }
      Entry E;
      E.Attributes = Attributes;
      memcpy(&E.Guid, File.data() + At + 12, sizeof E.Guid);
      E.Name.resize(NameUnits);
      memcpy(E.Name.data(), File.data() + At + kEntryHeaderSize, size_t(NameUnits) * 2);
      // Callers pass names as terminated strings, so a name with a NUL inside could not be asked
      // for through GetVariable.
      if (E.Name.find(char16_t(0)) != std::u16string::npos) {
        Damage = Which() + " has a NUL in its name";
        break;
      }
      // One name and GUID is one variable: a second entry of it (even a
      // byte-identical copy) is damage, as the store never writes one.
      const auto [Earlier, First] = Seen.try_emplace({GuidToString(E.Guid), E.Name}, Loaded.size() + 1);
      if (!First) {
        Damage = Which() + " repeats entry " + std::to_string(Earlier->second) + " (" + Earlier->first.first + ":" +
                 Utf16ToUtf8(E.Name) + ")";
        break;
      }
      const UINT8 *Data = File.data() + At + kEntryHeaderSize + size_t(NameUnits) * 2;
      E.Data.assign(Data, Data + DataBytes);
      Loaded.push_back(std::move(E));
      At += kEntryHeaderSize + size_t(NameUnits) * 2 + DataBytes;
    }
    // Only asked when the entries were fine, to keep the first damage found. Extra bytes make the
    // file damaged but cost none of its entries.
    if (Damage.empty() && At != File.size()) {
      Damage = std::to_string(File.size() - At) + " bytes follow its last entry";
    }
  }
  // Replace the non-volatile set, keep the volatile one.
  std::erase_if(mEntries, [](const Entry &E) { return (E.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0; });
  // Loaded entries go in front, in file order. If a volatile variable has the same name and GUID,
  // a search now finds the loaded one first.
  mEntries.insert(mEntries.begin(), Loaded.begin(), Loaded.end());
  Report.Kept = Loaded.size();
  // Offset and message are filled in for damage only; Kept is set either way, so a caller can tell
  // how much was recovered.
  if (!Damage.empty()) {
    Report.Result = LoadReport::Outcome::Damaged;
    Report.Offset = At;
    Report.What = Damage;
  }
  return Report;
}

} // namespace Host
