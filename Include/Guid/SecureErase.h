/** @file
  The secure-erase page's own package list and the erase log.

  gSecureEraseHiiGuid names DriveSanitizerDxe's string package list; its
  value is this project's choice.

  SecureEraseLog (vendor gSetupOptionsVariableGuid, non-volatile, boot-service
  and runtime access) records the last erase attempt: the drive's serial and
  model as the drive reports them (ASCII, not terminated), the date and time
  as "MM/DD/YYYY HH:MM" with a NUL, and the outcome (0 success, EFI_ABORTED a
  failed or interrupted erase). The platform creates it on a board's first
  boot; the secure-erase driver only rewrites an existing record.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SetupOptionsVariable.h>

inline EFI_GUID gSecureEraseHiiGuid = {
    0x5c3a9e17, 0x2d4b, 0x4f60, {0x9a, 0x1e, 0x7b, 0x28, 0xc4, 0x0d, 0x61, 0x93}};

#define SECURE_ERASE_LOG_VARIABLE_NAME u"SecureEraseLog"
#define SECURE_ERASE_LOG_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

#define SECURE_ERASE_SERIAL_BYTES 20
#define SECURE_ERASE_MODEL_BYTES 40
#define SECURE_ERASE_DATE_BYTES 17

#pragma pack(push, 1)
typedef struct {
  CHAR8 Serial[SECURE_ERASE_SERIAL_BYTES];
  CHAR8 Model[SECURE_ERASE_MODEL_BYTES];
  CHAR8 Date[SECURE_ERASE_DATE_BYTES];
  UINT8 Reserved[3];
  UINT64 Status;
} SECURE_ERASE_LOG;
#pragma pack(pop)
static_assert(sizeof(SECURE_ERASE_LOG) == 88, "SecureEraseLog is 88 bytes");
static_assert(OFFSET_OF(SECURE_ERASE_LOG, Model) == 20, "model at 20");
static_assert(OFFSET_OF(SECURE_ERASE_LOG, Date) == 60, "date at 60");
static_assert(OFFSET_OF(SECURE_ERASE_LOG, Status) == 80, "status at 80");
