// The platform's POST error producers (PEI HOBs, the DXE list, the SMM
// store) and the ACPI named-buffer registry.
#include "PostErrorStandIns.h"

#include <Guid/FactoryData.h>
#include <Machine.h>
#include <Pi/PiHob.h>
#include <Protocol/AcpiNamedBuffer.h>
#include <Protocol/PostErrorList.h>
#include <Protocol/ReportStatusCodeHandler.h>
#include <Protocol/SmmStatusCode.h>
#include <Services/SmmCommRegion.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace Host {

namespace {

// The POST-type filter in all three phases comes down to this table, through IsPostMessageType.
// PostMessageTypeName has a switch of its own, so a type added here also needs a case there, or
// summaries print it as hex.
constexpr UINT32 kTypes[] = {POST_MESSAGE_TIMED_CONTINUE,      POST_MESSAGE_ENTER_CONTINUE,
                             POST_MESSAGE_DIAGNOSTICS_PROMPT,  POST_MESSAGE_ENTER_PASSWORD_GATE,
                             POST_MESSAGE_TIMED_SHUTDOWN,      POST_MESSAGE_ENTER_COLD_RESET,
                             POST_MESSAGE_HALT};

// Never returns null: a failed allocation throws, so callers use the result unchecked. The object
// is only zero-filled and no constructor runs, so T must be a plain structure. The memory comes
// from the core's pool and nothing here frees it.
template <typename T>
T *DxeArena(DxeCore &Core) {
  VOID *Buffer = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(T), &Buffer) != EFI_SUCCESS) throw std::bad_alloc();
  std::memset(Buffer, 0, sizeof(T));
  return static_cast<T *>(Buffer);
}

// ---- PEI HOBs ----
EFI_PEI_REPORT_STATUS_CODE gPeiReport = nullptr;

// The function that was in the table before runs first, and its status is what the reporter gets
// on every path. Adding the HOB is a side effect that cannot turn a report into a failure.
EFI_STATUS EFIAPI PeiReport(CONST EFI_PEI_SERVICES **Services, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                            UINT32 Instance, CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data) {
  EFI_STATUS Status = gPeiReport != nullptr ? gPeiReport(Services, Type, Value, Instance, CallerId, Data) : EFI_SUCCESS;
  PeiCore *Core = PeiCore::Current();
  if (!IsPostMessageType(Type) || Core == nullptr) return Status;
  VOID *Hob = nullptr;
  // No room left: the report is lost, as on a full HOB list.
  if (Core->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + sizeof(POST_ERROR_RECORD), &Hob) !=
      EFI_SUCCESS) {
    return Status;
  }
  auto *Guid = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  Guid->Name = gPostErrorHobGuid;
  POST_ERROR_RECORD Record{Type, Value};
  // The record sits directly behind the GUID header, which is where PostMessageSummary looks for
  // it.
  std::memcpy(Guid + 1, &Record, sizeof(Record));
  return Status;
}

// ---- DXE list ----
PostErrorListRecord gList;
// The core whose pool supplies the nodes. InstallPostErrorList sets it together with gList, so the
// head and its nodes come from the same core.
DxeCore *gListCore = nullptr;

EFI_STATUS EFIAPI ListReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32, EFI_GUID *,
                             EFI_STATUS_CODE_DATA *) {
  if (!IsPostMessageType(Type) || gList.Head == nullptr || gListCore == nullptr) return EFI_SUCCESS;
  auto *Node = DxeArena<POST_ERROR_LIST_NODE>(*gListCore);
  Node->Record = {Type, Value};
  // Appended at the tail: the list keeps the order of the reports.
  LIST_ENTRY *Head = gList.Head;
  // The old tail must be linked to the node before Head->BackLink is overwritten, or the tail
  // would be lost. In an empty list the tail is the head itself, so the third assignment sets the
  // head's ForwardLink.
  Node->Link.ForwardLink = Head;
  Node->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &Node->Link;
  Head->BackLink = &Node->Link;
  gList.Nodes++;
  return EFI_SUCCESS;
}

// ---- SMM store ----
PostErrorSmmRecord gSmm;

// The result points at the core's records instead of copying them, so it is meant for immediate
// use. Both callers finish with it before they return.
std::vector<const SmmStatusCodeRecord *> StoredReports(SmmCore &Core) {
  std::vector<const SmmStatusCodeRecord *> Out;
  for (const SmmStatusCodeRecord &R : Core.StatusCodes())
    if (IsPostMessageType(R.Type)) Out.push_back(&R);
  return Out;
}

// Serves one request on a local copy and writes that copy back at the end. Once a request is
// accepted the function returns EFI_SUCCESS even if the command failed; the command's own outcome
// travels in Request.Status.
EFI_STATUS EFIAPI SmmHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommSize) {
  SmmCore &Core = SmmCore::Get();
  // The order of the tests matters: the size pointer is checked before it is read, and the size
  // before the region lookup. A buffer that fails gets nothing written back, not even a status,
  // and only the Refused counter shows it.
  if (CommBuffer == nullptr || CommSize == nullptr || *CommSize < sizeof(POST_ERROR_SMM_REQUEST) ||
      CommRegionHolding(Core, uintptr_t(CommBuffer), *CommSize) == nullptr) {
    gSmm.Refused++;
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  POST_ERROR_SMM_REQUEST Request;
  std::memcpy(&Request, CommBuffer, sizeof(Request));
  std::vector<const SmmStatusCodeRecord *> Reports = StoredReports(Core);
  if (Request.Command == POST_ERROR_SMM_QUERY) {
    gSmm.Queries++;
    Request.Status = Reports.empty() ? UINT64(EFI_NOT_FOUND) : UINT64(EFI_SUCCESS);
  } else if (Request.Command == POST_ERROR_SMM_FETCH) {
    gSmm.Fetches++;
    uint64_t Needed = 0;
    // Records are packed without padding, each followed by its data. Two reports, one without data
    // and one with 12 bytes, need 2 * sizeof(POST_ERROR_SMM_RECORD) + 12.
    for (const SmmStatusCodeRecord *R : Reports) Needed += sizeof(POST_ERROR_SMM_RECORD) + R->Data.size();
    if (Reports.empty()) {
      Request.Status = UINT64(EFI_NOT_FOUND);
      Request.BufferSize = 0;
    } else if (Request.Buffer == 0 || Request.BufferSize < Needed) {
      // A caller can pass a zero Buffer to learn the size, then fetch again with enough room. This
      // case is tested before the address, so a buffer that is too small gets this answer wherever
      // it lies.
      Request.Status = UINT64(EFI_BUFFER_TOO_SMALL);
      Request.BufferSize = Needed;
    } else if (Core.OverlapsSmram(Request.Buffer, Request.BufferSize) ||
               CommRegionHolding(Core, Request.Buffer, Request.BufferSize) == nullptr) {
      // The handler writes only where the caller may have it write.
      gSmm.Refused++;
      // Unlike the refusal at the top, the request itself was readable here, so the denial is
      // reported inside it and the handler still returns EFI_SUCCESS.
      Request.Status = UINT64(EFI_ACCESS_DENIED);
    } else {
      auto *Out = reinterpret_cast<UINT8 *>(uintptr_t(Request.Buffer));
      for (const SmmStatusCodeRecord *R : Reports) {
        POST_ERROR_SMM_RECORD Record{};
        Record.Type = R->Type;
        Record.Value = R->Value;
        Record.Instance = R->Instance;
        if (R->CallerId) Record.CallerId = *R->CallerId;
        // Holds the address in the caller's buffer just past this record, where the data is copied
        // next; zero means the report had no data.
        Record.Data = R->Data.empty() ? 0 : uint64_t(uintptr_t(Out + sizeof(Record)));
        std::memcpy(Out, &Record, sizeof(Record));
        Out += sizeof(Record);
        if (!R->Data.empty()) std::memcpy(Out, R->Data.data(), R->Data.size());
        Out += R->Data.size();
      }
      // Replaces the caller's capacity with the number of bytes actually written, which may be
      // less.
      Request.BufferSize = Needed;
      Request.Status = UINT64(EFI_SUCCESS);
    }
  } else {
    Request.Status = UINT64(EFI_UNSUPPORTED);
  }
  std::memcpy(CommBuffer, &Request, sizeof(Request));
  return EFI_SUCCESS;
}

// ---- ACPI named buffers ----
AcpiNamedBufferRecord gNamed;

EFI_STATUS EFIAPI NamedReserved(ACPI_NAMED_BUFFER_PROTOCOL *) { return EFI_UNSUPPORTED; }
// Each registration is appended, so a repeated signature gives a second entry and does not replace
// the first. The address has 32 bits, so a buffer must lie below 4 GB.
EFI_STATUS EFIAPI NamedRegister(ACPI_NAMED_BUFFER_PROTOCOL *, UINT32 Signature, UINT32 Address, UINT32 Size) {
  gNamed.Buffers.push_back({Signature, Address, Size});
  return EFI_SUCCESS;
}

}  // namespace

bool IsPostMessageType(UINT32 Type) {
  for (UINT32 T : kTypes)
    if (T == Type) return true;
  return false;
}

// For "pei:0xA0000002:0xF0848000" the colons are at 3 and 14, so the type is the 10 characters
// from 4 and the code is everything from 15. A third colon ends up in the code and makes it fail.
// Report is filled in as parsing proceeds, so after a false result its fields may be partly
// changed.
bool ParsePostErrorReport(const std::string &Text, PostErrorReport &Report) {
  size_t First = Text.find(':');
  size_t Second = First == std::string::npos ? std::string::npos : Text.find(':', First + 1);
  if (Second == std::string::npos) return false;
  Report.Phase = Text.substr(0, First);
  if (Report.Phase != "pei" && Report.Phase != "dxe" && Report.Phase != "smm") return false;
  // The whole text must be consumed, with or without a 0x prefix. The range is checked while the
  // value is still 64 bits wide: 0x100000000 would otherwise be cut down to 0 and accepted.
  auto Hex = [](const std::string &S, UINT32 &Out) {
    if (S.empty()) return false;
    char *End = nullptr;
    unsigned long long V = std::strtoull(S.c_str(), &End, 16);
    if (End == nullptr || *End != 0 || V > 0xFFFFFFFFull) return false;
    Out = UINT32(V);
    return true;
  };
  return Hex(Text.substr(First + 1, Second - First - 1), Report.Type) && Hex(Text.substr(Second + 1), Report.Code);
}

void InstallPeiPostErrorReporter(PeiCore &Core, const std::vector<PostErrorReport> &Reports) {
  // The platform's status-code router sits in the services table: every
  // PEIM's report passes it on its way to the core.
  EFI_PEI_SERVICES *Table = Core.Table();
  // Without this test a second install on the same table would save PeiReport as its own
  // predecessor, and the next report would recurse without end.
  if (Table->ReportStatusCode != PeiReport) {
    gPeiReport = Table->ReportStatusCode;
    Table->ReportStatusCode = PeiReport;
  }
  for (const PostErrorReport &R : Reports)
    if (R.Phase == "pei") PeiReport(Core.Services(), R.Type, R.Code, 0, nullptr, nullptr);
}

// The returned reference is to the single file-level record, so a later install resets what an
// earlier caller still holds. The list and its handler are set up before the given reports are
// made, because ListReport drops anything that arrives without a head.
PostErrorListRecord &InstallPostErrorList(DxeCore &Core, const std::vector<PostErrorReport> &Reports) {
  gList = {};
  gListCore = &Core;
  gList.Head = DxeArena<LIST_ENTRY>(Core);
  // An empty list is a head linked to itself. ListReport's append and the summary's end test both
  // depend on that.
  gList.Head->ForwardLink = gList.Head->BackLink = gList.Head;
  EFI_HANDLE Handle = nullptr;
  if (Core.InstallProtocolInterface(&Handle, &gPostErrorListProtocolGuid, EFI_NATIVE_INTERFACE, gList.Head) !=
      EFI_SUCCESS)
    throw std::runtime_error("POST error list: install failed");
  EFI_RSC_HANDLER_PROTOCOL *Rsc = nullptr;
  if (Core.LocateProtocol(&gEfiRscHandlerProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Rsc)) == EFI_SUCCESS &&
      Rsc != nullptr) {
    // TPL_HIGH_LEVEL lets the handler be called at whatever TPL the report is made. If the
    // protocol was not found, the list stays installed but ListReport is never registered.
    Rsc->Register(ListReport, TPL_HIGH_LEVEL);
  }
  for (const PostErrorReport &R : Reports)
    if (R.Phase == "dxe") Core.ReportStatusCode(R.Type, R.Code, 0, nullptr, nullptr);
  return gList;
}

// Only the counters are reset here. The reports themselves are kept by the SMM core, so those it
// recorded before this call are served as well.
PostErrorSmmRecord &InstallPostErrorSmmHandler(SmmCore &Core, const std::vector<PostErrorReport> &Reports) {
  gSmm = {};
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Core.Smst()->SmiHandlerRegister(SmmHandler, &gPostErrorSmmCommGuid, &Handle)))
    throw std::runtime_error("POST error SMM handler not registered");
  auto *StatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(Core.FindProtocol(gEfiSmmStatusCodeProtocolGuid));
  for (const PostErrorReport &R : Reports) {
    // Without the SMM status-code protocol the given reports are skipped without an error.
    if (R.Phase == "smm" && StatusCode != nullptr)
      StatusCode->ReportStatusCode(StatusCode, R.Type, R.Code, 0, nullptr, nullptr);
  }
  return gSmm;
}

AcpiNamedBufferRecord &InstallAcpiNamedBuffer(DxeCore &Core) {
  gNamed = {};
  auto *P = DxeArena<ACPI_NAMED_BUFFER_PROTOCOL>(Core);
  P->Reserved = NamedReserved;
  P->RegisterBuffer = NamedRegister;
  EFI_HANDLE Handle = nullptr;
  if (Core.InstallProtocolInterface(&Handle, &gAcpiNamedBufferProtocolGuid, EFI_NATIVE_INTERFACE, P) != EFI_SUCCESS)
    throw std::runtime_error("ACPI named buffer: install failed");
  return gNamed;
}

const AcpiNamedBufferRecord &AcpiNamedBuffers() { return gNamed; }

std::string PostMessageTypeName(UINT32 Type) {
  switch (Type) {
    case POST_MESSAGE_TIMED_CONTINUE: return "timed-continue";
    case POST_MESSAGE_ENTER_CONTINUE: return "enter-continue";
    case POST_MESSAGE_DIAGNOSTICS_PROMPT: return "diagnostics-prompt";
    case POST_MESSAGE_ENTER_PASSWORD_GATE: return "enter-password-gate";
    case POST_MESSAGE_TIMED_SHUTDOWN: return "timed-shutdown";
    case POST_MESSAGE_ENTER_COLD_RESET: return "enter-cold-reset";
    case POST_MESSAGE_HALT: return "halt";
    default: break;
  }
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Type);
  return Text;
}

// Collects the lines in phase order: PEI, DXE, SMM, then titles and log. The DXE nodes and the
// title buffer are read in place, so their memory must still exist when this is called.
std::vector<std::string> PostMessageSummary(const VOID *HobList) {
  std::vector<std::string> Lines;
  auto Report = [&Lines](const char *Source, UINT32 Type, UINT32 Code) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "%s %s 0x%08X", Source, PostMessageTypeName(Type).c_str(), Code);
    Lines.push_back(Text);
  };
  for (auto *P = static_cast<const UINT8 *>(HobList); P != nullptr;) {
    auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(P);
    // A length shorter than the header also ends the walk; a length of zero would otherwise keep P
    // on the same HOB for ever.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(P);
    // The length is tested before the name is read. It may exceed the exact size, since HOB
    // lengths are rounded up to a multiple of 8.
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(POST_ERROR_RECORD) &&
        std::memcmp(&Guid->Name, &gPostErrorHobGuid, sizeof(EFI_GUID)) == 0) {
      POST_ERROR_RECORD R;
      std::memcpy(&R, Guid + 1, sizeof(R));
      Report("pei", R.Type, R.Code);
    }
    P += Header->HobLength;
  }
  if (gList.Head != nullptr) {
    for (LIST_ENTRY *L = gList.Head->ForwardLink; L != gList.Head; L = L->ForwardLink) {
      // The cast works only while Link is the first member of the node.
      auto *Node = reinterpret_cast<POST_ERROR_LIST_NODE *>(L);
      Report("dxe", Node->Record.Type, Node->Record.Code);
    }
  }
  if (SmmCore::Exists()) {
    for (const SmmStatusCodeRecord *R : StoredReports(SmmCore::Get())) Report("smm", R->Type, R->Value);
  }
  if (!gNamed.Buffers.empty()) {
    const auto *B = reinterpret_cast<const UINT8 *>(uintptr_t(gNamed.Buffers[0].Address));
    UINT16 Count;
    std::memcpy(&Count, B, sizeof(Count));
    std::string Titles = "titles " + std::to_string(Count) + ":";
    // Titles start after the 16-bit count. Each takes a length byte, the text and one more byte,
    // so a title of length 5 at offset 2 puts the next one at 9.
    size_t At = 2;
    for (UINT16 I = 0; I < Count && At + 1 < POST_ERROR_TITLE_BUFFER_SIZE; I++) {
      UINT8 Length = B[At];
      std::string Text(reinterpret_cast<const char *>(B + At + 1), strnlen(reinterpret_cast<const char *>(B + At + 1), Length));
      Titles += (I ? ", \"" : " \"") + Text + "\"";
      At += 2u + Length;
    }
    // A count of zero is worth a line only when something was reported; otherwise the summary
    // stays empty.
    if (Count != 0 || !Lines.empty()) Lines.push_back(Titles);
  }
  if (!Lines.empty()) {
    const VariableStore::Entry *Log = Machine::Get().variables().Find(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid);
    // Count and Next are the first two 32-bit values, so a variable shorter than 8 bytes is
    // treated like a missing one.
    if (Log != nullptr && Log->Data.size() >= 8) {
      UINT32 Count, Next;
      std::memcpy(&Count, Log->Data.data(), 4);
      std::memcpy(&Next, Log->Data.data() + 4, 4);
      Lines.push_back("log Count " + std::to_string(Count) + " Next " + std::to_string(Next));
    } else {
      Lines.push_back("log none");
    }
  }
  return Lines;
}

}  // namespace Host
