/** @file
  Setup form-set stand-ins (see SetupFormStandIns.h).
**/
#include "SetupFormStandIns.h"

#include <Guid/FactoryData.h>
#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupSmmComm.h>
#include <HostMachine.h>
#include <Machine.h>
#include <Protocol/DialogService.h>
#include <Protocol/SystemInfoReady.h>
#include <Services/SmmCommRegion.h>
#include <SmmCore.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Host {

namespace {

// Publishes scripted protocols for setup pages and SMI handlers for their SMM messages, and logs
// what callers do with them. Each installer resets its script object in place, fills a protocol
// table and installs it through Install, which also remembers the core. The protocol functions
// carry no context, so they work on these globals, and the references returned to a test show the
// same state. Password edits collect in a pending map until CompleteChanges commits or drops them.
// The SMM handlers check a message's location before reading it and write accepted factory strings
// to the machine's variables.
CallbackDispatchScript gDispatch;
FeatureInfoScript gFeature;
ManufacturingModeScript gMode;
SetupDefaultsScript gDefaults;
PasswordStoreScript gStore;
PasswordDialogScript gDialog;
PasswordNotifyScript gNotify;
SetupSmmScript gSmm;
// The core most recently passed to Install. Dialog, store and policy code use it for pool memory,
// protocol lookup and variables, so with two cores the later installation wins.
DxeCore *gCore;

// Puts the interface on a new handle of its own. A failure throws, so a test stops here and does
// not run on with a protocol absent.
void Install(DxeCore &Core, EFI_GUID *Guid, void *Interface) {
  gCore = &Core;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Core.BootServices()->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface)))
    throw std::runtime_error("setup stand-in not installed");
}

// Zeroed pool memory for a protocol table, so a member the installer does not fill in stays null.
template <class T> T *Interface() {
  auto *P = static_cast<T *>(HostAllocatePool(sizeof(T)));
  if (P == nullptr) throw std::runtime_error("arena exhausted");
  std::memset(P, 0, sizeof(T));
  return P;
}

// Copies up to the terminator or Max characters, whichever comes first. A null pointer gives an
// empty string, so callers can log optional texts unchecked.
std::u16string Text(const CHAR16 *T, size_t Max = 4096) {
  std::u16string Out;
  for (size_t I = 0; T != nullptr && I < Max && T[I] != 0; I++) Out += T[I];
  return Out;
}

// ---- dispatcher ----
EFI_STATUS EFIAPI DispatchRegister(UINT64 Id, SETUP_QUESTION_HANDLER Handler) {
  // Handlers are stored under a 16-bit id, so a wider one is refused; otherwise 0x10001 would be
  // filed under question 1.
  if (Handler == nullptr || Id > 0xFFFF) return EFI_INVALID_PARAMETER;
  // Logged before the duplicate check, so a repeated registration shows up here although its
  // handler is stored once.
  gDispatch.Registrations.push_back(Id);
  for (auto &[Q, H] : gDispatch.Handlers)
    if (Q == Id && H == Handler) return EFI_SUCCESS;  // kept once
  gDispatch.Handlers.emplace_back(uint16_t(Id), Handler);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DispatchMember1() { return EFI_UNSUPPORTED; }
// Hands out the handlers of one question over successive calls. With two handlers, the first call
// returns the first one with EFI_VOLUME_FULL (more to come), the second returns the other with
// EFI_SUCCESS and rewinds, and a third starts again.
EFI_STATUS EFIAPI DispatchGet(UINT16 Id, SETUP_QUESTION_HANDLER *Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<SETUP_QUESTION_HANDLER> Of;
  for (auto &[Q, H] : gDispatch.Handlers)
    if (Q == Id) Of.push_back(H);
  // One cursor serves all questions, so asking for another id in mid-enumeration restarts from
  // that id's first handler.
  if (gDispatch.CursorId != Id) gDispatch.CursorId = Id, gDispatch.Cursor = 0;
  if (gDispatch.Cursor >= Of.size()) {
    gDispatch.Cursor = 0;
    return EFI_NOT_FOUND;
  }
  *Handler = Of[gDispatch.Cursor++];
  if (gDispatch.Cursor < Of.size()) return EFI_VOLUME_FULL;
  gDispatch.Cursor = 0;
  return EFI_SUCCESS;
}

// ---- feature info, manufacturing mode, defaults ----
EFI_STATUS EFIAPI FeatureGet(UINT8 *Record) {
  // Counted before the checks, so refused and failing calls are included.
  gFeature.Calls++;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(gFeature.Status)) return gFeature.Status;
  // Clearing first means a scripted record shorter than 32 bytes reads as zero-padded; a longer
  // one is cut at 32.
  std::memset(Record, 0, 32);
  std::memcpy(Record, gFeature.Record.data(), std::min<size_t>(32, gFeature.Record.size()));
  return EFI_SUCCESS;
}
BOOLEAN EFIAPI ModeGet() { return gMode.On ? TRUE : FALSE; }
// Gives the kind of the first entry, or 0xFFFFFFFF for a null or empty request, so that even such
// a call can be logged.
uint32_t Kind(SETUP_DEFAULTS_REQUEST *R) {
  return R != nullptr && R->Count >= 1 && R->Entries != nullptr ? R->Entries[0].Kind : 0xFFFFFFFF;
}
// Logs first, then runs the test's hook, which can therefore see its own call in the log and
// change state before the member returns.
void DefaultsCall(const char *Member, SETUP_DEFAULTS_REQUEST *R) {
  gDefaults.Calls.emplace_back(Member, Kind(R));
  if (gDefaults.Applies) gDefaults.Applies(Member);
}
EFI_STATUS EFIAPI ApplyFactory(SETUP_DEFAULTS_REQUEST *R) {
  DefaultsCall("ApplyFactoryDefaults", R);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ApplyCustom(SETUP_DEFAULTS_REQUEST *R) {
  DefaultsCall("ApplyCustomDefaults", R);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SaveCustom(SETUP_DEFAULTS_REQUEST *R) {
  DefaultsCall("SaveCustomDefaults", R);
  return EFI_SUCCESS;
}
// The one defaults member with a scripted status. The hook in DefaultsCall has already run by
// then, even when this reports an error.
EFI_STATUS EFIAPI RestoreSecurity(SETUP_DEFAULTS_REQUEST *R) {
  DefaultsCall("RestoreSecurityDefaults", R);
  return gDefaults.RestoreSecurityStatus;
}

// ---- password store ----
// SHA-256 (FIPS 180-4), enough for the stand-in's salted hash.
std::array<uint8_t, 32> Sha256(const std::vector<uint8_t> &Data) {
  static const uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
      0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
      0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
      0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
      0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
      0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> M = Data;
  uint64_t Bits = uint64_t(Data.size()) * 8;
  // Padding: a 0x80 byte, zeros up to 56 modulo 64, then the bit length in eight big-endian bytes.
  // A 20-byte input (salt plus two characters) ends as one 64-byte block; a 56-byte input no
  // longer fits the length and takes two.
  M.push_back(0x80);
  while (M.size() % 64 != 56) M.push_back(0);
  for (int I = 7; I >= 0; I--) M.push_back(uint8_t(Bits >> (I * 8)));
  // N must stay between 1 and 31, because a shift by 32 is undefined; the constants used here run
  // from 2 to 25.
  auto Rot = [](uint32_t X, int N) { return (X >> N) | (X << (32 - N)); };
  for (size_t B = 0; B < M.size(); B += 64) {
    uint32_t W[64];
    for (int I = 0; I < 16; I++)
      W[I] = uint32_t(M[B + 4 * I]) << 24 | uint32_t(M[B + 4 * I + 1]) << 16 | uint32_t(M[B + 4 * I + 2]) << 8 |
             M[B + 4 * I + 3];
    // The first 16 words come from the block; the other 48 are each derived from four earlier
    // words, so they must be filled in ascending order.
    for (int I = 16; I < 64; I++) {
      uint32_t S0 = Rot(W[I - 15], 7) ^ Rot(W[I - 15], 18) ^ (W[I - 15] >> 3);
      uint32_t S1 = Rot(W[I - 2], 17) ^ Rot(W[I - 2], 19) ^ (W[I - 2] >> 10);
      W[I] = W[I - 16] + S0 + W[I - 7] + S1;
    }
    // Bv and Hh stand in for B and H, which are already the block offset and the hash state.
    uint32_t A = H[0], Bv = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], Hh = H[7];
    for (int I = 0; I < 64; I++) {
      uint32_t T1 = Hh + (Rot(E, 6) ^ Rot(E, 11) ^ Rot(E, 25)) + ((E & F) ^ (~E & G)) + K[I] + W[I];
      uint32_t T2 = (Rot(A, 2) ^ Rot(A, 13) ^ Rot(A, 22)) + ((A & Bv) ^ (A & C) ^ (Bv & C));
      // Runs from the last variable to the first so that each takes its neighbour's old value; A
      // is overwritten last, after Bv has copied it.
      Hh = G, G = F, F = E, E = D + T1, D = C, C = Bv, Bv = A, A = T1 + T2;
    }
    // Adds the block's result to the running state, which chains the blocks together.
    H[0] += A, H[1] += Bv, H[2] += C, H[3] += D, H[4] += E, H[5] += F, H[6] += G, H[7] += Hh;
  }
  // Words are written high byte first: 0x6a09e667 would come out as 6a 09 e6 67.
  std::array<uint8_t, 32> Out;
  for (int I = 0; I < 8; I++)
    for (int J = 0; J < 4; J++) Out[4 * I + J] = uint8_t(H[I] >> (24 - 8 * J));
  return Out;
}

// Record layout in bytes: name 0-31 (16 UTF-16 characters), set flag 32, salt 33-48, hash 49-80.
// MakeRecord, NameOf, StoreVerify and Matches all depend on these offsets.
constexpr size_t kNameChars = 16, kIsSet = 32, kSalt = 33, kHash = 49;
// Not reset by InstallPasswordStore, so later records in the process keep getting different seeds
// even for the same name and password.
uint32_t gSaltCounter;

// Hashes the 16 salt bytes followed by the password, low byte first and without a terminator: "ab"
// adds 61 00 62 00. Creation and both checks go through here, so they agree on the byte order.
std::array<uint8_t, 32> HashOf(const uint8_t *Salt, const std::u16string &Password) {
  std::vector<uint8_t> Data(Salt, Salt + 16);
  for (char16_t C : Password) Data.push_back(uint8_t(C)), Data.push_back(uint8_t(C >> 8));
  return Sha256(Data);
}

// Builds a complete record: name, flag, salt, then the hash, which needs the salt in place. A name
// of 16 characters fills its field and leaves no terminator, which is why NameOf also stops by
// count.
std::vector<uint8_t> MakeRecord(const std::u16string &Name, const std::u16string &Password) {
  std::vector<uint8_t> R(PASSWORD_RECORD_SIZE, 0);
  for (size_t I = 0; I < Name.size() && I < kNameChars; I++) std::memcpy(&R[2 * I], &Name[I], 2);
  R[kIsSet] = 1;
  // A fresh salt per record: a counter mixed with the name.
  std::vector<uint8_t> Seed(R.begin(), R.begin() + 32);
  uint32_t Counter = ++gSaltCounter;
  for (int I = 0; I < 4; I++) Seed.push_back(uint8_t(Counter >> (8 * I)));
  std::array<uint8_t, 32> Salt = Sha256(Seed);
  // The seed is 36 bytes (32 of name, 4 of counter); the first half of its digest becomes the
  // salt.
  std::memcpy(&R[kSalt], Salt.data(), 16);
  std::array<uint8_t, 32> Hash = HashOf(&R[kSalt], Password);
  std::memcpy(&R[kHash], Hash.data(), 32);
  return R;
}

std::u16string NameOf(const UINT8 *Record) {
  std::u16string Name;
  for (size_t I = 0; I < kNameChars; I++) {
    char16_t C;
    // Copied bytewise because a caller's record buffer need not be aligned for 16-bit access.
    std::memcpy(&C, Record + 2 * I, 2);
    if (C == 0) break;
    Name += C;
  }
  return Name;
}

// The policy of QX_SecurityOptions (missing: any non-empty password).
bool MeetsPolicy(const std::u16string &Password) {
  // All zero means no minimum length and no required character class, but also SpacesAllowed off,
  // so a password with a space is then refused.
  QX_SECURITY_OPTIONS Options = {};
  if (gCore != nullptr) {
    UINTN Size = sizeof(Options);
    EFI_GUID Guid = gSetupOptionsVariableGuid;
    // Any error counts as no policy, including a stored variable larger than the structure; the
    // reset below drops whatever the call may have written.
    if (EFI_ERROR(gCore->RuntimeServices()->GetVariable(const_cast<CHAR16 *>(QX_SECURITY_OPTIONS_NAME), &Guid, nullptr,
                                                         &Size, &Options)))
      Options = {};
  }
  bool Symbol = false, Number = false, Upper = false, Lower = false, Space = false;
  // Each character falls into exactly one class. Whatever is not an ASCII digit, ASCII letter or
  // space counts as a symbol, accented letters included.
  for (char16_t C : Password) {
    if (C >= u'0' && C <= u'9') Number = true;
    else if (C >= u'A' && C <= u'Z') Upper = true;
    else if (C >= u'a' && C <= u'z') Lower = true;
    else if (C == u' ') Space = true;
    else Symbol = true;
  }
  return Password.size() >= Options.MinimumPasswordLength && (!Options.SymbolRequired || Symbol) &&
         (!Options.NumberRequired || Number) && (!Options.UpperCaseRequired || Upper) &&
         (!Options.LowerCaseRequired || Lower) && (Options.SpacesAllowed || !Space);
}

// The record in force for a name: a pending change hides the committed one, and an empty pending
// record yields null because the password is about to be cleared. The pointer leads into the maps,
// so use it before they change.
std::vector<uint8_t> *Current(const std::u16string &Name) {
  auto P = gStore.Pending.find(Name);
  if (P != gStore.Pending.end()) return P->second.empty() ? nullptr : &P->second;
  auto C = gStore.Committed.find(Name);
  return C != gStore.Committed.end() ? &C->second : nullptr;
}

// Stages a new record; the committed one stays until CompleteChanges. Reserved must not be null
// although nothing is written to it.
EFI_STATUS EFIAPI StoreSet(CONST CHAR16 *Name, CONST CHAR16 *Password, UINT32 *Reserved) {
  if (Name == nullptr || Password == nullptr || Reserved == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string P = Text(Password, 64);
  if (!MeetsPolicy(P)) return EFI_SECURITY_VIOLATION;
  gStore.Pending[Text(Name)] = MakeRecord(Text(Name), P);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StoreChange(UINT8 *Record, UINT8, CONST CHAR16 *NewPassword) {
  if (Record == nullptr || NewPassword == nullptr) return EFI_INVALID_PARAMETER;
  // The record tells which password is meant; a name with no password in force cannot be changed,
  // and StoreSet is the way to create one.
  std::u16string Name = NameOf(Record);
  if (Current(Name) == nullptr) return EFI_ACCESS_DENIED;
  std::u16string P = Text(NewPassword, 64);
  if (!MeetsPolicy(P)) return EFI_SECURITY_VIOLATION;
  gStore.Pending[Name] = MakeRecord(Name, P);
  return EFI_SUCCESS;
}
// Returns FALSE when nothing is in force for the name. A second clear before CompleteChanges
// therefore also fails, since Current already sees the empty pending record.
BOOLEAN EFIAPI StoreClear(UINT8 *Record) {
  if (Record == nullptr) return FALSE;
  std::u16string Name = NameOf(Record);
  if (Current(Name) == nullptr) return FALSE;
  gStore.Pending[Name] = {};  // an empty pending record: cleared
  return TRUE;
}
// Checks against the record passed in, not against the store, so a copy fetched earlier still
// verifies after the store has changed. Size counts bytes without the terminator: "ab" is 4, while
// 6 would hash an extra zero character and fail.
BOOLEAN EFIAPI StoreVerify(UINT8 *Record, UINT8, UINT8, CONST CHAR16 *Typed, UINTN Size) {
  if (Record == nullptr || Typed == nullptr || Record[kIsSet] != 1) return FALSE;
  std::u16string P(Typed, Typed + Size / 2);
  std::array<uint8_t, 32> Hash = HashOf(Record + kSalt, P);
  return std::memcmp(Hash.data(), Record + kHash, 32) == 0 ? TRUE : FALSE;
}
// Member 6: a pool copy of the scripted credential bytes, marked secret in the
// core so that freeing it unwiped is a recorded violation.
EFI_STATUS EFIAPI StoreCredentials(VOID **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  if (EFI_ERROR(gStore.CredentialStatus)) return gStore.CredentialStatus;
  if (gCore == nullptr) return EFI_NOT_READY;
  VOID *Copy = nullptr;
  UINTN Bytes = gStore.Credential.size();
  // An empty credential still gets a one-byte allocation, so success hands back a real buffer with
  // Size 0.
  if (EFI_ERROR(gCore->BootServices()->AllocatePool(EfiBootServicesData, Bytes == 0 ? 1 : Bytes, &Copy)))
    return EFI_OUT_OF_RESOURCES;
  if (Bytes != 0) std::memcpy(Copy, gStore.Credential.data(), Bytes);
  gCore->MarkSecret(Copy, Bytes);
  // The pointer is kept so that a test can follow what became of this buffer.
  gStore.HandedOut.push_back(Copy);
  *Buffer = Copy;
  *Size = Bytes;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StoreGetRecord(CONST CHAR16 *Name, CONST CHAR16 *, UINTN *Size, UINT8 *Record, UINT8 *IsSet) {
  if (Name == nullptr || Size == nullptr || Record == nullptr || IsSet == nullptr) return EFI_INVALID_PARAMETER;
  // A short buffer gets the needed size back, so the caller can allocate and call again; IsSet is
  // not written on this path.
  if (*Size < PASSWORD_RECORD_SIZE) {
    *Size = PASSWORD_RECORD_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Looks through Current, so a caller sees its own staged changes before they are committed.
  std::vector<uint8_t> *R = Current(Text(Name));
  *IsSet = R != nullptr ? 1 : 0;
  if (R == nullptr) return EFI_NOT_FOUND;
  std::memcpy(Record, R->data(), PASSWORD_RECORD_SIZE);
  *Size = PASSWORD_RECORD_SIZE;
  // A copy by value, which stays readable after the caller wipes its buffer.
  gStore.RecordsHandedOut.push_back(*R);
  if (gStore.MarkRecordsSecret) gCore->MarkSecret(Record, PASSWORD_RECORD_SIZE);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StoreUnused() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StoreWriteAccess() { return gStore.WriteAccess; }
// Ends the staged changes. With Commit they move into the committed map, otherwise they are
// discarded; Pending is emptied either way, so the next round starts from the committed state. The
// counters move even when nothing was pending.
VOID EFIAPI StoreComplete(BOOLEAN Commit) {
  if (Commit) {
    for (auto &[Name, R] : gStore.Pending) {
      // An empty record stands for a cleared password and removes the committed entry.
      if (R.empty()) gStore.Committed.erase(Name);
      else gStore.Committed[Name] = R;
    }
    gStore.Completed++;
  } else {
    gStore.Dropped++;
  }
  gStore.Pending.clear();
}

// ---- password dialog ----
EFI_STATUS EFIAPI DialogRead(CONST CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINT8, UINT16 MaxLength,
                             UINT16 *Length, CHAR16 **Password) {
  PasswordDialogScript::Prompt P{Text(Title), {}, MaxLength};
  for (UINT8 I = 0; Lines != nullptr && I < LineCount; I++) P.Lines.push_back(Text(Lines[I]));
  // Logged before the output pointers are checked, so a refused prompt is visible too.
  gDialog.Prompts.push_back(P);
  if (Length == nullptr || Password == nullptr) return EFI_INVALID_PARAMETER;
  *Length = 0;
  *Password = nullptr;
  DIALOG_SERVICE_PROTOCOL *Service = nullptr;
  // Scripted answers come first. With none left the prompt goes to the real dialog service if the
  // script allows it and one is installed; failing that, it ends as aborted below.
  if (gDialog.Answers.empty() && gDialog.ThroughDialogService &&
      !EFI_ERROR(gCore->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Service)))) {
    std::vector<DIALOG_LINE> Records(LineCount);
    // One extra slot keeps a null at the end of the list. Both vectors get their full size up
    // front, so the addresses stored in List stay valid.
    std::vector<DIALOG_LINE *> List(LineCount + 1, nullptr);
    for (UINT8 I = 0; Lines != nullptr && I < LineCount; I++) {
      Records[I] = DIALOG_LINE{0, 0, Lines[I]};
      List[I] = &Records[I];
    }
    EFI_STATUS Status = Service->InputText(const_cast<CHAR16 *>(Title), nullptr, List.data(), TRUE, MaxLength, Length,
                                           Password);
    // The service allocated this text, so it is marked here, terminator included: 8 characters
    // make 18 bytes.
    if (!EFI_ERROR(Status) && *Password != nullptr) gCore->MarkSecret(*Password, (*Length + 1) * sizeof(CHAR16));
    return Status;
  }
  if (gDialog.Answers.empty()) return EFI_ABORTED;
  PasswordDialogScript::Answer A = gDialog.Answers.front();
  gDialog.Answers.pop_front();
  if (EFI_ERROR(A.Status)) return A.Status;
  // Cuts the scripted text to the prompt's limit, so an answer cannot be longer than the caller
  // asked for.
  std::u16string T = A.Text.substr(0, MaxLength);
  size_t Bytes = (T.size() + 1) * 2;
  auto *Buffer = static_cast<CHAR16 *>(nullptr);
  if (EFI_ERROR(gCore->BootServices()->AllocatePool(EfiBootServicesData, Bytes, reinterpret_cast<VOID **>(&Buffer))))
    return EFI_OUT_OF_RESOURCES;
  std::memset(Buffer, 0, Bytes);
  std::memcpy(Buffer, T.data(), T.size() * 2);
  // Marked with its terminator, like text from the dialog service; the caller receives the buffer
  // and the duty to wipe it.
  gCore->MarkSecret(Buffer, Bytes);
  *Length = UINT16(T.size());
  *Password = Buffer;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DialogNotice(CONST CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINT8 ButtonCount,
                               CHAR16 **Buttons, UINT8 DefaultIndex, UINT8 *Selected) {
  PasswordDialogScript::Notice N{Text(Title), {}, {}};
  for (UINT8 I = 0; Lines != nullptr && I < LineCount; I++) N.Lines.push_back(Text(Lines[I]));
  for (UINT8 I = 0; Buttons != nullptr && I < ButtonCount; I++) N.Buttons.push_back(Text(Buttons[I]));
  gDialog.Notices.push_back(N);
  DIALOG_SERVICE_PROTOCOL *Service = nullptr;
  // A notice without buttons offers nothing to choose, so it skips the service and takes the
  // scripted path.
  if (gDialog.NoticeChoices.empty() && gDialog.ThroughDialogService && ButtonCount > 0 &&
      !EFI_ERROR(gCore->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Service)))) {
    std::vector<DIALOG_LINE> Records(LineCount);
    std::vector<DIALOG_LINE *> List(LineCount + 1, nullptr);
    for (UINT8 I = 0; Lines != nullptr && I < LineCount; I++) {
      Records[I] = DIALOG_LINE{0, 0, Lines[I]};
      List[I] = &Records[I];
    }
    std::vector<DIALOG_ITEM> Items(ButtonCount);
    std::vector<DIALOG_ITEM *> ItemList(ButtonCount + 1, nullptr);
    for (UINT8 I = 0; I < ButtonCount; I++) {
      // The item value is the button's index, so the value chosen can be returned directly as
      // Selected.
      Items[I] = DIALOG_ITEM{Buttons[I], I};
      ItemList[I] = &Items[I];
    }
    UINT64 Value = DIALOG_VALUE_CANCELLED;
    EFI_STATUS Status = Service->Choose(const_cast<CHAR16 *>(Title), nullptr, List.data(), ItemList.data(), FALSE, TRUE,
                                        DefaultIndex, &Value, FALSE, 0);
    // A failed call or a value outside the buttons selects the default. With two buttons, 0 and 1
    // pass through and anything from 2 up becomes DefaultIndex.
    if (Selected != nullptr) *Selected = EFI_ERROR(Status) || Value >= ButtonCount ? DefaultIndex : UINT8(Value);
    // Backing out of the notice is reported as success with the default button; other errors reach
    // the caller.
    return EFI_ERROR(Status) && Status != EFI_ABORTED ? Status : EFI_SUCCESS;
  }
  // Without a scripted choice the first button is taken, not DefaultIndex.
  uint8_t Choice = 0;
  if (!gDialog.NoticeChoices.empty()) {
    Choice = gDialog.NoticeChoices.front();
    gDialog.NoticeChoices.pop_front();
  }
  if (Selected != nullptr) *Selected = Choice;
  return EFI_SUCCESS;
}

VOID EFIAPI NotifyChanged(CONST CHAR16 *Name, BOOLEAN Created) { gNotify.Calls.emplace_back(Text(Name), Created != 0); }

// ---- SMM handlers ----
EFI_STATUS EFIAPI QueryHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommSize) {
  SmmCore &Core = SmmCore::Get();
  // The size is tested before any field is read, and the whole message must lie inside one
  // communication region. The order matters, as CommSize is dereferenced in the same condition.
  if (CommBuffer == nullptr || CommSize == nullptr || *CommSize < sizeof(PLATFORM_QUERY_MESSAGE) ||
      CommRegionHolding(Core, uintptr_t(CommBuffer), *CommSize) == nullptr) {
    gSmm.Refused++;
    // Reports the interrupt as still pending, not as handled; the message is left untouched.
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  auto *Message = static_cast<PLATFORM_QUERY_MESSAGE *>(CommBuffer);
  // An unknown function is answered with 0 and still logged below.
  Message->Value = Message->Function == PLATFORM_QUERY_SUPPORT_VALUE ? gSmm.SupportValue
                   : Message->Function == PLATFORM_QUERY_JUMPER_STATE ? gSmm.JumperRemoved
                                                                       : 0;
  gSmm.Queries.emplace_back(Message->Function, Message->Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FactoryHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommSize) {
  SmmCore &Core = SmmCore::Get();
  if (CommBuffer == nullptr || CommSize == nullptr || *CommSize < sizeof(FACTORY_DATA_WRITE_MESSAGE) ||
      CommRegionHolding(Core, uintptr_t(CommBuffer), *CommSize) == nullptr) {
    gSmm.Refused++;
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  auto *Message = static_cast<FACTORY_DATA_WRITE_MESSAGE *>(CommBuffer);
  size_t MaxChars = Message->Type == FACTORY_DATA_WRITE_BUILD_ID ? BUILD_ID_VARIABLE_SIZE / 2
                                                                   : FACTORY_CONFIG_VARIABLE_SIZE / 2;
  // The string: inside one region descriptor and terminated within its variable's size.
  std::u16string Value;
  bool Found = false;
  if (Message->Data != 0 && Message->Type <= FACTORY_DATA_WRITE_BUILD_ID) {
    // The string is reached through an address inside the message, so the check on the message
    // does not cover it and it needs its own.
    const EFI_MEMORY_DESCRIPTOR *D = CommRegionHolding(Core, Message->Data, 2);
    if (D != nullptr && !Core.OverlapsSmram(Message->Data, 2)) {
      uint64_t End = D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE;
      const auto *T = reinterpret_cast<const char16_t *>(uintptr_t(Message->Data));
      // MaxChars itself is a valid index for the terminator, so a string of exactly that length
      // passes. Each character must end within the descriptor: with End 4 bytes past Data, indexes
      // 0 and 1 are read and no more.
      for (size_t I = 0; I <= MaxChars && Message->Data + 2 * I + 2 <= End; I++) {
        if (T[I] == 0) {
          Found = true;
          break;
        }
        Value += T[I];
      }
    }
  }
  // The message itself was acceptable, so this refusal travels in its Status field while the
  // handler reports the interrupt as handled.
  if (!Found) {
    gSmm.Refused++;
    Message->Status = UINT64(EFI_ACCESS_DENIED);
    return EFI_SUCCESS;
  }
  // A check ends here: no variable is written and nothing is added to Writes.
  if (Message->Type == FACTORY_DATA_CHECK_FEATURE_BYTE) {
    Message->Status = gSmm.FeatureByteValid(Value) ? EFI_SUCCESS : UINT64(EFI_CRC_ERROR);
    return EFI_SUCCESS;
  }
  size_t Bytes = Message->Type == FACTORY_DATA_WRITE_BUILD_ID ? BUILD_ID_VARIABLE_SIZE : FACTORY_CONFIG_VARIABLE_SIZE;
  // The variable is stored at its full fixed size with zeros after the text; a string of MaxChars
  // fills it completely and leaves no terminator.
  std::vector<uint8_t> Data(Bytes, 0);
  std::memcpy(Data.data(), Value.data(), std::min(Bytes, Value.size() * 2));
  Machine::Get().variables().Put(Message->Type == FACTORY_DATA_WRITE_BUILD_ID ? u"BuildId" : u"FactoryConfig",
                                 gFactoryDataVariableGuid,
                                 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS,
                                 std::move(Data));
  gSmm.Writes.emplace_back(Message->Type, Value);
  Message->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

}  // namespace

// Plays the browser's part for a changed question: runs each handler of the id in registration
// order with the same argument block. The last handler's status is returned, or EFI_NOT_FOUND when
// there is none.
EFI_STATUS CallbackDispatchScript::Invoke(uint16_t Id) {
  SETUP_CALLBACK_ARGS Args = {};
  Args.Action = EFI_BROWSER_ACTION_CHANGED;
  Args.QuestionId = Id;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (auto &[Q, H] : Handlers)
    if (Q == Id) Status = H(&Args);
  return Status;
}

CallbackDispatchScript &InstallCallbackDispatch(DxeCore &Core) {
  // Reset by assignment, so references from earlier calls stay valid but see an empty script.
  gDispatch = CallbackDispatchScript();
  auto *P = Interface<SETUP_CALLBACK_DISPATCH_PROTOCOL>();
  *P = {DispatchRegister, DispatchMember1, DispatchGet};
  Install(Core, &gSetupCallbackDispatchProtocolGuid, P);
  return gDispatch;
}

FeatureInfoScript &InstallPlatformFeatureInfo(DxeCore &Core) {
  gFeature = FeatureInfoScript();
  auto *P = Interface<PLATFORM_FEATURE_INFO_PROTOCOL>();
  P->GetFeatureInfo = FeatureGet;
  Install(Core, &gPlatformFeatureInfoProtocolGuid, P);
  return gFeature;
}

ManufacturingModeScript &InstallManufacturingMode(DxeCore &Core) {
  gMode = ManufacturingModeScript();
  auto *P = Interface<MANUFACTURING_MODE_PROTOCOL>();
  P->IsManufacturingMode = ModeGet;
  Install(Core, &gManufacturingModeProtocolGuid, P);
  return gMode;
}

SetupDefaultsScript &InstallSetupDefaults(DxeCore &Core) {
  gDefaults = SetupDefaultsScript();
  auto *P = Interface<SETUP_DEFAULTS_PROTOCOL>();
  *P = {ApplyFactory, ApplyCustom, SaveCustom, RestoreSecurity};
  Install(Core, &gSetupDefaultsProtocolGuid, P);
  return gDefaults;
}

// Answers for the state including staged changes, as Current does; IsCommitted ignores them.
bool PasswordStoreScript::IsSet(const std::u16string &Name) const {
  auto P = Pending.find(Name);
  if (P != Pending.end()) return !P->second.empty();
  return Committed.count(Name) != 0;
}
bool PasswordStoreScript::IsCommitted(const std::u16string &Name) const { return Committed.count(Name) != 0; }
// Compares the password with the record in force, so after a staged change the old password no
// longer matches even though it is still committed.
bool PasswordStoreScript::Matches(const std::u16string &Name, const std::u16string &Password) const {
  auto P = Pending.find(Name);
  const std::vector<uint8_t> *R = nullptr;
  if (P != Pending.end()) R = P->second.empty() ? nullptr : &P->second;
  else if (Committed.count(Name)) R = &Committed.at(Name);
  if (R == nullptr) return false;
  std::array<uint8_t, 32> Hash = HashOf(R->data() + kSalt, Password);
  return std::memcmp(Hash.data(), R->data() + kHash, 32) == 0;
}
// Writes straight to the committed map, without the policy check or a CompleteChanges. Call it
// after InstallPasswordStore, which clears the store; a pending entry of the same name would still
// hide it.
void PasswordStoreScript::Preset(const std::u16string &Name, const std::u16string &Password) {
  Committed[Name] = MakeRecord(Name, Password);
}

PasswordStoreScript &InstallPasswordStore(DxeCore &Core) {
  gStore = PasswordStoreScript();
  auto *P = Interface<PASSWORD_STORE_PROTOCOL>();
  P->SetPassword = StoreSet;
  P->ChangePassword = StoreChange;
  P->ClearPassword = StoreClear;
  P->VerifyPassword = StoreVerify;
  // These slots get a function that answers EFI_UNSUPPORTED, so calling one does not jump through
  // a null pointer.
  P->Member4 = P->Member5 = P->Member8 = P->Member9 = P->Member10 = P->Member11 = P->Member12 = StoreUnused;
  P->GetCredentialData = StoreCredentials;
  P->GetPasswordRecord = StoreGetRecord;
  P->QueryWriteAccess = StoreWriteAccess;
  P->CompleteChanges = StoreComplete;
  Install(Core, &gPasswordStoreProtocolGuid, P);
  return gStore;
}

PasswordDialogScript &InstallPasswordDialog(DxeCore &Core) {
  gDialog = PasswordDialogScript();
  auto *P = Interface<PASSWORD_DIALOG_PROTOCOL>();
  *P = {DialogRead, DialogNotice};
  Install(Core, &gPasswordDialogProtocolGuid, P);
  return gDialog;
}

PasswordNotifyScript &InstallPasswordChangeNotify(DxeCore &Core) {
  gNotify = PasswordNotifyScript();
  auto *P = Interface<PASSWORD_CHANGE_NOTIFY_PROTOCOL>();
  P->PasswordChanged = NotifyChanged;
  Install(Core, &gPasswordChangeNotifyProtocolGuid, P);
  return gNotify;
}

// Accepts printable ASCII, 0x20 to 0x7E; an empty string passes because no character fails.
bool SetupSmmScript::FeatureByteValid(const std::u16string &Text) const {
  for (char16_t C : Text)
    if (C < 0x20 || C > 0x7E) return false;
  return true;
}

SetupSmmScript &InstallSetupSmmHandlers(SmmCore &Core) {
  gSmm = SetupSmmScript();
  EFI_HANDLE Handle = nullptr;
  // The handle is not kept, so nothing here unregisters the handlers again. Each is selected by
  // its own communication GUID.
  if (EFI_ERROR(Core.Smst()->SmiHandlerRegister(QueryHandler, &gPlatformQuerySmmCommGuid, &Handle)) ||
      EFI_ERROR(Core.Smst()->SmiHandlerRegister(FactoryHandler, &gFactoryDataSmmCommGuid, &Handle)))
    throw std::runtime_error("setup SMM handlers not registered");
  return gSmm;
}

SetupSmmScript &SetupSmm() { return gSmm; }
PasswordStoreScript &PasswordStore() { return gStore; }
PasswordDialogScript &PasswordDialog() { return gDialog; }

// Installed with a null interface: the protocol's presence is the whole signal.
void InstallSystemInfoReady(DxeCore &Core) { Install(Core, &gSystemInfoReadyProtocolGuid, nullptr); }

}  // namespace Host
