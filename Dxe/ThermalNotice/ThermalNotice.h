/** @file
  ThermalNoticeDxe: when the Super-I/O says the previous shutdown was a
  thermal shutdown, reports the system-temperature POST message (whose texts
  this driver provides) and acknowledges the flag.
**/
#pragma once
#include <Uefi.h>
#include <Library/WarningProviderLib.h>

#define POST_MSG_SYSTEM_TEMPERATURE 0xF0AAAA07u
// SioPlatformFlags (Super-I/O global register 0x1B) bit 0: the previous shutdown was thermal.
#define SIO_THERMAL_SHUTDOWN 0x01u

extern WARNING_PROVIDER mThermalProvider;

EFI_STATUS EFIAPI ThermalNoticeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ThermalGetMessageText(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                        OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt);
VOID ReportThermalShutdown(VOID);
