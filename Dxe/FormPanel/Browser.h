/** @file
  FormPanelDxe: the setup browser's driver state (variable stores, the
  browser tick and key hold-off, the takeover of the platform's form
  browser), pointer input with the pointer mode and the firmware-UI flag,
  and the routines the dialog service shares with the browser.
**/
#pragma once
#include "FormPanel.h"

#include <Library/SynchronizationLib.h>

#include <Protocol/DialogService.h>
#include <Protocol/MultiListDialog.h>
#include <Protocol/PointerMode.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupExitPrompt.h>

// ---------------------------------------------------------------------------
// Variable stores the browser keeps a buffer of (one per distinct store).
// ---------------------------------------------------------------------------
#define VARSTORE_LIST_SIGNATURE SIGNATURE_32('V', 'L', 'S', 'T')
#define VARSTORE_ID_LINK_SIGNATURE SIGNATURE_32('F', 'V', 'I', 'D')

typedef struct {
  UINT32 Signature;  // "VLST"
  LIST_ENTRY Link;
  EFI_GUID Guid;
  CHAR16 *Name;
  UINTN Size;
  UINT8 *Buffer;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess;  // of the form set that declared it first
  CHAR16 *ConfigRequest;                         // "<ConfigHdr>&OFFSET=0&WIDTH=<Size>"
  CHAR16 *ConfigHdr;
  LIST_ENTRY VarStoreIds;  // VARSTORE_ID_LINK records
} VARSTORE_LIST_ENTRY;
#if defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(VARSTORE_LIST_ENTRY) == 104, "VARSTORE_LIST_ENTRY is 104 bytes");
#endif

typedef struct {
  UINT32 Signature;  // "FVID"
  LIST_ENTRY Link;
  UINT16 FormSetClass;
  UINT16 VarStoreId;
} VARSTORE_ID_LINK;

#define VARSTORE_FROM_LINK(L) BASE_CR(L, VARSTORE_LIST_ENTRY, Link)

extern LIST_ENTRY mVarStoreList;  // empty until the first Initialize

// ---------------------------------------------------------------------------
// The setup browser (driver entry, setup run, exit prompts, saving).
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI SetupBrowserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SetupBrowserInitialize(BOOLEAN Full);
EFI_STATUS EFIAPI SetupBrowserRun(VOID);
EFI_STATUS EFIAPI RestoreFormBrowser(VOID);
EFI_STATUS TakeOverFormBrowser(BOOLEAN Own);
EFI_STATUS EFIAPI SendForm(CONST EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                           EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
EFI_STATUS EFIAPI BrowserCallback(CONST EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData, CONST EFI_GUID *VariableGuid,
                                  CONST CHAR16 *VariableName);
BOOLEAN EFIAPI ConfirmSaveAndExit(VOID);
BOOLEAN EFIAPI ConfirmExitWithChoice(VOID);
VOID SaveAllStorages(VOID);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);
/// Installs Guid with a NULL interface on a new handle and uninstalls it at once.
VOID SignalNamedEvent(EFI_GUID *Guid);
/// <ConfigResp> into Buffer through the routing protocol.
EFI_STATUS ConfigToBlockHelper(UINT8 *Buffer, UINTN Size, CONST CHAR16 *ConfigResp);

// The form sets of the HII database, read once at the full start, and the
// interactive part of setup.
EFI_STATUS LoadAllFormsets(VOID);
VOID BrowserMainLoop(VOID);

extern SETUP_BROWSER_PROTOCOL mSetupBrowserProtocol;
extern BOOLEAN mReadyToBoot;
extern BOOLEAN mFormBrowserOwned;
extern BOOLEAN mFullyInitialized;

// ---------------------------------------------------------------------------
// The 66 ms tick: it only counts the key hold-off after pointer input down.
// ---------------------------------------------------------------------------
#define BROWSER_TICK_PERIOD 663333u  // 100 ns units
#define BROWSER_HOLDOFF_TICKS 3u
extern volatile UINT8 BrowserInputHoldoff;
extern EFI_EVENT mBrowserTickEvent;
VOID StartBrowserTick(VOID);
VOID EFIAPI BrowserTickNotify(EFI_EVENT Event, VOID *Context);
/// Closes the tick's event (if any).
VOID StopBrowserTick(VOID);

// ---------------------------------------------------------------------------
// Pointer input, the pointer mode and the firmware-UI flag.
// ---------------------------------------------------------------------------
extern BOOLEAN mPointerActive;  // set by the first wait loop that starts pointer handling
extern SPIN_LOCK mPointerLock;  // 1 free, 2 taken
/// Frees the pointer lock and sets the pointer-active flag (the wait loops
/// that start pointer handling).
VOID StartPointerHandling(VOID);
EFI_STATUS PollPointer(POINTER_EVENT *Event, BLT_IMAGE *Screen);
VOID PollMouse(VOID);
VOID PollTouch(VOID);
VOID PrimeTouchDevices(VOID);
EFI_STATUS MovePointerCursor(POINTER_EVENT *Event, BLT_IMAGE *Screen);
EFI_STATUS MapTouchPosition(POINTER_EVENT *Event, BLT_IMAGE *Screen);
EFI_STATUS DrawPointerCursor(POINTER_EVENT *Event, BLT_IMAGE *Screen);
VOID ReleasePointerState(VOID);
EFI_STATUS EFIAPI PointerGetMode(UINT32 *Mode);
EFI_STATUS EFIAPI PointerSetMode(UINT32 *Mode);
VOID SaveAndSetFirmwareUiActive(VOID);
VOID RestoreFirmwareUiActive(VOID);
extern POINTER_MODE_PROTOCOL mPointerModeProtocol;
extern BOOLEAN mPointerInputEnabled;

// ---------------------------------------------------------------------------
// The dialog service.
// ---------------------------------------------------------------------------
extern DIALOG_SERVICE_PROTOCOL mDialogServiceProtocol;
extern MULTI_LIST_DIALOG_PROTOCOL mMultiListDialogProtocol;

EFI_STATUS EFIAPI ShowMessage(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress);
EFI_STATUS EFIAPI ShowMessageAndWait(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, VOID *Ignored,
                                     DIALOG_LINE **TrailerLines);
EFI_STATUS EFIAPI ChooseWithTimeout(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                    BOOLEAN Vertical, UINT16 DefaultIndex, UINT64 *Selected, BOOLEAN ShowCountdown,
                                    UINT8 TimeoutSeconds);
EFI_STATUS EFIAPI Choose(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                         BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                         BOOLEAN ShowCountdown, UINT8 TimeoutSeconds);
EFI_STATUS EFIAPI ChooseWithHotkeys(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                    UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex,
                                    UINT64 *Selected, BOOLEAN ShowCountdown, UINT8 TimeoutSeconds);
EFI_STATUS EFIAPI ChooseEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                           UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                           BOOLEAN ShowCountdown, UINT8 TimeoutSeconds, BOOLEAN BackButton);
EFI_STATUS EFIAPI ShowColumns(CHAR16 *Title, DIALOG_LINE **Lines, DIALOG_LINE **LeftColumn,
                              DIALOG_LINE **RightColumn, DIALOG_LINE **TrailerLines, UINT32 LinesAlign,
                              UINT32 TrailerAlign, UINT16 ColumnGap);
EFI_STATUS EFIAPI ShowListDialog(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                 DIALOG_LINE **TrailerLines, UINT16 *Index, UINT64 *Value, BOOLEAN ShowCursor);
EFI_STATUS DrawMessage(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress,
                       CHAR16 *TypedText, UINT16 TypedLength);
VOID EFIAPI CountdownTick(EFI_EVENT Event, VOID *Context);

// A record of text rows (the 80x25 front end's rows of a form or a dialog).
typedef struct {
  CHAR16 *Rows;
  UINT32 Count;
} TEXT_ROWS_RECORD;
TEXT_ROWS_RECORD *GetFormTextRows(VOID);

// The text input's hidden-character count (asterisks shown on the message
// core's input row); 0 outside a masked text input.
extern UINT16 mHiddenCharacterCount;

// Countdown state: one dialog at a time.
extern volatile UINT8 mCountdownSeconds;
extern BOOLEAN mCountdownActive;
extern EFI_EVENT mCountdownEvent;

// The opening steps of the dialogs, recorded in the order they ran (a test
// reads which steps a member ran): 'U' UI flag, 'K' key drain, 'I' light
// Initialize, 'F' full Initialize, 'S' InitScreen, 'T' TPL to application,
// 'C' countdown timer, 'A' alert, 'B' USB connect.
#define DIALOG_STEP_RECORD_SIZE 16
extern CHAR8 mDialogSteps[DIALOG_STEP_RECORD_SIZE + 1];
VOID ClearDialogSteps(VOID);
