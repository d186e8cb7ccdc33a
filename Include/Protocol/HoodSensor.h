/** @file
  HOOD_SENSOR_PROTOCOL: the platform's chassis hood (cover) sensor and cover
  lock. Ten pointer-wide slots; the two data members are BOOLEANs at the
  start of their slot. No function takes an interface pointer except
  LockActionKind1.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gHoodSensorProtocolGuid = {
    0xe7af94cd, 0x857b, 0x49dc, {0xbd, 0xe0, 0x93, 0x58, 0x48, 0xfa, 0x7d, 0xaf}};

typedef struct _HOOD_SENSOR_PROTOCOL HOOD_SENSOR_PROTOCOL;

// TRUE: a sensor is connected.
typedef BOOLEAN(EFIAPI *HOOD_SENSOR_IS_INSTALLED)(VOID);
// TRUE: the cover was opened since the last boot.
typedef BOOLEAN(EFIAPI *HOOD_SENSOR_WAS_OPENED)(VOID);
// The ReadyToBoot notification's arguments, passed on.
typedef VOID(EFIAPI *HOOD_SENSOR_READY_TO_BOOT)(IN EFI_EVENT Event, IN VOID *Context);
typedef BOOLEAN(EFIAPI *HOOD_SENSOR_IS_LOCK_ENGAGED)(VOID);
typedef VOID(EFIAPI *HOOD_SENSOR_LOCK_ACTION)(VOID);
typedef VOID(EFIAPI *HOOD_SENSOR_LOCK_ACTION_KIND1)(IN HOOD_SENSOR_PROTOCOL *This);

struct _HOOD_SENSOR_PROTOCOL {
  BOOLEAN HoodSensorSupported;                      // 0
  VOID *Reserved1;                                  // 1
  HOOD_SENSOR_IS_INSTALLED IsSensorInstalled;       // 2
  HOOD_SENSOR_WAS_OPENED WasCoverOpened;            // 3
  HOOD_SENSOR_READY_TO_BOOT OnReadyToBoot;          // 4
  BOOLEAN CoverLockSupported;                       // 5
  VOID *Reserved6;                                  // 6
  HOOD_SENSOR_IS_LOCK_ENGAGED IsLockEngaged;        // 7
  HOOD_SENSOR_LOCK_ACTION LockAction;               // 8
  HOOD_SENSOR_LOCK_ACTION_KIND1 LockActionKind1;    // 9
};
static_assert(sizeof(HOOD_SENSOR_PROTOCOL) == 10 * sizeof(VOID *), "ten pointer-wide slots");
