/** @file
  A machine's dynamic PCD database.
**/
#include <Machine.h>
#include <PeiCore.h>
#include <Ppi/Pcd.h>

#include <cstring>

namespace Host {

namespace {

// Keeps typed token values in a map ordered by token space and number, each entry owning its own
// byte buffer. Tokens must be defined before they can be set: a set looks up the entry, checks its
// type and size, stores the bytes, logs the write and then runs the callbacks for that token.
// Refused sets are logged too and leave the stored value alone. SaveDefaults snapshots the map
// once the definitions are in, and ResetToDefaults brings that snapshot back.
UINTN KindSize(PcdDatabase::Kind Type) {
  switch (Type) {
    case PcdDatabase::Kind::Uint8:
    case PcdDatabase::Kind::Bool:
      return 1;
    case PcdDatabase::Kind::Uint16:
      return 2;
    case PcdDatabase::Kind::Uint32:
      return 4;
    case PcdDatabase::Kind::Uint64:
      return 8;
    case PcdDatabase::Kind::Pointer:
      return 0;
  }
  return 0;
}

}  // namespace

// Tokens without a space sort first, then by the raw bytes of the space, then by number. This
// keeps the tokens of one space adjacent, which both GetNext walks depend on.
bool PcdDatabase::Key::operator<(const Key &Other) const {
  if (HasSpace != Other.HasSpace) return !HasSpace;
  if (HasSpace) {
    int Order = std::memcmp(&Space, &Other.Space, sizeof(EFI_GUID));
    if (Order != 0) return Order < 0;
  }
  return Token < Other.Token;
}

// HasSpace, not the GUID bytes, marks a token without a space. The GUID is copied, so the caller's
// need not outlive the call.
PcdDatabase::Key PcdDatabase::MakeKey(const EFI_GUID *TokenSpace, UINTN Token) {
  Key K{TokenSpace != nullptr, {}, Token};
  if (TokenSpace != nullptr) K.Space = *TokenSpace;
  return K;
}

PcdDatabase &PcdDatabase::Instance() { return Machine::Get().pcd(); }

void PcdDatabase::DefineValue(const EFI_GUID *TokenSpace, UINTN Token, Kind Type, UINT64 Value) {
  UINTN Size = KindSize(Type);
  if (Size == 0) return;  // pointer tokens are declared with DefinePointer
  Entry E{Type, Size, Size, std::make_unique<UINT8[]>(Size)};
  // Done before the copy, which takes just the low byte: 0x100 would otherwise be stored as false.
  if (Type == Kind::Bool) Value = Value != 0;
  std::memcpy(E.Data.get(), &Value, Size);
  mTokens[MakeKey(TokenSpace, Token)] = std::move(E);
}

void PcdDatabase::DefinePointer(const EFI_GUID *TokenSpace, UINTN Token, const void *Data, UINTN Size,
                                UINTN MaxSize) {
  if (MaxSize < Size) MaxSize = Size;
  // At least one byte is allocated even at capacity 0. Copy repeats this rule, and its memcpy
  // length must match it.
  Entry E{Kind::Pointer, Size, MaxSize, std::make_unique<UINT8[]>(MaxSize == 0 ? 1 : MaxSize)};
  std::memset(E.Data.get(), 0, MaxSize == 0 ? 1 : MaxSize);
  if (Size != 0 && Data != nullptr) std::memcpy(E.Data.get(), Data, Size);
  mTokens[MakeKey(TokenSpace, Token)] = std::move(E);
}

// Gives each clone its own buffer, so later writes to live tokens cannot alter the defaults. The
// full capacity is copied, not just the current size.
std::map<PcdDatabase::Key, PcdDatabase::Entry> PcdDatabase::Copy(const std::map<Key, Entry> &Tokens) {
  std::map<Key, Entry> Result;
  for (const auto &[K, E] : Tokens) {
    UINTN Bytes = E.MaxSize == 0 ? 1 : E.MaxSize;
    Entry Clone{E.Type, E.Size, E.MaxSize, std::make_unique<UINT8[]>(Bytes)};
    std::memcpy(Clone.Data.get(), E.Data.get(), Bytes);
    Result.emplace(K, std::move(Clone));
  }
  return Result;
}

void PcdDatabase::SaveDefaults() { mDefaults = Copy(mTokens); }

// Tokens defined since SaveDefaults disappear, and without a snapshot the database ends up empty.
// The write log and mSku are kept, and pointers obtained from GetPointer before this call are no
// longer valid.
void PcdDatabase::ResetToDefaults() {
  mTokens = Copy(mDefaults);
  mCallbacks.clear();
}

void PcdDatabase::Clear() {
  mTokens.clear();
  mDefaults.clear();
  mCallbacks.clear();
  mWrites.clear();
  mSku = 0;
}

// The bytes are copied, so a record outlives the writer's buffer.
void PcdDatabase::Log(const Key &K, Kind Type, UINT64 Value, const void *Bytes, UINTN Size, EFI_STATUS Status) {
  WriteRecord R{K.HasSpace, K.Space, K.Token, Type, Value, {}, Status};
  if (Bytes != nullptr && Size != 0) {
    const UINT8 *B = static_cast<const UINT8 *>(Bytes);
    R.Bytes.assign(B, B + Size);
  }
  mWrites.push_back(std::move(R));
}

PcdDatabase::Entry *PcdDatabase::Find(const EFI_GUID *TokenSpace, UINTN Token) {
  auto It = mTokens.find(MakeKey(TokenSpace, Token));
  return It == mTokens.end() ? nullptr : &It->second;
}

// An undefined token reads as 0, just like a stored zero. Shorter values are zero-extended, and a
// pointer token yields at most its first eight bytes.
UINT64 PcdDatabase::GetValue(const EFI_GUID *TokenSpace, UINTN Token) {
  Entry *E = Find(TokenSpace, Token);
  if (E == nullptr) return 0;
  UINT64 Value = 0;
  std::memcpy(&Value, E->Data.get(), E->Size < sizeof(Value) ? E->Size : sizeof(Value));
  return Value;
}

// Returns the live buffer, so writing through it bypasses the size checks, the log and the
// callbacks.
VOID *PcdDatabase::GetPointer(const EFI_GUID *TokenSpace, UINTN Token) {
  Entry *E = Find(TokenSpace, Token);
  return E == nullptr ? nullptr : E->Data.get();
}

UINTN PcdDatabase::GetSize(const EFI_GUID *TokenSpace, UINTN Token) {
  Entry *E = Find(TokenSpace, Token);
  return E == nullptr ? 0 : E->Size;
}

void PcdDatabase::Notify(const Key &K, Entry &E) {
  // Copy: a callback may cancel itself.
  auto Callbacks = mCallbacks;
  // Runs in registration order over the copy, so a callback cancelled by an earlier one in this
  // pass still runs.
  for (const auto &[Where, Function] : Callbacks) {
    if (!(Where < K) && !(K < Where)) {
      Function(K.HasSpace ? &K.Space : nullptr, K.Token, E.Data.get(), E.Size);
    }
  }
}

// The inferred kind serves the log alone; the write is checked by size and refused for pointer
// tokens.
EFI_STATUS PcdDatabase::SetValue(const EFI_GUID *TokenSpace, UINTN Token, UINT64 Value, UINTN Size) {
  Key K = MakeKey(TokenSpace, Token);
  auto It = mTokens.find(K);
  // Untyped writers: the accessor kind is inferred from the size.
  Kind Inferred = Size == 1 ? Kind::Uint8 : Size == 2 ? Kind::Uint16 : Size == 4 ? Kind::Uint32 : Kind::Uint64;
  if (It != mTokens.end() && Size == 1 && It->second.Type == Kind::Bool) Inferred = Kind::Bool;
  // Keeps the low Size bytes: 0x1FF with Size 1 is logged as 0xFF. Sizes of 8 and up skip the
  // shift, which would be undefined at 64 bits.
  UINT64 Masked = Size >= 8 ? Value : (Value & ((1ULL << (8 * Size)) - 1));
  if (It == mTokens.end()) {
    Log(K, Inferred, Masked, &Masked, Size <= 8 ? Size : 8, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  Entry &E = It->second;
  if (E.Type == Kind::Pointer || E.Size != Size) {
    Log(K, Inferred, Masked, &Masked, Size <= 8 ? Size : 8, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (E.Type == Kind::Bool) Value = Value != 0;
  std::memcpy(E.Data.get(), &Value, Size);
  // Logged before Notify, so writes made by callbacks follow this one in the log. For a Bool the
  // log has the value as passed: 2 is logged as 2 but stored as 1.
  Log(It->first, Inferred, Masked, &Masked, Size, EFI_SUCCESS);
  Notify(It->first, E);
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::SetValue(const EFI_GUID *TokenSpace, UINTN Token, UINT64 Value, UINTN Size,
                                 Kind Accessor) {
  Key K = MakeKey(TokenSpace, Token);
  UINT64 Masked = Size >= 8 ? Value : (Value & ((1ULL << (8 * Size)) - 1));
  auto It = mTokens.find(K);
  if (It == mTokens.end()) {
    Log(K, Accessor, Masked, &Masked, Size <= 8 ? Size : 8, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  Entry &E = It->second;
  // Stricter than the untyped overload: a Uint8 accessor is refused on a Bool token although both
  // are one byte.
  if (E.Type != Accessor || E.Size != Size) {
    Log(K, Accessor, Masked, &Masked, Size <= 8 ? Size : 8, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (E.Type == Kind::Bool) Value = Value != 0;
  std::memcpy(E.Data.get(), &Value, Size);
  Log(It->first, Accessor, Masked, &Masked, Size, EFI_SUCCESS);
  Notify(It->first, E);
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::SetPointer(const EFI_GUID *TokenSpace, UINTN Token, UINTN *Size, const void *Buffer) {
  Key K = MakeKey(TokenSpace, Token);
  if (Size == nullptr || (Buffer == nullptr && *Size != 0)) {
    Log(K, Kind::Pointer, 0, nullptr, 0, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // The first eight bytes at most, zero-padded, become the numeric value in the log record.
  UINT64 Head = 0;
  if (Buffer != nullptr) std::memcpy(&Head, Buffer, *Size < sizeof(Head) ? *Size : sizeof(Head));
  auto It = mTokens.find(K);
  EFI_STATUS Status = EFI_SUCCESS;
  if (It == mTokens.end()) {
    Status = EFI_NOT_FOUND;
  } else if (It->second.Type != Kind::Pointer) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Size > It->second.MaxSize) {
    Status = EFI_INVALID_PARAMETER;
  }
  Log(K, Kind::Pointer, Head, Buffer, *Size, Status);
  if (EFI_ERROR(Status)) {
    // Tells the caller the capacity: 20 bytes offered to a 16-byte token fail and leave *Size at
    // 16.
    if (It != mTokens.end() && It->second.Type == Kind::Pointer) *Size = It->second.MaxSize;
    return Status;
  }
  Entry &E = It->second;
  if (*Size != 0) std::memcpy(E.Data.get(), Buffer, *Size);
  // A shorter write lowers the current size but not MaxSize, so a later write may grow again. Old
  // bytes past the new size stay in the buffer.
  E.Size = *Size;
  Notify(It->first, E);
  return EFI_SUCCESS;
}

// The token must already be defined. Registering the same function twice makes it run twice per
// write.
EFI_STATUS PcdDatabase::AddCallback(const EFI_GUID *TokenSpace, UINTN Token, Callback Function) {
  if (Function == nullptr) return EFI_INVALID_PARAMETER;
  if (Find(TokenSpace, Token) == nullptr) return EFI_NOT_FOUND;
  mCallbacks.emplace_back(MakeKey(TokenSpace, Token), Function);
  return EFI_SUCCESS;
}

// Drops one registration per call, the earliest match; having none is EFI_INVALID_PARAMETER, not
// EFI_NOT_FOUND.
EFI_STATUS PcdDatabase::RemoveCallback(const EFI_GUID *TokenSpace, UINTN Token, Callback Function) {
  if (Function == nullptr) return EFI_INVALID_PARAMETER;
  Key K = MakeKey(TokenSpace, Token);
  for (auto It = mCallbacks.begin(); It != mCallbacks.end(); ++It) {
    if (!(It->first < K) && !(K < It->first) && It->second == Function) {
      mCallbacks.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// With tokens 3 and 7 in a space, starting from PCD_INVALID_TOKEN_NUMBER gives 3, then 7, then
// EFI_NOT_FOUND with *Token back at the invalid number.
EFI_STATUS PcdDatabase::GetNextToken(const EFI_GUID *TokenSpace, UINTN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  Key Start = MakeKey(TokenSpace, *Token);
  auto It = *Token == PCD_INVALID_TOKEN_NUMBER ? mTokens.lower_bound(Start) : mTokens.upper_bound(Start);
  // An unknown starting token also fails, but *Token is left as it was.
  if (*Token != PCD_INVALID_TOKEN_NUMBER && mTokens.find(Start) == mTokens.end()) return EFI_NOT_FOUND;
  if (It == mTokens.end() || It->first.HasSpace != Start.HasSpace ||
      (Start.HasSpace && std::memcmp(&It->first.Space, &Start.Space, sizeof(EFI_GUID)) != 0)) {
    *Token = PCD_INVALID_TOKEN_NUMBER;
    return EFI_NOT_FOUND;
  }
  *Token = It->first.Token;
  return EFI_SUCCESS;
}

// With spaces A and B, null gives A, A gives B, and B gives null with EFI_SUCCESS. The returned
// pointer refers to a map key and lasts only as long as that entry.
EFI_STATUS PcdDatabase::GetNextTokenSpace(CONST EFI_GUID **TokenSpace) {
  if (TokenSpace == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *Previous = nullptr;
  bool Found = *TokenSpace == nullptr;
  for (const auto &[K, E] : mTokens) {
    if (!K.HasSpace) continue;
    if (Previous != nullptr && std::memcmp(Previous, &K.Space, sizeof(EFI_GUID)) == 0) continue;
    Previous = &K.Space;
    if (Found) {
      *TokenSpace = &K.Space;
      return EFI_SUCCESS;
    }
    // Tested after the return above, so the match itself is passed over and the next distinct
    // space is returned.
    if (std::memcmp(*TokenSpace, &K.Space, sizeof(EFI_GUID)) == 0) Found = true;
  }
  if (!Found) return EFI_NOT_FOUND;
  *TokenSpace = nullptr;
  return EFI_SUCCESS;
}

}  // namespace Host
