/** @file
  CoverAlertDxe: the hood sensor, the warning, the opening time, the cover
  lock and the cover status record.
**/
#include "CoverAlert.h"

#include <CoverAlertStrings.h>
#include <Guid/EventGroup.h>
#include <Guid/SetupOptionsVariable.h>
#include <Guid/WarningDrivers.h>
#include <PcdTokens.h>
#include <Protocol/CoverCheckDone.h>
#include <Protocol/PasswordStore.h>
#include <Protocol/Smbios.h>

#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/RtcTimeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr WARNING_MESSAGE_ROW kCoverMessages[] = {
    {{POST_MSG_COVER_REMOVED, STR_COVER_BODY, STR_COVER_CODE_LINE, STR_COVER_PROMPT, 0}, STR_COVER_EXPLANATION},
};
// One flag for each row of kCoverMessages. The size is taken from the table so that a new row gets
// its flag too.
BOOLEAN mExplanationGiven[sizeof(kCoverMessages) / sizeof(kCoverMessages[0])];

// Sends two codes under the driver's own caller id: the message whose text comes from
// mCoverProvider, then the cover event as an error code. CheckHoodSensor installs the text
// provider before it gets here.
VOID ReportCoverRemoved() {
  ReportWarningCode(PostMessageEnterContinue, POST_MSG_COVER_REMOVED, &gCoverAlertCallerIdGuid);
  ReportWarningCode(EFI_ERROR_CODE, CoverRemovedEventCode, &gCoverAlertCallerIdGuid);
}

VOID EFIAPI CoverReadyToBoot(IN EFI_EVENT Event, IN VOID *Context) {
  if (mHoodSensor != NULL && mHoodSensor->OnReadyToBoot != NULL) mHoodSensor->OnReadyToBoot(Event, Context);
}

// A sensor protocol without this method counts as having no sensor. mHoodSensor must not be NULL
// here. CoverAlertInit ensures that by calling the checks only after it has found the protocol.
BOOLEAN SensorInstalled() { return mHoodSensor->IsSensorInstalled != NULL && mHoodSensor->IsSensorInstalled(); }

}  // namespace

// Set by CoverAlertInit, and NULL when the protocol was not found.
HOOD_SENSOR_PROTOCOL *mHoodSensor = NULL;
// The string handle stays NULL until CheckHoodSensor has registered the string package.
WARNING_PROVIDER mCoverProvider = {kCoverMessages, sizeof(kCoverMessages) / sizeof(kCoverMessages[0]), NULL,
                                   mExplanationGiven};

EFI_STATUS EFIAPI CoverGetMessageText(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                      OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt) {
  return WarningGetMessageText(&mCoverProvider, Code, Language, Body, CodeLine, Prompt);
}

// Packs the date into the upper and the time into the lower 16 bits, with seconds halved.
// 2025-03-09 14:30:10 gives the year field 45 and the seconds field 5, in total 0x5A6973C5. The
// seven year bits cover 1980 to 2107, and a year outside that range wraps.
UINT32 DosDateTime(IN CONST EFI_TIME *Time) {
  return (UINT32((Time->Year - 1980) & 0x7F) << 25) | (UINT32(Time->Month & 0x0F) << 21) |
         (UINT32(Time->Day & 0x1F) << 16) | (UINT32(Time->Hour & 0x1F) << 11) | (UINT32(Time->Minute & 0x3F) << 5) |
         UINT32((Time->Second / 2) & 0x1F);
}

// Passes on the status of the store, because DecideCoverWarning treats EFI_NOT_FOUND as "no
// administrator password". A missing store gives EFI_UNSUPPORTED instead, so it does not change
// the cover mode. IsSet is cleared first and stays 0 on the early returns.
EFI_STATUS ReadAdminPasswordFlag(OUT UINT8 *IsSet) {
  *IsSet = 0;
  PASSWORD_STORE_PROTOCOL *Store = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gPasswordStoreProtocolGuid, NULL, (VOID **)&Store)) || Store == NULL ||
      Store->GetPasswordRecord == NULL) {
    return EFI_UNSUPPORTED;
  }
  // Only the set flag is wanted, but the store hands out the whole record
  // (salt and hash): wipe it before the pool takes it back.
  UINT8 *Record = static_cast<UINT8 *>(AllocateZeroPool(PASSWORD_RECORD_SIZE));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Size = PASSWORD_RECORD_SIZE;
  EFI_STATUS Status = Store->GetPasswordRecord(ADMIN_PASSWORD_NAME, NULL, &Size, Record, IsSet);
  ZeroMem(Record, PASSWORD_RECORD_SIZE);
  FreePool(Record);
  return Status;
}

// The state variable tells who has stamped the opening. When it is not zero, the stored time is
// kept and the state is reset, so that the next opening is stamped afresh. When it is zero, the
// current clock time is written here.
VOID RecordHoodOpen(VOID) {
  UINT8 State = 0;
  UINTN Size = sizeof(State);
  // A state that cannot be read is created as 0, and the function then goes on to stamp the time
  // itself.
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(HOOD_OPEN_STATE_VARIABLE_NAME), &gHoodSensorVariableGuid, NULL,
                                 &Size, &State))) {
    State = 0;
    gRT->SetVariable(const_cast<CHAR16 *>(HOOD_OPEN_STATE_VARIABLE_NAME), &gHoodSensorVariableGuid, kNvBsRt,
                     sizeof(State), &State);
  }
  if (State != 0) {
    // SMM already stamped the time of this opening.
    State = 0;
    gRT->SetVariable(const_cast<CHAR16 *>(HOOD_OPEN_STATE_VARIABLE_NAME), &gHoodSensorVariableGuid, kNvBsRt,
                     sizeof(State), &State);
    return;
  }
  EFI_TIME Time;
  RtcReadTime(&Time);
  gRT->SetVariable(const_cast<CHAR16 *>(HOOD_OPEN_TIME_VARIABLE_NAME), &gHoodSensorVariableGuid, kNvBsRt,
                   sizeof(Time), &Time);
}

// Warns and records the time when the mode asks for it and the cover was opened. Changed is set
// just where the mode itself is altered, which happens when the password mode finds no
// administrator password.
VOID DecideCoverWarning(IN OUT SMART_COVER_INFO *Info, IN OUT BOOLEAN *Changed) {
  BOOLEAN Opened = FALSE;
  BOOLEAN Asked = Info->Mode == COVER_MODE_NOTIFY || Info->Mode == COVER_MODE_SETUP_PASSWORD;
  if (Asked) {
    // A sensor that is not there counts as an opening too. The sensor is asked only in the two
    // modes that warn.
    Opened = (mHoodSensor->WasCoverOpened != NULL && mHoodSensor->WasCoverOpened()) || !SensorInstalled();
  }
  if (Info->Mode == COVER_MODE_NOTIFY && Opened) {
    ReportCoverRemoved();
    RecordHoodOpen();
  } else if (Info->Mode == COVER_MODE_SETUP_PASSWORD && Opened) {
    UINT8 IsSet = 0;
    EFI_STATUS Status = ReadAdminPasswordFlag(&IsSet);
    if (Status == EFI_NOT_FOUND) {
      // Without an administrator password the setup-password mode cannot be
      // honoured: fall back to notifying.
      Info->Mode = COVER_MODE_NOTIFY;
      ReportCoverRemoved();
      RecordHoodOpen();
      *Changed = TRUE;
    } else if (!EFI_ERROR(Status) && IsSet != 0) {
      // Reached when the password record was read and its flag is set. With another error, or with
      // the flag at 0, neither a warning nor a time is recorded.
      ReportCoverRemoved();
      PcdSetBoolS(PcdCoverWarnNeedsPassword, TRUE);
      RecordHoodOpen();
    }
  } else {
    // The mode is off or no opening was found, but a state of 1 may still be pending.
    // RecordHoodOpen then resets it to 0 and leaves the stored time alone, without a warning.
    UINT8 State = 0;
    UINTN Size = sizeof(State);
    if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(HOOD_OPEN_STATE_VARIABLE_NAME), &gHoodSensorVariableGuid,
                                    NULL, &Size, &State)) &&
        State == 1) {
      RecordHoodOpen();
    }
  }
  // CreateEventEx belongs to the boot services since UEFI 2.0. An older table does not have the
  // entry, so the revision is tested before the call.
  if (gST->Hdr.Revision >= 0x20000) {
    EFI_EVENT Event = NULL;
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CoverReadyToBoot, NULL, &gEfiEventReadyToBootGuid, &Event);
  }
}

EFI_STATUS AddCoverStatusRecord(IN CONST SMBIOS_OEM_COVER_STATUS *Template) {
  EFI_SMBIOS_PROTOCOL *Smbios = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, NULL, (VOID **)&Smbios)) || Smbios == NULL) {
    return EFI_NOT_FOUND;
  }
  // The formatted area and the two zero bytes of a record without strings.
  UINT8 Record[sizeof(SMBIOS_OEM_COVER_STATUS) + 2] = {};
  CopyMem(Record, Template, sizeof(SMBIOS_OEM_COVER_STATUS));
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  return Smbios->Add(Smbios, NULL, &Handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Record));
}

// The order matters. The message text is provided before DecideCoverWarning can report anything.
// The mode and the opening time are read after it, because it may change both, so the PCD and the
// SMBIOS record show the state of this start.
VOID CheckHoodSensor(IN OUT SMART_COVER_INFO *Info, IN OUT BOOLEAN *Changed) {
  // Kept for the comparison at the end, since the field is overwritten there.
  UINT8 Old = Info->SensorInstalled;
  BOOLEAN Installed = SensorInstalled();

  mCoverProvider.HiiHandle = HiiAddPackages(&gCoverAlertHiiGuid, NULL, CoverAlertStrings, NULL);
  if (mCoverProvider.HiiHandle != NULL) InstallMessageProvider(CoverGetMessageText);

  BOOLEAN ModeChanged = FALSE;
  DecideCoverWarning(Info, &ModeChanged);
  // Uses the mode as DecideCoverWarning left it. Monitoring needs both a mode other than off and a
  // sensor that is present.
  PcdSetBoolS(PcdHoodSensorMonitor, (Info->Mode != COVER_MODE_OFF && Installed) ? TRUE : FALSE);

  SMBIOS_OEM_COVER_STATUS Template = {{SMBIOS_TYPE_OEM_COVER_STATUS, sizeof(SMBIOS_OEM_COVER_STATUS), 0}, 0,
                                      COVER_RECORD_NO_TIME};
  // A missing sensor outranks the mode, so the record then says "no sensor" whatever was
  // configured.
  if (!Installed) {
    Template.CoverMode = COVER_RECORD_NO_SENSOR;
  } else if (Info->Mode == COVER_MODE_NOTIFY) {
    Template.CoverMode = COVER_RECORD_NOTIFY;
  } else if (Info->Mode == COVER_MODE_SETUP_PASSWORD) {
    Template.CoverMode = COVER_RECORD_SETUP_PASSWORD;
  } else {
    Template.CoverMode = COVER_RECORD_OFF;
  }
  EFI_TIME Time;
  UINTN Size = sizeof(Time);
  // A variable that is missing or has another size leaves COVER_RECORD_NO_TIME in the template.
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(HOOD_OPEN_TIME_VARIABLE_NAME), &gHoodSensorVariableGuid, NULL,
                                  &Size, &Time)) &&
      Size == sizeof(Time)) {
    Template.LastOpenTime = DosDateTime(&Time);
  }
  AddCoverStatusRecord(&Template);

  Info->SensorInstalled = Installed ? 1 : 0;
  if (!Installed) {
    if (Old != 0 && Info->Mode == COVER_MODE_OFF) *Changed = TRUE;
  } else if (Old == 0 || ModeChanged) {
    *Changed = TRUE;
  }
}

// Acts on an engaged lock, marks it in the chassis record, and sets Changed only when the lock
// state differs from the stored one.
VOID CheckCoverLock(IN OUT SMART_COVER_INFO *Info, IN OUT BOOLEAN *Changed) {
  BOOLEAN Engaged = mHoodSensor->IsLockEngaged != NULL && mHoodSensor->IsLockEngaged();
  if (Engaged) {
    // The two lock methods have different signatures: the one for kind 1 takes the protocol
    // pointer, the other takes nothing.
    if (Info->LockKind == 1) {
      if (mHoodSensor->LockActionKind1 != NULL) mHoodSensor->LockActionKind1(mHoodSensor);
    } else if (mHoodSensor->LockAction != NULL) {
      mHoodSensor->LockAction();
    }
    EFI_SMBIOS_PROTOCOL *Smbios = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, NULL, (VOID **)&Smbios)) && Smbios != NULL) {
      // The reserved handle starts the search at the beginning of the table, and the type filter
      // makes GetNext stop at the first enclosure record.
      EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
      EFI_SMBIOS_TYPE Type = SMBIOS_TYPE_SYSTEM_ENCLOSURE;
      EFI_SMBIOS_TABLE_HEADER *Record = NULL;
      if (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, &Type, &Record, NULL)) && Record != NULL &&
          Record->Length > SMBIOS_CHASSIS_TYPE_OFFSET) {
        // Changes the record in place through the pointer from GetNext. The OR adds the lock bit
        // and keeps the chassis type in the same byte. The length test above makes sure that the
        // record reaches this byte.
        reinterpret_cast<UINT8 *>(Record)[SMBIOS_CHASSIS_TYPE_OFFSET] |= SMBIOS_CHASSIS_LOCK_PRESENT;
      }
    }
  }
  UINT8 Now = Engaged ? 1 : 0;
  if (Now != Info->LockEngaged) {
    Info->LockEngaged = Now;
    *Changed = TRUE;
  }
}

EFI_STATUS EFIAPI CoverAlertInit(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  if (!EFI_ERROR(gBS->LocateProtocol(&gHoodSensorProtocolGuid, NULL, (VOID **)&mHoodSensor)) && mHoodSensor != NULL) {
    // The variable is read into a second structure, so a failed read leaves Info all zero, and the
    // checks start from that.
    SMART_COVER_INFO Info = {};
    SMART_COVER_INFO Read = {};
    UINTN Size = sizeof(Read);
    if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(SMART_COVER_INFO_VARIABLE_NAME), &gSetupOptionsVariableGuid,
                                    NULL, &Size, &Read))) {
      Info = Read;
    }
    // Both checks work on the same Info and share this flag, so the variable is written at most
    // once, and not at all when nothing has changed.
    BOOLEAN Changed = FALSE;
    if (mHoodSensor->HoodSensorSupported) CheckHoodSensor(&Info, &Changed);
    if (mHoodSensor->CoverLockSupported) CheckCoverLock(&Info, &Changed);
    if (Changed) {
      gRT->SetVariable(const_cast<CHAR16 *>(SMART_COVER_INFO_VARIABLE_NAME), &gSetupOptionsVariableGuid, kNvBsRt,
                       sizeof(Info), &Info);
    }
  } else {
    mHoodSensor = NULL;
  }

  // The question handler is registered whether or not a hood sensor was found.
  SETUP_CALLBACK_DISPATCH_PROTOCOL *Dispatch = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gSetupCallbackDispatchProtocolGuid, NULL, (VOID **)&Dispatch)) &&
      Dispatch != NULL && Dispatch->RegisterHandler != NULL) {
    Dispatch->RegisterHandler(COVER_MODE_QUESTION_ID, CoverModeQuestionHandler);
  }

  // The protocol has no interface; its presence alone says that the check is over. It is installed
  // last, after the variable is written, and also when there is no sensor, so that a driver
  // waiting for it can go on.
  EFI_HANDLE Handle = NULL;
  return gBS->InstallProtocolInterface(&Handle, &gCoverCheckDoneProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
}
