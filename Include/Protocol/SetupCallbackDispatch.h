/** @file
  SETUP_CALLBACK_DISPATCH_PROTOCOL: the platform's dispatcher of setup
  question callbacks. Drivers register a handler per question id; the setup
  driver asks for the handlers of a question one at a time: EFI_VOLUME_FULL
  means more handlers follow. No member takes an interface pointer.

  SETUP_CALLBACK_ARGS is the record every handler receives.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Protocol/HiiConfigAccess.h>

inline EFI_GUID gSetupCallbackDispatchProtocolGuid = {
    0xee63ce96, 0xb809, 0x41d5, {0xab, 0x97, 0xfc, 0x97, 0x8d, 0xa5, 0x26, 0xf0}};

#pragma pack(push, 1)
typedef struct {
  CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This;
  EFI_BROWSER_ACTION Action;
  EFI_QUESTION_ID QuestionId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE *Value;
  EFI_BROWSER_ACTION_REQUEST *ActionRequest;
} SETUP_CALLBACK_ARGS;
#pragma pack(pop)
static_assert(sizeof(VOID *) != 8 || sizeof(SETUP_CALLBACK_ARGS) == 35, "SETUP_CALLBACK_ARGS is 35 bytes");

// EFI_INVALID_PARAMETER for a NULL record or a question id not its own.
typedef EFI_STATUS(EFIAPI *SETUP_QUESTION_HANDLER)(IN SETUP_CALLBACK_ARGS *Args);

typedef EFI_STATUS(EFIAPI *SETUP_DISPATCH_REGISTER_HANDLER)(IN UINT64 QuestionId, IN SETUP_QUESTION_HANDLER Handler);
// Not called by this system.
typedef EFI_STATUS(EFIAPI *SETUP_DISPATCH_MEMBER1)(VOID);
// The next handler of QuestionId: EFI_SUCCESS for the last one, EFI_VOLUME_FULL
// when more follow (the next call gives the next), EFI_NOT_FOUND when none.
typedef EFI_STATUS(EFIAPI *SETUP_DISPATCH_GET_HANDLER)(IN UINT16 QuestionId, OUT SETUP_QUESTION_HANDLER *Handler);

typedef struct {
  SETUP_DISPATCH_REGISTER_HANDLER RegisterHandler;  // member 0
  SETUP_DISPATCH_MEMBER1 Member1;                   // member 1
  SETUP_DISPATCH_GET_HANDLER GetHandler;            // member 2
} SETUP_CALLBACK_DISPATCH_PROTOCOL;
