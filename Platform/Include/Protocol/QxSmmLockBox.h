/** @file
  The platform's lock-box store, kept by the SMM core in SMRAM and reached by
  LockBoxLib through the SMM database. The members have LockBoxLib's meaning.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

/* Declares the function table for lock boxes, buffers that are each named by a GUID. Save comes
   first for a given GUID, because the attribute, update and restore calls find the box by that
   name. */
typedef struct _QX_SMM_LOCK_BOX_PROTOCOL QX_SMM_LOCK_BOX_PROTOCOL;

typedef RETURN_STATUS(EFIAPI *QX_LOCK_BOX_SAVE)(QX_SMM_LOCK_BOX_PROTOCOL *This, CONST GUID *Guid,
                                                CONST VOID *Buffer, UINTN Length);
typedef RETURN_STATUS(EFIAPI *QX_LOCK_BOX_SET_ATTRIBUTES)(QX_SMM_LOCK_BOX_PROTOCOL *This, CONST GUID *Guid,
                                                          UINT64 Attributes);
/* Offset and Length are in bytes and select the part of the saved data to replace. */
typedef RETURN_STATUS(EFIAPI *QX_LOCK_BOX_UPDATE)(QX_SMM_LOCK_BOX_PROTOCOL *This, CONST GUID *Guid, UINTN Offset,
                                                  CONST VOID *Buffer, UINTN Length);
/* Length is a pointer because it carries the buffer's size in and the data's size out. */
typedef RETURN_STATUS(EFIAPI *QX_LOCK_BOX_RESTORE)(QX_SMM_LOCK_BOX_PROTOCOL *This, CONST GUID *Guid,
                                                   VOID *Buffer, UINTN *Length);
/* Takes no GUID, as it acts on the boxes whose attributes mark them for restoring in place. */
typedef RETURN_STATUS(EFIAPI *QX_LOCK_BOX_RESTORE_ALL_IN_PLACE)(QX_SMM_LOCK_BOX_PROTOCOL *This);

struct _QX_SMM_LOCK_BOX_PROTOCOL {
  QX_LOCK_BOX_SAVE Save;
  QX_LOCK_BOX_SET_ATTRIBUTES SetAttributes;
  QX_LOCK_BOX_UPDATE Update;
  QX_LOCK_BOX_RESTORE Restore;
  QX_LOCK_BOX_RESTORE_ALL_IN_PLACE RestoreAllInPlace;
};

inline EFI_GUID gQxSmmLockBoxProtocolGuid = {
    0x2c7d9e14, 0x61b3, 0x4f08, {0xa5, 0x2e, 0x93, 0x0c, 0x7b, 0x46, 0xd1, 0xe8}};
