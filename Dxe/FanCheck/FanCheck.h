/** @file
  FanCheckDxe: every fitted fan must turn at start-up; a fan that does not is
  reported as a POST message (whose texts this driver provides), and every
  checked fan gets an SMBIOS cooling-device record.
**/
#pragma once
#include <Uefi.h>
#include <IndustryStandard/SmBios.h>
#include <Protocol/FanConfig.h>
#include <Library/WarningProviderLib.h>

#define POST_MSG_CPU_FAN 0xF0AAAA00u
#define POST_MSG_CHASSIS_FAN 0xF0AAAA01u
#define POST_MSG_FRONT_CHASSIS_FAN 0xF0AAAA02u
#define POST_MSG_REAR_CHASSIS_FAN 0xF0AAAA03u
#define POST_MSG_PSU_FAN 0xF0AAAA04u
#define POST_MSG_CPU_OR_CHASSIS_FAN 0xF0AAAA05u
#define POST_MSG_FAN_FAILURE 0xF0AAAA06u

// A fan that never shows a count nor a fault is given up after this many rounds.
#define FAN_CHECK_ROUNDS 62501u

#define SMBIOS_TYPE_COOLING_DEVICE 27u
// Device type (bits 4:0) and status (bits 7:5) of the cooling-device record.
#define COOLING_TYPE_FAN 3u
#define COOLING_TYPE_CHIP_FAN 5u
#define COOLING_TYPE_CABINET_FAN 6u
#define COOLING_TYPE_POWER_SUPPLY_FAN 7u
#define COOLING_STATUS_OK 3u
#define COOLING_STATUS_CRITICAL 5u
#define COOLING_NO_PROBE 0xFFFFu
#define COOLING_SPEED_UNKNOWN 0x8000u

#pragma pack(push, 1)
typedef struct {
  SMBIOS_STRUCTURE Hdr;          // type 27, length 15
  UINT16 TemperatureProbeHandle;
  UINT8 DeviceTypeAndStatus;
  UINT8 CoolingUnitGroup;
  UINT32 OemDefined;
  UINT16 NominalSpeed;
  UINT8 Description;             // string 1
} SMBIOS_COOLING_DEVICE;
#pragma pack(pop)
static_assert(sizeof(SMBIOS_COOLING_DEVICE) == 15);

extern WARNING_PROVIDER mFanProvider;

EFI_STATUS EFIAPI FanCheckEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FanGetMessageText(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                    OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt);
extern FAN_CONFIG_PROTOCOL *mFanConfig;
VOID CheckFans(VOID);
EFI_STATUS AddCoolingDeviceRecord(IN UINT8 Kind, IN UINT8 Status);
// The POST message of a failed fan of Kind.
UINT32 FanMessageCode(IN UINT8 Kind);
