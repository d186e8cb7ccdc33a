/** @file
  UsbcSleepPolicySmm: applies the user's and the factory's USB-C power
  settings to the two 16-bit power-delivery controllers as the machine enters
  a sleep state. At S3 entry it switches ports off through the controllers'
  command interface; at S4 and S5 entry it clears their keep-powered bits.
  At load it sets those bits, so the ports stay powered unless a sleep-state
  policy says otherwise.

  Its sleep handlers are registered after the port policy's (this driver
  loads after UsbcPortSmm), so its settings have the last word.
**/
#include "UsbcSleepPolicy.h"

#include <Guid/UsbcPortVariables.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/SettingsService.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Register/PdControllerRegs.h>

namespace {

PD_CONTROLLER_RECORD *mTable = NULL;
UINTN mCount = 0;

// The settings the sleep entries read, afresh at each entry.
struct SleepSettings {
  UINT8 Implementation[EX_USB_PORT_IMPLEMENTATION2_SIZE];
  UINT8 Config[EX_USB_PORT_CONFIG2_SIZE];
  UINT8 MaxSavings;
  UINT8 Factory[USB_PORTS_FACTORY_CONFIG_FLAGS_SIZE];
};

// Reads the variables the entry needs (MaxSavings only when asked); FALSE
// when any of them cannot be read.
BOOLEAN ReadSettings(SleepSettings *Settings, BOOLEAN WithMaxSavings) {
  SETTINGS_VARIABLE_PROTOCOL *Variables = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gSettingsVariableProtocolGuid, NULL, (VOID **)&Variables)) ||
      Variables == NULL) {
    return FALSE;
  }
  if (EFI_ERROR(SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)EX_USB_PORT_IMPLEMENTATION2_NAME,
                                         &gSetupOptionsVariableGuid, Settings->Implementation,
                                         sizeof Settings->Implementation, FALSE)) ||
      EFI_ERROR(SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)EX_USB_PORT_CONFIG2_NAME,
                                         &gSetupOptionsVariableGuid, Settings->Config, sizeof Settings->Config,
                                         FALSE)) ||
      EFI_ERROR(SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)USB_PORTS_FACTORY_CONFIG_FLAGS_NAME,
                                         &gFactoryDataVariableGuid, Settings->Factory, sizeof Settings->Factory,
                                         FALSE))) {
    return FALSE;
  }
  Settings->MaxSavings = 0;
  if (WithMaxSavings &&
      EFI_ERROR(SettingsGetVariableBytes(Variables, NULL, (CHAR16 *)S5_MAX_POWER_SAVINGS_NAME,
                                         &gSetupOptionsVariableGuid, &Settings->MaxSavings,
                                         sizeof Settings->MaxSavings, FALSE))) {
    return FALSE;
  }
  return TRUE;
}

BOOLEAN FactoryWantsPortsOff(const SleepSettings &Settings) {
  return Settings.Factory[0] != 0 || Settings.Factory[1] != 0;
}

BOOLEAN IsFirst(const PD_CONTROLLER_RECORD &Record) { return (Record.Address & 0xFE) == USBC_FIRST_CONTROLLER_ADDRESS; }
BOOLEAN IsSecond(const PD_CONTROLLER_RECORD &Record) {
  return (Record.Address & 0xFE) == USBC_SECOND_CONTROLLER_ADDRESS;
}

VOID PortOff(const PD_CONTROLLER_RECORD *Record, UINT8 Port) {
  PdIssueCommand(Record, USBC_SLEEP_COMMAND_PORT_OFF, Port);
  PdWriteRegister26(Record, USBC_SLEEP_CONFIG_PORT_OFF, Port);
}

// The controller's port is implemented and the user did not keep it powered.
BOOLEAN PortNotKept(const SleepSettings &Settings, UINTN ImplementationByte, UINTN ConfigByte) {
  return Settings.Implementation[ImplementationByte] != 0 && Settings.Config[ConfigByte] == 0;
}

VOID ApplyS4S5(const PD_CONTROLLER_RECORD *Record, const SleepSettings &Settings, UINTN ImplementationByte,
               UINTN ConfigByte) {
  UINT8 Value = 0;
  if (EFI_ERROR(PdReadRegister(Record, PdRegs::kControl, 1, &Value))) return;
  if (FactoryWantsPortsOff(Settings) || Settings.MaxSavings != 0) {
    Value &= UINT8(~USBC_KEEP_POWERED_BITS);
  } else if (PortNotKept(Settings, ImplementationByte, ConfigByte)) {
    Value &= UINT8(~USBC_KEEP_POWERED_PORT0);
  }
  if ((Value & USBC_KEEP_POWERED_BITS) != USBC_KEEP_POWERED_BITS) PdWriteRegister2C(Record, Value);
}

}  // namespace

EFI_STATUS EFIAPI UsbcS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                              UINTN *CommBufferSize) {
  SleepSettings Settings;
  if (!ReadSettings(&Settings, FALSE)) return EFI_SUCCESS;
  for (UINTN Index = 0; Index < mCount; Index++) {
    const PD_CONTROLLER_RECORD *Record = &mTable[Index];
    if (IsFirst(*Record)) {
      if (FactoryWantsPortsOff(Settings)) {
        PortOff(Record, 0);
        PortOff(Record, 1);
      } else if (PortNotKept(Settings, EX_USB_IMPL_FIRST_USBC, EX_USB_CONFIG_FIRST_USBC)) {
        PortOff(Record, 0);
      }
    } else if (IsSecond(*Record)) {
      UINT8 Control = 0;
      PdReadRegister(Record, PdRegs::kControl, 1, &Control);  // read as the controller expects; not used
      if (FactoryWantsPortsOff(Settings)) {
        PortOff(Record, 0);
        PortOff(Record, 1);
      } else if (PortNotKept(Settings, EX_USB_IMPL_SECOND_USBC, EX_USB_CONFIG_SECOND_USBC)) {
        PortOff(Record, 0);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbcS4S5Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize) {
  SleepSettings Settings;
  if (!ReadSettings(&Settings, TRUE)) return EFI_SUCCESS;
  for (UINTN Index = 0; Index < mCount; Index++) {
    if (IsFirst(mTable[Index])) ApplyS4S5(&mTable[Index], Settings, EX_USB_IMPL_FIRST_USBC, EX_USB_CONFIG_FIRST_USBC);
  }
  for (UINTN Index = 0; Index < mCount; Index++) {
    if (IsSecond(mTable[Index])) {
      ApplyS4S5(&mTable[Index], Settings, EX_USB_IMPL_SECOND_USBC, EX_USB_CONFIG_SECOND_USBC);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbcSleepPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PD_CONTROLLER_TABLE_PROTOCOL *Table = NULL;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gPdControllerTableProtocolGuid, NULL, (VOID **)&Table)) && Table != NULL &&
      !EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx)) && Sx != NULL &&
      !EFI_ERROR(Table->GetTable(&mCount, &mTable))) {
    const struct {
      EFI_SLEEP_TYPE Type;
      EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    } kEntries[] = {{SxS5, UsbcS4S5Entry}, {SxS4, UsbcS4S5Entry}, {SxS3, UsbcS3Entry}};
    for (const auto &Entry : kEntries) {
      EFI_SMM_SX_REGISTER_CONTEXT Context = {Entry.Type, SxEntry};
      EFI_HANDLE Handle = NULL;
      Sx->Register(Sx, Entry.Handler, &Context, &Handle);
    }
  } else {
    mCount = 0;
    mTable = NULL;
  }
  for (UINTN Index = 0; Index < mCount; Index++) {
    const PD_CONTROLLER_RECORD *Record = &mTable[Index];
    if (Record->Address7 != USBC_FIRST_CONTROLLER_ADDRESS7 && Record->Address7 != USBC_SECOND_CONTROLLER_ADDRESS7) {
      continue;
    }
    UINT8 Value = 0;
    if (EFI_ERROR(PdReadRegister(Record, PdRegs::kControl, 1, &Value))) continue;
    if ((Value & USBC_KEEP_POWERED_BITS) != USBC_KEEP_POWERED_BITS) {
      PdWriteRegister2C(Record, UINT8(Value | USBC_KEEP_POWERED_BITS));
    }
  }
  return EFI_SUCCESS;
}
