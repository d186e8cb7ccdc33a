/** @file
  The platform's POST error producers and the ACPI named-buffer registry,
  stand-ins for what lies outside the firmware's own modules:

  - PEI: every report of one of the seven POST message types becomes a
    gPostErrorHobGuid HOB (a router in the PEI services' ReportStatusCode);
  - DXE: every such report becomes a node of the POST_ERROR_LIST_PROTOCOL
    list (a report-status-code handler);
  - SMM: every such report the SMM core recorded is served by the
    gPostErrorSmmCommGuid handler (query; fetch, which answers
    EFI_BUFFER_TOO_SMALL with the size needed first). A fetch buffer that
    touches SMRAM or lies outside the communication region is refused with
    EFI_ACCESS_DENIED.

  Each producer can also be given reports to make at once (the simulator's
  --post-error option), which go through the same status-code path.
**/
#pragma once
#include <DxeCore.h>
#include <PeiCore.h>
#include <SmmCore.h>
#include <Guid/PostError.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Host {

// One report: where it is made (pei, dxe, smm), its type and code.
struct PostErrorReport {
  std::string Phase;
  UINT32 Type = 0;
  UINT32 Code = 0;
};
// "pei:0xA0000002:0xF0848000" (the type and code in hexadecimal); false for bad text.
bool ParsePostErrorReport(const std::string &Text, PostErrorReport &Report);
bool IsPostMessageType(UINT32 Type);

// PEI: a router in the services table's ReportStatusCode; Reports (phase "pei") are made at once.
void InstallPeiPostErrorReporter(PeiCore &Core, const std::vector<PostErrorReport> &Reports = {});

// DXE: the list protocol and its status-code handler; Reports (phase "dxe") are made at once.
struct PostErrorListRecord {
  LIST_ENTRY *Head = nullptr;
  size_t Nodes = 0;
};
PostErrorListRecord &InstallPostErrorList(DxeCore &Core, const std::vector<PostErrorReport> &Reports = {});

// SMM: the communication handler; Reports (phase "smm") are made at once
// through the SMM status-code protocol.
struct PostErrorSmmRecord {
  UINT32 Queries = 0;
  UINT32 Fetches = 0;
  UINT32 Refused = 0;
};
PostErrorSmmRecord &InstallPostErrorSmmHandler(SmmCore &Core, const std::vector<PostErrorReport> &Reports = {});

// ACPI_NAMED_BUFFER_PROTOCOL, recording every registration.
struct AcpiNamedBufferRecord {
  struct Registration {
    UINT32 Signature;
    UINT32 Address;
    UINT32 Size;
  };
  std::vector<Registration> Buffers;
};
AcpiNamedBufferRecord &InstallAcpiNamedBuffer(DxeCore &Core);
const AcpiNamedBufferRecord &AcpiNamedBuffers();

// The class name of a POST message type ("enter-cold-reset"; hex when unknown).
std::string PostMessageTypeName(UINT32 Type);
// What a boot's POST messages came to, for the simulator's summary: one line
// per report (source, class, code) from the HOB list, the DXE list and the
// SMM store; the titles of the 'HWSS' buffer; the manufacturing log's Count
// and Next ("none" without the variable). Empty when nothing was reported
// and no title buffer exists.
std::vector<std::string> PostMessageSummary(const VOID *HobList);

}  // namespace Host
