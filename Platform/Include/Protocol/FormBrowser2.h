/** @file
  Form Browser 2: shows form sets (SendForm) and lets drivers read and write
  the browser's uncommitted copy of a variable store (BrowserCallback).
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Uefi/UefiHii.h>

/* Declares the setup browser's interface. SendForm runs the user interface for form sets already
   registered in the HII database and returns when the user leaves it. BrowserCallback serves
   drivers that are called back during that time and need values the user has changed but not yet
   saved. */
inline EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xb9d4c360, 0xbcfb, 0x4f9b, {0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58}};

typedef struct _EFI_FORM_BROWSER2_PROTOCOL EFI_FORM_BROWSER2_PROTOCOL;

/* Window edges in character cells, not pixels. */
typedef struct {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
} EFI_SCREEN_DESCRIPTOR;

typedef UINTN EFI_BROWSER_ACTION_REQUEST;
#define EFI_BROWSER_ACTION_REQUEST_NONE 0
#define EFI_BROWSER_ACTION_REQUEST_RESET 1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT 2
#define EFI_BROWSER_ACTION_REQUEST_EXIT 3
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT 4
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY 6
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD 7
#define EFI_BROWSER_ACTION_REQUEST_RECONNECT 8

/* Handle points to an array of HandleCount entries. FormId 0 opens the first form, and NULL
   ScreenDimensions lets the browser choose its area. ActionRequest tells the caller afterwards
   whether a reset is required. */
typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(IN CONST EFI_FORM_BROWSER2_PROTOCOL *This, IN EFI_HII_HANDLE *Handle,
                                           IN UINTN HandleCount, IN EFI_GUID *FormSetGuid OPTIONAL,
                                           IN EFI_FORM_ID FormId OPTIONAL,
                                           IN CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
                                           OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL);
/* RetrieveData TRUE copies browser values into ResultsData, FALSE writes them back.
   ResultsDataSize counts bytes, not characters. */
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(IN CONST EFI_FORM_BROWSER2_PROTOCOL *This,
                                                  IN OUT UINTN *ResultsDataSize, IN OUT EFI_STRING ResultsData,
                                                  IN BOOLEAN RetrieveData, IN CONST EFI_GUID *VariableGuid OPTIONAL,
                                                  IN CONST CHAR16 *VariableName OPTIONAL);

struct _EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
