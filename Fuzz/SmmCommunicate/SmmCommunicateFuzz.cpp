// SMM communication buffers: the DXE side fills them, SMM code trusts them.
// A fuzzed buffer goes through the SMM core's Communicate to handlers like
// those of the core's tests, which check what the core guarantees them: a
// buffer outside SMRAM and a message that fits the buffer the caller gave.
//
// Input: selector, MessageLength (2 or 8 bytes), CommSize (2 or 8 bytes),
// GUID (16 bytes, used by selector), then the message bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <SmmCore.h>

namespace {

EFI_GUID kEchoGuid = {0x5C5C5C5C, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kCheckedGuid = {0x6D6D6D6D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kUnknownGuid = {0x7E7E7E7E, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Bench {
  Host::Machine *M;
  Host::SmmCore *Core;
  uint8_t *Region;      // a communication region of the core, outside SMRAM
  size_t RegionSize;
  uint8_t *InSmram;     // a buffer inside SMRAM
};

// What the current input really gave the handlers: the message bytes after the
// header that exist in memory, and whether the caller stated a size.
struct Given {
  const uint8_t *Buffer = nullptr;
  size_t Bytes = 0;
  bool SizeStated = false;
  size_t StatedMessage = 0;
  int Calls = 0;
} gGiven;

Bench &Once();

void CheckHandlerView(const VOID *CommBuffer, const UINTN *CommBufferSize) {
  Bench &B = Once();
  gGiven.Calls++;
  Fuzz::Expect(CommBuffer != nullptr && CommBufferSize != nullptr, "handler without a buffer");
  Fuzz::Expect(!B.Core->OverlapsSmram(uintptr_t(CommBuffer), *CommBufferSize), "handler given SMRAM");
  Fuzz::Expect(static_cast<const uint8_t *>(CommBuffer) == gGiven.Buffer + SMM_COMMUNICATE_HEADER_SIZE,
               "handler given another buffer");
  if (gGiven.SizeStated) {
    Fuzz::Expect(*CommBufferSize <= gGiven.StatedMessage, "message longer than the buffer stated");
  }
}

EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  CheckHandlerView(CommBuffer, CommBufferSize);
  // A handler reads the message it was given (as far as the input really has it).
  auto *Bytes = static_cast<uint8_t *>(CommBuffer);
  size_t Readable = std::min<size_t>(*CommBufferSize, gGiven.Bytes);
  volatile uint8_t Sum = 0;
  for (size_t I = 0; I < Readable; I++) Sum = Sum + Bytes[I];
  if (*CommBufferSize > 0 && gGiven.Bytes > 0) Bytes[0] = 0xEE;
  if (*CommBufferSize > 2) *CommBufferSize = 2;
  return EFI_SUCCESS;
}

// A handler written as SMM drivers are: its own check, then a fixed record.
EFI_STATUS EFIAPI CheckedHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  CheckHandlerView(CommBuffer, CommBufferSize);
  if (*CommBufferSize < 16 || !SmmIsBufferOutsideSmmValid(uintptr_t(CommBuffer), *CommBufferSize)) {
    return EFI_SUCCESS;
  }
  if (gGiven.Bytes < 16) return EFI_SUCCESS;  // a caller that lied about its size: not the core's fault
  UINT64 Record[2];
  std::memcpy(Record, CommBuffer, sizeof Record);
  Record[1] = Record[0] ^ 0x5A5A5A5A5A5A5A5Aull;
  std::memcpy(CommBuffer, Record, sizeof Record);
  return EFI_SUCCESS;
}

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench;
    Made->M = &Fuzz::OnceMachine();
    Host::SmmConfig Config;
    Made->Core = &Host::SmmCore::Create(Config);
    gSmst = Made->Core->Smst();
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Made->Core->CommunicationRegionTable());
    auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
    Made->Region = reinterpret_cast<uint8_t *>(uintptr_t(Entry->PhysicalStart));
    Made->RegionSize = size_t(Entry->NumberOfPages) * EFI_PAGE_SIZE;
    Made->InSmram = static_cast<uint8_t *>(Made->Core->Smram().AllocatePool(256));
    EFI_HANDLE Handle = nullptr;
    gSmst->SmiHandlerRegister(EchoHandler, &kEchoGuid, &Handle);
    Handle = nullptr;
    gSmst->SmiHandlerRegister(CheckedHandler, &kCheckedGuid, &Handle);
    return Made;
  }();
  return *B;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  Fuzz::Reader In(Data, Size);
  uint8_t Select = In.U8();
  UINT64 MessageLength = (Select & 0x40) ? In.U64() : In.U16();
  UINT64 StatedSize = (Select & 0x80) ? In.U64() : In.U16();
  Fuzz::Bytes GuidBytes = In.Take(16);
  GuidBytes.resize(16, 0);
  Fuzz::Bytes Message = In.Take(B.RegionSize - SMM_COMMUNICATE_HEADER_SIZE);

  EFI_GUID Guid;
  switch (Select & 3) {
    case 0: Guid = kEchoGuid; break;
    case 1: Guid = kCheckedGuid; break;
    case 2: Guid = kUnknownGuid; break;
    default: std::memcpy(&Guid, GuidBytes.data(), 16); break;
  }
  bool Smram = (Select & 0x0C) == 0x0C;
  uint8_t *Buffer = Smram ? B.InSmram : B.Region;
  size_t Room = Smram ? 256 : B.RegionSize;
  if (Message.size() > Room - SMM_COMMUNICATE_HEADER_SIZE) Message.resize(Room - SMM_COMMUNICATE_HEADER_SIZE);

  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  Header->HeaderGuid = Guid;
  Header->MessageLength = UINTN(MessageLength);
  if (!Message.empty()) std::memcpy(Header->Data, Message.data(), Message.size());

  // The caller's size: the exact message, a size from the input, or none.
  UINTN CommSize = 0;
  UINTN *CommSizePointer = &CommSize;
  switch ((Select >> 4) & 3) {
    case 0: CommSize = SMM_COMMUNICATE_HEADER_SIZE + Message.size(); break;
    case 1: CommSize = UINTN(StatedSize); break;
    case 2: CommSizePointer = nullptr; break;
    default: CommSize = SMM_COMMUNICATE_HEADER_SIZE + UINTN(StatedSize % 0x100); break;
  }
  // Bytes past what the caller has are off limits to the core and the handlers.
  size_t Real = SMM_COMMUNICATE_HEADER_SIZE + Message.size();
  if (CommSizePointer != nullptr && CommSize >= SMM_COMMUNICATE_HEADER_SIZE && CommSize < Real) Real = CommSize;
  gGiven = {};
  gGiven.Buffer = Buffer;
  gGiven.Bytes = Real - SMM_COMMUNICATE_HEADER_SIZE;
  gGiven.SizeStated = CommSizePointer != nullptr;
  gGiven.StatedMessage = CommSize >= SMM_COMMUNICATE_HEADER_SIZE ? CommSize - SMM_COMMUNICATE_HEADER_SIZE : 0;
  if (!Smram) Fuzz::Poison(Buffer + Real, Room - Real);

  UINTN SizeBefore = CommSize;
  EFI_STATUS Status = B.Core->Communicate(Buffer, CommSizePointer);
  if (!Smram) Fuzz::Unpoison(Buffer + Real, Room - Real);

  if (Smram) {
    Fuzz::Expect(Status == EFI_ACCESS_DENIED && gGiven.Calls == 0, "a buffer in SMRAM reached a handler");
  }
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    Fuzz::Expect(gGiven.Calls == 0, "a refused buffer reached a handler");
    Fuzz::Expect(CommSize == SizeBefore, "a refused call changed the size");
  }
  if (gGiven.Calls != 0 && CommSizePointer != nullptr) {
    Fuzz::Expect(CommSize == SMM_COMMUNICATE_HEADER_SIZE + Header->MessageLength, "size and header disagree");
    Fuzz::Expect(CommSize <= SizeBefore, "the reply grew past the caller's buffer");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto Seed = [&](uint8_t Select, uint16_t Length, uint16_t Stated, size_t Bytes) {
    Fuzz::Bytes B = {Select};
    Fuzz::Put16(B, Length);
    Fuzz::Put16(B, Stated);
    B.resize(B.size() + 16, 0x11);
    for (size_t I = 0; I < Bytes; I++) B.push_back(uint8_t(I + 1));
    Out.push_back(B);
  };
  Seed(0x00, 3, 0, 3);           // echo, exact size
  Seed(0x01, 16, 0, 16);         // checked handler, its record
  Seed(0x21, 16, 0, 16);         // size from the header only
  Seed(0x10, 8, 24 + 4, 8);      // message longer than the buffer stated
  Seed(0x02, 1, 0, 1);           // nobody handles it
  Seed(0x0C, 8, 0, 8);           // in SMRAM
  Seed(0x10, 1, 10, 1);          // smaller than a header
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SmmCommunicate", RunOne, Seeds};
