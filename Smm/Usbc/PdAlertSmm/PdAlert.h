// PdAlertSmm's routines that tests and fuzzers reach directly.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>
#include <Protocol/PdEventQueue.h>

// EC RAM 0xFF8: what the EC's alert is about.
#define PD_EC_EVENT_CONTROLLER 1u
#define PD_EC_EVENT_PORTS 2u
#define PD_EC_EVENT_ONE_PORT 3u
// Post code of every EC alert this driver serves.
#define PD_ALERT_POST_CODE 0xDAu

EFI_STATUS EFIAPI PdAlertEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI PdAlertEcEventHandler(UINT8 Context);
VOID PdHandleEcRaisedEvent(UINT8 Kind);
VOID PdArmControllers(VOID);
PD_EVENT_RECORD *BuildPdEventRecord(UINT8 Kinds, UINT8 ControllerIndex);
VOID SubmitPdMessage(UINT8 Kinds, UINT8 ControllerIndex);
