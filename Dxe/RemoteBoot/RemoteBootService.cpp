/** @file
  The remote-management boot service: the driver's entry, REMOTE_BOOT_PROTOCOL,
  the ASF watchdog messages, the F4/F6 hotkeys and Startup Menu entries, and
  the USB admission of the storage-redirection device.
**/
#include "RemoteBoot.h"

#include <Guid/AmtHobs.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/EventGroup.h>
#include <Guid/MeBootStateHob.h>
#include <Guid/RemoteBootVariables.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/ChipsetSmmLib.h>
#include <Library/HiiLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSupportLib.h>
#include <PcdTokens.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/PciIo.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Protocol/RemoteBootSignals.h>
#include <Protocol/UsbDeviceFilter.h>
#include <Register/HeciRegs.h>

#include <RemoteBootStrings.h>

// Connects the management engine's remote requests with the boot flow. The entry point fetches the
// state protocol and the boot-options record, publishes mRemoteBootProtocol, then adds the menu
// entries, the USB admission callback and the watchdog stop. EnsureRemoteState caches what it
// finds in mAmtState and mAsfRecord, and the first record triggers the secure-boot switch, which
// can reset the machine. Hotkeys and menu entries end as bits in the flags word of the control
// entry, with the setup bit set only after the password gate agrees.
#define GUID_BYTES(D1, D2, D3, B0, B1, B2, B3, B4, B5, B6, B7)                                           \
  UINT8(D1), UINT8((D1) >> 8), UINT8((D1) >> 16), UINT8((D1) >> 24), UINT8(D2), UINT8((D2) >> 8), UINT8(D3), \
      UINT8((D3) >> 8), B0, B1, B2, B3, B4, B5, B6, B7

// PciRoot(0x0)/Pci(0x16,0x3)/Uart(115200,8,N,1)/VenMsg(terminal type), end.
#define SOL_PATH(TERMINAL_GUID)                                                                       \
  {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,                            \
   0x01, 0x01, 0x06, 0x00, 0x03, 0x16,                                                               \
   0x03, 0x0E, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,   \
   0x08, 0x01, 0x01,                                                                                 \
   0x03, 0x0A, 0x14, 0x00, TERMINAL_GUID,                                                            \
   0x7F, 0xFF, 0x04, 0x00}

CONST UINT8 mSolVt100PlusPath[] =
    SOL_PATH(GUID_BYTES(0x7BAEC70B, 0x57E0, 0x4C76, 0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43));
CONST UINT8 mSolPcAnsiPath[] =
    SOL_PATH(GUID_BYTES(0xE0C14753, 0xF9BE, 0x11D2, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D));
// The nodes add up to 12 + 6 + 19 + 20 + 4 = 61 bytes, and the header publishes that size because
// the arrays are declared there without one.
static_assert(sizeof(mSolVt100PlusPath) == SOL_CONSOLE_PATH_SIZE && sizeof(mSolPcAnsiPath) == SOL_CONSOLE_PATH_SIZE,
              "SOL console paths");

namespace {

// Stays NULL until the protocol appears; AskAmtState answers FALSE in the meantime.
AMT_STATE_PROTOCOL *mAmtState;
// Borrowed from the boot-options protocol and not freed here. Once set it is kept for the rest of
// the boot.
ASF_BOOT_OPTIONS_RECORD *mAsfRecord;
// Until the entry point has read the HOB, this value makes IsMeNormalMode answer FALSE.
UINT32 mAmtMode = ME_BOOT_STATE_MODE_NOT_AVAILABLE;
// Set from the factory flags in the entry point; it governs the F4 key and its Startup Menu entry.
BOOLEAN mF4Offered = TRUE;
BOOLEAN mMebxRead;
UINT8 mMebx[ME_BIOS_EXTENSION_SETUP_SIZE];
// Either flag, once set, makes HandleHotkey turn down further keys, so only the first accepted
// choice counts.
BOOLEAN mF6Taken;
BOOLEAN mF4Taken;
// Non-NULL while a password request is waiting for the prompt, which keeps a second event from
// being made.
EFI_EVENT mPromptReadyEvent;
VOID *mPromptReadyRegistration;

// ---- the outside table and variables ----------------------------------------------------

UINT32 ControlFlags(UINT8 *Entry) { return ReadUnaligned32((UINT32 *)(Entry + REMOTE_BOOT_CONTROL_FLAGS)); }
// Clears before it sets, so a bit named in both masks ends up set. The write goes straight into
// the shared table, and without a control entry the request is dropped.
VOID UpdateControlFlags(UINT32 Clear, UINT32 Set) {
  UINT8 *Entry = FindRemoteBootControlEntry();
  if (Entry == NULL) return;
  WriteUnaligned32((UINT32 *)(Entry + REMOTE_BOOT_CONTROL_FLAGS), (ControlFlags(Entry) & ~Clear) | Set);
}

// Only with the control entry, and once per boot once read.
VOID ReadMeBiosExtensionSetup() {
  if (mMebxRead || FindRemoteBootControlEntry() == NULL) return;
  UINTN Size = sizeof(mMebx);
  // A variable of another size is not accepted. mMebx may hold part of it by then, so its bytes
  // count only while mMebxRead is TRUE; a failed read is tried again on the next call.
  if (gRT->GetVariable((CHAR16 *)ME_BIOS_EXTENSION_SETUP_NAME, &gMeBiosExtensionSetupVariableGuid, NULL, &Size,
                       mMebx) == EFI_SUCCESS &&
      Size == sizeof(mMebx)) {
    mMebxRead = TRUE;
  }
}

// The engine's setup extension refuses SOL when it was read and its bit is clear.
BOOLEAN SolRefusedBySetupExtension() {
  ReadMeBiosExtensionSetup();
  return mMebxRead && (mMebx[ME_BIOS_EXTENSION_SOL] & BIT0) == 0;
}

BOOLEAN IsSolRequested() {
  BOOLEAN Requested = AskAmtState(&AMT_STATE_PROTOCOL::IsSolRequested);
  return Requested && !SolRefusedBySetupExtension();
}

CONST UINT8 *AmtPolicy() {
  VOID *Hob = GetFirstGuidHob(&gAmtPolicyHobGuid);
  // The size is checked here once, because callers read the flags and timeouts by offset without a
  // check of their own.
  if (Hob == NULL || GET_GUID_HOB_DATA_SIZE(Hob) < AMT_POLICY_MIN_DATA_SIZE) return NULL;
  return (CONST UINT8 *)GET_GUID_HOB_DATA(Hob);
}

ME_HOST_INTERFACE_PROTOCOL *MeHostInterface() {
  ME_HOST_INTERFACE_PROTOCOL *Heci = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gMeHostInterfaceProtocolGuid, NULL, (VOID **)&Heci))) return NULL;
  return Heci;
}

UINT32 MeMode(ME_HOST_INTERFACE_PROTOCOL *Heci) {
  // If the interface has no GetMeMode, this starting value stands and the engine does not pass for
  // normal.
  UINT32 Mode = ME_MODE_TEMP_DISABLED;
  if (Heci->GetMeMode != NULL) Heci->GetMeMode(&Mode);
  return Mode;
}

BOOLEAN IsMeNormalMode() {
  ME_HOST_INTERFACE_PROTOCOL *Heci = MeHostInterface();
  // Two sources must agree: the boot-state HOB must have given a mode, and the engine must report
  // normal mode now.
  if (Heci == NULL || mAmtMode == ME_BOOT_STATE_MODE_NOT_AVAILABLE) return FALSE;
  return MeMode(Heci) == ME_MODE_NORMAL;
}

// The engine takes an ASF message: normal mode and no status bits beyond the ignored ones.
ME_HOST_INTERFACE_PROTOCOL *MeReadyForAsf() {
  ME_HOST_INTERFACE_PROTOCOL *Heci = MeHostInterface();
  if (Heci == NULL || MeMode(Heci) != ME_MODE_NORMAL) return NULL;
  // A missing GetMeStatus leaves zero, which passes; a missing GetMeMode, by contrast, fails the
  // mode test above.
  UINT32 Status = 0;
  if (Heci->GetMeStatus != NULL) Heci->GetMeStatus(&Status);
  if ((Status & ~ME_STATUS_IGNORED_BITS) != 0) return NULL;
  // Checked here so that callers can use SendMessage on any non-NULL result.
  return Heci->SendMessage != NULL ? Heci : NULL;
}

// Needs three agreeing bits: one in the control entry's flags, and both the allowed and the
// enabled bit in the policy. A missing table or policy counts as disabled.
BOOLEAN IsAsfWatchdogEnabled() {
  CONST UINT8 *Policy = AmtPolicy();
  UINT8 *Entry = FindRemoteBootControlEntry();
  if (Policy == NULL || Entry == NULL) return FALSE;
  if ((ControlFlags(Entry) & REMOTE_BOOT_CONTROL_ASF_WATCHDOG) == 0) return FALSE;
  if ((Policy[AMT_POLICY_FLAGS] & AMT_POLICY_WATCHDOG_ALLOWED) == 0) return FALSE;
  return (Policy[AMT_POLICY_FLAGS] & AMT_POLICY_WATCHDOG) != 0;
}

VOID StartAsfWatchdog(BOOLEAN OsWatchdog) {
  if (!IsAsfWatchdogEnabled()) return;
  CONST UINT8 *Policy = AmtPolicy();
  UINT16 Timeout = ReadUnaligned16(
      (CONST UINT16 *)(Policy + (OsWatchdog ? AMT_POLICY_OS_WATCHDOG_TIMEOUT : AMT_POLICY_BIOS_WATCHDOG_TIMEOUT)));
  // Zero means no timeout is configured, so no watchdog is started.
  if (Timeout == 0) return;
  ME_HOST_INTERFACE_PROTOCOL *Heci = MeReadyForAsf();
  if (Heci == NULL) return;
  UINT32 Message[ASF_START_WATCHDOG_MESSAGE_SIZE / sizeof(UINT32)];
  // The timeout goes in low byte first: 300 is 0x012C and becomes 0x2C, 0x01. Its source and data
  // bytes must come from the same OS or BIOS choice as the timeout.
  UINT8 Bytes[ASF_START_WATCHDOG_MESSAGE_SIZE] = {
      0x02, 0x12, 0x13, 0x10, UINT8(Timeout), UINT8(Timeout >> 8), 0x23, 0x6F, 0x00,
      UINT8(OsWatchdog ? ASF_WATCHDOG_SOURCE_OS : ASF_WATCHDOG_SOURCE_BIOS), 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x40,
      UINT8(OsWatchdog ? ASF_WATCHDOG_DATA_OS : ASF_WATCHDOG_DATA_BIOS), 0x00, 0x00, 0x00};
  // The message is laid out as bytes and then copied into words, which gives SendMessage a buffer
  // with UINT32 alignment.
  CopyMem(Message, Bytes, sizeof(Bytes));
  Heci->SendMessage(ME_HECI_DEVICE, Message, sizeof(Bytes), ME_HOST_ADDRESS_BIOS, ME_ADDRESS_ASF);
}

VOID StopAsfWatchdog() {
  if (!IsAsfWatchdogEnabled()) return;
  ME_HOST_INTERFACE_PROTOCOL *Heci = MeReadyForAsf();
  if (Heci == NULL) return;
  UINT32 Message = 0;
  CONST UINT8 Bytes[ASF_STOP_WATCHDOG_MESSAGE_SIZE] = {0x02, 0x02, 0x14, 0x10};
  CopyMem(&Message, Bytes, sizeof(Bytes));
  Heci->SendMessage(ME_HECI_DEVICE, &Message, sizeof(Bytes), ME_HOST_ADDRESS_BIOS, ME_ADDRESS_ASF);
}

// ---- the management-engine setup authorisation ------------------------------------------

VOID AuthorizeMeSetup() {
  // Let the notifications that are due run first (the prompt may have just appeared).
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  // RestoreTPL runs pending notifications above the level it drops to. Going up to the high level
  // first allows a drop to application level from whatever level the caller had, and the next line
  // returns to that level.
  gBS->RestoreTPL(TPL_APPLICATION);
  gBS->RaiseTPL(Old);
  ADMIN_PASSWORD_GATE_PROTOCOL *Gate = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gAdminPasswordGateProtocolGuid, NULL, (VOID **)&Gate)) || Gate == NULL ||
      Gate->PromptAdminPassword == NULL) {
    return;
  }
  // Any other result leaves the setup bit as the caller left it, and both callers' paths have
  // cleared it beforehand.
  if (Gate->PromptAdminPassword() == EFI_SUCCESS) UpdateControlFlags(0, REMOTE_BOOT_CONTROL_ME_SETUP);
}

VOID EFIAPI OnPromptReady(EFI_EVENT Event, VOID *) {
  VOID *Marker = NULL;
  // The event can be signalled without the protocol being there, so its presence is checked and
  // the event stays armed if it is missing.
  if (EFI_ERROR(gBS->LocateProtocol(&gPreBootPromptReadyProtocolGuid, NULL, &Marker))) return;
  // Closed before the password prompt so that it cannot fire again, and the variable is cleared so
  // that a later request can wait anew.
  gBS->CloseEvent(Event);
  mPromptReadyEvent = NULL;
  AuthorizeMeSetup();
}

VOID WhenPromptReady() {
  VOID *Marker = NULL;
  // A protocol notification reports new installs, so a prompt that is already there has to be
  // found by looking for it.
  if (!EFI_ERROR(gBS->LocateProtocol(&gPreBootPromptReadyProtocolGuid, NULL, &Marker))) {
    AuthorizeMeSetup();
    return;
  }
  if (mPromptReadyEvent != NULL) return;  // already waiting
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPromptReady, NULL, &mPromptReadyEvent))) return;
  gBS->RegisterProtocolNotify(&gPreBootPromptReadyProtocolGuid, mPromptReadyEvent, &mPromptReadyRegistration);
}

// ---- hotkeys ----------------------------------------------------------------------------

BOOLEAN HotkeyPreconditions() {
  // Comes first because the answers below depend on mAmtState. The same test guards both the
  // prompt text and the key handler, so keys are refused whenever the prompt is withheld.
  EnsureRemoteState();
  ReadMeBiosExtensionSetup();
  if (IsSolRequested()) return FALSE;
  if (AskAmtState(&AMT_STATE_PROTOCOL::IsRemoteSessionPending)) return FALSE;
  CONST UINT8 *Policy = AmtPolicy();
  if (Policy == NULL || (Policy[AMT_POLICY_FLAGS] & AMT_POLICY_REMOTE_FEATURES) == 0) return FALSE;
  return IsMeNormalMode();
}

EFI_STATUS EFIAPI GetHotkeyPrompt(UINTN *Index, CHAR16 **Text) {
  if (Index == NULL || Text == NULL) return EFI_INVALID_PARAMETER;
  *Text = NULL;
  // Index works as an enumeration cursor: 0 yields the one text and becomes 1, and the next call
  // ends with EFI_NOT_FOUND. The text is a literal, so the caller must not free it.
  if (!HotkeyPreconditions() || *Index != 0) return EFI_NOT_FOUND;
  UINT8 *Entry = FindRemoteBootControlEntry();
  // The F4 line appears only when the setup extension was read and asks for it and the control
  // entry does not hide it. In other cases the text names F6 alone.
  BOOLEAN WithCira = Entry != NULL && mMebxRead && (ControlFlags(Entry) & REMOTE_BOOT_CONTROL_HIDE_CIRA_PROMPT) == 0 &&
                     mMebx[ME_BIOS_EXTENSION_CIRA_PROMPT] == 1;
  *Text = WithCira ? (CHAR16 *)u"\n\nPress [F4] to initiate CIRA.\n\rPress [F6] to enter the MEBx Setup Menu."
                   : (CHAR16 *)u"\n\nPress [F6] to enter the MEBx Setup Menu.";
  (*Index)++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleHotkey(EFI_KEY_DATA *Key) {
  if (Key == NULL || mF6Taken || mF4Taken || !HotkeyPreconditions()) return EFI_NOT_FOUND;
  if (Key->Key.ScanCode == REMOTE_BOOT_SCAN_F6) {
    // Both requests are withdrawn first. The setup bit comes back only through AuthorizeMeSetup,
    // at once or when the prompt appears, so a refused password leaves neither set.
    UpdateControlFlags(REMOTE_BOOT_CONTROL_ME_SETUP | REMOTE_BOOT_CONTROL_CIRA, 0);
    WhenPromptReady();
    mF6Taken = TRUE;
    return EFI_SUCCESS;
  }
  if (Key->Key.ScanCode == REMOTE_BOOT_SCAN_F4 && mF4Offered) {
    mF4Taken = TRUE;
    // Setting one request clears the other, so the flags do not ask for both. This path needs no
    // password.
    UpdateControlFlags(REMOTE_BOOT_CONTROL_ME_SETUP, REMOTE_BOOT_CONTROL_CIRA);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

VOID HotkeyEntry(EFI_KEY_DATA *Entry, UINT16 ScanCode) {
  Entry->Key.ScanCode = ScanCode;
  Entry->Key.UnicodeChar = 0;
  // Valid with no shift bits added, so the entry describes the key pressed without Shift, Ctrl or
  // Alt.
  Entry->KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
  Entry->KeyState.KeyToggleState = 0;
}

EFI_STATUS EFIAPI GetHotkeyList(UINTN *Count, EFI_KEY_DATA **List) {
  if (Count == NULL || List == NULL) return EFI_INVALID_PARAMETER;
  ReadMeBiosExtensionSetup();
  *Count = 0;
  *List = NULL;
  if (!IsMeNormalMode()) return EFI_NOT_FOUND;
  // Each successful call makes a new array and keeps no pointer to it, so it is the caller's to
  // free.
  EFI_KEY_DATA *Keys = (EFI_KEY_DATA *)AllocateZeroPool(REMOTE_BOOT_HOTKEY_COUNT * sizeof(EFI_KEY_DATA));
  if (Keys == NULL) return EFI_OUT_OF_RESOURCES;
  // F6 keeps slot 1 in either case. When F4 is not offered, slot 0 stays zeroed and the count is
  // still two.
  if (mF4Offered) HotkeyEntry(&Keys[0], REMOTE_BOOT_SCAN_F4);
  HotkeyEntry(&Keys[1], REMOTE_BOOT_SCAN_F6);
  *Count = REMOTE_BOOT_HOTKEY_COUNT;
  *List = Keys;
  return EFI_SUCCESS;
}

// ---- the protocol's members -------------------------------------------------------------

EFI_STATUS EFIAPI RemoteBootInitialize(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EnsureRemoteState();
  return EFI_SUCCESS;
}

// InOut serves both ways: the SOL device query reads a handle from it, while the other two write a
// path pointer or the boot options into it. FALSE means an unknown type, no data or, for the
// device query, no match.
BOOLEAN EFIAPI RemoteBootQuery(UINTN Type, UINT64 *InOut) {
  if (InOut == NULL) return FALSE;
  switch (Type) {
    case REMOTE_BOOT_QUERY_SOL_DEVICE_PATH: {
      UINT8 Options[ME_OPTIONS_SIZE];
      UINTN Size = sizeof(Options);
      // Any failure to read the option at its exact size falls back to the PC-ANSI path.
      BOOLEAN Vt100Plus = gRT->GetVariable((CHAR16 *)ME_OPTIONS_NAME, &gSetupOptionsVariableGuid, NULL, &Size,
                                           Options) == EFI_SUCCESS &&
                          Size == sizeof(Options) && Options[ME_OPTIONS_SOL_TERMINAL] != 0;
      *InOut = (UINT64)(UINTN)(Vt100Plus ? mSolVt100PlusPath : mSolPcAnsiPath);
      return TRUE;
    }
    case REMOTE_BOOT_QUERY_BOOT_OPTIONS:
      EnsureRemoteState();
      if (mAsfRecord == NULL) return FALSE;
      *InOut = mAsfRecord->BootOptions;
      return TRUE;
    case REMOTE_BOOT_QUERY_IS_SOL_DEVICE: {
      EFI_PCI_IO_PROTOCOL *PciIo = NULL;
      if (EFI_ERROR(gBS->HandleProtocol((EFI_HANDLE)(UINTN)*InOut, &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) ||
          PciIo == NULL) {
        return FALSE;
      }
      UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
      if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) return FALSE;
      // GetLocation fills in all four numbers, but only device and function decide.
      return Device == HeciRegs::kDevice && Function == HeciRegs::kSolFunction;
    }
    default:
      return FALSE;
  }
}

// TRUE says that the action type is known, not that it had an effect: the watchdog calls may
// return early without sending anything.
BOOLEAN EFIAPI RemoteBootAction(UINTN Type) {
  switch (Type) {
    case REMOTE_BOOT_ACTION_START_BIOS_WATCHDOG:
      StartAsfWatchdog(FALSE);
      return TRUE;
    case REMOTE_BOOT_ACTION_START_OS_WATCHDOG:
      StartAsfWatchdog(TRUE);
      return TRUE;
    case REMOTE_BOOT_ACTION_STOP_WATCHDOG:
      StopAsfWatchdog();
      return TRUE;
    case REMOTE_BOOT_ACTION_MARK_SOL_ACTIVE: {
      EFI_HANDLE Handle = NULL;
      // The protocol has no interface; its presence alone is the signal. The NULL handle makes the
      // firmware create a new one for it.
      gBS->InstallProtocolInterface(&Handle, &gSolConsoleActiveProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Does not fetch the record itself, so the answer is FALSE until EnsureRemoteState has obtained
// one.
BOOLEAN EFIAPI HasAsfBootOptions() { return mAsfRecord != NULL && mAsfRecord->SubCommand == ASF_BOOT_OPTIONS_PRESENT; }

// Turns a state query into a function without parameters, as the protocol's slots need. The member
// is a template argument, so each slot gets its own function without a wrapper written by hand.
template <AMT_STATE_QUERY AMT_STATE_PROTOCOL::*Member>
BOOLEAN EFIAPI StateMember() {
  EnsureRemoteState();
  return AskAmtState(Member);
}

BOOLEAN EFIAPI IsSerialOverLanEnabled() {
  EnsureRemoteState();
  return IsSolRequested();
}

EFI_STATUS EFIAPI BootRemoteRequestedDevice() {
  EnsureRemoteState();
  if (mAmtState == NULL || mAsfRecord == NULL) return EFI_NOT_FOUND;
  return AmtBootForcedDevice();
}

// ---- the Startup Menu entries -----------------------------------------------------------

VOID InstallStartupEntry(EFI_GUID *Protocol, UINT16 StringId, STARTUP_MENU_ENTRY_INVOKE Invoke) {
  STARTUP_MENU_ENTRY_PROTOCOL *Entry = (STARTUP_MENU_ENTRY_PROTOCOL *)AllocateZeroPool(sizeof(*Entry));
  if (Entry == NULL) return;
  Entry->StringId = StringId;
  Entry->PackageList = &gRemoteBootHiiGuid;
  Entry->Invoke = Invoke;
  Entry->ExitMenu = TRUE;
  EFI_HANDLE Handle = NULL;
  // After a successful install the protocol database refers to Entry, so it must stay allocated;
  // it is freed only when the install fails.
  if (EFI_ERROR(gBS->InstallProtocolInterface(&Handle, Protocol, EFI_NATIVE_INTERFACE, Entry))) FreePool(Entry);
}

// Closes its own event at the first signal, so it runs once.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *) { gBS->CloseEvent(Event); }
// Goes through the common action, so the stop message passes the same policy and engine checks.
// The event stays open for later signals.
VOID EFIAPI OnStopAsfWatchdog(EFI_EVENT, VOID *) { RemoteBootAction(REMOTE_BOOT_ACTION_STOP_WATCHDOG); }

}  // namespace

// The initialisers are matched by position, so their order must follow the members of
// REMOTE_BOOT_PROTOCOL. Several slots have the same function type, and the compiler would not
// notice if they were swapped.
REMOTE_BOOT_PROTOCOL mRemoteBootProtocol = {
    RemoteBootInitialize,
    RemoteBootQuery,
    RemoteBootAction,
    HasAsfBootOptions,
    StateMember<&AMT_STATE_PROTOCOL::IsStorageRedirectionActive>,
    StateMember<&AMT_STATE_PROTOCOL::IsSetupEntryRequested>,
    StateMember<&AMT_STATE_PROTOCOL::IsPauseBootRequested>,
    StateMember<&AMT_STATE_PROTOCOL::IsRemoteSessionPending>,
    StateMember<&AMT_STATE_PROTOCOL::GetRemoteStateFlag>,
    StateMember<&AMT_STATE_PROTOCOL::IsKeyboardLocked>,
    IsSerialOverLanEnabled,
    BootRemoteRequestedDevice,
    GetHotkeyPrompt,
    HandleHotkey,
    GetHotkeyList,
};

BOOLEAN AskAmtState(AMT_STATE_QUERY AMT_STATE_PROTOCOL::*Member) {
  // The query's status is not examined; FALSE stands unless the member writes another answer.
  BOOLEAN Answer = FALSE;
  if (mAmtState != NULL && mAmtState->*Member != NULL) (mAmtState->*Member)(mAmtState, &Answer);
  return Answer;
}

BOOLEAN IsStorageRedirectionActive() { return AskAmtState(&AMT_STATE_PROTOCOL::IsStorageRedirectionActive); }

ASF_BOOT_OPTIONS_RECORD *RemoteBootAsfRecord() { return mAsfRecord; }
AMT_STATE_PROTOCOL *RemoteBootAmtState() { return mAmtState; }

VOID EnsureRemoteState() {
  // Tried again on every call until it succeeds, so a state protocol installed late is still
  // picked up.
  if (mAmtState == NULL) gBS->LocateProtocol(&gAmtStateProtocolGuid, NULL, (VOID **)&mAmtState);
  if (mAsfRecord != NULL) return;
  ASF_BOOT_OPTIONS_PROTOCOL *Asf = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gAsfBootOptionsProtocolGuid, NULL, (VOID **)&Asf)) || Asf == NULL ||
      Asf->GetBootOptions == NULL) {
    return;
  }
  ASF_BOOT_OPTIONS_RECORD *Record = NULL;
  if (EFI_ERROR(Asf->GetBootOptions(Asf, &Record)) || Record == NULL) return;
  // Stored before the secure-boot switch is run. Later calls return at the test above, so the
  // switch is tried once per boot, when the first record arrives.
  mAsfRecord = Record;
  HandleRedirectionSecureBoot();
}

UINT8 *FindRemoteBootControlEntry() {
  UINT8 *Table = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gAmtControlTableProtocolGuid, NULL, (VOID **)&Table)) || Table == NULL) {
    return NULL;
  }
  // The walk stays inside the length the table gives and the entries it counts.
  UINTN Length = ReadUnaligned16((UINT16 *)(Table + AMT_CONTROL_TABLE_LENGTH));
  UINTN Count = ReadUnaligned16((UINT16 *)(Table + AMT_CONTROL_TABLE_ENTRY_COUNT));
  UINTN Offset = AMT_CONTROL_TABLE_FIRST_ENTRY;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Makes sure the entry's length and GUID can be read, and also that Length - Offset below
    // cannot wrap.
    if (Offset + AMT_CONTROL_ENTRY_MIN_SIZE > Length) return NULL;
    UINT8 *Entry = Table + Offset;
    UINTN EntryLength = ReadUnaligned16((UINT16 *)(Entry + AMT_CONTROL_ENTRY_LENGTH));
    // A length of zero would stop the walk from advancing, and one beyond the table would lead
    // outside it. An entry that claims 24 bytes with 20 left ends the search.
    if (EntryLength < AMT_CONTROL_ENTRY_MIN_SIZE || EntryLength > Length - Offset) return NULL;
    if (CompareGuid((EFI_GUID *)(Entry + AMT_CONTROL_ENTRY_GUID), &gRemoteBootControlEntryGuid)) {
      // A matching entry that is too short to hold the control fields ends the search with NULL;
      // no later entry is considered. Otherwise the pointer leads into the live table, and writes
      // through it change the table itself.
      return EntryLength >= REMOTE_BOOT_CONTROL_ENTRY_MIN_SIZE ? Entry : NULL;
    }
    Offset += EntryLength;
  }
  return NULL;
}

EFI_STATUS EFIAPI StartupMenuCiraInvoke() {
  // Makes the same flag change as the F4 key but does not set mF4Taken.
  UpdateControlFlags(REMOTE_BOOT_CONTROL_ME_SETUP, REMOTE_BOOT_CONTROL_CIRA);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartupMenuMeSetupInvoke() {
  // Follows the F6 path: both requests are cleared, and the setup bit returns only after the
  // password is accepted.
  UpdateControlFlags(REMOTE_BOOT_CONTROL_ME_SETUP | REMOTE_BOOT_CONTROL_CIRA, 0);
  WhenPromptReady();
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI AdmitRedirectedUsbDevice(VOID *Context1, CONST VOID *Interface, VOID *Context2, UINT8 Port) {
  // TRUE admits the device. Without both contexts it is let in at once and the redirection PCD is
  // left alone.
  if (Context1 == NULL || Context2 == NULL) return TRUE;
  // Mass storage is refused when the USB boot option is off or cannot be read. This comes before
  // the port test, so it holds for the redirected drive too.
  if (Interface != NULL && ((CONST UINT8 *)Interface)[USB_INTERFACE_CLASS_OFFSET] == USB_CLASS_MASS_STORAGE) {
    UINT8 Options[QX_BOOT_OPTIONS_SIZE];
    UINTN Size = sizeof(Options);
    if (gRT->GetVariable((CHAR16 *)QX_BOOT_OPTIONS_VARIABLE_NAME, &gSetupOptionsVariableGuid, NULL, &Size, Options) !=
            EFI_SUCCESS ||
        Size != sizeof(Options) || Options[QX_BOOT_OPTIONS_USB] == 0) {
      return FALSE;
    }
  }
  UINT32 Series = DetectPchSeries();
  // For an unknown series the choice below falls to the mobile port, and HasPort keeps that number
  // from being used.
  BOOLEAN HasPort = Series == PCH_SERIES_DESKTOP || Series == PCH_SERIES_MOBILE;
  UINT8 RedirectionPort =
      Series == PCH_SERIES_DESKTOP ? REMOTE_BOOT_REDIRECTION_PORT_DESKTOP : REMOTE_BOOT_REDIRECTION_PORT_MOBILE;
  if (HasPort && Port == RedirectionPort) {
    // The redirection port, 15 on desktop and 11 on mobile, admits a device only while redirection
    // is active.
    if (!IsStorageRedirectionActive()) return FALSE;
    PcdSetBoolS(PcdStorageRedirectionDeviceActive, TRUE);
    return TRUE;
  }
  // A device admitted on another port lowers the flag again, while a refusal returns without
  // touching it.
  PcdSetBoolS(PcdStorageRedirectionDeviceActive, FALSE);
  return TRUE;
}

EFI_STATUS EFIAPI RemoteBootEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootManagerLibSetImageContext(ImageHandle, &gRemoteBootHiiGuid);
  // Runs before the state queries below, which would otherwise answer FALSE. It may also reset the
  // machine, before anything has been installed.
  EnsureRemoteState();

  mAmtMode = ME_BOOT_STATE_MODE_NOT_AVAILABLE;
  VOID *Hob = GetFirstGuidHob(&gMeBootStateHobGuid);
  // The HOB must reach to the end of the 32-bit field, not just to its start.
  if (Hob != NULL && GET_GUID_HOB_DATA_SIZE(Hob) >= ME_BOOT_STATE_MODE_OFFSET + sizeof(UINT32)) {
    UINT32 State = ReadUnaligned32((UINT32 *)((UINT8 *)GET_GUID_HOB_DATA(Hob) + ME_BOOT_STATE_MODE_OFFSET));
    mAmtMode = (State >> ME_BOOT_STATE_MODE_SHIFT) & ME_BOOT_STATE_MODE_MASK;
  }

  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gRemoteBootProtocolGuid, EFI_NATIVE_INTERFACE, &mRemoteBootProtocol);
  // Without the protocol the driver gives up here, before it has registered any menu entry,
  // callback or event.
  if (EFI_ERROR(Status)) return Status;

  // A setup request, SOL or a pending remote session needs more than a fast boot provides, so a
  // marker protocol asks for the full one.
  if (IsFastBootActive() && (AskAmtState(&AMT_STATE_PROTOCOL::IsSetupEntryRequested) || IsSolRequested() ||
                             AskAmtState(&AMT_STATE_PROTOCOL::IsRemoteSessionPending))) {
    EFI_HANDLE Marker = NULL;
    gBS->InstallProtocolInterface(&Marker, &gFullBootRequiredProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
  }

  UINT8 *Mailbox = NULL;
  gBS->LocateProtocol(&gPlatformNvsMailboxProtocolGuid, NULL, (VOID **)&Mailbox);
  UINT8 FactoryFlags = 0;
  UINTN Size = sizeof(FactoryFlags);
  if (gRT->GetVariable((CHAR16 *)ME_OPTIONS_FACTORY_FLAGS_NAME, &gFactoryDataVariableGuid, NULL, &Size,
                       &FactoryFlags) == EFI_SUCCESS &&
      Size == sizeof(FactoryFlags)) {
    // Any non-zero byte offers F4. An unreadable variable also offers it, but then the mailbox
    // keeps its old value.
    mF4Offered = FactoryFlags != 0;
    if (Mailbox != NULL) Mailbox[PLATFORM_NVS_MAILBOX_ME_FACTORY_FLAGS] = FactoryFlags;
  } else {
    mF4Offered = TRUE;
  }

  // The menu entries name their text by a string id in this package list, so the list is
  // registered before they are installed.
  HiiAddPackages(&gRemoteBootHiiGuid, ImageHandle, RemoteBootStrings, NULL);

  // Depends on the factory flags read above; the F6 entry is installed regardless.
  if (mF4Offered) InstallStartupEntry(&gStartupMenuEntryF4ProtocolGuid, STR_REMOTE_BOOT_CIRA_ENTRY, StartupMenuCiraInvoke);
  InstallStartupEntry(&gStartupMenuEntryF6ProtocolGuid, STR_REMOTE_BOOT_ME_SETUP_ENTRY, StartupMenuMeSetupInvoke);

  USB_DEVICE_FILTER_PROTOCOL *Filter = NULL;
  // The filter is optional. If it is absent at this point, no admission callback is registered and
  // the entry goes on.
  if (!EFI_ERROR(gBS->LocateProtocol(&gUsbDeviceFilterProtocolGuid, NULL, (VOID **)&Filter)) && Filter != NULL &&
      Filter->RegisterAdmission != NULL) {
    Filter->RegisterAdmission(AdmitRedirectedUsbDevice);
  }

  // Only ever raised here; an unlocked keyboard leaves the PCD at its existing value.
  if (AskAmtState(&AMT_STATE_PROTOCOL::IsKeyboardLocked)) PcdSetBoolS(PcdRemoteKeyboardLocked, TRUE);

  // CreateEventEx was added to the boot services table in UEFI 2.0, so an older table has no such
  // member to call.
  if (SystemTable->Hdr.Revision >= REMOTE_BOOT_READY_TO_BOOT_REVISION) {
    EFI_EVENT ReadyToBoot = NULL;
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, NULL, &gEfiEventReadyToBootGuid, &ReadyToBoot);
  }

  EFI_EVENT StopEvent = NULL;
  VOID *Registration = NULL;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnStopAsfWatchdog, NULL, &StopEvent))) {
    // Another driver asks for the stop by installing this protocol. A failure to set this up does
    // not fail the driver, since its protocol is already in use.
    gBS->RegisterProtocolNotify(&gStopAsfWatchdogProtocolGuid, StopEvent, &Registration);
  }
  return EFI_SUCCESS;
}
