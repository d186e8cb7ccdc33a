/** @file
  How a warning driver gives the texts of its POST message codes to the
  error-screen driver. Several providers coexist, each on a handle of its own;
  the consumer asks them in handle order and takes the first that knows the
  code, before its own table.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gPostMessageProviderProtocolGuid = {
    0x55328225, 0x294a, 0x413f, {0xbc, 0x6b, 0xed, 0xe4, 0x7e, 0xd3, 0xb6, 0x24}};

// One row of a provider's (or the error-screen driver's own) message table.
typedef struct {
  UINT32 Code;
  EFI_STRING_ID BodyId;      // the explanation
  EFI_STRING_ID CodeLineId;  // the short title line, e.g. "... (005)"
  EFI_STRING_ID PromptId;    // the key help
  UINT16 Reserved;           // 0
} POST_MESSAGE_TABLE_ENTRY;

static_assert(sizeof(POST_MESSAGE_TABLE_ENTRY) == 12);

// EFI_SUCCESS with newly allocated strings the caller frees; EFI_NOT_FOUND
// when the code is not in the provider's table; EFI_INVALID_PARAMETER when
// CodeLine is NULL. Body and Prompt may be NULL (not produced). Language
// NULL means the platform's current language.
typedef EFI_STATUS(EFIAPI *POST_MESSAGE_GET_TEXT)(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                                  OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt);

typedef struct {
  POST_MESSAGE_GET_TEXT GetMessageText;
} POST_MESSAGE_PROVIDER_PROTOCOL;
