/** @file
  The hood variables (non-volatile, boot-service and runtime access): the SMM
  hardware monitor stamps an opening seen while the OS runs, and the next
  boot's cover warning reads and clears the stamp. And SMART_COVER_INFO, the
  cover settings setup keeps in SmartCoverInfo (vendor gSetupOptionsVariableGuid).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gHoodSensorVariableGuid = {
    0xae601ef0, 0x360b, 0x11e0, {0x9e, 0x42, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x67}};

// UINT8: 1 = the SMM hardware monitor already stamped the time of this opening.
#define HOOD_OPEN_STATE_VARIABLE_NAME u"LastHoodSensorOpenState"
// EFI_TIME layout: Year, Month, Day, Hour, Minute, Second; the rest 0.
#define HOOD_OPEN_TIME_VARIABLE_NAME u"LastHoodSensorOpenTime"

#define SMART_COVER_INFO_VARIABLE_NAME u"SmartCoverInfo"

#define COVER_MODE_OFF 0u
#define COVER_MODE_NOTIFY 1u
#define COVER_MODE_SETUP_PASSWORD 2u

#pragma pack(push, 1)
typedef struct {
  UINT8 SensorInstalled;  // the sensor's last answer
  UINT8 LockEngaged;      // the lock's last answer
  UINT8 Mode;             // COVER_MODE_*
  UINT8 LockKind;         // 1 selects LockActionKind1, other values LockAction
} SMART_COVER_INFO;
#pragma pack(pop)
static_assert(sizeof(SMART_COVER_INFO) == 4);
