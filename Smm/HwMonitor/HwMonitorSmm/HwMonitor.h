/** @file
  HwMonitorSmm: arms the EC's fan-fault, thermal and hood alerts, posts the
  events of the EC alert into the platform mailbox shared with the OS's ACPI
  code (and notifies it), stamps a cover opening into the hood variables for
  the next boot's warning, and answers the OS's SW SMI 0x5E query of a fan
  speed or a temperature.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/FanConfig.h>

#define SwSmiHwMonitorQuery 0x5Eu
#define HW_MONITOR_FAN_SLOT_COUNT 16u

// Fields of the hardware monitor in the platform mailbox (byte offsets).
#define HW_MONITOR_VALUE 5u              // UINT32: query result, or the fan kind of a fan event
#define HW_MONITOR_THERMAL_EVENT 9u      // UINT32: level 1 or 2
#define HW_MONITOR_QUERY_KIND 13u        // UINT8: 0-3 fan of that kind, 4 temperature 1, 5 temperature 2
#define HW_MONITOR_STATUS 17u            // UINT32: 0 done; 1 or 2 temperature level; 3 not supported
#define HW_MONITOR_FAN_EVENT 27u         // UINT8
#define HW_MONITOR_THERMAL_EVENT_FLAG 28u  // UINT8
#define HW_MONITOR_HOOD_EVENT 29u        // UINT8
// The part of the mailbox this driver reads and writes.
#define HW_MONITOR_MAILBOX_SPAN 30u

#define HW_MONITOR_QUERY_TEMPERATURE1 4u
#define HW_MONITOR_QUERY_TEMPERATURE2 5u
#define HW_MONITOR_STATUS_DONE 0u
#define HW_MONITOR_STATUS_UNSUPPORTED 3u

EFI_STATUS EFIAPI HwMonitorEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI HwMonitorEcEventHandler(IN UINT8 Context);
EFI_STATUS EFIAPI HwMonitorSwSmiHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context, IN OUT VOID *CommBuffer,
                                        IN OUT UINTN *CommBufferSize);
VOID ArmHwMonitorAlerts(VOID);
VOID HandleHoodAlert(VOID);
