// PLATFORM_BDS_TABLE_PROTOCOL: the platform's boot table, empty, for the
// boot-flow integration to fill (its console paths and hooks). Nothing on
// OVMF runs the hooks: OVMF's own boot-device selection does not read it.
#include "OvmfPlatform.h"

#include <Library/BaseMemoryLib.h>
#include <Protocol/PlatformBdsTable.h>

namespace {

PLATFORM_BDS_TABLE_PROTOCOL mTable;
LIST_ENTRY mDrivePorts1;
LIST_ENTRY mDrivePorts2;
BDS_DESCRIPTION_LIST mDescriptions;

}  // namespace

EFI_STATUS InstallBdsTable(VOID) {
  ZeroMem(&mTable, sizeof(mTable));
  // Empty circular lists: each head points at itself.
  mDrivePorts1.ForwardLink = mDrivePorts1.BackLink = &mDrivePorts1;
  mDrivePorts2.ForwardLink = mDrivePorts2.BackLink = &mDrivePorts2;
  mTable.DrivePortList1 = &mDrivePorts1;
  mTable.DrivePortList2 = &mDrivePorts2;
  mDescriptions = {nullptr, 0};
  mTable.DescriptionList = &mDescriptions;
  return InstallService(&gPlatformBdsTableProtocolGuid, &mTable);
}
