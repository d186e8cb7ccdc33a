// The SMM store's answer to a fetch of POST error reports: the SMM handler
// is the platform's, and its answer (the size it asks for, the size it says
// it returned, the records and their status-code data) may be anything. The
// walk must stay inside the buffer it took for the answer, whatever sizes
// come back, and queue at most one report per whole record.
//
// Input: the size the first fetch asks for (2 bytes, modulo 4097), the size
// the second fetch claims (8 bytes), the status of each answer (1 byte each:
// 0 success, 1 buffer too small, else not found), then the bytes the handler
// writes into the buffer (at most one page).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "ErrorScreens.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SmmCommunication.h>
#include <Testing/SmmCommRegionFixture.h>

#include <cstring>

namespace {

constexpr UINT32 kEntries = 4;

struct Answer {
  uint64_t Asked = 0;
  uint64_t Claimed = 0;
  uint8_t FirstStatus = 0;
  uint8_t SecondStatus = 0;
  Fuzz::Bytes Records;
  uint64_t Buffer = 0;  // where the second fetch pointed
  unsigned Fetches = 0;
} gAnswer;

UINT64 StatusOf(uint8_t Code) {
  return Code == 0 ? UINT64(EFI_SUCCESS) : Code == 1 ? UINT64(EFI_BUFFER_TOO_SMALL) : UINT64(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *) {
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  POST_ERROR_SMM_REQUEST Request;
  std::memcpy(&Request, Header->Data, sizeof(Request));
  if (gAnswer.Fetches++ == 0) {
    Request.Status = StatusOf(gAnswer.FirstStatus);
    Request.BufferSize = gAnswer.Asked;
  } else {
    gAnswer.Buffer = Request.Buffer;
    if (Request.Buffer != 0) {
      auto *Out = reinterpret_cast<uint8_t *>(uintptr_t(Request.Buffer));
      if (!gAnswer.Records.empty()) std::memcpy(Out, gAnswer.Records.data(), gAnswer.Records.size());
      // What the handler wrote past the bytes the driver asked for may not be read.
      Fuzz::Poison(Out + gAnswer.Asked, EFI_PAGE_SIZE - gAnswer.Asked);
    }
    Request.Status = StatusOf(gAnswer.SecondStatus);
    Request.BufferSize = gAnswer.Claimed;
  }
  std::memcpy(Header->Data, &Request, sizeof(Request));
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL gCommunication = {Communicate};

EFI_MEMORY_DESCRIPTOR *Once() {
  static EFI_MEMORY_DESCRIPTOR *D = [] {
    Host::DxeCore &Core = Fuzz::OnceDxeCore();
    gRT = Core.RuntimeServices();
    EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *Table = Host::InstallTestCommRegion(gBS, kEntries, &gCommunication);
    Fuzz::Expect(Table != nullptr, "no communication region");
    auto *Descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
    return Descriptors;
  }();
  return D;
}

size_t Queued() {
  size_t Count = 0;
  for (LIST_ENTRY *Head : mPostErrorLists)
    for (LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) Count++;
  return Count;
}

void RunOne(const uint8_t *Data, size_t Size) {
  EFI_MEMORY_DESCRIPTOR *Descriptors = Once();
  Fuzz::Reader In(Data, Size);
  gAnswer = {};
  gAnswer.Asked = In.U16() % (EFI_PAGE_SIZE + 1);
  gAnswer.Claimed = In.U64();
  gAnswer.FirstStatus = In.U8();
  gAnswer.SecondStatus = In.U8();
  gAnswer.Records = In.Take(EFI_PAGE_SIZE);
  for (UINT32 I = 0; I < kEntries; I++) {
    Descriptors[I].Type = EfiConventionalMemory;
    std::memset(reinterpret_cast<void *>(uintptr_t(Descriptors[I].PhysicalStart)), 0, EFI_PAGE_SIZE);
  }
  for (LIST_ENTRY *&Head : mPostErrorLists) {
    if (EFI_ERROR(NewPostErrorList(&Head))) Fuzz::Fail("no list head");
  }

  FetchSmmPostErrors();
  bool Walked = gAnswer.Buffer != 0;
  size_t Taken = Walked ? size_t(gAnswer.Asked) : 0;
  if (Walked) {
    auto *Buffer = reinterpret_cast<UINT8 *>(uintptr_t(gAnswer.Buffer));
    Fuzz::Unpoison(Buffer + Taken, EFI_PAGE_SIZE - Taken);
  }
  Fuzz::Expect(Queued() <= Taken / sizeof(POST_ERROR_SMM_RECORD), "more reports than whole records");
  Fuzz::Expect(!Walked || gAnswer.FirstStatus == 1, "a buffer was taken without being asked for");
  for (UINT32 I = 0; I < kEntries; I++) {
    Fuzz::Expect(Descriptors[I].Type == EfiConventionalMemory, "a region buffer was not released");
  }
  for (LIST_ENTRY *&Head : mPostErrorLists) {
    FreePostErrorList(Head);
    Head = nullptr;
  }
}

Fuzz::Bytes Seed(uint16_t Asked, uint64_t Claimed, uint8_t First, uint8_t Second,
                 std::vector<std::pair<POST_ERROR_SMM_RECORD, Fuzz::Bytes>> Records) {
  Fuzz::Bytes B;
  Fuzz::Put16(B, Asked);
  Fuzz::Put64(B, Claimed);
  Fuzz::Put8(B, First);
  Fuzz::Put8(B, Second);
  for (auto &[Record, Data] : Records) {
    Fuzz::PutBytes(B, &Record, sizeof(Record));
    Fuzz::PutBytes(B, Data.data(), Data.size());
  }
  return B;
}

std::vector<Fuzz::Bytes> Seeds() {
  const POST_ERROR_SMM_RECORD Plain{POST_MESSAGE_TIMED_CONTINUE, 0xF0848000, 0, 0, {}, 0};
  const POST_ERROR_SMM_RECORD WithData{POST_MESSAGE_ENTER_CONTINUE, 0xF0858003, 0, 0, {}, 1};
  Fuzz::Bytes Data(24, 0);
  Data[0] = 20;  // HeaderSize
  Data[2] = 4;   // Size
  return {
      Seed(80, 80, 1, 0, {{Plain, {}}, {Plain, {}}}),
      Seed(104, 104, 1, 0, {{WithData, Data}, {Plain, {}}}),
      Seed(40, 4096, 1, 0, {{Plain, {}}, {Plain, {}}}),
      Seed(60, 60, 1, 0, {{WithData, {0xFF, 0xFF, 0xFF, 0xFF}}}),
      Seed(0, 0, 0, 0, {}),
      Seed(80, 80, 1, 2, {{Plain, {}}}),
  };
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PostErrorFetch", RunOne, Seeds};
