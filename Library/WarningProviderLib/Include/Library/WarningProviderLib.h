/** @file
  The common part of the POST message providers (the cover, fan and thermal
  warning drivers): the text lookup behind POST_MESSAGE_PROVIDER_PROTOCOL,
  the provider's installation and the warning's status-code report.

  Each provider keeps its table, its string package handle and one
  "explanation given" flag per row; the flags live in the module, so every
  image has its own.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/PostMessageProvider.h>

// The status-code type a warning is reported with: a POST message the user
// confirms with Enter before the boot goes on.
#define PostMessageEnterContinue ((EFI_STATUS_CODE_TYPE)0x80000002u)

// The code line and the explanation appended to it share one buffer of this
// many characters, the terminating NUL included.
#define POST_MESSAGE_CODE_LINE_CHARS 512u

typedef struct {
  POST_MESSAGE_TABLE_ENTRY Entry;
  EFI_STRING_ID ExplanationId;  // appended to the code line the first time the code is asked for
} WARNING_MESSAGE_ROW;

typedef struct {
  CONST WARNING_MESSAGE_ROW *Rows;
  UINTN RowCount;
  EFI_HII_HANDLE HiiHandle;    // NULL: the package could not be added (no texts)
  BOOLEAN *ExplanationGiven;   // RowCount flags, cleared at load
} WARNING_PROVIDER;

// POST_MESSAGE_PROVIDER_PROTOCOL.GetMessageText over Provider's table:
// EFI_INVALID_PARAMETER for CodeLine NULL; EFI_NOT_FOUND for a code not in
// the table; EFI_OUT_OF_RESOURCES when the pool runs out (nothing is
// returned then). The row's explanation is appended to the first code line
// asked for in this boot, never in manufacturing mode.
EFI_STATUS EFIAPI WarningGetMessageText(IN CONST WARNING_PROVIDER *Provider, IN UINT32 Code,
                                        IN CONST CHAR8 *Language OPTIONAL, OUT CHAR16 **Body OPTIONAL,
                                        OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt OPTIONAL);

// Allocates a provider instance from pool and installs it on a new handle.
EFI_STATUS EFIAPI InstallMessageProvider(IN POST_MESSAGE_GET_TEXT GetMessageText);

// Reports a status code through the status-code runtime protocol (located
// once and kept), instance 0, with CallerId, without data. Nothing happens
// when the protocol is absent.
VOID EFIAPI ReportWarningCode(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                              IN CONST EFI_GUID *CallerId);
