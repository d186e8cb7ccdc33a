/** @file
  The controller hub's watchdog timer. The members take no interface pointer.
**/
#pragma once
#include <PiPei.h>

/* Declares the GUID and function table through which PEI code arms, stops and queries the
   watchdog. With no interface pointer passed in, an implementation has to find its own state. */
inline EFI_GUID gPchWatchdogPpiGuid = {
    0xf38d1338, 0xaf7a, 0x4fb6, {0x91, 0xdb, 0x1a, 0x9c, 0x21, 0x83, 0x57, 0x0d}};

/* The one member that returns a status; the others give a BOOLEAN or nothing, so they cannot
   report an error. */
typedef EFI_STATUS(EFIAPI *PCH_WATCHDOG_START_WITH_TIMEOUT)(IN UINT32 TimeoutSeconds);
typedef BOOLEAN(EFIAPI *PCH_WATCHDOG_EXPIRED_LAST_BOOT)(VOID);
typedef VOID(EFIAPI *PCH_WATCHDOG_STOP)(VOID);
typedef VOID(EFIAPI *PCH_WATCHDOG_PERMIT_PLANNED_RESET)(VOID);
typedef BOOLEAN(EFIAPI *PCH_WATCHDOG_IS_REQUIRED_BY_PLATFORM)(VOID);
typedef BOOLEAN(EFIAPI *PCH_WATCHDOG_IS_RUNNING)(VOID);

typedef struct {
  PCH_WATCHDOG_START_WITH_TIMEOUT StartWithTimeout;
  PCH_WATCHDOG_EXPIRED_LAST_BOOT ExpiredLastBoot;
  PCH_WATCHDOG_STOP Stop;
  PCH_WATCHDOG_PERMIT_PLANNED_RESET PermitPlannedReset;
  PCH_WATCHDOG_IS_REQUIRED_BY_PLATFORM IsRequiredByPlatform;
  PCH_WATCHDOG_IS_RUNNING IsRunning;
} PCH_WATCHDOG_PPI;
