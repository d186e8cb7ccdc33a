/** @file
  Stand-ins for the platform services the user-interface modules call and
  that lie outside the firmware's own modules: the fast-boot query, the
  audio alert, and the dynamic PCD tokens the shared UI routines read.
  Each is scriptable and records its calls. One instance of each per DXE
  core (their members receive no interface pointer).
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/AudioAlert.h>
#include <Protocol/FastBootQuery.h>

#include <cstdint>

namespace Host {

struct FastBootQueryScript {
  EFI_STATUS Status = EFI_SUCCESS;      // what member 0 returns
  UINT32 Answer = FAST_BOOT_QUERY_ANSWER_FAST;  // written to the record's word on success
  UINT32 Calls = 0;                     // member 0 calls so far
  UINT32 LastRequest = 0;               // the word the caller had preset
};

// Installs FAST_BOOT_QUERY_PROTOCOL on a new handle; the returned script
// (owned by the stand-in, valid until the next install) drives its answers.
FastBootQueryScript &InstallFastBootQuery(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

struct AudioAlertRecord {
  EFI_STATUS Status = EFI_SUCCESS;  // what both beeps return
  UINT32 AlertBeeps = 0;
  UINT32 ConfirmationBeeps = 0;
  UINT32 ErrorBeeps = 0;  // member 2
};

// Installs AUDIO_ALERT_PROTOCOL on a new handle.
AudioAlertRecord &InstallAudioAlert(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// The boot-flow service's marker that serial-over-LAN is active (a NULL
// interface on a new handle): the browser then uses its 80x25 text screen.
void InstallSolConsoleActive(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

// Declares the dynamic BOOLEAN tokens of the shared UI routines (315, 317)
// and PcdFirmwareUiActive in the machine's PCD database, all FALSE.
void DefineUiPcdTokens();

}  // namespace Host
