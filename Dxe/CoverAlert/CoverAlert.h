/** @file
  CoverAlertDxe: evaluates the chassis hood sensor and the cover lock,
  reports a cover removal as a POST message (and provides its texts), keeps
  the time of the last opening, marks the chassis record locked, adds the
  cover status record and serves the cover-mode question of setup.
**/
#pragma once
#include <Uefi.h>
#include <Guid/HoodSensorVariable.h>
#include <Guid/WarningDrivers.h>
#include <IndustryStandard/SmBios.h>
#include <Protocol/HoodSensor.h>
#include <Protocol/SetupCallbackDispatch.h>
#include <Library/WarningProviderLib.h>

#define COVER_MODE_QUESTION_ID 0x810Bu

#define SMBIOS_TYPE_OEM_COVER_STATUS 207u
// Record values of CoverMode.
#define COVER_RECORD_NO_SENSOR 0xFFu
#define COVER_RECORD_OFF 0u
#define COVER_RECORD_NOTIFY 1u
#define COVER_RECORD_SETUP_PASSWORD 3u
// LastOpenTime when no opening was ever stamped.
#define COVER_RECORD_NO_TIME 0x42000000u
// Chassis record (type 3) byte 5 bit 7: a chassis lock is present.
#define SMBIOS_CHASSIS_TYPE_OFFSET 5u
#define SMBIOS_CHASSIS_LOCK_PRESENT 0x80u

#pragma pack(push, 1)
typedef struct {
  SMBIOS_STRUCTURE Hdr;  // type 207, length 9
  UINT8 CoverMode;
  UINT32 LastOpenTime;   // DOS date and time
} SMBIOS_OEM_COVER_STATUS;
#pragma pack(pop)
static_assert(sizeof(SMBIOS_OEM_COVER_STATUS) == 9);

extern HOOD_SENSOR_PROTOCOL *mHoodSensor;
extern WARNING_PROVIDER mCoverProvider;

EFI_STATUS EFIAPI CoverAlertInit(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID CheckHoodSensor(IN OUT SMART_COVER_INFO *Info, IN OUT BOOLEAN *Changed);
VOID DecideCoverWarning(IN OUT SMART_COVER_INFO *Info, IN OUT BOOLEAN *Changed);
VOID RecordHoodOpen(VOID);
VOID CheckCoverLock(IN OUT SMART_COVER_INFO *Info, IN OUT BOOLEAN *Changed);
EFI_STATUS AddCoverStatusRecord(IN CONST SMBIOS_OEM_COVER_STATUS *Template);
EFI_STATUS EFIAPI CoverModeQuestionHandler(IN SETUP_CALLBACK_ARGS *Args);
EFI_STATUS EFIAPI CoverGetMessageText(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                      OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt);

// The DOS date-time of an EFI_TIME (year - 1980 kept to 7 bits, seconds halved).
UINT32 DosDateTime(IN CONST EFI_TIME *Time);
// Reads "AdminPW" through the password store (member 7) into a pool record
// that is wiped before it is freed. EFI_NOT_FOUND: no administrator password;
// EFI_UNSUPPORTED: no password store. *IsSet receives the record's set flag.
EFI_STATUS ReadAdminPasswordFlag(OUT UINT8 *IsSet);
