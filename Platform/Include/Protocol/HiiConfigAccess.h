/** @file
  HII Configuration Access: a driver's variable stores as configuration
  strings (ExtractConfig, RouteConfig) and its question callbacks.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Protocol/FormBrowser2.h>

/* The inline variable gives a single GUID object for the program, however many sources include the
   header, so the definition can sit here without duplicate symbols at link time. */
inline EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};

typedef struct _EFI_HII_CONFIG_ACCESS_PROTOCOL EFI_HII_CONFIG_ACCESS_PROTOCOL;

/* Compare actions with ==, not as bit flags: DEFAULT_MANUFACTURING is 0x1001, so a test against
   bit 0 would take it for CHANGED (1). */
typedef UINTN EFI_BROWSER_ACTION;
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_FORM_OPEN 3
#define EFI_BROWSER_ACTION_FORM_CLOSE 4
#define EFI_BROWSER_ACTION_SUBMITTED 5
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x1000
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x1001
#define EFI_BROWSER_ACTION_DEFAULT_SAFE 0x1002

/* On success the callee allocates Results and the caller frees it. Progress points into Request
   itself, so it is not freed and is usable only while Request is. */
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          IN CONST EFI_STRING Request, OUT EFI_STRING *Progress,
                                                          OUT EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        IN CONST EFI_STRING Configuration, OUT EFI_STRING *Progress);
/* Type says which member of the Value union is in use; reading another member gives meaningless
   data. */
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                                         IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE *Value,
                                                         OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);

/* The member order is the binary interface: callers reach each function by its offset. */
struct _EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
