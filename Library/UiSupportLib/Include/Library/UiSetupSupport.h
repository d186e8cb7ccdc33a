/** @file
  What the setup driver's question handlers stand on, kept with the shared
  user-interface routines: the two SMM requests (a platform query and the
  write of factory data) in buffers of the SMM communication region, message
  and text-input dialogs built from the setup strings, and the
  "SmcInProgress" flag. GetDialogService also serves other drivers.

  A setup string is the string of that id in the package list registered
  under gSetupStringsPackageListGuid, in the platform language, else "en-US".
  Boot services only, on the boot processor, at TPL_APPLICATION or
  TPL_CALLBACK.
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Guid/SetupSmmComm.h>
#include <Protocol/DialogService.h>
#include <Protocol/SmmCommunication.h>

// ---- SMM requests ----

/// Sends PLATFORM_QUERY_MESSAGE with Query (in: Function, Value 0; out: the
/// answer in Value). TRUE when an answer came back; FALSE when no region
/// buffer or no communication service could be had (Query unchanged).
BOOLEAN EFIAPI SendPlatformQuery(IN OUT PLATFORM_QUERY_MESSAGE *Query);

/// Sends FACTORY_DATA_WRITE_MESSAGE for Request (its string copied into the
/// region) and returns the handler's Status, also stored in the request; the
/// allocation's error when the message buffer could not be taken. A handler
/// that does not answer leaves EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI SendFactoryDataWrite(IN OUT FACTORY_DATA_REQUEST *Request);

/// EFI_SMM_COMMUNICATION_PROTOCOL, located once and kept.
EFI_STATUS EFIAPI GetSmmCommunication(OUT EFI_SMM_COMMUNICATION_PROTOCOL **Communication);

/// Takes the first free descriptor (1 .. NumberOfEntries - 1) of the region
/// table that holds Size bytes, marks it used and returns its zeroed start.
/// EFI_INVALID_PARAMETER for Size 0 or a NULL Buffer; EFI_OUT_OF_RESOURCES
/// without a table or a fitting descriptor.
EFI_STATUS EFIAPI AllocateCommRegionBuffer(OUT VOID **Buffer, IN UINTN Size);

/// Communicates Buffer (its size in *Size), then marks every descriptor free
/// again. EFI_INVALID_PARAMETER for a NULL Size; else the status of finding
/// the communication service (the call's own status is not examined).
EFI_STATUS EFIAPI CommunicateAndReleaseRegion(IN VOID *Buffer, IN UINTN *Size);

// ---- dialogs ----

/// DIALOG_SERVICE_PROTOCOL, located once and kept; EFI_NOT_FOUND while absent.
EFI_STATUS EFIAPI GetDialogService(OUT DIALOG_SERVICE_PROTOCOL **Service);

/// The setup string Id (pool, caller frees), NULL when missing. Language NULL
/// is the platform language, else "en-US"; WithoutFallback takes the
/// platform language, else the package's first language.
CHAR16 *EFIAPI GetSetupString(IN EFI_STRING_ID Id);
CHAR16 *EFIAPI GetSetupStringNoFallback(IN EFI_STRING_ID Id);

#define SETUP_MESSAGE_MAX_LINES 10

/// Stores the setup string Id at Lines[*Count] and counts it.
/// EFI_INVALID_PARAMETER for a NULL argument; EFI_OUT_OF_RESOURCES when
/// *Count is already 10; EFI_NOT_FOUND (slot cleared) without the string.
EFI_STATUS EFIAPI AddSetupStringLine(IN OUT CHAR16 **Lines, IN OUT UINTN *Count, IN EFI_STRING_ID Id);

/// Items[0] := a pool item with the setup string Id and Value; at most one item.
EFI_STATUS EFIAPI AddButtonItem(IN OUT DIALOG_ITEM **Items, IN OUT UINTN *Count, IN EFI_STRING_ID Id,
                                IN UINT64 Value);

/// A message box of LineCount setup strings (the UINTN string ids that
/// follow) with one button, through DIALOG_SERVICE_PROTOCOL.Choose.
/// EFI_INVALID_PARAMETER for a line count of 0; EFI_NOT_FOUND (nothing
/// shown) when a string is missing; else the dialog's status.
EFI_STATUS EFIAPI ShowSetupMessage(IN EFI_STRING_ID TitleId, IN BOOLEAN ShowCountdown, IN UINT8 TimeoutSeconds,
                                   IN EFI_STRING_ID ButtonId, IN UINTN LineCount, ...);

/// Lets the user edit Field (MaxChars CHAR16, terminated or full) with
/// InputText: the current value shown under Title (long values over several
/// lines), a single space clearing the field, an empty answer keeping it.
/// ShowClearNote adds the grey note that says so. EFI_BAD_BUFFER_SIZE for a
/// NULL Title, EFI_INVALID_PARAMETER for a NULL Field or MaxChars below 2;
/// else the dialog's status.
EFI_STATUS EFIAPI EditTextField(IN OUT CHAR16 *Field, IN UINT16 MaxChars, IN CONST CHAR16 *Title,
                                IN BOOLEAN ShowClearNote);

// ---- flags ----

/// "SmcInProgress" (1 byte): *Value := the byte, 0 when the variable is
/// missing; other read errors leave *Value and are returned.
EFI_STATUS EFIAPI ReadSmcInProgress(OUT UINT8 *Value);

// Setup-string ids the routines above use (the setup string package's ids).
#define SETUP_STR_CURRENT_SETTING 0x0310
#define SETUP_STR_CLEAR_NOTE 0x0311
