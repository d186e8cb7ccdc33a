/** @file
  VideoSettingSmm: the settings service's provider of the two video-device
  settings of IgdPolicy2Setup, "Integrated Video" and "VGA Boot Device",
  whose options name the display controllers present on this machine. It
  also keeps each present controller's PCI command byte from the boot and
  writes it back when the operating system takes over.

  The controller table belongs to the boot services: the table must lie
  outside SMRAM, and the controller names are copied into SMRAM before the
  service is handed them, since the service keeps them for run time.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/SettingVariables.h>
#include <Library/Addr32Lib.h>
#include <Protocol/GraphicsSmmServices.h>
#include <Protocol/SettingsService.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Protocol/SmmReadyToLock.h>

namespace {

// Offers two settings to the settings service and carries PCI command bytes across the boot, all
// from callbacks hooked by the entry point. At SmmReadyToLock the controller table and the stored
// policy are combined into the option names, and the settings go out together with the handler
// that later reads and writes them. The defaults side gives the service an entry whose provider
// merges stored and default bytes. The mailbox event saves the command bytes and only then hooks
// the exit event that writes them back, so the save must come first. State shared between
// callbacks sits in namespace-scope objects, which outlive each call.
constexpr UINTN kSlotCount = 6;            // 0 integrated, 1-5 add-in slots
constexpr UINTN kNameMaxChars = 64;        // longest controller name taken
constexpr UINT8 kKindIntegrated = 1;
// Marks an unused slot in Command. A function that does not answer reads as 0xFF, and OR-ing in
// 0x06 leaves 0xFF, so such a slot also counts as not saved.
constexpr UINT8 kNotSaved = 0xFF;
constexpr UINT32 kPciCommand = 0x04;
// Bit 1 is memory space decoding and bit 2 is bus mastering.
constexpr UINT8 kCommandMemoryAndBusMaster = 0x06;

struct SETTING_ROW {
  UINT32 SettingId;
  UINT32 ValueKind;
  UINT64 Offset;
  UINT64 Size;
};
// The ids must match the indexes of mEntries and the SettingId values given out at registration,
// because GetOn and SetOn find the byte to access through them.
constexpr SETTING_ROW kRows[] = {{0, SETTING_VALUE_KIND_BYTES, IGD_INTEGRATED_VIDEO, 1},
                                 {1, SETTING_VALUE_KIND_BYTES, IGD_VGA_BOOT_DEVICE, 1}};

#pragma pack(push, 1)
struct VGA_COMMAND_SAVE {
  UINT8 Saved;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Command;
};
#pragma pack(pop)
static_assert(sizeof(VGA_COMMAND_SAVE) == 5);

// Has to stay a named array: it is a template argument of mSettingHandler, where a string literal
// is not allowed.
CHAR16 mVariableName[] = IGD_POLICY2_SETUP_NAME;
CHAR16 mPath[] = u"\\Advanced\\GFX";
CHAR16 mIntegratedName[] = u"Integrated Video";
CHAR16 mBootDeviceName[] = u"VGA Boot Device";
CHAR16 mDisable[] = u"Disable";
CHAR16 mEnable[] = u"Enable";
CHAR16 mEmpty[] = u"";
CHAR16 *mOnOff[] = {mDisable, mEnable};
// Replaced at registration by the names of the controllers present.
CHAR16 mDefaultSlot0[] = u"Intel VGA Controller (Integrated)";
CHAR16 mDefaultSlot1[] = u"NVIDIA VGA Controller (Slot 1)";
CHAR16 mDefaultSlot2[] = u"NVIDIA VGA Controller (Slot 2)";
CHAR16 mDefaultSlot3[] = u"NVIDIA VGA Controller (Slot 3)";
CHAR16 mDefaultSlot4[] = u"NVIDIA VGA Controller (Slot 4)";
CHAR16 mDefaultSlot5[] = u"NVIDIA VGA Controller (Slot 5)";
// Indexed by slot number, which is also the value stored for the boot device. Reordering or
// closing up the list would change what a stored value means.
CHAR16 *mDevices[kSlotCount] = {mDefaultSlot0, mDefaultSlot1, mDefaultSlot2,
                                mDefaultSlot3, mDefaultSlot4, mDefaultSlot5};

// Only byte 0 is given, so the integrated controller is on and the remaining bytes are zero, which
// makes it the boot display as well.
UINT8 mDefault[IGD_POLICY2_SETUP_SIZE] = {1};
SETTING_DEFAULTS_ENTRY mDefaultsEntry;
SETTINGS_DEFAULTS_PROTOCOL *mDefaults = NULL;
SETTING_VALUE_PROTOCOL *mValue = NULL;
SETTING_ENTRY mEntries[2];
// Each entry's State points here, so this storage must outlast the registration call.
UINT8 mEntryState[2];
// The explicit kNotSaved matters: with Command left at zero, RestoreCommands would write 0 to the
// command register of bus 0, device 0, function 0.
VGA_COMMAND_SAVE mCommandSave[kSlotCount] = {
    {0, 0, 0, 0, kNotSaved}, {0, 0, 0, 0, kNotSaved}, {0, 0, 0, 0, kNotSaved},
    {0, 0, 0, 0, kNotSaved}, {0, 0, 0, 0, kNotSaved}, {0, 0, 0, 0, kNotSaved}};

VOID *mReadyToLockRegistration = NULL;
VOID *mDefaultsRegistration = NULL;
VOID *mMailboxReadyRegistration = NULL;
// Doubles as the flag by which SaveCommands knows that the exit callback is already hooked.
VOID *mExitRegistration = NULL;

template <class T> T *LocateSmm(EFI_GUID *Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(Guid, NULL, &Interface))) return NULL;
  return static_cast<T *>(Interface);
}

SETTINGS_VARIABLE_PROTOCOL *Variables() {
  return LocateSmm<SETTINGS_VARIABLE_PROTOCOL>(&gSettingsVariableProtocolGuid);
}

// The controller table of the boot services, when it lies outside SMRAM.
const VGA_CONTROLLER_RECORD *ControllerTable() {
  VOID *Table = NULL;
  // Boot services memory is good only until the operating system takes over, so the callers here
  // run before that, and RestoreCommands works from mCommandSave instead.
  if (gBS == NULL || EFI_ERROR(gBS->LocateProtocol(&gVgaControllerTableProtocolGuid, NULL, &Table))) return NULL;
  // The range covers the full array because PresentInSlot may walk to its last record.
  if (Table == NULL ||
      !SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)Table,
                                  sizeof(VGA_CONTROLLER_RECORD) * VGA_CONTROLLER_COUNT)) {
    return NULL;
  }
  return static_cast<const VGA_CONTROLLER_RECORD *>(Table);
}

// The first present, enabled controller in Slot.
const VGA_CONTROLLER_RECORD *PresentInSlot(const VGA_CONTROLLER_RECORD *Table, UINT8 Slot) {
  // When two records claim the same slot, the one with the lower index wins. The result points
  // into the boot services table and must not be kept for run time.
  for (UINTN I = 0; I < VGA_CONTROLLER_COUNT; I++) {
    if (Table[I].Present == 1 && Table[I].Disabled == 0 && Table[I].Slot == Slot) return &Table[I];
  }
  return NULL;
}

// An SMRAM copy of the controller's name (empty when it cannot be read).
CHAR16 *CopyName(const VGA_CONTROLLER_RECORD *Controller) {
  // The address is fetched once into a local, so the checks and the copy below work on the same
  // value. CopyMem also avoids relying on the field's alignment.
  UINT32 Address;
  CopyMem(&Address, &Controller->Name, sizeof(Address));
  auto *Source = static_cast<const CHAR16 *>(Address == 0 ? NULL : Addr32ToPtr(Address));
  UINTN Length = 0;
  if (Source != NULL) {
    // The order of the conditions matters: the length limit first, then the check of the
    // character's address, and only then the read. "Intel Integrated Graphics" stops at Length 25;
    // a name without an end is cut at 64.
    while (Length < kNameMaxChars &&
           SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)(Source + Length), sizeof(CHAR16)) &&
           Source[Length] != 0) {
      Length++;
    }
  }
  // The extra zeroed character is the terminator. An unreadable name yields an allocated empty
  // string, so NULL means only that the pool ran out.
  auto *Copy = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  if (Copy != NULL && Length != 0) CopyMem(Copy, Source, Length * sizeof(CHAR16));
  return Copy;
}

// ---- defaults ----

EFI_STATUS EFIAPI PolicyValue(VOID *Context, CONST SETTING_PROVIDER_REQUEST *Request, VOID **Value) {
  // Answers with the stored first seven bytes laid over mDefault, so resetting the variable keeps
  // those seven and defaults the rest. Stored {0, 3, 1, 1, 1, 1, 1, 9, ...} gives {0, 3, 1, 1, 1,
  // 1, 1, 0, ...}.
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  UINT8 Current[7];
  EFI_STATUS Status;
  // A direct request reads the variable without the settings service's protocol; others go through
  // it with the caller's Context.
  if (Request != NULL && Request->Direct == 1) {
    Status = SmmGetVariableBytes(mVariableName, &gSetupOptionsVariableGuid, NULL, Current, sizeof(Current), FALSE);
  } else {
    Status = SettingsGetVariableBytes(Variables(), Context, mVariableName, &gSetupOptionsVariableGuid, Current,
                                      sizeof(Current), FALSE);
  }
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  // The caller receives this pool copy and frees it, and mDefault itself stays unchanged. On a
  // failure *Value is not written.
  auto *Copy = static_cast<UINT8 *>(AllocateCopyPool(sizeof(mDefault), mDefault));
  if (Copy == NULL) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy, Current, sizeof(Current));
  *Value = Copy;
  return EFI_SUCCESS;
}

// The pointer to member picks which of the service's actions runs, always on the one entry in
// mDefaultsEntry. Before RegisterVideoDefaults has found the service, mDefaults is NULL and the
// call is refused.
EFI_STATUS Forward(SETTINGS_DEFAULTS_SLOT SETTINGS_DEFAULTS_PROTOCOL::*Slot, VOID *Context) {
  if (mDefaults == NULL || mDefaults->*Slot == NULL) return EFI_INVALID_PARAMETER;
  return (mDefaults->*Slot)(Context, &mDefaultsEntry, 1);
}
EFI_STATUS EFIAPI LoadFactory(VOID *C) { return Forward(&SETTINGS_DEFAULTS_PROTOCOL::LoadFactoryDefaults, C); }
EFI_STATUS EFIAPI LoadCustom(VOID *C) { return Forward(&SETTINGS_DEFAULTS_PROTOCOL::LoadCustomDefaults, C); }
EFI_STATUS EFIAPI Hook2(VOID *C) { return Forward(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction4, C); }
EFI_STATUS EFIAPI Hook3(VOID *C) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Hook4(VOID *C) { return Forward(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction2, C); }
SETTING_DEFAULTS_HANDLER_PROTOCOL mDefaultsHandler = {LoadFactory, LoadCustom, Hook2, Hook3, Hook4};

EFI_STATUS EFIAPI RegisterVideoDefaults(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  mDefaults = LocateSmm<SETTINGS_DEFAULTS_PROTOCOL>(&gSettingsDefaultsProtocolGuid);
  if (mDefaults == NULL || mDefaults->RegisterDefaultsTable == NULL) return EFI_NOT_FOUND;
  // Filled in before the service sees it, and kept at namespace scope because Forward passes the
  // same entry again later. PolicyValue must stay third, the position from which the provider is
  // called.
  mDefaultsEntry = {mVariableName, &gSetupOptionsVariableGuid, mDefault, IGD_POLICY2_SETUP_SIZE,
                    {NULL, NULL, PolicyValue}};
  EFI_STATUS Status = mDefaults->RegisterDefaultsTable(&mDefaultsEntry, 1);
  // The handler is installed only once the table is accepted, so nobody finds a handler for an
  // unregistered entry.
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE NewHandle = NULL;
  return gSmst->SmmInstallProtocolInterface(&NewHandle, &gSettingDefaultsHandlerProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mDefaultsHandler);
}

// ---- the setting handler ----

const SETTING_ROW *FindRow(UINT64 SettingId) {
  for (const SETTING_ROW &Row : kRows) {
    if (Row.SettingId == SettingId) return &Row;
  }
  return NULL;
}

SETTING_VALUE_PROTOCOL *ValueProtocol() {
  // Only a successful lookup is remembered; after a failure the next call tries again.
  if (mValue == NULL) mValue = LocateSmm<SETTING_VALUE_PROTOCOL>(&gSettingValueProtocolGuid);
  return mValue;
}

EFI_STATUS GetOn(CHAR16 *Name, UINT64 SettingId, VOID *Context, VOID *Out) {
  const SETTING_ROW *Row = FindRow(SettingId);
  // Unknown ids are refused before the value protocol is even looked up.
  if (Row == NULL) return EFI_NOT_FOUND;
  SETTING_VALUE_PROTOCOL *Value = ValueProtocol();
  if (Value == NULL) return EFI_NOT_FOUND;
  return Value->GetValue(Context, Name, &gSetupOptionsVariableGuid, Row->Offset, Row->ValueKind, Row->Size, Out);
}

EFI_STATUS SetOn(CHAR16 *Name, UINT64 SettingId, VOID *Context, VOID *In) {
  // The full policy is read before the id is looked at, so a missing or short variable blocks both
  // settings. Reading it afresh lets the boot display check follow earlier writes: with byte 1 at
  // 0 setting 0 is refused, and after setting 1 stores 2 it is accepted.
  UINT8 Policy[IGD_POLICY2_SETUP_SIZE];
  if (EFI_ERROR(SettingsGetVariableBytes(Variables(), Context, mVariableName, &gSetupOptionsVariableGuid, Policy,
                                         sizeof(Policy), FALSE))) {
    return EFI_UNSUPPORTED;
  }
  // The integrated controller stays on while it is the boot display.
  if (SettingId == 0 && Policy[IGD_VGA_BOOT_DEVICE] == 0) return EFI_ACCESS_DENIED;
  const SETTING_ROW *Row = FindRow(SettingId);
  if (Row == NULL) return EFI_INVALID_PARAMETER;
  SETTING_VALUE_PROTOCOL *Value = ValueProtocol();
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  return Value->SetValue(Context, Name, &gSetupOptionsVariableGuid, Row->Offset, Row->ValueKind, Row->Size, In);
}

SETTING_HANDLER_PROTOCOL mSettingHandler = SETTING_HANDLER_FOR_VARIABLE<mVariableName, GetOn, SetOn>::kProtocol;

// ---- registration at SmmReadyToLock ----

EFI_STATUS EFIAPI RegisterVideoSettings(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  const VGA_CONTROLLER_RECORD *Table = ControllerTable();
  auto *Registration = LocateSmm<SETTINGS_REGISTRATION_PROTOCOL>(&gSettingsRegistrationProtocolGuid);
  if (Registration == NULL || Registration->RegisterSetting == NULL) return EFI_NOT_FOUND;
  SETTINGS_VARIABLE_PROTOCOL *Vars = Variables();
  if (Vars == NULL) return EFI_UNSUPPORTED;
  // The read must fill the full size; a shorter variable ends the registration here.
  UINT8 Policy[IGD_POLICY2_SETUP_SIZE];
  if (EFI_ERROR(SettingsGetVariableBytes(Vars, NULL, mVariableName, &gSetupOptionsVariableGuid, Policy,
                                         sizeof(Policy), FALSE))) {
    return EFI_UNSUPPORTED;
  }
  if (Table == NULL) return EFI_UNSUPPORTED;

  BOOLEAN AddIn = FALSE;
  for (UINT8 Slot = 0; Slot < kSlotCount; Slot++) {
    // Slot 0 takes part in the same search, but its name also depends on the policy. With the
    // first record integrated and the stored byte 0, the option becomes an empty string.
    const VGA_CONTROLLER_RECORD *Controller = PresentInSlot(Table, Slot);
    // The integrated controller is named while it is on, or when the table
    // does not describe it as integrated.
    BOOLEAN Named = Controller != NULL;
    if (Slot == 0 && Table[0].Kind == kKindIntegrated && Policy[IGD_INTEGRATED_VIDEO] != 1) Named = FALSE;
    // Counts presence, not the name, so a card whose name cannot be copied still makes the
    // settings appear.
    if (Slot != 0 && Controller != NULL) AddIn = TRUE;
    CHAR16 *Name = Named ? CopyName(Controller) : NULL;
    // An absent controller and a failed allocation both end as mEmpty, so the list never holds a
    // NULL pointer.
    mDevices[Slot] = Name != NULL ? Name : mEmpty;
  }
  // With no add-in controller there is no other boot display to choose, so neither the settings
  // nor the handler are published.
  if (!AddIn) return EFI_UNSUPPORTED;

  for (UINT32 Id = 0; Id < 2; Id++) {
    SETTING_ENTRY &Entry = mEntries[Id];
    // Clears the fields not set below, among them Restricted, which is raised afterwards for the
    // integrated entry alone.
    SetMem(&Entry, sizeof(Entry), 0);
    Entry.Name = Id == 0 ? mIntegratedName : mBootDeviceName;
    Entry.Path = mPath;
    Entry.State = &mEntryState[Id];
    Entry.Offered = 1;
    Entry.HandlerGuid = &gVideoDeviceSettingGuid;
    Entry.SettingId = Id;
  }
  // Reflects the policy at this moment only; SetOn makes its own check against the stored value on
  // each write.
  if (Policy[IGD_VGA_BOOT_DEVICE] == 0) mEntries[0].Restricted = 1;
  // The two lists are matched to mEntries by position. Lists lives on the stack, while the pointer
  // arrays it refers to are static.
  SETTING_OPTION_LIST Lists[2] = {{mOnOff, 2}, {mDevices, kSlotCount}};
  EFI_STATUS Status = Registration->RegisterSetting(mEntries, Lists, 2);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE NewHandle = NULL;
  return gSmst->SmmInstallProtocolInterface(&NewHandle, &gVideoDeviceSettingGuid, EFI_NATIVE_INTERFACE,
                                            &mSettingHandler);
}

// ---- PCI command bytes ----

EFI_STATUS EFIAPI RestoreCommands(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  // Takes bus, device and function from SMRAM, because the controller table went with the boot
  // services.
  for (const VGA_COMMAND_SAVE &Entry : mCommandSave) {
    if (Entry.Command == kNotSaved) continue;
    // Only the low byte was saved: a wider write would clear the command register's upper bits
    // (SERR# enable, INTx disable) that the operating system's drivers may rely on.
    PciExpressWrite8(PCI_EXPRESS_LIB_ADDRESS(Entry.Bus, Entry.Device, Entry.Function, kPciCommand), Entry.Command);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SaveCommands(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  const VGA_CONTROLLER_RECORD *Table = ControllerTable();
  if (Table == NULL) return EFI_NOT_FOUND;
  for (UINT8 Slot = 0; Slot < kSlotCount; Slot++) {
    VGA_COMMAND_SAVE &Entry = mCommandSave[Slot];
    Entry.Saved = 0;
    const VGA_CONTROLLER_RECORD *Controller = PresentInSlot(Table, Slot);
    if (Controller == NULL) continue;
    Entry.Bus = Controller->Bus;
    Entry.Device = Controller->Device;
    Entry.Function = Controller->Function;
    // Reads the low byte and forces memory decoding and bus mastering on, whatever the boot left
    // there: 0x01 is kept as 0x07.
    Entry.Command = UINT8(PciExpressRead8(PCI_EXPRESS_LIB_ADDRESS(Entry.Bus, Entry.Device, Entry.Function,
                                                                 kPciCommand)) |
                          kCommandMemoryAndBusMaster);
    Entry.Saved = 1;
  }
  // A repeated mailbox event takes the command bytes again but does not hook the exit event twice.
  if (mExitRegistration != NULL) return EFI_SUCCESS;
  return gSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, RestoreCommands, &mExitRegistration);
}

}  // namespace

EFI_STATUS EFIAPI VideoSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Registration waits for this point because the controller names and the policy are read there,
  // not at load.
  EFI_STATUS Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, RegisterVideoSettings,
                                                       &mReadyToLockRegistration);
  if (EFI_ERROR(Status)) return Status;
  // Runs RegisterVideoDefaults at once if the defaults protocol is already installed, otherwise
  // when it arrives, so the load order of the two drivers does not matter.
  CallOrNotifyOnProtocol(&gSettingsDefaultsProtocolGuid, RegisterVideoDefaults, &mDefaultsRegistration);
  return gSmst->SmmRegisterProtocolNotify(&gGraphicsMailboxReadyEventGuid, SaveCommands, &mMailboxReadyRegistration);
}
