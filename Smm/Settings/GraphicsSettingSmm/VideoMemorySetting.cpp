/** @file
  The "Video Memory Size" setting provider. The sizes that can be offered
  depend on the range code kept in UmaVideoMemory byte 2; the option texts,
  the stored values and the defaults table all follow that code. The
  provider also keeps the defaults of GfxInitSetup and names the
  pre-allocated graphics memory in an SMBIOS on-board device record.
**/
#include "GraphicsSetting.h"

#include <GraphicsSettingStrings.h>
#include <IndustryStandard/SmBios.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/SettingVariables.h>
#include <Protocol/SettingsService.h>
#include <Protocol/Smbios.h>
#include <Register/HostBridgeRegs.h>

namespace {

// Marks an unused column and also ends the list for OptionCount, so no option may use 0xFF as its
// stored value.
constexpr UINT8 kNone = 0xFF;
constexpr UINTN kIndexCount = 6;

CHAR16 m32[] = u"32 MB";
CHAR16 m64[] = u"64 MB";
CHAR16 m128[] = u"128 MB";
CHAR16 m256[] = u"256 MB";
CHAR16 m512[] = u"512 MB";
CHAR16 m1024[] = u"1024 MB";
CHAR16 mAuto[] = u"Auto";

// Joins three views of a range code: the option index seen by the settings service, the byte kept
// in the variable and the text shown. Stored and Options run in parallel, so an entry added to one
// needs its partner in the same column of the other.
struct RANGE_ROW {
  UINT8 Code;
  UINT8 Stored[kIndexCount];  // stored value of each option index, kNone where it does not exist
  CHAR16 *Options[kIndexCount];
  // Byte 2 repeats the row's own code, so a variable created from this default selects the same
  // row again.
  UINT8 Default[3];           // bytes 0-2 of the code's default
};

// A stored value means nothing without its code: 0 is 32 MB under code 0x03 but 64 MB under 0x81.
// Under 0xF0 the stored values start at 1, so index 2 is stored as 3 and shown as 256 MB. Used
// columns must come first, without gaps.
const RANGE_ROW kRanges[] = {
    {0x00, {kNone, kNone, kNone, kNone, kNone, kNone}, {}, {0, 0, 0}},
    {0x01, {0, 1, kNone, kNone, kNone, kNone}, {m32, m64}, {0, 1, 1}},
    {0x02, {0, 1, 2, kNone, kNone, kNone}, {m32, m64, m128}, {0, 1, 2}},
    {0x03, {0, 1, 2, 3, kNone, kNone}, {m32, m64, m128, m256}, {0, 1, 3}},
    {0x04, {0, 1, 2, 3, 4, kNone}, {m32, m64, m128, m256, m512}, {0, 1, 4}},
    {0x05, {0, 1, 2, 3, 4, 5}, {m32, m64, m128, m256, m512, m1024}, {0, 1, 5}},
    {0x81, {0, 1, 2, 3, kNone, kNone}, {m64, m128, m256, m512}, {0, 1, 0x81}},
    {0xF0, {1, 2, 3, 4, kNone, kNone}, {mAuto, m128, m256, m512}, {1, 1, 0xF0}},
};
// Doubles as the "no such row" answer of RangeRow.
constexpr UINTN kRangeCount = sizeof(kRanges) / sizeof(kRanges[0]);
constexpr UINT8 kDefaultCode = 4;
constexpr UINT8 kAutoCode = 0xF0;

// The pre-allocated memory named by GGC bits 8-15 (codes 0x01-0x10 in 32 MB steps, 0x20).
const char *const kGmsTexts[] = {"32 MB",  "64 MB",  "96 MB",  "128 MB", "160 MB", "192 MB", "224 MB", "256 MB",
                                 "288 MB", "320 MB", "352 MB", "384 MB", "416 MB", "448 MB", "480 MB", "512 MB"};
constexpr UINT8 kGms1024 = 0x20;

CHAR16 mUmaName[] = UMA_VIDEO_MEMORY_NAME;
CHAR16 mGfxInitName[] = GFX_INIT_SETUP_NAME;
CHAR16 mIgdPolicyName[] = IGD_POLICY2_SETUP_NAME;
CHAR16 mAioPanelName[] = AIO_PANEL_CONFIGURATIONS_NAME;
CHAR16 mSettingName[] = u"Video Memory Size";
CHAR16 mPath[] = u"\\Advanced\\GFX";

// Kept in static storage because the entries point into it. Rows match kRanges one to one, so a
// RangeRow result indexes all three arrays.
UINT8 mUmaDefaults[kRangeCount][UMA_VIDEO_MEMORY_SIZE];
SETTING_DEFAULTS_ENTRY mUmaEntries[kRangeCount];
UINT8 mGfxInitDefault[GFX_INIT_SETUP_SIZE];
SETTING_DEFAULTS_ENTRY mGfxInitEntry;
SETTINGS_DEFAULTS_PROTOCOL *mDefaults = NULL;
// Located on the first get or set and then kept.
SETTING_VALUE_PROTOCOL *mValue = NULL;
// Static, like the state byte it points to, so both outlive the registration call that receives
// their addresses.
SETTING_ENTRY mEntry;
UINT8 mEntryState;

template <class T> T *LocateSmm(EFI_GUID *Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(Guid, NULL, &Interface))) return NULL;
  return static_cast<T *>(Interface);
}

SETTINGS_VARIABLE_PROTOCOL *Variables() {
  return LocateSmm<SETTINGS_VARIABLE_PROTOCOL>(&gSettingsVariableProtocolGuid);
}

// Gives kRangeCount for an unknown code. That is one past the last row, so callers must test for
// it before they index.
UINTN RangeRow(UINT8 Code) {
  for (UINTN Row = 0; Row < kRangeCount; Row++) {
    if (kRanges[Row].Code == Code) return Row;
  }
  return kRangeCount;
}

// For callers that need a usable row: 0x42 falls back to code 4, while code 0 has a row and keeps
// its all-zero default. The result is a valid index only as long as kDefaultCode stays in the
// table.
UINTN DefaultRow(UINT8 Code) {
  UINTN Row = RangeRow(Code);
  return Row < kRangeCount ? Row : RangeRow(kDefaultCode);
}

// Stops at the first unused column: 4 for code 0xF0, 0 for code 0.
UINTN OptionCount(const RANGE_ROW &Row) {
  UINTN Count = 0;
  while (Count < kIndexCount && Row.Stored[Count] != kNone) Count++;
  return Count;
}

// Reads Size bytes of a variable the way a value provider is asked to:
// straight from the SMM variable service, or in the service's session.
BOOLEAN ReadForProvider(VOID *Context, const SETTING_PROVIDER_REQUEST *Request, CHAR16 *Name, UINT8 *Buffer,
                        UINTN Size) {
  if (Request != NULL && Request->Direct == 1) {
    // The final FALSE accepts a variable longer than Size and takes its leading bytes; TRUE, as in
    // the fix-up, demands the exact size.
    return !EFI_ERROR(SmmGetVariableBytes(Name, &gSetupOptionsVariableGuid, NULL, Buffer, Size, FALSE));
  }
  // A missing request is handled here too, as a session read.
  return !EFI_ERROR(SettingsGetVariableBytes(Variables(), Context, Name, &gSetupOptionsVariableGuid, Buffer, Size,
                                             FALSE));
}

// ---- GfxInitSetup defaults ----

EFI_STATUS EFIAPI GfxInitValue(VOID *Context, CONST SETTING_PROVIDER_REQUEST *Request, VOID **Value) {
  // Builds the value on a pool copy of the zeroed default, so the shared table stays untouched and
  // the caller owns the result. Only the first four bytes come from the variable; the rest is
  // reset.
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  auto *Copy = static_cast<UINT8 *>(AllocateCopyPool(sizeof(mGfxInitDefault), mGfxInitDefault));
  if (Copy == NULL) return EFI_OUT_OF_RESOURCES;
  UINT8 Current[sizeof(UINT32)];
  // The buffer is on the stack and undefined after a failed read, so it is cleared. An absent
  // variable thus yields the plain default and still succeeds.
  if (!ReadForProvider(Context, Request, mGfxInitName, Current, sizeof(Current))) SetMem(Current, sizeof(Current), 0);
  CopyMem(Copy, Current, sizeof(Current));
  *Value = Copy;
  return EFI_SUCCESS;
}

// The member pointer picks which service function runs, so one routine serves all the handler's
// slots. The slot is tested because the service may leave a function out.
EFI_STATUS ForwardGfxInit(SETTINGS_DEFAULTS_SLOT SETTINGS_DEFAULTS_PROTOCOL::*Slot, VOID *Context) {
  if (mDefaults == NULL || mDefaults->*Slot == NULL) return EFI_INVALID_PARAMETER;
  return (mDefaults->*Slot)(Context, &mGfxInitEntry, 1);
}
EFI_STATUS EFIAPI GfxInitFactory(VOID *C) { return ForwardGfxInit(&SETTINGS_DEFAULTS_PROTOCOL::LoadFactoryDefaults, C); }
EFI_STATUS EFIAPI GfxInitCustom(VOID *C) { return ForwardGfxInit(&SETTINGS_DEFAULTS_PROTOCOL::LoadCustomDefaults, C); }
// The third handler slot goes to DefaultsAction4 and the fifth to DefaultsAction2, here and for
// UmaVideoMemory alike. The numbers do not run in parallel, so pairing them by number would swap
// the two actions.
EFI_STATUS EFIAPI GfxInitHook2(VOID *C) { return ForwardGfxInit(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction4, C); }
EFI_STATUS EFIAPI Unsupported(VOID *C) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GfxInitHook4(VOID *C) { return ForwardGfxInit(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction2, C); }
SETTING_DEFAULTS_HANDLER_PROTOCOL mGfxInitHandler = {GfxInitFactory, GfxInitCustom, GfxInitHook2, Unsupported,
                                                     GfxInitHook4};

// ---- UmaVideoMemory defaults ----

// The current variable's bytes 0-2 over the default of its range code.
EFI_STATUS EFIAPI UmaValue(VOID *Context, CONST SETTING_PROVIDER_REQUEST *Request, VOID **Value) {
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  UINT8 Current[3];
  // Unlike the GfxInitSetup provider this one refuses when the variable is unreadable, since
  // without byte 2 there is no code to choose a default by.
  if (!ReadForProvider(Context, Request, mUmaName, Current, sizeof(Current))) return EFI_UNSUPPORTED;
  UINTN Row = DefaultRow(Current[UMA_RANGE_CODE]);
  auto *Copy = static_cast<UINT8 *>(AllocateCopyPool(UMA_VIDEO_MEMORY_SIZE, mUmaDefaults[Row]));
  if (Copy == NULL) return EFI_OUT_OF_RESOURCES;
  // Size, offered flag and code survive, and bytes from 3 on come from the row. With 3, 1, 0x81
  // and a 9 in byte 5, the result keeps the first three and returns byte 5 to 0. An unknown code
  // also stays in byte 2, although the row used was that of code 4.
  CopyMem(Copy, Current, sizeof(Current));
  *Value = Copy;
  return EFI_SUCCESS;
}

UINT8 CurrentCode(VOID *Context) {
  UINT8 Current[3];
  // Zeroed, so Direct is 0 and the read goes through the session named by Context; edits held
  // there count.
  SETTING_PROVIDER_REQUEST Request = {};
  return ReadForProvider(Context, &Request, mUmaName, Current, sizeof(Current)) ? Current[UMA_RANGE_CODE]
                                                                                  : kDefaultCode;
}

// Answers EFI_NOT_STARTED for a missing service or slot, where the GfxInitSetup twin answers
// EFI_INVALID_PARAMETER. DefaultRow keeps the index within mUmaEntries for an unknown code as
// well.
EFI_STATUS ForwardUma(SETTINGS_DEFAULTS_SLOT SETTINGS_DEFAULTS_PROTOCOL::*Slot, VOID *Context, UINT8 Code) {
  if (mDefaults == NULL || mDefaults->*Slot == NULL) return EFI_NOT_STARTED;
  return (mDefaults->*Slot)(Context, &mUmaEntries[DefaultRow(Code)], 1);
}
EFI_STATUS EFIAPI UmaFactory(VOID *C) {
  // Fixed to code 4, whatever code is current: a variable on 0x81 becomes 0, 1, 4. The other
  // actions follow the current code.
  return ForwardUma(&SETTINGS_DEFAULTS_PROTOCOL::LoadFactoryDefaults, C, kDefaultCode);
}
EFI_STATUS EFIAPI UmaCustom(VOID *C) {
  return ForwardUma(&SETTINGS_DEFAULTS_PROTOCOL::LoadCustomDefaults, C, CurrentCode(C));
}
EFI_STATUS EFIAPI UmaHook2(VOID *C) { return ForwardUma(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction4, C, CurrentCode(C)); }
EFI_STATUS EFIAPI UmaHook4(VOID *C) { return ForwardUma(&SETTINGS_DEFAULTS_PROTOCOL::DefaultsAction2, C, CurrentCode(C)); }
// Filled by position, so the order of the functions decides which slot each one serves.
SETTING_DEFAULTS_HANDLER_PROTOCOL mUmaHandler = {UmaFactory, UmaCustom, UmaHook2, Unsupported, UmaHook4};

// ---- the setting handler ----

EFI_STATUS GetOn(CHAR16 *Name, UINT64 SettingId, VOID *Context, VOID *Out) {
  if (SettingId != 0) return EFI_NOT_FOUND;
  if (mValue == NULL) mValue = LocateSmm<SETTING_VALUE_PROTOCOL>(&gSettingValueProtocolGuid);
  if (mValue == NULL || Out == NULL) return EFI_NOT_FOUND;
  // Puts the raw stored byte into Out, which the loop below replaces with an index. After a later
  // EFI_NOT_FOUND Out still holds the raw byte, so callers may use it only on success.
  EFI_STATUS Status =
      mValue->GetValue(Context, Name, &gSetupOptionsVariableGuid, UMA_VALUE, SETTING_VALUE_KIND_BYTES, 1, Out);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Current[3];
  if (EFI_ERROR(SettingsGetVariableBytes(Variables(), Context, mUmaName, &gSetupOptionsVariableGuid, Current,
                                         sizeof(Current), FALSE))) {
    return EFI_NOT_FOUND;
  }
  UINTN Row = RangeRow(Current[UMA_RANGE_CODE]);
  if (Row == kRangeCount) return EFI_NOT_FOUND;
  auto *Byte = static_cast<UINT8 *>(Out);
  for (UINT8 Index = 0; Index < kIndexCount; Index++) {
    // The test for kNone keeps a stored 0xFF from matching an unused column and passing as an
    // option. Under code 0xF0 a stored 1 becomes index 0; under 0x81 a stored 4 matches nothing.
    if (kRanges[Row].Stored[Index] != kNone && kRanges[Row].Stored[Index] == *Byte) {
      *Byte = Index;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The reverse of GetOn: the index is checked and translated before anything is written, so a
// rejected index leaves the variable unchanged.
EFI_STATUS SetOn(CHAR16 *Name, UINT64 SettingId, VOID *Context, VOID *In) {
  if (SettingId != 0 || In == NULL) return EFI_INVALID_PARAMETER;
  if (mValue == NULL) mValue = LocateSmm<SETTING_VALUE_PROTOCOL>(&gSettingValueProtocolGuid);
  if (mValue == NULL) return EFI_INVALID_PARAMETER;
  UINT8 Current[3];
  if (EFI_ERROR(SettingsGetVariableBytes(Variables(), Context, mUmaName, &gSetupOptionsVariableGuid, Current,
                                         sizeof(Current), FALSE))) {
    return EFI_NOT_FOUND;
  }
  UINTN Row = RangeRow(Current[UMA_RANGE_CODE]);
  UINT8 Index = *static_cast<UINT8 *>(In);
  // The order matters: row and index are bounded before they are used to read the table. Index 5
  // under code 4 passes both bounds and is refused by its unused column.
  if (Row == kRangeCount || Index >= kIndexCount || kRanges[Row].Stored[Index] == kNone) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Stored = kRanges[Row].Stored[Index];
  return mValue->SetValue(Context, Name, &gSetupOptionsVariableGuid, UMA_VALUE, SETTING_VALUE_KIND_BYTES, 1, &Stored);
}

// The template supplies the variable names for the handler's calls and passes them to GetOn and
// SetOn, so both work for the current variable and its Repset copy.
SETTING_HANDLER_PROTOCOL mSettingHandler = SETTING_HANDLER_FOR_VARIABLE<mUmaName, GetOn, SetOn>::kProtocol;

// ---- the SMBIOS record ----

// A HOB's data when it holds at least Size bytes.
const UINT8 *HobData(EFI_GUID *Guid, UINTN Size) {
  VOID *Hob = GetFirstGuidHob(Guid);
  // Data that is too short is treated like an absent HOB, so callers can read any offset below
  // Size after one null test.
  if (Hob == NULL || GET_GUID_HOB_DATA_SIZE(Hob) < Size) return NULL;
  return static_cast<const UINT8 *>(GET_GUID_HOB_DATA(Hob));
}

// Chooses the text in rising priority: the built-in "64 MB", the HII string if there is one, then
// the size named by the graphics control register. An unknown register code leaves the earlier
// choice standing.
VOID AddVideoMemoryRecord() {
  EFI_HII_HANDLE Hii = HiiAddPackages(&gVideoMemorySettingGuid, NULL, GraphicsSettingStrings, NULL);
  CHAR8 Text[16] = "64 MB";
  if (Hii != NULL) {
    EFI_STRING Stored = HiiGetString(Hii, STR_PREALLOCATED_MEMORY, "en-US");
    if (Stored != NULL) {
      UINTN I = 0;
      // Stops one short of the buffer to leave room for the terminator, so at most 15 characters
      // are taken. Characters outside ASCII become question marks.
      for (; I + 1 < sizeof(Text) && Stored[I] != 0; I++) Text[I] = CHAR8(Stored[I] < 0x80 ? Stored[I] : '?');
      Text[I] = 0;
      // HiiGetString returns an allocated string that its caller must release.
      FreePool(Stored);
    }
  }
  UINT8 Gms = UINT8(PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, HostBridgeRegs::kGraphicsControl)) >>
                    HostBridgeRegs::kGgcStolenShift);
  const char *Known = NULL;
  // Code n names n * 32 MB at index n - 1, so 9 gives "288 MB". The lower bound keeps code 0 from
  // wrapping to a huge index.
  if (Gms >= 1 && Gms <= sizeof(kGmsTexts) / sizeof(kGmsTexts[0])) Known = kGmsTexts[Gms - 1];
  if (Gms == kGms1024) Known = "1024 MB";
  if (Known != NULL) {
    UINTN I = 0;
    for (; Known[I] != 0; I++) Text[I] = Known[I];
    Text[I] = 0;
  }
  EFI_SMBIOS_PROTOCOL *Smbios = NULL;
  // SMBIOS is a boot services protocol, so without gBS or the protocol no record is added.
  if (gBS == NULL || EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, NULL, (VOID **)&Smbios))) return;
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  // Type 10: header, device type 0x83 (enabled, video), description string 1.
  UINT8 Record[6 + sizeof(Text) + 1] = {};
  Record[0] = 10;
  Record[1] = 6;
  Record[2] = 0xFE;
  Record[3] = 0xFF;
  Record[4] = 0x83;
  Record[5] = 1;
  // Text is at most 15 characters and the record has 17 zeroed bytes behind the header, so two
  // zeros always follow: one ends the string, the other ends the string set.
  CopyMem(&Record[6], Text, Length);
  // The reserved handle, 0xFFFE like bytes 2 and 3 of the record, asks the SMBIOS protocol to
  // assign a free one.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  Smbios->Add(Smbios, NULL, &Handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Record));
}

// Called first by each of the three registration functions, so the tables are ready whichever of
// them runs first, and are filled once.
VOID InitTables() {
  static BOOLEAN Done = FALSE;
  if (Done) return;
  Done = TRUE;
  for (UINTN Row = 0; Row < kRangeCount; Row++) {
    SetMem(mUmaDefaults[Row], UMA_VIDEO_MEMORY_SIZE, 0);
    // Sets bytes 0-2 only; the rest keeps the zeros written just before.
    CopyMem(mUmaDefaults[Row], kRanges[Row].Default, sizeof(kRanges[Row].Default));
    // Only the third provider slot is filled. The other two leave the static default bytes as they
    // are, whereas GfxInitSetup also fills the first and so keeps its leading word there.
    mUmaEntries[Row] = {mUmaName, &gSetupOptionsVariableGuid, mUmaDefaults[Row], UMA_VIDEO_MEMORY_SIZE,
                        {NULL, NULL, UmaValue}};
  }
  SetMem(mGfxInitDefault, sizeof(mGfxInitDefault), 0);
  mGfxInitEntry = {mGfxInitName, &gSetupOptionsVariableGuid, mGfxInitDefault, GFX_INIT_SETUP_SIZE,
                   {GfxInitValue, NULL, GfxInitValue}};
}

EFI_STATUS InstallDefaultsHandler(SETTING_DEFAULTS_HANDLER_PROTOCOL *Handler) {
  // A null handle makes the call create a new one. Both defaults handlers use the same GUID, which
  // a single handle could not carry twice.
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gSettingDefaultsHandlerProtocolGuid, EFI_NATIVE_INTERFACE,
                                            Handler);
}

}  // namespace

EFI_STATUS EFIAPI RegisterVideoMemoryDefaults(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  InitTables();
  mDefaults = LocateSmm<SETTINGS_DEFAULTS_PROTOCOL>(&gSettingsDefaultsProtocolGuid);
  // Leaves before the HOB is looked at, so no variable is deleted when there is no service to take
  // the new default.
  if (mDefaults == NULL || mDefaults->RegisterDefaultsTable == NULL) return EFI_NOT_FOUND;
  UINT8 Code = kDefaultCode;
  const UINT8 *Hob = HobData(&gVideoMemoryDefaultHobGuid, VIDEO_MEMORY_DEFAULT_HOB_SIZE);
  // Only a HOB marked valid may change the code or delete the variable; otherwise code 4 is
  // registered and the variable stays, whatever its code.
  if (Hob != NULL && Hob[VIDEO_MEMORY_DEFAULT_HOB_VALID] == 1) {
    Code = Hob[VIDEO_MEMORY_DEFAULT_HOB_AUTO] == 1 ? kAutoCode : kDefaultCode;
    // A variable kept for another range code would offer the wrong sizes.
    UINT8 Current[3];
    SETTINGS_VARIABLE_PROTOCOL *Vars = Variables();
    if (!EFI_ERROR(SettingsGetVariableBytes(Vars, NULL, mUmaName, &gSetupOptionsVariableGuid, Current,
                                            sizeof(Current), FALSE)) &&
        Current[UMA_RANGE_CODE] != Code) {
      // Zero size and zero attributes delete the variable. With Auto requested, a variable on code
      // 4 goes and the table registered below is that of 0xF0.
      Vars->SetVariable(NULL, mUmaName, &gSetupOptionsVariableGuid, 0, 0, NULL);
    }
  }
  EFI_STATUS Status = mDefaults->RegisterDefaultsTable(&mUmaEntries[DefaultRow(Code)], 1);
  if (EFI_ERROR(Status)) return Status;
  // Installed last, so a refused table leaves no handler behind.
  return InstallDefaultsHandler(&mUmaHandler);
}

EFI_STATUS EFIAPI RegisterGfxInitDefaults(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  InitTables();
  mDefaults = LocateSmm<SETTINGS_DEFAULTS_PROTOCOL>(&gSettingsDefaultsProtocolGuid);
  if (mDefaults == NULL || mDefaults->RegisterDefaultsTable == NULL) return EFI_NOT_FOUND;
  EFI_STATUS Status = mDefaults->RegisterDefaultsTable(&mGfxInitEntry, 1);
  if (EFI_ERROR(Status)) return Status;
  return InstallDefaultsHandler(&mGfxInitHandler);
}

EFI_STATUS EFIAPI FixUpVideoMemory(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  SETTINGS_VARIABLE_PROTOCOL *Vars = Variables();
  // Written back whole below: a variable of another size is left alone.
  UINT8 Uma[UMA_VIDEO_MEMORY_SIZE];
  if (EFI_ERROR(SettingsGetVariableBytes(Vars, NULL, mUmaName, &gSetupOptionsVariableGuid, Uma, sizeof(Uma), TRUE))) {
    return EFI_NOT_FOUND;
  }
  // Recomputed on each run instead of trusting the stored flag. The checks below can only clear
  // it, so one objection is enough and an input that is absent or too short raises none.
  Uma[UMA_OFFERED] = 1;
  UINT8 Igd[7];
  // Needs byte 0 to be 0 and at least one of bytes 2 to 6 to be 1. Byte 1 is not looked at, and a
  // variable under seven bytes cannot be read and does not count.
  if (!EFI_ERROR(SmmGetVariableBytes(mIgdPolicyName, &gSetupOptionsVariableGuid, NULL, Igd, sizeof(Igd), FALSE)) &&
      Igd[0] == 0 && (Igd[2] == 1 || Igd[3] == 1 || Igd[4] == 1 || Igd[5] == 1 || Igd[6] == 1)) {
    Uma[UMA_OFFERED] = 0;
  }
  UINT8 Panel[2];
  if (!EFI_ERROR(SmmGetVariableBytes(mAioPanelName, &gSetupOptionsVariableGuid, NULL, Panel, sizeof(Panel), FALSE)) &&
      (Panel[0] == 1 || Panel[1] == 1)) {
    Uma[UMA_OFFERED] = 0;
  }
  const UINT8 *Policy = HobData(&gGraphicsPolicyHobGuid, GRAPHICS_POLICY_HOB_SIZE);
  if (Policy != NULL && Policy[GRAPHICS_POLICY_HOB_UMA_ALLOWED] == 0) Uma[UMA_OFFERED] = 0;
  // Only byte 1 differs from what was read; size, code and the remaining bytes go back as they
  // were.
  EFI_STATUS Status = Vars->SetVariable(NULL, mUmaName, &gSetupOptionsVariableGuid, SETTING_VARIABLE_ATTRIBUTES,
                                        sizeof(Uma), Uma);
  // Follows the flag just computed, so a setting that is not offered gets no SMBIOS record. The
  // returned status is that of the write.
  if (Uma[UMA_OFFERED] == 1) AddVideoMemoryRecord();
  return Status;
}

// Takes the offered flag from the variable, so it has to run after FixUpVideoMemory to register
// the current decision.
EFI_STATUS EFIAPI RegisterVideoMemorySetting(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  InitTables();
  auto *Registration = LocateSmm<SETTINGS_REGISTRATION_PROTOCOL>(&gSettingsRegistrationProtocolGuid);
  if (Registration == NULL || Registration->RegisterSetting == NULL) return EFI_NOT_FOUND;
  UINT8 Uma[UMA_VIDEO_MEMORY_SIZE];
  if (EFI_ERROR(SettingsGetVariableBytes(Variables(), NULL, mUmaName, &gSetupOptionsVariableGuid, Uma, sizeof(Uma),
                                         FALSE))) {
    return EFI_UNSUPPORTED;
  }
  SetMem(&mEntry, sizeof(mEntry), 0);
  mEntry.Name = mSettingName;
  mEntry.Path = mPath;
  mEntry.State = &mEntryState;
  mEntry.Offered = Uma[UMA_OFFERED];
  // The opposite of Offered: a flag of 0 makes the entry restricted, any other value does not.
  mEntry.Restricted = Uma[UMA_OFFERED] == 0 ? 1 : 0;
  mEntry.HandlerGuid = &gVideoMemorySettingGuid;
  mEntry.SettingId = 0;
  UINTN Row = RangeRow(Uma[UMA_RANGE_CODE]);
  // An unknown code or code 0 has nothing to choose from and skips registration, but the handler
  // below is still installed.
  if (Row != kRangeCount && OptionCount(kRanges[Row]) != 0) {
    // The count stops the service at the used columns, such as 4 for code 0xF0, so it does not
    // reach the null texts behind them.
    SETTING_OPTION_LIST List = {const_cast<CHAR16 **>(kRanges[Row].Options), OptionCount(kRanges[Row])};
    EFI_STATUS Status = Registration->RegisterSetting(&mEntry, &List, 1);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_HANDLE NewHandle = NULL;
  // The GUID must be the one in mEntry.HandlerGuid, which names the handler for this setting.
  return gSmst->SmmInstallProtocolInterface(&NewHandle, &gVideoMemorySettingGuid, EFI_NATIVE_INTERFACE,
                                            &mSettingHandler);
}
