/** @file
  ErrorScreensDxe: the POST error engine. Once the platform says prompts may
  be shown, it collects the boot's POST error reports (HOBs, the platform's
  list, the SMM store), sorts them into seven classes by message type, and
  shows them screen by screen with the key handling of their class or, in
  manufacturing mode, logs them in "QxMfgErrorData". Either way the English
  code lines of all reports go to the 'HWSS' title buffer for the OS.
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Guid/PostError.h>
#include <Protocol/DialogService.h>

// One collected report.
typedef struct {
  LIST_ENTRY Link;
  UINT32 Code;
  BOOLEAN Shown;
} POST_ERROR_NODE;

// The seven classes in the order they are processed.
extern CONST POST_MESSAGE_TYPE mPostMessageClassOrder[POST_MESSAGE_CLASS_COUNT];

// A screen holds at most this many lines; the list has one more slot, always NULL.
#define POST_ERROR_SCREEN_LINES 24u
#define POST_ERROR_LINE_SLOTS (POST_ERROR_SCREEN_LINES + 1u)

// Timed screens: 15 s of 1 ms waits.
#define POST_ERROR_TIMED_POLLS 15000u
#define POST_ERROR_TIMED_POLL_US 1000u

// The package's string ids the code names.
#define POST_ERROR_STR_TITLE 2
#define POST_ERROR_STR_EMPTY 3
#define POST_ERROR_STR_UNKNOWN 4

// The manufacturing log's dynamic setup string.
#define POST_ERROR_MFG_SETUP_STRING 111u

// The title buffer's writer: one for the module's life, so that every class
// of a run appends to the same buffer.
typedef struct {
  UINT8 *Base;      // buffer + 2
  UINTN Capacity;   // 2048
  UINTN Used;
  BOOLEAN Overflow;
} POST_ERROR_TITLE_WRITER;

// ---- module state ----
extern EFI_HII_HANDLE mPostErrorHiiHandle;
extern LIST_ENTRY *mPostErrorLists[POST_MESSAGE_CLASS_COUNT];
extern UINT32 mMfgErrorCodes[MFG_ERROR_LOG_ENTRIES];
extern UINTN mMfgErrorFill;
extern UINT8 *mTitleBuffer;  // POST_ERROR_TITLE_BUFFER_SIZE bytes, NULL without one
extern POST_ERROR_TITLE_WRITER mTitleWriter;
extern BOOLEAN mTitleWriterReady;

// ---- collection and dispatch (ErrorScreensEntry.cpp) ----
EFI_STATUS EFIAPI ErrorScreensEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI ProcessPostErrors(EFI_EVENT Event, VOID *Context);
VOID QueuePostError(CONST POST_ERROR_RECORD *Record);
EFI_STATUS NewPostErrorList(LIST_ENTRY **Head);
VOID FreePostErrorList(LIST_ENTRY *Head);
// The first HOB with gPostErrorHobGuid, or NULL.
VOID *FindPostErrorHob(VOID);
VOID FetchSmmPostErrors(VOID);
// Request: a POST_ERROR_SMM_REQUEST; the handler's answer comes back in it.
VOID SendPostErrorSmmRequest(UINT8 Request[sizeof(POST_ERROR_SMM_REQUEST)]);
// The walk of a fetch's answer: queues every whole record of Bytes[0, Size)
// and stops at a record or status-code data that passes the end.
VOID QueueFetchedRecords(CONST UINT8 *Bytes, UINTN Size);

// ---- screens and texts (PostErrorScreens.cpp) ----
VOID ShowPostErrorClass(LIST_ENTRY *List, POST_MESSAGE_TYPE Type);
// Each OUT may be NULL; the strings are new pool the caller frees. Language
// NULL: the platform's current language.
VOID GetPostErrorText(UINT32 Code, CONST CHAR8 *Language, CHAR16 **Body, CHAR16 **CodeLine, CHAR16 **Prompt);
BOOLEAN LookupOwnPostMessage(UINT32 Code, CONST CHAR8 *Language, CHAR16 **Body, CHAR16 **CodeLine,
                             CHAR16 **Prompt);
// Appends Text's lines at Lines[*Count] (at most 24 in all); takes Text and frees it.
VOID AddDialogLines(CHAR16 *Text, DIALOG_LINE **Lines, UINTN *Count);
EFI_STATUS SplitTextLines(CONST CHAR16 *Text, UINTN *Count, CHAR16 ***Lines);
CONST CHAR16 *FindLineBreak(CONST CHAR16 *Text);
VOID FreeDialogLines(DIALOG_LINE **Lines, UINTN Count);
BOOLEAN IsEnterKeyPressed(VOID);
VOID WaitEnterWithTimeout(BOOLEAN ShutdownOnTimeout);
VOID WaitEnter(BOOLEAN ColdResetAfter);
VOID WaitEnterOrF2(VOID);

// ---- manufacturing log and title buffer (MfgErrorLog.cpp) ----
VOID InitPostErrorEngine(VOID);
// Codes: up to 16 codes, ended by a 0 code.
EFI_STATUS LogMfgErrors(CONST UINT32 *Codes, MFG_ERROR_LOG **Log);
EFI_STATUS CollectPostErrorCodes(LIST_ENTRY *List, UINT32 *Codes);
CHAR16 *JoinLoggedTitles(CONST MFG_ERROR_LOG *Log);
EFI_STATUS LogAndPublishMfgErrors(CONST UINT32 *Codes);
VOID PublishPostErrorTitles(LIST_ENTRY *List);
BOOLEAN AppendToTitleBuffer(POST_ERROR_TITLE_WRITER *Writer, CONST VOID *Data, UINTN Size);
