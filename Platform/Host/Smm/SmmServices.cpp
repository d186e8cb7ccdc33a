/** @file
  Services of the simulated SMM core beyond the SMST: communication from
  outside SMM and its region table, SMM variables, SMM status codes, lock
  boxes, the S3 boot-script store with its replayer, and the S3 SMM save-state
  protocol.
**/
#include "SmmCoreImpl.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Guid/QxSmramRanges.h>
#include <Protocol/SmmCpu.h>

#include <cstdarg>

namespace Host {

// Backs the SMM services with host state: variables go to the machine's store, status codes are
// recorded in the core, and lock boxes and the boot script share the single SmmS3State returned
// here. Both boot-script protocols end in StoreEntry, which keeps the entries and their ids in
// parallel, and ReplayBootScript later turns the entries into port, PCI, memory, clock or
// function-call actions. InstallServices fills and installs the protocol tables and builds the
// communication region, so it has to run before PublishToDxe hands that region out. Communicate
// takes its own path: it checks the caller's buffer, raises a simulated SMI and writes the
// handler's resulting size back.
SmmS3State &S3State() {
  static SmmS3State State;
  return State;
}

namespace {

// The limit of 16,777,216 bytes covers entry headers as well as their data, as counted by
// ScriptBytes.
constexpr size_t kMaxScriptBytes = 16u << 20; // a runaway recorder ends here

SmmCore &Core() { return SmmCore::Get(); }

// ---- variables -------------------------------------------------------------------------------
EFI_STATUS EFIAPI SmmGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return Machine::Get().variables().GetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  return Machine::Get().variables().GetNextVariableName(NameSize, Name, Guid);
}
EFI_STATUS EFIAPI SmmSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  return Machine::Get().variables().SetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32 Attributes, UINT64 *Maximum, UINT64 *Remaining, UINT64 *MaxSize) {
  if (Maximum == nullptr || Remaining == nullptr || MaxSize == nullptr) return EFI_INVALID_PARAMETER;
  return Machine::Get().variables().QueryInfo(Attributes, Maximum, Remaining, MaxSize);
}

// ---- status codes -------------------------------------------------------------------------------
EFI_STATUS EFIAPI SmmReportStatusCode(CONST EFI_SMM_STATUS_CODE_PROTOCOL *, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                      EFI_STATUS_CODE_DATA *Data) {
  SmmStatusCodeRecord Record{Type, Value, Instance, std::nullopt, {}};
  if (CallerId) Record.CallerId = *CallerId;
  if (Data) {
    auto *Bytes = reinterpret_cast<const uint8_t *>(Data);
    // HeaderSize covers the leading structure and Size the payload after it; both are copied, so
    // the record does not depend on the caller's buffer.
    Record.Data.assign(Bytes, Bytes + size_t(Data->HeaderSize) + Data->Size);
  }
  Core().mStatusCodes.push_back(std::move(Record));
  HostTraceStatusCode(Type, Value, Instance, CallerId);
  return EFI_SUCCESS;
}

// ---- lock boxes ------------------------------------------------------------------------------------
constexpr uint64_t kLockBoxAttributes = BIT0 | BIT1; // restore in place, restore in S3 only

// A GUID can be saved once; a second save is refused instead of replacing the box, and
// LockBoxUpdate is the way to change its contents.
RETURN_STATUS EFIAPI LockBoxSave(QX_SMM_LOCK_BOX_PROTOCOL *, CONST GUID *Guid, CONST VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return RETURN_INVALID_PARAMETER;
  auto &Boxes = S3State().LockBoxes;
  std::string Key = GuidToString(*Guid);
  if (Boxes.count(Key)) return RETURN_ALREADY_STARTED;
  if (Length > Core().Smram().Size()) return RETURN_OUT_OF_RESOURCES;
  LockBoxRecord Record;
  auto *Bytes = static_cast<const uint8_t *>(Buffer);
  Record.Data.assign(Bytes, Bytes + Length);
  // Only the address is kept, without ownership. The restore functions write through it, hence the
  // const_cast, and check the range at that time.
  Record.Original = const_cast<VOID *>(Buffer);
  Boxes.emplace(Key, std::move(Record));
  return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI LockBoxSetAttributes(QX_SMM_LOCK_BOX_PROTOCOL *, CONST GUID *Guid, UINT64 Attributes) {
  if (Guid == nullptr || (Attributes & ~kLockBoxAttributes) != 0) return RETURN_INVALID_PARAMETER;
  auto &Boxes = S3State().LockBoxes;
  auto It = Boxes.find(GuidToString(*Guid));
  if (It == Boxes.end()) return RETURN_NOT_FOUND;
  // The new value replaces the old one: setting BIT0 alone on a box that had BIT1 also lifts its
  // S3-only restriction.
  It->second.Attributes = Attributes;
  return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI LockBoxUpdate(QX_SMM_LOCK_BOX_PROTOCOL *, CONST GUID *Guid, UINTN Offset, CONST VOID *Buffer,
                                   UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return RETURN_INVALID_PARAMETER;
  auto &Boxes = S3State().LockBoxes;
  auto It = Boxes.find(GuidToString(*Guid));
  if (It == Boxes.end()) return RETURN_NOT_FOUND;
  auto &Data = It->second.Data;
  // Comparing Length with the remaining space avoids overflow in Offset + Length. For a 16-byte
  // box, Offset 12 accepts Length 4 and rejects 5; an update never grows the box.
  if (Offset > Data.size() || Length > Data.size() - Offset) return RETURN_BUFFER_TOO_SMALL;
  std::memcpy(Data.data() + Offset, Buffer, Length);
  return RETURN_SUCCESS;
}

// Boxes without BIT1 can be restored at any time, the others only while the core is in S3 resume.
bool RestoreAllowed(const LockBoxRecord &Box) {
  return (Box.Attributes & BIT1) == 0 || Core().S3Resume();
}

RETURN_STATUS EFIAPI LockBoxRestore(QX_SMM_LOCK_BOX_PROTOCOL *, CONST GUID *Guid, VOID *Buffer, UINTN *Length) {
  // Buffer and Length must both be given or both be null; both null asks for a restore to the
  // saved-from address.
  if (Guid == nullptr || ((Buffer == nullptr) != (Length == nullptr))) return RETURN_INVALID_PARAMETER;
  auto &Boxes = S3State().LockBoxes;
  auto It = Boxes.find(GuidToString(*Guid));
  if (It == Boxes.end()) return RETURN_NOT_FOUND;
  LockBoxRecord &Box = It->second;
  if (!RestoreAllowed(Box)) return RETURN_ACCESS_DENIED;
  if (Buffer == nullptr) {
    if ((Box.Attributes & BIT0) == 0) return RETURN_WRITE_PROTECTED;
    // The saved-from buffer must still be memory the machine owns, outside SMRAM.
    if (!HostIsArenaRange(Box.Original, Box.Data.size()) ||
        Core().OverlapsSmram(uintptr_t(Box.Original), Box.Data.size()))
      return RETURN_ACCESS_DENIED;
    std::memcpy(Box.Original, Box.Data.data(), Box.Data.size());
    return RETURN_SUCCESS;
  }
  // On a short buffer the needed size goes back through Length, so the caller can retry with
  // enough room.
  if (*Length < Box.Data.size()) {
    *Length = Box.Data.size();
    return RETURN_BUFFER_TOO_SMALL;
  }
  *Length = Box.Data.size();
  std::memcpy(Buffer, Box.Data.data(), Box.Data.size());
  return RETURN_SUCCESS;
}

// One bad box does not stop the others. Boxes that lack BIT0 or may not be restored now are
// skipped without affecting the result, while an unusable saved-from range is remembered as
// RETURN_ACCESS_DENIED.
RETURN_STATUS EFIAPI LockBoxRestoreAllInPlace(QX_SMM_LOCK_BOX_PROTOCOL *This) {
  RETURN_STATUS Result = RETURN_SUCCESS;
  for (auto &[Key, Box] : S3State().LockBoxes) {
    if ((Box.Attributes & BIT0) == 0 || !RestoreAllowed(Box)) continue;
    if (!HostIsArenaRange(Box.Original, Box.Data.size()) ||
        Core().OverlapsSmram(uintptr_t(Box.Original), Box.Data.size())) {
      Result = RETURN_ACCESS_DENIED;
      continue;
    }
    std::memcpy(Box.Original, Box.Data.data(), Box.Data.size());
  }
  return Result;
}

// ---- boot script ---------------------------------------------------------------------------------------
size_t ScriptBytes() {
  size_t Bytes = 0;
  for (auto &E : S3State().BootScript) Bytes += sizeof(QX_BOOT_SCRIPT_ENTRY) + E.Data.size();
  return Bytes;
}

// The largest size_t, which StoreEntry's clamp turns into the current script length.
constexpr size_t kAtEnd = ~size_t(0);

// The code that called the storing service (its return address), kept with
// the entry so a report can name the module that recorded it.
const void *gStoreCaller = nullptr;
// Marks the caller for the length of one service call and clears it on every return path. Scopes
// must not be nested, since the destructor sets null instead of bringing back an outer value.
struct StoreCallerScope {
  explicit StoreCallerScope(const void *Caller) { gStoreCaller = Caller; }
  ~StoreCallerScope() { gStoreCaller = nullptr; }
};

// Stores an entry at Index (kAtEnd: appended); *Id gets its position.
EFI_STATUS StoreEntry(const QX_BOOT_SCRIPT_ENTRY &Header, const void *Data, size_t Index = kAtEnd,
                      uint64_t *Id = nullptr) {
  // Null data is fine for entries without a payload, such as stalls and read-modify-writes.
  if (Header.DataLength != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (ScriptBytes() + sizeof(Header) + Header.DataLength > kMaxScriptBytes) return EFI_OUT_OF_RESOURCES;
  BootScriptEntry Entry{Header, {}, gStoreCaller};
  if (Header.DataLength) {
    auto *Bytes = static_cast<const uint8_t *>(Data);
    Entry.Data.assign(Bytes, Bytes + Header.DataLength);
  }
  SmmS3State &S = S3State();
  // Also cuts the ids back if the script has become shorter. Both inserts below use the same Index
  // and so need lists of equal length.
  S.EntryIds.resize(S.BootScript.size(), 0);  // entries stored before positions existed
  if (Index > S.BootScript.size()) Index = S.BootScript.size();
  // Ids come from a running counter and stay with their entry, so a position remains valid when
  // something is inserted in front of it; an index would shift.
  uint64_t NewId = S.NextEntryId++;
  S.BootScript.insert(S.BootScript.begin() + Index, std::move(Entry));
  S.EntryIds.insert(S.EntryIds.begin() + Index, NewId);
  if (Id) *Id = NewId;
  return EFI_SUCCESS;
}

// Recorders append: what repeats an earlier entry's effect does not make the script longer.
EFI_STATUS AppendEntry(const QX_BOOT_SCRIPT_ENTRY &Header, const void *Data) {
  EFI_STATUS Status = StoreEntry(Header, Data);
  // Compaction follows appends only: S3Write does the same, while S3Insert and S3Label leave the
  // script as they stored it.
  if (!EFI_ERROR(Status)) CompactBootScriptTail(S3State());
  return Status;
}

EFI_STATUS EFIAPI StoreAppend(QX_S3_BOOT_SCRIPT_STORE_PROTOCOL *, CONST QX_BOOT_SCRIPT_ENTRY *Entry,
                              CONST VOID *Data) {
  if (Entry == nullptr) return EFI_INVALID_PARAMETER;
  // The address has to be taken in the protocol function itself; inside a shared helper it would
  // point back into this code instead of the recording module.
  StoreCallerScope Caller(__builtin_return_address(0));
  return AppendEntry(*Entry, Data);
}

// Widths repeat in groups of four (plain, FIFO, fill), so the low two bits give the size: width 6,
// a FIFO 32-bit access, gives 1 << 2 = 4 bytes.
uint32_t ElementSize(uint32_t Width) { return 1u << (Width & 3); }

// Decodes the S3 SMM save-state arguments of one opcode into an entry stored at Index.
EFI_STATUS WriteFromArgs(UINTN OpCode, va_list Args, size_t Index = kAtEnd, uint64_t *Id = nullptr) {
  QX_BOOT_SCRIPT_ENTRY E{};
  E.OpCode = uint32_t(OpCode);
  const void *Data = nullptr;
  // Copies just Size bytes into a zeroed 64-bit value, so narrow operands are zero-extended and
  // the pointer need not be aligned.
  auto ReadValue = [](const void *Pointer, uint32_t Size) {
    uint64_t Value = 0;
    std::memcpy(&Value, Pointer, Size);
    return Value;
  };
  // Each case must pull its arguments in the order and with the types the caller passed them, as
  // va_arg cannot detect a mismatch.
  switch (OpCode) {
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
    // An enum argument arrives as int through the variadic promotions.
    E.Width = uint32_t(va_arg(Args, int));
    E.Address = va_arg(Args, UINT64);
    E.Count = va_arg(Args, UINTN);
    Data = va_arg(Args, VOID *);
    if (E.Width >= EfiBootScriptWidthMaximum || (E.Count && Data == nullptr)) return EFI_INVALID_PARAMETER;
    // A fill repeats one element, so only one is stored while Count keeps the repetitions: a
    // 32-bit fill with Count 100 has DataLength 4.
    uint64_t Elements = E.Width >= EfiBootScriptWidthFillUint8 ? (E.Count ? 1 : 0) : E.Count;
    // Dividing the limit avoids overflow in the product and keeps DataLength within 32 bits. For
    // 8-byte elements, up to 2,097,152 pass.
    if (Elements > kMaxScriptBytes / ElementSize(E.Width)) return EFI_OUT_OF_RESOURCES;
    E.DataLength = uint32_t(Elements * ElementSize(E.Width));
    break;
  }
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
    E.Width = uint32_t(va_arg(Args, int));
    E.Address = va_arg(Args, UINT64);
    // The OR operand comes before the AND operand; they end up in Value and Mask, which replay
    // applies in the opposite order.
    const void *Or = va_arg(Args, VOID *);
    const void *And = va_arg(Args, VOID *);
    if (E.Width >= EfiBootScriptWidthMaximum || Or == nullptr || And == nullptr) return EFI_INVALID_PARAMETER;
    E.Value = ReadValue(Or, ElementSize(E.Width));
    E.Mask = ReadValue(And, ElementSize(E.Width));
    break;
  }
  case EFI_BOOT_SCRIPT_STALL_OPCODE:
    E.Value = va_arg(Args, UINTN);
    break;
  case EFI_BOOT_SCRIPT_DISPATCH_OPCODE:
    E.Value = uintptr_t(va_arg(Args, VOID *));
    // Replay calls this address without testing it, so null has to be refused here.
    if (E.Value == 0) return EFI_INVALID_PARAMETER;
    break;
  case EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE:
    E.Value = uintptr_t(va_arg(Args, VOID *));
    // Mask doubles as the context pointer that replay passes as the function's second argument.
    E.Mask = uintptr_t(va_arg(Args, VOID *));
    if (E.Value == 0) return EFI_INVALID_PARAMETER;
    break;
  case EFI_BOOT_SCRIPT_IO_POLL_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE: {
    E.Width = uint32_t(va_arg(Args, int));
    E.Address = va_arg(Args, UINT64);
    const void *Value = va_arg(Args, VOID *);
    const void *Mask = va_arg(Args, VOID *);
    E.Delay = va_arg(Args, UINT64);
    if (E.Width >= EfiBootScriptWidthMaximum || Value == nullptr || Mask == nullptr) return EFI_INVALID_PARAMETER;
    E.Value = ReadValue(Value, ElementSize(E.Width));
    E.Mask = ReadValue(Mask, ElementSize(E.Width));
    break;
  }
  case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE: {
    E.Width = uint32_t(va_arg(Args, int));
    E.Address = va_arg(Args, UINT64);
    // The mask comes first here, whereas the I/O and PCI polls above take the value first.
    const void *BitMask = va_arg(Args, VOID *);
    const void *BitValue = va_arg(Args, VOID *);
    E.Delay = va_arg(Args, UINTN);
    E.LoopTimes = va_arg(Args, UINT64);
    if (E.Width >= EfiBootScriptWidthMaximum || BitMask == nullptr || BitValue == nullptr)
      return EFI_INVALID_PARAMETER;
    E.Mask = ReadValue(BitMask, ElementSize(E.Width));
    E.Value = ReadValue(BitValue, ElementSize(E.Width));
    break;
  }
  case EFI_BOOT_SCRIPT_INFORMATION_OPCODE:
    // The data pointer and size are not checked here; StoreEntry rejects null data with a nonzero
    // length and enforces the script limit.
    E.DataLength = va_arg(Args, UINT32);
    Data = va_arg(Args, VOID *);
    break;
  default:
    return EFI_UNSUPPORTED;
  }
  return StoreEntry(E, Data, Index, Id);
}

EFI_STATUS EFIAPI S3Write(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *, UINTN OpCode, ...) {
  StoreCallerScope Caller(__builtin_return_address(0));
  va_list Args;
  va_start(Args, OpCode);
  EFI_STATUS Status = WriteFromArgs(OpCode, Args);
  va_end(Args);
  if (!EFI_ERROR(Status)) CompactBootScriptTail(S3State());
  return Status;
}

// Positions are entry ids (never 0); NULL stands for the start or the end of the script.
EFI_S3_BOOT_SCRIPT_POSITION PositionOf(uint64_t Id) { return reinterpret_cast<EFI_S3_BOOT_SCRIPT_POSITION>(uintptr_t(Id)); }

// Index of a position; false when the position names no entry.
bool IndexOf(EFI_S3_BOOT_SCRIPT_POSITION Position, size_t *Index) {
  SmmS3State &S = S3State();
  uint64_t Id = uintptr_t(Position);
  // Both bounds are needed, because the lists can differ in length until the next store or label
  // call evens them out. Entries with id 0 have no position and never match.
  for (size_t I = 0; I < S.EntryIds.size() && I < S.BootScript.size(); ++I) {
    if (S.EntryIds[I] == Id && Id != 0) {
      *Index = I;
      return true;
    }
  }
  return false;
}

// Where an entry goes for (BeforeOrAfter, Position).
bool InsertIndex(BOOLEAN BeforeOrAfter, EFI_S3_BOOT_SCRIPT_POSITION *Position, size_t *Index) {
  // With no position, TRUE selects index 0 and FALSE the index past the last entry.
  if (Position == nullptr || *Position == nullptr) {
    *Index = BeforeOrAfter ? 0 : S3State().BootScript.size();
    return true;
  }
  if (!IndexOf(*Position, Index)) return false;
  // Inserting after entry 4 means index 5; after the last entry this equals the script size, which
  // StoreEntry accepts.
  if (!BeforeOrAfter) ++*Index;
  return true;
}

EFI_STATUS EFIAPI S3Insert(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *, BOOLEAN BeforeOrAfter,
                           EFI_S3_BOOT_SCRIPT_POSITION *Position, UINTN OpCode, ...) {
  size_t Index;
  // Resolved before the variadic arguments are decoded, so an unknown position leaves the script
  // unchanged.
  if (!InsertIndex(BeforeOrAfter, Position, &Index)) return EFI_INVALID_PARAMETER;
  StoreCallerScope Caller(__builtin_return_address(0));
  uint64_t Id = 0;
  va_list Args;
  va_start(Args, OpCode);
  EFI_STATUS Status = WriteFromArgs(OpCode, Args, Index, &Id);
  va_end(Args);
  // Position is both input and output: it now names the new entry, so repeated inserts after it
  // keep their order.
  if (!EFI_ERROR(Status) && Position != nullptr) {
    *Position = PositionOf(Id);
    S3State().Positions.insert(Id);
  }
  return Status;
}

// A label is an information entry carrying the label text, marked in Reserved.
constexpr uint32_t kLabelMark = 0x4C424C51;  // "QLBL"

// Looks for the label first. When it already exists, BeforeOrAfter and the incoming position are
// ignored and the position of the existing entry is returned; only a new label is placed relative
// to the input position.
EFI_STATUS EFIAPI S3Label(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *, BOOLEAN BeforeOrAfter, BOOLEAN CreateIfNotFound,
                          EFI_S3_BOOT_SCRIPT_POSITION *Position, CONST CHAR8 *Label) {
  if (Label == nullptr || Label[0] == '\0') return EFI_INVALID_PARAMETER;
  // The scan is bounded, so an unterminated string is not followed further; the longest label
  // accepted has 255 characters.
  const size_t Length = strnlen(Label, 256);
  if (Length == 256) return EFI_INVALID_PARAMETER;  // labels are short names, not buffers
  SmmS3State &S = S3State();
  S.EntryIds.resize(S.BootScript.size(), 0);
  for (size_t I = 0; I < S.BootScript.size(); ++I) {
    const BootScriptEntry &E = S.BootScript[I];
    // The size test includes the terminator and comes before memcmp, so a label that is merely a
    // prefix does not match and short data is not overread. Information entries from S3Write have
    // Reserved zero and are passed over.
    if (E.Header.OpCode == EFI_BOOT_SCRIPT_INFORMATION_OPCODE && E.Header.Reserved == kLabelMark &&
        E.Data.size() == Length + 1 && std::memcmp(E.Data.data(), Label, Length) == 0) {
      // An entry without an id gets one now, since 0 would come out as a null position.
      if (S.EntryIds[I] == 0) S.EntryIds[I] = S.NextEntryId++;
      S.Positions.insert(S.EntryIds[I]);
      if (Position != nullptr) *Position = PositionOf(S.EntryIds[I]);
      return EFI_SUCCESS;
    }
  }
  if (!CreateIfNotFound) return EFI_NOT_FOUND;
  size_t Index;
  if (!InsertIndex(BeforeOrAfter, Position, &Index)) return EFI_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY E{};
  E.OpCode = EFI_BOOT_SCRIPT_INFORMATION_OPCODE;
  E.DataLength = uint32_t(Length + 1);
  E.Reserved = kLabelMark;
  uint64_t Id = 0;
  EFI_STATUS Status = StoreEntry(E, Label, Index, &Id);
  if (!EFI_ERROR(Status)) S.Positions.insert(Id);
  if (!EFI_ERROR(Status) && Position != nullptr) *Position = PositionOf(Id);
  return Status;
}

EFI_STATUS EFIAPI S3Compare(CONST EFI_S3_SMM_SAVE_STATE_PROTOCOL *, EFI_S3_BOOT_SCRIPT_POSITION Position1,
                            EFI_S3_BOOT_SCRIPT_POSITION Position2, UINTN *RelativePosition) {
  size_t First, Second;
  // A null position names no entry, so it is rejected here instead of standing for the start or
  // end. For indexes 2 and 5 the result is -1 held in an unsigned UINTN, for 5 and 2 it is 1.
  if (RelativePosition == nullptr || !IndexOf(Position1, &First) || !IndexOf(Position2, &Second))
    return EFI_INVALID_PARAMETER;
  *RelativePosition = First == Second ? 0 : First < Second ? UINTN(-1) : 1;
  return EFI_SUCCESS;
}

// ---- replay ---------------------------------------------------------------------------------------------
PciFunction PciOf(uint64_t Address, uint32_t *Register) {
  // Bus, device and function come from bits 24, 16 and 8 up, the register from the low byte or
  // from bits 32 up for extended offsets. 0x001F0344 is bus 0, device 0x1F, function 3, register
  // 0x44; 0x0000010000020000 is device 2, register 0x100.
  PciFunction F;
  F.Bus = uint8_t(Address >> 24);
  F.Device = uint8_t((Address >> 16) & 0x1F);
  F.Function = uint8_t((Address >> 8) & 7);
  *Register = uint32_t(Address & 0xFF) | uint32_t((Address >> 32) & 0xFFF);
  return F;
}

bool IsMmio(uint64_t Address) {
  Router &R = Machine::Get().router();
  uint64_t Base = R.PciExpressBase();
  // Address >= Base has to be tested first, because the unsigned subtraction would wrap for lower
  // addresses.
  return R.MmioOwner(Address) != nullptr || (Address >= Base && Address - Base < R.PciExpressSize());
}

uint64_t ReplayRead(uint32_t OpCode, uint64_t Address, uint32_t Size) {
  Machine &M = Machine::Get();
  switch (OpCode) {
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_IO_POLL_OPCODE:
    // Port accesses carry at most four bytes, so a 64-bit element is cut to its low half.
    return M.router().IoRead(uint32_t(Address), Size > 4 ? 4 : Size);
  case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE: {
    uint32_t Register;
    PciFunction F = PciOf(Address, &Register);
    // A 64-bit configuration access is split into two dwords, the low one at Register and the high
    // one at Register + 4.
    if (Size == 8)
      return M.router().PciRead(F, Register, 4) | uint64_t(M.router().PciRead(F, Register + 4, 4)) << 32;
    return M.router().PciRead(F, Register, Size);
  }
  default: {
    // Memory opcodes land here; device ranges must go through the router, and everything else is
    // read from physical memory.
    if (IsMmio(Address)) return M.router().MmioRead(Address, Size);
    uint64_t Value = 0;
    M.PhysRead(Address, &Value, Size);
    return Value;
  }
  }
}

void ReplayWrite(uint32_t OpCode, uint64_t Address, uint32_t Size, uint64_t Value) {
  Machine &M = Machine::Get();
  switch (OpCode) {
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    M.router().IoWrite(uint32_t(Address), Size > 4 ? 4 : Size, uint32_t(Value));
    return;
  case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
    uint32_t Register;
    PciFunction F = PciOf(Address, &Register);
    if (Size == 8) {
      M.router().PciWrite(F, Register, 4, uint32_t(Value));
      M.router().PciWrite(F, Register + 4, 4, uint32_t(Value >> 32));
    } else {
      M.router().PciWrite(F, Register, Size, uint32_t(Value));
    }
    return;
  }
  default:
    if (IsMmio(Address)) M.router().MmioWrite(Address, Size, Value);
    else M.PhysWrite(Address, &Value, Size);
  }
}

// Eight bytes need their own case because shifting a 64-bit value by 64 is undefined; Size 2 gives
// 0xFFFF.
uint64_t SizeMask(uint32_t Size) { return Size >= 8 ? ~0ull : (1ull << (8 * Size)) - 1; }

void ReplayEntry(const BootScriptEntry &Entry) {
  const QX_BOOT_SCRIPT_ENTRY &E = Entry.Header;
  uint32_t Size = ElementSize(E.Width);
  Machine &M = Machine::Get();
  switch (E.OpCode) {
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
    // Plain widths advance both data and address, FIFO widths only the data, fill widths neither.
    // Three 16-bit plain writes at 0x1000 go to 0x1000, 0x1002 and 0x1004 from data offsets 0, 2
    // and 4.
    bool Fifo = E.Width >= EfiBootScriptWidthFifoUint8 && E.Width <= EfiBootScriptWidthFifoUint64;
    bool Fill = E.Width >= EfiBootScriptWidthFillUint8;
    for (uint64_t I = 0; I < E.Count; I++) {
      uint64_t Value = 0;
      size_t Offset = Fill ? 0 : size_t(I) * Size;
      // StoreAppend takes headers as given, so Count may promise more elements than the data
      // holds; replay of the entry then ends early.
      if (Offset + Size > Entry.Data.size()) break;
      std::memcpy(&Value, Entry.Data.data() + Offset, Size);
      uint64_t Address = E.Address + ((Fifo || Fill) ? 0 : I * Size);
      ReplayWrite(E.OpCode, Address, Size, Value);
    }
    break;
  }
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
    uint64_t Value = ReplayRead(E.OpCode, E.Address, Size);
    // The AND comes before the OR: reading 0x5A with Mask 0xF0 and Value 0x01 writes 0x51.
    ReplayWrite(E.OpCode, E.Address, Size, ((Value & E.Mask) | E.Value) & SizeMask(Size));
    break;
  }
  case EFI_BOOT_SCRIPT_STALL_OPCODE:
    // Value is in microseconds and the clock advances in nanoseconds, so a stall of 10 adds
    // 10,000.
    M.clock().Advance(E.Value * 1000);
    break;
  case EFI_BOOT_SCRIPT_DISPATCH_OPCODE:
  case EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE: {
    using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE, VOID *);
    auto Function = reinterpret_cast<EntryPoint>(uintptr_t(E.Value));
    // The returned status is dropped, so a failing function does not stop the replay.
    Function(nullptr, E.OpCode == EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE ? reinterpret_cast<VOID *>(E.Mask) : nullptr);
    break;
  }
  case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE: {
    // LoopTimes polls, Delay microseconds apart (bounded so a dead device cannot hang the replay).
    uint64_t Loops = std::min<uint64_t>(E.LoopTimes, 10'000'000);
    // LoopTimes 0 reads nothing. Running out of polls ends only this entry, and the replay goes on
    // with the next.
    for (uint64_t I = 0; I < Loops; I++) {
      if ((ReplayRead(E.OpCode, E.Address, Size) & E.Mask) == E.Value) break;
      M.clock().Advance(E.Delay * 1000);
    }
    break;
  }
  case EFI_BOOT_SCRIPT_IO_POLL_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE: {
    // One poll per 100 ns of Delay (bounded as above).
    uint64_t Loops = std::min<uint64_t>(E.Delay, 10'000'000);
    // The <= makes even Delay 0 poll once; Delay 3 polls up to four times and advances at most 400
    // ns.
    for (uint64_t I = 0; I <= Loops; I++) {
      if ((ReplayRead(E.OpCode, E.Address, Size) & E.Mask) == E.Value) break;
      M.clock().Advance(100);
    }
    break;
  }
  default:
    break; // information and unknown entries do nothing
  }
}

} // namespace

// ---- SmmCore members ---------------------------------------------------------------------------------------
void SmmCore::Impl::InstallServices() {
  // These lists are positional and must follow the member order of each protocol structure.
  Variable = {SmmGetVariable, SmmGetNextVariableName, SmmSetVariable, SmmQueryVariableInfo};
  StatusCode.ReportStatusCode = SmmReportStatusCode;
  S3SaveState = {S3Write, S3Insert, S3Label, S3Compare};
  ScriptStore.Append = StoreAppend;
  LockBox = {LockBoxSave, LockBoxSetAttributes, LockBoxUpdate, LockBoxRestore, LockBoxRestoreAllInPlace};
  struct {
    const EFI_GUID *Guid;
    void *Interface;
  } Services[] = {
      {&gEfiSmmCpuProtocolGuid, &Core.mCpuProtocol},
      {&gEfiSmmCpuIo2ProtocolGuid, &CpuIo},
      {&gEfiSmmVariableProtocolGuid, &Variable},
      {&gEfiSmmStatusCodeProtocolGuid, &StatusCode},
      {&gEfiS3SmmSaveStateProtocolGuid, &S3SaveState},
      {&gQxS3BootScriptStoreProtocolGuid, &ScriptStore},
      {&gQxSmmLockBoxProtocolGuid, &LockBox},
  };
  for (auto &S : Services) {
    // Without it at start, the SMM CPU frame installs it after relocation.
    if (S.Guid == &gEfiSmmCpuProtocolGuid && !Core.mConfig.CpuProtocolAtStart) continue;
    Install(&CoreHandle, *S.Guid, S.Interface);
  }

  // The SMRAM map SmmMemLib checks buffers against.
  MemoryRange &Smram = Core.Smram();
  const std::vector<SmramRegion> &Regions = Core.SmramRegions();
  // One block holds the header with the range array directly behind it, which is why Range starts
  // at Ranges + 1.
  size_t Bytes = sizeof(QX_SMRAM_RANGES) + Regions.size() * sizeof(QX_SMRAM_RANGE);
  auto *Ranges = static_cast<QX_SMRAM_RANGES *>(Smram.AllocatePool(Bytes));
  if (Ranges == nullptr) throw std::runtime_error("SmmCore: SMRAM too small");
  Ranges->NumberOfRanges = UINT32(Regions.size());
  Ranges->Reserved = 0;
  auto *Range = reinterpret_cast<QX_SMRAM_RANGE *>(Ranges + 1);
  for (size_t I = 0; I < Regions.size(); I++) {
    Range[I].Base = Regions[I].Base;
    Range[I].Size = Regions[I].Size;
  }
  // The table is installed by pointer, so the pool block has to stay allocated while it can be
  // looked up.
  Core.mSmst->SmmInstallConfigurationTable(Core.mSmst, &gQxSmramRangesGuid, Ranges, Bytes);
  BuildCommRegion();
}

// Builds the table and its buffers in the arena's main memory, not in SMRAM, because Communicate
// refuses buffers that overlap SMRAM. Running out of memory throws.
void SmmCore::Impl::BuildCommRegion() {
  MemoryRange &Main = Machine::Get().arena().Main();
  uint32_t Count = Core.mConfig.CommRegionDescriptors;
  size_t Bytes = sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) + Count * sizeof(EFI_MEMORY_DESCRIPTOR);
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Main.AllocatePool(Bytes));
  if (Table == nullptr) throw std::runtime_error("SmmCore: no arena memory for the communication region");
  std::memset(Table, 0, Bytes);
  Table->Version = EDKII_PI_SMM_COMMUNICATION_REGION_TABLE_VERSION;
  Table->NumberOfEntries = Count;
  Table->DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  auto *Descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  for (uint32_t Index = 0; Index < Count; Index++) {
    size_t Pages = Core.mConfig.CommRegionPagesPerDescriptor;
    void *Memory = Main.AllocatePages(Pages);
    if (Memory == nullptr) throw std::runtime_error("SmmCore: no arena memory for the communication region");
    std::memset(Memory, 0, Pages * EFI_PAGE_SIZE);
    // Recorded as soon as the pages are obtained, so FreeCommRegion also finds them if a later
    // allocation throws.
    RegionPages.emplace_back(Memory, Pages);
    Descriptors[Index].Type = EfiConventionalMemory;
    Descriptors[Index].PhysicalStart = uintptr_t(Memory);
    Descriptors[Index].VirtualStart = 0;
    Descriptors[Index].NumberOfPages = Pages;
    Descriptors[Index].Attribute = 0;
  }
  Core.mRegionTable = Table;
}

void SmmCore::Impl::FreeCommRegion() {
  MemoryRange &Main = Machine::Get().arena().Main();
  for (auto &[Memory, Pages] : RegionPages) Main.FreePages(Memory, Pages);
  RegionPages.clear();
  if (Core.mRegionTable) Main.FreePool(Core.mRegionTable);
  // With the page list emptied and this pointer null, a repeated call frees nothing twice.
  Core.mRegionTable = nullptr;
}

// Must stay equal to the byte count BuildCommRegion allocates; both derive it from the same
// descriptor setting.
size_t SmmCore::CommunicationRegionTableSize() const {
  return sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) + mConfig.CommRegionDescriptors * sizeof(EFI_MEMORY_DESCRIPTOR);
}

// Hands out addresses of members and of the table, so the core has to outlive its users, and
// mRegionTable must already have been set by BuildCommRegion.
void SmmCore::PublishToDxe(const std::function<void(const EFI_GUID &, void *)> &InstallProtocol,
                           const std::function<void(const EFI_GUID &, void *)> &InstallConfigurationTable) {
  InstallProtocol(gEfiSmmBase2ProtocolGuid, &mBase2);
  InstallProtocol(gEfiSmmCommunicationProtocolGuid, &mCommunication);
  InstallConfigurationTable(gEdkiiPiSmmCommunicationRegionTableGuid, mRegionTable);
}

EFI_STATUS SmmCore::Communicate(void *CommBuffer, UINTN *CommSize) {
  if (CommBuffer == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t Address = uintptr_t(CommBuffer);
  // The header itself must not be read out of SMRAM.
  if (OverlapsSmram(Address, SMM_COMMUNICATE_HEADER_SIZE)) return EFI_ACCESS_DENIED;
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  // Read once, so the checks below and the handler work with the same length.
  UINTN Length = Header->MessageLength;
  UINTN Total;
  if (CommSize != nullptr) {
    if (*CommSize < SMM_COMMUNICATE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
    // The size test before it keeps this subtraction from wrapping. With 16 bytes behind the
    // header, MessageLength 16 passes and 17 gives EFI_BAD_BUFFER_SIZE.
    if (Length > *CommSize - SMM_COMMUNICATE_HEADER_SIZE) return EFI_BAD_BUFFER_SIZE;
    // The whole buffer the caller declared is checked against SMRAM, not just the part the message
    // uses.
    Total = *CommSize;
  } else {
    // Without a declared size the total is computed, and this keeps the sum from overflowing.
    if (Length > MAX_UINTN - SMM_COMMUNICATE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
    Total = SMM_COMMUNICATE_HEADER_SIZE + Length;
  }
  if (OverlapsSmram(Address, Total)) return EFI_ACCESS_DENIED;

  // Remains the result if RunSmi does not run the body.
  EFI_STATUS Status = EFI_NOT_FOUND;
  SmiSource Source;
  Source.Cpu = mRunningCpu;
  Source.Reason = "communicate " + GuidToString(Header->HeaderGuid);
  mImpl->RunSmi(Source, [&] {
    UINTN Size = Length;
    // The GUID and size are passed as local copies, so a handler that overwrites the buffer does
    // not alter them while it is being dispatched.
    EFI_GUID Guid = Header->HeaderGuid;
    Status = mImpl->Manage(&Guid, nullptr, Header->Data, &Size);
    Length = Size;
  });
  // Reports the size the handler left, which may differ from the one sent; CommSize then gets it
  // with the header added.
  Header->MessageLength = Length;
  if (CommSize != nullptr) *CommSize = SMM_COMMUNICATE_HEADER_SIZE + Length;
  // Callers see only success or EFI_NOT_FOUND; any other handler status is folded into the latter.
  return Status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Refers to the live script, so later stores change what the caller sees and may invalidate
// iterators into it.
const std::vector<BootScriptEntry> &SmmCore::BootScript() const { return S3State().BootScript; }

size_t SmmCore::LockBoxCount() const { return S3State().LockBoxes.size(); }

size_t SmmCore::ReplayBootScript() {
  HostTraceNote("S3 boot script replay begins");
  // Copy first: a dispatched entry may record more entries.
  std::vector<BootScriptEntry> Script = S3State().BootScript;
  // Entries recorded during this loop go to the live script and are not run in this pass.
  for (const auto &Entry : Script) ReplayEntry(Entry);
  HostTraceNote("S3 boot script replay ends");
  // Counts all copied entries, including labels and other information entries that had no effect.
  return Script.size();
}

} // namespace Host
