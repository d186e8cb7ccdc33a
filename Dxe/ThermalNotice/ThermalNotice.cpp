/** @file
  ThermalNoticeDxe (see ThermalNotice.h).
**/
#include "ThermalNotice.h"

#include <Guid/WarningDrivers.h>
#include <ThermalNoticeStrings.h>

#include <Library/EcAccessLib.h>
#include <Library/HiiLib.h>

namespace {

// Provides the texts for one warning code and, at entry, turns a hardware flag into that warning.
// The entry registers the strings, installs the text callback, then reads the flag register, so
// the texts are available before the code is reported. The callback and the entry share the
// provider record, whose string handle the entry fills in.
constexpr WARNING_MESSAGE_ROW kThermalMessages[] = {
    {{POST_MSG_SYSTEM_TEMPERATURE, STR_THERMAL_BODY, STR_THERMAL_CODE_LINE, STR_THERMAL_PROMPT, 0},
     STR_THERMAL_EXPLANATION},
};
// One entry per message row, sized from the table so both grow together.
BOOLEAN mExplanationGiven[sizeof(kThermalMessages) / sizeof(kThermalMessages[0])];

}  // namespace

WARNING_PROVIDER mThermalProvider = {kThermalMessages, sizeof(kThermalMessages) / sizeof(kThermalMessages[0]), NULL,
                                     mExplanationGiven};

EFI_STATUS EFIAPI ThermalGetMessageText(IN UINT32 Code, IN CONST CHAR8 *Language, OUT CHAR16 **Body,
                                        OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt) {
  return WarningGetMessageText(&mThermalProvider, Code, Language, Body, CodeLine, Prompt);
}

VOID ReportThermalShutdown(VOID) {
  ReportWarningCode(PostMessageEnterContinue, POST_MSG_SYSTEM_TEMPERATURE, &gThermalNoticeCallerIdGuid);
}

EFI_STATUS EFIAPI ThermalNoticeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  mThermalProvider.HiiHandle = HiiAddPackages(&gThermalNoticeHiiGuid, NULL, ThermalNoticeStrings, NULL);
  // Without a string handle no provider is installed, but the flag is still reported and
  // acknowledged.
  if (mThermalProvider.HiiHandle != NULL) InstallMessageProvider(ThermalGetMessageText);
  UINT8 Flags = SioReadGlobalRegister(SIO_GLOBAL_PLATFORM_FLAGS);
  if ((Flags & SIO_THERMAL_SHUTDOWN) != 0) {
    ReportThermalShutdown();
    // The flag clears when its bit is written back as 1.
    SioWriteGlobalRegister(SIO_GLOBAL_PLATFORM_FLAGS, UINT8(Flags | SIO_THERMAL_SHUTDOWN));
  }
  return EFI_SUCCESS;
}
