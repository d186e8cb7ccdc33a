/** @file
  The library's per-image context: the image handle that parents what this
  image loads and the package-list GUID that identifies it in status codes
  and string lookups. Module globals: every image that links the library has
  its own copy.
**/
#include "BootManagerLibInternal.h"

#include <Guid/StatusCodeDataTypeId.h>
#include <Protocol/StatusCode.h>

namespace {
EFI_HANDLE mImageHandle = NULL;
EFI_GUID mCallerId;
BOOLEAN mHasCallerId = FALSE;
}  // namespace

VOID EFIAPI BootManagerLibSetImageContext(EFI_HANDLE ImageHandle, CONST EFI_GUID *PackageListGuid) {
  mImageHandle = ImageHandle;
  mHasCallerId = PackageListGuid != NULL;
  if (PackageListGuid != NULL) CopyGuid(&mCallerId, PackageListGuid);
}

EFI_HANDLE EFIAPI BootManagerLibImageHandle(VOID) { return mImageHandle != NULL ? mImageHandle : gImageHandle; }

CONST EFI_GUID *EFIAPI BootManagerLibCallerId(VOID) { return mHasCallerId ? &mCallerId : NULL; }

// Straight to the status-code protocol: the records of failed variable writes
// carry whole variables, larger than the report library's fixed buffer.
EFI_STATUS EFIAPI BmReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                     CONST EFI_GUID *DataType, CONST VOID *Data, UINTN DataSize) {
  if (gBS == NULL) return EFI_UNSUPPORTED;
  if (Data == NULL && DataSize != 0) return EFI_INVALID_PARAMETER;
  if (DataSize > 0xFFFF) return EFI_UNSUPPORTED;
  EFI_STATUS_CODE_PROTOCOL *StatusCode = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, (VOID **)&StatusCode);
  if (EFI_ERROR(Status) || StatusCode == NULL) return EFI_UNSUPPORTED;
  if (DataSize == 0 && DataType == NULL) {
    return StatusCode->ReportStatusCode(Type, Value, 0, BootManagerLibCallerId(), NULL);
  }
  EFI_STATUS_CODE_DATA *Record = (EFI_STATUS_CODE_DATA *)AllocateZeroPool(sizeof(EFI_STATUS_CODE_DATA) + DataSize);
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  Record->HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Record->Size = (UINT16)DataSize;
  CopyGuid(&Record->Type, DataType != NULL ? DataType : &gEfiStatusCodeSpecificDataGuid);
  if (DataSize != 0) CopyMem(Record + 1, Data, DataSize);
  Status = StatusCode->ReportStatusCode(Type, Value, 0, BootManagerLibCallerId(), Record);
  FreePool(Record);
  return Status;
}
