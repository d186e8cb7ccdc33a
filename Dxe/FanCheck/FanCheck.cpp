/** @file
  FanCheckDxe: the fan check, its reports and the cooling-device records.
**/
#include "FanCheck.h"

#include <FanCheckStrings.h>
#include <Guid/WarningDrivers.h>
#include <Protocol/Smbios.h>
#include <Register/HwMonitorEcRegs.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/EcAccessLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Finds out at start-up whether the configured fans turn, reports those that do not and adds an
// SMBIOS record for each fan it checked. FanCheckEntry registers the message texts first and runs
// CheckFans just when a fan configuration is found. CheckFans asks FanTurns about each used slot,
// and the fan's kind then selects both the reported code and the record's type and name through
// KindInfo. The message table and its flags are tied together in mFanProvider, from which
// FanGetMessageText answers.
constexpr WARNING_MESSAGE_ROW kFanMessages[] = {
    {{POST_MSG_CPU_FAN, STR_FAN_BODY, STR_CPU_FAN, STR_FAN_PROMPT, 0}, STR_CPU_FAN_HELP},
    {{POST_MSG_FRONT_CHASSIS_FAN, STR_FAN_BODY, STR_FRONT_CHASSIS_FAN, STR_FAN_PROMPT, 0},
     STR_FRONT_CHASSIS_FAN_HELP},
    {{POST_MSG_REAR_CHASSIS_FAN, STR_FAN_BODY, STR_REAR_CHASSIS_FAN, STR_FAN_PROMPT, 0}, STR_REAR_CHASSIS_FAN_HELP},
    {{POST_MSG_PSU_FAN, STR_FAN_BODY, STR_PSU_FAN, STR_FAN_PROMPT, 0}, STR_PSU_FAN_HELP},
    {{POST_MSG_CHASSIS_FAN, STR_FAN_BODY, STR_CHASSIS_FAN, STR_FAN_PROMPT, 0}, STR_CHASSIS_FAN_HELP},
    {{POST_MSG_CPU_OR_CHASSIS_FAN, STR_FAN_BODY, STR_CPU_OR_CHASSIS_FAN, STR_FAN_PROMPT, 0},
     STR_CPU_OR_CHASSIS_FAN_HELP},
    {{POST_MSG_FAN_FAILURE, STR_FAN_BODY, STR_FAN_FAILURE, STR_FAN_PROMPT, 0}, STR_FAN_FAILURE_HELP},
};
constexpr UINTN kFanMessageCount = sizeof(kFanMessages) / sizeof(kFanMessages[0]);
// One flag for each row of kFanMessages, sized from the table so that a new row gets its flag by
// itself.
BOOLEAN mExplanationGiven[kFanMessageCount];

struct FanKindInfo {
  UINT8 Kind;
  UINT32 Code;
  UINT8 CoolingType;
  CONST CHAR8 *Description;
};
constexpr FanKindInfo kFanKinds[] = {
    {FAN_KIND_CPU, POST_MSG_CPU_FAN, COOLING_TYPE_CHIP_FAN, "CPU Fan"},
    {FAN_KIND_FRONT_CHASSIS, POST_MSG_FRONT_CHASSIS_FAN, COOLING_TYPE_CABINET_FAN, "Front Chassis Fan"},
    {FAN_KIND_REAR_CHASSIS, POST_MSG_REAR_CHASSIS_FAN, COOLING_TYPE_CABINET_FAN, "Rear Chassis Fan"},
    {FAN_KIND_POWER_SUPPLY, POST_MSG_PSU_FAN, COOLING_TYPE_POWER_SUPPLY_FAN, "Power Supply Fan"},
    {FAN_KIND_CHASSIS, POST_MSG_CHASSIS_FAN, COOLING_TYPE_CABINET_FAN, "Chassis Fan"},
};
// A fan of a place the table does not know.
constexpr FanKindInfo kOtherFan = {0xFE, POST_MSG_CPU_OR_CHASSIS_FAN, COOLING_TYPE_FAN, "Fan"};

// Does not fail: an unlisted kind gets kOtherFan, so such a fan is still checked, reported and
// recorded.
CONST FanKindInfo &KindInfo(UINT8 Kind) {
  for (CONST FanKindInfo &Info : kFanKinds) {
    if (Info.Kind == Kind) return Info;
  }
  return kOtherFan;
}

// The record template, kept between calls: only byte 6 and the string change.
SMBIOS_COOLING_DEVICE mCoolingTemplate = {{SMBIOS_TYPE_COOLING_DEVICE, sizeof(SMBIOS_COOLING_DEVICE), 0},
                                          COOLING_NO_PROBE,
                                          0,
                                          0,
                                          0,
                                          COOLING_SPEED_UNKNOWN,
                                          1};

// Whether the fan of Slot turns: a count without a fault is good, no count
// with a fault is failed; anything else is asked again, up to the bound.
BOOLEAN FanTurns(UINT32 Slot) {
  // The bound is on rounds, not time. A round makes four EC reads, so an undecided fan costs 4 *
  // 62,501 = 250,004 reads.
  for (UINT32 Round = 0; Round < FAN_CHECK_ROUNDS; Round++) {
    // One fault bit for each slot across two registers: slot 1 is bit 1 of the low byte, slot 9 is
    // bit 1 of the high byte.
    UINT16 Faults = UINT16(EcReadByte(HwMonitorEcRegs::kFanFailedHigh) << 8 | EcReadByte(HwMonitorEcRegs::kFanFailedLow));
    BOOLEAN Fault = (Faults >> Slot) & 1;
    // Read after the fault bits, so a fault that clears in between is noticed in the next round.
    UINT16 Tach =
        UINT16(EcReadByte(HwMonitorEcRegs::TachHigh(Slot)) << 8 | EcReadByte(HwMonitorEcRegs::TachLow(Slot)));
    if (Tach != 0 && !Fault) return TRUE;
    if (Tach == 0 && Fault) return FALSE;
  }
  // Still undecided after the last round counts as failed.
  return FALSE;
}

}  // namespace

WARNING_PROVIDER mFanProvider = {kFanMessages, kFanMessageCount, NULL, mExplanationGiven};
// CheckFans uses this pointer without testing it, so it has to be set before that call.
FAN_CONFIG_PROTOCOL *mFanConfig = NULL;

// The protocol's function has no argument for the provider, so this wrapper supplies mFanProvider.
EFI_STATUS EFIAPI FanGetMessageText(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                    OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt) {
  return WarningGetMessageText(&mFanProvider, Code, Language, Body, CodeLine, Prompt);
}

UINT32 FanMessageCode(IN UINT8 Kind) { return KindInfo(Kind).Code; }

EFI_STATUS AddCoolingDeviceRecord(IN UINT8 Kind, IN UINT8 Status) {
  EFI_SMBIOS_PROTOCOL *Smbios = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, NULL, (VOID **)&Smbios)) || Smbios == NULL) {
    return EFI_NOT_FOUND;
  }
  CONST FanKindInfo &Info = KindInfo(Kind);
  // The type takes the low five bits and the status the top three: a good chip fan is 5 | 3 << 5 =
  // 0x65, a critical cabinet fan 6 | 5 << 5 = 0xA6.
  mCoolingTemplate.DeviceTypeAndStatus = UINT8((Info.CoolingType & 0x1F) | (Status << 5));
  // Formatted area, the description with its NUL, the closing NUL.
  UINT8 Record[sizeof(SMBIOS_COOLING_DEVICE) + 32] = {};
  CopyMem(Record, &mCoolingTemplate, sizeof(SMBIOS_COOLING_DEVICE));
  // Length leaves out the NUL; the zeroed Record supplies both closing NULs. The 32 spare bytes
  // thus hold a description of up to 30 characters, and the longest in the table has 17.
  UINTN Length = AsciiStrLen(Info.Description);
  CopyMem(Record + sizeof(SMBIOS_COOLING_DEVICE), Info.Description, Length);
  // This value asks the SMBIOS service to assign a free handle.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  return Smbios->Add(Smbios, NULL, &Handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Record));
}

VOID CheckFans(VOID) {
  for (UINT32 Slot = 0; Slot < FAN_CONFIG_SLOTS; Slot++) {
    UINT8 Kind = mFanConfig->Kind[Slot];
    if (Kind == FAN_KIND_NONE) continue;
    UINT8 Status = COOLING_STATUS_OK;
    if (!FanTurns(Slot)) {
      ReportWarningCode(PostMessageEnterContinue, FanMessageCode(Kind), &gFanCheckCallerIdGuid);
      Status = COOLING_STATUS_CRITICAL;
    }
    // The result is dropped on purpose of the loop: a missing SMBIOS service must not stop the
    // check of the remaining slots.
    AddCoolingDeviceRecord(Kind, Status);
  }
}

EFI_STATUS EFIAPI FanCheckEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  mFanProvider.HiiHandle = HiiAddPackages(&gFanCheckHiiGuid, NULL, FanCheckStrings, NULL);
  // Done before the check, so the texts can be had even when no fan configuration exists. Without
  // a string package there is nothing to answer from, and no provider is installed.
  if (mFanProvider.HiiHandle != NULL) InstallMessageProvider(FanGetMessageText);
  if (!EFI_ERROR(gBS->LocateProtocol(&gFanConfigProtocolGuid, NULL, (VOID **)&mFanConfig)) && mFanConfig != NULL) {
    CheckFans();
  }
  // Success in every case keeps the driver loaded; an error would unload the image together with
  // the provider function.
  return EFI_SUCCESS;
}
