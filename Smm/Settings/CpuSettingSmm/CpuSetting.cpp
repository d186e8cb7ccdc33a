/** @file
  CpuSettingSmm: the settings service's provider of the six processor
  technologies kept in IntelTechnologiesOptions. It registers the variable's
  defaults and a defaults handler at load, the settings it offers at
  SmmReadyToLock, and applies the platform's virtualization requests when
  the platform installs one of the two trigger GUIDs.

  TXT needs VTx and VTd: while TXT is on they cannot be changed, and TXT can
  be changed only while VTx, VTd and both TPM options are on.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <Guid/FactoryData.h>
#include <Guid/SettingVariables.h>
#include <Protocol/ProcessorSettingsPolicy.h>
#include <Protocol/SettingsService.h>
#include <Protocol/SmmReadyToLock.h>

namespace {

// Ties six one-byte settings of a 12-byte variable to the settings service. The entry point
// registers callbacks and defaults; the ready-to-lock callback later builds the entries, skips the
// withdrawn ones and installs the get/set handler once the rest are registered. Reads and writes
// go from a setting id through kRows to the value service, writes only after a check of the live
// variables. Defaults are built here or handed to the service, and both triggers end in one
// routine that obeys the variable's request bytes. The cached protocol pointers and the entry
// table are the shared state.
struct SETTING_ROW {
  UINT32 SettingId;
  UINT32 ValueKind;
  UINT64 Offset;
  UINT64 Size;
};

// These ids index mNames, mEntries and mEntryState, and they are the ids the handler gets back
// from the service. A new id therefore needs its row and its name at the same position, before
// kSettingCount.
enum : UINT32 { kTurbo, kHyperthreading, kMultiProcessor, kVtx, kVtd, kTxt, kSettingCount };

// Offset is the place of the byte in the variable and does not follow the id: turbo has id 0 but
// byte 8, VTx has id 3 but byte 0.
constexpr SETTING_ROW kRows[kSettingCount] = {
    {kTurbo, SETTING_VALUE_KIND_BYTES, ITO_TURBO, 1},
    {kHyperthreading, SETTING_VALUE_KIND_BYTES, ITO_HYPERTHREADING, 1},
    {kMultiProcessor, SETTING_VALUE_KIND_BYTES, ITO_MULTIPROCESSOR, 1},
    {kVtx, SETTING_VALUE_KIND_BYTES, ITO_VTX, 1},
    {kVtd, SETTING_VALUE_KIND_BYTES, ITO_VTD, 1},
    {kTxt, SETTING_VALUE_KIND_BYTES, ITO_TXT, 1},
};

// The names are writable arrays because the calls and structures take non-const CHAR16 pointers.
// This one is also a template argument below, which a string literal cannot be.
CHAR16 mVariableName[] = INTEL_TECHNOLOGIES_OPTIONS_NAME;
CHAR16 mFactoryName[] = INTEL_TECHNOLOGIES_OPTIONS_NAME u"_FACTORY_NV";
CHAR16 mCustomName[] = INTEL_TECHNOLOGIES_OPTIONS_NAME u"_CUSTOM_NV";
CHAR16 mTpmOptionsName[] = TPM_OPTIONS_NAME;
CHAR16 mFactoryFlagsName[] = FACTORY_CONFIG_FLAGS_NAME;
CHAR16 mMeFlagsName[] = MEOPTIONS_FACTORY_CONFIG_FLAGS_NAME;
CHAR16 mChangeName[] = PLATFORM_CONFIGURATION_CHANGE_NAME;
CHAR16 mPath[] = u"\\Advanced\\System Options";
CHAR16 mDisable[] = u"Disable";
CHAR16 mEnable[] = u"Enable";
CHAR16 mTurboName[] = u"Turbo-boost";
CHAR16 mHyperthreadingName[] = u"Hyperthreading";
CHAR16 mMultiProcessorName[] = u"Multi-processor";
CHAR16 mVtxName[] = u"Virtualization Technology (VTx)";
CHAR16 mVtdName[] = u"Virtualization Technology for Directed I/O (VTd)";
CHAR16 mTxtName[] = u"Trusted Execution Technology (TXT)";
CHAR16 *const mNames[kSettingCount] = {mTurboName, mHyperthreadingName, mMultiProcessorName,
                                       mVtxName,   mVtdName,            mTxtName};
CHAR16 *mOptions[] = {mDisable, mEnable};

// Used when no stored copy is usable. Hyperthreading, turbo and multi-processor are on here, while
// VTx, VTd, TXT and both request bytes are 0.
UINT8 mDefault[INTEL_TECHNOLOGIES_OPTIONS_SIZE] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1};
SETTING_DEFAULTS_ENTRY mDefaultsEntry = {mVariableName, &gSetupOptionsVariableGuid, mDefault,
                                         INTEL_TECHNOLOGIES_OPTIONS_SIZE, {NULL, NULL, NULL}};

SETTING_ENTRY mEntries[kSettingCount];
// Each entry's State points into this array, so the bytes must outlive the callback that builds
// the entries.
UINT8 mEntryState[kSettingCount];

// Looked up once, in the entry point, and left NULL if the service cannot take a defaults table.
// Forward depends on that NULL to refuse calls.
SETTINGS_DEFAULTS_PROTOCOL *mDefaults = NULL;
SETTING_VALUE_PROTOCOL *mValue = NULL;
VOID *mReadyToLockRegistration = NULL;
VOID *mTrigger1Registration = NULL;
VOID *mTrigger2Registration = NULL;

template <class T> T *LocateSmm(EFI_GUID *Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(Guid, NULL, &Interface))) return NULL;
  return static_cast<T *>(Interface);
}

const SETTING_ROW *FindRow(UINT64 SettingId) {
  for (const SETTING_ROW &Row : kRows) {
    // The comparison is made in 64 bits, so an id such as 0x100000003 finds no row instead of
    // matching VTx.
    if (Row.SettingId == SettingId) return &Row;
  }
  return NULL;
}

SETTING_VALUE_PROTOCOL *ValueProtocol() {
  // Only a successful lookup is kept; after a failure the next read or write tries again.
  if (mValue == NULL) mValue = LocateSmm<SETTING_VALUE_PROTOCOL>(&gSettingValueProtocolGuid);
  return mValue;
}

BOOLEAN ReadLive(CHAR16 *Name, EFI_GUID *Guid, UINT8 *Buffer, UINTN Size) {
  return !EFI_ERROR(SmmGetVariableBytes(Name, Guid, NULL, Buffer, Size, FALSE));
}

// ---- setting handler ----

EFI_STATUS GetOn(CHAR16 *Name, UINT64 SettingId, VOID *Context, VOID *Out) {
  const SETTING_ROW *Row = FindRow(SettingId);
  if (Row == NULL) return EFI_NOT_FOUND;
  SETTING_VALUE_PROTOCOL *Value = ValueProtocol();
  if (Value == NULL) return EFI_NOT_FOUND;
  return Value->GetValue(Context, Name, &gSetupOptionsVariableGuid, Row->Offset, Row->ValueKind, Row->Size, Out);
}

// The live variables decide, whichever copy is being changed.
EFI_STATUS CheckRefusal(UINT64 SettingId) {
  UINT8 Options[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
  if (SettingId == kVtx || SettingId == kVtd) {
    if (!ReadLive(mVariableName, &gSetupOptionsVariableGuid, Options, sizeof(Options))) return EFI_UNSUPPORTED;
    // The value to be written is not considered: while TXT is on, even setting VTx to the 1 it
    // already has is refused.
    if (Options[ITO_TXT] == 1) return EFI_ACCESS_DENIED;
  } else if (SettingId == kTxt) {
    UINT8 Tpm[2];
    if (!ReadLive(mVariableName, &gSetupOptionsVariableGuid, Options, sizeof(Options)) ||
        !ReadLive(mTpmOptionsName, &gSetupOptionsVariableGuid, Tpm, sizeof(Tpm))) {
      // A variable that cannot be read gives EFI_UNSUPPORTED and a broken rule gives
      // EFI_ACCESS_DENIED, so a caller can tell the two apart.
      return EFI_UNSUPPORTED;
    }
    // One zero among the four is enough, for example TPM bytes {1, 0}. The rule covers turning TXT
    // off as well as on. Turbo, hyperthreading and multi-processor match neither branch and are
    // not restricted.
    if (Options[ITO_VTX] == 0 || Options[ITO_VTD] == 0 || Tpm[0] == 0 || Tpm[1] == 0) return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// An unknown id or a missing value service yields EFI_INVALID_PARAMETER here, where GetOn answers
// EFI_NOT_FOUND. The refusal check must stay ahead of SetValue, so that a refused change leaves
// the variable as it was.
EFI_STATUS SetOn(CHAR16 *Name, UINT64 SettingId, VOID *Context, VOID *In) {
  const SETTING_ROW *Row = FindRow(SettingId);
  if (Row == NULL) return EFI_INVALID_PARAMETER;
  SETTING_VALUE_PROTOCOL *Value = ValueProtocol();
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckRefusal(SettingId);
  if (EFI_ERROR(Status)) return Status;
  return Value->SetValue(Context, Name, &gSetupOptionsVariableGuid, Row->Offset, Row->ValueKind, Row->Size, In);
}

// GetOn and SetOn serve both the live variable and its pending copy; the Name they are given
// selects which one is read or written.
SETTING_HANDLER_PROTOCOL mSettingHandler = SETTING_HANDLER_FOR_VARIABLE<mVariableName, GetOn, SetOn>::kProtocol;

// ---- defaults handler ----

EFI_STATUS Forward(SETTINGS_DEFAULTS_SLOT SETTINGS_DEFAULTS_PROTOCOL::*Slot, VOID *Context) {
  // Slot is a pointer to member, which lets one function reach each of the service's default
  // actions. A missing service or an empty slot is refused before the call.
  if (mDefaults == NULL || mDefaults->*Slot == NULL) return EFI_INVALID_PARAMETER;
  return (mDefaults->*Slot)(Context, &mDefaultsEntry, 1);
}

// Loads the first readable copy of Sources (12 bytes exactly; else the
// built-in default) and keeps the virtualization bytes TXT depends on.
EFI_STATUS LoadDefaults(VOID *Context, CHAR16 *const *Sources, UINTN SourceCount,
                        SETTINGS_DEFAULTS_SLOT SETTINGS_DEFAULTS_PROTOCOL::*Slot) {
  auto *Policy = LocateSmm<PROCESSOR_DEFAULTS_POLICY_PROTOCOL>(&gProcessorDefaultsPolicyProtocolGuid);
  // If the policy leaves defaults to the service, none of the TXT handling below applies.
  if (Policy != NULL && Policy->ServiceLoadsDefaults != NULL && Policy->ServiceLoadsDefaults()) {
    return Forward(Slot, Context);
  }
  auto *Variables = LocateSmm<SETTINGS_VARIABLE_PROTOCOL>(&gSettingsVariableProtocolGuid);
  if (Variables == NULL) return Forward(Slot, Context);
  UINT8 New[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
  // The built-in default goes in first as the fallback, which holds only as long as a failed read
  // leaves New unchanged.
  CopyMem(New, mDefault, sizeof(New));
  for (UINTN Index = 0; Index < SourceCount; Index++) {
    if (!EFI_ERROR(SettingsGetVariableBytes(Variables, Context, Sources[Index], &gSetupOptionsVariableGuid, New,
                                            sizeof(New), TRUE))) {
      break;
    }
  }
  UINT8 Live[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
  if (EFI_ERROR(SettingsGetVariableBytes(Variables, Context, mVariableName, &gSetupOptionsVariableGuid, Live,
                                         sizeof(Live), FALSE))) {
    // Without the live variable the present TXT state is unknown, so the service gets the request
    // instead.
    return Forward(Slot, Context);
  }
  // The live TXT state wins over the loaded copy. With TXT on, a copy holding 0, 0, 0 for VTx, VTd
  // and TXT is stored as 1, 1, 1; with TXT off, a copy holding TXT = 1 is stored with 0. Loading
  // defaults thus never switches TXT.
  if (Live[ITO_TXT] != 0) {
    New[ITO_VTX] = New[ITO_VTD] = New[ITO_TXT] = 1;
  } else {
    New[ITO_TXT] = 0;
  }
  return Variables->SetVariable(Context, mVariableName, &gSetupOptionsVariableGuid, SETTING_VARIABLE_ATTRIBUTES,
                                sizeof(New), New);
}

// The slot passed along is the service's matching action, used when LoadDefaults hands the request
// over.
EFI_STATUS EFIAPI LoadFactoryDefaults(VOID *Context) {
  CHAR16 *const Sources[] = {mFactoryName};
  return LoadDefaults(Context, Sources, 1, &SETTINGS_DEFAULTS_PROTOCOL::LoadFactoryDefaults);
}
EFI_STATUS EFIAPI LoadCustomDefaults(VOID *Context) {
  // Order is preference: the custom copy, then the factory copy, then the built-in default.
  CHAR16 *const Sources[] = {mCustomName, mFactoryName};
  return LoadDefaults(Context, Sources, 2, &SETTINGS_DEFAULTS_PROTOCOL::LoadCustomDefaults);
}
// The numbers cross over: hook 2 runs the service's action 4, and hook 4 runs its action 2.
EFI_STATUS EFIAPI DefaultsHook2(VOID *Context) { return Forward(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction4, Context); }
EFI_STATUS EFIAPI DefaultsHook4(VOID *Context) { return Forward(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction2, Context); }

// Turns TXT off in the live variable.
EFI_STATUS EFIAPI DefaultsHook3(VOID *Context) {
  UINT8 Options[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
  // A variable of another size is an error and nothing is written. VTx and VTd keep their values.
  EFI_STATUS Status = SmmGetVariableBytes(mVariableName, &gSetupOptionsVariableGuid, NULL, Options,
                                          sizeof(Options), TRUE);
  if (EFI_ERROR(Status)) return Status;
  Options[ITO_TXT] = 0;
  return SmmSetVariableData(mVariableName, &gSetupOptionsVariableGuid, SETTING_VARIABLE_ATTRIBUTES, sizeof(Options),
                            Options);
}

SETTING_DEFAULTS_HANDLER_PROTOCOL mDefaultsHandler = {LoadFactoryDefaults, LoadCustomDefaults, DefaultsHook2,
                                                      DefaultsHook3, DefaultsHook4};

// ---- virtualization requests ----

// Applies the requests of bytes 3 and 4 with the values Vtx and Vtd.
EFI_STATUS ApplyVirtualization(UINT8 Vtx, UINT8 Vtd) {
  UINT8 Options[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
  // Read along with the data so that the variable is written back with the attributes it had.
  UINT32 Attributes = 0;
  EFI_STATUS Status = SmmGetVariableBytes(mVariableName, &gSetupOptionsVariableGuid, &Attributes, Options,
                                          sizeof(Options), TRUE);
  if (EFI_ERROR(Status)) return Status;  // EFI_BAD_BUFFER_SIZE for any size but 12
  BOOLEAN Applied = FALSE;
  // The two requests are independent: byte 3 at 1 and byte 4 at 0 changes VTx alone. A request
  // byte is not cleared, so it still counts at a later trigger.
  if (Options[ITO_VTX_REQUEST] == 1) {
    Options[ITO_VTX] = Vtx;
    Applied = TRUE;
  }
  if (Options[ITO_VTD_REQUEST] == 1) {
    Options[ITO_VTD] = Vtd;
    Applied = TRUE;
  }
  // Without a request neither variable is written, so no configuration change is announced.
  if (!Applied) return EFI_SUCCESS;
  Status = SmmSetVariableData(mVariableName, &gSetupOptionsVariableGuid, Attributes, sizeof(Options), Options);
  if (EFI_ERROR(Status)) return Status;
  // The change is announced only after the new values are stored; a failed store returns before
  // this point.
  UINT32 Change = PLATFORM_CONFIGURATION_CHANGE_VIRTUALIZATION;
  return SmmSetVariableData(mChangeName, &gPlatformConfigurationChangeGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Change), &Change);
}

EFI_STATUS EFIAPI ApplyForcedVirtualization(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  return ApplyVirtualization(1, 1);
}

EFI_STATUS EFIAPI ApplyFactoryVirtualization(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  UINT8 Factory[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
  // In the built-in default VTx and VTd are 0, so without usable factory values a request turns
  // the technology off.
  CopyMem(Factory, mDefault, sizeof(Factory));
  auto *Values = LocateSmm<FACTORY_VALUES_PROTOCOL>(&gFactoryValuesProtocolGuid);
  if (Values != NULL && Values->GetFactoryValues != NULL) {
    UINT8 Read[INTEL_TECHNOLOGIES_OPTIONS_SIZE];
    UINTN Size = sizeof(Read);
    // Only the bytes up to VTd are needed, so a shorter variable than 12 bytes will do as long as
    // it reaches that one. Longer data is cut to the buffer by the copy.
    if (!EFI_ERROR(Values->GetFactoryValues(mVariableName, &gSetupOptionsVariableGuid, &Size, Read)) &&
        Size >= ITO_VTD + 1) {
      CopyMem(Factory, Read, Size < sizeof(Factory) ? Size : sizeof(Factory));
    }
  }
  return ApplyVirtualization(Factory[ITO_VTX], Factory[ITO_VTD]);
}

// ---- registration at SmmReadyToLock ----

VOID Withdraw(UINT32 Id) {
  // The registration loop skips entries with Offered at 0, so a withdrawn setting never reaches
  // the service.
  mEntries[Id].Offered = 0;
  mEntries[Id].Restricted = 1;
}

BOOLEAN TxtWithdrawn(const UINT8 *Options) {
  if (Options[ITO_TXT_AVAILABLE] == 0) return TRUE;
  UINT8 Flags[FACTORY_CONFIG_FLAGS_SIZE];
  // The flags count only at their exact size; a variable one byte shorter or longer is ignored and
  // TXT stays offered.
  if (!EFI_ERROR(SmmGetVariableBytes(mFactoryFlagsName, &gFactoryDataVariableGuid, NULL, Flags, sizeof(Flags),
                                     TRUE)) &&
      Flags[FACTORY_CONFIG_FLAGS_TXT_WITHDRAWN] != 0) {
    return TRUE;
  }
  // Only a successful read of 0 withdraws TXT. A missing variable keeps it.
  UINT8 MeFlags = 1;
  return !EFI_ERROR(SmmGetVariableBytes(mMeFlagsName, &gFactoryDataVariableGuid, NULL, &MeFlags, 1, FALSE)) &&
         MeFlags == 0;
}

EFI_STATUS EFIAPI RegisterCpuSettings(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  auto *Registration = LocateSmm<SETTINGS_REGISTRATION_PROTOCOL>(&gSettingsRegistrationProtocolGuid);
  if (Registration == NULL || Registration->RegisterSetting == NULL) return EFI_NOT_FOUND;
  for (UINT32 Id = 0; Id < kSettingCount; Id++) {
    SETTING_ENTRY &Entry = mEntries[Id];
    SetMem(&Entry, sizeof(Entry), 0);
    Entry.Name = mNames[Id];
    Entry.Path = mPath;
    Entry.State = &mEntryState[Id];
    Entry.Offered = 1;
    Entry.HandlerGuid = &gProcessorOptionsSettingGuid;
    Entry.SettingId = Id;
  }
  VOID *Data = NULL;
  UINTN Size = 0;
  if (!EFI_ERROR(SmmGetVariableAlloc(mVariableName, &gSetupOptionsVariableGuid, &Data, &Size))) {
    auto *Options = static_cast<UINT8 *>(Data);
    // A missing or short variable withdraws nothing, so all six settings are offered. VTx and VTd
    // have no availability byte and are offered in either case.
    if (Size >= INTEL_TECHNOLOGIES_OPTIONS_SIZE) {
      if (Options[ITO_TURBO_AVAILABLE] == 0) Withdraw(kTurbo);
      if (Options[ITO_HYPERTHREADING_AVAILABLE] == 0) Withdraw(kHyperthreading);
      if (Options[ITO_MULTIPROCESSOR_AVAILABLE] == 0) Withdraw(kMultiProcessor);
      if (TxtWithdrawn(Options)) Withdraw(kTxt);
    }
    FreePool(Data);
  }
  SETTING_OPTION_LIST List = {mOptions, 2};
  EFI_STATUS Combined = EFI_SUCCESS;
  for (UINT32 Id = 0; Id < kSettingCount; Id++) {
    if (mEntries[Id].Offered == 0) continue;
    EFI_STATUS Status = Registration->RegisterSetting(&mEntries[Id], &List, 1);
    // The loop goes on after a failure and keeps the first error, so the remaining entries are
    // still tried.
    if (EFI_ERROR(Status) && !EFI_ERROR(Combined)) Combined = Status;
  }
  // A single failed registration keeps the get/set handler from being installed.
  if (EFI_ERROR(Combined)) return Combined;
  EFI_HANDLE NewHandle = NULL;
  return gSmst->SmmInstallProtocolInterface(&NewHandle, &gProcessorOptionsSettingGuid, EFI_NATIVE_INTERFACE,
                                            &mSettingHandler);
}

}  // namespace

EFI_STATUS EFIAPI CpuSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, RegisterCpuSettings,
                                                       &mReadyToLockRegistration);
  // Without this notification no setting could be registered, so the driver stops. Later failures
  // do not stop it: the other steps still run and the first error is returned.
  if (EFI_ERROR(Status)) return Status;

  EFI_STATUS Combined = EFI_SUCCESS;
  mDefaults = LocateSmm<SETTINGS_DEFAULTS_PROTOCOL>(&gSettingsDefaultsProtocolGuid);
  if (mDefaults == NULL || mDefaults->RegisterDefaultsTable == NULL) {
    mDefaults = NULL;
    Combined = EFI_NOT_FOUND;
  } else {
    Status = mDefaults->RegisterDefaultsTable(&mDefaultsEntry, 1);
    // The defaults handler is installed only once the service has accepted the table that Forward
    // passes to it.
    if (!EFI_ERROR(Status)) {
      EFI_HANDLE Handle = NULL;
      Status = gSmst->SmmInstallProtocolInterface(&Handle, &gSettingDefaultsHandlerProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &mDefaultsHandler);
    }
    if (EFI_ERROR(Status)) Combined = Status;
  }
  // If the trigger is already present the callback runs at once, and its error becomes an error of
  // this entry point: a 13-byte variable makes it return EFI_BAD_BUFFER_SIZE.
  Status = CallOrNotifyOnProtocol(&gProcessorOptionsTrigger1Guid, ApplyForcedVirtualization, &mTrigger1Registration);
  if (EFI_ERROR(Status) && !EFI_ERROR(Combined)) Combined = Status;
  Status = CallOrNotifyOnProtocol(&gProcessorOptionsTrigger2Guid, ApplyFactoryVirtualization, &mTrigger2Registration);
  if (EFI_ERROR(Status) && !EFI_ERROR(Combined)) Combined = Status;
  return Combined;
}
