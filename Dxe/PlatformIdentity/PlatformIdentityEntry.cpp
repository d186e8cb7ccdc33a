/** @file
  Entry of PlatformIdentityDxe: reads the machine-unique data, registers the
  string package, fills and adds the six identity records, and announces
  that they are in the table.
**/
#include "PlatformIdentity.h"

#include <PlatformIdentityStrings.h>
#include <Protocol/SmbiosIdentityDone.h>

#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

namespace {

// Both are set by PlatformIdentityEntry before it calls PublishSmbiosIdentity, and either may be
// NULL when its protocol is absent.
EFI_SMBIOS_PROTOCOL *mSmbios;
UUID_GENERATOR_PROTOCOL *mUuidGenerator;

}  // namespace

EFI_STATUS PublishSmbiosIdentity(VOID) {
  IDENTITY_CONTEXT Context = {};
  Context.UuidGenerator = mUuidGenerator;
  // Without the protocol, 3.2 is assumed, so the rows can still be built. The fill functions have
  // to run even then, because they also set the firmware PCDs.
  Context.SmbiosVersion =
      mSmbios != NULL ? (UINT16)((mSmbios->MajorVersion << 8) | mSmbios->MinorVersion) : (UINT16)0x0302;

  // Unreadable data leaves every string taken from it blank and the UUID zero.
  VOID *Mud = NULL;
  UINTN MudSize = 0;
  if (!EFI_ERROR(GetVariable2(QX_MUD_VARIABLE_NAME, &gFactoryDataVariableGuid, &Mud, &MudSize)) && Mud != NULL) {
    Context.Mud = (UINT8 *)Mud;
    Context.MudSize = MudSize;
  }

  // Must come before the fill loop, which reads the vendor name through this handle. A NULL handle
  // just gives a blank vendor.
  Context.HiiHandle = HiiAddPackages(&gPlatformIdentityHiiGuid, NULL, PlatformIdentityStrings, NULL);

  InitializeIdentityRows(Context.SmbiosVersion);
  // Filling relies on the templates being in place: FillBios checks the row's Length, and the
  // strings must start from an empty list.
  for (UINTN Index = 0; Index < mIdentityRowCount; Index++) mIdentityRows[Index].Fill(&mIdentityRows[Index], &Context);

  EFI_STATUS Result = mSmbios != NULL ? EFI_SUCCESS : EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < mIdentityRowCount && mSmbios != NULL; Index++) {
    UINTN Size = 0;
    UINT8 *Image = BuildRecordImage(&mIdentityRows[Index], &Size);
    EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
    if (Image != NULL) {
      // This reserved value asks the SMBIOS protocol to assign a free handle.
      EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
      Status = mSmbios->Add(mSmbios, NULL, &Handle, (EFI_SMBIOS_TABLE_HEADER *)Image);
      FreePool(Image);
    }
    // The first failure is what gets returned, and the loop goes on so that one bad record does
    // not hold back the others.
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;
  }

  // The strings are separate copies, so rows and variable data can be released in either order
  // once the images are built.
  for (UINTN Index = 0; Index < mIdentityRowCount; Index++) FreeRowStrings(&mIdentityRows[Index]);
  if (Mud != NULL) FreePool(Mud);

  if (mSmbios != NULL) {
    // The interface is NULL because the protocol's presence is itself the signal. It is installed
    // after the add loop so that a listener finds the loop finished.
    EFI_HANDLE Handle = NULL;
    gBS->InstallProtocolInterface(&Handle, &gSmbiosIdentityDoneProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
  }
  return Result;
}

EFI_STATUS EFIAPI PlatformIdentityEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A missing protocol is not fatal here; the pointer is set to NULL, which the later code tests.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, NULL, (VOID **)&mSmbios))) mSmbios = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gUuidGeneratorProtocolGuid, NULL, (VOID **)&mUuidGenerator)))
    mUuidGenerator = NULL;
  return PublishSmbiosIdentity();
}
