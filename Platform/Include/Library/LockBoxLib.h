/** @file
  Lock boxes: data saved in SMRAM at boot and restored on S3 resume.
**/
#pragma once
#include <Base.h>

// The box is copied back to the buffer it was saved from by RestoreLockBox
// (NULL, NULL) and RestoreAllLockBoxInPlace.
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE BIT0
// The box can only be restored on the S3 resume path.
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY BIT1

// RETURN_INVALID_PARAMETER (NULL, zero length), RETURN_ALREADY_STARTED (exists),
// RETURN_OUT_OF_RESOURCES, RETURN_NOT_STARTED (no lock-box store).
RETURN_STATUS EFIAPI SaveLockBox(GUID *Guid, VOID *Buffer, UINTN Length);
// RETURN_INVALID_PARAMETER (unknown attribute bits), RETURN_NOT_FOUND.
RETURN_STATUS EFIAPI SetLockBoxAttributes(GUID *Guid, UINT64 Attributes);
// RETURN_BUFFER_TOO_SMALL when Offset + Length passes the end of the box.
RETURN_STATUS EFIAPI UpdateLockBox(GUID *Guid, UINTN Offset, VOID *Buffer, UINTN Length);
// Buffer and Length both NULL: restore in place (RETURN_WRITE_PROTECTED without
// the attribute). RETURN_BUFFER_TOO_SMALL sets *Length to the box size.
// RETURN_ACCESS_DENIED for an S3-only box outside the resume path.
RETURN_STATUS EFIAPI RestoreLockBox(GUID *Guid, VOID *Buffer OPTIONAL, UINTN *Length OPTIONAL);
RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace(VOID);
