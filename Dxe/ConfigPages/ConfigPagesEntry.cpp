/** @file
  ConfigPagesDxe's entry: the four form sets with their vendor paths and
  config access, the setup strings on their own, the two lookups, the
  display-flag variables and PlatformSupport.
**/
#include "ConfigPages.h"

#include <ConfigPagesStrings.h>
#include <Guid/EventGroup.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/SystemInfoReady.h>

// Publishes the setup pages and the data their conditions test. SetupFormsetEntry runs first: it
// fills the shared instance array, giving each form set a driver handle before its HII packages,
// and then installs the two lookup protocols. Next it writes a group of volatile variables from
// platform state. Two notifications stay behind, one for the system-information strings and one
// that patches PlatformSupport at the end of DXE. That patch needs the variable from
// BuildPlatformSupport to exist already, and it uses the same cached feature-info protocol.
SETUP_FORMSET_INSTANCE *mSetupFormsets;
EFI_HII_HANDLE mSetupStringsHandle;

namespace {

// Without the non-volatile bit these variables vanish at reset, so each boot has to rebuild them.
constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

#pragma pack(push, 1)
struct FORMSET_VENDOR_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// A 20-byte vendor node plus the 4-byte end node. Device path walkers step by node length, so
// padding between the two would hide the end node.
static_assert(sizeof(FORMSET_VENDOR_PATH) == 24);

SETUP_FORMSET_HANDLE_PROTOCOL mFormsetHandleProtocol = {GetFormsetHiiHandle};
SETUP_STRING_INDEX_PROTOCOL mStringIndexProtocol = {GetSetupStringId};
PLATFORM_FEATURE_INFO_PROTOCOL *mFeatureInfo;
// Set before the lookup, so a failed search is remembered too and later calls return null without
// searching again.
BOOLEAN mFeatureInfoLocated;

PLATFORM_FEATURE_INFO_PROTOCOL *FeatureInfo() {
  if (!mFeatureInfoLocated) {
    mFeatureInfoLocated = TRUE;
    if (EFI_ERROR(gBS->LocateProtocol(&gPlatformFeatureInfoProtocolGuid, nullptr,
                                      reinterpret_cast<VOID **>(&mFeatureInfo)))) {
      mFeatureInfo = nullptr;
    }
  }
  return mFeatureInfo;
}

// The common writer for the flag variables: one vendor GUID, one set of attributes. It replaces
// the whole variable, so callers pass the full contents and not just the changed bytes.
EFI_STATUS WriteFlags(CONST CHAR16 *Name, VOID *Data, UINTN Size) {
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), &gSetupOptionsVariableGuid, kVolatileAttributes, Size, Data);
}

// Written zero at every start: the probe asks with no room, which a variable
// that exists answers with EFI_BUFFER_TOO_SMALL (no variable is empty), never
// EFI_SUCCESS, so no earlier value is kept.
VOID InitDisplayFlagVariable(CONST CHAR16 *Name, UINTN Size) {
  UINTN Probe = 0;
  if (gRT->GetVariable(const_cast<CHAR16 *>(Name), &gSetupOptionsVariableGuid, nullptr, &Probe, nullptr) ==
      EFI_SUCCESS) {
    return;
  }
  // Size must not exceed these 8 bytes, because SetVariable reads Size bytes from here.
  UINT8 Zero[8] = {};
  WriteFlags(Name, Zero, Size);
}

BOOLEAN IsManufacturingMode() {
  // A platform without this protocol counts as not being in manufacturing mode.
  MANUFACTURING_MODE_PROTOCOL *Mode = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gManufacturingModeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Mode)))) {
    return FALSE;
  }
  return Mode->IsManufacturingMode();
}

VOID WriteDisplayFlags() {
  UINT8 Misc[SETUP_MISC_MEM_FLAGS_SIZE] = {};
  WriteFlags(SETUP_MISC_MEM_FLAGS_NAME, Misc, sizeof(Misc));

  UINT8 Mem[SETUP_MEM_FLAGS_SIZE] = {};
  VOID *Hdd = nullptr;
  UINTN HddSize = 0;
  if (!EFI_ERROR(ReadVariablePool(HDD_OPTIONS_NAME, &gSetupOptionsVariableGuid, &Hdd, &HddSize, nullptr))) {
    // Only a first byte of exactly 2 raises the flag. The size test comes first so that the byte
    // is known to exist, and an unreadable variable leaves the flag at 0.
    if (HddSize >= 1 && static_cast<UINT8 *>(Hdd)[0] == 2) Mem[SETUP_MEM_FLAGS_HDD_MODE_2] = 1;
    FreePool(Hdd);
  }
  WriteFlags(SETUP_MEM_FLAGS_NAME, Mem, sizeof(Mem));

  UINT8 Security[SECURITY_MEM_FLAGS_SIZE] = {};
  Security[SECURITY_MEM_FLAGS_MANUFACTURING] = IsManufacturingMode() ? 1 : 0;
  WriteFlags(SECURITY_MEM_FLAGS_NAME, Security, sizeof(Security));

  InitDisplayFlagVariable(MUD_AND_SYS_IDS_DISPLAY_NAME, MUD_AND_SYS_IDS_DISPLAY_SIZE);
  InitDisplayFlagVariable(RESTORE_APPLY_DISPLAY_NAME, RESTORE_APPLY_DISPLAY_SIZE);
  InitDisplayFlagVariable(PW_DISPLAY_NAME, PW_DISPLAY_SIZE);
}

}  // namespace

// Asks for the length with an empty buffer, then allocates and reads for real. *Data and *Size are
// set only on success, and the caller frees *Data with FreePool. A probe that succeeds outright
// yields no length to allocate, so it is reported as EFI_NOT_FOUND.
EFI_STATUS ReadVariablePool(CONST CHAR16 *Name, EFI_GUID *Guid, VOID **Data, UINTN *Size, UINT32 *Attributes) {
  UINTN Needed = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), Guid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  VOID *Buffer = AllocateZeroPool(Needed == 0 ? 1 : Needed);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), Guid, Attributes, &Needed, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = Needed;
  return EFI_SUCCESS;
}

// Returns null before the array exists and for an unknown GUID. A form set whose packages were not
// added also gives null, since the array starts zeroed.
EFI_HII_HANDLE EFIAPI GetFormsetHiiHandle(EFI_GUID *FormsetGuid) {
  if (FormsetGuid == nullptr || mSetupFormsets == nullptr) return nullptr;
  for (UINTN Index = 0; Index < SETUP_FORMSET_COUNT; Index++) {
    if (CompareGuid(&mSetupFormsets[Index].FormsetGuid, FormsetGuid)) return mSetupFormsets[Index].HiiHandle;
  }
  return nullptr;
}

EFI_STATUS EFIAPI GetSetupStringId(UINT32 Index, EFI_HII_HANDLE *HiiHandle, EFI_STRING_ID *StringId) {
  if (HiiHandle == nullptr || StringId == nullptr || Index > SETUP_STRING_INDEX_LIMIT) return EFI_INVALID_PARAMETER;
  for (UINTN Row = 0; Row < mSetupStringTableCount; Row++) {
    if (mSetupStringTable[Row].Index != Index) continue;
    // A null PackageList asks for the handles of all package lists, so the first entry is then the
    // first list in the database.
    EFI_HII_HANDLE *Handles = HiiGetHiiHandles(mSetupStringTable[Row].PackageList);
    if (Handles == nullptr) return EFI_NOT_FOUND;
    EFI_HII_HANDLE First = Handles[0];
    // Only the array is pool memory owned by this function. The handle itself belongs to the HII
    // database and stays valid after the free.
    FreePool(Handles);
    if (First == nullptr) return EFI_NOT_FOUND;
    *HiiHandle = First;
    *StringId = mSetupStringTable[Row].StringId;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Rearranges the feature record into the byte layout that the forms' conditions test. The variable
// is written even when the protocol is missing or fails, and then all its bytes are zero.
VOID BuildPlatformSupport(VOID) {
  UINT8 P[PLATFORM_SUPPORT_SIZE] = {};
  UINT8 R[PLATFORM_FEATURE_RECORD_SIZE] = {};
  PLATFORM_FEATURE_INFO_PROTOCOL *Info = FeatureInfo();
  if (Info != nullptr && !EFI_ERROR(Info->GetFeatureInfo(R))) {
    P[0] = R[6];
    P[1] = R[7];
    P[7] = R[8];
    P[8] = R[0];
    P[9] = R[1];
    P[11] = R[2];
    P[12] = R[3];
    P[14] = R[4];
    P[15] = R[5];
    // Fills bytes 16 to 26 from record bytes 9 to 19. Byte 18, which the forms test for the first
    // serial port, thus comes from record byte 11.
    CopyMem(&P[16], &R[9], 11);
    PLATFORM_QUERY_MESSAGE Query = {PLATFORM_QUERY_SUPPORT_VALUE, 0};
    SendPlatformQuery(&Query);
    P[PLATFORM_SUPPORT_QUERY_ANSWER] = Query.Value;
    // Fills bytes 28 to 31 from record bytes 20 to 23. Byte 32 is skipped here and stays 0 until
    // the end-of-DXE refresh.
    CopyMem(&P[28], &R[20], 4);
    CopyMem(&P[33], &R[25], 3);
    // Fills bytes 36 to 38 from record bytes 29 to 31, so byte 37 gets a first value now and a
    // fresh one at the end of DXE.
    CopyMem(&P[36], &R[29], 3);
  }
  WriteFlags(PLATFORM_SUPPORT_NAME, P, sizeof(P));
}

// Patches the stored variable instead of rebuilding it, so bytes other than 32 and 37 keep what
// they hold by then.
VOID EFIAPI RefreshPlatformSupportAtEndOfDxe(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(ReadVariablePool(PLATFORM_SUPPORT_NAME, &gSetupOptionsVariableGuid, &Data, &Size, nullptr))) {
    UINT8 R[PLATFORM_FEATURE_RECORD_SIZE] = {};
    PLATFORM_FEATURE_INFO_PROTOCOL *Info = FeatureInfo();
    // A variable shorter than its 39 bytes is not ours to extend.
    if (Size >= PLATFORM_SUPPORT_SIZE && Info != nullptr && !EFI_ERROR(Info->GetFeatureInfo(R))) {
      auto *P = static_cast<UINT8 *>(Data);
      P[32] = R[24];
      P[37] = R[30];
      WriteFlags(PLATFORM_SUPPORT_NAME, P, PLATFORM_SUPPORT_SIZE);
    }
    FreePool(Data);
  }
  // Closing the event makes this a one-time refresh.
  gBS->CloseEvent(Event);
}

EFI_STATUS EFIAPI SetupFormsetEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  mSetupFormsets = static_cast<SETUP_FORMSET_INSTANCE *>(
      AllocateZeroPool(SETUP_FORMSET_COUNT * sizeof(SETUP_FORMSET_INSTANCE)));
  if (mSetupFormsets == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS InstallStatus = EFI_SUCCESS;
  for (UINTN Index = 0; Index < SETUP_FORMSET_COUNT; Index++) {
    CONST SETUP_FORMSET_TABLE_ROW &Row = mSetupFormsetTable[Index];
    auto *Path = static_cast<FORMSET_VENDOR_PATH *>(AllocateZeroPool(sizeof(FORMSET_VENDOR_PATH)));
    if (Path == nullptr) {
      InstallStatus = EFI_OUT_OF_RESOURCES;
      break;
    }
    Path->Vendor.Header.Type = HARDWARE_DEVICE_PATH;
    Path->Vendor.Header.SubType = HW_VENDOR_DP;
    // Only the low length byte is set. The high byte is already zero from the zeroed pool, and
    // both node lengths fit in one byte.
    Path->Vendor.Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
    CopyGuid(&Path->Vendor.Guid, Row.FormsetGuid);
    Path->End.Type = END_DEVICE_PATH_TYPE;
    Path->End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Path->End.Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);

    SETUP_FORMSET_INSTANCE &Instance = mSetupFormsets[Index];
    Instance.Signature = SETUP_FORMSET_SIGNATURE;
    Instance.ConfigAccess.ExtractConfig = SetupExtractConfig;
    Instance.ConfigAccess.RouteConfig = SetupRouteConfig;
    Instance.ConfigAccess.Callback = SetupCallback;
    CopyGuid(&Instance.FormsetGuid, Row.FormsetGuid);
    // DriverHandle is still null here, which makes the boot services create a new handle for each
    // form set. Once installed, Path is in use as the protocol interface and must stay allocated.
    // It is freed only when the install fails.
    InstallStatus = gBS->InstallMultipleProtocolInterfaces(&Instance.DriverHandle, &gEfiDevicePathProtocolGuid, Path,
                                                           &gEfiHiiConfigAccessProtocolGuid, &Instance.ConfigAccess,
                                                           nullptr);
    if (EFI_ERROR(InstallStatus)) {
      FreePool(Path);
      break;
    }
    // Must follow the protocol install, because the packages are registered against the driver
    // handle created there.
    Instance.HiiHandle = HiiAddPackages(Row.FormsetGuid, Instance.DriverHandle, ConfigPagesStrings, Row.Vfr, nullptr);
    if (Instance.HiiHandle == nullptr) {
      InstallStatus = EFI_OUT_OF_RESOURCES;
      break;
    }
  }

  // A package list with strings only, tied to no driver handle and registered under its own GUID.
  mSetupStringsHandle = HiiAddPackages(&gSetupStringsPackageListGuid, nullptr, ConfigPagesStrings, nullptr);
  EFI_HANDLE LookupHandle = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&LookupHandle, &gSetupFormsetHandleProtocolGuid, &mFormsetHandleProtocol,
                                         &gSetupStringIndexProtocolGuid, &mStringIndexProtocol, nullptr);
  BuildPlatformSupport();
  WriteDisplayFlags();
  if (EFI_ERROR(InstallStatus)) return InstallStatus;

  EFI_EVENT InfoEvent = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UpdateSystemInfoStrings, mSetupFormsets, &InfoEvent))) {
    VOID *Registration = nullptr;
    gBS->RegisterProtocolNotify(&gSystemInfoReadyProtocolGuid, InfoEvent, &Registration);
  }
  EFI_EVENT EndOfDxe = nullptr;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RefreshPlatformSupportAtEndOfDxe, nullptr,
                            &gEfiEndOfDxeEventGroupGuid, &EndOfDxe);
}
