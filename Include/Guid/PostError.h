/** @file
  POST errors: the seven message types a reporter gives its POST message
  codes, the three ways the platform hands the boot's reports to the error
  screens (GUID HOBs, a list protocol, an SMM communication handler), the
  manufacturing error log kept in "QxMfgErrorData" and the title buffer the
  operating system reads by its 'HWSS' signature.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// The status-code type of a report decides its list, its place in the
// display order and its key handling. Listed in the order the classes are shown.
#define POST_MESSAGE_TIMED_CONTINUE 0x40000002u
#define POST_MESSAGE_ENTER_CONTINUE 0x80000002u
#define POST_MESSAGE_DIAGNOSTICS_PROMPT 0x8000F002u
#define POST_MESSAGE_ENTER_PASSWORD_GATE 0x8000F202u
#define POST_MESSAGE_TIMED_SHUTDOWN 0x8000F102u
#define POST_MESSAGE_ENTER_COLD_RESET 0xA0000002u
#define POST_MESSAGE_HALT 0x90000002u
#define POST_MESSAGE_CLASS_COUNT 7u

typedef UINT32 POST_MESSAGE_TYPE;

// A code whose top byte is this one has message texts; bits 23:16 are its
// group (the codes of one group share a screen).
#define POST_MESSAGE_CODE_TEXT_MASK 0xFF000000u
#define POST_MESSAGE_CODE_WITH_TEXT 0xF0000000u
#define POST_MESSAGE_CODE_GROUP_MASK 0x00FF0000u

// The error screens' own codes.
#define POST_MSG_RTC_POWER_LOSS 0xF0848000u
#define POST_MSG_SMART_DISK_1 0xF0858000u  // .. 0xF085800C, one per disk
#define POST_MSG_SMART_DISK_LAST 0xF085800Cu
#define POST_MSG_TEST_TIMEOUT 0xF0868000u
#define POST_MSG_TEST_PROMPT 0xF0868001u
#define POST_MSG_TEST_HALT 0xF0868002u

// The common head of every report.
typedef struct {
  UINT32 Type;
  UINT32 Code;
} POST_ERROR_RECORD;
static_assert(sizeof(POST_ERROR_RECORD) == 8);

// PEI-time reports: one GUID HOB per report, its data one POST_ERROR_RECORD.
inline EFI_GUID gPostErrorHobGuid = {0x36f52b11, 0x9b19, 0x452e, {0x80, 0x70, 0xea, 0x49, 0x03, 0x1f, 0x5f, 0x84}};

// SMM-time reports: a communication handler that answers a query (anything
// kept?) and a fetch (the records into a buffer of the caller's).
inline EFI_GUID gPostErrorSmmCommGuid = {
    0xfc98052c, 0x6f6f, 0x47b3, {0x94, 0xa7, 0xf6, 0x0c, 0x3d, 0x7e, 0x58, 0xa9}};

#define POST_ERROR_SMM_QUERY 0
#define POST_ERROR_SMM_FETCH 1

#pragma pack(push, 1)
// The payload of a request. BufferSize: in, the bytes available at Buffer;
// out, the bytes needed (EFI_BUFFER_TOO_SMALL) or returned. Status is preset
// to EFI_NOT_FOUND by the sender and set by the handler.
typedef struct {
  UINT8 Command;
  UINT8 Reserved[7];
  UINT64 Buffer;
  UINT64 BufferSize;
  UINT64 Status;
} POST_ERROR_SMM_REQUEST;

// One fetched report. When Data is not 0, HeaderSize + Size bytes of
// status-code data (an EFI_STATUS_CODE_DATA header first) follow the record,
// and Data held their address.
typedef struct {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  UINT32 Reserved;
  EFI_GUID CallerId;
  UINT64 Data;
} POST_ERROR_SMM_RECORD;
#pragma pack(pop)
static_assert(sizeof(POST_ERROR_SMM_REQUEST) == 32);
static_assert(sizeof(POST_ERROR_SMM_RECORD) == 40);

// The whole message of a request: the 24-byte communicate header and the payload.
#define POST_ERROR_SMM_MESSAGE_SIZE 56

// The error screens' string package list.
inline EFI_GUID gPostErrorStringsPackageListGuid = {
    0xd5116e4b, 0xdad6, 0x4122, {0xa0, 0x96, 0x08, 0xd3, 0x39, 0xb7, 0xfa, 0x40}};

// ---- the manufacturing error log ----

#define MFG_ERROR_LOG_VARIABLE_NAME u"QxMfgErrorData"  // vendor gFactoryDataVariableGuid
#define MFG_ERROR_LOG_ENTRIES 16u

#pragma pack(push, 1)
typedef struct {
  UINT32 Code;
  UINT16 Year;  // 2000 + the RTC year
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT16 Reserved;  // kept as read
} MFG_ERROR_LOG_ENTRY;

// A ring of the last 16 codes logged in manufacturing mode.
typedef struct {
  UINT32 Count;  // valid entries, 0-16
  UINT32 Next;   // slot written next, 0-15
  MFG_ERROR_LOG_ENTRY Entry[MFG_ERROR_LOG_ENTRIES];
} MFG_ERROR_LOG;
#pragma pack(pop)
static_assert(sizeof(MFG_ERROR_LOG_ENTRY) == 12);
static_assert(sizeof(MFG_ERROR_LOG) == 200);

// ---- the title buffer ----

// One page of ACPI NVS below 4 GB: UINT16 Count of complete records, then
// packed records {UINT8 Length; Length bytes of ASCII ending in NUL; UINT8 0x06}.
#define POST_ERROR_TITLE_SIGNATURE 0x53535748u  // 'H' 'W' 'S' 'S' in memory order
#define POST_ERROR_TITLE_BUFFER_SIZE 2050u
#define POST_ERROR_TITLE_RECORD_END 0x06u
#define POST_ERROR_TITLE_MAX_LENGTH 255u
